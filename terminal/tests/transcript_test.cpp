/*
 * Checks the transcript model by building small transcripts by hand, running one operation on a
 * copy and comparing the outcome with an expected transcript through operator==. Most tests are
 * tables: a case names a start state, a call and an edit that turns the start into the
 * expectation, and a loop adds the mutation count that a changing call must leave. The sections
 * follow the data: a source sets the marker, manifests and change feeds build runs and items,
 * pages bring parts that assemble into text, and the stored form carries runs into another
 * transcript. The builders share one session, conversation and generation by default, so a test
 * spells out just the values that differ. The printers at the top serve failing comparisons and
 * must stay in the namespace of the types they print, where the test library looks them up.
 */
#include "corvane/terminal/transcript.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <ostream>

#include "corvane/platform/process.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/transcript_layout.hpp"

namespace corvane::terminal {

// Transcripts print as their contents, so that a failing comparison shows what differs.
void PrintTo(const TerminalTranscript::Edge& edge, std::ostream* out) {
    // Indexed by the numeric value of edge.kind, so the names must stand in the order of that
    // enumeration, and a new kind needs a name here before it can be printed.
    static constexpr const char* names[] = {"more", "crossing", "closed"};
    *out << names[static_cast<int>(edge.kind)];
    // A closed edge has no position to show, so its name stands alone. For the others, substr(34)
    // keeps the last two characters of a 36-character generation, such as 01 for generationA; a
    // generation shorter than 34 characters would make substr throw.
    if (!edge.isClosed())
        *out << "(" << edge.cursor.binding << " " << edge.cursor.conversation << " "
             << edge.cursor.generation.substr(34) << " " << edge.cursor.sequence << "/"
             << edge.cursor.part << ")";
}

// Prints one fact per line with nesting by indentation, so that two long transcripts can be
// compared by eye. Flags are written just when they depart from the usual state, which keeps
// ordinary output short.
void PrintTo(const TerminalTranscript& transcript, std::ostream* out) {
    *out << "mutation " << transcript.mutation;
    // A transcript that has received no source has no marker; leaving the words out tells that
    // apart from a marker at revision 0.
    if (transcript.marker)
        *out << ", marker " << transcript.marker->binding << "@" << transcript.marker->revision;
    // The map's key and the conversation's own source are both at hand here, but just the key is
    // printed as the binding. A source whose binding differs from its key would not show in this
    // line.
    for (const auto& [binding, c] : transcript.conversations) {
        *out << "\n  binding " << binding << " " << c.source.conversation << " "
             << c.source.generation.substr(34) << " " << c.source.sequence << "/" << c.source.part
             << (c.indexing ? " indexing" : "") << (c.sourceAvailable ? "" : " unavailable");
        // A run prints as its inclusive bounds, its revision and then the edge on either side, for
        // example "run 1...10 r7 closed more(...)".
        for (const auto& run : c.runs) {
            *out << "\n    run " << run.lower << "..." << run.upper << " r" << run.revision << " ";
            PrintTo(run.before, out);
            *out << " ";
            PrintTo(run.after, out);
        }
        *out << "\n    order";
        // The order list is printed separately from the items, so an entry without an item, or an
        // item without an entry, can be seen in a failure.
        for (const auto& entry : c.order)
            *out << " " << entry.sequence << ":" << entry.id;
        // Sorting by id makes the output independent of how the items container iterates. The map
        // holds pointers into the transcript, which is const and outlives this call, so no item is
        // copied.
        std::map<std::string, const TerminalTranscript::Item*> sorted;
        for (const auto& [id, item] : c.items)
            sorted[id] = &item;
        // The version is shortened to its first byte, which is enough because descriptor() fills a
        // version with one repeated value; -1 stands for an empty version. "parts" is the number
        // the descriptor announces and "held" the number of pieces kept so far, so "parts 3 ...
        // held 2" is an item still lacking one.
        for (const auto& [id, item] : sorted) {
            *out << "\n    item " << item->id.conversation << "/" << id << " @"
                 << item->descriptor.sequence << " parts " << item->descriptor.parts << " v"
                 << (item->descriptor.version.empty() ? -1 : int(item->descriptor.version[0]))
                 << " b" << item->binding << " held " << item->parts.size();
            // The quotes set an item with empty text apart from one with no text at all, which
            // prints nothing here.
            if (item->text) *out << " text \"" << *item->text << "\"";
            // The bracket and parenthesis show that a hidden range is half-open: [1,3) covers
            // offsets 1 and 2.
            for (const auto& range : item->hidden)
                *out << " [" << range.lower << "," << range.upper << ")";
            // Printed beside the descriptor's "v" so that stale text can be recognized: "v8" with
            // "tv7" is text that belongs to an earlier version.
            if (item->textVersion)
                *out << " tv" << (item->textVersion->empty() ? -1 : int((*item->textVersion)[0]));
            if (item->awaitingDescriptor) *out << " awaiting";
        }
    }
    // Retired items are listed by id through a sorted set, again to keep the output stable
    // whatever the container's order.
    std::set<TerminalSegmentID> retired;
    for (const auto& [id, item] : transcript.retired)
        retired.insert(id);
    // Every id in the set was taken from transcript.retired just above, so at() finds it.
    for (const auto& id : retired)
        *out << "\n  retired " << id.conversation << "/" << id.item
             << (transcript.retired.at(id).text ? " with text" : "");
}

}  // namespace corvane::terminal

