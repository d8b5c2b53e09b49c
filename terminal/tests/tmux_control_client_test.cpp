/*
 * Exercises the tmux control client against a real tmux server, and against small shell scripts
 * where the input has to be exact. Each test starts a client on a hand-driven executor, sends
 * commands as coroutines, and then drives that executor until a future is ready or a condition on
 * the recorded callbacks holds. Command expiry runs on the executor's test clock, while replies
 * from the tmux process arrive in real time, so tests either advance the clock or poll. The
 * recorders append whatever the client delivers to one shared record, which the conditions and the
 * final checks read.
 */
#include "corvane/terminal/tmux_control_client.hpp"

#include <signal.h>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/test_executor.hpp"
#include "tmux_server.hpp"

namespace corvane::terminal {
namespace {

using namespace std::chrono_literals;
using Lines = TmuxControlClient::Lines;
using testing::driveUntilReady;
using testing::TmuxServer;

constexpr const char* controlLease = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// What the client's callbacks received.
struct Received {
    Bytes output;
    std::vector<std::string> notifications;
    std::size_t outputCalls = 0;
    // Both kinds in the order they came: "output:<bytes>" or "notification:<line>".
    std::vector<std::string> sequence;
};

// Reads the outcome without driving the executor, so a test that calls this also asserts that the
// command has already ended. The zero wait keeps an unfinished command from blocking the test
// forever in get(). After either ADD_FAILURE the returned kind is only a filler, because the test
// has failed by then. The future is used up by the call.
TerminalFailure::Kind failureKind(std::future<Lines>& result) {
    if (result.wait_for(0s) != std::future_status::ready) {
        ADD_FAILURE() << "the command has not ended";
        return TerminalFailure::Kind::command;
    }
    try {
        result.get();
    } catch (const TerminalFailure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "the command did not fail";
    return TerminalFailure::Kind::command;
}

// The callbacks capture the fixture, so the client must not call them once the fixture is gone;
// TearDown closes the client and runs the remaining handlers first. Members are destroyed in
// reverse order, so the fixture lets go of the client before the record and the executor.
class TmuxControlClientTest : public ::testing::Test {
  protected:
    // Starts a client that creates session "cv-test".
    void startClient(const std::string& sessionCommand = "sleep 3600") {
        client = TmuxControlClient::create(test.executor());
        driveUntilReady(
            test, client->start(testing::tmuxProgram,
                                server.newSessionArguments("cv-test", sessionCommand),
                                server.environment(), outputRecorder(), notificationRecorder()));
    }

    TmuxControlClient::OutputCallback outputRecorder() {
        // The lambda is itself a coroutine, so its captured pointer lives in the callback object
        // and not in the coroutine frame. The callback object has to outlive every call still in
        // progress.
        return [this](Bytes bytes) -> asio::awaitable<void> {
            // Integer division numbers the chunk that the total falls in, so the sleep happens
            // only when this piece crosses a chunk boundary. With 65536-byte chunks, 65000 bytes
            // held and 1000 arriving give 0 and 1, which sleeps; 1000 held and 1000 arriving give
            // 0 and 0, which does not. The sleep blocks the thread that drives the executor, as a
            // busy owner would.
            if (outputDelay > 0ms &&
                received.output.size() / TmuxControlClient::readChunkBytes !=
                    (received.output.size() + bytes.size()) / TmuxControlClient::readChunkBytes)
                std::this_thread::sleep_for(outputDelay);
            received.output.insert(received.output.end(), bytes.begin(), bytes.end());
            ++received.outputCalls;
            received.sequence.push_back("output:" + std::string(bytes.begin(), bytes.end()));
            co_return;
        };
    }
    TmuxControlClient::NotificationCallback notificationRecorder() {
        return [this](std::string line) -> asio::awaitable<void> {
            // The line is copied here first, because the next statement moves it away.
            received.sequence.push_back("notification:" + line);
            received.notifications.push_back(std::move(line));
            co_return;
        };
    }

    // Sends one command and drives the executor until its reply is in. A rejected command comes
    // out as a thrown TerminalFailure.
    Lines run(const std::string& line) { return driveUntilReady(test, client->command(line)); }

    // Returns at once with the command only queued on the executor. The caller must drive the
    // executor before the future can become ready, and calling get() earlier would block the test
    // for good.
    std::future<Lines> send(const std::string& line) {
        return asio::co_spawn(test.executor(), client->command(line), asio::use_future);
    }

    bool notified(std::string_view line) const {
        return std::find(received.notifications.begin(), received.notifications.end(), line) !=
               received.notifications.end();
    }

    // The limit is real time, not the test clock, because the condition usually depends on another
    // process. The short sleep when nothing was ready avoids a busy loop. A failed ASSERT returns
    // from this helper only, so the calling test carries on with its next statement.
    void driveUntil(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (test.runReady() == 0) std::this_thread::sleep_for(1ms);
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "gave up waiting";
        }
    }

    void TearDown() override {
        // A test may have closed the client already, or never created one; closing again does
        // nothing harmful. The last runReady lets leftover handlers finish while the members they
        // use still exist.
        if (client) driveUntilReady(test, client->close());
        test.runReady();
    }

    TmuxServer server;
    TestExecutor test;
    Received received;
    std::chrono::milliseconds outputDelay{0};
    std::shared_ptr<TmuxControlClient> client;
};

TEST_F(TmuxControlClientTest, PairsEachReplyWithItsCommand) {
    startClient();
    EXPECT_EQ(run("display-message -p hi"), (Lines{"hi"}));

    // Both replies are in flight together; each command still gets its own.
    std::future<Lines> first = send("display-message -p one");
    std::future<Lines> second = send("display-message -p two");
    // Waiting for the second reply first shows that answers are matched by order. The get() on the
    // first future drives nothing, so it relies on the first command having been answered by then.
    EXPECT_EQ(driveUntilReady(test, second), (Lines{"two"}));
    EXPECT_EQ(first.get(), (Lines{"one"}));

    // A notification (a line starting with "%" outside a block) reaches its callback.
    run("rename-session -t cv-test cv-renamed");
    // The notification is not part of the command's reply and may come after it, so the test polls
    // for it.
    driveUntil([&] {
        return std::any_of(received.notifications.begin(), received.notifications.end(),
                           [](const std::string& line) {
                               // Only the two ends are compared, because tmux puts the session's
                               // id between them.
                               return line.starts_with("%session-renamed") &&
                                      line.ends_with("cv-renamed");
                           });
    });
}

TEST_F(TmuxControlClientTest, ReportsTmuxRejectionsAndStaysOpen) {
    startClient();
    std::future<Lines> rejected = send("kill-session -t nosuch");
    try {
        driveUntilReady(test, rejected);
        ADD_FAILURE() << "kill-session of a missing session succeeded";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::command);
        EXPECT_EQ(failure.errorDescription(),
                  "tmux rejected the terminal operation: can't find session: nosuch.");
    }
    // A rejection ends just the one command; the connection must still pair the next reply
    // correctly.
    EXPECT_EQ(run("display-message -p still"), (Lines{"still"}));
}

TEST_F(TmuxControlClientTest, GuardedCommandsRunOnlyUnderTheCurrentLease) {
    startClient();
    // The lease is stored as an option on the session, and guarded commands are judged against
    // that stored value.
    run(std::string("set-option -t cv-test @corvane-controller ") + controlLease);

    // The command carries quotes of its own to show that they survive the wrapping. To tmux, 'it'
    // directly followed by 's ok' is one argument, hence the expected "its ok".
    Lines allowed =
        driveUntilReady(test, client->guarded("display-message -p 'it''s ok'", controlLease));
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), "its ok"), allowed.end());
    EXPECT_EQ(std::find(allowed.begin(), allowed.end(), "CORVANE_STALE_CONTROL"), allowed.end());

    // A refusal under a stale lease is an ordinary reply holding a marker line, not an exception.
    // Callers therefore have to look for the marker.
    Lines refused = driveUntilReady(
        test, client->guarded("display-message -p ok", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    EXPECT_NE(std::find(refused.begin(), refused.end(), "CORVANE_STALE_CONTROL"), refused.end());
    EXPECT_EQ(std::find(refused.begin(), refused.end(), "ok"), refused.end());
}

TEST_F(TmuxControlClientTest, RefusesLinesThatCouldSplitOrOverflowWithoutWritingThem) {
    startClient();
    // The third line needs its explicit length: the prefix is 19 characters, and "a", the null and
    // "b" make 22. Without it the string would stop at the null and become a harmless command. The
    // last line is 19 bytes over the limit.
    const std::vector<std::string> refused = {
        "display-message -p a\nb", "display-message -p a\rb",
        std::string("display-message -p a\0b", 22),
        "display-message -p " + std::string(TmuxControlClient::maximumCommandBytes, 'x')};
    for (const std::string& line : refused) {
        std::future<Lines> result = send(line);
        // One pass over the ready handlers is enough, since a refused line never waits for tmux;
        // failureKind would report a command that was still waiting.
        test.runReady();
        EXPECT_EQ(failureKind(result), TerminalFailure::Kind::unavailable) << line.substr(0, 30);
    }
    // The first entry is the valid lease in lower case, so the accepted form is upper case only.
    // The second contains a single quote, which could end a quoted string in the command built
    // around it.
    const std::vector<std::string> badLeases = {"0f8fad5b-d9cb-469f-a165-70867728950e",
                                                "x}' kill-server '", ""};
    for (const std::string& lease : badLeases) {
        std::future<Lines> result = asio::co_spawn(
            test.executor(), client->guarded("display-message -p x", lease), asio::use_future);
        try {
            driveUntilReady(test, result);
            ADD_FAILURE() << "a guarded command ran under the lease " << lease;
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid) << lease;
        }
    }
    // Had any part of those lines reached tmux, this reply would pair with an earlier command.
    EXPECT_EQ(run("display-message -p after"), (Lines{"after"}));
    // The 19-character prefix and the padding add up to exactly maximumCommandBytes, so the limit
    // itself is still allowed.
    EXPECT_EQ(
        run("display-message -p " + std::string(TmuxControlClient::maximumCommandBytes - 19, 'y'))
            .size(),
        1u);
}

