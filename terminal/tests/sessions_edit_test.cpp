// The edits of a session (rename, resize, end, reload, delete) against real tmux servers created
// through the service, the deletion of ended sessions, agent hook events and the refresh of the
// login environment.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using Action = TerminalCommand::Action;
using Runtime = TerminalSessionsTestAccess::Runtime;

// Uses non-fatal expectations, so one mismatch still lets the rest of the test run. A reply
// without an error is compared as an empty string, which fails against any real sentence instead
// of reading an empty optional.
void expectRefusedWith(const TerminalReply& reply, std::string_view sentence) {
    EXPECT_FALSE(reply.accepted);
    EXPECT_EQ(reply.error.value_or(""), sentence);
}

// Reads the record back from disk rather than from the runtime in memory, so a test that compares
// the two proves that a change was persisted. The file must exist and stay within the record
// limit.
TerminalSession storedSession(const TerminalSessionsTestAccess& access, const std::string& id) {
    return TerminalFiles::read<TerminalSession>(access.sessionFolder(id) / "session.json",
                                                TerminalFiles::sessionRecordLimit);
}

// A shell session created through the service at 80 by 24, attached by the phone.
struct Edits : ::testing::Test {
    // Declared first because the initializer of socket below asks the service for its root;
    // members are initialized in the order they are declared.
    TerminalSessionsTestAccess access;
    std::string id = Uuid::random().text();
    // Derived from the session id and the service's root, so that the test's own tmux commands
    // reach the same server as the service does. It needs both access and id to be initialized
    // already.
    std::string socket = TerminalFiles::shortTmuxSocketPath(id, access.service->root());
    std::string lease;

    // A constructor cannot use the fatal ASSERT macros, which return from the function. If
    // creating or attaching fails here, the failure is recorded and the test body still runs, with
    // an empty lease in the latter case.
    Edits() {
        access.enable();
        TerminalCommand create(Action::create, id);
        create.provider = TerminalProvider::shell;
        create.size = TerminalSize{80, 24};
        const TerminalReply created = access.handle(create);
        EXPECT_TRUE(created.accepted) << created.error.value_or("");
        lease = access.handle(TerminalCommand(Action::attach, id)).lease.value_or("");
        EXPECT_FALSE(lease.empty());
    }
    // The tmux server is a process of its own and would outlive the test. This body runs before
    // the members are destroyed, so socket is still valid; the result is ignored because some
    // tests have already ended the server.
    ~Edits() override { askTmux({"kill-server"}); }

    // Runs one command against the session's server and returns its output without trailing
    // newlines, so "100x30\n" compares equal to "100x30". The exit status is not looked at: a
    // failed command shows only through the text returned, and callers that need success or
    // failure use tmuxHasSession.
    std::string askTmux(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {testing::tmuxProgram, "-S", socket});
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        const process::RunResult result = process::run(arguments, options);
        std::string output(result.output.begin(), result.output.end());
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }
    // Takes its answer from the exit status of has-session. It is false both when the server runs
    // without this session and when no server answers at the socket.
    bool tmuxHasSession() const {
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        return process::run({testing::tmuxProgram, "-S", socket, "has-session", "-t", tmuxName()},
                            options)
            .status.succeeded();
    }
    // The id's letters are lowered for the tmux name: an id that begins with A1B2 gives a name
    // that begins with cv-a1b2.
    std::string tmuxName() const { return "cv-" + lowerCase(id); }
    // The process of the service's control-mode tmux client of the session's server.
    pid_t controlClientPID() const {
        std::istringstream clients(
            askTmux({"list-clients", "-F", "#{client_control_mode} #{client_pid}"}));
        // Each line is the control-mode flag, a space and the pid. For "1 4242" the prefix matches
        // and substr(2) leaves "4242"; an ordinary client's line begins with "0 " and is passed
        // over.
        for (std::string line; std::getline(clients, line);)
            if (line.starts_with("1 ")) return std::stoi(line.substr(2));
        // Zero means that no control client is connected. Callers must check for it before they
        // signal: kill with pid 0 would reach the test's own process group.
        return 0;
    }
    static std::string lowerCase(std::string text) {
        // The cast to unsigned char comes first because std::tolower is undefined for negative
        // values, which a plain char can hold for bytes above 127.
        for (char& character : text)
            character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
        return text;
    }
    // Looks the runtime up again at each call and dereferences it unchecked, so it may be used
    // only while the session is registered, not after a successful delete.
    Runtime& live() { return *access.runtime(id); }

    // A command under the phone's lease and the session's epoch.
    TerminalCommand leased(Action action) {
        TerminalCommand command(action, id);
        // The epoch is read when the command is built, not when it is handled. A test that needs a
        // command from before some event must therefore build it before that event.
        command.epoch = live().session.epoch;
        command.lease = lease;
        return command;
    }
    TerminalCommand resizeTo(int columns, int rows) {
        TerminalCommand command = leased(Action::resize);
        command.size = TerminalSize{columns, rows};
        return command;
    }
    TerminalCommand typing(std::string text) {
        TerminalCommand command = leased(Action::input);
        // A fresh id for each call makes each typed line a new request rather than a repetition of
        // an earlier one.
        command.requestID = Uuid::random().text();
        command.data = Bytes(text.begin(), text.end());
        command.submit = true;
        return command;
    }
};