namespace corvane::terminal::transcript_tests {

using T = TerminalTranscript;
using Edge = T::Edge;
using Run = T::Run;
using Item = T::Item;
using Conversation = T::Conversation;
using Content = TerminalStoredHistoryQuery::Content;
using Kind = TerminalSemanticItem::Kind;
using MarkerChange = T::MarkerChange;
using Range = T::SequenceRange;

// The two generations differ in their last character alone, which lies within the two characters
// that the printers keep. A test generation that differed elsewhere would look the same as these
// in failure output.
constexpr const char* generationA = "0B6E5C2A-9F51-4C8E-B2D3-1A7F4E6C9D01";
constexpr const char* generationB = "0B6E5C2A-9F51-4C8E-B2D3-1A7F4E6C9D02";
// Used both as a sequence at the top of the range and as a part number. As a part it places a
// cursor behind every part of its sequence.
constexpr std::int64_t largest = T::largestSequence;
// The second value is the session, and cursor() uses the same "S". Restore depends on the match: a
// stored run whose source names session "X" is refused as invalid.
const TerminalDocumentIdentity owner{"H", "S"};

// The defaults give the position 0/0 that a conversation's own source has in these tests. Pass a
// sequence and part to name a place in the history instead.
TerminalStoredHistoryCursor cursor(std::uint64_t binding, std::int64_t sequence = 0,
                                   std::int64_t part = 0, std::string conversation = "conv-1",
                                   std::string generation = generationA) {
    return {"S", binding, std::move(conversation), std::move(generation), sequence, part};
}

// The version argument is one byte repeated 32 times, so 7 and 8 give two versions of the same
// item that differ throughout. The length matters as well: the Restore test shows a 33-byte
// version being refused.
TerminalSegmentDescriptor descriptor(std::string id, std::int64_t sequence, std::int64_t parts = 1,
                                     std::uint8_t version = 7) {
    // The remaining fields keep their defaults, among them completed and hasHiddenText; tests that
    // depend on those set them afterwards.
    TerminalSegmentDescriptor d;
    d.id = std::move(id);
    d.sequence = sequence;
    d.parts = parts;
    d.kind = Kind::answer;
    d.version = Bytes(32, version);
    return d;
}

// The revision defaults to 1, while segments() and storedRun() default to 3. The difference lets
// an expected run show which side its revision came from.
Run run(std::int64_t lower, std::int64_t upper, Edge before, Edge after,
        std::uint64_t revision = 1) {
    return {lower, upper, std::move(before), std::move(after), revision};
}

// The edges a transcript builds from a conversation's source.
Edge moreBefore(std::uint64_t binding, std::int64_t lower) {
    // Part 0 puts the cursor in front of the first part of the run's lowest sequence, so
    // moreBefore(1, 31) reads as "everything before 31/0 is still to be fetched".
    return Edge::more(cursor(binding, lower, 0));
}
// The counterpart for the upper end. The largest part number puts the cursor behind all parts of
// the run's highest sequence, so nothing of that sequence is asked for again.
Edge moreAfter(std::uint64_t binding, std::int64_t upper) {
    return Edge::more(cursor(binding, upper, largest));
}

// Text given here counts as current, because its version is taken from the descriptor. Without
// text neither field is set, and the item is one whose payload has yet to arrive. Tests that want
// stale text overwrite textVersion afterwards.
Item item(const TerminalSegmentDescriptor& d, std::uint64_t binding,
          std::optional<std::string> text = {}, std::string conversation = "conv-1") {
    // Fields are set directly, so no rule of the transcript is applied to the item; parts and
    // hidden ranges start out empty.
    Item made;
    made.id = {std::move(conversation), d.id};
    made.descriptor = d;
    made.binding = binding;
    if (text) {
        made.text = std::move(text);
        made.textVersion = d.version;
    }
    return made;
}

// A conversation of conv-1, generation A, holding the items given.
Conversation conversationOf(std::uint64_t binding, std::vector<T::Run> runs,
                            std::vector<Item> items = {}) {
    // The source sits at 0/0 whatever runs are passed. The caller must give the runs in ascending
    // order, since they are stored as they come and compared in that order.
    Conversation made;
    made.source = cursor(binding);
    made.runs = std::move(runs);
    // The order entry is made first, while the item still has its id and sequence, because the
    // emplace below moves the item away. Order and items must name the same ids, or the
    // expectation describes a state the transcript itself would not produce.
    for (Item& held : items) {
        made.insertOrder(held.descriptor.sequence, held.id.item);
        made.items.emplace(held.id.item, std::move(held));
    }
    return made;
}

// Assigns the fields directly and goes through neither receive() nor apply(). The mutation count
// therefore stays at 0, and a test can start from states, such as closed ends under several
// bindings, without having to reach them by calls.
TerminalTranscript transcriptWith(std::map<std::uint64_t, Conversation> conversations,
                                  std::optional<TerminalTranscriptSource> marker = {}) {
    TerminalTranscript made(owner);
    made.conversations = std::move(conversations);
    made.marker = std::move(marker);
    return made;
}

// The binding comes first here for the callers' convenience, while the struct begins with the
// conversation. The revision defaults to 1, the same as run(), so a default marker is not ahead of
// a default run.
TerminalTranscriptSource sourceOf(std::uint64_t binding, std::uint64_t revision = 1,
                                  std::string conversation = "conv-1",
                                  std::string generation = generationA, bool indexing = false) {
    return {std::move(conversation), binding, std::move(generation), revision, indexing, true};
}

// Turns a call into a comparable value: nothing when it returns, the failure's kind when it throws
// a TerminalFailure. Any other exception passes through and fails the test, so an unexpected error
// cannot be taken for an expected refusal.
std::optional<TerminalFailure::Kind> failureOf(const std::function<void()>& call) {
    try {
        call();
        return std::nullopt;
    } catch (const TerminalFailure& failure) {
        return failure.kind();
    }
}

// ---- Lookups ---------------------------------------------------------------------------------

TEST(TerminalTranscriptTest, Lookups) {
    // An empty transcript answers each of these lookups with an empty or zero value rather than a
    // failure, so callers need no check beforehand.
    const TerminalTranscript empty(owner);
    EXPECT_TRUE(empty.bindings().empty());
    EXPECT_EQ(empty.currentBinding(), std::nullopt);
    EXPECT_EQ(empty.unacknowledgedRevision(), std::nullopt);
    EXPECT_EQ(empty.retainedTextBytes(), 0u);

    // The bindings are written in the order 9, 3 on purpose; the lookup has to return them
    // ascending.
    TerminalTranscript two =
        transcriptWith({{9, conversationOf(9, {})}, {3, conversationOf(3, {})}});
    EXPECT_EQ(two.bindings(), (std::vector<std::uint64_t>{3, 9}));
    // Without a marker the highest binding held is the current one.
    EXPECT_EQ(two.currentBinding(), 9u);
    // Both bindings name conv-1: the lowest answers.
    EXPECT_EQ(two.binding("conv-1"), 3u);
    // A marker overrides that rule: binding 3 becomes current although binding 9 is still held.
    two.marker = sourceOf(3);
    EXPECT_EQ(two.currentBinding(), 3u);

    // An unacknowledged revision exists when the marker is ahead of the live run under the same
    // generation. The three cases vary one of these conditions at a time.
    struct Case {
        const char* name;
        std::uint64_t markerRevision;
        std::string markerGeneration;
        std::optional<std::uint64_t> expected;
    };
    // The live run below stands at revision 7. A marker at 9 leaves 9 to fetch and a marker at 7
    // leaves nothing. The third marker is also at 9 but names generationB, and revisions of
    // different generations are not compared, so the answer is none.
    const Case cases[] = {{"behind", 9, generationA, 9},
                          {"caught up", 7, generationA, std::nullopt},
                          {"another generation", 9, generationB, std::nullopt}};
    for (const Case& c : cases) {
        // The closed edge after 5 is what makes this run the live one; its revision is the one the
        // marker is measured against.
        TerminalTranscript live =
            transcriptWith({{4, conversationOf(4, {run(1, 5, Edge::closed(), Edge::closed(), 7)})}},
                           sourceOf(4, c.markerRevision, "conv-1", c.markerGeneration));
        EXPECT_EQ(live.unacknowledgedRevision(), c.expected) << c.name;
    }
}

TEST(TerminalTranscriptTest, ItemsAndOrder) {
    // An item of zero parts has nothing to fetch. It counts as current even with its text version
    // removed, and displayText() returns the empty string although "ignored" is still stored in
    // the item.
    Item none = item(descriptor("a", 1, 0), 1, "ignored");
    none.textVersion.reset();
    EXPECT_TRUE(none.hasCurrentText());
    EXPECT_FALSE(none.needsPayload());
    EXPECT_EQ(none.displayText(), "");

    // The descriptor is at version 8 while the text belongs to version 7, so the text has to be
    // fetched again.
    Item stale = item(descriptor("b", 2, 1, 8), 1, "old");
    stale.textVersion = Bytes(32, 7);
    EXPECT_TRUE(stale.needsPayload());
    // Once a piece has contradicted the descriptor, fetching more pieces would not help. The flag
    // therefore suppresses the payload request until a new descriptor clears it.
    stale.awaitingDescriptor = true;
    EXPECT_FALSE(stale.needsPayload());
    // The string is one two-byte character followed by "!". The count of 3 shows that bytes are
    // measured, not characters, which would give 2.
    EXPECT_EQ(item(descriptor("c", 3), 1, "\xC3\xA9!").retainedBytes(), 3u);

    // The order list holds one entry per sequence. Inserting "z" at 5 replaces "a" there, and "y"
    // at 2 goes in front, which leaves 2:y, 5:z.
    Conversation conversation = conversationOf(1, {}, {item(descriptor("a", 5), 1)});
    conversation.insertOrder(5, "z");
    conversation.insertOrder(2, "y");
    EXPECT_EQ(conversation.order, (std::vector<T::OrderEntry>{{2, "y"}, {5, "z"}}));
}

// ---- Transcript sources ----------------------------------------------------------------------

TEST(TerminalTranscriptTest, ReceiveSource) {
    // One item has text and the other has none, so that the generation case can show which of the
    // two is retired.
    const Item texted = item(descriptor("a", 3), 5, "text");
    const Item bare = item(descriptor("b", 4), 5);
    // Builds the usual start: binding 5 with a live run from 1 to 4, the two items and the marker
    // given. Taking the marker as an argument lets a case begin from any earlier source.
    auto marked = [&](TerminalTranscriptSource marker) {
        TerminalTranscript made = transcriptWith(
            {{5, conversationOf(5, {run(1, 4, Edge::closed(), Edge::closed())}, {texted, bare})}},
            marker);
        return made;
    };
    // The change reported by receive() is checked apart from the resulting state, because two
    // cases may leave similar transcripts and still differ in what the caller has to do next.
    struct Case {
        const char* name;
        TerminalTranscript start;
        TerminalTranscriptSource source;
        MarkerChange change;
        // Turns the start into the expected transcript, the marker and mutation aside.
        std::function<void(TerminalTranscript&)> expect;
    };
    std::vector<Case> cases;
    // With no edit the loop expects the start itself, marker and mutation included. Receiving the
    // same source twice must therefore not count as a mutation.
    cases.push_back({"same source", marked(sourceOf(5)), sourceOf(5), MarkerChange::none, {}});
    // Nothing was held before, so the report is a mere revision change. The transcript also opens
    // an empty conversation under the marker's binding, ready for the first manifest.
    cases.push_back({"first source", TerminalTranscript(owner), sourceOf(5), MarkerChange::revision,
                     [](TerminalTranscript& t) { t.conversations[5] = conversationOf(5, {}); }});
    // The conversation's name is conv-1 on both sides, yet the report is a change of conversation,
    // because the current binding moves from 2 to 5. The conversation under binding 2 stays as it
    // was.
    cases.push_back({"first source beside a restored older binding",
                     transcriptWith({{2, conversationOf(2, {})}}), sourceOf(5),
                     MarkerChange::conversation,
                     [](TerminalTranscript& t) { t.conversations[5] = conversationOf(5, {}); }});
    // The edit does nothing but is present, which tells the loop to expect the new marker and one
    // mutation. The run keeps revision 1 and so falls behind the marker's 2 until a feed or
    // manifest catches it up.
    cases.push_back({"new revision", marked(sourceOf(5)), sourceOf(5, 2), MarkerChange::revision,
                     [](TerminalTranscript&) {}});
    // Runs describe positions within one generation, so they are dropped when it changes. Item "a"
    // goes to the retired store because it has text worth reusing; "b" has none and is not
    // expected there.
    cases.push_back({"new generation", marked(sourceOf(5)), sourceOf(5, 2, "conv-1", generationB),
                     MarkerChange::generation, [&](TerminalTranscript& t) {
                         t.conversations[5].runs.clear();
                         t.conversations[5].source.generation = generationB;
                         t.retired[texted.id] = texted;
                     }});
    // The binding stays 5 but now stands for conv-2, so its slot is expected to hold a new
    // conversation without the runs and items of conv-1.
    cases.push_back({"another conversation", marked(sourceOf(5)), sourceOf(5, 2, "conv-2"),
                     MarkerChange::conversation, [](TerminalTranscript& t) {
                         Conversation fresh;
                         fresh.source = cursor(5, 0, 0, "conv-2");
                         t.conversations[5] = fresh;
                     }});
    // The revision is unchanged at 1; a difference in the indexing flag alone is reported as a
    // status change and still counts as a mutation.
    cases.push_back({"indexing flipped", marked(sourceOf(5)),
                     sourceOf(5, 1, "conv-1", generationA, true), MarkerChange::status,
                     [](TerminalTranscript& t) { t.conversations[5].indexing = true; }});
    // The new marker is at binding 9. Binding 4 is older, so its run can no longer be the live end
    // and its closed edge after 120 turns into "more". Binding 12 is newer than 9 and keeps its
    // closed end, which shows that the comparison goes by binding and not by "every other
    // conversation".
    cases.push_back(
        {"a newer binding re-opens older live ends",
         transcriptWith({{4, conversationOf(4, {run(100, 120, Edge::closed(), Edge::closed())})},
                         {12, conversationOf(12, {run(1, 2, Edge::closed(), Edge::closed())})}}),
         sourceOf(9), MarkerChange::conversation, [](TerminalTranscript& t) {
             t.conversations[4].runs[0].after = moreAfter(4, 120);
             t.conversations[9] = conversationOf(9, {});
         }});
    // Each case runs on its own copy of the start, so c.start remains available for building the
    // expectation.
    for (Case& c : cases) {
        TerminalTranscript transcript = c.start;
        EXPECT_EQ(transcript.receive(c.source), c.change) << c.name;
        TerminalTranscript expected = c.start;
        // Every changing case has these two effects in common, so they are added here instead of
        // in each edit: the marker becomes the source received and the mutation count rises by
        // one.
        if (c.expect) {
            c.expect(expected);
            expected.marker = c.source;
            ++expected.mutation;
        }
        EXPECT_EQ(transcript, expected) << c.name;
    }

    // Binding 0 is refused before anything is written. The comparison is made against a newly
    // built start, which would reveal a marker that had been stored before the check.
    TerminalTranscript invalid = marked(sourceOf(5));
    EXPECT_EQ(failureOf([&] { invalid.receive(sourceOf(0)); }), TerminalFailure::Kind::invalid);
    EXPECT_EQ(invalid, marked(sourceOf(5)));
}

TEST(TerminalTranscriptTest, RetiringKeepsTheNewestTexts) {
    // Fills the retired store close to its limit and then retires ten more items, to show which
    // ones have to give way.
    TerminalTranscript transcript(owner);
    // The old items take the sequences 10, 20, up to 40900. They are put into the store directly,
    // under a conversation of their own.
    for (std::int64_t sequence = 1; sequence <= 4090; ++sequence) {
        Item old =
            item(descriptor("old-" + std::to_string(sequence), sequence * 10), 1, "x", "conv-old");
        transcript.retired[old.id] = old;
    }
    std::vector<Item> texted;
    // The new items take 15, 25, up to 105, so their sequences fall between the low ones of the
    // old items. The choice of what leaves must then go by sequence and not by store or arrival.
    for (std::int64_t sequence = 1; sequence <= 10; ++sequence)
        texted.push_back(
            item(descriptor("new-" + std::to_string(sequence), sequence * 10 + 5), 5, "y"));
    transcript.conversations[5] = conversationOf(5, {}, texted);
    transcript.marker = sourceOf(5);
    // The changed generation is what retires the ten texts. The store would then hold 4090 + 10 =
    // 4100 items, four more than it may keep.
    transcript.receive(sourceOf(5, 1, "conv-1", generationB));
    ASSERT_EQ(transcript.retired.size(), T::maximumRetired);
    // Sequences 10, 15, 20, 25 leave: two of each store.
    for (const char* gone : {"old-1", "old-2"})
        EXPECT_FALSE(transcript.retiredItem({"conv-old", gone})) << gone;
    for (const char* gone : {"new-1", "new-2"})
        EXPECT_FALSE(transcript.retiredItem({"conv-1", gone})) << gone;
    // old-3 at 30 and new-3 at 35 are the next two in sequence. Their survival shows that no more
    // than the four needed were dropped.
    EXPECT_TRUE(transcript.retiredItem({"conv-old", "old-3"}));
    EXPECT_TRUE(transcript.retiredItem({"conv-1", "new-3"}));
}

// ---- Manifests and change feeds ------------------------------------------------------------

TerminalStoredHistoryQuery query(Content content,
                                 std::optional<TerminalStoredHistoryCursor> at = {},
                                 bool newer = false, std::optional<std::uint64_t> since = {}) {
    // A query without a cursor asks for the newest history. With one, newer chooses the direction
    // from it, and since is the revision from which a change feed starts.
    TerminalStoredHistoryQuery made(content, std::move(at));
    made.newer = newer;
    made.since = since;
    return made;
}

// The reply to a history query, covering the sequences from lower to upper inclusive. A missing
// older or newer cursor means that the history ends on that side, which later becomes a closed
// edge. The revision defaults to 3, so that new runs can be told from held ones at revision 1.
TerminalSegmentManifest segments(std::vector<TerminalSegmentDescriptor> items, std::int64_t lower,
                                 std::int64_t upper,
                                 std::optional<TerminalStoredHistoryCursor> older = {},
                                 std::optional<TerminalStoredHistoryCursor> newer = {},
                                 std::uint64_t revision = 3, bool indexing = false) {
    return TerminalSegmentManifest::make(cursor(1), revision, std::move(items), std::move(older),
                                         std::move(newer), indexing, true, true, lower, upper);
}

// A reply that lists items without covering an interval. It cannot show that an item is gone,
// since a sequence it leaves out has just not been mentioned.
TerminalSegmentManifest feed(std::vector<TerminalSegmentDescriptor> items, std::uint64_t revision) {
    return TerminalSegmentManifest::make(cursor(1), revision, std::move(items), {}, {}, false, true,
                                         false);
}

// The part count and version are taken from the descriptor, so a piece fits its item unless a test
// alters it afterwards. The offset is the place of this piece's text within the whole text: "cd"
// at 2 follows "ab" at 0.
TerminalStoredHistoryPiece piece(const TerminalSegmentDescriptor& d, std::int64_t part,
                                 std::string text, std::int64_t offset,
                                 std::optional<TerminalNativeVisibility> visibility = {}) {
    return TerminalStoredHistoryPiece::transcriptPart(d.sequence, part, d.parts,
                                                      {d.id, Kind::answer, std::move(text)}, false,
                                                      d.version, offset, std::move(visibility));
}

// Describes one reply applied to a transcript, shared by the manifest and the change feed tests.
// An empty expect also means that the report must say "unchanged".
struct ReplyCase {
    const char* name;
    TerminalTranscript start;
    std::function<T::Applied(TerminalTranscript&)> apply;
    // Turns the start into the expected transcript; none when nothing changes.
    std::function<void(TerminalTranscript&)> expect;
    // The ids whose descriptors the reply added, changed or removed. They are compared as a set,
    // so their order here is of no importance.
    std::vector<TerminalSegmentID> descriptors;
    // Compared as a list, so both order and repetition count; ranges have to be written down in
    // the order in which the transcript reports them.
    std::vector<Range> touched;  // under binding 1
};

// Runs a case and compares both results of a reply: the state of the transcript and the report
// handed back to the caller.
void check(const std::vector<ReplyCase>& cases) {
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalTranscript transcript = c.start;
        const T::Applied applied = c.apply(transcript);
        TerminalTranscript expected = c.start;
        // One reply is one mutation, no matter how many items, runs and edges it changes.
        if (c.expect) {
            c.expect(expected);
            ++expected.mutation;
        }
        EXPECT_EQ(transcript, expected) << c.name;
        EXPECT_EQ(applied.changed, bool(c.expect)) << c.name;
        EXPECT_EQ(applied.descriptors,
                  std::set<TerminalSegmentID>(c.descriptors.begin(), c.descriptors.end()))
            << c.name;
        // A reply that touches nothing must leave the report's map empty. An entry for binding 1
        // with an empty list would not be equal, so the entry is made just when there are ranges.
        std::map<std::uint64_t, std::vector<Range>> touched;
        if (!c.touched.empty()) touched[1] = c.touched;
        EXPECT_EQ(applied.touched, touched) << c.name;
    }
}

