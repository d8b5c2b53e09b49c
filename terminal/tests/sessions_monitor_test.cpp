// The process monitor, collector recovery, pane restore and shutdown against real tmux servers:
// sessions are created by the service itself (shell sessions; a FakeCodexScript stands in for an
// agent), so each has its server on its own socket.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/tmux_pane_replies.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using Sessions = TerminalSessionsTestAccess;

// A tmux command against a socket, outside the service; its standard output without the last
// line end.
std::string monitorAskTmux(const std::string& socket, std::vector<std::string> arguments) {
    // tmux takes -S as a global option, so the socket has to stand ahead of the subcommand, which
    // is the first of the caller's arguments.
    arguments.insert(arguments.begin(), {testing::tmuxProgram, "-S", socket});
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin"};
    process::RunResult result = process::run(arguments, options);
    std::string output(result.output.begin(), result.output.end());
    // The loop takes off every trailing line end, not just one, so the blank rows at the bottom of
    // a capture-pane reply vanish too and an empty reply stays empty. Callers can therefore
    // compare with plain text such as "1:0".
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

void monitorWriteFile(const fs::path& path, std::string_view contents) {
    // The stream is a temporary, so the file is flushed and closed before the function returns,
    // and a script or monitor pass started next reads the whole contents. Earlier contents of the
    // file are replaced.
    std::ofstream(path, std::ios::binary) << contents;
}

// A stand-in for an agent program: a shell script, run as the pane's command, that exits with the
// chosen status. Its background sleep keeps the terminal open for a while after the exit: when tmux
// 3.3a sees the terminal close first, it loses the exit status now and then.
struct FakeCodexScript {
    // For status 2 the text is "sleep 5 & exit 2": the shell leaves at once with 2 while the sleep
    // still holds the terminal.
    std::string text;
    explicit FakeCodexScript(int status) : text("sleep 5 & exit " + std::to_string(status)) {}
};

// Takes everything by value, because a coroutine keeps its parameters in its own frame: the list
// and both strings stay valid even if the handler that started it has gone. One call adds one
// entry, the session id and the event id with a space between them.
asio::awaitable<void> recordFailureNotification(std::shared_ptr<std::vector<std::string>> calls,
                                                std::string id, std::string eventID) {
    calls->push_back(id + " " + eventID);
    co_return;
}

// Runs the service with terminals on and gathers each failure notification in failureCalls. Tests
// create a real shell session, change its runtime record directly, act on its tmux server from
// outside the service, and then either call refreshProcess themselves or drive the executor until
// the service has reacted. The destructor kills the tmux servers while the service still exists,
// since access is destroyed after the destructor body.
struct MonitoredSessions : ::testing::Test {
    Sessions access;
    std::vector<std::string> sockets;
    // Shared with the notification handler, which holds its own reference, so the list outlives
    // this member if the service calls the handler while it is being torn down.
    std::shared_ptr<std::vector<std::string>> failureCalls =
        std::make_shared<std::vector<std::string>>();

    // The configure function is handed to access before terminals are turned on, so a derived
    // fixture can swap settings such as the tmux program before a session exists.
    explicit MonitoredSessions(std::function<void(TerminalSessions::Configuration&)> configure = {})
        : access(std::move(configure)) {
        access.turnOnAndRestore();
        access.drive(access.service->setFailureNotificationHandler(
            [calls = failureCalls](std::string id, std::string eventID) {
                return recordFailureNotification(calls, std::move(id), std::move(eventID));
            }));
    }
    ~MonitoredSessions() override {
        // A tmux server is a process of its own and would outlive the test. For a socket whose
        // server a test has already killed the command achieves nothing, and its result is not
        // looked at.
        for (const std::string& socket : sockets)
            monitorAskTmux(socket, {"kill-server"});
    }

    Sessions::Runtime& create() {
        const std::string id = Uuid::random().text();
        // Noted before the create command runs, so that a server is still killed when the creation
        // fails halfway.
        sockets.push_back(TerminalFiles::shortTmuxSocketPath(id, access.service->root()));
        TerminalCommand command(TerminalCommand::Action::create);
        command.provider = TerminalProvider::shell;
        command.size = TerminalSize{80, 24};
        command.directory = "/";
        access.create(std::move(command), "owner-a", id);
        // This is the service's own runtime, not a copy: what a test writes to it is what the next
        // monitor pass sees.
        return *access.runtime(id);
    }
    std::string tmux(const Sessions::Runtime& runtime, std::vector<std::string> arguments) {
        return monitorAskTmux(
            TerminalFiles::tmuxSocketPath(runtime.session.id, access.folder / "Terminals"),
            std::move(arguments));
    }
    // Waits until tmux shows the pane dead with the exit status (empty for a signal).
    void waitForDeadPane(Sessions::Runtime& runtime, const std::string& status) {
        // Dead flag and status are compared as one string, for example "1:2", because tmux may set
        // the flag first. Waiting for the flag alone could let a test go on before the status is
        // known.
        access.driveUntil([&] {
            return tmux(runtime, {"display-message", "-p", "-t", runtime.session.tmuxName(),
                                  "#{pane_dead}:#{pane_dead_status}"}) == "1:" + status;
        });
    }
    // Ends the pane's shell, then runs `program` in the dead pane until it exits with `status`.
    void endPaneWith(Sessions::Runtime& runtime, const std::string& program, int status) {
        const std::string name = runtime.session.tmuxName();
        // Typed into the interactive shell, which ends with status 0. The pane itself has to stay
        // behind as a dead pane, otherwise there would be nothing left to respawn.
        tmux(runtime, {"send-keys", "-t", name, "exit 0", "Enter"});
        access.driveUntil([&] {
            return tmux(runtime, {"display-message", "-p", "-t", name, "#{pane_dead}"}) == "1";
        });
        // Without -k, respawn-pane refuses a pane whose program is still running, which is why the
        // wait for the dead flag comes first. The respawn also clears that flag, so the "1:0" left
        // by the shell is not mistaken for the end of a program that exits with 0.
        tmux(runtime, {"respawn-pane", "-t", name, program});
        waitForDeadPane(runtime, std::to_string(status));
    }
    // Waits until tmux shows `text` on the pane.
    void waitForPaneText(Sessions::Runtime& runtime, const std::string& text) {
        // Looks at the visible screen only, and at the command line as typed as well as its
        // output. Callers therefore split the word with two quotes in the command, so that only
        // the output matches.
        access.driveUntil([&] {
            return tmux(runtime, {"capture-pane", "-p", "-t", runtime.session.tmuxName()})
                       .find(text) != std::string::npos;
        });
    }
    // Finds the process that the service uses as its collector connection. Each line reads like "1
    // 4321", with 1 for a client in control mode; dropping the first two characters leaves the
    // process id. The result is empty when no such client is attached, so it has to be checked
    // before it is turned into a number.
    std::string controlClientPID(Sessions::Runtime& runtime) {
        const std::string clients =
            tmux(runtime, {"list-clients", "-F", "#{client_control_mode} #{client_pid}"});
        std::istringstream lines(clients);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("1 ")) return line.substr(2);
        return {};
    }
};

