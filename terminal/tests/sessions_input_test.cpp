// Guarded input against real tmux servers: a shell session created through the service, typed
// into with the lease of an attach. Waits of the service follow the test executor's clock, which
// moves only when a test sees the wait pending.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using Action = TerminalCommand::Action;
using State = TerminalReceipt::State;

// Each test built on this fixture drives one real shell session: the constructor creates it and
// attaches, and the destructor kills its tmux server. Commands go in through the service with the
// session's epoch and the lease from the attach, while results are checked from outside by asking
// the tmux server on the same socket for its screen or by counting send-keys through a hook.
// Members are initialized in order, so access must stay ahead of work, which takes its folder. The
// tests after the fixture's own check two static helpers of the service and start no session.
struct Input : ::testing::Test {
    TerminalSessionsTestAccess access;
    fs::path work = access.folder / "work";
    std::string id = Uuid::random().text();
    std::string socket;
    std::string lease;

    Input() {
        access.enable();
        fs::create_directories(work);
        // A plain ls prints this name, and the typed command does not contain it, so seeing it on
        // the screen proves that the shell ran the command.
        std::ofstream(work / "marker-file") << "x";
        TerminalCommand create(Action::create, id);
        create.provider = TerminalProvider::shell;
        create.size = TerminalSize{80, 24};
        create.directory = work.string();
        socket = TerminalFiles::shortTmuxSocketPath(id, access.service->root());
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow. After a failure the body goes on, and a refused attach leaves the lease
        // empty.
        EXPECT_TRUE(access.handle(create).accepted);
        const TerminalReply attached = access.handle(TerminalCommand(Action::attach, id));
        lease = attached.lease.value_or("");
    }
    // Runs before the members are destroyed, so the socket path is still there to reach the
    // server.
    ~Input() override { askTmux({"kill-server"}); }