TEST(TerminalTranscriptTest, ApplyManifests) {
    // The sequences 12, 15 and 18 lie above the held run, which ends at 10, and within the
    // interval from 10 to 20 that the first case delivers.
    const auto a = descriptor("a", 12), b = descriptor("b", 15), d = descriptor("d", 18);
    const TerminalTranscript held =
        transcriptWith({{1, conversationOf(1, {run(1, 10, Edge::closed(), Edge::closed())},
                                           {item(a, 1), item(b, 1), item(d, 1)})}});
    // Captures the manifest and query by value, because the call is made later in check(), after
    // the temporaries passed in here are gone.
    auto applying = [](TerminalSegmentManifest manifest, TerminalStoredHistoryQuery q) {
        return [=](TerminalTranscript& t) { return t.apply(manifest, q); };
    };
    const auto c11 = descriptor("c", 11);
    std::vector<ReplyCase> cases;
    // The reply covers 10 to 20 and lists "a" and "d" but not "b" at 15, so "b" is removed. The
    // interval shares sequence 10 with the held run, so both become one run from 1 to 20. Its
    // lower edge comes from the held run and its upper one from the reply. The joined run takes
    // the lower revision, 1 rather than 3, since part of it is known no better than that.
    cases.push_back(
        {"an item gone from its interval",
         held,
         applying(segments({a, d}, 10, 20, cursor(1, 9), cursor(1, 21)), query(Content::segments)),
         [&](TerminalTranscript& t) {
             Conversation& c = t.conversations[1];
             c.removeItem("b");
             c.runs = {run(1, 20, Edge::closed(), Edge::more(cursor(1, 21)))};
         },
         {{"conv-1", "b"}},
         {{10, 20}, {1, 1}, {10, 10}, {1, 1}, {20, 20}}});
    const auto f30 = descriptor("f", 30);
    // The query asked for what precedes 50 and the reply covers 20 to 40. Nothing lies between 40
    // and the cursor, so the run is recorded up to 50 - 1 = 49. The reply has no older cursor,
    // which closes the lower edge.
    cases.push_back({"an older page",
                     TerminalTranscript(owner),
                     applying(segments({f30}, 20, 40), query(Content::segments, cursor(1, 50))),
                     [&](TerminalTranscript& t) {
                         t.conversations[1] = conversationOf(
                             1, {run(20, 49, Edge::closed(), moreAfter(1, 49), 3)}, {item(f30, 1)});
                     },
                     {{"conv-1", "f"}},
                     {{30, 30}, {20, 49}, {20, 20}, {49, 49}}});
    // An empty answer is knowledge too: nothing exists before 50. It is kept as a run from 0 to 49
    // without items, closed below, so the same page need not be requested again.
    cases.push_back({"an empty older page",
                     TerminalTranscript(owner),
                     applying(segments({}, 0, 0), query(Content::segments, cursor(1, 50))),
                     [&](TerminalTranscript& t) {
                         t.conversations[1] =
                             conversationOf(1, {run(0, 49, Edge::closed(), moreAfter(1, 49), 3)});
                     },
                     {},
                     {{0, 49}, {0, 0}, {49, 49}}});
    const auto e40 = descriptor("e", 40);
    // The mirror image of the older page. The query asked for what follows 30, so the run begins
    // at 30 + 1 = 31 although the reply's interval starts at 35, and the missing newer cursor
    // closes the upper edge.
    cases.push_back(
        {"a newer page",
         TerminalTranscript(owner),
         applying(segments({e40}, 35, 60), query(Content::segments, cursor(1, 30), true)),
         [&](TerminalTranscript& t) {
             t.conversations[1] = conversationOf(
                 1, {run(31, 60, moreBefore(1, 31), Edge::closed(), 3)}, {item(e40, 1)});
         },
         {{"conv-1", "e"}},
         {{40, 40}, {31, 60}, {31, 31}, {60, 60}}});
    // Two runs with the single sequence 11 missing between them, at revisions 1 and 5.
    const TerminalTranscript gapped = transcriptWith(
        {{1, conversationOf(
                 1, {run(1, 10, Edge::closed(), Edge::more(cursor(1, 11))),
                     run(12, 20, Edge::more(cursor(1, 11)), Edge::more(cursor(1, 21)), 5)})}});
    // The interval from 11 to 11 overlaps neither run but touches both, as 10 + 1 = 11 and 11 + 1
    // = 12, and that is enough to join all three. The outer edges survive and the inner ones
    // vanish. Of the revisions 1, 3 and 5 the result keeps the lowest, 1.
    cases.push_back(
        {"a run joining two",
         gapped,
         applying(segments({c11}, 11, 11, cursor(1, 10), cursor(1, 12)), query(Content::segments)),
         [&](TerminalTranscript& t) {
             t.conversations[1] = conversationOf(
                 1, {run(1, 20, Edge::closed(), Edge::more(cursor(1, 21)), 1)}, {item(c11, 1)});
         },
         {{"conv-1", "c"}},
         {{11, 11}, {11, 11}, {1, 1}, {10, 10}, {12, 12}, {20, 20}, {1, 1}, {20, 20}}});
    // The reply has no newer cursor, so its run from 30 to 32 becomes the live end. A conversation
    // has one live end, hence the held run's closed edge after 10 turns into "more". The items at
    // 12, 15 and 18 stay, because the reply does not cover them.
    cases.push_back({"a new live end",
                     held,
                     applying(segments({}, 30, 32, cursor(1, 29)), query(Content::segments)),
                     [&](TerminalTranscript& t) {
                         Conversation& c = t.conversations[1];
                         c.runs[0].after = moreAfter(1, 10);
                         c.runs.push_back(
                             run(30, 32, Edge::more(cursor(1, 29)), Edge::closed(), 3));
                     },
                     {},
                     {{30, 32}, {10, 10}, {30, 30}, {32, 32}}});
    // A descriptor equal to the held one is not a change. The reply's revision 3 does not move the
    // run either, as a feed of prompts says nothing about the rest of the history.
    cases.push_back(
        {"an equal descriptor", held, applying(feed({a}, 3), query(Content::prompts)), {}, {}, {}});
    cases.back().expect = nullptr;
    // Item "a" starts with a piece of its old version and is waiting for a descriptor, the two
    // things that a new version has to clear.
    TerminalTranscript withParts = held;
    Item& pieced = withParts.conversations[1].items["a"];
    pieced.parts[0] = piece(a, 0, "x", 0);
    pieced.awaitingDescriptor = true;
    const auto a8 = descriptor("a", 12, 1, 8);
    // Pieces of version 7 cannot be combined with pieces of version 8, so the held one is dropped.
    // The new descriptor is also what the item was waiting for, and clearing the flag lets its
    // payload be requested again.
    cases.push_back({"a new version",
                     withParts,
                     applying(feed({a8}, 3), query(Content::prompts)),
                     [&](TerminalTranscript& t) {
                         Item& changed = t.conversations[1].items["a"];
                         changed.parts.clear();
                         changed.awaitingDescriptor = false;
                         changed.descriptor = a8;
                     },
                     {{"conv-1", "a"}},
                     {{12, 12}}});
    check(cases);

    // A still-indexing answer reports it and changes only the conversation's flags.
    TerminalTranscript indexing = held;
    // An empty reply for 10 to 20 would normally remove the items at 12, 15 and 18. While indexing
    // is under way, a missing item proves nothing, so they are all kept.
    const T::Applied applied =
        indexing.apply(segments({}, 10, 20, {}, {}, 3, true), query(Content::segments));
    EXPECT_TRUE(applied.indexing);
    EXPECT_FALSE(applied.changed);
    // The mutation count is deliberately not raised in the expectation: the flag alone does not
    // count as a change when it arrives with a manifest.
    TerminalTranscript expected = held;
    expected.conversations[1].indexing = true;
    EXPECT_EQ(indexing, expected);
}