TEST_F(Edits, ResizeSetsTheWindowAndTheSessionSizeFollowsTheLayout) {
    const TerminalReply resized = access.handle(resizeTo(100, 30));
    ASSERT_TRUE(resized.accepted) << resized.error.value_or("");
    // The reply has already opened a window in which output counts as redraw, because a resize
    // makes programs paint again without anyone having worked.
    EXPECT_GT(live().redrawUntil, access.now()) << "the redraw after a resize is not activity";
    // The tmux window has its new size by the time the reply arrives, so this is asked once,
    // without waiting.
    EXPECT_EQ(
        askTmux({"display-message", "-p", "-t", tmuxName(), "#{window_width}x#{window_height}"}),
        "100x30");
    // The session's own size is not set by the reply; it follows when tmux reports the new layout,
    // so the executor has to be driven until that report is handled.
    access.driveUntil([&] { return live().session.size == TerminalSize{100, 30}; });

    // Each pair has one dimension out of range and one that creation accepted: 9 columns with 24
    // rows, then 80 columns with 301 rows. This shows that columns and rows are checked
    // separately.
    for (const TerminalSize& refused : {TerminalSize{9, 24}, TerminalSize{80, 301}})
        expectRefusedWith(access.handle(resizeTo(refused.columns, refused.rows)),
                          TerminalFailure::invalid().errorDescription());
    // Lease and epoch are right and only the size is absent, so a missing size is refused as
    // invalid as well.
    TerminalCommand unsized = leased(Action::resize);
    expectRefusedWith(access.handle(unsized), TerminalFailure::invalid().errorDescription());
    // The size itself is acceptable, so the foreign lease is the only reason left for the refusal.
    TerminalCommand stale = resizeTo(120, 40);
    stale.lease = Uuid::random().text();
    expectRefusedWith(access.handle(stale), TerminalFailure::stale().errorDescription());
    // Asked again at the end to show that none of the four refused commands changed the window.
    EXPECT_EQ(
        askTmux({"display-message", "-p", "-t", tmuxName(), "#{window_width}x#{window_height}"}),
        "100x30");
}

TEST_F(Edits, EndExitsTheSessionTheOldLeaseGoesStaleAndDeleteRemovesEverything) {
    // Deletion is refused while the session runs. The same command, also without a lease, is
    // accepted further down once the session has ended, so the state decides and not the lease.
    expectRefusedWith(access.handle(TerminalCommand(Action::delete_, id)),
                      TerminalSessions::runningSessionNotDeletable);
    EXPECT_TRUE(fs::exists(access.sessionFolder(id)));

    TerminalCommand unleased(Action::end, id);
    expectRefusedWith(access.handle(unleased), TerminalFailure::stale().errorDescription());
    // A refused end must not mark the session as ended on purpose.
    EXPECT_FALSE(live().intentionalEnd);

    const TerminalReply ended = access.handle(leased(Action::end));
    ASSERT_TRUE(ended.accepted) << ended.error.value_or("");
    EXPECT_EQ(ended.session->state, TerminalSession::State::exited);
    EXPECT_FALSE(ended.session->historyGap);
    // The reply still names the phone as controller although the runtime has already dropped the
    // lease, as the next check shows.
    EXPECT_EQ(ended.session->controller, "phone");
    EXPECT_FALSE(live().lease);
    EXPECT_TRUE(live().intentionalEnd);
    EXPECT_EQ(storedSession(access, id).state, TerminalSession::State::exited);
    // The reply is not taken as proof that the pane's process is gone: tmux is polled until it
    // reports the pane dead. The pane remains after the end, which is why it can still be asked.
    access.driveUntil([&] {
        return askTmux({"display-message", "-p", "-t", tmuxName(), "#{pane_dead}"}) == "1";
    });
    // The command carries the lease from before the end. Ending dropped that lease, so input under
    // it is stale.
    expectRefusedWith(access.handle(typing("ls")), TerminalFailure::stale().errorDescription());

    const TerminalReply deleted = access.handle(TerminalCommand(Action::delete_, id));
    ASSERT_TRUE(deleted.accepted) << deleted.error.value_or("");
    EXPECT_FALSE(deleted.session);
    EXPECT_FALSE(fs::exists(access.sessionFolder(id)));
    EXPECT_FALSE(tmuxHasSession());
    expectRefusedWith(access.handle(TerminalCommand(Action::read, id)),
                      TerminalFailure::notFound().errorDescription());
    // Neither the refused commands nor the deletion may leave the session's slot taken, or later
    // commands for the id would find it occupied.
    EXPECT_FALSE(access.slotTaken(id));
}

