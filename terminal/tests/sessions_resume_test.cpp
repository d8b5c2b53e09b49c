// Resume of ended agent sessions, reload from a device and the restart of an updated agent,
// against real tmux servers running fake agents.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "agent_sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using testing::AgentSessionsFixture;
using testing::FakeAgentProgram;
using Action = TerminalCommand::Action;
using Runtime = TerminalSessionsTestAccess::Runtime;

// Joins the data of output events whose position is strictly greater than the given one. Callers
// read journal->position() before the step under test, so output from the first launch doesn't
// count.
std::string resumeOutputSince(const Runtime& runtime, std::uint64_t position) {
    std::string text;
    for (const TerminalEvent& event : runtime.journal->events())
        if (event.position > position && event.kind == TerminalEvent::Kind::output && event.data)
            text += asText(*event.data);
    return text;
}

// Lets a test age a timestamp without moving the clock: with 30, the result lies 30 s before the
// given moment.
ReferenceDate resumeSecondsBefore(ReferenceDate at, double seconds) {
    return ReferenceDate{at.secondsSinceReference - seconds};
}

// Base of all the tests here. AgentReload and AgentUpdate build on it for sessions whose agent is
// still running.
struct AgentResume : ::testing::Test, AgentSessionsFixture {
    // Writes the id as the bare content of conversation.json in the session's folder. When
    // session.conversationID differs, the resume takes the id from this file.
    void saveConversation(const Runtime& runtime, const std::string& conversation) {
        TerminalFiles::write(conversation,
                             access.sessionFolder(runtime.session.id) / "conversation.json");
    }
    // A Codex session whose program has exited, shown as ended.
    Runtime& endedCodex() {
        // Must come before create, so that the program started there is the one that exits.
        codex.exitOnce();
        Runtime& runtime = create(TerminalProvider::codex);
        waitForLaunch(codex);
        // The pane outlives its program, so tmux still answers queries about it; waiting for
        // pane_dead ensures the program is really gone before the record says so.
        access.driveUntil([&] { return paneValue(runtime, "#{pane_dead}") == "1"; });
        // The ended state is set by hand, and the lease dropped with it, so the tests need not
        // wait for the service to notice the exit.
        runtime.session.state = TerminalSession::State::exited;
        runtime.lease.reset();
        // Clears the recorded launch; a later waitForLaunch or launched() then speaks only of a
        // program started by the resume.
        codex.forget();
        return runtime;
    }
    // Runs the resume to its end. A failure leaves here as an exception, which resumeFailure turns
    // into text.
    void resume(Runtime& runtime) {
        std::future<void> done = access.resumeEnded(runtime.session.id);
        testing::driveUntilReady(access.test, done);
    }
    // Returns the error text, or "resumed" on success, so an unexpected success shows up as a
    // readable mismatch. Exceptions other than TerminalFailure pass through and fail the test.
    std::string resumeFailure(Runtime& runtime) {
        try {
            resume(runtime);
        } catch (const TerminalFailure& failure) {
            return failure.errorDescription();
        }
        return "resumed";
    }
};