TEST(TerminalTranscriptTest, RefusedManifestsChangeNothing) {
    using Kind = TerminalFailure::Kind;
    // Two bindings are held and the marker stands at 5, so that binding 3 is known but outdated.
    const TerminalTranscript marked =
        transcriptWith({{3, conversationOf(3, {})}, {5, conversationOf(5, {})}}, sourceOf(5));
    // The builder makes its manifest under binding 1, so the source is replaced afterwards with
    // the binding and generation that a case needs.
    auto atBinding = [](std::uint64_t binding, std::string generation = generationA) {
        TerminalSegmentManifest made = segments({}, 1, 2);
        made.source = cursor(binding, 0, 0, "conv-1", std::move(generation));
        return made;
    };
    // Binding 3 is held as conv-1; this manifest claims the same binding for conv-9.
    TerminalSegmentManifest otherConversation = atBinding(3);
    otherConversation.source.conversation = "conv-9";
    struct Case {
        const char* name;
        TerminalSegmentManifest manifest;
        TerminalStoredHistoryQuery query;
        Kind failure;
    };
    // Stale is the answer for replies that no longer fit what is held, invalid for calls that
    // could not fit any state. The conv-9 case passes a cursor of the same conversation, so query
    // and manifest agree with each other and the refusal must come from the held conversation. The
    // cursor also keeps it from being a request for the newest history, which is what the first
    // case refuses.
    const Case cases[] = {
        {"an older binding's newest history", atBinding(3), query(Content::segments), Kind::stale},
        {"the marker's binding, another generation", atBinding(5, generationB),
         query(Content::segments), Kind::stale},
        {"another conversation under a held binding", otherConversation,
         query(Content::segments, cursor(3, 4, 0, "conv-9")), Kind::stale},
        {"a payload query", atBinding(5), query(Content::payload), Kind::invalid},
        {"binding 0", atBinding(0), query(Content::segments), Kind::invalid},
    };
    for (const Case& c : cases) {
        // A fresh copy per case, so that one refused manifest cannot hide the effect of another.
        TerminalTranscript transcript = marked;
        EXPECT_EQ(failureOf([&] { transcript.apply(c.manifest, c.query); }), c.failure) << c.name;
        EXPECT_EQ(transcript, marked) << c.name;
    }
}