// tmux holds pane output for the control connection while its client reads nothing (stopped
// here, as a busy machine can leave it), and the end's command reaches tmux before that output
// has gone out: the end replaces the pane's process all the same, and the server, the session and
// its dead pane stay, as after any end.
TEST_F(Edits, EndWhileTmuxHoldsOutputForTheConnectionKeepsTheServerAndLeavesThePaneDead) {
    // The pid is taken before the stop and checked, since it is used for both signals below.
    const pid_t client = controlClientPID();
    ASSERT_GT(client, 0);
    ASSERT_EQ(::kill(client, SIGSTOP), 0);
    // Continues the client on every way out, including an ASSERT that returns early; otherwise the
    // process would stay stopped. A second SIGCONT to a running process does no harm.
    struct Continue {
        pid_t pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } resume{client};
    // Two megabytes of output for a client that reads nothing: tmux keeps what it read of it for
    // the client, and either reads it all or stops reading the pane once enough waits. Either
    // way the pane's history then stands still.
    askTmux({"send-keys", "-t", tmuxName(), "head -c 2000000 /dev/zero | tr '\\0' x", "Enter"});
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string seen;
    // Ends after three readings in a row that equal the one before. A history of 0 does not count,
    // as the command may not have printed yet: readings of 0, 0, 700, 950, 950, 950, 950 give
    // counts of 0, 0, 0, 0, 1, 2, 3.
    for (int unchanged = 0; unchanged < 3;) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the history kept changing";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string now =
            askTmux({"display-message", "-p", "-t", tmuxName(), "#{history_size}"});
        unchanged = now == seen && now != "0" ? unchanged + 1 : 0;
        seen = now;
    }
    // The end's first command waits in the stopped client's input when it wakes.
    std::future<TerminalReply> ending =
        access.spawn(access.service->handle(leased(Action::end), "owner-a"));
    // Runs the executor until nothing more is ready, so the end has gone as far as it can without
    // an answer before the client is woken.
    while (access.test.runReady() > 0) {
    }
    ASSERT_EQ(::kill(client, SIGCONT), 0);
    const TerminalReply ended = testing::driveUntilReady(access.test, ending);
    ASSERT_TRUE(ended.accepted) << ended.error.value_or("");
    EXPECT_EQ(ended.session->state, TerminalSession::State::exited);
    EXPECT_FALSE(ended.session->historyGap);
    EXPECT_EQ(ended.session->controller, "phone");
    access.driveUntil([&] {
        return askTmux({"display-message", "-p", "-t", tmuxName(), "#{pane_dead}"}) == "1";
    });
    // The server, the session and the control connection all survive: the end was carried out over
    // the connection and not by killing the session from outside.
    EXPECT_TRUE(tmuxHasSession());
    EXPECT_TRUE(access.drive(live().client->isRunning()));
}

// A server that goes away takes the control connection with it: recovery finds no tmux session,
// ends the terminal with a history gap, and a later end leaves it as it is.
TEST_F(Edits, AServerGoneEndsTheSessionWithAHistoryGapAndALaterEndChangesNothing) {
    // Built before the server goes, so it carries the lease and epoch that were valid until then.
    // Recovery clears the lease, so the command is no longer current when it is sent.
    const TerminalCommand end = leased(Action::end);
    askTmux({"kill-server"});
    // Waits for the recovery to finish as well as for the exited state, so that the end below does
    // not overlap with work still in progress.
    access.driveUntil([&] {
        return live().session.state == TerminalSession::State::exited &&
               !live().recoveringCollector;
    });
    EXPECT_TRUE(live().session.historyGap);
    EXPECT_EQ(live().session.failure, TerminalSessions::endedWhileDisconnected);
    EXPECT_FALSE(live().lease);
    EXPECT_TRUE(storedSession(access, id).historyGap);

    const TerminalReply ended = access.handle(end);
    EXPECT_FALSE(ended.accepted);
    // The refused end leaves the state in memory and on disk as recovery set it.
    EXPECT_EQ(live().session.state, TerminalSession::State::exited);
    EXPECT_EQ(storedSession(access, id).state, TerminalSession::State::exited);
}

// The control connection is gone before its end was handled (its notification carries an older
// collector id, so no recovery runs): end stops the tmux session from outside with kill-session.
// With the server still there kill-session succeeds; with the session already killed from outside
// kill-session fails and tmux definitely no longer has it. Both end the session with a gap.
struct EndWithoutConnection : Edits, ::testing::WithParamInterface<bool> {};

