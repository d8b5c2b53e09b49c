/*
 * Pins the rules for stored terminal history: how a query is encoded and decoded, how a page is
 * checked against the query it answers, how single pieces and transcript sources are checked, and
 * what is derived from a piece. The table tests share one path: take a value or text, often a
 * passing one with a single change, run the check through outcomeOf and compare the
 * StoredHistoryOutcome it returns. PageFixture supplies the passing page and query, and its static
 * piece() also builds the pieces for the piece tests. The session and generation constants feed
 * the cursors and JSON builders, while one expected text spells them out, so they have to change
 * together.
 */
#include "corvane/terminal/stored_history.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane/platform/plist_records.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/terminal/history_reply.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/segment_manifest.hpp"
#include "corvane/terminal/transcript_source.hpp"

namespace corvane::terminal {
namespace {

using Content = TerminalStoredHistoryQuery::Content;
using Kind = TerminalSemanticItem::Kind;
using Role = TerminalSemanticItem::ActivityRole;

// Upper case matters here: decoding refuses the same UUID in lower case as a session, while a
// generation passes in either case. This value also serves as the differing generation in the
// stale cases, so it must not equal historyGeneration.
constexpr const char* historySession = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
constexpr const char* historyGeneration = "0B6E5C2A-9F51-4C8E-B2D3-1A7F4E6C9D01";

// The order of the enumerators is tied to the names table in operator<<, which is indexed by their
// value. A new one needs its name at the same place there.
enum class StoredHistoryOutcome { passes, invalid, stale, parseError };

// GoogleTest finds this operator by argument-dependent lookup and uses it to print both sides of a
// failed comparison, so it has to stay in the enum's namespace.
std::ostream& operator<<(std::ostream& out, StoredHistoryOutcome outcome) {
    constexpr const char* names[] = {"passes", "invalid", "stale", "parseError"};
    return out << names[static_cast<int>(outcome)];
}

// Turns the exception a check throws into a value that a table can hold. A TerminalFailure of a
// kind other than invalid or stale is thrown on, and other exception types are not caught, so an
// unexpected failure fails the test instead of passing for one of the four outcomes.
StoredHistoryOutcome outcomeOf(const std::function<void()>& check) {
    try {
        check();
        return StoredHistoryOutcome::passes;
    } catch (const TerminalFailure& failure) {
        if (failure.kind() == TerminalFailure::Kind::invalid) return StoredHistoryOutcome::invalid;
        if (failure.kind() == TerminalFailure::Kind::stale) return StoredHistoryOutcome::stale;
        throw;
    } catch (const json::DecodeError&) {
        return StoredHistoryOutcome::parseError;
    }
}

// The decoded query is dropped because the tables compare just the outcome. What decoding yields
// is compared in the round-trip test.
StoredHistoryOutcome decodeOutcome(const std::string& text) {
    return outcomeOf([&] { TerminalStoredHistoryQuery::decode(asBytes(text)); });
}

// The two zeros are the position. A payload query is refused when its cursor's sequence or part is
// not zero, so this cursor fits one as it stands.
TerminalStoredHistoryCursor conversationCursor() {
    return {historySession, 7, "conv-1", historyGeneration, 0, 0};
}

// The values are put between quotes without escaping, so they must not contain quotes or
// backslashes. The keys come in an unsorted order, which shows that decoding does not depend on
// the sorted order that encoding produces.
std::string cursorJson(std::string session = historySession, std::string conversation = "conv-1",
                       std::string generation = historyGeneration, int sequence = 0, int part = 0) {
    return R"({"session":")" + session + R"(","binding":99,"conversation":")" + conversation +
           R"(","generation":")" + generation + R"(","sequence":)" + std::to_string(sequence) +
           R"(,"part":)" + std::to_string(part) + "}";
}

// itemsJson(2) gives ["item-0","item-1"]. The running number keeps the ids distinct, so a long
// list meets the limit on the count and not the rule against repeated ids.
std::string itemsJson(int count, const std::string& prefix = "item-") {
    std::string text = "[";
    for (int index = 0; index < count; ++index)
        text += (index ? ",\"" : "\"") + prefix + std::to_string(index) + "\"";
    return text + "]";
}