TEST_F(AgentResume, AnExitedCodexResumesItsSavedConversationOnAServerOfItsOwn) {
    Runtime& runtime = endedCodex();
    saveConversation(runtime, "conv-7");
    // Deliberately different from the saved file: conv-7 must win, and must replace this value in
    // the record.
    runtime.session.conversationID = "conv-other";
    const std::uint64_t position = runtime.journal->position();
    const std::string id = runtime.session.id;

    resume(runtime);

    // Compared whole rather than searched, so the banner must be the only output journaled by the
    // time the resume finishes. The escape codes dim the text and then reset it.
    EXPECT_EQ(resumeOutputSince(runtime, position),
              "\r\n\x1b[2mCorvane resumed Codex, continuing this conversation.\x1b[0m\r\n");
    EXPECT_EQ(runtime.session.state, TerminalSession::State::running);
    EXPECT_EQ(runtime.session.conversationID, "conv-7");
    // Nobody controls a session just resumed: neither a lease nor a controller is carried over.
    EXPECT_FALSE(runtime.lease);
    EXPECT_FALSE(runtime.session.controller);
    EXPECT_FALSE(runtime.replacingServer);
    // Unix socket paths have a small length limit, so the new server listens at a short path
    // derived from the session id and the service's root.
    EXPECT_EQ(socketOf(runtime), TerminalFiles::shortTmuxSocketPath(id, access.service->root()));
    waitForLaunch(codex);
    const std::vector<std::string> arguments = codex.arguments();
    ASSERT_GE(arguments.size(), 3u);
    // Only the first three arguments are fixed; others may follow. The size check above keeps
    // begin() + 3 within the vector.
    EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 3),
              (std::vector<std::string>{"--no-alt-screen", "resume", "conv-7"}));
    // Equal pids mean the pane runs the agent itself, with no shell left in between.
    EXPECT_EQ(paneValue(runtime, "#{pane_pid}"), codex.pid());

    // Deleting it later also takes the socket tmux leaves behind at the short path.
    runtime.session.state = TerminalSession::State::exited;
    // The path is worked out before the deletion; afterwards the checks use only the copied id and
    // socket, not runtime.
    const std::string socket = TerminalFiles::shortTmuxSocketPath(id, access.service->root());
    std::future<void> deleted = access.deleteExited(id);
    testing::driveUntilReady(access.test, deleted);
    EXPECT_FALSE(fs::exists(access.sessionFolder(id)));
    // symlink_status looks at the directory entry itself. A plain exists would follow a link, and
    // report a dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST_F(AgentResume, TheConversationComesFromTheFileElseTheRecordElseNothingChanges) {
    {
        Runtime& runtime = endedCodex();
        // No conversation.json is written for this session, so the id can only come from the
        // record.
        runtime.session.conversationID = "conv-8";
        resume(runtime);
        waitForLaunch(codex);
        // Index 2 follows "--no-alt-screen" and "resume", so it holds the conversation id.
        EXPECT_EQ(codex.arguments().at(2), "conv-8");
        codex.forget();
    }
    Runtime& runtime = endedCodex();
    runtime.session.conversationID.reset();
    // Kept for comparison: the refusal must come before the session is given another tmux client,
    // so the old pane stays readable.
    const auto client = runtime.client;
    EXPECT_EQ(resumeFailure(runtime), TerminalSessions::noSavedConversation);
    EXPECT_EQ(runtime.session.state, TerminalSession::State::exited);
    EXPECT_EQ(runtime.client, client);
    EXPECT_EQ(paneValue(runtime, "#{pane_dead}"), "1");
    EXPECT_FALSE(codex.launched());
}

TEST_F(AgentResume, ARunningPaneTerminalsOffAndAFailedStartAreRefusedAsTheyShouldBe) {
    {
        Runtime& live = create(TerminalProvider::codex);
        waitForLaunch(codex);
        // Only the record claims the session has ended; its program still runs. The resume must
        // therefore ask the pane and not rely on the state.
        live.session.state = TerminalSession::State::exited;
        live.session.conversationID = "conv-1";
        EXPECT_EQ(resumeFailure(live), TerminalSessions::stillRunningNotResumable);
        // The same pid as before shows that the refused resume left the running program alone.
        EXPECT_EQ(paneValue(live, "#{pane_pid}"), codex.pid());
        codex.forget();
    }
    {
        Runtime& runtime = endedCodex();
        runtime.session.conversationID = "conv-1";
        access.disable();
        EXPECT_EQ(resumeFailure(runtime), TerminalFailure::unavailable().errorDescription());
        EXPECT_EQ(runtime.session.state, TerminalSession::State::exited);
        // A refusal must not leave this flag set, and the session stays exited, so it can be tried
        // again.
        EXPECT_FALSE(runtime.replacingServer);
        access.enable();
    }
    Runtime& runtime = endedCodex();
    runtime.session.conversationID = "conv-1";
    // The server cannot start: its configuration file cannot be written.
    fs::create_directory(access.folder / "Terminals" / "tmux.conf.block");
    // A directory takes the place of the configuration file: it can't be opened for writing, nor
    // can a regular file be renamed over it.
    fs::remove(access.folder / "Terminals" / "tmux.conf");
    fs::rename(access.folder / "Terminals" / "tmux.conf.block",
               access.folder / "Terminals" / "tmux.conf");
    EXPECT_EQ(resumeFailure(runtime), TerminalFailure::storage().errorDescription());
    // Unlike the refusals above, a failed start changes the session: it becomes failed and carries
    // a reason.
    EXPECT_EQ(runtime.session.state, TerminalSession::State::failed);
    EXPECT_EQ(runtime.session.failure, std::string(TerminalSessions::resumeFailed));
    EXPECT_FALSE(runtime.replacingServer);
    // Read back from disk, to show that the reason was saved and not just held in memory.
    const auto stored = TerminalFiles::read<TerminalSession>(
        access.sessionFolder(runtime.session.id) / "session.json",
        TerminalFiles::sessionRecordLimit);
    EXPECT_EQ(stored.failure, std::string(TerminalSessions::resumeFailed));
}