TEST_F(TmuxControlClientTest, AServerThatEndsFailsWaitingCommandsAndSaysSo) {
    startClient();
    const int serverPid = std::stoi(run("display-message -p '#{pid}'").at(0));
    const int panePid = std::stoi(run("display-message -p '#{pane_pid}'").at(0));
    ASSERT_EQ(::kill(serverPid, SIGSTOP), 0);  // so that the next command stays unanswered
    std::future<Lines> waiting = send("display-message -p never");
    // Gets the command under way before the kill, so that it is waiting when the server dies and
    // not sent afterwards.
    test.runReady();
    ASSERT_EQ(::kill(serverPid, SIGKILL), 0);
    ::kill(panePid, SIGKILL);  // a killed server leaves its pane behind
    driveUntil([&] { return notified(TmuxControlClient::endedNotification); });
    // Nothing is driven between the notification and this check, so waiting commands must have
    // failed by the time the end is announced.
    EXPECT_EQ(failureKind(waiting), TerminalFailure::Kind::unavailable);
    std::future<Lines> later = send("display-message -p late");
    test.runReady();
    EXPECT_EQ(failureKind(later), TerminalFailure::Kind::unavailable);
    // The client may count as running for a moment after the connection has ended, so this is
    // polled and not checked once.
    driveUntil([&] { return !driveUntilReady(test, client->isRunning()); });
}