// Compares the exact bytes: keys in alphabetical order at both levels, no spaces, a false "newer"
// written out, and the unset "since" and "fromPart" left out altogether.
TEST(TerminalStoredHistoryQueryTest, EncodesSortedCompactKeysAndDecodesBack) {
    TerminalStoredHistoryQuery query(Content::payload, conversationCursor());
    query.items = std::vector<std::string>{"item-1"};
    EXPECT_FALSE(query.newer);
    const Bytes encoded = query.encoded();
    EXPECT_EQ(asText(encoded),
              R"({"content":"payload","cursor":{"binding":7,"conversation":"conv-1",)"
              R"("generation":"0B6E5C2A-9F51-4C8E-B2D3-1A7F4E6C9D01","part":0,"sequence":0,)"
              R"("session":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},"items":["item-1"],)"
              R"("newer":false})");
    EXPECT_EQ(TerminalStoredHistoryQuery::decode(encoded), query);

    TerminalStoredHistoryQuery changes(Content::changes, conversationCursor());
    // This is 2^64 - 1, the largest unsigned 64-bit value. A number read through a signed integer
    // or a double would not come back the same: the nearest double is 2^64.
    changes.since = 18446744073709551615u;
    EXPECT_EQ(TerminalStoredHistoryQuery::decode(changes.encoded()), changes);
}

// The expected outcome tells which stage refuses a text. parseError means that it could not be
// read as a query at all, invalid that it was refused by a rule. A negative "since" therefore
// counts as parseError, while a negative sequence, part or fromPart is invalid.
TEST(TerminalStoredHistoryQueryTest, DecodingAppliesTheRulesInOrder) {
    const std::string cursor = cursorJson();
    struct Case {
        std::string text;
        StoredHistoryOutcome outcome;
    };
    // The cases are grouped by content, since the same field can be required in one and refused in
    // another: "since" is needed for changes but refused for segments and payload. Payload passes
    // with 16 item ids and fails with 17, with none, or with a repeated or empty one. Several
    // refused texts differ from a passing neighbour in a single field, which shows the rule that
    // refuses them.
    const std::vector<Case> cases = {
        // Shape failures are the parser's.
        {"not json", StoredHistoryOutcome::parseError},
        {R"({"content":"segments"})", StoredHistoryOutcome::parseError},
        {R"({"newer":false})", StoredHistoryOutcome::parseError},
        {R"({"content":"everything","newer":false})", StoredHistoryOutcome::parseError},
        {R"({"content":"segments","newer":"yes"})", StoredHistoryOutcome::parseError},
        {R"({"content":"changes","cursor":)" + cursor + R"(,"newer":false,"since":-1})",
         StoredHistoryOutcome::parseError},
        // Segments and prompts: a cursor is optional and "newer" free without one.
        {R"({"content":"segments","newer":true})", StoredHistoryOutcome::passes},
        {R"({"newer":true,"unknown":[1],"content":"prompts"})", StoredHistoryOutcome::passes},
        {R"({"content":"segments","cursor":)" + cursor + R"(,"newer":true})",
         StoredHistoryOutcome::passes},
        {R"({"content":"segments","newer":false,"since":3})", StoredHistoryOutcome::invalid},
        {R"({"content":"prompts","newer":false,"items":["a"]})", StoredHistoryOutcome::invalid},
        {R"({"content":"segments","newer":false,"fromPart":0})", StoredHistoryOutcome::invalid},
        {R"({"content":"segments","cursor":)" + cursorJson(historySession, "conv-1", "", 5, 2) +
             R"(,"newer":false})",
         StoredHistoryOutcome::passes},
        {R"({"content":"segments","cursor":)" +
             cursorJson(historySession, "conv-1", historyGeneration, -1) + R"(,"newer":false})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"prompts","cursor":)" +
             cursorJson(historySession, "conv-1", historyGeneration, 0, -1) + R"(,"newer":false})",
         StoredHistoryOutcome::invalid},
        // Changes.
        {R"({"content":"changes","cursor":)" + cursor + R"(,"newer":false,"since":4})",
         StoredHistoryOutcome::passes},
        {R"({"content":"changes","cursor":)" + cursor + R"(,"newer":false})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"changes","cursor":)" + cursor +
             R"(,"newer":false,"since":4,"items":["a"]})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"changes","newer":false,"since":4})", StoredHistoryOutcome::invalid},
        {R"({"content":"changes","cursor":)" + cursor + R"(,"newer":true,"since":4})",
         StoredHistoryOutcome::invalid},
        // Payload.
        {R"({"content":"payload","cursor":)" + cursor + R"(,"newer":false,"items":)" +
             itemsJson(16) + "}",
         StoredHistoryOutcome::passes},
        {R"({"content":"payload","cursor":)" + cursor + R"(,"newer":false,"items":)" +
             itemsJson(17) + "}",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" + cursor + R"(,"newer":false,"items":[]})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" + cursor + R"(,"newer":false,"items":["a","b","a"]})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" + cursor + R"(,"newer":false,"items":["a",""]})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" + cursor + R"(,"newer":false,"items":[")" +
             std::string(4097, 'x') + R"("]})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" + cursor +
             R"(,"newer":false,"since":1,"items":["a"]})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" + cursor + R"(,"newer":false})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" + cursor +
             R"(,"newer":false,"items":["a"],"fromPart":2})",
         StoredHistoryOutcome::passes},
        {R"({"content":"payload","cursor":)" + cursor +
             R"(,"newer":false,"items":["a"],"fromPart":-1})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","newer":false,"items":["a"]})", StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" + cursor + R"(,"newer":true,"items":["a"]})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" +
             cursorJson(historySession, "conv-1", historyGeneration, 1) +
             R"(,"newer":false,"items":["a"]})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" +
             cursorJson(historySession, "conv-1", historyGeneration, 0, 1) +
             R"(,"newer":false,"items":["a"]})",
         StoredHistoryOutcome::invalid},
        // The cursor's own fields: the session canonical, the generation in any case or empty.
        {R"({"content":"segments","cursor":)" + cursorJson("e621e1f8-c36c-495a-93fc-0c247a3e6e5f") +
             R"(,"newer":false})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"payload","cursor":)" +
             cursorJson(historySession, "conv-1", "0b6e5c2a-9f51-4c8e-b2d3-1a7f4e6c9d01") +
             R"(,"newer":false,"items":["a"]})",
         StoredHistoryOutcome::passes},
        {R"({"content":"payload","cursor":)" + cursorJson(historySession, "conv-1", "") +
             R"(,"newer":false,"items":["a"]})",
         StoredHistoryOutcome::passes},
        {R"({"content":"segments","cursor":)" + cursorJson(historySession, "conv-1", "not-a-uuid") +
             R"(,"newer":false})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"segments","cursor":)" + cursorJson(historySession, "a/b") +
             R"(,"newer":false})",
         StoredHistoryOutcome::invalid},
        {R"({"content":"segments","cursor":)" + cursorJson(historySession, "") +
             R"(,"newer":false})",
         StoredHistoryOutcome::invalid},
    };
    // The text is cut to 200 characters in the failure message because one case carries an id of
    // more than 4000 letters.
    for (const Case& check : cases)
        EXPECT_EQ(decodeOutcome(check.text), check.outcome) << check.text.substr(0, 200);
}