TEST(TerminalTranscriptTest, ApplyChangeFeeds) {
    // Both items lie within the live run, which covers 1 to 40 at revision 7.
    const auto a = descriptor("a", 12), b = descriptor("b", 20);
    TerminalTranscript live =
        transcriptWith({{1, conversationOf(1, {run(1, 40, Edge::closed(), Edge::closed(), 7)},
                                           {item(a, 1), item(b, 1)})}});
    // A piece of the old version, to show that a change feed drops it just as a manifest does.
    live.conversations[1].items["a"].parts[0] = piece(a, 0, "x", 0);
    const auto a8 = descriptor("a", 12, 1, 8), c41 = descriptor("c", 41);
    // Adds the query for changes. The since value is what the transcript compares with the live
    // run's revision to decide whether the feed connects to it.
    auto applying = [](TerminalSegmentManifest manifest, std::uint64_t since) {
        return [=](TerminalTranscript& t) {
            return t.apply(manifest, query(Content::changes, {}, false, since));
        };
    };
    // The sequences 11 to 29 are unknown here, and the run from 30 to 40 is the live one.
    const TerminalTranscript gapped = transcriptWith(
        {{1, conversationOf(1, {run(1, 10, Edge::closed(), Edge::more(cursor(1, 11)), 7),
                                run(30, 40, Edge::more(cursor(1, 29)), Edge::closed(), 7)})}});
    std::vector<ReplyCase> cases;
    // The feed leads from 7 to 9 and the live run is at 7, so it connects. "a" takes its new
    // descriptor and loses its piece. "c" at 41 lies beyond the end of the run, which therefore
    // grows to 41, and the run moves to revision 9.
    cases.push_back({"a changed and a new item",
                     live,
                     applying(feed({a8, c41}, 9), 7),
                     [&](TerminalTranscript& t) {
                         Conversation& c = t.conversations[1];
                         c.items["a"].descriptor = a8;
                         c.items["a"].parts.clear();
                         c.items.emplace("c", item(c41, 1));
                         c.insertOrder(41, "c");
                         c.runs = {run(1, 41, Edge::closed(), Edge::closed(), 9)};
                     },
                     {{"conv-1", "a"}, {"conv-1", "c"}},
                     {{12, 12}, {41, 41}, {40, 41}, {41, 41}}});
    // The feed starts at 8 and the run is at 7, so changes made between the two might be missing.
    // The feed is ignored as a whole rather than applied in part.
    cases.push_back(
        {"since a revision the live run lacks", live, applying(feed({a8, c41}, 9), 8), {}, {}, {}});
    // The feed's revision 6 lies behind the run's 7. Its descriptor for "a" differs from the held
    // one but must not replace it, or the item would go back in time.
    cases.push_back({"an older feed", live, applying(feed({a8}, 6), 6), {}, {}, {}});
    // No item changed, but the run is now known to be current at 9. The revision is raised so that
    // the next feed starts from there, and the live end at 40 is reported as touched.
    cases.push_back({"an empty feed at a new revision",
                     live,
                     applying(feed({}, 9), 7),
                     [](TerminalTranscript& t) { t.conversations[1].runs[0].revision = 9; },
                     {},
                     {{40, 40}}});
    // Neither items nor revision differ, so the transcript must not count a mutation.
    cases.push_back(
        {"an empty feed at the same revision", live, applying(feed({}, 7), 7), {}, {}, {}});
    // Sequence 25 falls between the runs, in history that is not held. Adding the item would
    // suggest that its surroundings are known, so it is left out and not reported.
    cases.push_back({"an unknown item in a gap",
                     gapped,
                     applying(feed({descriptor("g", 25)}, 7), 7),
                     {},
                     {},
                     {}});
    check(cases);
}

// ---- Pages of text --------------------------------------------------------------------------

TerminalStoredHistoryPage page(std::vector<TerminalStoredHistoryPiece> pieces,
                               std::string generation = generationA) {
    // Pages carry pieces of text and no interval, so they cannot create or move runs. The source
    // sits at 0/0, which is also what the report returns as partsSource.
    TerminalStoredHistoryPage made;
    made.source = cursor(1, 0, 0, "conv-1", std::move(generation));
    made.revision = 3;
    made.pieces = std::move(pieces);
    made.sourceAvailable = true;
    return made;
}

// The default names item "x", the one that the page tests use throughout.
TerminalStoredHistoryQuery payload(std::vector<std::string> items = {"x"}) {
    TerminalStoredHistoryQuery made(Content::payload);
    made.items = std::move(items);
    return made;
}

// The length and the ranges refer to the whole text of an item, not to the piece that carries
// them. Pieces of one item can therefore be checked against each other.
TerminalNativeVisibility visibility(std::int64_t length, std::vector<TerminalTextRange> hidden) {
    return {length, std::move(hidden)};
}