TEST_F(TmuxControlClientTest, ACommandUnansweredForFifteenSecondsClosesTheClient) {
    startClient();
    const std::string serverPid = run("display-message -p '#{pid}'").at(0);
    server.run({"set-option", "-g", "@unused", "1"});  // the server answers outside the client too
    // A stopped server keeps its connection open without answering, which leaves the expiry timer
    // as the only thing that can end the commands.
    ASSERT_EQ(::kill(std::stoi(serverPid), SIGSTOP), 0);

    std::future<Lines> first = send("display-message -p one");
    test.advance(5s);
    std::future<Lines> second = send("display-message -p two");
    // The clock now stands at 5 + 9 = 14 seconds, one short of the first command's limit.
    test.advance(9s);
    test.runReady();
    EXPECT_NE(first.wait_for(0s), std::future_status::ready);
    EXPECT_NE(second.wait_for(0s), std::future_status::ready);

    test.advance(1s);  // fifteen seconds after the first command
    EXPECT_EQ(failureKind(first), TerminalFailure::Kind::unavailable);
    // The second command is only 10 seconds old here. It fails because the first one's expiry
    // closes the whole client: later replies could no longer be paired with certainty.
    EXPECT_EQ(failureKind(second), TerminalFailure::Kind::unavailable);
    driveUntil([&] { return notified(TmuxControlClient::endedNotification); });
    ::kill(std::stoi(serverPid), SIGCONT);
}

