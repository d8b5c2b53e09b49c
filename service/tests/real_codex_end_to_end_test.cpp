// The real Codex program from npm in a terminal the phone creates, after the agents step of the
// setup connected it: the real corvane-service runs from a temporary product folder, the setup's
// connect (the host app's integration work, the owner having agreed that Codex runs Corvane's
// hooks) registers the product's corvane-terminal and records Codex's trust of the hooks a launch
// passes, and a local stand-in answers as the model endpoint, since no model is reachable here.
// Codex then opens without asking to review the hooks, and its hooks report the turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/host/agent_integration_model.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/service/codex_hook_trust.hpp"
#include "corvane/service/sentences.hpp"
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
// file named by its second argument exists. With "call.json" beside that file ({"prompt",
// "name", "arguments"}), a turn whose prompt is that "prompt" calls the MCP tool "name" of the
// corvane server first, and the request that carries the tool's result is refused with HTTP 400
// when "refuse-result" is there too, as a model endpoint that turns a request down. Requests
// without tools (Codex's title for a thread) get a short message at once. Each request's last
// user text, or "tool result", is appended to "requests.log".
constexpr std::string_view modelStandInScript = R"PY(
import http.server, json, os, sys, time
port_file, release = sys.argv[1], sys.argv[2]
folder = os.path.dirname(release)
def exists(name):
    return os.path.exists(os.path.join(folder, name))
def last_user_text(items):
    for item in reversed(items):
        if item.get("type") == "message" and item.get("role") == "user":
            return "".join(part.get("text", "") for part in item.get("content", []))
    return ""
class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *arguments):
        pass
    def answer(self, kind, body, status=200):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def respond(self, item):
        usage = {"input_tokens": 1, "input_tokens_details": None, "output_tokens": 1,
                 "output_tokens_details": None, "total_tokens": 2}
        events = [("response.created", {"type": "response.created", "response": {"id": "resp_1"}}),
                  ("response.output_item.done", {"type": "response.output_item.done", "item": item}),
                  ("response.completed", {"type": "response.completed",
                                          "response": {"id": "resp_1", "usage": usage}})]
        self.answer("text/event-stream", "".join(
            "event: %s\ndata: %s\n\n" % (name, json.dumps(data)) for name, data in events).encode())
    def do_GET(self):
        self.answer("application/json", json.dumps({"data": [], "models": []}).encode())
    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        items = request.get("input", [])
        message = {"type": "message", "role": "assistant", "id": "msg_%d" % time.monotonic_ns(),
                   "content": [{"type": "output_text", "text": "Planned."}]}
        if not request.get("tools"):
            return self.respond(message)
        result = bool(items) and items[-1].get("type") == "function_call_output"
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(("tool result" if result else last_user_text(items)) + "\n")
        call = None
        if exists("call.json"):
            with open(os.path.join(folder, "call.json")) as spec:
                call = json.load(spec)
        while not os.path.exists(release):
            time.sleep(0.05)
        if call and result and exists("refuse-result"):
            refusal = {"error": {"message": "The request was refused", "type": "invalid_request_error"}}
            return self.answer("application/json", json.dumps(refusal).encode(), 400)
        if call and not result and last_user_text(items) == call["prompt"]:
            return self.respond({"type": "function_call", "id": "fc_1", "call_id": "call_1",
                                 "namespace": "mcp__corvane", "name": call["name"],
                                 "arguments": json.dumps(call["arguments"])})
        self.respond(message)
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

    // The lines of the stand-in's request log.
    std::vector<std::string> modelRequests() const {
        std::vector<std::string> lines;
        std::istringstream in(fileText(root_ / "requests.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Waits until the session shows Codex's prompt, ready for a line.
    void awaitPrompt(const Session& session) {
        whenSeen<bool>(
            [&]() -> std::optional<bool> {
                const std::string shown = pane(session);
                if (shown.find("OpenAI Codex") == std::string::npos ||
                    shown.find("? for shortcuts") == std::string::npos)
                    return std::nullopt;
                return true;
            },
            "saw Codex's prompt");
    }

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
    awaitPrompt(session);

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

// After the agents step connected Codex with the owner's consent, Codex in a phone's terminal
// calls corvane_ask without stopping at its own approval prompt, and the call reaches the
// service although Codex starts the MCP server with a cleaned environment: the phone is asked.
// The phone answers; the model endpoint then refuses the request that carries the tool's result,
// so the turn ends in an error, which runs no hook of Codex's. Codex's session log tells it, and
// the answer is typed into Codex once, as the next prompt.
TEST_F(RealCodexEndToEnd,
       CodexAsksThePhoneWithoutAnApprovalPromptAndGetsTheAnswerAfterAFailedTurn) {
    const fs::path helper = root_ / "bin/corvane-terminal";
    const fs::path skill = programs::installPrefix() / "share/corvane/AgentSkills/corvane-phone";
    for (const core::AgentIntegrationStatus& status :
         host::runAgentIntegrations(home(), environment(), false, true, true, helper, skill))
        if (status.provider == "codex-hooks") {
            ASSERT_EQ(status.state, "Installed");
        }
    std::ofstream(root_ / "call.json")
        << R"({"prompt":"Ask the user","name":"corvane_ask",)"
           R"("arguments":{"question":"Which city?","choices":["Rome","Oslo"]}})";
    std::ofstream(root_ / "refuse-result") << "yes";

    const Session session = create(terminal::TerminalProvider::codex);
    awaitPrompt(session);
    type(session, "Ask the user");
    std::ofstream(release()) << "now";
    const std::string interaction = questionAsked("Which city?");
    EXPECT_EQ(pane(session).find("Allow the corvane MCP server"), std::string::npos)
        << pane(session);
    answer(interaction, "codex-answer-1", "choice-1");

    // The refused request ends the turn in an error; the answer is typed after it, once.
    EXPECT_TRUE(agentEvent(session, "failure")) << pane(session);
    whenSeen<bool>(
        [&]() -> std::optional<bool> {
            const std::vector<std::string> asked = modelRequests();
            if (std::find(asked.begin(), asked.end(), "Rome") == asked.end()) return std::nullopt;
            return true;
        },
        "typed the answer into Codex");
    EXPECT_TRUE(agentEvent(session, "stop")) << pane(session);
    const std::vector<std::string> asked = modelRequests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "Rome"), 1) << ::testing::PrintToString(asked);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "tool result"), 1)
        << ::testing::PrintToString(asked);
}

