#include "corvane/terminal/transcript.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane/terminal/model.hpp"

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

constexpr const char* generationA = "0B6E5C2A-9F51-4C8E-B2D3-1A7F4E6C9D01";
constexpr const char* generationB = "0B6E5C2A-9F51-4C8E-B2D3-1A7F4E6C9D02";
constexpr std::int64_t largest = T::largestSequence;
const TerminalDocumentIdentity owner{"H", "S"};

TerminalStoredHistoryCursor cursor(std::uint64_t binding, std::int64_t sequence = 0,
                                   std::int64_t part = 0, std::string conversation = "conv-1",
                                   std::string generation = generationA) {
    return {"S", binding, std::move(conversation), std::move(generation), sequence, part};
}

TerminalSegmentDescriptor descriptor(std::string id, std::int64_t sequence, std::int64_t parts = 1,
                                     std::uint8_t version = 7) {
    TerminalSegmentDescriptor d;
    d.id = std::move(id);
    d.sequence = sequence;
    d.parts = parts;
    d.kind = Kind::answer;
    d.version = Bytes(32, version);
    return d;
}

Run run(std::int64_t lower, std::int64_t upper, Edge before, Edge after,
        std::uint64_t revision = 1) {
    return {lower, upper, std::move(before), std::move(after), revision};
}

// The edges a transcript builds from a conversation's source.
Edge moreBefore(std::uint64_t binding, std::int64_t lower) {
    return Edge::more(cursor(binding, lower, 0));
}
Edge moreAfter(std::uint64_t binding, std::int64_t upper) {
    return Edge::more(cursor(binding, upper, largest));
}