// Reload from a device, in the pane, with the device's lease.
struct AgentReload : AgentResume {
    // The lease granted by the latest controlled() call; reload() puts it into its commands, so
    // controlled() has to run first.
    std::string lease;

    // Gives a running Codex session in the given directory, controlled through a lease and with
    // conv-5 saved. The first launch is forgotten, so the next one seen is the reload's.
    Runtime& controlled(const std::string& directory) {
        Runtime& runtime = create(TerminalProvider::codex, directory);
        waitForLaunch(codex);
        TerminalCommand attach(Action::attach, runtime.session.id);
        attach.takeControl = true;
        lease = access.handle(attach).lease.value_or("");
        EXPECT_FALSE(lease.empty());
        saveConversation(runtime, "conv-5");
        codex.forget();
        return runtime;
    }
    // Takes the epoch from the session at the time of the call. The request id is also the id of
    // the receipt that answers the command.
    TerminalCommand reload(const Runtime& runtime, const std::string& requestID) {
        TerminalCommand command(Action::reload, runtime.session.id);
        command.epoch = runtime.session.epoch;
        command.lease = lease;
        command.requestID = requestID;
        return command;
    }
    // Looks in the file rather than in runtime.receipts. An id that isn't there gives nullopt,
    // while a failed read throws, which the polling caller has to catch.
    std::optional<StoredReceipt> storedReceipt(const Runtime& runtime, const std::string& id) {
        const auto receipts = TerminalFiles::read<StoredReceipts>(
            access.sessionFolder(runtime.session.id) / "receipts.json",
            TerminalFiles::receiptsLimit);
        const auto found = receipts.find(id);
        if (found == receipts.end()) return std::nullopt;
        return found->second;
    }
};

TEST_F(AgentReload, ReloadRestartsTheAgentInItsFolderAndConfirmsTheReceipt) {
    // Each part means something to tmux or a shell: the quotes, the semicolon, tmux's #(...) and
    // the shell's $(...). If either substitution were run, a file named x or y would appear.
    const fs::path folder = access.folder / "it's #(touch x) $(touch y); \"q\"";
    fs::create_directories(folder);
    Runtime& runtime = controlled(folder.string());
    const std::uint64_t position = runtime.journal->position();
    const std::string requestID = Uuid::random().text();

    const TerminalReply reply = access.handle(reload(runtime, requestID));

    ASSERT_TRUE(reply.accepted) << reply.error.value_or("");
    EXPECT_EQ(reply.receipt, (TerminalReceipt{requestID, TerminalReceipt::State::delivered, {}}));
    EXPECT_EQ(storedReceipt(runtime, requestID)->receipt.state, TerminalReceipt::State::delivered);
    // Searched rather than compared whole, since the restarted pane may add output of its own
    // around the banner.
    EXPECT_NE(
        resumeOutputSince(runtime, position)
            .find("\r\n\x1b[2mCorvane reloaded Codex, resuming this conversation.\x1b[0m\r\n"),
        std::string::npos);
    waitForLaunch(codex);
    EXPECT_EQ(codex.folder(), folder.string());
    EXPECT_EQ(codex.arguments().at(2), "conv-5");
    EXPECT_EQ(runtime.session.conversationID, "conv-5");
    // A touch creates its file in whatever directory it runs in, so the agent's folder, the test's
    // folder and this process's own are all checked.
    for (const fs::path& place : {folder, access.folder.path(), fs::current_path()}) {
        EXPECT_FALSE(fs::exists(place / "x")) << place;
        EXPECT_FALSE(fs::exists(place / "y")) << place;
    }
}