// Every case ends a real pane and then runs one monitor pass by hand. A nonzero status counts as a
// failure, and is notified, only for an agent whose end was not intended; a shell's nonzero status
// is a plain exit.
TEST_F(MonitoredSessions, APaneExitIsRecordedByProviderStatusAndIntent) {
    struct Case {
        TerminalProvider provider;
        int status;
        bool intentionalEnd;
        TerminalSession::State state;
        bool notified;
    };
    const std::vector<Case> cases{
        {TerminalProvider::codex, 0, false, TerminalSession::State::exited, false},
        {TerminalProvider::codex, 2, false, TerminalSession::State::failed, true},
        {TerminalProvider::shell, 2, false, TerminalSession::State::exited, false},
        {TerminalProvider::codex, 2, true, TerminalSession::State::exited, false},
        {TerminalProvider::shell, 127, false, TerminalSession::State::exited, false},
        {TerminalProvider::claude, 127, false, TerminalSession::State::failed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.intentionalEnd ? " intentional" : ""));
        failureCalls->clear();
        auto& runtime = create();
        // Only the record says that an agent runs here; the pane was started as a shell. The pass
        // judges the end by this field, so the agent program itself is not needed.
        runtime.session.provider = c.provider;
        runtime.intentionalEnd = c.intentionalEnd;
        // Lease and controller are filled in so that the checks below show the exit clearing them;
        // left empty, they would pass without proving anything.
        runtime.lease = Uuid::random().text();
        runtime.session.controller = "phone";
        endPaneWith(runtime, FakeCodexScript(c.status).text, c.status);

        // False means that the session has ended and needs no further passes; a pass over a live
        // session gives true.
        EXPECT_FALSE(access.refreshProcess(runtime.session.id));
        EXPECT_EQ(runtime.session.state, c.state);
        EXPECT_EQ(runtime.session.exitCode, c.status);
        EXPECT_FALSE(runtime.lease);
        EXPECT_FALSE(runtime.session.controller);
        // Both sides are truth values: the failure text must be the "not found" one for status 127
        // and must not be for 0 or 2. It is set for the shell too, although the shell's state is
        // exited and not failed.
        EXPECT_EQ(runtime.session.failure == std::string(TerminalSessions::applicationNotFound),
                  c.status == 127);
        EXPECT_EQ(runtime.journal->events().back().kind, TerminalEvent::Kind::exit);
        // Read back from disk, so the new state is shown to be stored and not just held in memory.
        const auto stored = TerminalFiles::read<TerminalSession>(
            access.sessionFolder(runtime.session.id) / "session.json", 1 << 20);
        EXPECT_EQ(stored.state, c.state);
        if (c.notified)
            EXPECT_EQ(*failureCalls,
                      (std::vector<std::string>{runtime.session.id + " process-" +
                                                runtime.session.id + "-" + runtime.session.epoch}));
        else
            EXPECT_TRUE(failureCalls->empty());
    }
}