Item item(const TerminalSegmentDescriptor& d, std::uint64_t binding,
          std::optional<std::string> text = {}, std::string conversation = "conv-1") {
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
Conversation conversationOf(std::uint64_t binding, std::vector<Run> runs,
                            std::vector<Item> items = {}) {
    Conversation made;
    made.source = cursor(binding);
    made.runs = std::move(runs);
    for (Item& held : items) {
        made.insertOrder(held.descriptor.sequence, held.id.item);
        made.items.emplace(held.id.item, std::move(held));
    }
    return made;
}

TerminalTranscript transcriptWith(std::map<std::uint64_t, Conversation> conversations,
                                  std::optional<TerminalTranscriptSource> marker = {}) {
    TerminalTranscript made(owner);
    made.conversations = std::move(conversations);
    made.marker = std::move(marker);
    return made;
}

TerminalTranscriptSource sourceOf(std::uint64_t binding, std::uint64_t revision = 1,
                                  std::string conversation = "conv-1",
                                  std::string generation = generationA, bool indexing = false) {
    return {std::move(conversation), binding, std::move(generation), revision, indexing, true};
}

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
    const TerminalTranscript empty(owner);
    EXPECT_TRUE(empty.bindings().empty());
    EXPECT_EQ(empty.currentBinding(), std::nullopt);
    EXPECT_EQ(empty.unacknowledgedRevision(), std::nullopt);
    EXPECT_EQ(empty.retainedTextBytes(), 0u);

    TerminalTranscript two =
        transcriptWith({{9, conversationOf(9, {})}, {3, conversationOf(3, {})}});
    EXPECT_EQ(two.bindings(), (std::vector<std::uint64_t>{3, 9}));
    EXPECT_EQ(two.currentBinding(), 9u);
    // Both bindings name conv-1: the lowest answers.
    EXPECT_EQ(two.binding("conv-1"), 3u);
    two.marker = sourceOf(3);
    EXPECT_EQ(two.currentBinding(), 3u);

    struct Case {
        const char* name;
        std::uint64_t markerRevision;
        std::string markerGeneration;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {{"behind", 9, generationA, 9},
                          {"caught up", 7, generationA, std::nullopt},
                          {"another generation", 9, generationB, std::nullopt}};
    for (const Case& c : cases) {
        TerminalTranscript live =
            transcriptWith({{4, conversationOf(4, {run(1, 5, Edge::closed(), Edge::closed(), 7)})}},
                           sourceOf(4, c.markerRevision, "conv-1", c.markerGeneration));
        EXPECT_EQ(live.unacknowledgedRevision(), c.expected) << c.name;
    }
}

TEST(TerminalTranscriptTest, ItemsAndOrder) {
    Item none = item(descriptor("a", 1, 0), 1, "ignored");
    none.textVersion.reset();
    EXPECT_TRUE(none.hasCurrentText());
    EXPECT_FALSE(none.needsPayload());
    EXPECT_EQ(none.displayText(), "");

    Item stale = item(descriptor("b", 2, 1, 8), 1, "old");
    stale.textVersion = Bytes(32, 7);
    EXPECT_TRUE(stale.needsPayload());
    stale.awaitingDescriptor = true;
    EXPECT_FALSE(stale.needsPayload());
    EXPECT_EQ(item(descriptor("c", 3), 1, "\xC3\xA9!").retainedBytes(), 3u);

    Conversation conversation = conversationOf(1, {}, {item(descriptor("a", 5), 1)});
    conversation.insertOrder(5, "z");
    conversation.insertOrder(2, "y");
    EXPECT_EQ(conversation.order, (std::vector<T::OrderEntry>{{2, "y"}, {5, "z"}}));
}

// ---- Transcript sources ----------------------------------------------------------------------

TEST(TerminalTranscriptTest, ReceiveSource) {
    const Item texted = item(descriptor("a", 3), 5, "text");
    const Item bare = item(descriptor("b", 4), 5);
    auto marked = [&](TerminalTranscriptSource marker) {
        TerminalTranscript made = transcriptWith(
            {{5, conversationOf(5, {run(1, 4, Edge::closed(), Edge::closed())}, {texted, bare})}},
            marker);
        return made;
    };
    struct Case {
        const char* name;
        TerminalTranscript start;
        TerminalTranscriptSource source;
        MarkerChange change;
        // Turns the start into the expected transcript, the marker and mutation aside.
        std::function<void(TerminalTranscript&)> expect;
    };
    std::vector<Case> cases;
    cases.push_back({"same source", marked(sourceOf(5)), sourceOf(5), MarkerChange::none, {}});
    cases.push_back({"first source", TerminalTranscript(owner), sourceOf(5), MarkerChange::revision,
                     [](TerminalTranscript& t) { t.conversations[5] = conversationOf(5, {}); }});
    cases.push_back({"first source beside a restored older binding",
                     transcriptWith({{2, conversationOf(2, {})}}), sourceOf(5),
                     MarkerChange::conversation,
                     [](TerminalTranscript& t) { t.conversations[5] = conversationOf(5, {}); }});
    cases.push_back({"new revision", marked(sourceOf(5)), sourceOf(5, 2), MarkerChange::revision,
                     [](TerminalTranscript&) {}});
    cases.push_back({"new generation", marked(sourceOf(5)), sourceOf(5, 2, "conv-1", generationB),
                     MarkerChange::generation, [&](TerminalTranscript& t) {
                         t.conversations[5].runs.clear();
                         t.conversations[5].source.generation = generationB;
                         t.retired[texted.id] = texted;
                     }});
    cases.push_back({"another conversation", marked(sourceOf(5)), sourceOf(5, 2, "conv-2"),
                     MarkerChange::conversation, [](TerminalTranscript& t) {
                         Conversation fresh;
                         fresh.source = cursor(5, 0, 0, "conv-2");
                         t.conversations[5] = fresh;
                     }});
    cases.push_back({"indexing flipped", marked(sourceOf(5)),
                     sourceOf(5, 1, "conv-1", generationA, true), MarkerChange::status,
                     [](TerminalTranscript& t) { t.conversations[5].indexing = true; }});
    cases.push_back(
        {"a newer binding re-opens older live ends",
         transcriptWith({{4, conversationOf(4, {run(100, 120, Edge::closed(), Edge::closed())})},
                         {12, conversationOf(12, {run(1, 2, Edge::closed(), Edge::closed())})}}),
         sourceOf(9), MarkerChange::conversation, [](TerminalTranscript& t) {
             t.conversations[4].runs[0].after = moreAfter(4, 120);
             t.conversations[9] = conversationOf(9, {});
         }});
    for (Case& c : cases) {
        TerminalTranscript transcript = c.start;
        EXPECT_EQ(transcript.receive(c.source), c.change) << c.name;
        TerminalTranscript expected = c.start;
        if (c.expect) {
            c.expect(expected);
            expected.marker = c.source;
            ++expected.mutation;
        }
        EXPECT_EQ(transcript, expected) << c.name;
    }

    TerminalTranscript invalid = marked(sourceOf(5));
    EXPECT_EQ(failureOf([&] { invalid.receive(sourceOf(0)); }), TerminalFailure::Kind::invalid);
    EXPECT_EQ(invalid, marked(sourceOf(5)));
}

TEST(TerminalTranscriptTest, RetiringKeepsTheNewestTexts) {
    TerminalTranscript transcript(owner);
    for (std::int64_t sequence = 1; sequence <= 4090; ++sequence) {
        Item old =
            item(descriptor("old-" + std::to_string(sequence), sequence * 10), 1, "x", "conv-old");
        transcript.retired[old.id] = old;
    }
    std::vector<Item> texted;
    for (std::int64_t sequence = 1; sequence <= 10; ++sequence)
        texted.push_back(
            item(descriptor("new-" + std::to_string(sequence), sequence * 10 + 5), 5, "y"));
    transcript.conversations[5] = conversationOf(5, {}, texted);
    transcript.marker = sourceOf(5);
    transcript.receive(sourceOf(5, 1, "conv-1", generationB));
    ASSERT_EQ(transcript.retired.size(), T::maximumRetired);
    // Sequences 10, 15, 20, 25 leave: two of each store.
    for (const char* gone : {"old-1", "old-2"})
        EXPECT_FALSE(transcript.retiredItem({"conv-old", gone})) << gone;
    for (const char* gone : {"new-1", "new-2"})
        EXPECT_FALSE(transcript.retiredItem({"conv-1", gone})) << gone;
    EXPECT_TRUE(transcript.retiredItem({"conv-old", "old-3"}));
    EXPECT_TRUE(transcript.retiredItem({"conv-1", "new-3"}));
}

}  // namespace corvane::terminal::transcript_tests