TEST(TerminalTranscriptTest, ApplyPages) {
    // Three parts of two characters each, at the offsets 0, 2 and 4, which together read "abcdef".
    const auto x = descriptor("x", 5, 3);
    const TerminalTranscript start = transcriptWith({{1, conversationOf(1, {}, {item(x, 1)})}});
    const auto p0 = piece(x, 0, "ab", 0), p1 = piece(x, 1, "cd", 2), p2 = piece(x, 2, "ef", 4);
    // Fits "x" in all but its version, which is made of nines where the descriptor has sevens.
    auto foreign = p0;
    foreign.version = Bytes(32, 9);
    const auto two = descriptor("x", 5, 2);
    const TerminalTranscript twoParts =
        transcriptWith({{1, conversationOf(1, {}, {item(two, 1)})}});
    // The descriptor announces hidden text, so pieces that say nothing about visibility are not
    // enough to show the item.
    auto hiddenTwo = two;
    hiddenTwo.hasHiddenText = true;
    // Three parts, so that only the pieces' agreement decides, never an assembly.
    const auto vis = [](std::vector<TerminalTextRange> hidden) { return visibility(8, hidden); };
    // The texts cover 0 to 4 and 2 to 6 and share "cd" at 2 to 4. Both mark the same range as
    // hidden, so they agree in text and in visibility.
    const auto q0 = piece(x, 0, "abcd", 0, vis({{2, 3}})),
               q1 = piece(x, 1, "cdef", 2, vis({{2, 3}}));
    struct Case {
        const char* name;
        TerminalTranscript start;
        std::vector<TerminalStoredHistoryPage> pages;  // the report is the last page's
        std::function<void(Item&)> expect;             // on item x; none: nothing changed
        std::vector<TerminalStoredHistoryPiece> completedParts;
        // Counted over all pages of the case: a page that changes nothing adds nothing, so the
        // same piece sent twice gives 1.
        std::uint64_t mutations;
    };
    // Text and version are set together. The version comes from the descriptor, which is what
    // makes the text count as current.
    auto assembled = [](std::string text) {
        return [text](Item& i) {
            i.text = text;
            i.textVersion = i.descriptor.version;
        };
    };
    auto awaiting = [](Item& i) { i.awaitingDescriptor = true; };
    // An item either collects parts, gets its text, or gives up its parts and waits for a
    // descriptor. With p0 and p2 held, p1 completes "ab" + "cd" + "ef", and the report lists the
    // parts by number, not by arrival. In the gap case the first piece ends at 2 and the second
    // starts at 3, so the item has to wait. A second foreign piece finds it waiting already and
    // changes nothing.
    const Case cases[] = {
        {"two of three parts",
         start,
         {page({p0, p2})},
         [&](Item& i) {
             i.parts = {{0, p0}, {2, p2}};
         },
         {},
         1},
        {"the third part",
         start,
         {page({p0, p2}), page({p1})},
         assembled("abcdef"),
         {p0, p1, p2},
         2},
        {"the same piece twice", start, {page({p0}), page({p0})}, nullptr, {}, 1},
        {"a foreign version", start, {page({foreign})}, awaiting, {}, 1},
        {"a second foreign version", start, {page({foreign}), page({foreign})}, nullptr, {}, 1},
        {"overlapping pieces that agree",
         start,
         {page({q0, q1})},
         [&](Item& i) {
             i.parts = {{0, q0}, {1, q1}};
         },
         {},
         1},
        {"overlapping pieces that disagree",
         start,
         {page({q0, piece(x, 1, "cdef", 2, vis({{3, 4}}))})},
         awaiting,
         {},
         1},
        {"a piece with visibility beside one without",
         start,
         {page({q0, piece(x, 1, "cdef", 2)})},
         awaiting,
         {},
         1},
        {"pieces that follow each other",
         twoParts,
         {page({piece(two, 0, "ab", 0), piece(two, 1, "cd", 2)})},
         assembled("abcd"),
         {piece(two, 0, "ab", 0), piece(two, 1, "cd", 2)},
         1},
        {"a gap between pieces",
         twoParts,
         {page({piece(two, 0, "ab", 0), piece(two, 1, "cd", 3)})},
         awaiting,
         {},
         1},
        {"hidden text without visibility",
         transcriptWith({{1, conversationOf(1, {}, {item(hiddenTwo, 1)})}}),
         {page({piece(hiddenTwo, 0, "ab", 0), piece(hiddenTwo, 1, "cd", 2)})},
         awaiting,
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalTranscript transcript = c.start;
        T::Applied applied;
        // Holds the state in front of the page being applied, so that after the loop it shows what
        // the earlier pages achieved.
        TerminalTranscript beforeLast = c.start;
        for (const TerminalStoredHistoryPage& p : c.pages) {
            beforeLast = transcript;
            applied = transcript.apply(p, payload());
        }
        TerminalTranscript expected = c.start;
        // The report belongs to the last page alone, and so does the edit; the state left by the
        // earlier pages serves as its starting point.
        if (c.expect) {
            // The earlier pages have done their part; the last one changes item x as expected.
            expected = c.pages.size() > 1 ? beforeLast : c.start;
            Item& x = expected.conversations[1].items["x"];
            // Both an assembled and a waiting item hold no parts. The edits that expect some set
            // them again, so the others need not mention it.
            x.parts.clear();
            c.expect(x);
        } else {
            expected = beforeLast;
        }
        // Set from the start rather than increased, because the state copied above already
        // includes the mutations of the earlier pages. For the third part this gives 0 + 2.
        expected.mutation = c.start.mutation + c.mutations;
        EXPECT_EQ(transcript, expected);
        EXPECT_EQ(applied.changed, bool(c.expect));
        EXPECT_EQ(applied.completedParts, c.completedParts);
        // Completing an item yields exactly one text, while collecting or refusing pieces yields
        // none.
        EXPECT_EQ(applied.texts.size(), c.completedParts.empty() ? 0u : 1u);
        EXPECT_EQ(applied.partsSource, cursor(1));
        // Text does not alter descriptors or runs, so a page must leave these two lists empty.
        EXPECT_TRUE(applied.descriptors.empty() && applied.touched.empty());
    }
}

TEST(TerminalTranscriptTest, RefusedPagesChangeNothing) {
    using Kind = TerminalFailure::Kind;
    const auto x = descriptor("x", 5, 1);
    // Made under generationA and then moved to generationB, as if the history had been replaced
    // while the page was on its way.
    TerminalTranscript replaced = transcriptWith({{1, conversationOf(1, {}, {item(x, 1)})}});
    replaced.conversations[1].source.generation = generationB;
    const TerminalTranscript start = replaced;
    // The page still names generationA, and its pieces may describe other text under the same ids.
    EXPECT_EQ(failureOf([&] { replaced.apply(page({piece(x, 0, "a", 0)}), payload()); }),
              Kind::stale);
    // Here the generation is right but the query asks for segments, which a page cannot answer.
    // Using the matching generation makes sure that the query is what is refused.
    EXPECT_EQ(failureOf([&] {
                  replaced.apply(page({piece(x, 0, "a", 0)}, generationB),
                                 TerminalStoredHistoryQuery(Content::segments));
              }),
              Kind::invalid);
    // One comparison covers both calls, since neither may leave a trace.
    EXPECT_EQ(replaced, start);
}

TEST(TerminalTranscriptTest, Assemble) {
    const auto two = descriptor("x", 5, 2);
    // Ranges are given for each of the two pieces, "ab" at 0 and "cd" at 2, over a whole text of
    // length 4.
    struct Case {
        const char* name;
        std::vector<TerminalTextRange> first, second;
        std::optional<std::vector<TerminalTextRange>> hidden;  // none: no text
    };
    // The range from 1 to 3 crosses the border at 2, so both pieces carry it, and it must come out
    // once. The ranges 1 to 3 and 2 to 4 overlap without being equal, so the pieces contradict
    // each other. The range from 3 to 5 ends beyond length 4. In the last two cases there is no
    // text rather than a corrected one.
    const Case cases[] = {
        {"a range both pieces carry", {{1, 3}}, {{1, 3}}, std::vector<TerminalTextRange>{{1, 3}}},
        {"overlapping ranges", {{1, 3}}, {{2, 4}}, std::nullopt},
        {"a range past the end", {}, {{3, 5}}, std::nullopt},
    };
    for (const Case& c : cases) {
        // The parts are placed directly, without a page, so that the result is that of assemble()
        // alone.
        Item held = item(two, 1);
        held.parts[0] = piece(two, 0, "ab", 0, visibility(4, c.first));
        held.parts[1] = piece(two, 1, "cd", 2, visibility(4, c.second));
        auto result = T::assemble(held);
        // Stops the test on a mismatch, because the lines below read c.hidden, which is empty for
        // cases without text.
        ASSERT_EQ(result.has_value(), c.hidden.has_value()) << c.name;
        if (result) {
            EXPECT_EQ(result->text, "abcd") << c.name;
            EXPECT_EQ(result->hidden, *c.hidden) << c.name;
        }
    }
    // No parts: the empty text, unless the descriptor says there is hidden text.
    auto none = descriptor("n", 1, 0);
    EXPECT_EQ(T::assemble(item(none, 1)), (T::Assembled{"", {}}));
    // With no parts there is no piece that could say what is hidden, so the empty text cannot be
    // given as the answer.
    none.hasHiddenText = true;
    EXPECT_EQ(T::assemble(item(none, 1)), std::nullopt);
}

// ---- Stored form ----------------------------------------------------------------------------

using StoredRun = T::StoredRun;
using StoredInterval = T::StoredInterval;

// The source stands at 7/2 instead of 0/0. Restored conversations are expected at 0/0, so a
// position taken over from the stored run would show up in the comparison.
StoredRun storedRun(std::uint64_t binding, std::vector<StoredInterval> intervals,
                    std::vector<TerminalSegmentDescriptor> descriptors = {},
                    std::uint64_t revision = 3, std::string generation = generationA) {
    return {cursor(binding, 7, 2, "conv-1", std::move(generation)), std::move(intervals),
            std::move(descriptors), revision};
}

// Returns the reason of a decoding error, or "decoded" when there was none, so a wrongly accepted
// text appears plainly in the failure message.
std::string decodeFailure(std::string_view text) {
    try {
        json::decode<T::StoredEdge>(text);
        return "decoded";
    } catch (const json::DecodeError& error) {
        return error.reason();
    }
}

TEST(TerminalTranscriptTest, StoredFormEdges) {
    // Written by hand rather than encoded, so that the tests fix the key names and would notice if
    // encoder and decoder changed together.
    const std::string cursorText =
        R"({"session":"S","binding":1,"conversation":"conv-1","generation":")" +
        std::string(generationA) + R"(","sequence":4,"part":0})";
    // An edge is stored as an object whose one known key names the case. The value is an object
    // too, even for a closed edge, which has nothing to put in it.
    EXPECT_EQ(json::decode<T::StoredEdge>(R"({"closed":{}})"), Edge::closed());
    // Unknown members are passed over, both inside the case and beside it, so a form with
    // additional fields can still be read.
    EXPECT_EQ(json::decode<T::StoredEdge>(R"({"closed":{"x":1},"other":2})"), Edge::closed());
    // The cursor sits under "_0" within the case, not directly under its name.
    EXPECT_EQ(json::decode<T::StoredEdge>(R"({"crossing":{"_0":)" + cursorText + "}}"),
              Edge::crossing(cursor(1, 4)));
    const std::string countMessage(json::invalidCaseCountMessage);
    struct Case {
        std::string text;
        std::string reason;
    };
    // Exactly one known case must be present. Two of them, none at all, or just an unknown key
    // give the same count message. Once the case is settled its contents are checked, which is why
    // "more" without a cursor and a closed edge given as a number have messages of their own.
    const Case cases[] = {
        {R"({"closed":{},"more":{"_0":)" + cursorText + "}}", countMessage},
        {"{}", countMessage},
        {R"({"other":{}})", countMessage},
        {R"({"more":{}})", "required member is missing"},
        {R"({"closed":1})", "expected an object"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeFailure(c.text), c.reason) << c.text;
    // Includes the largest part number, to show that a 64-bit value passes through the text form
    // unchanged.
    for (const Edge& edge : {Edge::closed(), Edge::more(cursor(2, 9, largest))})
        EXPECT_EQ(json::decode<T::StoredEdge>(json::encode(edge)), edge);
    EXPECT_EQ(json::encode(Edge::closed()), R"({"closed":{}})");

    const TerminalTranscriptAnchor anchor{{"conv-1", "a"}, 3, 1.5};
    EXPECT_EQ(json::decode<TerminalTranscriptAnchor>(json::encode(anchor)), anchor);
    // The text holds the id and one number where the anchor has two; a missing member is refused,
    // not filled with a default.
    EXPECT_FALSE(json::tryDecode<TerminalTranscriptAnchor>(
        R"({"id":{"conversation":"c","item":"a"},"offset":3})"));
}

TEST(TerminalTranscriptTest, StoredFormRuns) {
    // The first interval has no edges and the second has both, and the revision is the largest
    // one. Together they cover absent members and the top of the number range.
    StoredRun run = storedRun(
        1, {{1, 5, std::nullopt, std::nullopt}, {7, 9, Edge::more(cursor(1, 7)), Edge::closed()}},
        {descriptor("a", 8)}, T::largestRevision);
    EXPECT_EQ(json::decode<StoredRun>(json::encode(run)), run);
    // The descriptors member is missing. An empty list has to be written out, since leaving it
    // away is not read as "none".
    EXPECT_FALSE(json::tryDecode<StoredRun>(R"({"source":)" + json::encode(run.source) +
                                            R"(,"intervals":[],"revision":1})"));

    // Another program reads the stored form by its keys and writes one that reads back.
    process::RunOptions options;
    // The child gets a fixed path and a UTF-8 locale, so the outcome does not depend on the
    // environment in which the tests run.
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    options.input = json::encode(run);
    // The script checks that absent edges are left out rather than written as null, and that the
    // revision arrives as the exact integer 2^64 - 1; a value rounded to floating point would
    // compare unequal. It then writes back an edge with unknown members, a null edge and a smaller
    // revision. The test needs an interpreter at this path.
    const process::RunResult result = process::run(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "r=json.load(sys.stdin)\n"
         "assert sorted(r)==['descriptors','intervals','revision','source'], sorted(r)\n"
         "assert r['intervals'][0]=={'lower':1,'upper':5}, r['intervals'][0]\n"
         "assert r['revision']==18446744073709551615\n"
         "i=r['intervals'][1]\n"
         "assert i['after']=={'closed':{}} and sorted(i['before']['more'])==['_0'], i\n"
         "r['intervals'][0]['before']={'closed':{'note':1},'unknown':{}}\n"
         "r['intervals'][0]['after']=None\n"
         "r['revision']=2\n"
         "json.dump(r,sys.stdout)\n"},
        options);
    // The script's failed assertions go to its error output, which is printed here. There is
    // nothing to decode without a successful end.
    ASSERT_TRUE(result.status.succeeded()) << result.errorOutput;
    // The null written for "after" must read as an absent edge, so this field stays as it was. The
    // unknown members beside and inside the closed edge leave no trace.
    StoredRun expected = run;
    expected.intervals[0].before = Edge::closed();
    expected.revision = 2;
    EXPECT_EQ(json::decode<StoredRun>(result.output), expected);
}