TEST_F(TmuxControlClientTest, ASlowOwnerLosesNoOutput) {
    // 10 MiB is 160 chunks of 64 KiB, so at 10 ms each the owner spends about 1.6 seconds asleep
    // while tmux keeps producing.
    constexpr std::size_t printed = 10 * 1024 * 1024;
    outputDelay = 10ms;  // the owner takes 10 ms over every 64 KiB it receives
    startClient();
    // The script goes into a file to avoid another layer of quoting inside the tmux command. The
    // temporary stream closes at the end of the statement, so the file is complete before the
    // shell reads it. The final sleep keeps the window open after the printing.
    std::ofstream(server.folder() / "print.sh")
        << "head -c " << printed << " /dev/zero | tr '\\000' y; printf 'DONE\\n'; sleep 3600\n";
    run("new-window -t cv-test 'sh " + (server.folder() / "print.sh").string() + "'");
    const std::string done = "DONE";
    // The marker is printed after the last "y", so once it has arrived all the output before it
    // should have too.
    driveUntil([&] {
        return std::search(received.output.begin(), received.output.end(), done.begin(),
                           done.end()) != received.output.end();
    });
    // The exact count catches repeated bytes as well as lost ones. The marker is in capitals and
    // adds no "y".
    EXPECT_EQ(std::count(received.output.begin(), received.output.end(), 'y'),
              static_cast<std::ptrdiff_t>(printed));
}

TEST_F(TmuxControlClientTest, StartsOnceAndClosesHarmlesslyTwice) {
    startClient();
    std::future<void> again =
        asio::co_spawn(test.executor(),
                       client->start(testing::tmuxProgram, server.newSessionArguments("cv-other"),
                                     server.environment(), nullptr, nullptr),
                       asio::use_future);
    test.runReady();
    // The inner catch checks the kind and throws again, because EXPECT_THROW by itself checks only
    // the type.
    EXPECT_THROW(
        try { again.get(); } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid);
            throw;
        },
        TerminalFailure);
    driveUntilReady(test, client->close());
    driveUntilReady(test, client->close());
    driveUntil([&] { return notified(TmuxControlClient::endedNotification); });
    // Two closes must still announce the end only once.
    EXPECT_EQ(std::count(received.notifications.begin(), received.notifications.end(),
                         TmuxControlClient::endedNotification),
              1);
}

