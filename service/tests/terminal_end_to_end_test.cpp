// The service's terminals as a paired phone uses them: the host service on 127.0.0.1 with its
// folders in a temporary place, a phone signed in through the library's client exports, and a
// login shell in a real tmux session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/command.hpp"
#include "paired_service.hpp"
#include "terminal_output.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalReply;
using Action = TerminalCommand::Action;

using testing::hasLine;

// The paired service, and the command of the phone's lease on its session.
class TerminalEndToEnd : public testing::PairedService {
  protected:
    TerminalCommand leased(Action action) const {
        TerminalCommand command(action, id_);
        command.lease = lease_;
        command.epoch = epoch_;
        return command;
    }
};

TEST_F(TerminalEndToEnd, APairedPhoneRunsAShellFromCreationToDeletion) {
    TerminalCommand create(Action::create, id_);
    create.provider = terminal::TerminalProvider::shell;
    create.size = terminal::TerminalSize{80, 24};
    create.directory = work().string();
    const TerminalReply created = send(create);
    ASSERT_TRUE(created.session);
    EXPECT_EQ(created.session->state, terminal::TerminalSession::State::running);
    EXPECT_EQ(created.session->owner, phone_.clientID);
    epoch_ = created.session->epoch;
    EXPECT_TRUE(fs::exists(folder_ / "XDG_DATA_HOME" / "Corvane" / terminalsFolderName / id_ /
                           "session.json"));

    lease_ = send(TerminalCommand(Action::attach, id_)).lease.value_or("");
    ASSERT_FALSE(lease_.empty());

    TerminalCommand input = leased(Action::input);
    input.requestID = Uuid::random().text();
    const std::string typed = "echo hi";
    input.data = Bytes(typed.begin(), typed.end());
    input.submit = true;
    const TerminalReply delivered = send(input);
    ASSERT_TRUE(delivered.receipt);
    EXPECT_EQ(delivered.receipt->state, terminal::TerminalReceipt::State::delivered);

    // The command's output is the line "hi"; the typed text comes back as "… echo hi".
    const std::string output = testing::outputUntilLine(
        [&](const TerminalCommand& read) { return send(read); }, id_, epoch_, "hi", 30s);
    EXPECT_TRUE(hasLine(output, "hi")) << output;

    const TerminalReply ended = send(leased(Action::end));
    ASSERT_TRUE(ended.session);
    EXPECT_EQ(ended.session->state, terminal::TerminalSession::State::exited);
    EXPECT_TRUE(send(TerminalCommand(Action::delete_, id_)).accepted);
    EXPECT_FALSE(fs::exists(folder_ / "XDG_DATA_HOME" / "Corvane" / terminalsFolderName / id_));
    const TerminalReply listed = send(TerminalCommand(Action::list));
    ASSERT_TRUE(listed.sessions);
    EXPECT_TRUE(listed.sessions->empty());
}

TEST_F(TerminalEndToEnd, TerminalsSwitchedOffAreRefusedUntilSwitchedOnAgain) {
    ASSERT_TRUE(send(TerminalCommand(Action::list)).sessions);
    host_->setTerminalsEnabled(false);
    try {
        send(TerminalCommand(Action::list));
        ADD_FAILURE() << "listed while terminals are off";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Terminals and Files are off on the computer. Turn them on in Corvane on the "
                  "computer.");
    }
    host_->setTerminalsEnabled(true);
    const TerminalReply listed = send(TerminalCommand(Action::list));
    ASSERT_TRUE(listed.sessions);
    EXPECT_TRUE(listed.sessions->empty());
}

}  // namespace
}  // namespace corvane::service