// The owner connected Codex from a copy of the product in another folder, and the service now runs
// from this one: its hooks run this folder's corvane-terminal, which Codex never trusted. The
// service asks Codex once as it starts and, the owner's agreement standing, records the trust
// again, so that Codex terminals open without the review of hooks and their turns show; without
// the agreement, a Codex terminal says on its first line why its turns will not show.
class MovedProductEndToEnd : public RealCodexEndToEnd {
  protected:
    void prepareHome() override {
        RealCodexEndToEnd::prepareHome();
        const fs::path earlier = root_ / "earlier/bin/corvane-terminal";
        testing::placeProductProgram(programs::programPath(programs::Program::terminal), earlier);
        std::map<std::string, std::string> login{
            {"HOME", home().string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"PATH", (home() / "npm/bin").string() + ":/usr/bin:/bin"}};
        const fs::path skill =
            programs::installPrefix() / "share/corvane/AgentSkills/corvane-phone";
        for (const core::AgentIntegrationStatus& status :
             host::runAgentIntegrations(home(), login, false, true, true, earlier, skill))
            if (status.provider == "codex-hooks") {
                ASSERT_EQ(status.state, "Installed");
            }
        fs::create_directories(root_ / "config/Corvane");
        std::ofstream(root_ / "config/Corvane/defaults.json")
            << (agreed() ? R"({"codexHooksAllowed":true})" : "{}");
    }
    virtual bool agreed() const { return true; }

    // The helper whose hooks the installer's record says Codex trusts, once it is `helper`.
    bool trustRecordedFor(const fs::path& helper) {
        try {
            return whenSeen<bool>(
                [&]() -> std::optional<bool> {
                    const std::string record =
                        fileText(root_ / "data/Corvane/AgentIntegrations/ownership.json");
                    if (record.find(helper.string()) == std::string::npos) return std::nullopt;
                    return true;
                },
                "recorded the trust of " + helper.string());
        } catch (const std::runtime_error&) {
            return false;
        }
    }
};

TEST_F(MovedProductEndToEnd, TheServiceRecordsCodexsTrustAgainForItsOwnHooks) {
    ASSERT_TRUE(trustRecordedFor(root_ / "bin/corvane-terminal"));
    const Session session = create(terminal::TerminalProvider::codex);
    awaitPrompt(session);
    type(session, "Plan the trip");
    EXPECT_TRUE(agentEvent(session, "working")) << pane(session);
    EXPECT_EQ(pane(session).find("Hooks need review"), std::string::npos) << pane(session);
    EXPECT_EQ(pane(session).find(std::string(codexHooksUntrustedLine).substr(0, 40)),
              std::string::npos);
    std::ofstream(release()) << "now";
    EXPECT_TRUE(agentEvent(session, "stop")) << pane(session);
}

class MovedProductWithoutAgreement : public MovedProductEndToEnd {
  protected:
    bool agreed() const override { return false; }
    bool keepsServiceLog() const override { return true; }
};

TEST_F(MovedProductWithoutAgreement, ACodexTerminalSaysWhyItsTurnsWillNotShow) {
    // Once the service has asked Codex.
    whenSeen<bool>(
        [&]() -> std::optional<bool> {
            if (fileText(serviceLog()).find("Codex does not trust the hooks of") ==
                std::string::npos)
                return std::nullopt;
            return true;
        },
        "asked Codex: " + fileText(serviceLog()));
    const Session session = create(terminal::TerminalProvider::codex);
    whenSeen<bool>(
        [&]() -> std::optional<bool> {
            if (pane(session).find("Codex does not trust Corvane's hooks yet") == std::string::npos)
                return std::nullopt;
            return true;
        },
        "showed why the turns will not show: " + pane(session));
    EXPECT_EQ(fileText(root_ / "data/Corvane/AgentIntegrations/ownership.json")
                  .find((root_ / "bin/corvane-terminal").string()),
              std::string::npos);
}

}  // namespace
}  // namespace corvane::service