// Every way a command ends takes its 15 s expiry timer with it: live timers never outnumber the
// commands still waiting, however many commands a busy terminal sends.
TEST_F(TmuxControlClientTest, EveryEndOfACommandEndsItsExpiryTimer) {
    startClient();
    EXPECT_EQ(test.clock().pendingTimers(), 0u) << "the start's own command was answered";
    // Each entry ends its commands in a different way and returns only when they have ended, so
    // the loop below can apply the same timer check to them all.
    const struct {
        const char* name;
        std::function<void()> send;
    } cases[] = {
        {"answered", [&] { EXPECT_EQ(run("display-message -p hi"), (Lines{"hi"})); }},
        {"rejected", [&] { EXPECT_THROW(run("kill-session -t nosuch"), TerminalFailure); }},
        {"guarded",
         [&] { driveUntilReady(test, client->guarded("display-message -p x", controlLease)); }},
        {"pipelined",
         [&] {
             std::vector<std::future<Lines>> sent;
             for (int index = 0; index < 200; ++index)
                 sent.push_back(send("display-message -p " + std::to_string(index)));
             test.runReady();
             // This is an upper bound and not an equality, because some of the 200 replies may
             // have come in already.
             EXPECT_LE(test.clock().pendingTimers(), sent.size());
             for (std::size_t index = 0; index < sent.size(); ++index)
                 EXPECT_EQ(driveUntilReady(test, sent[index]), (Lines{std::to_string(index)}));
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        item.send();
        // Lets handlers that are still queued after the reply run before the timers are counted.
        test.runReady();
        EXPECT_EQ(test.clock().pendingTimers(), 0u);
    }

    // An unanswered command keeps its timer until the close ends it.
    const std::string serverPid = run("display-message -p '#{pid}'").at(0);
    ASSERT_EQ(::kill(std::stoi(serverPid), SIGSTOP), 0);
    std::future<Lines> waiting = send("display-message -p never");
    test.runReady();
    EXPECT_EQ(test.clock().pendingTimers(), 1u);
    driveUntilReady(test, client->close());
    test.runReady();
    EXPECT_EQ(failureKind(waiting), TerminalFailure::Kind::unavailable);
    EXPECT_EQ(test.clock().pendingTimers(), 0u);
    ::kill(std::stoi(serverPid), SIGCONT);
}

TEST_F(TmuxControlClientTest, AMissingProgramFailsToLaunch) {
    client = TmuxControlClient::create(test.executor());
    try {
        // A failed launch has the kind "command", unlike a lost connection, which is
        // "unavailable". The callbacks can be null because the program never runs.
        driveUntilReady(
            test, client->start("/nonexistent/tmux", {}, server.environment(), nullptr, nullptr));
        ADD_FAILURE() << "a missing program started";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::command);
        EXPECT_EQ(failure.errorDescription(), TmuxControlClient::launchFailure);
    }
    EXPECT_FALSE(driveUntilReady(test, client->isRunning()));
}

// tmux never sends a malformed output line; a stand-in program (a fake tmux) that does shows
// that the client gives up the connection rather than guess.
TEST_F(TmuxControlClientTest, AMalformedLineFromAFakeTmuxClosesTheConnection) {
    client = TmuxControlClient::create(test.executor());
    // The first begin/end pair answers the start's own command. The read then holds the script
    // until the test's command arrives, so the bad line comes while that command waits. That line
    // names a pane but carries no data field. The exec keeps the stream open, so the connection
    // ends because of the line and not because the program exited.
    const std::string script =
        "printf '%%begin 1 1 1\\n%%end 1 1 1\\n'; read line; "
        "printf '%%output %%1\\n'; exec sleep 3600";
    driveUntilReady(test, client->start("/bin/sh", {"-c", script}, server.environment(),
                                        outputRecorder(), notificationRecorder()));
    std::future<Lines> answer = send("anything");
    driveUntil([&] { return notified(TmuxControlClient::endedNotification); });
    EXPECT_EQ(failureKind(answer), TerminalFailure::Kind::unavailable);
}

// The output lines of one read reach the owner as one piece, in order with the notifications
// between them. A stand-in program (a fake tmux) writes them at once, so that they arrive in one
// read.
TEST_F(TmuxControlClientTest, OutputLinesOfOneReadArriveAsOnePiece) {
    client = TmuxControlClient::create(test.executor());
    // The backslash passes through three layers: C++ leaves two before 134, printf makes them one,
    // and the client decodes \134 as octal for a single backslash. So "ab" and "c\134d" join into
    // "abc\d". The notification ends that piece, and "ef" starts a new one.
    const std::string script =
        "printf '%%begin 1 1 1\\n%%end 1 1 1\\n%%output %%1 ab\\n%%output %%1 c\\\\134d\\n"
        "%%window-add @1\\n%%output %%1 ef\\n'; exec sleep 3600";
    driveUntilReady(test, client->start("/bin/sh", {"-c", script}, server.environment(),
                                        outputRecorder(), notificationRecorder()));
    driveUntil([&] { return received.sequence.size() >= 3; });
    EXPECT_EQ(received.sequence, (std::vector<std::string>{
                                     "output:abc\\d", "notification:%window-add @1", "output:ef"}));
}

// A pane whose process writes without pause keeps tmux holding output for the client most of the
// time; replacing the process then must leave the server running (tmux 3.3a ends it when it sends
// output that waited from before the replacement). Guarded by a stale lease nothing is replaced,
// and a replacement tmux refuses fails: both leave the pane's output coming.
TEST_F(TmuxControlClientTest, ReplacingAPanesProcessWhileItWritesKeepsTheServerAndTheOutput) {
    std::string tail;  // the last output, enough to hold a few whole lines
    client = TmuxControlClient::create(test.executor());
    driveUntilReady(
        test, client->start(
                  testing::tmuxProgram, server.newSessionArguments("cv-test", "yes first-writer"),
                  server.environment(),
                  [&](Bytes bytes) -> asio::awaitable<void> {
                      tail.append(bytes.begin(), bytes.end());
                      // Trims from the front, so memory stays bounded however long the pane
                      // writes, and the newest 4096 bytes remain.
                      if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
                      co_return;
                  },
                  notificationRecorder()));
    run(std::string("set-option -t cv-test @corvane-controller ") + controlLease);
    const auto panePID = [&] { return run("display-message -p -t cv-test '#{pane_pid}'"); };
    // Clearing first means that only output delivered from now on counts. The terminal turns each
    // newline into "\r\n", and requiring it right after the word keeps "writer-1" from matching
    // the output of "writer-10".
    const auto writes = [&](const std::string& word) {
        tail.clear();
        driveUntil([&] { return tail.find(word + "\r\n" + word) != std::string::npos; });
    };
    writes("first-writer");

    // The two flags are separate because there are three outcomes: the process is replaced, a
    // stale lease gives a normal reply with the marker, or tmux refuses and the call throws.
    struct Case {
        const char* name;
        std::optional<std::string> lease;
        bool replaced;
        bool refused;
    };
    const std::vector<Case> cases{
        {"unguarded", std::nullopt, true, false},
        {"under the current lease", std::string(controlLease), true, false},
        {"under a stale lease", std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), false, false},
        {"refused by tmux", std::nullopt, false, true},
    };
    int writer = 0;
    std::string current = "first-writer";
    for (int round = 0; round < 5; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const Lines before = panePID();
            // The number goes up even when nothing is replaced, so 5 rounds of 4 cases use 20
            // different words. Output seen later can then be traced to one particular process.
            const std::string next = "writer-" + std::to_string(++writer);
            // Without -k tmux refuses to replace a process that still runs.
            const std::string line = std::string(c.refused ? "respawn-pane" : "respawn-pane -k") +
                                     " -t cv-test 'yes " + next + "'";
            std::future<Lines> replaced = asio::co_spawn(
                test.executor(), client->replacePaneProcess("cv-test", line, c.lease),
                asio::use_future);
            if (c.refused) {
                // Polls the future without taking its result, because driveUntilReady would throw
                // the failure here and leave nothing for failureKind to read.
                driveUntil([&] { return replaced.wait_for(0s) == std::future_status::ready; });
                EXPECT_EQ(failureKind(replaced), TerminalFailure::Kind::command);
            } else {
                EXPECT_EQ(driveUntilReady(test, replaced),
                          c.replaced ? Lines{} : Lines{"CORVANE_STALE_CONTROL"});
            }
            // An ASSERT, since every later step needs a living server and would only fail again.
            ASSERT_EQ(run("display-message -p alive"), (Lines{"alive"}));
            EXPECT_EQ(panePID() != before, c.replaced);
            // After a refusal or a stale lease the old word stays current, so the next line checks
            // that the earlier process is still writing.
            if (c.replaced) current = next;
            writes(current);
        }
    }
    // The first call names a window the session does not have, and the second passes a lease that
    // is not in the accepted form. Both must throw and not report an empty success.
    EXPECT_THROW(
        driveUntilReady(test, client->replacePaneProcess(
                                  "cv-test:9", "respawn-pane -k -t cv-test:9", std::nullopt)),
        TerminalFailure);
    EXPECT_THROW(driveUntilReady(test, client->replacePaneProcess("cv-test", "respawn-pane -k",
                                                                  std::string("not-a-lease"))),
                 TerminalFailure);
}

