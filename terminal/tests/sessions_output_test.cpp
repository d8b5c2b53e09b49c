/*
 * Feeds terminal output and tmux control-mode lines into session runtimes and checks what reaches
 * the journal, the session record and the futures of those waiting for a change. Some tests let a
 * real tmux server produce the data and poll with driveUntil; others add a runtime without a
 * server and hand it bytes or lines directly, which allows malformed or outdated input. The tests
 * move time with advance and compare time stamps exactly. A waiter has to be started with runReady
 * before the event it should see.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane/platform/log.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

using namespace std::chrono_literals;
using OutputSessions = TerminalSessionsTestAccess;
using OutputEventKind = TerminalEvent::Kind;

// Positions are exclusive: asked with start, the first event returned is start + 1, and 0 gives
// the whole journal. The tests compare exact counts, so the limit passed along is the largest
// 64-bit value and does not shorten the list.
std::vector<TerminalEvent> journalEventsAfter(const OutputSessions::Runtime& runtime,
                                              std::uint64_t position) {
    return runtime.journal->events(position, std::numeric_limits<std::int64_t>::max());
}

// A zero wait only polls. Blocking here could hang, because pending work proceeds when the test
// drives it. The future is not consumed, so the same one can be polled before and after an event.
bool outputWaitIsOver(std::future<void>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(SessionOutputTest, CutsOutputIntoEventsOfAtMost128KiB) {
    OutputSessions sessions;
    auto& runtime = sessions.registerWithTmux(OutputSessions::sessionRecord());
    const std::uint64_t start = runtime.session.position;
    Bytes output(300'000);
    // The pattern repeats every 26 bytes, which does not divide the chunk size: the second chunk
    // starts at 131,072 % 26 = 6, so with 'g' instead of 'a'. Chunks that were swapped or repeated
    // would therefore show when they are joined again.
    for (std::size_t index = 0; index < output.size(); ++index)
        output[index] = static_cast<std::uint8_t>('a' + index % 26);

    sessions.received(runtime, output);

    const std::vector<TerminalEvent> events = journalEventsAfter(runtime, start);
    ASSERT_EQ(events.size(), 3u);
    const std::vector<std::size_t> sizes{131'072, 131'072, 37'856};
    Bytes joined;
    for (std::size_t index = 0; index < events.size(); ++index) {
        EXPECT_EQ(events[index].position, start + index + 1);
        EXPECT_EQ(events[index].kind, OutputEventKind::output);
        ASSERT_TRUE(events[index].data);
        EXPECT_EQ(events[index].data->size(), sizes[index]);
        joined.insert(joined.end(), events[index].data->begin(), events[index].data->end());
    }
    EXPECT_EQ(joined, output);
    EXPECT_EQ(runtime.session.position, start + 3);
    EXPECT_EQ(runtime.lastOutputAt, sessions.now());
}

TEST(SessionOutputTest, PaneOutputReachesTheJournal) {
    OutputSessions sessions;
    auto& runtime = sessions.registerWithTmux(OutputSessions::sessionRecord());
    auto& server = sessions.serverOf(0);
    ASSERT_TRUE(server.run({"send-keys", "-t", runtime.session.tmuxName(), "-l", "marker"})
                    .status.succeeded());
    // The pane's bytes can be split anywhere, for example into "mar" and "ker", so the search runs
    // over all output joined rather than over single events.
    sessions.driveUntil([&] {
        std::string seen;
        for (const auto& event : journalEventsAfter(runtime, 0))
            if (event.data) seen.append(event.data->begin(), event.data->end());
        return seen.find("marker") != std::string::npos;
    });
    EXPECT_EQ(runtime.session.position, runtime.journal->position());
}

TEST(SessionOutputTest, ALayoutChangeResizesOnceAndStartsTheRedrawGrace) {
    OutputSessions sessions;
    auto& runtime = sessions.registerWithTmux(OutputSessions::sessionRecord());
    auto& server = sessions.serverOf(0);
    const std::string name = runtime.session.tmuxName();
    auto resizeEvents = [&] {
        std::size_t count = 0;
        for (const auto& event : journalEventsAfter(runtime, 0))
            if (event.kind == OutputEventKind::resize) ++count;
        return count;
    };

    ASSERT_TRUE(
        server.run({"resize-window", "-t", name, "-x", "120", "-y", "40"}).status.succeeded());
    sessions.driveUntil([&] { return resizeEvents() == 1; });
    EXPECT_EQ(runtime.session.size, (TerminalSize{120, 40}));
    const auto resize = journalEventsAfter(runtime, 0).back();
    EXPECT_EQ(resize.size, (TerminalSize{120, 40}));
    // The grace is two seconds on the fixture's clock. With a change at 100 it ends at 102: output
    // at 100 and 101 is journalled without touching lastOutputAt, and output at 102 counts again,
    // so the end itself lies outside the grace.
    EXPECT_EQ(runtime.redrawUntil.secondsSinceReference, sessions.now().secondsSinceReference + 2);

    // The same size again changes nothing; a marker shows that its notification was handled.
    ASSERT_TRUE(
        server.run({"resize-window", "-t", name, "-x", "120", "-y", "40"}).status.succeeded());
    ASSERT_TRUE(server.run({"send-keys", "-t", name, "-l", "a"}).status.succeeded());
    const ReferenceDate before = runtime.lastOutputAt;
    sessions.driveUntil(
        [&] { return journalEventsAfter(runtime, 0).back().kind == OutputEventKind::output; });
    EXPECT_EQ(resizeEvents(), 1u);
    EXPECT_EQ(runtime.lastOutputAt, before) << "output within the grace is no activity";

    // One second after the change output is journalled but no sign of work; two seconds after,
    // it is.
    sessions.test.advance(1s);
    std::uint64_t position = runtime.session.position;
    ASSERT_TRUE(server.run({"send-keys", "-t", name, "-l", "b"}).status.succeeded());
    sessions.driveUntil([&] { return runtime.session.position > position; });
    EXPECT_EQ(runtime.lastOutputAt, before);

    sessions.test.advance(1s);
    position = runtime.session.position;
    ASSERT_TRUE(server.run({"send-keys", "-t", name, "-l", "c"}).status.succeeded());
    sessions.driveUntil([&] { return runtime.session.position > position; });
    EXPECT_EQ(runtime.lastOutputAt, sessions.now());
    EXPECT_EQ(runtime.session.updatedAt, sessions.now());
}

TEST(SessionOutputTest, LayoutLinesOutOfRangeOrMalformedAreIgnored) {
    OutputSessions sessions;
    auto& runtime = sessions.addRuntime(OutputSessions::sessionRecord());
    // Apart from the last line, each is refused for its range or form: too few columns, too many
    // rows, a third dimension, a wrong separator, no columns, a letter within the number, missing
    // fields or another notification name. 500 columns and 2 rows pass below.
    const std::vector<std::string> ignored{
        "%layout-change @1 b25d,9x40,0,0,0 b25d,9x40,0,0,0 *",
        "%layout-change @1 b25d,120x301,0,0,0 b25d,120x301,0,0,0 *",
        "%layout-change @1 b25d,120x40x2,0,0,0",
        "%layout-change @1 b25d,120y40,0,0,0",
        "%layout-change @1 b25d,x40,0,0,0",
        "%layout-change @1 b25d,12a0x40,0,0,0",
        "%layout-change @1 b25d",
        "%layout-change @1",
        "%layout-change",
        "%layout-changed @1 b25d,120x40,0,0,0",
        "%layout-change @1 b25d,80x24,0,0,0",  // the size it has
    };
    for (const std::string& line : ignored)
        sessions.notified(runtime, line);
    EXPECT_EQ(runtime.session.size, (TerminalSize{80, 24}));
    // The size alone would not prove the point: had an earlier line been applied, the closing
    // 80x24 line would have set the size back. The resize events would still be in the journal.
    EXPECT_TRUE(journalEventsAfter(runtime, 0).empty());

    // Runs of spaces count as one separator and a leading plus sign is accepted, so this is 500
    // columns by 2 rows.
    sessions.notified(runtime, "%layout-change  @1   b25d,+500x2,0,0,0  b25d,500x2,0,0,0 *");
    EXPECT_EQ(runtime.session.size, (TerminalSize{500, 2}));
    EXPECT_EQ(journalEventsAfter(runtime, 0).size(), 1u);
}

TEST(SessionOutputTest, AJournalFailureMarksTheGapAndOutputContinues) {
    OutputSessions sessions;
    auto& runtime = sessions.registerWithTmux(OutputSessions::sessionRecord());
    const std::uint64_t start = runtime.session.position;
    int writes = 0;
    // Only the second write fails. The first chunk gets start + 1, the second is lost and uses up
    // no position, and the third gets start + 2.
    runtime.journal->writeHook = [&writes](ByteView) {
        if (++writes == 2) throw std::runtime_error("disk full");
    };
    std::future<void> waiting = sessions.waitForChange(runtime.session.id, 1h);
    // Lets the waiter register first; a change that comes before it would not end its wait.
    sessions.test.runReady();

    sessions.received(runtime, Bytes(3 * TerminalSessions::outputChunkBytes, 'x'));

    // The gap and the failure text stay set although the third chunk was written, since the
    // journal still lacks the second.
    EXPECT_TRUE(runtime.session.historyGap);
    EXPECT_EQ(runtime.session.failure, TerminalFailure::storage().errorDescription());
    const auto events = journalEventsAfter(runtime, start);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].position, start + 1);
    EXPECT_EQ(events[1].position, start + 2) << "the third chunk follows what the journal holds";
    EXPECT_EQ(runtime.session.position, start + 2);
    sessions.test.runReady();
    // The failed write does not keep readers asleep; the one-hour limit cannot be what ended the
    // wait, as the clock was not moved.
    EXPECT_TRUE(outputWaitIsOver(waiting));
}

TEST(SessionOutputTest, CallsOfAnotherConnectionChangeNothing) {
    OutputSessions sessions;
    auto& runtime = sessions.addRuntime(OutputSessions::sessionRecord());
    sessions.newCollectorGeneration();
    const std::uint64_t olderGeneration = 0;
    const std::uint64_t generation = 1;
    const TerminalSession before = runtime.session;
    std::future<void> waiting = sessions.waitForChange(runtime.session.id, 1h);
    sessions.test.runReady();
    const std::string layout = "%layout-change @1 b25d,120x40,0,0,0";

    // Each call has one thing wrong: first the older generation with the right collector id, then
    // the right generation with a foreign id, and last matching values while a recovery is under
    // way. The recovery holds back output only; the same state lets the layout line through
    // further down.
    sessions.receivedAs(runtime, Bytes{'a'}, olderGeneration, runtime.collectorID);
    sessions.notifiedAs(runtime, layout, olderGeneration, runtime.collectorID);
    sessions.receivedAs(runtime, Bytes{'b'}, generation, Uuid::random());
    sessions.notifiedAs(runtime, layout, generation, Uuid::random());
    runtime.recoveringCollector = true;
    sessions.receivedAs(runtime, Bytes{'c'}, generation, runtime.collectorID);
    sessions.test.runReady();

    EXPECT_EQ(runtime.session, before);
    EXPECT_TRUE(journalEventsAfter(runtime, 0).empty());
    EXPECT_EQ(runtime.lastOutputAt, ReferenceDate::distantPast());
    EXPECT_FALSE(outputWaitIsOver(waiting));

    // A recovery does not stop notifications of the current connection.
    sessions.notifiedAs(runtime, layout, generation, runtime.collectorID);
    EXPECT_EQ(runtime.session.size, (TerminalSize{120, 40}));
    sessions.test.runReady();
    EXPECT_TRUE(outputWaitIsOver(waiting));
}

TEST(SessionOutputTest, AnEndedConnectionOfARunningSessionStartsOneRecovery) {
    OutputSessions sessions;
    sessions.enable();
    auto& running = sessions.addRuntime(OutputSessions::sessionRecord());
    auto& exited = sessions.addRuntime(OutputSessions::sessionRecord());
    exited.session.state = TerminalSession::State::exited;

    // Neither has a tmux server: the running one is found ended, the exited one is left alone.
    sessions.notified(exited, "%corvane-collector-ended");
    sessions.notified(running, "%corvane-collector-ended");
    sessions.driveUntil([&] { return running.session.state != TerminalSession::State::running; });
    EXPECT_EQ(running.session.state, TerminalSession::State::exited);
    EXPECT_EQ(running.session.failure, std::string(TerminalSessions::endedWhileDisconnected));
    EXPECT_FALSE(exited.session.failure);

    // tmux 3.3a never sends these; the monitor is the real path for a pane's exit.
    const std::uint64_t position = running.session.position;
    sessions.notified(running, "%pane-exited %1");
    sessions.notified(exited, "%pane-died %2");
    sessions.test.runReady();
    EXPECT_EQ(running.session.position, position);
}

TEST(SessionOutputTest, AServerThatEndsReportsTheEndOfItsConnection) {
    OutputSessions sessions;
    sessions.enable();
    auto& runtime = sessions.registerWithTmux(OutputSessions::sessionRecord());
    // The end of the connection has to trigger the recovery here; the test sends no notification
    // itself.
    sessions.serverOf(0).run({"kill-server"});
    sessions.driveUntil([&] { return runtime.session.state != TerminalSession::State::running; });
    EXPECT_EQ(runtime.session.failure, std::string(TerminalSessions::endedWhileDisconnected));
}

TEST(SessionOutputTest, EachWaiterResumesExactlyOnce) {
    OutputSessions sessions;
    auto& runtime = sessions.addRuntime(OutputSessions::sessionRecord());
    const std::string id = runtime.session.id;

    // Expiry first: a later change finds no reader to resume.
    std::future<void> expiring = sessions.waitForChange(id, 5s);
    // Starts the wait before the clock moves, so that the five seconds count from now: still
    // waiting at 4, over at 5.
    sessions.test.runReady();
    sessions.test.advance(4s);
    EXPECT_FALSE(outputWaitIsOver(expiring));
    sessions.test.advance(1s);
    EXPECT_TRUE(outputWaitIsOver(expiring));
    // An expired waiter takes itself off the list, which is why wakeReaders below has nobody left
    // to resume.
    EXPECT_TRUE(runtime.readers.empty());
    sessions.wakeReaders(runtime);
    sessions.test.runReady();

    // A change first: the later expiry does nothing.
    std::future<void> woken = sessions.waitForChange(id, 5s);
    std::future<void> other = sessions.waitForChange(id, 5s);
    sessions.test.runReady();
    EXPECT_EQ(runtime.readers.size(), 2u);
    sessions.received(runtime, Bytes{'x'});
    sessions.test.runReady();
    EXPECT_TRUE(outputWaitIsOver(woken));
    EXPECT_TRUE(outputWaitIsOver(other));
    sessions.test.advance(5s);
    EXPECT_EQ(sessions.catalogWatcherCount(), 0u);
}

TEST(SessionOutputTest, WaitersOfARuntimeThatLeavesAreResumed) {
    OutputSessions sessions;
    auto& removed = sessions.addRuntime(OutputSessions::sessionRecord());
    std::future<void> onRemoved = sessions.waitForChange(removed.session.id, 1h);
    auto& dropped = sessions.addRuntime(OutputSessions::sessionRecord());
    std::future<void> onDropped = sessions.waitForChange(dropped.session.id, 10s);
    sessions.test.runReady();

    // Removal wakes the waiters itself: the clock stands still here, so the one-hour limit plays
    // no part.
    auto gone = sessions.removeRuntime(removed.session.id);
    sessions.test.runReady();
    EXPECT_TRUE(outputWaitIsOver(onRemoved));

    // Even a runtime taken out without waking leaves no waiter behind: its time limit resumes it.
    sessions.eraseRuntimeWithoutWaking(dropped.session.id);
    sessions.test.advance(10s);
    EXPECT_TRUE(outputWaitIsOver(onDropped));
}

}  // namespace
}  // namespace corvane::terminal
