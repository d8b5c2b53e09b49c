// The real Codex program from npm in a terminal the phone creates, after the agents step of the
// setup connected it: the real corvane-service runs from a temporary product folder, the setup's
// connect (the host app's integration work, the owner having agreed that Codex runs Corvane's
// hooks) registers the product's corvane-terminal and records Codex's trust of the hooks a launch
// passes, and a local stand-in answers as the model endpoint, since no model is reachable here.
// Codex then opens without asking to review the hooks, and its hooks report the turn.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvane/host/agent_integration_model.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/terminal/command.hpp"
#include "product_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Codex program scripts/install-deps installs.
fs::path realCodex() {
    const char* prefix = ::getenv("CORVANE_AGENT_CLIS");
    return (prefix ? fs::path(prefix) : fs::path("/usr/local/lib/corvane-agent-clis")) / "bin" /
           "codex";
}

// A stand-in for the model endpoint, named so: it writes the port it listens on to the file named
// by its first argument, and answers each request for a response with one short message, once the
// file named by its second argument exists.
constexpr std::string_view modelStandInScript = R"PY(
import http.server, json, os, sys, time
port_file, release = sys.argv[1], sys.argv[2]
class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *arguments):
        pass
    def answer(self, kind, body):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.answer("application/json", json.dumps({"data": [], "models": []}).encode())
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        while not os.path.exists(release):
            time.sleep(0.05)
        message = {"type": "message", "role": "assistant", "id": "msg_1",
                   "content": [{"type": "output_text", "text": "Planned."}]}
        usage = {"input_tokens": 1, "input_tokens_details": None, "output_tokens": 1,
                 "output_tokens_details": None, "total_tokens": 2}
        events = [("response.created", {"type": "response.created", "response": {"id": "resp_1"}}),
                  ("response.output_item.done", {"type": "response.output_item.done", "item": message}),
                  ("response.completed", {"type": "response.completed",
                                          "response": {"id": "resp_1", "usage": usage}})]
        self.answer("text/event-stream", "".join(
            "event: %s\ndata: %s\n\n" % (name, json.dumps(data)) for name, data in events).encode())
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Model)
with open(port_file + ".part", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
)PY";

// Waits for `wanted`, checked every 50 ms for up to 90 s; throws with `what` otherwise.
template <class T>
T whenSeen(const std::function<std::optional<T>()>& wanted, const std::string& what) {
    const auto giveUp = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (std::optional<T> found = wanted()) return std::move(*found);
        std::this_thread::sleep_for(50ms);  // polling a file or pane, not timing
    }
    throw std::runtime_error("never " + what);
}

class RealCodexEndToEnd : public testing::ProductServiceTest {
  protected:
    void SetUp() override {
        if (!fs::exists(realCodex()))
            GTEST_SKIP() << "the codex program of scripts/install-deps is missing";
        ProductServiceTest::SetUp();
    }
    void TearDown() override {
        ProductServiceTest::TearDown();
        model_.reset();
    }

    // The model stand-in, the user's Codex configuration and the real program on the PATH.
    void prepareHome() override {
        std::ofstream(root_ / "model.py") << modelStandInScript;
        process::SpawnOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        model_.emplace(process::Child::spawn({"/usr/bin/python3", (root_ / "model.py").string(),
                                              (root_ / "model-port").string(), release().string()},
                                             options));
        const std::string port = whenSeen<std::string>(
            [&]() -> std::optional<std::string> {
                if (!fs::exists(root_ / "model-port")) return std::nullopt;
                return fileText(root_ / "model-port");
            },
            "heard of the model stand-in's port");
        fs::create_directories(home() / ".codex");
        std::ofstream(home() / ".codex/config.toml") << "# the user's own settings\n"
                                                        "model = \"stand-in\"\n"
                                                        "model_provider = \"stand-in\"\n"
                                                        "check_for_update_on_startup = false\n"
                                                        "disable_paste_burst = true\n"
                                                        "\n"
                                                        "[model_providers.stand-in]\n"
                                                        "name = \"Model stand-in\"\n"
                                                        "base_url = \"http://127.0.0.1:"
                                                     << port
                                                     << "/v1\"\n"
                                                        "wire_api = \"responses\"\n"
                                                        "\n"
                                                        "[projects.\""
                                                     << work().string()
                                                     << "\"]\n"
                                                        "trust_level = \"trusted\"\n";
        fs::create_symlink(realCodex(), home() / "npm/bin/codex");
    }

    fs::path release() const { return root_ / "model-release"; }

    // The service's environment as the installer takes it.
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> variables;
        for (const std::string& entry : environment_)
            variables.emplace(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
        return variables;
    }

    // The agent event the session last recorded, once it is `event`; none when it never is.
    std::optional<std::string> agentEvent(const Session& session, const std::string& event) {
        const fs::path file = root_ / "data/Corvane/Terminals" / session.id / "agent-event.json";
        try {
            return whenSeen<std::string>(
                [&]() -> std::optional<std::string> {
                    const std::string text = fileText(file);
                    if (text.find("\"event\":\"" + event + "\"") == std::string::npos)
                        return std::nullopt;
                    return text;
                },
                "recorded " + event);
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    }
    std::string pane(const Session& session) { return tmux(session.id, {"capture-pane", "-p"}); }

  private:
    std::optional<process::Child> model_;
};

TEST_F(RealCodexEndToEnd, AfterTheAgentsStepConnectsCodexItsHooksRunWithoutAReview) {
    const fs::path helper = root_ / "bin/corvane-terminal";
    const fs::path skill = programs::installPrefix() / "share/corvane/AgentSkills/corvane-phone";
    std::string connected;
    for (const core::AgentIntegrationStatus& status :
         host::runAgentIntegrations(home(), environment(), false, true, true, helper, skill))
        connected += status.provider + ": " + status.state + "\n";
    ASSERT_NE(connected.find("codex-hooks: Installed\n"), std::string::npos) << connected;

    const Session session = create(terminal::TerminalProvider::codex);
    whenSeen<bool>(
        [&]() -> std::optional<bool> {
            const std::string shown = pane(session);
            if (shown.find("OpenAI Codex") == std::string::npos ||
                shown.find("? for shortcuts") == std::string::npos)
                return std::nullopt;
            return true;
        },
        "saw Codex's prompt");

    // The first prompt runs the hooks: no review of them stands in the way.
    type(session, "Plan the trip");
    const std::optional<std::string> working = agentEvent(session, "working");
    const std::string shown = pane(session);
    ASSERT_TRUE(working) << shown;
    EXPECT_EQ(shown.find("Hooks need review"), std::string::npos) << shown;
    // The model answers, and the turn's end is reported too.
    std::ofstream(release()) << "now";
    EXPECT_TRUE(agentEvent(session, "stop")) << pane(session);
}

}  // namespace
}  // namespace corvane::service
