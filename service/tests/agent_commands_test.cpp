// What the host adds around an agent's content command: the host service on 127.0.0.1 runs a fake
// Codex program in a real tmux session, which binds the session to its conversation through the
// session hook as the real program does at its start; the agent's notifications for the session
// then mark the turn they announce, and only when the phone was sent one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "corvane/terminal/command.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/transport/content_commands.hpp"
#include "corvane/transport/error.hpp"
#include "fake_codex.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalSessions;

// A fake Codex program that runs the "SessionStart" hook it was configured with, as the real one
// does at its start, and waits.
constexpr std::string_view sessionStartCodex =
    "for argument in arguments:\n"
    "    if argument.startswith('hooks.SessionStart='):\n"
    "        found = re.search(r'command=(\"(?:[^\"\\\\]|\\\\.)*\")', argument)\n"
    "        payload = json.dumps({'hook_event_name': 'SessionStart', 'session_id': "
    "'0199a1b2-0000-7000-8000-0000000c0de1', 'cwd': os.getcwd(), 'source': 'startup'})\n"
    "        subprocess.run(json.loads(found.group(1)), shell=True, input=payload.encode(), "
    "stdout=subprocess.DEVNULL)\n"
    "os.execvp('sleep', ['sleep', '1000'])\n";

// A fake Codex whose app-server starts, says so in the file "app-server-started" of its home
// folder, and never answers, as a hung one does; started for a session it waits.
class HangingAppServer : public testing::PairedCodexService {
  protected:
    void writeCodex(const fs::path& script) override {
        testing::writeFakeCodex(script, "os.execvp('sleep', ['sleep', '1000'])\n",
                                "    open(os.path.join(os.environ['HOME'], 'app-server-started'),"
                                " 'w').close()\n"
                                "    os.execvp('sleep', ['sleep', '1000'])\n");
    }
};

// The service asks Codex's app-server at its start whether Codex trusts its hooks; a stop does
// not wait for a server that never answers (up to the check's 15 s limit): it ends it.
TEST_F(HangingAppServer, AStopEndsTheHookTrustCheckInsteadOfWaitingForIt) {
    const fs::path started = home_ / "app-server-started";
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(started)) << "the service never asked Codex's app-server";

    transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
    pin_.clear();
    stop_.cancel();
    runner_.join();
    const auto stopping = std::chrono::steady_clock::now();
    host_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
}

class AgentCommands : public testing::PairedCodexService {
  protected:
    void writeCodex(const fs::path& script) override {
        testing::writeFakeCodex(script, sessionStartCodex);
    }

    bool announced() {
        return host_->withTerminals<bool>(
            [this](TerminalSessions& sessions) { return sessions.hasExplicitNotification(id_); });
    }

    // An agent's content command for the phone, as the control socket runs it.
    std::string agentCommand(const std::string& command) {
        return transport::runContentCommandJSON(host_->server(), phone_.clientID, command,
                                                host_->agentCommandSteps(phone_.clientID));
    }
};

TEST_F(AgentCommands, ANotificationSentForASessionMarksTheTurnItAnnounces) {
    TerminalCommand create(TerminalCommand::Action::create, id_);
    create.provider = terminal::TerminalProvider::codex;
    create.size = terminal::TerminalSize{80, 24};
    create.directory = work().string();
    send(create);
    const fs::path conversation =
        folder_ / "XDG_DATA_HOME/Corvane" / terminalsFolderName / id_ / "conversation.json";
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(conversation) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(conversation)) << "the agent never told its conversation";

    host_->noteAgentEvent(id_, "working", "turn-1");
    const std::string message = R"({"action":"message","title":"Built","body":"All green",)"
                                R"("source":"agent","sessionID":")" +
                                id_ + "\"";
    // A message the host refuses announces nothing.
    EXPECT_THROW(agentCommand(message + R"(,"validFor":"never"})"), transport::Error);
    EXPECT_FALSE(announced());
    // A silent interaction (a task registered) announces nothing either.
    const std::string silent = agentCommand(
        R"({"action":"interaction-present","eventID":"task-1","notificationLevel":"off",)"
        R"("taskState":"watching","sessionID":")" +
        id_ +
        R"(","document":{"schemaVersion":1,"title":"Build","body":{"type":"status","id":"task","text":"Building"}}})");
    EXPECT_NE(silent.find(R"("snapshot")"), std::string::npos) << silent;
    EXPECT_FALSE(announced());
    const std::string sent = agentCommand(message + "}");
    EXPECT_NE(sent.find(R"("status":"queued")"), std::string::npos) << sent;
    EXPECT_TRUE(announced());
    // The next turn starts unannounced.
    host_->noteAgentEvent(id_, "working", "turn-2");
    EXPECT_FALSE(announced());
}

}  // namespace
}  // namespace corvane::service