    // Returns what tmux printed and ignores the exit status, so a failed command shows up later as
    // missing text or an unmet count.
    std::string askTmux(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {testing::tmuxProgram, "-S", socket});
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        process::RunResult result = process::run(arguments, options);
        return std::string(result.output.begin(), result.output.end());
    }
    std::string tmuxName() { return access.runtime(id)->session.tmuxName(); }
    std::string screen() { return askTmux({"capture-pane", "-p", "-t", tmuxName()}); }

    // The default request ID is fresh on each call, so two calls are two requests; pass an earlier
    // ID to reuse it. The epoch is read at the time of the call, but the lease stays the one from
    // the attach, even after a release.
    TerminalCommand typing(std::string text, std::string requestID = Uuid::random().text()) {
        TerminalCommand command(Action::input, id);
        command.requestID = std::move(requestID);
        command.epoch = access.runtime(id)->session.epoch;
        command.lease = lease;
        command.data = Bytes(text.begin(), text.end());
        return command;
    }
    // Counts each send-keys command the server runs into "send-keys.count".
    fs::path countSendKeys() {
        const fs::path counter = access.folder / "send-keys.count";
        askTmux(
            {"set-hook", "-g", "after-send-keys", "run-shell 'echo >> " + counter.string() + "'"});
        return counter;
    }
    // A file that does not exist yet counts as 0 lines, which is the state before the hook has
    // first run.
    static std::size_t lines(const fs::path& file) {
        std::ifstream stream(file);
        std::size_t count = 0;
        for (std::string line; std::getline(stream, line);)
            ++count;
        return count;
    }
    // The hook's shell appends its line after tmux has answered the send-keys, so the count is
    // read once it has reached what is expected, or after a generous limit.
    static std::size_t sendKeysSeen(const fs::path& counter, std::size_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lines(counter) < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Reads again instead of returning the expected number, so a surplus already written
        // shows, and a timeout gives the smaller count.
        return lines(counter);
    }
    // Runs a request whose service waits on the executor's clock: the clock moves by `wait` each
    // time exactly that wait is the next timer due.
    TerminalReply handleWaiting(TerminalCommand command, std::chrono::milliseconds wait) {
        std::future<TerminalReply> reply =
            access.spawn(access.service->handle(std::move(command), "owner-a"));
        access.driveUntil([&] {
            const auto next = access.test.clock().nextTimer();
            // With the clock at 1000 ms and a wait of 50 ms, only a timer due at 1050 ms moves it.
            // A service that waits for another length is not helped along, so the test does not
            // pass by accident.
            if (next && *next == access.test.clock().monotonicNow() + wait)
                access.test.advance(wait);
            return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        return reply.get();
    }
};

TEST_F(Input, TypedBytesAreDeliveredOnceAndARepetitionIsAnsweredFromTheStore) {
    ASSERT_FALSE(lease.empty());
    const fs::path counter = countSendKeys();
    TerminalCommand ls = typing("ls");
    ls.submit = true;
    const TerminalReply reply = access.handle(ls);
    ASSERT_TRUE(reply.receipt) << reply.error.value_or("");
    EXPECT_EQ(reply.receipt->state, State::delivered);
    EXPECT_EQ(sendKeysSeen(counter, 1), 1u);
    // Delivery says that the keys were typed, not that the shell has answered, so the output has
    // to be awaited.
    access.driveUntil([&] { return screen().find("marker-file") != std::string::npos; });
    const TerminalReply read = access.handle(TerminalCommand(Action::read, id));
    EXPECT_TRUE(read.accepted) << read.error.value_or("");
    EXPECT_TRUE(read.session);

    const TerminalReply again = access.handle(ls);
    EXPECT_EQ(again.receipt, reply.receipt);
    EXPECT_EQ(sendKeysSeen(counter, 1), 1u);  // not typed again
    // The same request ID with other text is refused as invalid, not answered with the receipt of
    // the first.
    TerminalCommand other = typing("pwd", *ls.requestID);
    other.submit = true;
    EXPECT_EQ(access.handle(other).error, TerminalFailure::invalid().errorDescription());

    TerminalCommand receipt(Action::receipt, id);
    receipt.requestID = ls.requestID;
    EXPECT_EQ(access.handle(receipt).receipt, reply.receipt);
}

TEST_F(Input, InputIsTypedInChunksAndAControlChangePartwayIsReported) {
    const fs::path counter = countSendKeys();
    // Two send-keys would be enough if a chunk held 1250 bytes, so a count of three shows that
    // chunks are smaller.
    EXPECT_EQ(access.handle(typing(std::string(2500, 'a'))).receipt->state, State::delivered);
    EXPECT_EQ(sendKeysSeen(counter, 3), 3u);

    // After the first chunk another holder takes the terminal.
    askTmux({"set-hook", "-g", "after-send-keys",
             "set-option -t " + tmuxName() + " @corvane-controller someone-else"});
    // The new hook replaces the counting one, since both use the same name. It runs after the
    // first chunk, so the refusal comes when some text is already in the pane, and the state is
    // unknown instead of rejected.
    const TerminalReply partway = access.handle(typing(std::string(2500, 'b')));
    ASSERT_TRUE(partway.receipt);
    EXPECT_EQ(partway.receipt->state, State::unknown);
    EXPECT_EQ(partway.receipt->detail, TerminalSessions::controlChangedPartway);
}

TEST_F(Input, TheSizeLimitCountsTheMarkersAndTheCarriageReturn) {
    // Control is elsewhere, so the first chunk is refused: what passes the limit types nothing.
    askTmux({"set-option", "-t", tmuxName(), "@corvane-controller", "someone-else"});
    // One byte below 1 MiB plus the carriage return is exactly 1048576 bytes, which passes the
    // limit. The stale receipt proves it, as the request got as far as the check of control.
    TerminalCommand largest = typing(std::string(1024 * 1024 - 1, 'c'));
    largest.submit = true;
    const TerminalReply refusedByTmux = access.handle(largest);
    ASSERT_TRUE(refusedByTmux.receipt) << refusedByTmux.error.value_or("");
    EXPECT_EQ(refusedByTmux.receipt->state, State::rejected);
    EXPECT_EQ(refusedByTmux.receipt->detail, TerminalFailure::stale().errorDescription());

    // Here the text alone is 1048576 bytes and the carriage return makes 1048577, so the request
    // fails as invalid.
    TerminalCommand tooLarge = typing(std::string(1024 * 1024, 'c'));
    tooLarge.submit = true;
    EXPECT_EQ(access.handle(tooLarge).error, TerminalFailure::invalid().errorDescription());
    EXPECT_EQ(access.handle(typing("")).error, TerminalFailure::invalid().errorDescription());
    // The text is acceptable, so the refusal is due to the request ID, which is not a UUID.
    TerminalCommand lowerCaseRequest = typing("x", "not-a-uuid");
    EXPECT_EQ(access.handle(lowerCaseRequest).error, TerminalFailure::invalid().errorDescription());
}

TEST_F(Input, AfterReleaseTheLeaseNoLongerTypes) {
    TerminalCommand release(Action::release, id);
    release.epoch = access.runtime(id)->session.epoch;
    release.lease = lease;
    ASSERT_TRUE(access.handle(release).accepted);
    EXPECT_EQ(access.handle(typing("x")).error, TerminalFailure::stale().errorDescription());
}

TEST_F(Input, APasteCannotEndItsOwnBracketsAndItsReturnFollowsSeparately) {
    // The shell's screen asks for bracketed paste, as line editors do.
    TerminalCommand enable = typing("printf '\\033[?2004h'");
    enable.submit = true;
    ASSERT_EQ(access.handle(enable).receipt->state, State::delivered);
    // A paste sent before the emulator has seen the mode switch would not be bracketed.
    access.driveUntil(
        [&] { return access.runtime(id)->journal->emulator().terminal().bracketedPasteMode; });

    // Installed after the printf command, whose own send-keys would otherwise be counted.
    const fs::path counter = countSendKeys();
    // The text carries the end marker of a bracketed paste. Left in, it would close the paste
    // after "one" and let "two" count as typed keys; the screen below shows "onetwo" with the
    // marker removed.
    TerminalCommand paste = typing("echo one\x1b[201~two");
    paste.paste = true;
    paste.submit = true;
    const TerminalReply reply = handleWaiting(paste, TerminalSessions::submitDelay);
    ASSERT_TRUE(reply.receipt) << reply.error.value_or("");
    EXPECT_EQ(reply.receipt->state, State::delivered);
    EXPECT_EQ(sendKeysSeen(counter, 2), 2u);  // the pasted text, then Enter
    // The pane's line discipline echoes ESC as "^[": one pair of markers around the whole text.
    access.driveUntil(
        [&] { return screen().find("^[[200~echo onetwo^[[201~") != std::string::npos; });
}

TEST_F(Input, AShellInterruptTypesControlC) {
    const fs::path counter = countSendKeys();
    // An interrupt carries no data, but it needs a request ID, epoch and lease just as typed input
    // does.
    TerminalCommand interrupt(Action::interrupt, id);
    interrupt.requestID = Uuid::random().text();
    interrupt.epoch = access.runtime(id)->session.epoch;
    interrupt.lease = lease;
    EXPECT_EQ(access.handle(interrupt).receipt->state, State::delivered);
    EXPECT_EQ(sendKeysSeen(counter, 1), 1u);
}

TEST(InputFailureDetail, TheSentenceSaysWhetherPartOfTheInputWasTyped) {
    // The second argument tells whether anything was typed: 0 leaves the sentence alone, while 3
    // adds that part of the input was typed.
    EXPECT_EQ(TerminalSessions::inputFailureDetail(TerminalFailure::unavailable(), 0),
              TerminalSessions::connectionClosedDuringInput);
    EXPECT_EQ(TerminalSessions::inputFailureDetail(TerminalFailure::command("No."), 3),
              "No. Part of the input was typed.");
    EXPECT_EQ(TerminalSessions::inputFailureDetail(std::runtime_error("Other."), 0), "Other.");
}

TEST(PromptForeground, AProcessBehindAnotherForegroundJobIsRefused) {
    // No process ID, or 0, leaves nothing to compare, so the check passes.
    EXPECT_NO_THROW(TerminalSessions::requirePromptForeground(std::nullopt));
    EXPECT_NO_THROW(TerminalSessions::requirePromptForeground(0));
    // This test has no controlling terminal: no foreground group to differ from.
    EXPECT_NO_THROW(TerminalSessions::requirePromptForeground(::getpid()));

    // An interactive shell on a terminal, running a job of its own in front of it.
    process::SpawnOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "TERM=dumb", "PS1=$ "};
    // Bash needs a terminal for job control, which puts a job into its own process group and
    // brings that group to the foreground, ahead of the shell's.
    options.input = process::Stream::terminal;
    options.output = process::Stream::terminal;
    options.errorOutput = process::Stream::terminal;
    process::Child shell = process::Child::spawn({"/bin/bash", "--norc", "-i"}, options);
    // The job outlasts the 20 second limit below, so it cannot end and hand the foreground back
    // while the loop is still looking.
    const std::string job = "sleep 30\n";
    ASSERT_EQ(::write(shell.terminal().get(), job.data(), job.size()),
              static_cast<ssize_t>(job.size()));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < giveUp) {
        try {
            // Until bash has started the job it is in the foreground itself and the check passes,
            // so it is repeated until it throws.
            TerminalSessions::requirePromptForeground(shell.pid());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.errorDescription(), TerminalSessions::promptNotInForeground);
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace corvane::terminal