// An agent's failure can be announced before its process ends. The exit must then reuse that event
// id, so that both notifications name the same event.
TEST_F(MonitoredSessions, ANotifiedFailureKeepsItsEventAndASignalCountsAsAFailure) {
    auto& failing = create();
    failing.session.provider = TerminalProvider::codex;
    // Must come before the pass that records the exit. With this note the notification carries
    // "hook-failure-7"; without one it would carry the id built from "process-", the session id
    // and the epoch.
    access.drive(access.service->noteFailureNotification(failing.session.id, "hook-failure-7"));
    endPaneWith(failing, FakeCodexScript(2).text, 2);
    EXPECT_FALSE(access.refreshProcess(failing.session.id));
    EXPECT_EQ(failing.session.state, TerminalSession::State::failed);
    EXPECT_EQ(failing.session.exitCode, 2);
    EXPECT_EQ(*failureCalls, (std::vector<std::string>{failing.session.id + " hook-failure-7"}));

    // A pane that died of a signal has no exit status in tmux, only the signal.
    failureCalls->clear();
    // A second session in the same test, so the notification list had to be emptied first for the
    // count at the end to cover this one alone.
    auto& killed = create();
    killed.session.provider = TerminalProvider::codex;
    const std::string pid =
        tmux(killed, {"display-message", "-p", "-t", killed.session.tmuxName(), "#{pane_pid}"});
    // The pane's process id is that of the shell itself. SIGKILL cannot be caught, so the shell
    // cannot turn it into an ordinary exit status.
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    access.driveUntil([&] {
        return tmux(killed, {"display-message", "-p", "-t", killed.session.tmuxName(),
                             "#{pane_dead}:#{pane_dead_signal}"}) == "1:9";
    });
    EXPECT_FALSE(access.refreshProcess(killed.session.id));
    EXPECT_EQ(killed.session.state, TerminalSession::State::failed);
    // A death by signal is stored the way shells report it, 128 plus the signal number: 128 + 9 =
    // 137.
    EXPECT_EQ(killed.session.exitCode, 128 + SIGKILL);
    EXPECT_EQ(failureCalls->size(), 1u);
}

