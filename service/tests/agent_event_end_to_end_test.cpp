// An agent's hooks reach the session a phone sees: the real corvane-service program runs from a
// temporary product folder (bin/corvane-terminal beside libexec/corvane/corvane-service, so each
// accepts the other on the control socket), a phone pairs with it over QUIC on 127.0.0.1 and
// starts a fake Codex program in a real tmux session. The fake runs the hook commands the service
// configured it with, the real corvane-terminal, when the phone types a word into it; the events
// they submit over the control socket show in the phone's session list.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "paired_service.hpp"
#include "product_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalSession;
using Action = TerminalCommand::Action;

const std::string agentConversation = "0199a1b2-0000-7000-8000-00000000e7e7";

// A fake Codex program (the real one cannot run offline here). It answers "--version" with the
// lowest version whose hooks include the notifying events, and "--help" as the real program
// does. Started for a session it runs its "SessionStart" hook, then for each line typed into
// the terminal runs the hook of that line's event ("prompt", "ask" or "done") with the payload
// the real program gives it on standard input. It writes nothing to the terminal itself.
void writeHookRunningCodex(const fs::path& script) {
    fs::create_directories(script.parent_path());
    std::ofstream(script, std::ios::binary | std::ios::trunc)
        << "#!/usr/bin/python3\n"
           "import json, os, re, subprocess, sys\n"
           "arguments = sys.argv[1:]\n"
           "if arguments[:1] == ['--version']:\n"
           "    print('codex-cli 0.155.1'); sys.exit(0)\n"
           "if arguments[:1] == ['--help']:\n"
           "    print('  --no-daemon  Run without the daemon'); sys.exit(0)\n"
           "hooks = {}\n"
           "for argument in arguments:\n"
           "    found = re.match(r'hooks\\.(\\w+)=.*?command=(\"(?:[^\"\\\\]|\\\\.)*\")', "
           "argument)\n"
           "    if found:\n"
           "        hooks[found.group(1)] = json.loads(found.group(2))\n"
           "def run(event, **fields):\n"
           "    payload = dict(hook_event_name=event, session_id="
        << std::quoted(agentConversation)
        << ", cwd=os.getcwd(), **fields)\n"
           "    subprocess.run(hooks[event], shell=True, input=json.dumps(payload).encode(),\n"
           "                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
           "run('SessionStart', source='startup')\n"
           "events = {'prompt': ('UserPromptSubmit', {'prompt': 'Plan the trip'}),\n"
           "          'ask': ('PermissionRequest', {'tool_name': 'shell'}),\n"
           "          'done': ('Stop', {})}\n"
           "while True:\n"
           "    line = sys.stdin.readline()\n"
           "    if not line:\n"
           "        break\n"
           "    if line.strip() in events:\n"
           "        event, fields = events[line.strip()]\n"
           "        run(event, turn_id='turn-1', **fields)\n";
    fs::permissions(script, fs::perms::owner_all);
}

class AgentEventEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvae-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        testing::placeProductProgram(programs::programPath(programs::Program::terminal),
                                     root_ / "bin/corvane-terminal");
        const fs::path service = root_ / "libexec/corvane/corvane-service";
        testing::placeProductProgram(programs::programPath(programs::Program::service), service);
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        fs::create_directories(work());
        // Laid out as npm installs the program: "bin/codex" links to the package's script.
        const fs::path script = home() / "npm/lib/node_modules/@openai/codex/bin/codex.js";
        writeHookRunningCodex(script);
        fs::create_directories(home() / "npm/bin");
        fs::create_symlink(script, home() / "npm/bin/codex");
        // This process finds the session's tmux server below the same runtime folder.
        if (const char* value = ::getenv("XDG_RUNTIME_DIR")) savedRuntime_ = value;
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);

        std::vector<std::string> environment{
            "HOME=" + home().string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "PATH=" + (home() / "npm/bin").string() + ":/usr/bin:/bin",
            "LANG=C.UTF-8"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = ::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        process::SpawnOptions options;
        options.environment = environment;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::inherit;
        host_.emplace(process::Child::spawn({service.string(), "--port", "0"}, options));
        const std::string url = testing::outputLineStartingWith(*host_, "corvane://");
        ASSERT_FALSE(url.empty());
        pin_ = testing::invitationValue(url, "pin");
        testing::signInThroughClient(
            static_cast<std::uint16_t>(std::stoi(testing::invitationValue(url, "port"))), pin_,
            testing::invitationValue(url, "token"), phone_);
    }

    void TearDown() override {
        if (!pin_.empty())
            transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        // The service's sessions outlive it: the test's own tmux server ends here.
        process::RunOptions quiet;
        quiet.environment = {"PATH=/usr/bin:/bin"};
        process::run({"/usr/bin/tmux", "-S", terminal::TerminalFiles::shortTmuxSocketPath(id_),
                      "kill-server"},
                     quiet);
        if (host_) {
            host_->sendSignal(SIGTERM);
            EXPECT_TRUE(host_->waitUntil(std::chrono::steady_clock::now() + 30s));
        }
        if (savedRuntime_)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(root_);
    }

    fs::path home() const { return root_ / "home"; }
    fs::path work() const { return root_ / "work"; }

    terminal::TerminalReply send(const TerminalCommand& command) {
        return testing::onController(
            transport_bridge::TransportController::shared().terminalCommand(command, pin_));
    }

    // Types `word` and Return into the session under the phone's lease.
    void type(const std::string& word) {
        TerminalCommand input(Action::input, id_);
        input.lease = lease_;
        input.epoch = epoch_;
        input.requestID = Uuid::random().text();
        input.data = Bytes(word.begin(), word.end());
        input.submit = true;
        const terminal::TerminalReply delivered = send(input);
        ASSERT_TRUE(delivered.receipt);
        EXPECT_EQ(delivered.receipt->state, terminal::TerminalReceipt::State::delivered);
    }

    // The session as the phone's list shows it, once `wanted` holds for it.
    TerminalSession listedOnce(const std::function<bool(const TerminalSession&)>& wanted,
                               const std::string& what) {
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < giveUp) {
            const terminal::TerminalReply listed = send(TerminalCommand(Action::list));
            if (listed.sessions)
                for (const TerminalSession& session : *listed.sessions)
                    if (session.id == id_ && wanted(session)) return session;
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error("the listed session never " + what);
    }

    fs::path root_;
    std::optional<std::string> savedRuntime_;
    std::optional<process::Child> host_;
    std::string pin_;
    transport::test::TestPhone phone_;
    std::string id_ = Uuid::random().text();
    std::string lease_;
    std::string epoch_;
};

TEST_F(AgentEventEndToEnd, TheAgentsHooksMoveThePhonesSessionThroughItsTurn) {
    TerminalCommand create(Action::create, id_);
    create.provider = terminal::TerminalProvider::codex;
    create.size = terminal::TerminalSize{80, 24};
    create.directory = work().string();
    const terminal::TerminalReply created = send(create);
    ASSERT_TRUE(created.session);
    epoch_ = created.session->epoch;
    lease_ = send(TerminalCommand(Action::attach, id_)).lease.value_or("");
    ASSERT_FALSE(lease_.empty());

    // The prompt hook (`hook`) starts the turn the list shows.
    type("prompt");
    const TerminalSession started = listedOnce(
        [](const TerminalSession& session) { return session.promptStartedAt.has_value(); },
        "showed a started prompt");
    EXPECT_FALSE(started.promptFinishedAt);
    EXPECT_NE(started.activity, TerminalSession::Activity::waiting);

    // A permission request (`notification-hook`) makes the session wait for its user.
    type("ask");
    const TerminalSession asking = listedOnce(
        [](const TerminalSession& session) {
            return session.activity == TerminalSession::Activity::waiting;
        },
        "waited for its user");
    EXPECT_EQ(asking.promptStartedAt, started.promptStartedAt);
    EXPECT_FALSE(asking.promptFinishedAt);

    // The stop (`notification-hook`) ends the turn: finished, and idle.
    type("done");
    const TerminalSession stopped = listedOnce(
        [](const TerminalSession& session) { return session.promptFinishedAt.has_value(); },
        "showed a finished prompt");
    EXPECT_EQ(stopped.activity, TerminalSession::Activity::idle);
    EXPECT_EQ(stopped.promptStartedAt, started.promptStartedAt);
    EXPECT_GE(stopped.promptFinishedAt->secondsSinceReference,
              stopped.promptStartedAt->secondsSinceReference);
}

}  // namespace
}  // namespace corvane::service