TEST_P(EndWithoutConnection, EndsTheTmuxSessionFromOutsideWithAHistoryGap) {
    const bool killedFromOutside = GetParam();
    const pid_t controlPID = controlClientPID();
    ASSERT_GT(controlPID, 0);
    // Must come before the kill: once the client has died, its notification could be handled under
    // the matching id and start a recovery, which would end the session before the end under test.
    live().collectorID = Uuid::random();
    ASSERT_EQ(::kill(controlPID, SIGKILL), 0);
    // The service learns of the client's death only as the executor runs, so this drives until the
    // client itself reports that it is no longer running.
    access.driveUntil([&] { return !access.drive(live().client->isRunning()); });
    if (killedFromOutside) {
        askTmux({"kill-session", "-t", tmuxName()});
        ASSERT_FALSE(tmuxHasSession());
    }

    // The lease still holds because no recovery ran to clear it, so this end is accepted, unlike
    // the one after a lost server.
    const TerminalReply ended = access.handle(leased(Action::end));
    ASSERT_TRUE(ended.accepted) << ended.error.value_or("");
    EXPECT_EQ(ended.session->state, TerminalSession::State::exited);
    // The end was asked for and succeeded, yet a gap is recorded, because without the connection
    // the last output could not be followed. intentionalEnd and historyGap are thus independent of
    // each other.
    EXPECT_TRUE(ended.session->historyGap);
    EXPECT_TRUE(live().intentionalEnd);
    EXPECT_FALSE(live().lease);
    EXPECT_FALSE(tmuxHasSession());
    const TerminalSession stored = storedSession(access, id);
    EXPECT_EQ(stored.state, TerminalSession::State::exited);
    EXPECT_TRUE(stored.historyGap);
    EXPECT_FALSE(access.slotTaken(id));
}

INSTANTIATE_TEST_SUITE_P(ServerLiveOrSessionKilled, EndWithoutConnection, ::testing::Bool());

TEST_F(Edits, RenameChecksTheNameAndNeedsNoLease) {
    // No name is set at all, which is an invalid command. An empty name is a different case and
    // gets a sentence of its own below.
    TerminalCommand rename(Action::rename, id);
    expectRefusedWith(access.handle(rename), TerminalFailure::invalid().errorDescription());
    rename.name = "";
    expectRefusedWith(access.handle(rename), emptyNameSentence);
    // U+202E is the right-to-left override: it reverses how the following text is displayed, so a
    // name could look like another one.
    rename.name = "evil\u202Ename";
    expectRefusedWith(access.handle(rename), unsafeNameSentence);
    EXPECT_EQ(live().session.name, storedSession(access, id).name) << "nothing changed";

    // The middle dot is not ASCII, so the check refuses particular characters and not everything
    // beyond plain ASCII. The command has carried no lease or epoch throughout.
    rename.name = "Build · server";
    const TerminalReply renamed = access.handle(rename);
    ASSERT_TRUE(renamed.accepted) << renamed.error.value_or("");
    EXPECT_EQ(renamed.session->name, "Build · server");
    EXPECT_EQ(storedSession(access, id).name, "Build · server");
    EXPECT_FALSE(access.slotTaken(id));
}

TEST_F(Edits, AShellHasNoAgentToReload) {
    TerminalCommand reload = leased(Action::reload);
    // Lease, epoch and request id are all valid, which leaves the shell provider as the reason for
    // the refusal. No receipt may be recorded for it.
    reload.requestID = Uuid::random().text();
    expectRefusedWith(access.handle(reload), TerminalFailure::invalid().errorDescription());
    EXPECT_TRUE(live().receipts.empty());
}

// Reload of an agent session whose client never started: every refusal comes before tmux.
struct Reload : ::testing::Test {
    TerminalSessionsTestAccess access;
    // Points to the runtime that access holds; the fixture does not own it.
    Runtime* agent = nullptr;
    std::string lease = Uuid::random().text();

    Reload() {
        access.enable();
        TerminalSession session = TerminalSessionsTestAccess::sessionRecord();
        session.provider = TerminalProvider::codex;
        agent = &access.addRuntime(session);
        // Set directly on the runtime instead of through an attach, as no tmux server is there to
        // attach to.
        agent->lease = lease;
    }
    TerminalCommand reload(std::string requestID) {
        TerminalCommand command(Action::reload, agent->session.id);
        command.epoch = agent->session.epoch;
        command.lease = lease;
        command.requestID = std::move(requestID);
        return command;
    }
    // Plants a receipt as if the request had been handled earlier under the current epoch and
    // lease. An empty action stands for typed input; Action::reload marks an earlier reload.
    void store(const std::string& requestID, TerminalReceipt::State state,
               std::optional<Action> action) {
        StoredReceipt stored;
        stored.epoch = agent->session.epoch;
        stored.lease = lease;
        stored.receipt = TerminalReceipt{requestID, state, {}};
        stored.action = action;
        agent->receipts[requestID] = stored;
    }
};