TEST(TerminalStoredHistoryQueryTest, LengthIsCheckedBeforeParsing) {
    // The head and tail form a valid segments query with an unknown "pad" key, which decoding
    // ignores. Its length can thus grow without breaking another rule.
    const std::string head = R"({"content":"segments","newer":false,"pad":")";
    const std::string tail = R"("})";
    // The head has 43 bytes and the tail 2, so a total of 2800 takes 2755 letters of padding. The
    // subtraction is unsigned, so a total below 45 would wrap to a huge count.
    const auto padded = [&](std::size_t total) {
        return head + std::string(total - head.size() - tail.size(), 'x') + tail;
    };
    // Checks the helper itself first, so that the next two lines are known to sit exactly at the
    // limit and one byte past it.
    EXPECT_EQ(padded(2800).size(), 2800u);
    EXPECT_EQ(decodeOutcome(padded(2800)), StoredHistoryOutcome::passes);
    EXPECT_EQ(decodeOutcome(padded(2801)), StoredHistoryOutcome::invalid);
    // Even text that would not parse is refused by length alone.
    EXPECT_EQ(decodeOutcome(std::string(2801, '{')), StoredHistoryOutcome::invalid);
    // At the limit the same broken text does reach the parser. The differing outcome shows that
    // the longer one was refused before any parsing.
    EXPECT_EQ(decodeOutcome(std::string(2800, '{')), StoredHistoryOutcome::parseError);
}

// A valid page answering a payload query for items "a" and "b": "a" in two parts of 3 + 2
// UTF-16 units with one hidden range in each (each part carries the ranges that touch it), "b"
// in one part.
struct PageFixture {
    // The query sits beside the page because validation compares the two, and a case may change
    // either side.
    TerminalStoredHistoryQuery query{Content::payload, conversationCursor()};
    TerminalStoredHistoryPage page;

    PageFixture() {
        query.items = std::vector<std::string>{"a", "b"};
        // The source takes its binding, conversation and generation from the same cursor as the
        // query, since a difference in one of these makes the query stale. The position may
        // differ: the source is at sequence 3 while the query's cursor is at 0.
        page.source = conversationCursor();
        page.source.sequence = 3;
        page.revision = 12;
        page.indexing = true;
        page.sourceAvailable = true;
        // The two parts of "a" cover units 0 to 3 and 3 to 5, which together make the length 5
        // that both visibilities state. The range 1 to 2 lies in the first window and 4 to 5 in
        // the second. "b" has neither offset nor visibility, and both may be missing.
        page.pieces = {
            piece(3, 0, 2, "a", "abc", 0, TerminalNativeVisibility{5, {{1, 2}}}),
            piece(3, 1, 2, "a", "de", 3, TerminalNativeVisibility{5, {{4, 5}}}),
            piece(4, 0, 1, "b", "whole", std::nullopt, std::nullopt),
        };
        // The next cursor has to keep the source's binding and a filled generation, and its
        // sequence must not be 0. Here it points at 5, just after the last piece at 4.
        page.next = conversationCursor();
        page.next->sequence = 5;
    }