TEST_F(AgentReload, AnotherControllerRejectsAndAStoppedServerLeavesTheReceiptUnknown) {
    {
        Runtime& runtime = controlled("/");
        // Changes the controller directly in tmux, behind the service's back. The lease in the
        // command still matches what the service granted, so the rejection has to come from the
        // option held by the server.
        tmux(runtime,
             {"set-option", "-t", runtime.session.tmuxName(), "@corvane-controller", "mac"});
        const std::string requestID = Uuid::random().text();
        const TerminalReply reply = access.handle(reload(runtime, requestID));
        ASSERT_TRUE(reply.receipt);
        EXPECT_EQ(*reply.receipt, (TerminalReceipt{requestID, TerminalReceipt::State::rejected,
                                                   TerminalFailure::stale().errorDescription()}));
        EXPECT_FALSE(codex.launched());
    }
    Runtime& runtime = controlled("/");
    // #{pid} is the tmux server's process, unlike #{pane_pid}, which is the program in the pane.
    const std::string serverPID = paneValue(runtime, "#{pid}");
    // A stopped process still exists and its socket stays open, but it answers nothing. The
    // outcome thus can't be known, which differs from a refusal.
    ASSERT_EQ(::kill(std::stoi(serverPID), SIGSTOP), 0);
    const std::string requestID = Uuid::random().text();
    // Spawned instead of awaited, so the test can look at the stored receipt while the reload is
    // still under way.
    auto done = access.spawn(access.service->handle(reload(runtime, requestID), "owner-a"));
    // The receipt must reach the disk before the outcome is known. A read that throws, for
    // instance because the file isn't there yet, counts as "not yet".
    access.driveUntil([&] {
        try {
            return storedReceipt(runtime, requestID).has_value();
        } catch (const std::exception&) {
            return false;
        }
    });
    EXPECT_EQ(storedReceipt(runtime, requestID)->receipt.state, TerminalReceipt::State::pending);
    // The reload's tmux command gets no answer; it gives up after 15 s.
    for (int step = 0; step < 60; ++step) {
        access.test.runReady();
        if (done.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
        access.test.advance(std::chrono::seconds(1));
    }
    const TerminalReply reply = testing::driveUntilReady(access.test, done);
    ::kill(std::stoi(serverPID), SIGCONT);
    ASSERT_TRUE(reply.receipt);
    // Neither delivered nor rejected: the command may still take effect once the server runs
    // again.
    EXPECT_EQ(reply.receipt->state, TerminalReceipt::State::unknown);
    EXPECT_TRUE(reply.receipt->detail &&
                reply.receipt->detail->starts_with(TerminalSessions::reloadUnconfirmed))
        << reply.receipt->detail.value_or("");
    EXPECT_EQ(storedReceipt(runtime, requestID)->receipt, *reply.receipt);
}

// A newline is legal in a POSIX folder name, but would end a line-based tmux command early.
TEST_F(AgentReload, AFolderThatWouldSplitTheControlLineIsRefusedBeforeAnyReceipt) {
    const fs::path folder = access.folder / "two\nlines";
    fs::create_directories(folder);
    Runtime& runtime = controlled(folder.string());
    const TerminalReply reply = access.handle(reload(runtime, Uuid::random().text()));
    EXPECT_FALSE(reply.accepted);
    EXPECT_EQ(reply.error, TerminalFailure::invalid().errorDescription());
    // The refusal arrives as a plain error. No receipt is made, in the reply or in memory, so none
    // can be left pending.
    EXPECT_FALSE(reply.receipt);
    EXPECT_TRUE(runtime.receipts.empty());
    EXPECT_FALSE(codex.launched());
}

// The restart of an idle agent whose approved program now resolves to another file.
struct AgentUpdate : AgentResume {
    // One row of the table: quietSeconds is the age of the last output, restartedSecondsAgo that
    // of the last restart, and an empty optional means there was none. restarts is the expected
    // result.
    struct Case {
        const char* name;
        std::optional<std::string> lastEvent;
        double quietSeconds;
        std::optional<double> restartedSecondsAgo;
        bool pendingReceipt;
        bool restarts;
    };

    // Points bin/name at another script. The old link has to go first, as create_symlink fails on
    // an existing path; remove deletes the link and not its target.
    void linkProgram(const std::string& name, const fs::path& script) {
        const fs::path link = access.folder / "bin" / name;
        fs::remove(link);
        fs::create_symlink(script, link);
    }
    void restartIfUpdated(Runtime& runtime) {
        std::future<void> done = access.restartIfUpdated(runtime.session.id);
        testing::driveUntilReady(access.test, done);
    }
};

TEST_F(AgentUpdate, AnIdleAgentIsRestartedOnlyWhenQuietLongEnoughAndNotRecentlyRestarted) {
    // Pairs of rows sit on either side of each limit. After a stop, 29 s is too short and 30 s
    // enough; with no event the limit is 120 s; a restart 300 s ago still blocks, one 301 s ago
    // doesn't.
    const Case cases[] = {
        {"stopped 29 s ago", "stop", 29, std::nullopt, false, false},
        {"stopped 30 s ago", "stop", 30, std::nullopt, false, true},
        {"failed 30 s ago", "failure", 30, std::nullopt, false, true},
        {"no event for 119 s", std::nullopt, 119, std::nullopt, false, false},
        {"no event for 120 s", std::nullopt, 120, std::nullopt, false, true},
        {"working", "working", 1000, std::nullopt, false, false},
        {"a receipt pending", "stop", 1000, std::nullopt, true, false},
        {"restarted 300 s ago", "stop", 1000, 300, false, false},
        {"restarted 301 s ago", "stop", 1000, 301, false, true},
    };
    const FakeAgentProgram& old = codex;
    const FakeAgentProgram next =
        installFake("codex", access.folder / "lib/node_modules/@openai/codex-next/bin/codex.js",
                    "codex-cli 0.156.0");
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The previous round left the link on the new script, so it is set back before create; the
        // session must start from the old one.
        linkProgram("codex", old.script);
        Runtime& runtime = create(TerminalProvider::codex);
        waitForLaunch(codex);
        runtime.session.conversationID = "conv-6";
        saveConversation(runtime, "conv-6");
        linkProgram("codex", next.script);  // the update
        const std::uint64_t position = runtime.journal->position();
        // Read once, so both ages below are measured from the same moment.
        const ReferenceDate at = access.now();
        runtime.lastAgentEvent = item.lastEvent;
        runtime.lastOutputAt = resumeSecondsBefore(at, item.quietSeconds);
        if (item.restartedSecondsAgo)
            runtime.lastRestartAt = resumeSecondsBefore(at, *item.restartedSecondsAgo);
        if (item.pendingReceipt) {
            StoredReceipt pending;
            pending.receipt =
                TerminalReceipt{Uuid::random().text(), TerminalReceipt::State::pending, {}};
            runtime.receipts[pending.receipt.id] = pending;
        }

        restartIfUpdated(runtime);

        const std::string banner =
            "\r\n\x1b[2mCorvane restarted Codex with codex-cli 0.156.0, resuming this "
            "conversation.\x1b[0m\r\n";
        if (item.restarts) {
            EXPECT_NE(resumeOutputSince(runtime, position).find(banner), std::string::npos);
            // The record holds the resolved script rather than the link in bin, whose path is the
            // same before and after the update.
            EXPECT_EQ(runtime.session.executable, fs::canonical(next.script).string());
            waitForLaunch(next);
        } else {
            EXPECT_EQ(resumeOutputSince(runtime, position), "");
            EXPECT_EQ(runtime.session.executable, fs::canonical(old.script).string());
            EXPECT_FALSE(next.launched());
        }
        EXPECT_FALSE(runtime.session.failure);
        // Both programs are cleared, whichever ran, so the next row waits for a launch of its own.
        next.forget();
        codex.forget();
    }
}