TEST_F(Reload, RefusalsAndRepetitionsAreAnsweredWithoutRestarting) {
    const std::string invalid = TerminalFailure::invalid().errorDescription();
    expectRefusedWith(access.handle(reload("not-a-uuid")), invalid);
    // The same kind of id in lower case is refused too: a request id must be written as Uuid::text
    // writes it, so that one id cannot appear as two different keys in the receipts.
    std::string lower = Uuid::random().text();
    for (char& character : lower)
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    expectRefusedWith(access.handle(reload(lower)), invalid);
    TerminalCommand unleased = reload(Uuid::random().text());
    unleased.lease = Uuid::random().text();
    expectRefusedWith(access.handle(unleased), TerminalFailure::stale().errorDescription());

    // The id already has a delivered reload receipt, so the repetition is answered from it.
    // Acceptance here proves that nothing was restarted, since this session has no running client
    // to restart.
    const std::string reloaded = Uuid::random().text();
    store(reloaded, TerminalReceipt::State::delivered, Action::reload);
    const TerminalReply repeated = access.handle(reload(reloaded));
    ASSERT_TRUE(repeated.accepted) << repeated.error.value_or("");
    EXPECT_EQ(repeated.receipt, (TerminalReceipt{reloaded, TerminalReceipt::State::delivered, {}}));
    // A known request id does not get past the epoch check: the receipt is not handed out to a
    // command of another epoch.
    TerminalCommand otherEpoch = reload(reloaded);
    otherEpoch.epoch = Uuid::random().text();
    expectRefusedWith(access.handle(otherEpoch), TerminalFailure::stale().errorDescription());

    // The id belongs to typed input, so using it for a reload is a conflict and not a repetition,
    // and is refused as invalid.
    const std::string typed = Uuid::random().text();
    store(typed, TerminalReceipt::State::delivered, std::nullopt);
    expectRefusedWith(access.handle(reload(typed)), invalid);

    // While any input is still pending, a reload under a new id has to wait: restarting the agent
    // then would leave the fate of that input unknown.
    store(Uuid::random().text(), TerminalReceipt::State::pending, std::nullopt);
    expectRefusedWith(access.handle(reload(Uuid::random().text())),
                      TerminalSessions::inputStillConfirming);
    // Exactly the three planted receipts remain, so no refusal and no repetition added one.
    EXPECT_EQ(agent->receipts.size(), 3u);
    EXPECT_FALSE(access.slotTaken(agent->session.id));
}

// The command itself is valid and no receipt stands in its way, so the refusal comes from the
// launch. A reload that never began must leave no receipt behind.
TEST_F(Reload, WithoutTheAgentLaunchAReloadIsRefusedAndRecordsNothing) {
    const TerminalReply reply = access.handle(reload(Uuid::random().text()));
    EXPECT_FALSE(reply.accepted);
    EXPECT_FALSE(reply.receipt);
    EXPECT_TRUE(agent->receipts.empty());
}

// Deletion of ended sessions registered without a server of their own.
struct Deletion : ::testing::Test {
    TerminalSessionsTestAccess access;
    Deletion() { access.enable(); }

    // The state is set to exited before registering, and the record is persisted so that the
    // session has a folder on disk for the deletion to remove.
    Runtime& ended(std::string owner = "owner-a") {
        TerminalSession session = TerminalSessionsTestAccess::sessionRecord(std::move(owner));
        session.state = TerminalSession::State::exited;
        Runtime& runtime = access.addRuntime(session);
        access.persist(runtime);
        return runtime;
    }
    TerminalReply remove(const std::string& id) {
        return access.handle(TerminalCommand(Action::delete_, id));
    }
};

