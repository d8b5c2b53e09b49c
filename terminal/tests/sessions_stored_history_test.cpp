/*
 * Drives stored-history queries through a session service whose native history readers are fakes,
 * and checks the decoded reply or the kind of failure. A test starts a query and gets a future,
 * and decoded() or failureOf() runs the service until that future is ready. Before a query, tests
 * replace the fakes' manifest, payload or changes function to shape what the index returns.
 * Afterwards they read what the fakes recorded, to see which reader was used and whether it was
 * suspended or stopped. The session's bindings are numbered 1, 2 and 3, and a cursor has to pair
 * such a number with the matching conversation.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "corvane/platform/files.hpp"
#include "corvane/terminal/history_reply.hpp"
#include "native_history_fixture.hpp"

namespace corvane::terminal {

using Access = TerminalSessionsNativeTestAccess;
using Runtime = Access::Runtime;
using Content = TerminalStoredHistoryQuery::Content;
using Cursor = TerminalStoredHistoryCursor;
using FailureKind = TerminalFailure::Kind;

namespace {

// Lies past every sequence and every part, so a cursor holding it means "from the newest item
// backwards".
constexpr std::int64_t storedEnd = std::numeric_limits<std::int64_t>::max();
const std::string conversationA = "0199a1b2-0000-7000-8000-0000000000aa";
const std::string conversationB = "0199a1b2-0000-7000-8000-0000000000bb";

// Text that compresses poorly, so that its length decides the reply's size.
std::string noise(std::size_t length, unsigned seed) {
    // There are 64 characters, so each carries 6 random bits and the text cannot shrink below
    // about three quarters of its length: 24,000 characters still take about 18,000 bytes.
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The fixed seed gives the same text on every run, which keeps the page sizes expected below
    // stable.
    std::mt19937 random(seed);
    std::string text(length, ' ');
    for (char& c : text)
        c = alphabet[random() % alphabet.size()];
    return text;
}

// With an idLength of 0 the id is short. Otherwise it is noise seeded by the sequence, so that the
// ids differ and cannot be compressed against each other.
TerminalSegmentDescriptor descriptor(std::int64_t sequence, std::size_t idLength = 0) {
    TerminalSegmentDescriptor item;
    item.id = idLength ? noise(idLength, static_cast<unsigned>(sequence))
                       : "item-" + std::to_string(sequence);
    item.sequence = sequence;
    item.parts = 1;
    item.version = Bytes(32, 1);
    return item;
}

// A conversation of `count` items answering as the index does: the `limit` nearest to `before`
// on the asked side, in ascending order.
std::function<TerminalNativeHistory::Manifest(std::int64_t, bool, std::int64_t)> conversationOf(
    std::int64_t count, std::size_t idLength = 0) {
    // Captures by value, because the function outlives this call inside the fakes.
    return [count, idLength](std::int64_t before, bool newer, std::int64_t limit) {
        TerminalNativeHistory::Manifest result{"generation-1", 7, {}, true, false};
        std::vector<std::int64_t> sequences;
        for (std::int64_t sequence = 1; sequence <= count; ++sequence)
            if (newer ? sequence > before : sequence < before) sequences.push_back(sequence);
        // With 300 items, a cursor at storedEnd and a limit of 128, first is 172, the index of
        // sequence 173. For newer items after 10, first is 0 and the page is 11 to 138. The limit
        // must not be negative, since it is converted to an unsigned size.
        const std::size_t kept = std::min<std::size_t>(sequences.size(), limit);
        const std::size_t first = newer ? 0 : sequences.size() - kept;
        for (std::size_t index = first; index < first + kept; ++index)
            result.items.push_back(descriptor(sequences[index], idLength));
        return result;
    };
}

// A failed query throws out of here and fails the test, so use failureOf() where a refusal is
// expected.
TerminalHistoryReply decoded(std::future<Bytes>& reply, Access& native) {
    return TerminalHistoryReply::decode(testing::driveUntilReady(native.access.test, reply));
}

// Success gives nullopt, which equals no kind, so a query that wrongly succeeds fails the
// comparison instead of passing unnoticed.
std::optional<FailureKind> failureOf(std::future<Bytes>& reply, Access& native) {
    try {
        testing::driveUntilReady(native.access.test, reply);
    } catch (...) {
        return failureKind(std::current_exception());
    }
    return std::nullopt;
}

}  // namespace

// An enabled service with an agent session bound to A, then B, then A again, now running a
// conversation of its own that has no binding yet: A and B are served by the stored-history
// reader.
struct TerminalSessionsStoredHistoryTest : ::testing::Test {
    // Must stay declared before runtime, whose initializer calls native.agent().
    Access native;
    Runtime& runtime = native.agent();

    TerminalSessionsStoredHistoryTest() {
        native.access.enable();
        // The order of these three calls fixes the binding numbers used by the cursors: A is 1, B
        // is 2 and A again is 3.
        native.bind(runtime, conversationA);
        native.bind(runtime, conversationB);
        native.bind(runtime, conversationA);
        native.name(runtime, "0199a1b2-0000-7000-8000-0000000000cc");  // runs an unbound one
        native.fakes->manifest = conversationOf(3);
    }
    // An empty generation makes no claim about the index, so it is accepted whatever generation
    // the index reports. The reply's source then carries the real one.
    Cursor at(std::uint64_t binding, const std::string& conversation, std::int64_t sequence,
              std::int64_t part, std::string generation = "") const {
        return Cursor{runtime.session.id,    binding,  conversation,
                      std::move(generation), sequence, part};
    }
    // Uses the sequence as the part too, which suits the two ends: 0 lies before the first part
    // and storedEnd after the last.
    Cursor cursor(std::uint64_t binding, const std::string& conversation,
                  std::int64_t sequence = storedEnd, std::string generation = "") const {
        return at(binding, conversation, sequence, sequence, std::move(generation));
    }
};

// Without a cursor the latest binding is chosen, which is 3 for A, even though the session now
// runs a conversation with no binding.
TEST_F(TerminalSessionsStoredHistoryTest, NewestConversationIsSelectedWithCursorsToItsNeighbours) {
    std::future<Bytes> reply =
        native.storedHistory(runtime, TerminalStoredHistoryQuery(Content::segments));
    const TerminalHistoryReply answer = decoded(reply, native);
    ASSERT_TRUE(answer.manifest);
    EXPECT_FALSE(answer.stored);
    EXPECT_TRUE(answer.blocks.empty());
    const TerminalSegmentManifest& manifest = *answer.manifest;
    EXPECT_EQ(manifest.source, cursor(3, conversationA, storedEnd, "generation-1"));
    // The neighbour's cursor starts at its newest end and has no generation, as no reader has been
    // made for B yet.
    EXPECT_EQ(manifest.older, cursor(2, conversationB));  // the previous conversation
    EXPECT_FALSE(manifest.newer);                         // no newer conversation
    EXPECT_EQ(manifest.items.size(), 3u);
    EXPECT_EQ(manifest.revision, 7u);
    EXPECT_TRUE(manifest.coversInterval);
    EXPECT_TRUE(manifest.sourceAvailable);
    EXPECT_EQ(manifest.lower, 1);
    EXPECT_EQ(manifest.upper, 3);
    ASSERT_EQ(native.fakes->made.size(), 1u);
    EXPECT_EQ(native.made(0).start.identity, conversationA);
    EXPECT_EQ(native.made(0).start.binding, 3u);
    EXPECT_EQ(native.made(0).suspends, 1);  // the stored-history reader rests between queries
    EXPECT_EQ(native.fakes->waits.back(), 20.0);

    // An older binding of A pages A, with A's neighbours; B's cursor crosses over to B.
    reply = native.storedHistory(
        runtime, TerminalStoredHistoryQuery(Content::segments, cursor(1, conversationA)));
    EXPECT_EQ(decoded(reply, native).manifest->source.binding, 1u);
    // Sequence 0 together with newer reads B from its first item onwards.
    TerminalStoredHistoryQuery fromStart(Content::prompts, cursor(2, conversationB, 0));
    fromStart.newer = true;
    reply = native.storedHistory(runtime, fromStart);
    const TerminalSegmentManifest crossed = *decoded(reply, native).manifest;
    EXPECT_EQ(crossed.source, cursor(2, conversationB, 0, "generation-1"));
    // All three items come back, yet a prompts query does not claim to cover the interval as the
    // segments query above did.
    EXPECT_FALSE(crossed.coversInterval);
    EXPECT_EQ(crossed.items.size(), 3u);
    EXPECT_FALSE(crossed.older);  // B is the oldest conversation
    // Going on to a newer conversation starts at its beginning, hence sequence 0 rather than
    // storedEnd.
    Cursor intoA = cursor(3, conversationA, 0);
    EXPECT_EQ(crossed.newer, intoA);
    // The second reader made is B's, so the query through binding 1 reused A's reader.
    EXPECT_EQ(native.made(1).start.identity, conversationB);
    EXPECT_TRUE(native.made(0).stopped);  // one stored-history reader at a time
    EXPECT_EQ(runtime.storedHistoryIdentity, conversationB);
}

TEST_F(TerminalSessionsStoredHistoryTest, RefusalsComeBeforeAnyReaderIsMade) {
    Runtime& otherProvider = native.agent(TerminalProvider::claude);
    // The binding is recorded under codex while the session runs claude, so the session has no
    // binding for its own provider.
    native.bind(otherProvider, conversationA, TerminalProvider::codex);
    Runtime& shell = native.access.addRuntime(TerminalSessionsTestAccess::sessionRecord());
    native.access.revoke("owner-b");
    Runtime& revoked = native.agent(TerminalProvider::codex, "owner-b");

    struct Case {
        const char* what;
        Runtime* session;
        std::optional<Cursor> cursor;
        std::string owner;
        FailureKind expected;
    };
    // A valid cursor with just the session changed, so that nothing else can cause the refusal.
    Cursor foreign = cursor(3, conversationA);
    foreign.session = otherProvider.session.id;
    // The shell case also uses the revoked owner and still expects invalid, which pins the order:
    // the kind of session is checked before access. In the first case, number 2 belongs to B but
    // is paired with A.
    const std::vector<Case> cases{
        {"a binding number of another conversation", &runtime, cursor(2, conversationA), "owner-a",
         FailureKind::forbidden},
        {"a cursor of another session", &runtime, foreign, "owner-a", FailureKind::forbidden},
        {"bound only under the other provider", &otherProvider, std::nullopt, "owner-a",
         FailureKind::stale},
        {"another owner", &runtime, std::nullopt, "owner-c", FailureKind::forbidden},
        {"a revoked owner", &revoked, std::nullopt, "owner-b", FailureKind::forbidden},
        {"a shell, even when revoked", &shell, std::nullopt, "owner-b", FailureKind::invalid},
    };
    for (const Case& refused : cases) {
        std::future<Bytes> reply = native.storedHistory(
            *refused.session, TerminalStoredHistoryQuery(Content::segments, refused.cursor),
            refused.owner);
        EXPECT_EQ(failureOf(reply, native), refused.expected) << refused.what;
    }
    EXPECT_TRUE(native.fakes->made.empty());

    // A non-empty generation other than the index's: the index was rebuilt since.
    std::future<Bytes> reply = native.storedHistory(
        runtime,
        TerminalStoredHistoryQuery(Content::segments, cursor(3, conversationA, 9, "generation-0")));
    // This refusal does need a reader, because the generation can be compared only once the index
    // has answered. The reader is suspended afterwards all the same.
    EXPECT_EQ(failureOf(reply, native), FailureKind::stale);
    EXPECT_EQ(native.made(0).suspends, 1);
}

TEST_F(TerminalSessionsStoredHistoryTest, ManifestsKeepTheDescriptorsNearestTheCursor) {
    native.fakes->manifest = conversationOf(300);
    std::future<Bytes> reply =
        native.storedHistory(runtime, TerminalStoredHistoryQuery(Content::segments));
    TerminalSegmentManifest newest = *decoded(reply, native).manifest;
    // A page holds at most 128 descriptors, so the newest of 300 start at 300 - 128 + 1 = 173.
    ASSERT_EQ(newest.items.size(), 128u);
    EXPECT_EQ(newest.items.front().sequence, 173);
    EXPECT_EQ(newest.items.back().sequence, 300);
    // Part 0 comes before every part of item 173, so the next older page ends at 172 and repeats
    // nothing.
    EXPECT_EQ(newest.older, at(3, conversationA, 173, 0, "generation-1"));
    EXPECT_FALSE(newest.newer);
    EXPECT_EQ(newest.lower, 173);
    EXPECT_EQ(newest.upper, 300);

    TerminalStoredHistoryQuery onward(Content::segments, cursor(3, conversationA, 10));
    onward.newer = true;
    reply = native.storedHistory(runtime, onward);
    TerminalSegmentManifest later = *decoded(reply, native).manifest;
    ASSERT_EQ(later.items.size(), 128u);
    EXPECT_EQ(later.items.front().sequence, 11);
    EXPECT_EQ(later.older, at(3, conversationA, 11, 0, "generation-1"));
    // The last item is 11 + 127 = 138. The part storedEnd lies after all its parts, so the next
    // newer page starts at 139.
    EXPECT_EQ(later.newer, at(3, conversationA, 138, storedEnd, "generation-1"));

    // While the log is still being scanned: nothing yet, and the device asks again from here.
    native.fakes->manifest = [](std::int64_t, bool, std::int64_t) {
        return TerminalNativeHistory::Manifest{"generation-1", 7, {}, false, true};
    };
    for (const bool newer : {false, true}) {
        TerminalStoredHistoryQuery query(Content::segments, cursor(3, conversationA, 50));
        query.newer = newer;
        reply = native.storedHistory(runtime, query);
        const TerminalSegmentManifest pending = *decoded(reply, native).manifest;
        EXPECT_TRUE(pending.items.empty());
        EXPECT_TRUE(pending.indexing);
        EXPECT_FALSE(pending.sourceAvailable);
        // The cursor on the asked side equals the source, so following it repeats the same query.
        // The other side stays empty, and the interval is the single point 50.
        EXPECT_EQ(newer ? pending.newer : pending.older, pending.source);
        EXPECT_FALSE(newer ? pending.older : pending.newer);
        EXPECT_EQ(pending.lower, 50);
        EXPECT_EQ(pending.upper, 50);
    }
}

// Replies over 716,800 encoded bytes are halved, keeping what lies nearest the cursor.
TEST_F(TerminalSessionsStoredHistoryTest, OversizedRepliesAreHalvedUntilTheyFit) {
    // At about 18,000 bytes an id, 64 items need some 1,152,000 bytes and 32 need some 576,000, so
    // halving stops at 32.
    native.fakes->manifest = conversationOf(128, 24'000);
    std::future<Bytes> reply =
        native.storedHistory(runtime, TerminalStoredHistoryQuery(Content::segments));
    const Bytes bytes = testing::driveUntilReady(native.access.test, reply);
    EXPECT_LE(bytes.size(), 716'800u);
    const TerminalSegmentManifest manifest = *TerminalHistoryReply::decode(bytes).manifest;
    ASSERT_EQ(manifest.items.size(), 32u);  // 128 and 64 do not fit
    EXPECT_EQ(manifest.items.front().sequence, 97);
    EXPECT_EQ(manifest.items.back().sequence, 128);
    EXPECT_EQ(manifest.older, at(3, conversationA, 97, 0, "generation-1"));

    native.fakes->payload = [](const std::vector<std::string>&, std::int64_t) {
        TerminalNativeHistory::Payload result{"generation-1", 7, {}, true, false};
        for (std::int64_t sequence = 4; sequence <= 6; ++sequence) {
            TerminalStoredHistoryPiece piece;
            piece.sequence = sequence;
            // Sequences 4, 5 and 6 carry parts 1, 2 and 3 of an item with four parts.
            piece.part = sequence - 3;
            piece.parts = 4;
            piece.item = TerminalSemanticItem("item", TerminalSemanticItem::Kind::answer,
                                              noise(400'000, static_cast<unsigned>(sequence)));
            result.page.pieces.push_back(piece);
        }
        return result;
    };
    TerminalStoredHistoryQuery payload(Content::payload, cursor(3, conversationA, 0));
    payload.items = std::vector<std::string>{"item"};
    reply = native.storedHistory(runtime, payload);
    const TerminalStoredHistoryPage page = *decoded(reply, native).stored;
    // Three texts take at least about 900,000 bytes, and half of three rounds down to one piece.
    ASSERT_EQ(page.pieces.size(), 1u);
    EXPECT_EQ(page.pieces[0].sequence, 4);
    // Names the first piece that was dropped: sequence 5, which is part 5 - 3 = 2.
    EXPECT_EQ(page.next, at(3, conversationA, 5, 2, "generation-1"));
    EXPECT_EQ(page.source, cursor(3, conversationA, 0, "generation-1"));

    // A change page that cannot be halved any further, still too large.
    native.fakes->changes = [](std::uint64_t) {
        TerminalNativeHistory::Changes result{"generation-1", {}, true, false};
        // One id of 1,200,000 characters takes at least about 900,000 bytes. A single item leaves
        // nothing to halve, so the query fails instead of sending an oversized reply.
        result.page.items = {descriptor(1, 1'200'000)};
        result.page.revisions = {3};
        result.page.revision = 3;
        return result;
    };
    TerminalStoredHistoryQuery changes(Content::changes, cursor(3, conversationA, 0));
    changes.since = 0;
    reply = native.storedHistory(runtime, changes);
    EXPECT_EQ(failureOf(reply, native), FailureKind::storage);
}

TEST_F(TerminalSessionsStoredHistoryTest, QueriesCheckTheirArgumentsAndAccessAfterEveryWait) {
    // The arguments are checked once the reader is there, which then rests again.
    std::future<Bytes> reply = native.storedHistory(
        runtime, TerminalStoredHistoryQuery(Content::changes, cursor(3, conversationA, 0)));
    // A changes query needs its since value, which is left out here.
    EXPECT_EQ(failureOf(reply, native), FailureKind::invalid);
    ASSERT_EQ(native.fakes->made.size(), 1u);
    EXPECT_EQ(native.made(0).suspends, 1);

    // Terminals turned off while the live reader waits for its scan: the demand is given back.
    native.name(runtime, conversationA);
    native.beginTranscript(runtime);
    native.fakes->queriesHeld.emplace();
    const std::size_t asked = native.fakes->waits.size();
    reply = native.storedHistory(runtime, TerminalStoredHistoryQuery(Content::segments));
    // Access must be withdrawn only after the query has reached the reader, or an earlier check
    // would refuse it and the one after the wait would go untested.
    native.settleUntil([&] { return native.fakes->waits.size() > asked; });
    ASSERT_TRUE(runtime.nativeReader);
    EXPECT_EQ(runtime.nativeDemand, 1);
    // With the transcript ended, the query is the reader's one remaining user.
    native.endTranscript(runtime);
    FakeNativeHistory& live = native.fake(runtime.nativeReader);
    EXPECT_EQ(live.suspends, 0);  // still in use by the query
    native.setEnabled(false);
    native.fakes->queriesHeld->complete({});
    EXPECT_EQ(failureOf(reply, native), FailureKind::forbidden);
    EXPECT_EQ(runtime.nativeDemand, 0);
    EXPECT_EQ(live.suspends, 1);
    // Both are put back so that neither can cause the next refusal.
    native.setEnabled(true);
    native.fakes->queriesHeld.reset();

    // The owner revoked while the bindings journal is read.
    std::optional<files::FileDescriptor> lock =
        files::tryLockExclusively(native.folder(runtime) / "history" / "bindings.lock");
    ASSERT_TRUE(lock);
    const std::size_t queries = native.fakes->waits.size();
    reply = native.storedHistory(runtime, TerminalStoredHistoryQuery(Content::segments));
    native.settle();
    native.access.revoke("owner-a");
    // Released only after the revocation, so the query resumes with access already gone. It must
    // then fail before asking a reader, and the count of waits stays the same.
    lock.reset();
    EXPECT_EQ(failureOf(reply, native), FailureKind::forbidden);
    EXPECT_EQ(native.fakes->waits.size(), queries);
    EXPECT_EQ(runtime.nativeDemand, 0);
}

}  // namespace corvane::terminal
