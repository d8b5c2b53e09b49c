// Terminals under a runtime folder too long for socket addresses: the real corvane-service started
// with an XDG_RUNTIME_DIR of 80 characters, a phone over the library's client exports, shells in
// real tmux sessions and the real corvane-terminal inside them. The service's control socket and
// the terminals' tmux sockets then lie in the short shared folder, and a terminal keeps the folder
// it was given when the service starts again with another runtime folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "corvane/platform/json.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/socket_folders.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "product_service.hpp"
#include "terminal_output.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalReply;
using terminal::TerminalSession;
using Action = TerminalCommand::Action;

class RuntimeFolderEndToEnd : public testing::ProductServiceTest {
  protected:
    // 80 characters: the control socket's path in it, and a tmux socket's, pass 103 bytes.
    fs::path runtimeFolder() const override {
        return root_ / std::string(80 - root_.native().size() - 1, 'r');
    }
    fs::path terminals() const { return root_ / "data/Corvane/Terminals"; }

    // The folder the session's tmux server was given, as the session records it.
    fs::path socketFolder(const Session& session) const {
        return fs::path(std::string(
            json::Document::parse(fileText(terminals() / session.id /
                                           std::string(terminal::TerminalFiles::socketFolderFile)))
                .root()
                .asString()));
    }

    // Types `line` into the session; its output of this epoch then shows a line `expected`.
    void typedAndAnswered(const Session& session, const std::string& line,
                          const std::string& expected) {
        type(session, line);
        const std::string output =
            testing::outputUntilLine([&](const TerminalCommand& read) { return send(read); },
                                     session.id, session.epoch, expected, 60s);
        EXPECT_TRUE(testing::hasLine(output, expected)) << output;
    }

    // Ends and deletes the session under the phone's lease; a session found again after a
    // restart of the service keeps the history gap of that restart.
    void endAndDelete(const Session& session, bool restored) {
        TerminalCommand end(Action::end, session.id);
        end.lease = session.lease;
        end.epoch = session.epoch;
        const TerminalReply ended = send(end);
        ASSERT_TRUE(ended.session) << ended.error.value_or("");
        EXPECT_EQ(ended.session->state, TerminalSession::State::exited);
        EXPECT_EQ(ended.session->historyGap, restored);
        const TerminalReply deleted = send(TerminalCommand(Action::delete_, session.id));
        EXPECT_TRUE(deleted.accepted) << deleted.error.value_or("");
        EXPECT_FALSE(fs::exists(terminals() / session.id));
    }
};

TEST_F(RuntimeFolderEndToEnd, TerminalsRunThereAndKeepTheirSocketFolderAcrossARestart) {
    ASSERT_EQ(runtimeFolder().native().size(), 80u);
    const fs::path shared = files::sharedSocketFolder();
    EXPECT_EQ(local_ipc::controlSocketPath(), shared / std::string(local_ipc::controlSocketName));
    EXPECT_TRUE(fs::is_socket(local_ipc::controlSocketPath()));

    // A terminal created, driven and deleted; the command-line tool inside it reaches the service.
    const Session first = create(terminal::TerminalProvider::shell);
    EXPECT_EQ(socketFolder(first), shared);
    typedAndAnswered(first, "echo $((6 * 7))", "42");
    const fs::path devices = work() / "devices.txt";
    type(first, "\"$CORVANE_TERMINAL_HELPER\" devices > " + devices.string() + " 2>&1; echo $? > " +
                    devices.string() + ".status");
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (fileText(devices.string() + ".status").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(fileText(devices.string() + ".status"), "0\n") << fileText(devices);
    EXPECT_NE(fileText(devices).find(phone_.clientID), std::string::npos) << fileText(devices);
    endAndDelete(first, false);

    // A terminal the service finds again after it started with a short runtime folder.
    Session kept = create(terminal::TerminalProvider::shell);
    EXPECT_EQ(socketFolder(kept), shared);
    restartService(root_ / "run");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(local_ipc::controlSocketPath(),
              root_ / "run/corvane" / std::string(local_ipc::controlSocketName));
    const TerminalReply listed = send(TerminalCommand(Action::list));
    ASSERT_TRUE(listed.sessions);
    ASSERT_EQ(listed.sessions->size(), 1u);
    EXPECT_EQ(listed.sessions->front().state, TerminalSession::State::running);
    const TerminalReply attached = send(TerminalCommand(Action::attach, kept.id));
    ASSERT_TRUE(attached.lease && attached.session);
    kept.lease = *attached.lease;
    kept.epoch = attached.session->epoch;
    typedAndAnswered(kept, "echo $((7 * 8))", "56");
    EXPECT_EQ(socketFolder(kept), shared);
    endAndDelete(kept, true);
}

}  // namespace
}  // namespace corvane::service