    // Builds an answer item, so activity fields such as an action id, a role or a summary are
    // refused until a test also changes the kind.
    static TerminalStoredHistoryPiece piece(std::int64_t sequence, std::int64_t part,
                                            std::int64_t parts, std::string id, std::string text,
                                            std::optional<std::int64_t> offset,
                                            std::optional<TerminalNativeVisibility> visibility) {
        TerminalStoredHistoryPiece result;
        result.sequence = sequence;
        result.part = part;
        result.parts = parts;
        // The id is copied, not moved, because the next line still reads its first letter.
        result.item = TerminalSemanticItem(id, Kind::answer, std::move(text));
        // Derives the version from the id: 32 bytes of 0x61 for "a" and of 0x62 for "b". Parts of
        // one item must agree on their version, and this gives them the same one without further
        // setup.
        result.version = Bytes(32, static_cast<std::uint8_t>(id[0]));
        result.textOffset = offset;
        result.visibility = std::move(visibility);
        return result;
    }

    // Validates the fixture as it stands at the time of the call, so the changes have to be made
    // first. The session is passed separately and is a third thing the page must agree with,
    // besides the query.
    StoredHistoryOutcome outcome() const {
        return outcomeOf([&] { page.validate(query, historySession); });
    }
};

TEST(TerminalStoredHistoryPageTest, ChecksAgainstTheQueryAndSession) {
    // The unchanged fixture has to pass before the table means anything; otherwise an invalid
    // outcome could come from the fixture and not from the change. ASSERT ends the test at once in
    // that case.
    ASSERT_EQ(PageFixture().outcome(), StoredHistoryOutcome::passes);
    {
        // A page without pieces is a legal answer even though two items were asked for and a next
        // cursor is still set.
        PageFixture empty;
        empty.page.pieces.clear();
        EXPECT_EQ(empty.outcome(), StoredHistoryOutcome::passes);
    }
    struct Case {
        const char* name;
        std::function<void(PageFixture&)> change;
        StoredHistoryOutcome outcome;
    };
    // Stale is the outcome when the query's cursor names another binding, conversation or
    // generation than the page's source; the other refusals here are invalid. An empty generation
    // in the query's cursor matches the source's, yet the source itself must have one. For another
    // session, both cursors are changed together, so they still agree with each other and just the
    // session passed to validate differs.
    const std::vector<Case> cases = {
        {"segments query", [](PageFixture& f) { f.query.content = Content::segments; },
         StoredHistoryOutcome::invalid},
        {"query without items", [](PageFixture& f) { f.query.items.reset(); },
         StoredHistoryOutcome::invalid},
        {"another session",
         [](PageFixture& f) { f.page.source.session = f.query.cursor->session = "x"; },
         StoredHistoryOutcome::invalid},
        {"bad conversation", [](PageFixture& f) { f.page.source.conversation = "a b"; },
         StoredHistoryOutcome::invalid},
        {"empty generation", [](PageFixture& f) { f.page.source.generation.clear(); },
         StoredHistoryOutcome::invalid},
        {"negative source part", [](PageFixture& f) { f.page.source.part = -1; },
         StoredHistoryOutcome::invalid},
        {"query cursor of another binding", [](PageFixture& f) { f.query.cursor->binding = 8; },
         StoredHistoryOutcome::stale},
        {"query cursor of another conversation",
         [](PageFixture& f) { f.query.cursor->conversation = "conv-2"; },
         StoredHistoryOutcome::stale},
        {"query cursor of another generation",
         [](PageFixture& f) { f.query.cursor->generation = historySession; },
         StoredHistoryOutcome::stale},
        {"query cursor without generation", [](PageFixture& f) { f.query.cursor->generation = ""; },
         StoredHistoryOutcome::passes},
        {"query without cursor", [](PageFixture& f) { f.query.cursor.reset(); },
         StoredHistoryOutcome::passes},
        {"next at sequence 0", [](PageFixture& f) { f.page.next->sequence = 0; },
         StoredHistoryOutcome::invalid},
        {"next of another binding", [](PageFixture& f) { f.page.next->binding = 1; },
         StoredHistoryOutcome::invalid},
        {"next with empty generation", [](PageFixture& f) { f.page.next->generation = ""; },
         StoredHistoryOutcome::invalid},
        {"next negative part", [](PageFixture& f) { f.page.next->part = -1; },
         StoredHistoryOutcome::invalid},
        {"piece sequence 0", [](PageFixture& f) { f.page.pieces[2].sequence = 0; },
         StoredHistoryOutcome::invalid},
        {"part beyond parts", [](PageFixture& f) { f.page.pieces[2].part = 1; },
         StoredHistoryOutcome::invalid},
        {"empty item id",
         [](PageFixture& f) {
             // The empty id is also added to the query's items. Otherwise the piece would be
             // refused as an item not asked for, and the rule on empty ids would not be reached.
             f.page.pieces[2].item.id = "";
             f.query.items->push_back("");
         },
         StoredHistoryOutcome::invalid},
        {"text over 64 KiB",
         [](PageFixture& f) { f.page.pieces[2].item.text = std::string(65537, 'x'); },
         StoredHistoryOutcome::invalid},
        {"text of exactly 64 KiB",
         [](PageFixture& f) { f.page.pieces[2].item.text = std::string(65536, 'x'); },
         StoredHistoryOutcome::passes},
        {"negative text offset", [](PageFixture& f) { f.page.pieces[2].textOffset = -1; },
         StoredHistoryOutcome::invalid},
        {"text offset overflowing",
         [](PageFixture& f) {
             // The text "whole" has 5 units, so starting 2 below the largest value puts the end 3
             // past what the type can hold.
             f.page.pieces[2].textOffset = std::numeric_limits<std::int64_t>::max() - 2;
         },
         StoredHistoryOutcome::invalid},
        {"item not asked for", [](PageFixture& f) { f.page.pieces[2].item.id = "c"; },
         StoredHistoryOutcome::invalid},
        {"31-byte version", [](PageFixture& f) { f.page.pieces[2].version = Bytes(31, 1); },
         StoredHistoryOutcome::invalid},
        {"no version", [](PageFixture& f) { f.page.pieces[2].version.reset(); },
         StoredHistoryOutcome::invalid},
        {"two versions for one item",
         [](PageFixture& f) { f.page.pieces[1].version = Bytes(32, 0); },
         StoredHistoryOutcome::invalid},
        {"repeated position", [](PageFixture& f) { f.page.pieces[2] = f.page.pieces[1]; },
         StoredHistoryOutcome::invalid},
        {"sequence going back", [](PageFixture& f) { f.page.pieces[2].sequence = 2; },
         StoredHistoryOutcome::invalid},
        {"257 pieces",
         [](PageFixture& f) {
             // The pieces are valid one by one: "b" was asked for, they share one version, and the
             // sequences rise from 1 because 0 is refused. The count alone separates this case
             // from the one with 256.
             f.page.pieces.clear();
             for (int index = 1; index <= 257; ++index)
                 f.page.pieces.push_back(
                     PageFixture::piece(index, 0, 1, "b", "t", std::nullopt, std::nullopt));
         },
         StoredHistoryOutcome::invalid},
        {"256 pieces",
         [](PageFixture& f) {
             f.page.pieces.clear();
             for (int index = 1; index <= 256; ++index)
                 f.page.pieces.push_back(
                     PageFixture::piece(index, 0, 1, "b", "t", std::nullopt, std::nullopt));
         },
         StoredHistoryOutcome::passes},
        {"first item below fromPart", [](PageFixture& f) { f.query.fromPart = 2; },
         StoredHistoryOutcome::invalid},
        {"first item at fromPart",
         [](PageFixture& f) {
             // With fromPart at 1, part 0 of "a" may no longer appear, so its piece is taken out
             // and the page starts at part 1.
             f.query.fromPart = 1;
             f.page.pieces.erase(f.page.pieces.begin());
         },
         StoredHistoryOutcome::passes},
        {"second item below fromPart",
         [](PageFixture& f) {
             // fromPart applies to the first item in the query's list, not to the first one in the
             // page. With "b" listed first, parts 0 and 1 of "a" pass although both are below 2.
             f.query.fromPart = 2;
             f.query.items = std::vector<std::string>{"b", "a"};
             // "b" is now the item that fromPart limits, and its single part 0 lies below 2, so
             // its piece has to go.
             f.page.pieces.erase(f.page.pieces.begin() + 2);
         },
         StoredHistoryOutcome::passes},
        {"visibility failure passes on",
         [](PageFixture& f) { f.page.pieces[0].visibility->length = 2; },
         StoredHistoryOutcome::invalid},
    };
    for (const Case& check : cases) {
        // A fresh fixture for each case keeps one change from carrying over into the next.
        PageFixture fixture;
        check.change(fixture);
        EXPECT_EQ(fixture.outcome(), check.outcome) << check.name;
    }
}