// tmux 3.3a can show a pane dead before it has reaped the pane's program, so that neither the
// exit status nor the signal is known yet. Each kind of end is repeated until that has shown at
// least once; the exit is still recorded with its status, and a failure is still reported.
TEST_F(MonitoredSessions, AnEndTmuxHasNotReapedYetIsReadAgainBeforeItIsRecorded) {
    // Bounds the loop for a tmux that always knows the status at once; reaching the bound without
    // seeing the unknown status makes the test fail.
    constexpr int maximumRepeats = 300;
    // Both programs wait until the test ends them, the first for a line of input and the second
    // for a signal, so the passes can start right after the end and catch the short moment before
    // tmux has reaped the program.
    const struct {
        const char* name;
        const char* command;
        bool bySignal;
        int status;
    } cases[] = {
        {"exit status 3", "read line; exit 3", false, 3},
        {"SIGTERM", "sleep 3600", true, 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int repeats = 0;
        bool unknownShown = false;
        while (!unknownShown && repeats < maximumRepeats) {
            ++repeats;
            failureCalls->clear();
            TerminalSession record = Sessions::sessionRecord();
            record.provider = TerminalProvider::codex;
            Sessions::Runtime& runtime = access.registerWithTmux(record, c.command);
            // Each repeat registers a new session with a server of its own, and the newest server
            // is the last in the list.
            const testing::TmuxServer& server = *access.servers.back();
            const std::string name = runtime.session.tmuxName();
            auto paneValue = [&](const std::string& format) {
                std::string value =
                    server.run({"display-message", "-p", "-t", name, format}).output;
                if (!value.empty() && value.back() == '\n') value.pop_back();
                return value;
            };
            // Has to be set while the program still runs; otherwise tmux would remove the pane
            // together with the program, and its status with it.
            server.run({"set-option", "-g", "remain-on-exit", "on"});
            if (c.bySignal)
                ASSERT_EQ(::kill(std::stoi(paneValue("#{pane_pid}")), SIGTERM), 0);
            else
                server.run({"send-keys", "-t", name, "Enter"});

            // Passes as quickly as the notification path runs them, the clock standing still.
            bool watched = true;
            access.driveUntil([&] {
                watched = access.refreshProcess(runtime.session.id);
                // This field is set once a pass has found the pane dead with neither status nor
                // signal, which is the moment the test is after. The loop stops there, or earlier
                // when the pass already recorded the end.
                if (runtime.deadWithoutStatusSince) unknownShown = true;
                return !watched || runtime.deadWithoutStatusSince;
            });
            if (watched) {
                // Now and then tmux never learns the status: give it time, then let the next
                // monitor period come.
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                // Waits in real time, since tmux is a separate process that the test clock does
                // not govern. Status and signal are joined in one format, so either of them ends
                // the wait.
                while (paneValue("#{pane_dead_status}#{pane_dead_signal}").empty() &&
                       std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // Still nothing after five seconds: moving the test clock by a whole period lets
                // the next pass record the end without a status.
                if (paneValue("#{pane_dead_status}#{pane_dead_signal}").empty())
                    access.test.advance(TerminalSessions::monitorPeriod);
                EXPECT_FALSE(access.refreshProcess(runtime.session.id));
            }
            // An end without a known status is a plain exit with no exit code, even for an agent,
            // so the checks for a failure do not apply to this repeat.
            if (paneValue("#{pane_dead_status}#{pane_dead_signal}").empty()) {
                EXPECT_EQ(runtime.session.state, TerminalSession::State::exited);
                EXPECT_FALSE(runtime.session.exitCode);
                continue;
            }
            EXPECT_EQ(runtime.session.state, TerminalSession::State::failed) << repeats;
            // The program that reads a line gives 3, the terminated one 128 + 15 = 143. A status
            // that came late must be recorded just like one known at once.
            EXPECT_EQ(runtime.session.exitCode, c.status) << repeats;
            EXPECT_EQ(failureCalls->size(), 1u) << repeats;
        }
        // Without this check the test could pass on runs that never met the unknown status and so
        // proved nothing about it.
        EXPECT_TRUE(unknownShown) << "tmux knew every status at once in " << repeats << " repeats";
        if (unknownShown)
            std::cout << "[ INFO ] " << c.name << ": the unknown status showed after " << repeats
                      << " repeats\n";
    }
}

// A stand-in for tmux (a fake tmux) that shows the pane dead and never learns how it ended, as
// tmux 3.3a now and then does: the exit is recorded without a status after one monitor period.
TEST_F(MonitoredSessions, AnEndWhoseStatusNeverShowsIsRecordedAfterOnePeriod) {
    TerminalSession record = Sessions::sessionRecord();
    record.provider = TerminalProvider::codex;
    Sessions::Runtime& runtime = access.addRuntime(record);
    // Speaks just enough of tmux control mode: one empty reply block at the start, then the same
    // block for each command line it reads. In the reply "1:::" the first field marks the pane
    // dead and the fields after it are empty. The doubled percent signs are for printf, which
    // prints one of each pair.
    const std::string fakeTmux =
        "printf '%%begin 1 1 0\\n%%end 1 1 0\\n'; while read line; do "
        "printf '%%begin 1 2 1\\n1:::\\n%%end 1 2 1\\n'; done";
    access.drive(runtime.client->start("/bin/sh", {"-c", fakeTmux}, {{"PATH", "/usr/bin:/bin"}},
                                       nullptr, nullptr));
    const std::string id = runtime.session.id;
    // The division drops a remainder, so the two halves add up to a full period only when the
    // period is an even number of milliseconds.
    const std::chrono::milliseconds half =
        std::chrono::duration_cast<std::chrono::milliseconds>(TerminalSessions::monitorPeriod) / 2;
    // The first pass starts the wait, measured on the test clock. Half a period later the session
    // must still count as running, and at the full period the next pass records the end.
    EXPECT_TRUE(access.refreshProcess(id));
    access.test.advance(half);
    EXPECT_TRUE(access.refreshProcess(id));
    EXPECT_EQ(runtime.session.state, TerminalSession::State::running);
    access.test.advance(half);
    EXPECT_FALSE(access.refreshProcess(id));
    EXPECT_EQ(runtime.session.state, TerminalSession::State::exited);
    EXPECT_FALSE(runtime.session.exitCode);
    EXPECT_TRUE(failureCalls->empty());
    access.drive(runtime.client->close());
}

// Two things reach the monitor from outside the service: a tmux option naming the controller, and
// a file naming the conversation. The test checks when each is taken over and when the record is
// left alone.
TEST_F(MonitoredSessions, TheMacTakesControlOnceAndConversationsArePickedUp) {
    auto& runtime = create();
    const std::string id = runtime.session.id;
    runtime.lease = Uuid::random().text();
    runtime.session.controller = "phone";
    tmux(runtime, {"set-option", "-t", runtime.session.tmuxName(), "@corvane-controller", "mac"});
    // Waits up to an hour on a clock that this test never moves, so only a change to the session
    // can complete it. Running the executor next lets the wait register before the change happens.
    std::future<void> waiting = access.waitForChange(id, std::chrono::hours(1));
    access.test.runReady();

    EXPECT_TRUE(access.refreshProcess(id));
    EXPECT_FALSE(runtime.lease);
    EXPECT_EQ(runtime.session.controller, "mac");
    access.test.runReady();
    // A wait of zero only asks whether the future is ready, so a missed wake-up fails here and
    // does not block.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const fs::path record = access.sessionFolder(id) / "session.json";
    EXPECT_EQ(TerminalFiles::read<TerminalSession>(record, 1 << 20).controller, "mac");

    // Already the Mac's without a lease: nothing is written.
    fs::remove(record);
    // With the record removed beforehand, any write would bring the file back; its absence proves
    // that the pass stored nothing.
    EXPECT_TRUE(access.refreshProcess(id));
    EXPECT_FALSE(fs::exists(record));
    // While a command holds the session, the monitor leaves control alone.
    runtime.lease = "held";
    // The option still says "mac" and a lease is set again, which would otherwise make the monitor
    // take control. The occupied slot is what keeps the lease.
    access.takeSlot(id);
    EXPECT_TRUE(access.refreshProcess(id));
    EXPECT_EQ(runtime.lease, "held");

    const fs::path conversation = access.sessionFolder(id) / "conversation.json";
    // Refused are an id of 1023 characters (1025 bytes with its quotes), an id with a space and an
    // exclamation mark, and JSON that is an object and not a string. Each leaves the session
    // watched, the conversation unset and the record unwritten.
    for (const std::string& refused :
         {"\"" + std::string(1023, 'c') + "\"", std::string("\"not valid!\""),
          std::string("{\"id\":\"c1\"}")}) {
        monitorWriteFile(conversation, refused);
        EXPECT_TRUE(access.refreshProcess(id));
        EXPECT_FALSE(runtime.session.conversationID);
        EXPECT_FALSE(fs::exists(record));
    }
    monitorWriteFile(conversation, "\"conversation-1\"");
    EXPECT_TRUE(access.refreshProcess(id));
    EXPECT_EQ(runtime.session.conversationID, "conversation-1");
    EXPECT_EQ(TerminalFiles::read<TerminalSession>(record, 1 << 20).conversationID,
              "conversation-1");
}

// Killing the control client breaks only the service's connection; the tmux server and its shell
// live on. Recovery has to start a new epoch, mark the gap and repaint the screen from what tmux
// still shows.
TEST_F(MonitoredSessions, AKilledCollectorIsRecoveredOnceWithTheScreen) {
    auto& runtime = create();
    const std::string id = runtime.session.id;
    const std::string oldEpoch = runtime.session.epoch;
    const Uuid oldCollector = runtime.collectorID;
    // The shell joins the two halves around the empty quotes, so "recovered-screen" appears in the
    // output but not in the typed command. Seeing it proves that the command ran.
    tmux(runtime,
         {"send-keys", "-t", runtime.session.tmuxName(), "echo rec''overed-screen", "Enter"});
    waitForPaneText(runtime, "recovered-screen");
    // A command that was under way when the connection broke may or may not have reached tmux, so
    // its receipt must end as unknown and not stay pending.
    StoredReceipt pending;
    pending.receipt = TerminalReceipt{Uuid::random().text(), TerminalReceipt::State::pending, {}};
    runtime.receipts[pending.receipt.id] = pending;
    runtime.lease = Uuid::random().text();

    const std::string pid = controlClientPID(runtime);
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    // The new epoch can appear while recovery is still working, so the flag has to be down as well
    // before the results are checked.
    access.driveUntil(
        [&] { return runtime.session.epoch != oldEpoch && !runtime.recoveringCollector; });

    EXPECT_EQ(runtime.session.state, TerminalSession::State::running);
    EXPECT_NE(runtime.collectorID, oldCollector);
    EXPECT_TRUE(runtime.session.historyGap);
    EXPECT_EQ(runtime.session.failure, std::string(TerminalSessions::resumedAfterGap));
    EXPECT_FALSE(runtime.lease);
    EXPECT_EQ(runtime.receipts.at(pending.receipt.id).receipt.state,
              TerminalReceipt::State::unknown);
    // The new epoch's journal starts with the gap and then the repainted screen as output, so a
    // reader learns of the loss before it sees the restored contents.
    const auto& events = runtime.journal->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, TerminalEvent::Kind::gap);
    EXPECT_EQ(events[1].kind, TerminalEvent::Kind::output);
    EXPECT_NE(runtime.journal->emulator().text().find("recovered-screen"), std::string::npos);
    EXPECT_FALSE(fs::exists(access.sessionFolder(id) / oldEpoch));
    // The old connection's end came with its own id: no second recovery.
    const std::string epoch = runtime.session.epoch;
    access.test.runReady();
    EXPECT_EQ(runtime.session.epoch, epoch);
    // The new connection carries the session on.
    tmux(runtime, {"send-keys", "-t", runtime.session.tmuxName(), "echo af''ter", "Enter"});
    access.driveUntil(
        [&] { return runtime.journal->emulator().text().find("after") != std::string::npos; });
}

// The first half loses the whole server, so there is nothing to reconnect to and the session ends.
// The second loses only the connection while terminals are off, which must neither end the session
// nor start a recovery yet.
TEST_F(MonitoredSessions, AKilledServerEndsTheSessionAndTerminalsOffDelayRecovery) {
    auto& gone = create();
    tmux(gone, {"kill-server"});
    access.driveUntil([&] { return gone.session.state != TerminalSession::State::running; });
    EXPECT_EQ(gone.session.state, TerminalSession::State::exited);
    EXPECT_EQ(gone.session.failure, std::string(TerminalSessions::endedWhileDisconnected));
    EXPECT_TRUE(gone.session.historyGap);
    EXPECT_EQ(gone.journal->events().back().kind, TerminalEvent::Kind::exit);

    // Terminals off: the lost connection waits, and the monitor recovers it once they are on.
    auto& waiting = create();
    // A copy, since recovery replaces the epoch in the runtime and the comparison needs the old
    // one.
    const std::string epoch = waiting.session.epoch;
    access.drive(access.service->setEnabled(false));
    ::kill(std::stoi(controlClientPID(waiting)), SIGKILL);
    // Killing the process is not enough: the client object must have noticed the end, or the
    // recovery call would meet a connection that still looks alive.
    access.driveUntil([&] { return !access.drive(waiting.client->isRunning()); });
    access.test.runReady();
    // With terminals off the call keeps the session, shown by true, and leaves the epoch as it
    // was.
    EXPECT_TRUE(access.recoverCollector(waiting.session.id, waiting.collectorID));
    EXPECT_EQ(waiting.session.epoch, epoch);
    access.turnOnAndRestore();
    // No new connection loss will occur to set off the recovery, so it depends on the monitor's
    // next pass, which is due after one period.
    access.test.advance(TerminalSessions::monitorPeriod);
    access.driveUntil(
        [&] { return waiting.session.epoch != epoch && !waiting.recoveringCollector; });
    EXPECT_EQ(waiting.session.state, TerminalSession::State::running);
    EXPECT_EQ(waiting.session.failure, std::string(TerminalSessions::resumedAfterGap));
}

// Follows the monitor through its timers on the test clock. Times are counted from the start: a
// pass at one period, shutdown, then the moment of the second pass, after which no further sleep
// may follow.
TEST_F(MonitoredSessions, AMonitorFromBeforeShutdownEndsAtItsNextPass) {
    auto& runtime = create();
    const auto started = access.test.clock().monotonicNow();
    ASSERT_EQ(access.test.clock().nextTimer(), started + TerminalSessions::monitorPeriod);
    // A pass while the server is being replaced is skipped, and the monitor sleeps again.
    runtime.replacingServer = true;
    access.test.advance(TerminalSessions::monitorPeriod);
    ASSERT_EQ(access.test.clock().nextTimer(), started + 2 * TerminalSessions::monitorPeriod);

    // Copied so that the record outlasts the shutdown and can be put back under the same id.
    const TerminalSession session = runtime.session;
    access.drive(access.service->shutdown());
    // The same session on the actor again, as a restore brings it back: a monitor still bound to
    // the old service would skip this pass as well and go on sleeping.
    access.addRuntime(session).replacingServer = true;
    access.enable();
    access.test.advance(TerminalSessions::monitorPeriod);
    // Only the control commands' 15 s expiry timers may be left.
    const auto next = access.test.clock().nextTimer();
    EXPECT_TRUE(!next || *next > started + 3 * TerminalSessions::monitorPeriod)
        << "a monitor sleeps again " << (*next - started).count() << " ns after the start";
}

// Real tmux behind a FakeTmuxPaneFields: a control client started while "pane-fields" beside the
// terminal root names 20 or 22 gets the 21-field pane-variable reply cut or lengthened to that
// many fields, which real tmux never gives; with 21 its output passes the same pipe unchanged.
// Every other use of tmux goes to tmux directly.
constexpr std::string_view fakeTmuxPaneFields = R"(#!/bin/sh
fields=$(cat "$(dirname "$0")/pane-fields" 2>/dev/null)
case " $* " in *" -C "*) ;; *) fields= ;; esac
case "$fields" in
20) rewrite='s/^[0-9]* \(\([0-9]* \)\{19\}[0-9]*\)$/\1/' ;;
22) rewrite='s/^[0-9]*\( [0-9]*\)\{20\}$/& 0/' ;;
21) rewrite='s/^$//' ;;
*) exec TMUX_PROGRAM "$@" ;;
esac
TMUX_PROGRAM "$@" | sed -u "$rewrite"
)";