TEST_F(AgentUpdate, AVersionlessProgramIsNamedByItsFolderAndAFailureIsShownNotSaved) {
    Runtime& runtime = create(TerminalProvider::codex);
    waitForLaunch(codex);
    runtime.session.conversationID = "conv-6";
    saveConversation(runtime, "conv-6");
    const FakeAgentProgram silent =
        installFake("codex", access.folder / "lib/codex-9.9.9/codex.js", "", true);
    runtime.lastOutputAt = resumeSecondsBefore(access.now(), 120);
    std::uint64_t position = runtime.journal->position();
    restartIfUpdated(runtime);
    // The name in the banner is that of the folder holding the script, codex-9.9.9, where the
    // table test above sees version text.
    EXPECT_NE(resumeOutputSince(runtime, position)
                  .find("Corvane restarted Codex with codex-9.9.9, resuming this conversation."),
              std::string::npos);
    waitForLaunch(silent);

    const FakeAgentProgram next =
        installFake("codex", access.folder / "lib/node_modules/@openai/codex-next/bin/codex.js",
                    "codex-cli 0.156.0");
    // The restart just made would block another for 300 s. With the last event cleared too, the
    // 120 s limit applies, and the output age set below just meets it.
    runtime.lastRestartAt.reset();
    runtime.lastAgentEvent.reset();
    runtime.lastOutputAt = resumeSecondsBefore(access.now(), 120);
    // tmux refuses the respawn: the session's tmux name no longer exists.
    tmux(runtime, {"rename-session", "-t", runtime.session.tmuxName(), "renamed"});
    restartIfUpdated(runtime);
    // Only the start is fixed; the cause of the failure follows the colon.
    EXPECT_TRUE(runtime.session.failure &&
                runtime.session.failure->starts_with("The updated Codex could not be restarted: "))
        << runtime.session.failure.value_or("");
    const auto stored = TerminalFiles::read<TerminalSession>(
        access.sessionFolder(runtime.session.id) / "session.json",
        TerminalFiles::sessionRecordLimit);
    // The failure lives in memory only: the record on disk, read afresh here, must not contain it.
    EXPECT_FALSE(stored.failure);
    EXPECT_FALSE(next.launched());
}

}  // namespace
}  // namespace corvane::terminal