TEST(TerminalStoredHistoryPageTest, OrderOfPiecesWithinAndAcrossItems) {
    PageFixture fixture;
    // A reference, so the assignments below replace the pieces inside the fixture's page.
    auto& pieces = fixture.page.pieces;
    // A page may begin in the middle of an item: part 1 of "a" comes without part 0, and "b"
    // follows at a higher sequence.
    pieces = {PageFixture::piece(3, 1, 2, "a", "x", 1, std::nullopt),
              PageFixture::piece(4, 0, 1, "b", "y", std::nullopt, std::nullopt)};
    EXPECT_EQ(fixture.outcome(), StoredHistoryOutcome::passes);
    // Equal sequence and part are refused even when the two pieces are identical, so positions
    // must strictly rise.
    pieces = {PageFixture::piece(3, 0, 2, "a", "x", std::nullopt, std::nullopt),
              PageFixture::piece(3, 0, 2, "a", "x", std::nullopt, std::nullopt)};
    EXPECT_EQ(fixture.outcome(), StoredHistoryOutcome::invalid);
}

TEST(TerminalStoredHistoryPieceTest, VisibilityAndActivityChecks) {
    using Piece = TerminalStoredHistoryPiece;
    // The first part needs no offset and counts as starting at 0. The base piece "abc" thus covers
    // units 0 to 3 of 5, and the hidden range 1 to 2 lies inside that window.
    const TerminalNativeVisibility visibility{5, {{1, 2}}};
    struct Case {
        const char* name;
        std::function<void(Piece&)> change;
        StoredHistoryOutcome outcome;
    };
    // The window of a piece is its offset plus the length of its text. It may not pass the stated
    // length: offset 3 with "abc" ends at 6, over 5. The last part has to end exactly there, which
    // is why a parts count of 1 alone breaks the base piece, as "abc" ends at 3.
    const std::vector<Case> cases = {
        {"first part", [](Piece&) {}, StoredHistoryOutcome::passes},
        {"no visibility on a later part",
         [](Piece& p) {
             // A later part may go without an offset once it has no visibility to be placed
             // against.
             p.part = 1;
             p.visibility.reset();
         },
         StoredHistoryOutcome::passes},
        {"answer with an action id", [](Piece& p) { p.item.actionID = "tool-1"; },
         StoredHistoryOutcome::invalid},
        {"answer with a role", [](Piece& p) { p.item.activityRole = Role::action; },
         StoredHistoryOutcome::invalid},
        {"activity with a role and action id",
         [](Piece& p) {
             // Role, action id and summary belong to activity items. The same fields on an answer
             // are refused by the neighbouring cases, so the kind is changed with them.
             p.item.kind = Kind::activity;
             p.item.activityRole = Role::result;
             p.item.actionID = "tool-1";
             p.item.summary = "Ran tests";
         },
         StoredHistoryOutcome::passes},
        {"activity with an empty action id",
         [](Piece& p) {
             // The kind is changed first so that the empty id is what gets refused, not an action
             // id on an answer.
             p.item.kind = Kind::activity;
             p.item.actionID = "";
         },
         StoredHistoryOutcome::invalid},
        {"summary on an answer", [](Piece& p) { p.item.summary = "x"; },
         StoredHistoryOutcome::invalid},
        {"summary with a line break",
         [](Piece& p) {
             // A summary is allowed on an activity, which leaves the line break as the reason for
             // the refusal.
             p.item.kind = Kind::activity;
             p.item.summary = "a\nb";
         },
         StoredHistoryOutcome::invalid},
        {"last part ending short of the length", [](Piece& p) { p.parts = 1; },
         StoredHistoryOutcome::invalid},
        {"last part ending at the length",
         [](Piece& p) {
             // With one part in total, part 0 is also the last, and "abcde" reaches the stated
             // length of 5.
             p.parts = 1;
             p.item.text = "abcde";
         },
         StoredHistoryOutcome::passes},
        {"hidden range ending where the window starts",
         [](Piece& p) {
             // The window here is 3 to 5. The range 4 to 5 fits, but 1 to 3 ends just where the
             // window begins. Ranges exclude their end, so it covers none of this text and may not
             // be carried here.
             p.part = 1;
             p.textOffset = 3;
             p.item.text = "de";
             p.visibility->hidden = {{1, 3}, {4, 5}};
         },
         StoredHistoryOutcome::invalid},
        {"hidden range starting where the window ends",
         [](Piece& p) {
             // The mirror case: the window is 0 to 3, and a range starting at 3 lies wholly after
             // it.
             p.visibility->hidden = {{1, 2}, {3, 5}};
         },
         StoredHistoryOutcome::invalid},
        {"second part with a visibility but no offset", [](Piece& p) { p.part = 1; },
         StoredHistoryOutcome::invalid},
        {"window beyond the length", [](Piece& p) { p.textOffset = 3; },
         StoredHistoryOutcome::invalid},
        {"empty window with hidden ranges",
         [](Piece& p) {
             // Empty text makes the window 0 to 0. No range can overlap that, so even one starting
             // at 0 is refused.
             p.item.text = "";
             p.visibility = TerminalNativeVisibility{5, {{0, 1}}};
         },
         StoredHistoryOutcome::invalid},
        {"invalid visibility",
         [](Piece& p) {
             // The range starts after it ends, which the visibility refuses whatever the window
             // is.
             p.visibility->hidden = {{2, 1}};
         },
         StoredHistoryOutcome::invalid},
    };
    for (const Case& check : cases) {
        Piece piece = PageFixture::piece(3, 0, 2, "a", "abc", std::nullopt, visibility);
        check.change(piece);
        // Calls the piece's own check directly, so the query, the session and the order of pieces
        // play no part in these outcomes.
        EXPECT_EQ(outcomeOf([&] { piece.validateVisibility(); }), check.outcome) << check.name;
    }
}