// ---- Store and restore -----------------------------------------------------------------------

TEST(TerminalTranscriptTest, Stored) {
    // The sequences 10, 50 and 90 are far enough apart for a range to take in just the middle one.
    std::vector<Item> items;
    for (std::int64_t sequence : {10, 50, 90})
        items.push_back(item(descriptor("i" + std::to_string(sequence), sequence), 1));
    // Binding 1 has a single run for cutting. Binding 2 has two runs with a gap from 5 to 7, at
    // the largest revision.
    const TerminalTranscript transcript = transcriptWith(
        {{1, conversationOf(1, {run(1, 100, Edge::closed(), Edge::closed(), 5)}, items)},
         {2, conversationOf(2, {run(1, 4, Edge::closed(), Edge::closed(), T::largestRevision),
                                run(8, 9, Edge::closed(), Edge::closed(), T::largestRevision)})}});
    // A stored run carries the conversation's own source.
    auto ofSource = [](StoredRun made) {
        made.source = cursor(1);
        return made;
    };
    // Both cuts fall inside the run, where nothing is known to end, so the stored edges are left
    // out. Of the three items only the one at 50 lies between 20 and 80.
    EXPECT_EQ(
        transcript.stored(1, {20, 80}),
        ofSource(storedRun(1, {{20, 80, std::nullopt, std::nullopt}}, {items[1].descriptor}, 5)));
    // A range equal to the run keeps its true edges and all of its items.
    EXPECT_EQ(
        transcript.stored(1, {1, 100}),
        ofSource(storedRun(1, {{1, 100, Edge::closed(), Edge::closed()}},
                           {items[0].descriptor, items[1].descriptor, items[2].descriptor}, 5)));
    // The range covers both runs, which are stored as two intervals within one stored run. Their
    // largest revision comes out as 0.
    auto all = transcript.stored(2, {0, 9});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->revision, 0u);
    EXPECT_EQ(all->intervals.size(), 2u);
    // The range lies wholly in the gap, so there is nothing to store; the same answer is given for
    // a binding that is not held.
    EXPECT_EQ(transcript.stored(2, {5, 7}), std::nullopt);
    EXPECT_EQ(transcript.stored(3, {0, 9}), std::nullopt);
}

