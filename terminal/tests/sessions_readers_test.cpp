/*
 * Checks which history reader a session uses for its agent's conversation, and in which order
 * readers are made, started, suspended and stopped. The fixture records numbered bindings and
 * names the current conversation in the session's folder; beginning a transcript or refreshing
 * reads both and makes a reader where one is needed. Readers are fakes kept in creation order,
 * whose reports the test publishes by hand and whose stop it can hold back. After publishing,
 * settle has to run before the runtime shows the result. Readers of one conversation follow each
 * other, while those of different conversations may overlap.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/platform/files.hpp"
#include "native_history_fixture.hpp"

namespace corvane::terminal {

using Access = TerminalSessionsNativeTestAccess;
using Runtime = Access::Runtime;

namespace {

const std::string conversationX = "0199a1b2-0000-7000-8000-00000000000a";
const std::string conversationY = "0199a1b2-0000-7000-8000-00000000000b";

// Only conversation and revision vary, so these two decide whether sources are equal. The binding
// stays 1 even where the reader was started with binding 3, and the runtime keeps the source as
// published.
TerminalTranscriptSource sourceOf(const std::string& conversation, std::uint64_t revision) {
    TerminalTranscriptSource source;
    source.conversation = conversation;
    source.binding = 1;
    source.generation = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    source.revision = revision;
    return source;
}

TerminalNativeActivity activityAt(double seconds, bool working = true) {
    TerminalNativeActivity activity;
    activity.working = working;
    activity.at = ReferenceDate{seconds};
    return activity;
}

}  // namespace

TEST(TerminalSessionsReadersTest, LiveReaderReadsTheNewestBindingOfTheSessionsProvider) {
    Access native;
    Runtime& unnamed = native.agent();
    native.beginTranscript(unnamed);
    EXPECT_TRUE(unnamed.nativeReady);  // no conversation yet: nothing to wait for
    EXPECT_TRUE(native.refresh(unnamed).unchanged);

    Runtime& runtime = native.agent();
    // Bindings are numbered from 1 in the order they are made: X gets 1, Y gets 2 and X again 3.
    // The reader for X must start with 3, the newest of its own.
    native.bind(runtime, conversationX);
    native.bind(runtime, conversationY);
    native.bind(runtime, conversationX);
    native.name(runtime, conversationX);
    native.beginTranscript(runtime);
    ASSERT_EQ(native.fakes->made.size(), 1u);
    EXPECT_EQ(native.made(0).start.identity, conversationX);
    EXPECT_EQ(native.made(0).start.binding, 3u);
    EXPECT_EQ(native.made(0).start.indexFolder, native.folder(runtime) / "history");
    EXPECT_EQ(runtime.nativeReader.get(), native.fakes->made[0].get());
    EXPECT_EQ(runtime.nativeFollowers, 1);
    EXPECT_FALSE(runtime.nativeReady);
    native.made(0).publishSource(sourceOf(conversationX, 4));
    native.settle();
    EXPECT_FALSE(runtime.nativeReady);  // a source alone settles nothing
    EXPECT_EQ(runtime.nativeSource, sourceOf(conversationX, 4));
    // An activity report settles the reader even when it is empty; ready does not mean that an
    // activity exists.
    native.made(0).publishActivity(std::nullopt);
    native.settle();
    EXPECT_TRUE(runtime.nativeReady);

    // Bound only under the other provider: no reader, nothing to wait for, and the journal is not
    // read again while the conversation stays the same.
    Runtime& other = native.agent(TerminalProvider::claude);
    native.bind(other, conversationX, TerminalProvider::codex);
    native.name(other, conversationX);
    native.beginTranscript(other);
    EXPECT_EQ(native.fakes->made.size(), 1u);
    EXPECT_TRUE(other.nativeReady);
    // The identity is stored although there is no reader, so that the next refresh can compare it
    // with the named conversation and stop there.
    EXPECT_EQ(other.nativeIdentity, conversationX);
    const Access::TranscriptRefresh again = native.refresh(other);
    EXPECT_TRUE(again.unchanged);
    EXPECT_FALSE(again.suspended);
}

TEST(TerminalSessionsReadersTest, AnotherConversationReplacesTheLiveReader) {
    Access native;
    Runtime& runtime = native.agent();
    native.bind(runtime, conversationX);
    native.bind(runtime, conversationY);
    native.name(runtime, conversationX);
    native.beginTranscript(runtime);
    // The fakes are held by pointer, so this reference stays valid when more readers are added to
    // the list.
    FakeNativeHistory& x = native.made(0);
    x.publishSource(sourceOf(conversationX, 1));
    x.publishActivity(activityAt(10));
    native.settle();
    ASSERT_TRUE(runtime.nativeReady);
    // An equal activity changes nothing once settled, but settles a reader that is not ready.
    std::future<void> woken =
        native.access.waitForChange(runtime.session.id, std::chrono::hours(1));
    x.publishActivity(activityAt(10));
    native.settle();
    EXPECT_NE(woken.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // Set by hand to show that the ready flag decides: the same activity now settles the reader
    // and wakes the waiter, which it did not do before.
    runtime.nativeReady = false;
    x.publishActivity(activityAt(10));
    native.settle();
    EXPECT_TRUE(runtime.nativeReady);
    EXPECT_EQ(woken.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    // Reports carry the generation of the reader they come from. Replacing the reader raises it by
    // one, so a late report stamped with the old number can be told apart and dropped.
    const std::uint64_t generation = runtime.nativeGeneration;
    // Must be set before the refresh, which retires X at once; its stop then stays open until the
    // test completes it.
    x.stopHeld.emplace();
    native.name(runtime, conversationY);
    const Access::TranscriptRefresh refresh = native.refresh(runtime);
    EXPECT_FALSE(refresh.unchanged);
    EXPECT_TRUE(refresh.suspended);
    ASSERT_EQ(native.fakes->made.size(), 2u);
    FakeNativeHistory& y = native.made(1);
    EXPECT_EQ(y.start.identity, conversationY);
    EXPECT_EQ(x.cancels, 1);
    EXPECT_EQ(runtime.nativeGeneration, generation + 1);
    EXPECT_FALSE(runtime.nativeSource);
    EXPECT_FALSE(runtime.nativeActivity);
    EXPECT_FALSE(runtime.nativeReady);

    // X's reports no longer reach the session: those it sends now, and those stamped with its
    // generation that arrive late.
    x.publishActivity(activityAt(20));
    x.publishSource(sourceOf(conversationX, 2));
    native.settle();
    // Hands the report straight to the session, past the reader, so the generation check alone has
    // to refuse it.
    native.receivedActivity(runtime, activityAt(30), generation);
    EXPECT_FALSE(runtime.nativeActivity);
    EXPECT_FALSE(runtime.nativeSource);
    EXPECT_FALSE(runtime.nativeReady);
    y.publishActivity(activityAt(40));
    native.settle();
    EXPECT_TRUE(runtime.nativeReady);
    EXPECT_EQ(runtime.nativeActivity, activityAt(40));

    // Back to X while the first reader of X still stops: the new one starts after it.
    native.name(runtime, conversationX);
    native.refresh(runtime);
    ASSERT_EQ(native.fakes->made.size(), 3u);
    FakeNativeHistory& x2 = native.made(2);
    native.settle();
    // Created at once, but its start waits for the first reader of X; two readers would otherwise
    // be open on one conversation.
    EXPECT_FALSE(x2.started);
    x.stopHeld->complete({});
    native.settle();
    EXPECT_TRUE(x2.started);
    // A stop is listed when it is finished, not when it is asked for: Y was replaced after X, yet
    // its stop comes first because only X's was held. Y also started before X had stopped, as
    // different conversations do not wait for each other.
    EXPECT_EQ(native.fakes->events,
              (std::vector<std::string>{"start " + conversationX, "start " + conversationY,
                                        "stop " + conversationY, "stop " + conversationX,
                                        "start " + conversationX}));
}

TEST(TerminalSessionsReadersTest, RetirementsOfOneConversationFinishInOrder) {
    Access native;
    Runtime& runtime = native.agent();
    auto reader = [&](const std::string& identity) {
        TerminalNativeHistory::Start start;
        start.identity = identity;
        return std::make_shared<FakeNativeHistory>(start, native.fakes);
    };
    auto first = reader(conversationX);
    auto second = reader(conversationX);
    first->stopHeld.emplace();
    std::optional<TerminalNativeHistory::Finished> firstDone;
    std::optional<TerminalNativeHistory::Finished> secondDone;
    native.onStrand([&] {
        firstDone = native.retire(runtime, first, conversationX);
        secondDone = native.retire(runtime, second, conversationX);
    });
    native.settle();
    EXPECT_FALSE(second->stopped);  // waits for the first
    // closeReaders waits for what is still retiring, and leaves an entry replaced meanwhile.
    std::future<void> closed = native.spawnCloseReaders(runtime);
    native.settle();
    EXPECT_NE(closed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto third = reader(conversationX);
    third->stopHeld.emplace();
    TerminalNativeHistory::Finished thirdDone;
    // Retiring a third reader replaces the entry for X that closeReaders is already waiting for.
    native.onStrand([&] { thirdDone = native.retire(runtime, third, conversationX); });
    first->stopHeld->complete({});
    testing::driveUntilReady(native.access.test, closed);
    EXPECT_TRUE(second->stopped);
    EXPECT_TRUE(secondDone->completed());
    ASSERT_TRUE(runtime.retiringReaders.contains(conversationX));
    // closeReaders may remove only the entry it waited for. Taking out the third's as well would
    // let a new reader of X start before the third has stopped.
    EXPECT_TRUE(runtime.retiringReaders.at(conversationX) == thirdDone);
    third->stopHeld->complete({});
    native.settle();
}

TEST(TerminalSessionsReadersTest, StoredHistoryReaderOfTheNewLiveConversationStopsFirst) {
    Access native;
    Runtime& runtime = native.agent();
    native.bind(runtime, conversationX);
    native.bind(runtime, conversationY);
    native.name(runtime, conversationX);
    native.beginTranscript(runtime);
    Access::Binding y{2, TerminalProvider::codex, conversationY, runtime.session.epoch, {}};
    std::future<std::shared_ptr<TerminalNativeHistory>> stored =
        native.storedHistoryReader(runtime, y);
    std::shared_ptr<TerminalNativeHistory> storedY =
        testing::driveUntilReady(native.access.test, stored);
    EXPECT_EQ(native.fake(storedY).start.binding, 2u);
    EXPECT_EQ(runtime.storedHistoryIdentity, conversationY);
    // Asked again, the same reader, whatever binding it was asked with.
    Access::Binding y9 = y;
    // Stored-history readers are found by conversation, not by binding number: asking with 9
    // returns the reader started with 2.
    y9.sequence = 9;
    stored = native.storedHistoryReader(runtime, y9);
    EXPECT_EQ(testing::driveUntilReady(native.access.test, stored), storedY);
    // The live conversation is not the stored-history reader's.
    Access::Binding x{1, TerminalProvider::codex, conversationX, runtime.session.epoch, {}};
    stored = native.storedHistoryReader(runtime, x);
    try {
        // The refusal comes through the future, not from the call, which is why only the wait
        // stands inside the try block.
        testing::driveUntilReady(native.access.test, stored);
        ADD_FAILURE() << "the live conversation got a stored-history reader";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::stale);
    }

    native.fake(storedY).stopHeld.emplace();
    native.name(runtime, conversationY);
    native.refresh(runtime);
    EXPECT_FALSE(runtime.storedHistoryReader);
    EXPECT_FALSE(runtime.storedHistoryIdentity);
    ASSERT_EQ(native.fakes->made.size(), 3u);
    FakeNativeHistory& liveY = native.made(2);
    EXPECT_EQ(liveY.start.identity, conversationY);
    native.settle();
    EXPECT_FALSE(liveY.started);
    native.fake(storedY).stopHeld->complete({});
    native.settle();
    EXPECT_TRUE(liveY.started);
    EXPECT_EQ(native.fakes->events.back(), "start " + conversationY);
}

TEST(TerminalSessionsReadersTest, LiveReaderIsSuspendedOnlyWhenNobodyUsesIt) {
    Access native;
    Runtime& runtime = native.agent();
    native.bind(runtime, conversationX);
    native.name(runtime, conversationX);
    native.beginTranscript(runtime);
    FakeNativeHistory& reader = native.made(0);
    reader.publishActivity(activityAt(1));
    native.settle();
    native.beginTranscript(runtime);  // a second follower changes nothing
    EXPECT_TRUE(runtime.nativeReady);
    EXPECT_EQ(reader.resumes, 0);
    EXPECT_EQ(runtime.nativeFollowers, 2);

    // Followers and demands are counted apart, and the reader is suspended once both counts are 0:
    // two followers end below without effect because one demand is left.
    EXPECT_EQ(native.beginDemand(runtime, conversationX).get(), &reader);
    EXPECT_EQ(runtime.nativeDemand, 1);
    // A refused demand is not counted, so it must not be ended either; an extra end would lower
    // the count held by someone else.
    EXPECT_EQ(native.beginDemand(runtime, conversationY), nullptr);  // neither live nor named
    EXPECT_EQ(runtime.nativeDemand, 1);
    native.endTranscript(runtime);
    native.endTranscript(runtime);
    EXPECT_EQ(reader.suspends, 0);  // the demand still uses it
    native.endDemand(runtime);
    EXPECT_EQ(reader.suspends, 1);
    native.endTranscript(runtime);  // already 0: stays 0, suspends again
    EXPECT_EQ(runtime.nativeFollowers, 0);
    EXPECT_EQ(reader.suspends, 2);
    // A demand borrows the suspended reader without resuming it; the next follower resumes it.
    EXPECT_EQ(native.beginDemand(runtime, conversationX).get(), &reader);
    native.endDemand(runtime);
    EXPECT_EQ(reader.resumes, 0);
    native.beginTranscript(runtime);
    EXPECT_EQ(reader.resumes, 1);
    // Resuming clears ready: the session waits for a fresh report, although the reader had
    // reported before it was suspended.
    EXPECT_FALSE(runtime.nativeReady);

    // A session without an agent: the conversation named in its folder is not picked up, and no
    // count, identity or reader results.
    Runtime& shell = native.access.addRuntime(TerminalSessionsTestAccess::sessionRecord());
    native.name(shell, conversationX);
    native.beginTranscript(shell);
    EXPECT_EQ(native.beginDemand(shell, conversationX), nullptr);
    native.endTranscript(shell);
    EXPECT_EQ(shell.nativeFollowers, 0);
    EXPECT_EQ(shell.nativeDemand, 0);
    EXPECT_FALSE(shell.nativeIdentity);
    EXPECT_EQ(native.fakes->made.size(), 1u);
}

// The bindings journal's lock may be held for seconds by another process: the refresh waits for
// it off the strand, and acts on what "conversation.json" names once the journal is read.
TEST(TerminalSessionsReadersTest, RefreshReadsTheJournalOffTheStrand) {
    Access native;
    Runtime& runtime = native.agent();
    native.bind(runtime, conversationX);
    native.bind(runtime, conversationY);
    native.name(runtime, conversationX);
    std::optional<files::FileDescriptor> lock =
        files::tryLockExclusively(native.folder(runtime) / "history" / "bindings.lock");
    ASSERT_TRUE(lock);
    std::future<void> begun = native.spawnBeginTranscript(runtime);
    native.settle();
    // This call needs the strand as well, and would not return if the refresh were waiting for the
    // lock there.
    EXPECT_EQ(native.run(native.service.sessionCounts()).running, 1);  // the strand is free
    EXPECT_NE(begun.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // Changed while the read is blocked: X was named when it began, Y when the lock is released,
    // so the reader is made for Y with binding 2.
    native.name(runtime, conversationY);
    lock.reset();
    testing::driveUntilReady(native.access.test, begun);
    ASSERT_EQ(native.fakes->made.size(), 1u);
    EXPECT_EQ(native.made(0).start.identity, conversationY);
    EXPECT_EQ(native.made(0).start.binding, 2u);
    EXPECT_EQ(runtime.nativeIdentity, conversationY);

    // A session removed while its journal was read gets no reader: nothing would close it.
    Runtime& removed = native.agent();
    native.bind(removed, conversationX);
    lock = files::tryLockExclusively(native.folder(removed) / "history" / "bindings.lock");
    ASSERT_TRUE(lock);
    // Keeps the runtime alive after its removal, so that its fields can still be looked at.
    std::shared_ptr<Runtime> kept = native.shared(removed);
    begun = native.spawnBeginTranscript(removed);
    native.settle();
    native.access.removeRuntime(kept->session.id);
    lock.reset();
    testing::driveUntilReady(native.access.test, begun);
    EXPECT_EQ(native.fakes->made.size(), 1u);
    EXPECT_FALSE(kept->nativeReader);
}

TEST(TerminalSessionsReadersTest, ResetDiscardsTheIndexFilesAndRemakesTheReader) {
    const std::string digits(64, 'c');
    // The flag says whether a reset deletes the file. The names that match have exactly 64
    // lower-case characters after native-, then .sqlite, alone or with the endings of the two
    // files SQLite keeps beside it; 63 characters or upper case do not match. The last name is a
    // file of its own only where file names are case-sensitive.
    const std::vector<std::pair<std::string, bool>> files{
        {"native-" + digits + ".sqlite", true},
        {"native-" + digits + ".sqlite-wal", true},
        {"native-" + digits + ".sqlite-shm", true},
        {"native-" + std::string(63, 'c') + ".sqlite", false},
        {"native-" + std::string(64, 'C') + ".sqlite", false},
    };
    Access native;
    Runtime& runtime = native.agent();
    native.bind(runtime, conversationX);
    native.bind(runtime, conversationY);
    native.name(runtime, conversationX);
    const std::filesystem::path history = native.folder(runtime) / "history";
    for (const auto& [name, derived] : files)
        std::ofstream(history / name) << "x";
    native.beginTranscript(runtime);
    FakeNativeHistory& live = native.made(0);
    Access::Binding y{2, TerminalProvider::codex, conversationY, runtime.session.epoch, {}};
    std::future<std::shared_ptr<TerminalNativeHistory>> stored =
        native.storedHistoryReader(runtime, y);
    FakeNativeHistory& storedY = native.fake(testing::driveUntilReady(native.access.test, stored));
    // Only the live reader is held back. The files must stay until the last reader has stopped, so
    // one open stop is enough to keep them.
    live.stopHeld.emplace();
    std::future<void> woken =
        native.access.waitForChange(runtime.session.id, std::chrono::hours(1));

    std::future<void> reset = native.resetDerivedHistory(runtime);
    native.settle();
    EXPECT_TRUE(runtime.resettingHistory);
    EXPECT_TRUE(std::filesystem::exists(history / files[0].first));  // readers still stopping
    // No reader is lent out during a reset, as it would be on its way to being stopped.
    EXPECT_EQ(native.beginDemand(runtime, conversationX), nullptr);
    live.stopHeld->complete({});
    testing::driveUntilReady(native.access.test, reset);
    EXPECT_TRUE(live.stopped);
    EXPECT_TRUE(storedY.stopped);
    for (const auto& [name, derived] : files)
        EXPECT_EQ(std::filesystem::exists(history / name), !derived) << name;
    EXPECT_TRUE(std::filesystem::exists(history / "bindings.jsonl"));
    EXPECT_FALSE(runtime.resettingHistory);
    // Live X, stored Y, and the new reader of X. The stored-history reader is not remade; it waits
    // to be asked for.
    ASSERT_EQ(native.fakes->made.size(), 3u);
    EXPECT_EQ(runtime.nativeReader.get(), native.fakes->made[2].get());
    EXPECT_EQ(native.made(2).start.identity, conversationX);
    EXPECT_FALSE(runtime.storedHistoryReader);
    EXPECT_EQ(woken.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    // A runtime replaced while its readers stopped: stale, and its files stay.
    for (const auto& [name, derived] : files)
        std::ofstream(history / name) << "x";
    native.made(2).stopHeld.emplace();
    std::shared_ptr<Runtime> replaced = native.shared(runtime);
    reset = native.resetDerivedHistory(runtime);
    native.settle();
    TerminalSession session = runtime.session;
    native.access.eraseRuntimeWithoutWaking(session.id);
    Runtime& successor = native.access.addRuntime(session);
    native.made(2).stopHeld->complete({});
    try {
        testing::driveUntilReady(native.access.test, reset);
        ADD_FAILURE() << "the reset of a replaced runtime succeeded";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::stale);
    }
    // The session now belongs to the successor, so even the derived files stay.
    for (const auto& [name, derived] : files)
        EXPECT_TRUE(std::filesystem::exists(history / name)) << name;
    // The flag is cleared on failure too, but no reader is made for either runtime.
    EXPECT_FALSE(replaced->resettingHistory);
    EXPECT_FALSE(replaced->nativeReader);
    EXPECT_EQ(native.fakes->made.size(), 3u);
    EXPECT_FALSE(successor.nativeReader);
}

}  // namespace corvane::terminal