// Puts a script in the place of tmux that acts on the field count only while a control client
// starts. Sessions are created without the file, so their first connection is plain tmux, and only
// the recovery connection meets the altered reply.
struct RecoveryThroughFakeTmuxPaneFields : MonitoredSessions {
    RecoveryThroughFakeTmuxPaneFields()
        : MonitoredSessions([](TerminalSessions::Configuration& configuration) {
              // The script lies beside the terminal root, in the folder where the tests write the
              // field count, because it looks for that file in its own directory.
              const fs::path script = configuration.root.parent_path() / "fake-tmux";
              std::string text(fakeTmuxPaneFields);
              // Replaces each placeholder until none is left. This ends only because the real
              // program's path does not itself contain the placeholder.
              for (std::size_t at; (at = text.find("TMUX_PROGRAM")) != std::string::npos;)
                  text.replace(at, std::string_view("TMUX_PROGRAM").size(), testing::tmuxProgram);
              monitorWriteFile(script, text);
              fs::permissions(script, fs::perms::owner_all);
              configuration.tmux = script.string();
          }) {}
    fs::path fieldsFile() const { return access.folder / "pane-fields"; }
};

// The saved screen can be placed correctly only with all the pane variables. With one field too
// few or too many, recovery still resumes the session but says that the screen is missing, and
// does not paint a doubtful one.
TEST_F(RecoveryThroughFakeTmuxPaneFields, ResumesWithTheScreenOnlyFromTwentyOneFields) {
    for (const std::string fields : {"21", "20", "22"}) {
        SCOPED_TRACE(fields + " fields");
        const bool screen = fields == "21";
        auto& runtime = create();
        const std::string name = runtime.session.tmuxName();
        const std::string oldEpoch = runtime.session.epoch;
        tmux(runtime, {"send-keys", "-t", name, "echo lo''st-screen", "Enter"});
        waitForPaneText(runtime, "lost-screen");
        // Written before the kill, because the script reads it once, as the replacement client
        // starts.
        monitorWriteFile(fieldsFile(), fields);

        const std::string pid = controlClientPID(runtime);
        ASSERT_FALSE(pid.empty());
        ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
        access.driveUntil(
            [&] { return runtime.session.epoch != oldEpoch && !runtime.recoveringCollector; });
        // Removed once recovery is over, so that the next round's session is created through tmux
        // directly again. The client already running keeps its pipe.
        fs::remove(fieldsFile());

        EXPECT_EQ(runtime.session.state, TerminalSession::State::running);
        EXPECT_TRUE(runtime.session.historyGap);
        EXPECT_EQ(runtime.session.failure,
                  std::string(screen ? TerminalSessions::resumedAfterGap
                                     : TerminalSessions::resumedWithoutScreen));
        ASSERT_FALSE(runtime.journal->events().empty());
        EXPECT_EQ(runtime.journal->events()[0].kind, TerminalEvent::Kind::gap);
        // The old text must be in the emulator for 21 fields and absent for 20 and 22, so a screen
        // painted from a reply of the wrong length fails as well.
        EXPECT_EQ(runtime.journal->emulator().text().find("lost-screen") != std::string::npos,
                  screen);
        EXPECT_FALSE(fs::exists(access.sessionFolder(runtime.session.id) / oldEpoch));
        // The new connection carries the session on.
        tmux(runtime, {"send-keys", "-t", name, "echo af''ter", "Enter"});
        access.driveUntil(
            [&] { return runtime.journal->emulator().text().find("after") != std::string::npos; });
    }
}