TEST(TerminalTranscriptTest, Restore) {
    using Kind = TerminalFailure::Kind;
    const auto a = descriptor("a", 3), b = descriptor("b", 8);
    // One byte longer than the 32 that the other descriptors have, which is enough to make the
    // stored run invalid.
    auto badVersion = descriptor("c", 9);
    badVersion.version = Bytes(33, 1);
    // A text kept from binding 1, to show that a restore under binding 2 can take it up again.
    TerminalTranscript withRetired(owner);
    const Item retiredA = item(a, 1, "kept");
    withRetired.retired[retiredA.id] = retiredA;
    auto closedAt = [](std::int64_t lower, std::int64_t upper) {
        return StoredInterval{lower, upper, Edge::closed(), Edge::closed()};
    };
    // Edges that were not stored, as left by cutting a run. On restoring, such an edge becomes
    // "more" unless a neighbouring interval joins there.
    auto open = [](std::int64_t lower, std::int64_t upper) {
        return StoredInterval{lower, upper, std::nullopt, std::nullopt};
    };
    // Replaces the conversation under binding 2 by one with exactly these runs and items. The
    // values are captured by copy, as the edit is called later.
    auto restored = [](std::vector<T::Run> runs, std::vector<Item> items = {}) {
        return [=](TerminalTranscript& t) { t.conversations[2] = conversationOf(2, runs, items); };
    };
    TerminalStoredHistoryCursor foreignSession = cursor(2);
    foreignSession.session = "X";
    StoredRun foreign = storedRun(2, {closedAt(1, 2)});
    foreign.source = foreignSession;
    // The marker names generationB while the stored runs default to generationA.
    TerminalTranscript marked(owner);
    marked.marker = sourceOf(2, 1, "conv-1", generationB);
    // The held run ends closed, so a restored one may not claim the live end as well.
    const TerminalTranscript withClosedEnd =
        transcriptWith({{2, conversationOf(2, {run(20, 30, Edge::closed(), Edge::closed())})}});

    // A case may fail, do nothing without failing, or change the transcript. For the first two
    // expect is empty and the transcript must equal its start.
    struct Case {
        const char* name;
        TerminalTranscript start;
        std::vector<StoredRun> runs;
        std::uint64_t binding;
        std::function<void(TerminalTranscript&)> expect;  // none: nothing changes
        std::optional<Kind> failure;
    };
    // All runs are checked before any is applied: the bad descriptor sits in the second run, yet
    // the first leaves no trace. A generation that differs from the marker or from the first run
    // is skipped without a failure. One run keeps the closed end, here 10 to 12, the first given;
    // the others are opened. Intervals 1 to 5 and 6 to 9 touch and join, while 5 and 7 leave a
    // gap. The reversed interval adds no run, though the conversation is still created.
    const Case cases[] = {
        {"no runs", withRetired, {}, 2, nullptr, std::nullopt},
        {"binding 0", withRetired, {storedRun(2, {closedAt(1, 2)})}, 0, nullptr, Kind::invalid},
        {"another session", withRetired, {foreign}, 2, nullptr, Kind::invalid},
        {"a bad descriptor in the second run",
         withRetired,
         {storedRun(2, {closedAt(1, 5)}, {a}), storedRun(2, {open(6, 9)}, {badVersion}, 4)},
         2,
         nullptr,
         Kind::invalid},
        {"a first run unlike the marker",
         marked,
         {storedRun(2, {closedAt(1, 2)})},
         2,
         nullptr,
         std::nullopt},
        {"another generation after the first",
         TerminalTranscript(owner),
         {storedRun(2, {closedAt(1, 5)}), storedRun(2, {closedAt(7, 9)}, {b}, 3, generationB)},
         2,
         restored({run(1, 5, Edge::closed(), Edge::closed(), 3)}),
         std::nullopt},
        {"two closed ends",
         TerminalTranscript(owner),
         {storedRun(2, {closedAt(10, 12)}, {}, 4), storedRun(2, {closedAt(1, 5)}, {}, 4),
          storedRun(2, {closedAt(20, 22)}, {}, 3)},
         2,
         restored({run(1, 5, Edge::closed(), moreAfter(2, 5), 4),
                   run(10, 12, Edge::closed(), Edge::closed(), 4),
                   run(20, 22, Edge::closed(), moreAfter(2, 22), 3)}),
         std::nullopt},
        {"a held closed end",
         withClosedEnd,
         {storedRun(2, {closedAt(1, 5)})},
         2,
         [](TerminalTranscript& t) {
             // The restored run goes in front because runs are ordered by their lower bound. The
             // held run stays closed, so the new one ends in "more" despite its stored closed
             // edge.
             t.conversations[2].runs.insert(t.conversations[2].runs.begin(),
                                            run(1, 5, Edge::closed(), moreAfter(2, 5), 3));
         },
         std::nullopt},
        {"touching intervals",
         TerminalTranscript(owner),
         {storedRun(2, {{1, 5, Edge::closed(), std::nullopt}, open(6, 9)})},
         2,
         restored({run(1, 9, Edge::closed(), moreAfter(2, 9), 3)}),
         std::nullopt},
        {"intervals apart",
         TerminalTranscript(owner),
         {storedRun(2, {open(1, 5), open(7, 9)})},
         2,
         restored({run(1, 5, moreBefore(2, 1), moreAfter(2, 5), 3),
                   run(7, 9, moreBefore(2, 7), moreAfter(2, 9), 3)}),
         std::nullopt},
        {"a reversed interval",
         TerminalTranscript(owner),
         {storedRun(2, {open(5, 4)})},
         2,
         restored({}),
         std::nullopt},
        {"the largest upper bound",
         TerminalTranscript(owner),
         {storedRun(2, {open(1, 5), open(6, largest)})},
         2,
         restored({run(1, 5, moreBefore(2, 1), moreAfter(2, 5), 3),
                   run(6, largest, moreBefore(2, 6), moreAfter(2, largest), 3)}),
         std::nullopt},
        {"a retired text",
         withRetired,
         {storedRun(2, {closedAt(1, 5)}, {a, b})},
         2,
         [&](TerminalTranscript& t) {
             // The text moves back instead of being copied: the retired store is expected to be
             // empty afterwards.
             t.retired.clear();
             Item back = retiredA;
             // The item comes back with its text but belongs to the binding it is restored under,
             // not to the one it was retired from.
             back.binding = 2;
             // "b" at 8 lies outside the interval from 1 to 5 and is restored as an item all the
             // same, without text because none was retired for it.
             restored({run(1, 5, Edge::closed(), Edge::closed(), 3)}, {back, item(b, 2)})(t);
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalTranscript transcript = c.start;
        // For cases that should succeed the expected failure is empty, so this line also checks
        // that nothing is thrown.
        EXPECT_EQ(failureOf([&] { transcript.restore(c.runs, c.binding); }), c.failure);
        TerminalTranscript expected = c.start;
        if (c.expect) {
            c.expect(expected);
            ++expected.mutation;
        }
        EXPECT_EQ(transcript, expected);
    }
}

TEST(TerminalTranscriptTest, RestoreTwiceAndRoundTrip) {
    const auto a = descriptor("a", 3);
    TerminalTranscript transcript(owner);
    // Stored at revision 6, which allows the second restore to meet a newer run.
    const std::vector<StoredRun> runs = {
        storedRun(2, {{1, 5, Edge::closed(), Edge::closed()}}, {a}, 6)};
    transcript.restore(runs, 2);
    TerminalTranscript once = transcript;
    // Written directly into the run, as if a feed had moved it on; this does not count as a
    // mutation.
    transcript.conversations[2].runs[0].revision = 8;
    transcript.restore(runs, 2);
    // The same items and bounds; the revision falls back, and the closed end restored again meets
    // the one restored before, so it comes back open.
    TerminalTranscript expected = once;
    expected.conversations[2].runs[0].after = moreAfter(2, 5);
    // One for each restore. The copy in expected holds 1 from the first.
    expected.mutation = 2;
    EXPECT_EQ(transcript, expected);

    // A live run stored per block of 64 comes back whole in a fresh transcript.
    std::vector<Item> items;
    // One item per sequence, so an item lost or doubled at the border of two blocks would show.
    for (std::int64_t sequence = 1; sequence <= 200; ++sequence)
        items.push_back(item(descriptor("i" + std::to_string(sequence), sequence), 1));
    const TerminalTranscript source = transcriptWith(
        {{1, conversationOf(1, {run(1, 200, Edge::closed(), Edge::closed(), 9)}, items)}});
    std::vector<StoredRun> blocks;
    // The blocks start at 1, 65, 129 and 193. The last one asks for sequences up to 256 and is cut
    // to the end of the run at 200.
    for (std::int64_t lower = 1; lower <= 200; lower += 64)
        if (auto block = source.stored(1, {lower, lower + 63})) blocks.push_back(*block);
    ASSERT_EQ(blocks.size(), 4u);
    TerminalTranscript fresh(owner);
    // The inner borders were stored without edges and touch each other, 64 with 65 and so on, so
    // they join. The outer closed edges come from the first and last block, and the shared
    // revision 9 is kept.
    fresh.restore(blocks, 1);
    // Just the conversations are compared, since the fresh transcript has counted a mutation that
    // the source has not.
    EXPECT_EQ(fresh.conversations, source.conversations);
}

// ---- Texts ----------------------------------------------------------------------------------

TEST(TerminalTranscriptTest, EvictText) {
    // An item explicitly marked as not completed is still being written, and its text must stay.
    auto unfinished = descriptor("u", 2);
    unfinished.completed = false;
    auto finished = descriptor("f", 3);
    finished.completed = true;
    // Five items for five situations: "a" with completed at its default, "u" unfinished, "f"
    // finished, "n" without parts and "e" without text. Only "a" and "f" have something that may
    // be evicted.
    const TerminalTranscript start = transcriptWith(
        {{1, conversationOf(
                 1, {},
                 {item(descriptor("a", 1), 1, "evicted"), item(unfinished, 1, "still written"),
                  item(finished, 1, "evicted too"), item(descriptor("n", 4, 0), 1, "no parts"),
                  item(descriptor("e", 5), 1)})}});
    // Text and version go together, so that an evicted item counts as lacking its payload. The
    // mutation is counted once for the call, not once per item.
    auto evicted = [](TerminalTranscript& t, std::vector<std::string> ids) {
        for (const std::string& id : ids) {
            Item& i = t.conversations[1].items[id];
            i.text.reset();
            i.textVersion.reset();
        }
        ++t.mutation;
    };
    TerminalTranscript all = start;
    all.evictText({});
    TerminalTranscript expected = start;
    evicted(expected, {"a", "f"});
    EXPECT_EQ(all, expected);

    // The ids passed in are spared, so "a" keeps its text and just "f" loses it.
    TerminalTranscript kept = start;
    kept.evictText({{"conv-1", "a"}});
    expected = start;
    evicted(expected, {"f"});
    EXPECT_EQ(kept, expected);

    // Everything evictable went in the first call. The mutation count must still be 1, which a
    // second count would give away.
    all.evictText({});
    expected = start;
    evicted(expected, {"a", "f"});
    EXPECT_EQ(all, expected) << "evicting nothing changes nothing";
}

TEST(TerminalTranscriptTest, RestoreParts) {
    const auto x = descriptor("x", 5, 3);
    const auto p0 = piece(x, 0, "ab", 0), p1 = piece(x, 1, "cd", 2), p2 = piece(x, 2, "ef", 4);
    // The state after an eviction: the descriptor is known, and text and parts are gone.
    const TerminalTranscript evicted = transcriptWith({{1, conversationOf(1, {}, {item(x, 1)})}});
    TerminalTranscript refilled = evicted;
    const TerminalSegmentID id{"conv-1", "x"};
    // The pieces are given out of order and must be put together by part number, not by position
    // in the list.
    EXPECT_TRUE(refilled.restore({p2, p0, p1}, id));
    TerminalTranscript expected = evicted;
    // Parts stay empty in the expectation, because pieces that complete a text are not kept beside
    // it.
    Item& back = expected.conversations[1].items["x"];
    back.text = "abcdef";
    back.textVersion = x.version;
    ++expected.mutation;
    EXPECT_EQ(refilled, expected);

    // The right part and text under another version, as if the item had changed since the pieces
    // were kept.
    auto otherVersion = p1;
    otherVersion.version = Bytes(32, 1);
    // Right in everything but the item it belongs to.
    auto otherItem = p1;
    otherItem.item.id = "y";
    struct Case {
        const char* name;
        // Refers to the transcripts above instead of copying them. The loop works on copies, so
        // these stay unchanged for the cases that follow.
        const TerminalTranscript& start;
        std::vector<TerminalStoredHistoryPiece> parts;
        TerminalSegmentID of;
    };
    // The repeated piece makes three in number, which is what the descriptor asks for, so a mere
    // count would accept it; part 1 is still missing. The last case is refused because the item
    // already has its current text and there is nothing to refill.
    const Case cases[] = {
        {"a piece repeated in place of one missing", evicted, {p0, p0, p2}, id},
        {"too few pieces", evicted, {p0, p1}, id},
        {"another version", evicted, {p0, otherVersion, p2}, id},
        {"another item's piece", evicted, {p0, otherItem, p2}, id},
        {"an unknown item", evicted, {p0, p1, p2}, {"conv-1", "z"}},
        {"an item with its current text", refilled, {p0, p1, p2}, id},
    };
    for (const Case& c : cases) {
        TerminalTranscript transcript = c.start;
        // A refusal is reported as false and not thrown, and it changes neither the item nor the
        // mutation count.
        EXPECT_FALSE(transcript.restore(c.parts, c.of)) << c.name;
        EXPECT_EQ(transcript, c.start) << c.name;
    }
}

TEST(TerminalTranscriptTest, ResetAndVisibleText) {
    TerminalTranscript empty(owner);
    // Even with nothing to clear, a reset counts as a mutation.
    empty.reset();
    EXPECT_EQ(empty.mutation, 1u);
    // Holds a conversation, a marker and a retired text, so that the comparison shows all three
    // being cleared while the owner stays.
    TerminalTranscript held = transcriptWith({{1, conversationOf(1, {})}}, sourceOf(1));
    held.retired[{"c", "i"}] = item(descriptor("i", 1), 1, "t", "c");
    held.reset();
    EXPECT_EQ(held, [] {
        TerminalTranscript cleared(owner);
        cleared.mutation = 1;
        return cleared;
    }());

    // The same range given twice is cut once: removing offsets 1 and 2 from "abcdef" leaves
    // "adef".
    EXPECT_EQ(T::visibleText("abcdef", {{1, 3}, {1, 3}}), "adef");
    // Ranges may come in any order and reach beyond the text. Removing "a" at 0 and "ef" from 4
    // onward leaves "bcd"; the excess up to 10 has no effect.
    EXPECT_EQ(T::visibleText("abcdef", {{4, 10}, {0, 1}}), "bcd");
    EXPECT_EQ(T::visibleText("abcdef", {}), "abcdef");
}

TEST(TerminalTranscriptLayoutTest, Visible) {
    using Visible = TerminalTranscriptLayout::Visible;
    // The result pairs the visible text with a list of offset pairs. In each pair a visible offset
    // is followed by the source offset it stands for.
    struct Case {
        const char* name;
        std::string text;
        std::vector<TerminalTextRange> hidden;
        Visible expected;
    };
    // Ranges 2 to 4 and 3 to 6 merge into 2 to 6, so visible offset 2 stands for source offset 6.
    // A range reaching the end adds no pair, as no text follows it. Offsets count UTF-16 units:
    // the character after "a" takes 1 and 2, and hiding 2 leaves half a pair, shown as U+FFFD,
    // with "b" at visible 2 and source 3. The literals are split before "b", which would otherwise
    // be read as another hex digit.
    const Case cases[] = {
        {"nothing hidden", "0123456789", {}, {"0123456789", {}}},
        {"overlapping ranges", "0123456789", {{2, 4}, {3, 6}}, {"016789", {{0, 0}, {2, 6}}}},
        {"everything hidden", "abc", {{0, 3}}, {"", {{0, 3}}}},
        {"a range past the end", "0123456789", {{8, 20}}, {"01234567", {{0, 0}}}},
        {"a range beyond the end", "0123456789", {{12, 15}}, {"0123456789", {{0, 0}}}},
        {"a cut through a surrogate pair",
         "a\xF0\x9F\x98\x80"
         "b",
         {{2, 3}},
         {"a\xEF\xBF\xBD"
          "b",
          {{0, 0}, {2, 3}}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TerminalTranscriptLayout::visible(c.text, c.hidden), c.expected) << c.name;
}

}  // namespace corvane::terminal::transcript_tests