TEST_F(Deletion, AnEndedSessionGoesWithItsFolderAndWakesItsOwnersWatchers) {
    const std::string gone = ended().session.id;
    const std::string watched = ended().session.id;
    // Both server flags read true although this test starts no server for the session. Deletion
    // must cope with a server that is not there and still remove the folder.
    TerminalFiles::writeData(asBytes(std::string_view("true")),
                             access.sessionFolder(gone) / "dedicated-tmux.json");
    TerminalFiles::writeData(asBytes(std::string_view("true")),
                             access.sessionFolder(gone) / "short-tmux.json");
    // Watches the other session of the same owner. The limit of an hour is far longer than the
    // test, so the wait ends because of the deletion and not by running out.
    std::future<void> watching = access.waitForChange(watched, std::chrono::hours(1));

    const TerminalReply reply = remove(gone);
    ASSERT_TRUE(reply.accepted) << reply.error.value_or("");
    EXPECT_FALSE(reply.session);
    EXPECT_FALSE(access.runtime(gone));
    EXPECT_FALSE(fs::exists(access.sessionFolder(gone)));
    access.driveUntil(
        [&] { return watching.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(access.runtime(watched));
    EXPECT_TRUE(fs::exists(access.sessionFolder(watched)));
    // A second deletion finds nothing and says so, rather than counting as a success.
    expectRefusedWith(remove(gone), TerminalFailure::notFound().errorDescription());
}

TEST_F(Deletion, OnASharedServerOnlyTheSessionsOwnTmuxSessionIsKilled) {
    TerminalSession session = TerminalSessionsTestAccess::sessionRecord();
    session.state = TerminalSession::State::exited;
    // Registers the session with a tmux session on the test's server and writes no flag file, so
    // deletion has to treat the server as shared.
    access.persist(access.registerWithTmux(session));
    const testing::TmuxServer& server = access.serverOf(0);
    // A neighbour on the same server. If deletion used kill-server here, this session would
    // disappear too and the later check would fail.
    ASSERT_TRUE(server.run({"new-session", "-d", "-s", "other", "sleep 3600"}).status.succeeded());

    const TerminalReply reply = remove(session.id);
    ASSERT_TRUE(reply.accepted) << reply.error.value_or("");
    EXPECT_FALSE(server.run({"has-session", "-t", session.tmuxName()}).status.succeeded());
    EXPECT_TRUE(server.run({"has-session", "-t", "other"}).status.succeeded());
    EXPECT_FALSE(fs::exists(access.sessionFolder(session.id)));
}

TEST_F(Deletion, AnUnreadableServerFlagChangesNothing) {
    const std::string id = ended().session.id;
    // The content cannot be read as true or false, so it is unknown which server the session lives
    // on. Deletion has to stop before it removes anything, and still release the slot.
    TerminalFiles::writeData(asBytes(std::string_view("nonsense")),
                             access.sessionFolder(id) / "dedicated-tmux.json");
    EXPECT_FALSE(remove(id).accepted);
    EXPECT_TRUE(access.runtime(id));
    EXPECT_TRUE(fs::exists(access.sessionFolder(id) / "session.json"));
    EXPECT_FALSE(access.slotTaken(id));
}

// Agent hook events on a Codex session with a saved conversation.
struct AgentEvents : ::testing::Test {
    TerminalSessionsTestAccess access;
    Runtime* agent = nullptr;
    fs::path eventFile;

    AgentEvents() {
        access.enable();
        TerminalSession session = TerminalSessionsTestAccess::sessionRecord();
        session.provider = TerminalProvider::codex;
        agent = &access.addRuntime(session);
        eventFile = access.sessionFolder(session.id) / "agent-event.json";
    }
    // Drives the call to its end, so its effects on the runtime and on disk can be checked
    // straight away. Without an event id the service is given none.
    void note(const std::string& event, std::optional<std::string> eventID = std::nullopt) {
        access.drive(access.service->noteAgentEvent(agent->session.id, event, std::move(eventID)));
    }
    // The test's clock moves only when told to. Without this step two events would carry the same
    // time and the strict comparisons would fail.
    void advance() { access.test.clock().advance(std::chrono::seconds(1)); }
};

TEST_F(AgentEvents, APromptIsTimedAndPersistedOnceAtEachEnd) {
    // The id of the hook's prompt becomes the id of the turn, and the start time is written to
    // disk at once.
    note("working", "hook-prompt-1");
    EXPECT_EQ(agent->agentTurn, "hook-prompt-1");
    EXPECT_EQ(agent->lastAgentEvent, "working");
    ASSERT_TRUE(agent->session.promptStartedAt);
    EXPECT_EQ(storedSession(access, agent->session.id).promptStartedAt,
              agent->session.promptStartedAt);

    advance();
    note("stop");
    ASSERT_TRUE(agent->session.promptFinishedAt);
    EXPECT_GT(*agent->session.promptFinishedAt, *agent->session.promptStartedAt);
    const TerminalSession afterStop = storedSession(access, agent->session.id);
    EXPECT_EQ(afterStop.promptFinishedAt, agent->session.promptFinishedAt);

    // A second stop finds the prompt already finished: its finish time stays, and only updatedAt
    // moves on in memory. The record on disk still equals the one read after the first stop.
    advance();
    note("stop");
    EXPECT_EQ(agent->session.promptFinishedAt, afterStop.promptFinishedAt);
    EXPECT_GT(agent->session.updatedAt, afterStop.updatedAt);
    EXPECT_EQ(storedSession(access, agent->session.id), afterStop) << "nothing new to persist";
    EXPECT_FALSE(fs::exists(eventFile)) << "no conversation to answer in";
}

TEST_F(AgentEvents, EachWorkingEventWithoutIdStartsANewTurn) {
    // Leftovers of an earlier turn. A new turn must clear them, or its own alert could be held
    // back as already given.
    agent->notifiedTurn = "earlier";
    agent->lastAttentionAlertAt = access.now();
    note("working");
    const std::optional<std::string> first = agent->agentTurn;
    ASSERT_TRUE(first);
    EXPECT_FALSE(agent->notifiedTurn);
    EXPECT_FALSE(agent->lastAttentionAlertAt);
    const ReferenceDate firstStarted = *agent->agentTurnStarted;

    advance();
    // Marks the first turn as notified, so that the empty value checked below can only come from
    // the second working event.
    agent->notifiedTurn = *first;
    note("working");
    EXPECT_NE(agent->agentTurn, first);
    EXPECT_GT(*agent->agentTurnStarted, firstStarted);
    EXPECT_FALSE(agent->notifiedTurn);
    EXPECT_FALSE(agent->session.promptStartedAt) << "only hook prompts are timed";
}

TEST_F(AgentEvents, TheEventFileNamesTheAnswerableConversation) {
    // With a saved conversation the event file is written; the timing test above has none and
    // expects no file.
    TerminalFiles::write(std::string("conversation-7"),
                         access.sessionFolder(agent->session.id) / "conversation.json");
    note("attention");
    EXPECT_EQ(agent->lastAgentEvent, "attention");
    EXPECT_EQ((TerminalFiles::read<std::map<std::string, std::string>>(eventFile, 4096)),
              (std::map<std::string, std::string>{{"event", "attention"},
                                                  {"conversation", "conversation-7"}}));
    // The id belongs to no session. The event is dropped and must not touch the one that exists.
    access.drive(access.service->noteAgentEvent(Uuid::random().text(), "stop"));  // dropped
    EXPECT_EQ(agent->lastAgentEvent, "attention");
}

// A Codex session whose pane runs cat: typing reaches it as it would reach the agent.
TEST(AgentTurns, ASubmittedLineStartsATurnAndAnInterruptEndsIt) {
    TerminalSessionsTestAccess access;
    access.enable();
    TerminalSession session = TerminalSessionsTestAccess::sessionRecord();
    session.provider = TerminalProvider::codex;
    Runtime& agent = access.registerWithTmux(session);
    const std::string lease =
        access.handle(TerminalCommand(Action::attach, session.id)).lease.value_or("");
    auto request = [&](Action action, std::string text, bool submit) {
        TerminalCommand command(action, session.id);
        command.requestID = Uuid::random().text();
        command.epoch = agent.session.epoch;
        command.lease = lease;
        if (action == Action::input) command.data = Bytes(text.begin(), text.end());
        if (submit) command.submit = true;
        // Spawned so that the test can move the clock while the command is under way.
        std::future<TerminalReply> reply = access.spawn(access.service->handle(command, "owner-a"));
        // The interrupt's follow-up keys, and the records written after typing, wait on the
        // executor's clock: it moves to each such timer, never as far as a command's expiry.
        const auto followUp = TerminalSessions::agentInterruptFollowUpDelay;
        access.driveUntil([&] {
            const auto next = access.test.clock().nextTimer();
            const auto now = access.test.clock().monotonicNow();
            if (next && *next <= now + followUp) access.test.advance(*next - now);
            // Polls without blocking: the executor runs only while the test drives it, so a plain
            // wait on the future would never end.
            return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        const TerminalReply answered = reply.get();
        EXPECT_EQ(answered.receipt.value_or(TerminalReceipt{}).state,
                  TerminalReceipt::State::delivered)
            << answered.error.value_or("");
    };

    request(Action::input, "half a line", false);
    EXPECT_FALSE(agent.lastAgentEvent) << "no Return, no turn";
    request(Action::input, "fix the build", true);
    EXPECT_EQ(agent.lastAgentEvent, "working");
    // One ESC byte without a Return. It ends the turn although it is sent as input and not as an
    // interrupt.
    request(Action::input, "\x1b", false);
    EXPECT_EQ(agent.lastAgentEvent, "stop") << "a lone ESC stops the agent";
    request(Action::input, "again", true);
    EXPECT_EQ(agent.lastAgentEvent, "working");
    request(Action::interrupt, "", false);
    EXPECT_EQ(agent.lastAgentEvent, "stop");
}

// An agent has a typed line as soon as tmux has written it to the pane, and may end its turn
// before the service has read tmux's answer for the keys: its stop, recorded while the line was on
// its way, stands over the turn the typing implies, and the session is idle with its prompt
// finished. The agent's pane runs cat; its tmux server is stopped while the stop is recorded, so
// that the keys are typed, and answered, only after it.
struct AgentTurnEndedWhileTyping : ::testing::TestWithParam<TerminalProvider> {};

TEST_P(AgentTurnEndedWhileTyping, LeavesTheSessionIdleWithItsPromptFinished) {
    TerminalSessionsTestAccess access;
    access.enable();
    TerminalSession session = TerminalSessionsTestAccess::sessionRecord();
    session.provider = GetParam();
    Runtime& agent = access.registerWithTmux(session);
    const std::string lease =
        access.handle(TerminalCommand(Action::attach, session.id)).lease.value_or("");
    // The hook's id makes this a timed prompt; the finish time checked at the end depends on it.
    access.drive(access.service->noteAgentEvent(session.id, "working", "hook-prompt-1"));
    access.drive(access.service->noteAgentEvent(session.id, "attention", "hook-attention-1"));

    const process::RunResult asked = access.serverOf(0).run({"display-message", "-p", "#{pid}"});
    const pid_t server = std::stoi(std::string(asked.output.begin(), asked.output.end()));
    // Lets the server run again even when an ASSERT returns early. A stopped server could not
    // answer later commands.
    struct Resumed {
        pid_t pid;
        ~Resumed() { ::kill(pid, SIGCONT); }
    } resumed{server};
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    // SIGSTOP does not take effect at once. On Linux the process state follows the name in
    // parentheses in the stat file, as in "4242 (tmux: server) T 1", so ") T " is found once the
    // server has really stopped.
    access.driveUntil([&] {
        std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
        const std::string text(std::istreambuf_iterator<char>(stat), {});
        return text.find(") T ") != std::string::npos;
    });

    TerminalCommand done(Action::input, session.id);
    done.requestID = Uuid::random().text();
    done.epoch = agent.session.epoch;
    done.lease = lease;
    done.data = Bytes{'d', 'o', 'n', 'e'};
    done.submit = true;
    std::future<TerminalReply> typed = access.spawn(access.service->handle(done, "owner-a"));
    // The receipt appears when the service has taken the input on. Waiting for it places the stop
    // event after the start of the typing, which is the order under test.
    access.driveUntil([&] { return agent.receipts.contains(*done.requestID); });
    access.drive(access.service->noteAgentEvent(session.id, "stop", "hook-stop-1"));
    // Confirms that the input is still unanswered after the stop was recorded. If it had been
    // answered already, the test would prove nothing.
    ASSERT_EQ(typed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    access.driveUntil(
        [&] { return typed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const TerminalReply answered = typed.get();
    EXPECT_EQ(answered.receipt.value_or(TerminalReceipt{}).state, TerminalReceipt::State::delivered)
        << answered.error.value_or("");

    EXPECT_EQ(agent.lastAgentEvent, "stop");
    EXPECT_TRUE(agent.session.promptFinishedAt);
    // Checked on the runtime and then in the reply, because the reply is built after the keys were
    // answered and could otherwise show the session as working again.
    EXPECT_EQ(access.activity(agent, access.now()), TerminalSessions::Activity::idle);
    ASSERT_TRUE(answered.session);
    EXPECT_EQ(answered.session->activity, TerminalSessions::Activity::idle);
}

INSTANTIATE_TEST_SUITE_P(Agents, AgentTurnEndedWhileTyping,
                         ::testing::Values(TerminalProvider::codex, TerminalProvider::claude),
                         [](const auto& info) {
                             return info.param == TerminalProvider::codex ? "Codex" : "Claude";
                         });

TEST_F(Edits, DeliveredShellInputMarksTheSessionWorking) {
    const TerminalReply typed = access.handle(typing("true"));
    ASSERT_TRUE(typed.receipt) << typed.error.value_or("");
    EXPECT_EQ(typed.receipt->state, TerminalReceipt::State::delivered);
    // A shell sends no agent events here; the delivered input alone records the event and starts a
    // turn.
    EXPECT_EQ(live().lastAgentEvent, "working");
    EXPECT_TRUE(live().agentTurn);
}

// The login environment read again: a fake login shell ("-ilc" <command>) runs the command with
// a PATH of the test's own.
TEST(SessionsTerminalEnvironment, TmuxIsLookedUpAgainUnlessItWasConfigured) {
    testing::TempFolder tools;
    const fs::path bin = tools / "bin";
    fs::create_directories(bin);
    const fs::path fakeLoginShell = tools / "fake-login-shell";
    // The service's command arrives as $2, after the "-ilc" in $1. /bin/sh is named by its full
    // path because the new PATH holds only bin. The temporary stream closes at the end of the
    // statement, so the script is complete before it is run.
    std::ofstream(fakeLoginShell) << "#!/bin/sh\nPATH=" << bin.string()
                                  << "\nexport PATH\nexec /bin/sh -c \"$2\"\n";
    fs::permissions(fakeLoginShell, fs::perms::owner_all);
    TerminalSessionsTestAccess looked([&](TerminalSessions::Configuration& configuration) {
        configuration.tmux.reset();
        configuration.shell = fakeLoginShell.string();
        // The "empty" folder is never created, so a search along the service's own PATH finds no
        // tmux and the first lookup gives an empty path.
        configuration.environment = {{"PATH", (tools / "empty").string()}};
    });
    EXPECT_EQ(looked.tmux(), "");
    const fs::path fakeTmux = bin / "tmux";
    std::ofstream(fakeTmux) << "#!/bin/sh\n";
    fs::permissions(fakeTmux, fs::perms::owner_all);
    // The fake tmux lies only in bin, which the service can know of only from the login shell's
    // PATH, so finding it proves that the shell was asked again.
    looked.drive(looked.service->refreshTerminalEnvironment());
    EXPECT_EQ(looked.tmux(), fakeTmux.string());
    // The service's own PATH comes first and the login shell's folder is appended after a colon.
    EXPECT_EQ(looked.environment().at("PATH"), (tools / "empty").string() + ":" + bin.string());
    // With the file gone the next refresh must forget the path it found before, not keep it.
    fs::remove(fakeTmux);
    looked.drive(looked.service->refreshTerminalEnvironment());
    EXPECT_EQ(looked.tmux(), "");

    // Here the configured tmux is left in place. The login shell's folder holds no tmux by now, so
    // a new lookup there would find nothing; the configured program must stay.
    TerminalSessionsTestAccess configured([&](TerminalSessions::Configuration& configuration) {
        configuration.shell = fakeLoginShell.string();
    });
    configured.drive(configured.service->refreshTerminalEnvironment());
    EXPECT_EQ(configured.tmux(), testing::tmuxProgram);
}

}  // namespace
}  // namespace corvane::terminal