// One piece is changed step by step, and later checks build on what earlier lines left in it, so
// the order of the blocks matters.
TEST(TerminalStoredHistoryPieceTest, DerivedValues) {
    TerminalStoredHistoryPiece piece =
        PageFixture::piece(3, 0, 1, "tool-2", "ran", std::nullopt, std::nullopt);
    piece.item.kind = Kind::activity;
    piece.item.actionID = "tool-1";
    piece.item.summary = "Ran";
    auto descriptor = piece.segmentDescriptor();
    // The descriptor is optional and is dereferenced below, so the test has to stop here if there
    // is none.
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->id, "tool-2");
    EXPECT_EQ(descriptor->sequence, 3);
    EXPECT_EQ(descriptor->parts, 1);
    EXPECT_EQ(descriptor->version, *piece.version);
    EXPECT_EQ(descriptor->actionID, "tool-1");
    EXPECT_EQ(descriptor->summary, "Ran");
    // Without a visibility it is not known whether text is hidden, and the descriptor leaves the
    // value unset instead of saying false.
    EXPECT_EQ(descriptor->hasHiddenText, std::nullopt);
    EXPECT_NO_THROW(descriptor->validate());

    // The presence of a visibility is what turns hasHiddenText to true; this one lists no ranges.
    piece.visibility = TerminalNativeVisibility{3, {}};
    EXPECT_EQ(piece.segmentDescriptor()->hasHiddenText, true);
    // The descriptor carries the version, so a piece without one yields no descriptor at all
    // instead of one with an empty version.
    piece.version.reset();
    EXPECT_EQ(piece.segmentDescriptor(), std::nullopt);

    // No role has been assigned so far, and the activity still counts as an action. Role::result
    // takes that away, and so does previousVersion, even with Role::action set.
    EXPECT_TRUE(piece.isActivityAction());
    piece.item.activityRole = Role::result;
    EXPECT_FALSE(piece.isActivityAction());
    piece.item.activityRole = Role::action;
    piece.previousVersion = true;
    EXPECT_FALSE(piece.isActivityAction());
    // Put back because the visibility checks below go on with the same piece.
    piece.previousVersion = false;

    // At the activity level an item of a known action is shown with that action, not alone.
    const std::set<std::string, std::less<>> known = {"tool-1"};
    // The item "tool-2" belongs to the action "tool-1". While that action is known the item is
    // left out at the activity level; with an empty set it has nothing to be shown with and
    // appears by itself.
    EXPECT_FALSE(piece.visible(TerminalDetail::activity, known));
    EXPECT_TRUE(piece.visible(TerminalDetail::activity, {}));
    EXPECT_TRUE(piece.visible(TerminalDetail::all, known));
    EXPECT_FALSE(piece.visible(TerminalDetail::conversation, {}));
    // Now the item's id and action id are equal, so it is the action itself and stays visible
    // although the set contains it.
    piece.item.actionID = "tool-2";
    EXPECT_TRUE(piece.visible(TerminalDetail::activity, {"tool-2"}));
}