TEST(TmuxControlRejectionTest, NamesTheFirstLineCleanedAndCut) {
    const std::string long300(300, 'a');
    // Control characters and the zero-width space (E2 80 8B) vanish, and blanks at the ends,
    // including the no-break space (C2 A0), are trimmed; if nothing is left, the message ends
    // without a reason. The text is cut at 160 characters and trimmed after the cut: 159 letters,
    // two spaces and "b" would leave a space in last place, so only the 159 letters remain.
    const std::vector<std::pair<TmuxControlClient::Lines, std::string>> cases = {
        {{"no such session", "second"}, "tmux rejected the terminal operation: no such session."},
        {{}, "tmux rejected the terminal operation."},
        {{"\x01\x1b \t \xE2\x80\x8B"}, "tmux rejected the terminal operation."},
        {{" \tbad\x07 value\xE2\x80\x8B \xC2\xA0"},
         "tmux rejected the terminal operation: bad value."},
        {{long300}, "tmux rejected the terminal operation: " + std::string(160, 'a') + "."},
        {{std::string(159, 'a') + "  b"},
         "tmux rejected the terminal operation: " + std::string(159, 'a') + "."},
    };
    for (const auto& [lines, message] : cases)
        EXPECT_EQ(TmuxControlClient::rejection(lines), message) << (lines.empty() ? "" : lines[0]);
}

}  // namespace
}  // namespace corvane::terminal
