/*
 * Checks the rules a page of segment descriptors has to satisfy, and the JSON form of the page and
 * its parts. Small builders give a valid cursor, descriptor and manifest that agree with each
 * other, and the test rows then alter what they want to see refused. The validation tables run
 * through manifestFailureOf, which turns a thrown TerminalFailure into a comparable kind: invalid
 * for a malformed or unsuitable manifest, stale for a query cursor that does not match the source.
 */
#include "corvane/terminal/segment_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "corvane/terminal/model.hpp"

namespace corvane::terminal {
namespace {

using Kind = TerminalSemanticItem::Kind;
using Content = TerminalStoredHistoryQuery::Content;
constexpr const char* generation = "0B6E5C2A-9F51-4C8E-B2D3-1A7F4E6C9D01";

// Passes validation as it stands: a sequence above zero, one part, a 32-byte version and the
// optional fields unset. The Json test spells out the base64 of these version bytes, so changing
// the filler or the length breaks it.
TerminalSegmentDescriptor item(std::string id, std::int64_t sequence, Kind kind = Kind::answer) {
    return {std::move(id), sequence,     1,
            kind,          false,        std::nullopt,
            Bytes(32, 7),  std::nullopt, std::nullopt,
            std::nullopt,  std::nullopt};
}

// The defaults agree with the source that manifest() uses, so a test overrides just the argument
// it wants to mismatch. The trailing 5 is what an empty manifest takes for both its bounds.
TerminalStoredHistoryCursor cursor(std::string session = "S", std::uint64_t binding = 1,
                                   std::string conversation = "conv-1",
                                   std::string cursorGeneration = generation) {
    return {std::move(session),          binding, std::move(conversation),
            std::move(cursorGeneration), 5,       0};
}

TerminalSegmentManifest manifest(std::vector<TerminalSegmentDescriptor> items,
                                 bool coversInterval = true) {
    // Leaves explicit bounds out, so make derives them from the items or the source. The source is
    // the default cursor(), which is why the tests validate against session S.
    return TerminalSegmentManifest::make(cursor(), 1, std::move(items), std::nullopt, std::nullopt,
                                         false, true, coversInterval);
}

TerminalStoredHistoryQuery query(Content content,
                                 std::optional<TerminalStoredHistoryCursor> queryCursor = {}) {
    TerminalStoredHistoryQuery result;
    result.content = content;
    result.cursor = std::move(queryCursor);
    return result;
}

// The failure kind validation reports, or nothing when it passes.
std::optional<TerminalFailure::Kind> manifestFailureOf(const std::function<void()>& validation) {
    // Catches TerminalFailure alone. Another exception type escapes to GoogleTest and fails the
    // test instead of being taken for a validation result.
    try {
        validation();
        return std::nullopt;
    } catch (const TerminalFailure& failure) {
        return failure.kind();
    }
}

TEST(TerminalSegmentManifestTest, BoundsDefaultToItemsOrSource) {
    auto empty = manifest({});
    EXPECT_EQ(empty.lower, 5);
    EXPECT_EQ(empty.upper, 5);
    // With items, the bounds span the lowest and highest sequence, here 3 and 9, and the 5 of the
    // source no longer counts.
    auto three = manifest({item("a", 3), item("b", 7), item("c", 9)});
    EXPECT_EQ(three.lower, 3);
    EXPECT_EQ(three.upper, 9);
    // Explicit bounds win over the item at 3 and are kept even when reversed, 10 above 2. make
    // does not check the range; validate is the step that refuses it.
    auto given = TerminalSegmentManifest::make(cursor(), 1, {item("a", 3)}, {}, {}, false, true,
                                               true, 10, 2);
    EXPECT_EQ(given.lower, 10);
    EXPECT_EQ(given.upper, 2);
}

TEST(TerminalSegmentManifestTest, Validation) {
    constexpr auto invalid = TerminalFailure::Kind::invalid;
    constexpr auto stale = TerminalFailure::Kind::stale;
    auto withBounds = [](std::vector<TerminalSegmentDescriptor> items, std::int64_t lower,
                         std::int64_t upper) {
        return TerminalSegmentManifest::make(cursor(), 1, std::move(items), {}, {}, false, true,
                                             true, lower, upper);
    };
    auto withSource = [](TerminalStoredHistoryCursor source) {
        auto result = manifest({});
        result.source = std::move(source);
        return result;
    };
    auto withOlder = manifest({});
    withOlder.older = cursor("other");
    auto withNewer = manifest({});
    withNewer.newer = cursor("other");
    std::vector<TerminalSegmentDescriptor> full;
    // Ids are distinct and sequences rise from 1 to 257, so the count alone can fail. The first
    // 256 make the largest page accepted.
    for (int i = 1; i <= 257; ++i)
        full.push_back(item("i" + std::to_string(i), i));
    auto atLimit = manifest(std::vector(full.begin(), full.begin() + 256));
    auto overLimit = manifest(full);
    auto badItem = manifest({item("a", 1), item("", 2)});

    struct Case {
        const char* what;
        TerminalSegmentManifest manifest;
        std::optional<TerminalStoredHistoryQuery> query;
        std::optional<TerminalFailure::Kind> failure;
    };
    // Several rows settle precedence. A foreign source session gives invalid even when the query
    // cursor is stale too, while a stale cursor is reported ahead of unsuitable content. Segments
    // need a manifest that covers its interval, prompts and changes need one that does not, and
    // without a query neither is required. Sequences must rise strictly, so 4 after 4 fails just
    // like 3 after 5. Items may sit on the bounds: 3 and 9 pass within 3 to 9.
    const Case cases[] = {
        {"empty", manifest({}), std::nullopt, std::nullopt},
        {"items in order", manifest({item("a", 3), item("b", 9)}), query(Content::segments),
         std::nullopt},
        {"another session", withSource(cursor("T")), std::nullopt, invalid},
        {"another session with a stale cursor", withSource(cursor("T")),
         query(Content::segments, cursor("S", 2)), invalid},
        {"bad conversation id", withSource(cursor("S", 1, "conv 1")), std::nullopt, invalid},
        {"generation not a UUID", withSource(cursor("S", 1, "conv-1", "gen")), std::nullopt,
         invalid},
        {"lower generation",
         withSource(cursor("S", 1, "conv-1", "0b6e5c2a-9f51-4c8e-b2d3-1a7f4e6c9d01")), std::nullopt,
         std::nullopt},
        {"negative lower", withBounds({}, -1, 4), std::nullopt, invalid},
        {"lower above upper", withBounds({}, 5, 4), std::nullopt, invalid},
        {"lower equals upper", withBounds({}, 4, 4), std::nullopt, std::nullopt},
        {"256 items", atLimit, std::nullopt, std::nullopt},
        {"257 items", overLimit, std::nullopt, invalid},
        {"older of another session", withOlder, std::nullopt, invalid},
        {"newer of another session", withNewer, std::nullopt, invalid},
        {"cursor of another binding", manifest({}), query(Content::segments, cursor("S", 2)),
         stale},
        {"cursor of another conversation", manifest({}),
         query(Content::segments, cursor("S", 1, "conv-2")), stale},
        {"cursor of another generation", manifest({}),
         query(Content::segments, cursor("S", 1, "conv-1", "1B6E5C2A-9F51-4C8E-B2D3-1A7F4E6C9D01")),
         stale},
        {"cursor without generation", manifest({}),
         query(Content::segments, cursor("X", 1, "conv-1", "")), std::nullopt},
        {"stale before a bad content", manifest({}), query(Content::payload, cursor("S", 2)),
         stale},
        {"payload", manifest({}), query(Content::payload), invalid},
        {"segments not covering", manifest({}, false), query(Content::segments), invalid},
        {"prompts covering", manifest({}, true), query(Content::prompts), invalid},
        {"changes covering", manifest({}, true), query(Content::changes), invalid},
        {"prompts selection", manifest({}, false), query(Content::prompts), std::nullopt},
        {"no query, not covering", manifest({}, false), std::nullopt, std::nullopt},
        {"repeated sequence", manifest({item("a", 4), item("b", 4)}), std::nullopt, invalid},
        {"falling sequence", manifest({item("a", 5), item("b", 3)}), std::nullopt, invalid},
        {"repeated id", manifest({item("a", 3), item("a", 4)}), std::nullopt, invalid},
        {"items at the bounds", withBounds({item("a", 3), item("b", 9)}, 3, 9), std::nullopt,
         std::nullopt},
        {"item below lower", withBounds({item("a", 3)}, 4, 9), std::nullopt, invalid},
        {"item above upper", withBounds({item("a", 10)}, 4, 9), std::nullopt, invalid},
        {"invalid descriptor", badItem, std::nullopt, invalid},
    };
    // The init-captures give the lambda ordinary references, because before C++20 a structured
    // binding could not be captured directly.
    for (const auto& [what, subject, askedBy, failure] : cases) {
        EXPECT_EQ(manifestFailureOf([&, &subject = subject, &askedBy = askedBy] {
                      subject.validate("S", askedBy);
                  }),
                  failure)
            << what;
    }
}

TEST(TerminalSegmentDescriptorTest, Validation) {
    // Starts from an activity, since that kind accepts a summary, an action id and a role, while
    // the rows that put them on an answer, a prompt or an update are refused.
    auto with = [](auto change, Kind kind = Kind::activity) {
        TerminalSegmentDescriptor descriptor = item("a", 1, kind);
        change(descriptor);
        return descriptor;
    };
    using D = TerminalSegmentDescriptor;
    struct Case {
        const char* what;
        TerminalSegmentDescriptor descriptor;
        bool valid;
    };
    // Limits are probed on both sides: a summary may take 256 bytes but not 257, an action id 4096
    // but not 4097. A version has exactly 32 bytes, so 31 and 33 both fail. Sequence 0 is refused,
    // whereas zero parts is allowed. hasHiddenText is either true or absent; an explicit false is
    // invalid. A summary must stay on one line, which rules out U+2028 and U+0085 as well as LF.
    const Case cases[] = {
        {"plain", item("a", 1), true},
        {"hidden text", with([](D& d) { d.hasHiddenText = true; }), true},
        {"hidden text false", with([](D& d) { d.hasHiddenText = false; }), false},
        {"summary on an answer", with([](D& d) { d.summary = "s"; }, Kind::answer), false},
        {"256-byte summary", with([](D& d) { d.summary = std::string(256, 's'); }), true},
        {"257-byte summary", with([](D& d) { d.summary = std::string(257, 's'); }), false},
        {"empty summary", with([](D& d) { d.summary = ""; }), false},
        {"summary with LF", with([](D& d) { d.summary = "a\nb"; }), false},
        {"summary with U+2028", with([](D& d) {
             // The literal is split because a hex escape takes in every hex digit that follows: in
             // one piece, the b would become part of the last escape.
             d.summary =
                 "a\xE2\x80\xA8"
                 "b";
         }),
         false},
        {"summary with U+0085", with([](D& d) { d.summary = "a\xC2\x85"; }), false},
        {"action id on a prompt", with([](D& d) { d.actionID = "x"; }, Kind::prompt), false},
        {"empty action id", with([](D& d) { d.actionID = ""; }), false},
        {"action id", with([](D& d) { d.actionID = std::string(4096, 'x'); }), true},
        {"long action id", with([](D& d) { d.actionID = std::string(4097, 'x'); }), false},
        {"role on an update",
         with([](D& d) { d.activityRole = TerminalSemanticItem::ActivityRole::result; },
              Kind::update),
         false},
        {"role on an activity",
         with([](D& d) { d.activityRole = TerminalSemanticItem::ActivityRole::carrier; }), true},
        {"31-byte version", with([](D& d) { d.version = Bytes(31, 0); }), false},
        {"33-byte version", with([](D& d) { d.version = Bytes(33, 0); }), false},
        {"sequence 0", with([](D& d) { d.sequence = 0; }), false},
        {"parts 0", with([](D& d) { d.parts = 0; }), true},
        {"parts -1", with([](D& d) { d.parts = -1; }), false},
        {"empty id", with([](D& d) { d.id = ""; }), false},
        {"4097-byte id", with([](D& d) { d.id = std::string(4097, 'i'); }), false},
    };
    for (const auto& [what, descriptor, valid] : cases) {
        EXPECT_EQ(manifestFailureOf([&, &descriptor = descriptor] { descriptor.validate(); }),
                  valid ? std::nullopt : std::optional(TerminalFailure::Kind::invalid))
            << what;
    }
}

TEST(TerminalSegmentManifestTest, Json) {
    TerminalSegmentDescriptor descriptor = item("a", 1);
    // Unset optional fields are left out, not written as null. The version is base64: 32 bytes
    // make ten groups of three, each giving BwcH, and two bytes left over, giving Bwc=.
    EXPECT_EQ(json::encode(descriptor),
              R"({"id":"a","sequence":1,"parts":1,"kind":"answer","previousVersion":false,)"
              R"("version":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="})");
    TerminalSegmentManifest page = manifest({descriptor});
    std::string text = json::encode(page);
    auto document = json::Document::parse(text);
    EXPECT_EQ(document.root().members().size(), 8u);
    EXPECT_EQ(json::decode<TerminalSegmentManifest>(text), page);
    EXPECT_THROW(json::decode<TerminalSegmentDescriptor>(
                     R"({"id":"a","sequence":1,"parts":1,"kind":"reply","previousVersion":false,)"
                     R"("version":""})"),
                 json::DecodeError);
}

TEST(TerminalSegmentIdentityTest, EqualityAndHashing) {
    // The third entry repeats the first and is dropped, which needs equal ids to hash equally as
    // well as to compare equal.
    std::unordered_set<TerminalSegmentID> ids{{"c", "1"}, {"c", "2"}, {"c", "1"}};
    EXPECT_EQ(ids.size(), 2u);
    std::unordered_set<TerminalDocumentIdentity> owners{{"h", "s"}, {"s", "h"}};
    EXPECT_EQ(owners.size(), 2u);
    EXPECT_EQ(json::encode(TerminalDocumentIdentity{"h", "s"}), R"({"host":"h","session":"s"})");
}

}  // namespace
}  // namespace corvane::terminal