TEST(TerminalStoredHistoryPageTest, PythonPlistlibReadsAndWritesAReply) {
    PageFixture fixture;
    TerminalHistoryReply reply;
    reply.stored = fixture.page;
    // The largest unsigned value shows that a revision beyond the signed 64-bit range survives the
    // plist in both directions.
    reply.stored->revision = std::numeric_limits<std::uint64_t>::max();
    Bytes body = plist::encodeRecord(reply);

    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    // The body goes to the script's standard input, which reads sys.stdin.buffer and so gets the
    // bytes without text decoding.
    options.input = std::string(asText(body));
    // The script checks the encoding with an independent reader: the version must arrive as bytes,
    // hidden ranges as pairs of numbers, and unset optional fields must be missing as keys. It
    // then writes the same value back as a binary plist for the decoder to read.
    process::RunResult result =
        process::run({"/usr/bin/python3", "-c",
                      "import plistlib,sys\n"
                      "v=plistlib.loads(sys.stdin.buffer.read())\n"
                      "assert sorted(v)==['blocks','rows','stored'], sorted(v)\n"
                      "s=v['stored']\n"
                      "assert s['revision']==18446744073709551615\n"
                      "p=s['pieces'][0]\n"
                      "assert isinstance(p['version'], bytes) and len(p['version'])==32\n"
                      "assert p['visibility']=={'length':5,'hidden':[[1,2]]}, p['visibility']\n"
                      "assert 'textOffset' not in s['pieces'][2] and 'completed' not in p['item']\n"
                      "sys.stdout.buffer.write(plistlib.dumps(v, fmt=plistlib.FMT_BINARY))\n"},
                     options);
    // A failed assert in the script ends Python with a non-zero status and leaves its message on
    // the error output, which is printed here.
    ASSERT_TRUE(result.status.succeeded()) << result.errorOutput;
    auto decoded = plist::decodeRecord<TerminalHistoryReply>(toBytes(result.output));
    ASSERT_TRUE(decoded.stored);
    EXPECT_EQ(*decoded.stored, *reply.stored);
    // Repeats the round trip through the reply's own encoded() and decode(), which the lines above
    // do not use.
    EXPECT_EQ(TerminalHistoryReply::decode(reply.encoded()).stored, reply.stored);
}