// Polls `done` while running the executor, for at most 20 s; false when it never held.
bool monitorEventually(Sessions& access, const std::function<bool()>& done) {
    // Measured on the real clock, since the awaited work is done by tmux processes and not by the
    // test clock.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        // Sleeps only when the executor had nothing to run, so queued work is not held up.
        if (access.test.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (std::chrono::steady_clock::now() > giveUp) return false;
    }
    return true;
}

// Restores each pane's bytes into a second pane and lets tmux itself compare the two, by
// variables, history and both screens, so no terminal emulator of the service takes part in the
// verdict.
TEST(PaneRestoreTest, AFreshPaneFedTheBytesShowsTheSameScreenCursorAndModes) {
    struct Case {
        std::string name;
        std::string program;
        std::string marker;
    };
    // The first program prints 60 lines into a pane so that some scroll into history. The second
    // moves the cursor, enters the alternate screen, turns on mouse reporting and hides the
    // cursor. The third sets a scroll region with origin mode, insert mode, application cursor
    // keys and keypad, and turns wrapping off.
    const std::vector<Case> cases{
        {"history", "seq 1 60; printf '\\033[1;31mred\\033[0m pl''ain'", "plain"},
        {"alternate",
         "seq 1 30; printf '\\033[5;9H\\033[?1049h\\033[H\\033[7malt\\033[0m sc''reen"
         "\\033[?1000h\\033[?1006h\\033[?25l'",
         "screen"},
        {"region",
         "seq 1 5; printf '\\033[3;21r\\033[?6h\\033[5;3Hreg''ion\\033[4h\\033[?1h\\033=\\033[?7l'",
         "region"},
    };
    Sessions access;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        const TerminalSession session = Sessions::sessionRecord();
        // The sleep keeps the pane alive after the program, without a shell prompt that would
        // change the screen between the captures.
        auto& runtime = access.registerWithTmux(session, c.program + "; exec sleep 3600");
        const testing::TmuxServer& server = access.serverOf(index);
        const auto ask = [&](std::vector<std::string> arguments) {
            return monitorAskTmux(server.socket(), std::move(arguments));
        };
        // Reuses the service's own list of pane variables. The query starts with "display-message
        // -p -t X '", so cutting that many characters leaves the formats and the closing quote,
        // which is dropped where the text is used.
        const std::string variables =
            TmuxPaneVariables::query("X").substr(std::string("display-message -p -t X '").size());
        // Joins three answers: the pane variables, the current screen with its whole history and
        // colours, and the screen saved behind an alternate one. The -q keeps tmux quiet when
        // there is no alternate screen.
        const auto state = [&](const std::string& target) {
            return ask({"display-message", "-p", "-t", target,
                        variables.substr(0, variables.size() - 1)}) +
                   "\n" + ask({"capture-pane", "-p", "-e", "-S", "-", "-t", target}) + "\n" +
                   ask({"capture-pane", "-p", "-e", "-a", "-q", "-t", target});
        };
        ASSERT_TRUE(monitorEventually(access, [&] {
            return ask({"capture-pane", "-p", "-t", session.tmuxName()}).find(c.marker) !=
                   std::string::npos;
        }));
        const Bytes bytes = access.paneRestore(runtime.client, session.tmuxName());
        const fs::path file = access.folder / ("restore-" + c.name);
        monitorWriteFile(file, std::string(bytes.begin(), bytes.end()));
        // The name "copy" can be used again in each case because each has its own server. The path
        // goes unquoted into a shell command, so the folder's name must hold no spaces.
        ask({"new-session", "-d", "-s", "copy", "-x", "80", "-y", "24",
             "cat " + file.string() + "; exec sleep 3600"});
        const std::string original = state(session.tmuxName());
        // The result is dropped on purpose: if the states never match, the comparison that follows
        // fails and prints both of them.
        monitorEventually(access, [&] { return state("copy") == original; });
        EXPECT_EQ(state("copy"), original);
    }
}

}  // namespace
}  // namespace corvane::terminal
