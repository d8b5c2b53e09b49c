/*
 * Checks the stream of records that a follow of a terminal session sends to a device. A test adds
 * runtimes to a service on a hand-driven executor, starts a follow whose sender is a FollowSink,
 * changes a runtime, wakes its readers and compares the decoded records. Since the follow moves
 * only while the executor is driven, each change has to be followed by a wait for frames, for
 * quiet or for the end. The sink is reached through a raw pointer, so a follow must have ended
 * before its sink goes out of scope; tests bring that about by removing the session, switching
 * terminals off or letting the follow finish. Covered are refusals, the first record, batching,
 * idle records, the catch-up by checkpoint or repair, and the ways a follow ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/platform/log.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/history_index.hpp"
#include "corvane/terminal/native_history.hpp"
#include "native_history_fixture.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {

// What the follow tests reach inside the service beyond the shared test access.
struct FollowTestAccess {
    // Sets the flag alone. A follow that is waiting notices it once its readers are woken.
    static void setEnabled(TerminalSessions& service, bool enabled) { service.enabled_ = enabled; }
    static void replaceRuntime(TerminalSessions& service,
                               std::shared_ptr<TerminalSessions::Runtime> replacement) {
        // The slot is changed before the wake, so a woken follow already finds the other runtime
        // under its id. The readers to wake are those of the old runtime, which is where existing
        // follows wait, and the local pointer keeps that runtime alive through the call.
        auto& slot = service.runtimes_.at(replacement->session.id);
        std::shared_ptr<TerminalSessions::Runtime> old = std::exchange(slot, replacement);
        service.wakeReaders(*old);
    }
    // Gives a share in the runtime, for tests that look at it after the service has let it go.
    static std::shared_ptr<TerminalSessions::Runtime> shared(TerminalSessions& service,
                                                             const std::string& id) {
        return service.runtimes_.at(id);
    }
    static asio::awaitable<void> sendTimed(std::shared_ptr<TerminalSessions::FollowTiming> timing,
                                           MonotonicTime start, std::chrono::nanoseconds waited,
                                           const Clock& clock, TerminalSessions::FollowSender send,
                                           Bytes frame) {
        // The clock is handed on by address, so it must outlive the returned operation, which does
        // nothing until it is driven. The other arguments are moved in.
        return TerminalSessions::sendTimed(std::move(timing), start, waited, &clock,
                                           std::move(send), std::move(frame));
    }
    static TerminalFollowCheckpoint checkpointChunk(const Bytes& compressed, std::int64_t offset) {
        // The first three values are the same for each call, so two chunks of one buffer can
        // differ only in what depends on the offset.
        return TerminalSessions::checkpointChunk("E", 7, 3'000'000, compressed, offset);
    }
};

namespace {

using namespace std::chrono_literals;
using Runtime = TerminalSessions::Runtime;
using FollowedState = TerminalSession::State;

// The device's end of a follow stream: keeps every frame it is given, decoded, and fails the
// send of frame `failAt` onwards. `onFrame` runs inside each send, as other actor work may while
// a send is under way.
struct FollowSink {
    std::vector<Bytes> frames;
    // Has the same length as frames after each send. The vector moves its records when it grows,
    // so a reference to one is good only until the next frame arrives.
    std::vector<TerminalFollowRecord> records;
    // The number of frames that get through before sends fail: 0 refuses the first frame, 1 takes
    // one and fails the second. Unset, no send fails.
    std::optional<std::size_t> failAt;
    std::function<void(const TerminalFollowRecord&)> onFrame;

    TerminalSessions::FollowSender sender() {
        // Captures this sink's address, so the sink may be neither moved nor destroyed while a
        // follow uses the sender.
        return [this](Bytes frame) { return take(this, std::move(frame)); };
    }
    // A static coroutine with parameters, not a coroutine lambda with captures: parameters are
    // copied into the coroutine's own frame, whereas captures live in the lambda object, which may
    // be gone by the time the body runs.
    static asio::awaitable<void> take(FollowSink* sink, Bytes frame) {
        // Thrown before anything is stored, so the two vectors hold only frames that were
        // delivered.
        if (sink->failAt && sink->frames.size() >= *sink->failAt)
            throw std::runtime_error("the follow stream is gone");
        sink->records.push_back(TerminalFollowCodec::decode(frame));
        sink->frames.push_back(std::move(frame));
        // Called after the record is stored, so the hook already sees it in the sink.
        if (sink->onFrame) sink->onFrame(sink->records.back());
        co_return;
    }
};

// Only the revision and the indexing flag vary; the identity stays the same. Two results are
// therefore equal exactly when those two are, which is what the tests compare. The conversation is
// the one agentWithReader sets up.
TerminalTranscriptSource followSourceAt(std::uint64_t revision, bool indexing) {
    TerminalTranscriptSource source;
    source.conversation = "conversation-1";
    source.binding = 1;
    source.generation = "0B7E3C61-8D0A-4F4B-9A43-3C2E64E0F001";
    source.revision = revision;
    source.indexing = indexing;
    source.sourceAvailable = true;
    return source;
}

// Each test gets its own service, folder and clock through a new fixture. The service is enabled
// by its flag alone, so no restore of stored sessions runs beside the test.
class Follow : public ::testing::Test {
  protected:
    Follow() { access.enable(); }

    // Not yet known to the service: a test can still change the state, size or creation time
    // before it passes the record to addRuntime.
    TerminalSession record(TerminalProvider provider = TerminalProvider::shell,
                           std::string owner = "owner-a") {
        TerminalSession session = TerminalSessionsTestAccess::sessionRecord(std::move(owner));
        session.provider = provider;
        return session;
    }

    // Describes a device that already has everything up to now, so the first record brings no
    // events. Tests change the epoch or lower the position to force a catch-up. The position is
    // read when this is called, so output that comes afterwards counts as new to the device.
    TerminalCommand followOf(const Runtime& runtime) {
        TerminalCommand command;
        command.action = TerminalCommand::Action::follow;
        command.id = runtime.session.id;
        command.followVersion = TerminalPolicy::followVersion;
        command.epoch = runtime.journal->epoch();
        command.position = runtime.journal->position();
        return command;
    }

    // Nothing has been sent when this returns; the follow begins with the next drive.
    std::future<void> start(TerminalCommand command, FollowSink& sink,
                            std::string owner = "owner-a",
                            std::optional<MonotonicTime> received = std::nullopt) {
        return access.spawn(
            access.service->follow(std::move(command), std::move(owner), received, sink.sender()));
    }
    // The terminal a phone makes of the first frame of a follow that starts from nothing: its
    // checkpoint, in one chunk. The follow goes on in `follow`.
    std::unique_ptr<TerminalEmulator> phoneCopy(Runtime& runtime, FollowSink& sink,
                                                std::future<void>& follow) {
        TerminalCommand command = followOf(runtime);
        // Without an epoch the device cannot join the journal and has to be caught up. noRepair
        // then selects a checkpoint, since a repair is what it would get otherwise.
        command.epoch.reset();
        command.noRepair = true;
        follow = start(command, sink);
        framesReach(sink, 1);
        auto copy = std::make_unique<TerminalEmulator>(runtime.session.size);
        const TerminalFollowRecord& first = sink.records[0];
        // ASSERT macros return without a value and cannot be used in a function that returns one.
        // The check is therefore an EXPECT followed by an if, which keeps an absent checkpoint
        // from being read; the caller then gets a blank terminal.
        EXPECT_TRUE(first.checkpoint);
        if (first.checkpoint) {
            const TerminalFollowCheckpoint& chunk = *first.checkpoint;
            // Offset 0 and a chunk as long as the whole compressed buffer mean that there is a
            // single chunk. This helper does not join several.
            EXPECT_EQ(chunk.offset, 0);
            EXPECT_EQ(chunk.compressedBytes, static_cast<std::int64_t>(chunk.chunk.size()));
            copy->restore(TerminalCompression::decompress(chunk.chunk, chunk.rawBytes),
                          chunk.position);
        }
        return copy;
    }
    // Waits for at least this many records. A test that wants no further ones has to check the
    // exact size itself.
    void framesReach(const FollowSink& sink, std::size_t count) {
        access.driveUntil([&] { return sink.records.size() >= count; });
    }
    // Runs what is ready without moving the clock, so that a follow due to send does so.
    void settle() {
        // Each round runs handlers until none is ready. Used before checking that nothing was
        // sent, which a wait for frames cannot show. It never sleeps, so it does not wait for
        // other processes or threads.
        for (int round = 0; round < 5; ++round)
            while (access.test.runReady() != 0) {
            }
    }
    // A follow of a running session goes on until something stops it, so a test has to bring about
    // its end before it calls this.
    void ended(std::future<void>& follow) { testing::driveUntilReady(access.test, follow); }
    void unrevoke() { access.drive(access.service->resetAuthorization()); }
    // Arrives as from the runtime's current collector. The short texts used here become one event
    // per call, so positions count the calls: after three calls the journal is at position 3.
    void output(Runtime& runtime, std::string_view text) {
        access.received(runtime, asBytes(text));
    }

    TerminalSessionsTestAccess access;
};

// Builds the whole expected record, which the tests compare with ==, so a stray extra field in the
// sent one fails too. Of the failures, only a version mismatch adds an error code here.
TerminalFollowRecord followErrorRecord(const TerminalFailure& failure) {
    TerminalFollowRecord record;
    record.error = failure.errorDescription();
    if (failure.kind() == TerminalFailure::Kind::versionMismatch)
        record.errorCode = std::string(TerminalFollowRecord::versionMismatch);
    return record;
}

TEST_F(Follow, RefusalsAreOneErrorFrameInTheirFixedOrder) {
    Runtime& agent = access.addRuntime(record(TerminalProvider::codex));
    Runtime& others = access.addRuntime(record(TerminalProvider::shell, "owner-b"));
    std::string lower = agent.session.id;
    // The cast to unsigned char is required: tolower is undefined for negative values, which a
    // plain char may hold.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string bare = agent.session.id;
    std::erase(bare, '-');

    struct Case {
        const char* name;
        std::function<void(TerminalCommand&)> change;
        std::string owner;
        bool off;
        bool revoked;
        TerminalFailure failure;
    };
    const TerminalFailure mismatchAbsent = TerminalFailure::versionMismatch(std::nullopt, 8);
    // Cases with more than one fault fix the order of the checks. Switched off, revoked and
    // version 7 together give unavailable; an empty owner without a version gives forbidden. The
    // altered ids name a session that exists, yet are invalid rather than not found, because an id
    // counts only in the exact form the service writes.
    const std::vector<Case> cases{
        {"off before a revoked owner and a wrong version",
         [](TerminalCommand& c) { c.followVersion = 7; }, "owner-a", true, true,
         TerminalFailure::unavailable()},
        {"empty owner before the version", [](TerminalCommand& c) { c.followVersion.reset(); }, "",
         false, false, TerminalFailure::forbidden()},
        {"revoked owner", [](TerminalCommand&) {}, "owner-a", false, true,
         TerminalFailure::forbidden()},
        {"version absent", [](TerminalCommand& c) { c.followVersion.reset(); }, "owner-a", false,
         false, mismatchAbsent},
        {"version 7", [](TerminalCommand& c) { c.followVersion = 7; }, "owner-a", false, false,
         TerminalFailure::versionMismatch(7, 8)},
        {"version 9", [](TerminalCommand& c) { c.followVersion = 9; }, "owner-a", false, false,
         TerminalFailure::versionMismatch(9, 8)},
        {"lower-case id of an existing session", [&](TerminalCommand& c) { c.id = lower; },
         "owner-a", false, false, TerminalFailure::invalid()},
        {"braced id", [&](TerminalCommand& c) { c.id = "{" + agent.session.id + "}"; }, "owner-a",
         false, false, TerminalFailure::invalid()},
        {"id without hyphens", [&](TerminalCommand& c) { c.id = bare; }, "owner-a", false, false,
         TerminalFailure::invalid()},
        {"no id", [](TerminalCommand& c) { c.id.reset(); }, "owner-a", false, false,
         TerminalFailure::invalid()},
        {"no such session", [](TerminalCommand& c) { c.id = Uuid::random().text(); }, "owner-a",
         false, false, TerminalFailure::notFound()},
        {"another device's session", [&](TerminalCommand& c) { c.id = others.session.id; },
         "owner-a", false, false, TerminalFailure::forbidden()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Set in each round, since an earlier case may have switched terminals off. The revocation
        // is likewise undone at the end of the round.
        FollowTestAccess::setEnabled(*access.service, !test.off);
        if (test.revoked) access.revoke("owner-a");
        TerminalCommand command = followOf(agent);
        test.change(command);
        FollowSink sink;
        std::future<void> follow = start(command, sink, test.owner);
        // Nothing has to stop this follow: a refusal ends it by itself.
        ended(follow);
        ASSERT_EQ(sink.records.size(), 1u);
        EXPECT_EQ(sink.records[0], followErrorRecord(test.failure));
        // A refused follow must not be counted, or the session would seem to have a follower that
        // never leaves.
        EXPECT_EQ(agent.nativeFollowers, 0);
        unrevoke();
    }
    EXPECT_EQ(followErrorRecord(mismatchAbsent).errorCode, "version-mismatch");

    // A stream that fails under the error record still ends the follow quietly.
    FollowSink gone;
    gone.failAt = 0;
    TerminalCommand unknown = followOf(agent);
    unknown.id = Uuid::random().text();
    std::future<void> follow = start(unknown, gone);
    EXPECT_NO_THROW(ended(follow));
    EXPECT_TRUE(gone.records.empty());
}

TEST_F(Follow, ASlowFirstRecordIsLoggedOnce) {
    log::CaptureSink capture;
    // Keeps the timing category only, so other messages of the service do not disturb the
    // comparison.
    auto slowLines = [&] {
        std::vector<std::string> lines;
        for (const log::Entry& entry : capture.entries())
            if (entry.category == "terminal-timing") lines.push_back(entry.message);
        return lines;
    };

    // An ended shell session: the follow sends its one record and ends.
    TerminalSession finished = record();
    finished.state = FollowedState::exited;
    Runtime& runtime = access.addRuntime(finished);
    // The two sides of the limit: 149 ms logs nothing, 150 ms logs one line. The shorter wait has
    // to come first, because the capture is not emptied between the rounds.
    for (const auto waited : {149ms, 150ms}) {
        FollowSink sink;
        // The receive time is put into the past instead of moving the clock. The clock thus stands
        // still during the follow, which is why the line says firstMS=0.
        std::future<void> follow =
            start(followOf(runtime), sink, "owner-a", access.test.clock().monotonicNow() - waited);
        ended(follow);
        ASSERT_EQ(sink.frames.size(), 1u);
        if (waited == 149ms) {
            EXPECT_TRUE(slowLines().empty());
        } else {
            EXPECT_EQ(slowLines(),
                      (std::vector<std::string>{"Terminal follow first record slow: waitedMS=150 "
                                                "firstMS=0 bytes=" +
                                                std::to_string(sink.frames[0].size())}));
        }
    }

    // Time spent before the first frame counts; the frames after it are not measured.
    capture.clear();
    // Shared by both sends below; it is how the second one knows that the first record has already
    // been measured.
    auto timing = std::make_shared<TerminalSessions::FollowTiming>();
    FollowSink sink;
    const MonotonicTime begun = access.test.clock().monotonicNow();
    // Neither part reaches 150 ms alone: 100 ms waited beforehand plus these 50 ms make exactly
    // 150, so the line proves that they are added.
    access.test.advance(50ms);
    TerminalFollowRecord refusal;
    refusal.error = "refused";
    const Bytes first = TerminalFollowCodec::encode(refusal);
    for (const Bytes& frame : {first, TerminalFollowCodec::encode(TerminalFollowRecord{})})
        access.drive(FollowTestAccess::sendTimed(timing, begun, 100ms, access.test.clock(),
                                                 sink.sender(), frame));
    // One line for two frames, with the size of the first.
    EXPECT_EQ(
        slowLines(),
        (std::vector<std::string>{"Terminal follow first record slow: waitedMS=100 firstMS=50 "
                                  "bytes=" +
                                  std::to_string(first.size())}));
    EXPECT_EQ(sink.frames.size(), 2u);
}

TEST_F(Follow, OnlyTheFirstRecordCarriesTheTargetAndOutputAloneLeavesTheListAlone) {
    Runtime& runtime = access.addRuntime(record());
    runtime.lastOutputAt = access.now();  // working already: output does not change the list
    TerminalSession sibling = record();
    // Records are created at the same moment by default; ten seconds more make this one the newer,
    // and so the first in the list.
    sibling.createdAt = ReferenceDate{runtime.session.createdAt.secondsSinceReference + 10};
    Runtime& newer = access.addRuntime(sibling);
    access.addRuntime(record(TerminalProvider::shell, "owner-b"));
    output(runtime, "one");

    FollowSink sink;
    // One output has arrived, so the command stands at position 1. The target position is
    // therefore 1 and the first record carries no events.
    std::future<void> follow = start(followOf(runtime), sink);
    framesReach(sink, 1);
    const TerminalFollowRecord& first = sink.records[0];
    EXPECT_EQ(first.targetEpoch, runtime.session.epoch);
    EXPECT_EQ(first.targetPosition, 1u);
    ASSERT_TRUE(first.session && first.sessions);
    EXPECT_EQ(first.session->id, runtime.session.id);
    ASSERT_EQ(first.sessions->size(), 2u);  // the owner's, newest first
    EXPECT_EQ((*first.sessions)[0].id, newer.session.id);
    EXPECT_EQ((*first.sessions)[1].id, runtime.session.id);
    EXPECT_FALSE(first.events);

    output(runtime, "two");
    framesReach(sink, 2);
    const TerminalFollowRecord& second = sink.records[1];
    // The target is told once per follow, and the list is left out because this output changed
    // nothing in it.
    EXPECT_FALSE(second.targetEpoch || second.targetPosition || second.sessions);
    ASSERT_TRUE(second.events && second.session);
    ASSERT_EQ(second.events->size(), 1u);
    EXPECT_EQ(second.events->front().position, 2u);
    EXPECT_EQ(second.session->position, 2u);

    // Another session's rename is a list change, with nothing about the followed one.
    newer.session.name = "Renamed";
    // The change is to the other session, but the follow waits on the readers of the one it
    // follows, so those are woken. It then looks at the list again and sends just the part that
    // differs.
    access.wakeReaders(runtime);
    framesReach(sink, 3);
    ASSERT_TRUE(sink.records[2].sessions);
    EXPECT_EQ(sink.records[2].sessions->front().name, "Renamed");
    EXPECT_FALSE(sink.records[2].session || sink.records[2].events);

    // A second follow of the same session gets a first record of its own.
    FollowSink again;
    // Two outputs have arrived by now, so this follow starts at position 2 and shares no progress
    // with the first.
    std::future<void> second_follow = start(followOf(runtime), again);
    framesReach(again, 1);
    EXPECT_EQ(again.records[0].targetPosition, 2u);
    EXPECT_TRUE(again.records[0].session && again.records[0].sessions);

    // Ends both follows, which must happen before the two sinks go out of scope.
    access.removeRuntime(runtime.session.id);
    ended(follow);
    ended(second_follow);
}

TEST_F(Follow, SessionsCreatedAtOneMomentAreListedInIdOrder) {
    std::vector<std::string> ids;
    for (int index = 0; index < 4; ++index) {
        TerminalSession session = record();
        session.id = Uuid::random().text();
        ids.push_back(session.id);
        access.addRuntime(session);
    }
    // The records share one creation time, so the id alone decides. The runtimes were added in
    // random id order, and the sorted ids are what the list must show.
    std::sort(ids.begin(), ids.end());
    FollowSink sink;
    // Follows the third id, which also shows that the followed session gets no special place in
    // the list.
    std::future<void> follow = start(followOf(*access.runtime(ids[2])), sink);
    framesReach(sink, 1);
    std::vector<std::string> listed;
    for (const TerminalSession& session : *sink.records[0].sessions)
        listed.push_back(session.id);
    EXPECT_EQ(listed, ids);
    access.removeRuntime(ids[2]);
    ended(follow);
}

TEST_F(Follow, ARecordTakesTheEventsThatFitItsBudget) {
    Runtime& runtime = access.addRuntime(record());
    // The outputs pass the size at which the journal compacts. Its worker runs at a low priority,
    // and the removal at the end waits for it: on a busy machine that wait alone outlasted the
    // follow's time limit. The compaction runs inside the append that starts it instead.
    runtime.journal->compactionWorker = [](std::function<void()> work) { work(); };
    const std::string block(4096, 'x');
    for (int event = 0; event < 1000; ++event)
        output(runtime, block);
    TerminalCommand command = followOf(runtime);
    // Position 0 is just before event 1, the oldest one, so the device is served from the journal
    // with all 1,000 events rather than with a catch-up.
    command.position = 0;

    FollowSink sink;
    std::future<void> follow = start(command, sink);
    // The number of records is not assumed here. The wait ends when the last record closes with
    // event 1000, and the tests for an empty sink and for absent events keep it from reading what
    // is not there.
    access.driveUntil([&] {
        return !sink.records.empty() && sink.records.back().events &&
               sink.records.back().events->back().position == 1000;
    });
    ASSERT_TRUE(sink.records[0].events);
    // An event counts 128 more than its 4,096 bytes of data: 124 of them make 523,776, and one
    // more would make 528,000.
    EXPECT_EQ(sink.records[0].events->size(), 124u);  // 124 x 4,224 fits 524,288; 125 not
    EXPECT_TRUE(sink.records[0].targetEpoch);
    // The counter runs on across the records, so a gap, a repeat or a change of order at a batch
    // border fails. Events are read without a check because the clock stands still and no empty
    // idle record can come between.
    std::uint64_t expected = 1;
    for (const TerminalFollowRecord& batch : sink.records)
        for (const TerminalEvent& event : *batch.events)
            EXPECT_EQ(event.position, expected++);
    // Eight full records bring 8 x 124 = 992 events and the ninth the remaining 8.
    EXPECT_EQ(sink.records.size(), 9u);
    access.removeRuntime(runtime.session.id);
    ended(follow);
}

TEST_F(Follow, AFollowerIsServedFromTheJournalOnlyWhereItJoinsIt) {
    Runtime& runtime = access.addRuntime(record());
    // Events 1 to 3 behind a checkpoint, 4 to 6 retained after reopening.
    for (const char* text : {"a", "b", "c"})
        output(runtime, text);
    runtime.journal->saveCheckpoint();
    for (const char* text : {"d", "e", "f"})
        output(runtime, text);
    const std::string epoch = runtime.journal->epoch();
    // The old journal is closed before the new one opens the same folder. With the assignment
    // alone, the new one would be built while the old still existed.
    runtime.journal.reset();
    runtime.journal =
        std::make_unique<TerminalJournal>(access.sessionFolder(runtime.session.id) / epoch, epoch,
                                          runtime.session.size, access.test.clock());
    // The cases rest on this: events 1 to 3 now exist only inside the checkpoint, and the emulator
    // stands at 6.
    ASSERT_EQ(runtime.journal->events().front().position, 4u);

    struct Case {
        const char* name;
        std::optional<std::string> epoch;
        std::uint64_t position;
        bool streamed;
    };
    // A device at position p needs event p + 1. At 3 it needs event 4, which is retained; at 2 it
    // needs event 3, which is gone. At 6 it needs nothing yet. Position 7 was never reached here,
    // and a position means nothing under another epoch or none.
    const std::vector<Case> cases{
        {"one below the oldest retained event", epoch, 3, true},
        {"two below it", epoch, 2, false},
        {"at the emulator's position", epoch, 6, true},
        {"ahead of the emulator", epoch, 7, false},
        {"another epoch", "other", 6, false},
        {"no epoch", std::nullopt, 6, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TerminalCommand command = followOf(runtime);
        command.epoch = test.epoch;
        command.position = test.position;
        command.noRepair = true;
        FollowSink sink;
        std::future<void> follow = start(command, sink);
        framesReach(sink, 1);
        const TerminalFollowRecord& first = sink.records[0];
        EXPECT_EQ(first.checkpoint.has_value(), !test.streamed);
        // At position 6 there is nothing to send yet, so events are expected only below it.
        if (test.streamed && test.position < 6) {
            ASSERT_TRUE(first.events);
            EXPECT_EQ(first.events->front().position, test.position + 1);
        }
        if (!test.streamed) {
            // The checkpoint stands at the emulator's position, whatever position the device asked
            // from.
            EXPECT_EQ(first.checkpoint->position, 6u);
            EXPECT_EQ(first.checkpoint->epoch, epoch);
        }
        // The runtime serves the next case too, so the follow is ended by switching terminals off
        // instead of removing the session.
        FollowTestAccess::setEnabled(*access.service, false);
        access.wakeReaders(runtime);
        ended(follow);
        FollowTestAccess::setEnabled(*access.service, true);
    }
}

TEST_F(Follow, AnIdleFollowGetsAnEmptyRecordEvery15Seconds) {
    Runtime& runtime = access.addRuntime(record());
    FollowSink sink;
    std::future<void> follow = start(followOf(runtime), sink);
    framesReach(sink, 1);
    // The second round shows that the 15 seconds start again after each idle record.
    for (std::size_t round = 1; round <= 2; ++round) {
        // One millisecond short of 15 seconds nothing may have been sent, so the count still
        // equals the round; the next millisecond brings the record.
        access.test.advance(14'999ms);
        settle();
        EXPECT_EQ(sink.records.size(), round);
        access.test.advance(1ms);
        framesReach(sink, round + 1);
        EXPECT_EQ(sink.records.back(), TerminalFollowRecord{});
    }
    access.removeRuntime(runtime.session.id);
    ended(follow);
}

TEST_F(Follow, AFollowEndsWhenItMayNoLongerBeServed) {
    struct Case {
        const char* name;
        std::function<void(Runtime&)> change;
        std::optional<TerminalFailure> failure;  // none: the stream failed, nothing more is sent
    };
    // A revocation in mid-follow is reported as unavailable, while a follow begun by a revoked
    // owner is refused as forbidden. A rebuilt runtime has the same session id, yet the follow
    // ends with not found because it belongs to the runtime object it began with. In the last case
    // the output forces a send, and that send fails.
    const std::vector<Case> cases{
        {"terminals switched off",
         [&](Runtime& runtime) {
             FollowTestAccess::setEnabled(*access.service, false);
             access.wakeReaders(runtime);
         },
         TerminalFailure::unavailable()},
        {"the owner revoked",
         [&](Runtime& runtime) {
             access.revoke("owner-a");
             access.wakeReaders(runtime);
         },
         TerminalFailure::unavailable()},
        {"the session deleted", [&](Runtime& runtime) { access.removeRuntime(runtime.session.id); },
         TerminalFailure::notFound()},
        {"the runtime rebuilt",
         [&](Runtime& runtime) {
             auto rebuilt = std::make_shared<Runtime>(runtime.session, runtime.client,
                                                      access.sessionFolder(runtime.session.id),
                                                      access.test.clock());
             FollowTestAccess::replaceRuntime(*access.service, rebuilt);
         },
         TerminalFailure::notFound()},
        {"the stream closed", [&](Runtime& runtime) { output(runtime, "more"); }, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Runtime& added = access.addRuntime(record(TerminalProvider::codex));
        // Held here: the follow may hold the last other reference to a runtime taken out.
        const std::shared_ptr<Runtime> held =
            FollowTestAccess::shared(*access.service, added.session.id);
        // Taken from the held pointer, so the follower count can still be read after the service
        // has dropped the runtime.
        Runtime& runtime = *held;
        FollowSink sink;
        // The first frame gets through and the next one fails.
        if (!test.failure) sink.failAt = 1;
        std::future<void> follow = start(followOf(runtime), sink);
        framesReach(sink, 1);
        EXPECT_EQ(runtime.nativeFollowers, 1);
        test.change(runtime);
        ended(follow);
        if (test.failure) {
            ASSERT_EQ(sink.records.size(), 2u);
            EXPECT_EQ(sink.records[1], followErrorRecord(*test.failure));
        } else {
            EXPECT_EQ(sink.records.size(), 1u);
        }
        // The count has to return to zero whichever way the follow ended, also when the stream
        // failed.
        EXPECT_EQ(runtime.nativeFollowers, 0);
        // Undoes what the case may have changed, so that the next follow is not refused from the
        // start.
        FollowTestAccess::setEnabled(*access.service, true);
        unrevoke();
    }
}

class FollowWithReader : public Follow {
  protected:
    // A running agent session whose live reader is a fake, already settled.
    Runtime& agentWithReader() {
        TerminalSession session = record(TerminalProvider::codex);
        session.conversationID = "conversation-1";
        Runtime& runtime = access.addRuntime(session);
        // The file holds a JSON string, hence the inner quotes. Session, file and reader identity
        // have to name the same conversation, as they would for a reader that has settled. The
        // folder exists because addRuntime made it.
        TerminalFiles::writeData(asBytes(std::string_view("\"conversation-1\"")),
                                 access.sessionFolder(session.id) / "conversation.json");
        runtime.nativeIdentity = "conversation-1";
        runtime.nativeReader = reader;
        runtime.nativeReady = true;
        return runtime;
    }

    // The fake answers no query; the follow only suspends and resumes it.
    std::shared_ptr<FakeNativeHistory::Shared> fakes =
        std::make_shared<FakeNativeHistory::Shared>();
    // Declared after the shared state it is built from, since members are initialized in the order
    // of their declaration.
    std::shared_ptr<FakeNativeHistory> reader =
        std::make_shared<FakeNativeHistory>(TerminalNativeHistory::Start{}, fakes);
};

TEST_F(FollowWithReader, ASourceChangedTwiceWithinHalfASecondArrivesOnceWithTheLaterValue) {
    Runtime& runtime = agentWithReader();
    runtime.nativeSource = followSourceAt(1, false);
    FollowSink sink;
    std::future<void> follow = start(followOf(runtime), sink);
    framesReach(sink, 1);
    EXPECT_EQ(sink.records[0].source, followSourceAt(1, false));  // the first collection takes it
    // Starting the follow resumed the reader once; its end must suspend it once.
    EXPECT_EQ(reader->resumes, 1);

    // The clock reads 0 ms at this change, 200 at the second and 499 when nothing may have been
    // sent yet. At 500 a single record brings revision 3. Had the second change started the wait
    // again, the record would come only at 700 ms, and revision 2 is never sent.
    runtime.nativeSource = followSourceAt(2, false);
    access.wakeReaders(runtime);
    access.test.advance(200ms);
    runtime.nativeSource = followSourceAt(3, false);
    access.wakeReaders(runtime);
    access.test.advance(299ms);
    settle();
    EXPECT_EQ(sink.records.size(), 1u);
    access.test.advance(1ms);
    framesReach(sink, 2);
    EXPECT_EQ(sink.records[1].source, followSourceAt(3, false));

    access.removeRuntime(runtime.session.id);
    ended(follow);
    EXPECT_EQ(reader->suspends, 1);
}

TEST_F(FollowWithReader, AnEndedAgentSessionStaysFollowedUntilItsSettledSourceIsSent) {
    Runtime& runtime = agentWithReader();
    // Still indexing, so the source is not settled and more of it is to come.
    runtime.nativeSource = followSourceAt(1, true);
    FollowSink sink;
    std::future<void> follow = start(followOf(runtime), sink);
    framesReach(sink, 1);

    runtime.nativeReady = true;  // as once the reader has reported the agent's activity
    runtime.session.state = FollowedState::exited;
    access.wakeReaders(runtime);
    framesReach(sink, 2);
    EXPECT_EQ(sink.records[1].session->state, FollowedState::exited);
    // An idle record shows that the follow is alive though the agent has exited. A shell session
    // in the same state gets one record and its follow ends.
    access.test.advance(15s);
    framesReach(sink, 3);  // still indexing: kept alive
    EXPECT_EQ(sink.records[2], TerminalFollowRecord{});
    // A wait of zero asks whether the follow has ended without blocking the thread that drives it.
    EXPECT_NE(follow.wait_for(0s), std::future_status::ready);

    // No longer indexing. The follow sends this source and then ends by itself, with no error and
    // without the session being removed.
    runtime.nativeSource = followSourceAt(2, false);
    access.wakeReaders(runtime);
    ended(follow);
    ASSERT_EQ(sink.records.size(), 4u);
    EXPECT_EQ(sink.records[3].source, followSourceAt(2, false));
    EXPECT_FALSE(sink.records[3].error);
}

TEST_F(Follow, AReceiptIsResentWhenItChanges) {
    Runtime& runtime = access.addRuntime(record());
    StoredReceipt stored;
    // The id matches the map key and the requestID of the command below, which is how the follow
    // finds the receipt.
    stored.receipt.id = "R-1";
    runtime.receipts["R-1"] = stored;

    FollowSink plain;
    // Runs beside the other follow without a requestID, to show that receipts go only to a device
    // that asked for one.
    std::future<void> withoutRequest = start(followOf(runtime), plain);
    TerminalCommand command = followOf(runtime);
    command.requestID = "R-1";
    FollowSink sink;
    std::future<void> follow = start(command, sink);
    framesReach(sink, 1);
    framesReach(plain, 1);
    EXPECT_EQ(sink.records[0].receipts, std::vector<TerminalReceipt>{stored.receipt});
    EXPECT_FALSE(plain.records[0].receipts);

    // Changed in place, which wakes nobody, so the readers are woken by hand. The receipt is sent
    // again in full, not as a difference.
    runtime.receipts["R-1"].receipt.state = TerminalReceipt::State::delivered;
    access.wakeReaders(runtime);
    framesReach(sink, 2);
    EXPECT_EQ(sink.records[1].receipts,
              std::vector<TerminalReceipt>{runtime.receipts["R-1"].receipt});
    access.removeRuntime(runtime.session.id);
    ended(follow);
    ended(withoutRequest);
    // Checked after both follows have ended, so records sent later, the last one included, are
    // covered as well.
    for (const TerminalFollowRecord& record : plain.records)
        EXPECT_FALSE(record.receipts);
}

TEST_F(Follow, ACheckpointCatchUpCarriesTheTargetAndThenStreamsOn) {
    Runtime& runtime = access.addRuntime(record());
    output(runtime, "hello from the host");
    FollowSink sink;
    std::future<void> follow;
    const auto copy = phoneCopy(runtime, sink, follow);
    const TerminalFollowRecord& first = sink.records[0];
    ASSERT_TRUE(first.checkpoint);
    EXPECT_TRUE(first.targetEpoch && first.session && first.sessions);
    EXPECT_EQ(first.checkpoint->position, 1u);
    EXPECT_NE(copy->text().find("hello from the host"), std::string::npos);

    // The checkpoint stood at position 1, so the stream must go on with event 2: nothing is lost
    // or sent twice where the two meet.
    output(runtime, " and on");
    framesReach(sink, 2);
    ASSERT_TRUE(sink.records[1].events);
    EXPECT_EQ(sink.records[1].events->front().position, 2u);
    access.removeRuntime(runtime.session.id);
    ended(follow);
}

// A program in a real tmux pane sends the bytes; the screen of the checkpoint a phone receives
// (rows without trailing blanks) and its cursor are what the pane shows.
TEST_F(Follow, TheCheckpointAPhoneReceivesShowsWhatThePaneShows) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Sets a scroll region of rows 4 and 5 and writes into both, so a scroll that wrongly touches
    // the region shows as a missing or moved row.
    const std::string rows45 = "\033[4;5r\033[4;1Hrow4\033[5;1Hrow5";
    // Ten characters from column 75 of 80. The first six fill the row up to column 80; with
    // auto-wrap on, the other four go to the next row, and with it off they stay on the last
    // column. The screen thus shows which setting was in force.
    const std::string wrapped = "\033[1;75Habcdefghij";
    // An octal escape ends after three digits, so \0337 and \0338 are ESC 7 and ESC 8, which save
    // and restore the cursor. Six characters from column 75 leave the cursor in a pending wrap: it
    // has filled column 80, and the next character decides whether the row wraps.
    const std::vector<Case> cases{
        {"index below the region", rows45 + "\033[6;1H\033D\033D\033D"},
        {"next line below the region", rows45 + "\033[6;5H\033E\033E\033E"},
        {"index on the last row", rows45 + "\033[24;3Hlast\033[24;3H\033D"},
        {"restore after a full reset", "\033c\033[?7h\0338" + wrapped},
        {"restore after a soft reset", "\033[!p\033[?7h\0338" + wrapped},
        {"restore keeps auto-wrap", "\033[?7l\0337\033[?7h\0338" + wrapped},
        {"restore keeps auto-wrap off", "\0337\033[?7l\0338" + wrapped},
        {"the alternate screen keeps auto-wrap",
         "\033[?7l\033[?1049h\033[?7h\033[?1049l" + wrapped},
        {"CSI s and u keep auto-wrap", "\033[?7l\033[s\033[?7h\033[u" + wrapped},
        {"a restored pending wrap", "\033[1;75Habcdef\0337\033[H\0338"},
        {"printing after a restored pending wrap", "\033[1;75Habcdef\0337\033[H\0338X"},
        {"column switch", "text\033[5;10r\033[5;5H\033[?3h"},
        {"column switch allowed", "text\033[?40h\033[5;5H\033[?3hX"},
        {"column switch back", "text\033[5;5H\033[?3l"},
        {"column switch keeps the region", "\033[2;3r\033[?3h\033[3;1Ha\r\nb\r\nc\r\nd"},
        {"column switch keeps origin mode", "\033[5;10r\033[?6h\033[?3hX"},
        {"column switch on the alternate screen", "main\033[?1049halt\033[?3h\033[?1049l"},
        // Widths as wcwidth gives them, which tmux and the programs in it count.
        {"victory hand", "✌🏽x"},
        {"index pointing up", "☝🏽x"},
        {"raised hand", "🖐🏽x"},
        {"lone modifiers", " 🏽🏽 then A🏽|"},
        {"thumbs up with a skin tone", "👍🏽x"},
        {"a line edited after a toned emoji", "👍🏽 build ok \r\033[4CFAIL"},
        {"a flag", "🇩🇪x"},
        {"the emoji presentation selector", "❤️x ✌️x"},
        {"a keycap", "1️⃣x #️⃣x"},
        {"wide characters", "中文x ｶﾅ 한글"},
        // tmux joins what follows a joiner to the cell before it, up to the bytes a cell holds.
        {"a sequence joined by a joiner", "👩‍💻x"},
        {"a family", "👨‍👩‍👧‍👦x"},
        {"a flag joined by a joiner", "🏳️‍🌈x"},
        // Where tmux and xterm differ at a pending wrap, the pane is what tmux shows.
        {"backspace from a pending wrap", "\033[1;75Habcdef\b#"},
        {"auto-wrap off at the edge", "\033[?7l\033[1;75Habcdefgh"},
        {"auto-wrap turned off at a pending wrap", "\033[1;75Habcdef\033[?7lXY"},
        {"a wide character at the edge without auto-wrap", "\033[?7l\033[1;80H中x"},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        // The title set last tells when the pane and the journal have taken every byte.
        const std::string done = "done-" + std::to_string(index);
        const std::filesystem::path file = access.folder / ("bytes-" + std::to_string(index));
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // and closed before the pane's cat opens it. Going through a file also keeps the shell
        // from interpreting the bytes.
        std::ofstream(file, std::ios::binary) << c.bytes << "\033]2;" << done << "\007";
        // The sleep keeps the pane open after cat has finished, so its screen can still be
        // captured.
        Runtime& runtime =
            access.registerWithTmux(record(), "cat " + file.string() + "; exec sleep 3600");
        // Each case registers exactly one server, so the number of the case is also the number of
        // its server.
        const testing::TmuxServer& server = access.serverOf(index);
        // A copy, because the runtime may be gone after its removal below while the pane is still
        // being asked.
        const std::string pane = runtime.session.tmuxName();
        const auto ask = [&](std::vector<std::string> arguments) {
            // Puts the target behind the command name: display-message -p becomes display-message
            // -t <session> -p. The list must therefore not be empty.
            arguments.insert(arguments.begin() + 1, {"-t", pane});
            const process::RunResult result = server.run(std::move(arguments));
            return std::string(result.output.begin(), result.output.end());
        };
        // Both sides have to be done, because tmux and the journal take the bytes independently.
        // The journal is checked first, so a tmux process is started only once its title matches.
        // The newline is the one tmux ends its answer with.
        access.driveUntil([&] {
            return runtime.journal->emulator().terminal().terminalTitle == done &&
                   ask({"display-message", "-p", "#{pane_title}"}) == done + "\n";
        });

        FollowSink sink;
        std::future<void> follow;
        const auto phone = phoneCopy(runtime, sink, follow);
        // The tmux server belongs to the fixture and not to the service, so the pane can still be
        // asked after this.
        access.removeRuntime(runtime.session.id);
        ended(follow);

        std::vector<std::string> shown;
        std::istringstream captured(ask({"capture-pane", "-p"}));
        // Drops trailing blanks. In a row of blanks only, find_last_not_of gives npos, and npos +
        // 1 is 0, so the whole row is erased.
        for (std::string row; std::getline(captured, row);)
            shown.push_back(row.erase(row.find_last_not_of(' ') + 1));
        // Brings the capture to the height of the screen, with empty rows for any that are absent,
        // so that the two lists can be compared.
        shown.resize(24);
        EXPECT_EQ(phone->terminal().screenText(), shown);
        const termloom::Buffer& screen = phone->terminal().buffer();
        EXPECT_EQ(std::to_string(screen.x()) + "," + std::to_string(screen.y()) + "\n",
                  ask({"display-message", "-p", "#{cursor_x},#{cursor_y}"}));
    }
}

TEST(FollowCheckpointChunks, ABufferIsCutAtTheChunkLimit) {
    const std::int64_t limit = TerminalFollowCodec::checkpointChunkBytes;
    // At the limit itself one chunk holds everything; one byte more needs a second chunk with that
    // single byte.
    for (const std::int64_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        Bytes compressed(static_cast<std::size_t>(size));
        // Gives 0, 7, 14 and so on, kept to the low eight bits. Neighbouring bytes differ, so a
        // chunk cut one byte off would not compare equal.
        for (std::size_t index = 0; index < compressed.size(); ++index)
            compressed[index] = static_cast<std::uint8_t>(index * 7);
        const TerminalFollowCheckpoint first = FollowTestAccess::checkpointChunk(compressed, 0);
        EXPECT_EQ(first.chunk, Bytes(compressed.begin(), compressed.begin() + limit));
        EXPECT_EQ(first.compressedBytes, size);
        if (size == limit) continue;
        const TerminalFollowCheckpoint second =
            FollowTestAccess::checkpointChunk(compressed, limit);
        EXPECT_EQ(second.offset, limit);
        EXPECT_EQ(second.chunk, Bytes{compressed.back()});
        // Overwrites the two fields that may differ and compares the rest, so the size of the
        // whole buffer and the other shared values must be the same in both chunks.
        TerminalFollowCheckpoint alike = second;
        alike.offset = first.offset;
        alike.chunk = first.chunk;
        EXPECT_EQ(alike, first);
    }
}

TEST_F(Follow, ARepairIsTheDefaultCatchUpAndComesAfterThePendingChanges) {
    // An absent flag and an explicit false must act alike.
    for (const std::optional<bool> noRepair : {std::optional<bool>{}, std::optional<bool>{false}}) {
        Runtime& runtime = access.addRuntime(record());
        output(runtime, "line\r\n");
        TerminalCommand command = followOf(runtime);
        // An epoch the journal does not have, so the device cannot be served from it and needs a
        // catch-up.
        command.epoch = "older";
        command.noRepair = noRepair;
        FollowSink sink;
        std::future<void> follow = start(command, sink);
        framesReach(sink, 2);
        const TerminalFollowRecord& changes = sink.records[0];
        EXPECT_TRUE(changes.targetEpoch && changes.session && changes.sessions);
        // The changes go out in a record of their own, and the repair follows in the next.
        EXPECT_FALSE(changes.repair || changes.checkpoint);
        ASSERT_TRUE(sink.records[1].repair);
        EXPECT_EQ(sink.records[1].repair->position, 1u);
        EXPECT_EQ(sink.records[1].repair->epoch, runtime.journal->epoch());

        output(runtime, "next");
        // The repair covered position 1, so the stream goes on with event 2.
        framesReach(sink, 3);
        ASSERT_TRUE(sink.records[2].events);
        EXPECT_EQ(sink.records[2].events->front().position, 2u);
        access.removeRuntime(runtime.session.id);
        ended(follow);
    }
}

// The scroll-back index is memory for requests at one position: a follow's repair keeps none it
// had to build, one still current serves the repair and stays, and the next output drops it.
TEST_F(Follow, ARepairKeepsNoScrollBackIndexAndTheNextOutputDropsACurrentOne) {
    for (const bool indexed : {false, true}) {
        Runtime& runtime = access.addRuntime(record());
        std::string lines;
        // 200 lines on a screen of 24 rows, so most of them lie in the scroll-back.
        for (int line = 0; line < 200; ++line)
            lines += "row " + std::to_string(line) + "\r\n";
        output(runtime, lines);
        // Builds the index at the present position and leaves it in the runtime. In the other
        // round there is none when the follow begins.
        if (indexed) historyIndex(*runtime.journal, runtime.historyIndex);
        TerminalCommand command = followOf(runtime);
        command.epoch = "older";
        FollowSink sink;
        std::future<void> follow = start(command, sink);
        framesReach(sink, 2);
        ASSERT_TRUE(sink.records[1].repair) << indexed;
        EXPECT_EQ(runtime.historyIndex.has_value(), indexed);
        // An index that is merely present could be out of date; this shows that it still fits the
        // journal's position after the repair.
        EXPECT_EQ(currentHistoryIndex(*runtime.journal, runtime.historyIndex) != nullptr, indexed);

        output(runtime, "next");
        framesReach(sink, 3);
        EXPECT_FALSE(runtime.historyIndex) << indexed;
        access.removeRuntime(runtime.session.id);
        ended(follow);
    }
}

TEST_F(Follow, ARepairThatCannotBePreparedIsRefusedInOneRecord) {
    // A screen of random colours and characters with combining marks, whose working state does
    // not fit a frame even compressed. It goes straight into the host emulator: the journal's
    // files play no part here.
    TerminalSession session = record();
    session.size = TerminalSize{500, 200};
    Runtime& runtime = access.addRuntime(session);
    // The fixed seed gives the same sequence on each run, and so the same screen.
    std::mt19937 random(7);
    // Writes two-byte UTF-8, which is right only from 0x80 to 0x7FF. The characters used lie
    // between 0xC0 and 0x24F and the marks between 0x300 and 0x36F. For example, 0x301 becomes
    // 0xCC 0x81.
    auto appendCharacter = [](std::string& text, char32_t character) {
        text += static_cast<char>(0xC0 | character >> 6);
        text += static_cast<char>(0x80 | (character & 0x3F));
    };
    std::string screen;
    // One row fewer than the screen has, so the drawing stays on it without scrolling.
    for (int cell = 0; cell < 500 * 199; ++cell) {
        // Three bytes of each draw serve as red, green and blue: 0x112233 gives 51;34;17. Colours
        // that hardly ever repeat and random marks leave compression little to work with.
        const auto fg = random(), bg = random();
        screen += "\x1b[38;2;" + std::to_string(fg & 255) + ";" + std::to_string(fg >> 8 & 255) +
                  ";" + std::to_string(fg >> 16 & 255) + ";48;2;" + std::to_string(bg & 255) + ";" +
                  std::to_string(bg >> 8 & 255) + ";" + std::to_string(bg >> 16 & 255) + "m";
        appendCharacter(screen, 0xC0 + random() % 400);
        for (int mark = 0; mark < 4; ++mark)
            appendCharacter(screen, 0x300 + random() % 112);
    }
    const std::size_t chunk = TerminalSessions::outputChunkBytes;
    // A cut may fall inside an escape sequence or a character; the emulator is given the parts in
    // order and carries on across the border.
    for (std::size_t offset = 0; offset < screen.size(); offset += chunk) {
        TerminalEvent drawn;
        // Raised with each part, so the events have consecutive positions and the session's
        // position matches what the emulator has taken.
        drawn.position = ++runtime.session.position;
        const std::string_view part = std::string_view(screen).substr(offset, chunk);
        drawn.data = Bytes(part.begin(), part.end());
        runtime.journal->emulator().apply(drawn);
    }
    TerminalCommand command = followOf(runtime);
    // Without an epoch the device needs a catch-up, and since noRepair is not set that is a
    // repair.
    command.epoch.reset();

    FollowSink sink;
    std::future<void> follow = start(command, sink);
    framesReach(sink, 1);
    // The follow ends by itself; it does not go on without the repair.
    ended(follow);
    ASSERT_EQ(sink.records.size(), 1u);
    const TerminalFollowRecord& refusal = sink.records[0];
    EXPECT_EQ(refusal.error, "The computer could not prepare a repair of this session.");
    EXPECT_EQ(refusal.errorCode, "repair-unavailable");
    // The refusal travels in the same record as the pending changes, so the device still learns
    // the target and the list.
    EXPECT_TRUE(refusal.targetEpoch && refusal.session && refusal.sessions);
    EXPECT_FALSE(refusal.repair);
}

TEST_F(Follow, ACatchUpStopsWhenTheDeviceLosesTheSessionDuringIt) {
    Runtime& runtime = access.addRuntime(record());
    output(runtime, "line\r\n");
    TerminalCommand command = followOf(runtime);
    command.epoch = "older";
    FollowSink sink;
    // The first record alone has a target epoch, so the owner is revoked once, in the middle of
    // that send. No wake is needed: the follow is not waiting, and it has to look again before it
    // sends the repair.
    sink.onFrame = [&](const TerminalFollowRecord& record) {
        if (record.targetEpoch) access.revoke("owner-a");  // while the first frame is sent
    };
    std::future<void> follow = start(command, sink);
    ended(follow);
    ASSERT_EQ(sink.records.size(), 2u);
    // The changes went out, but no repair followed. The second record is the refusal alone.
    EXPECT_FALSE(sink.records[0].repair);
    EXPECT_EQ(sink.records[1], followErrorRecord(TerminalFailure::unavailable()));
}

}  // namespace
}  // namespace corvane::terminal