TEST(TerminalTranscriptSourceTest, ValidateAndCursor) {
    // A valid source with binding 3 and indexing off. It is const, so the cases work on copies.
    const TerminalTranscriptSource valid{"conv-1", 3, historyGeneration, 9, false, true};
    struct Case {
        const char* name;
        std::function<void(TerminalTranscriptSource&)> change;
        StoredHistoryOutcome outcome;
    };
    // The length limit on the conversation id is inclusive: 128 letters pass and 129 do not. A
    // binding has to be above 0, since 0 is refused.
    const std::vector<Case> cases = {
        {"valid", [](TerminalTranscriptSource&) {}, StoredHistoryOutcome::passes},
        {"binding 0", [](TerminalTranscriptSource& s) { s.binding = 0; },
         StoredHistoryOutcome::invalid},
        {"empty generation", [](TerminalTranscriptSource& s) { s.generation = ""; },
         StoredHistoryOutcome::invalid},
        {"lower-case generation",
         [](TerminalTranscriptSource& s) { s.generation = "0b6e5c2a-9f51-4c8e-b2d3-1a7f4e6c9d01"; },
         StoredHistoryOutcome::passes},
        {"128 letters", [](TerminalTranscriptSource& s) { s.conversation = std::string(128, 'a'); },
         StoredHistoryOutcome::passes},
        {"129 letters", [](TerminalTranscriptSource& s) { s.conversation = std::string(129, 'a'); },
         StoredHistoryOutcome::invalid},
        {"conversation with a slash", [](TerminalTranscriptSource& s) { s.conversation = "a/b"; },
         StoredHistoryOutcome::invalid},
    };
    for (const Case& check : cases) {
        TerminalTranscriptSource source = valid;
        check.change(source);
        EXPECT_EQ(outcomeOf([&] { source.validate(); }), check.outcome) << check.name;
    }

    // cursor() takes the session from its argument and the binding, conversation and generation
    // from the source, and starts at sequence 0 and part 0. That position is what a payload query
    // requires, so the result can be used in one directly.
    TerminalStoredHistoryQuery query(Content::payload, valid.cursor(historySession));
    query.items = std::vector<std::string>{"a"};
    EXPECT_EQ(query.cursor,
              (TerminalStoredHistoryCursor{historySession, 3, "conv-1", historyGeneration, 0, 0}));
    EXPECT_EQ(TerminalStoredHistoryQuery::decode(query.encoded()), query);

    // Equality has to take the indexing flag into account, or two sources that differ in this
    // alone would look unchanged.
    TerminalTranscriptSource indexing = valid;
    indexing.indexing = true;
    EXPECT_NE(indexing, valid);
    // The text names five of the six values that a source is built from. Decoding throws for the
    // missing one instead of filling in a default.
    EXPECT_THROW(json::decode<TerminalTranscriptSource>(
                     R"({"conversation":"c","binding":1,"generation":"g","revision":1,)"
                     R"("indexing":false})"),
                 json::DecodeError);
}

}  // namespace
}  // namespace corvane::terminal
