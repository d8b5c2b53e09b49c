/*
 * Checks the small values a screen cell is built from, and the two tables that hand out short ids
 * for larger values. The first tests compare conversions with fixed results: codes to characters,
 * semantic classes to codes, attributes to SGR text and JSON. The AttributeTable tests intern
 * attributes, register callbacks that mark the ids still in use, and check which ids survive a
 * collection. The TinyAtom tests cover 16-bit link codes, which are released explicitly instead of
 * collected. Table tests build a table or registry of their own, so ids and counts start from a
 * known state; only the last test goes through the shared registry.
 */
#include "corvane/termloom/cell.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"

namespace corvane::termloom {
namespace {

using CellColor = Attribute::Color;

// Codes that are no Unicode scalar read as a space: 0xD800 is a surrogate, 0x110000 is one past
// the last scalar, and a negative code is out of range. Code 0 is a scalar, so it comes back as
// U+0000 and not as a space.
TEST(CharDataTest, CharacterOfCodes) {
    auto cell = [](std::int32_t code) {
        CharData c;
        c.code = code;
        return c.getCharacter();
    };
    EXPECT_EQ(cell(0xD800), U' ');
    EXPECT_EQ(cell(0x110000), U' ');
    EXPECT_EQ(cell(0x400001), U' ');
    EXPECT_EQ(cell(-5), U' ');
    EXPECT_EQ(cell(0), U'\0');
    EXPECT_EQ(cell(0x1F600), U'\U0001F600');
}

// Two cells with the same character can differ in blankness: the empty attribute alone makes a
// null cell count as not blank. Width and payload don't matter, so a zero-width spacer that
// carries payload 3 is still blank.
TEST(CharDataTest, BlanknessFollowsTheAttribute) {
    CharData empty = CharData::Null;
    empty.attributeId = emptyAttributeId;
    EXPECT_TRUE(CharData::Null.isBlank());
    EXPECT_FALSE(empty.isBlank());
    CharData spacer = CharData::Null;
    spacer.width = 0;
    spacer.payload = 3;
    EXPECT_TRUE(spacer.isBlank());
}

// The position in the array is the expected code, so the order of the entries is part of the
// check: prompt(initial) must be 1 and output must be 6.
TEST(SemanticContentTest, CellCodesRoundTrip) {
    const SemanticContent classes[] = {
        SemanticContent::none(),
        SemanticContent::prompt(SemanticPromptKind::initial),
        SemanticContent::prompt(SemanticPromptKind::right),
        SemanticContent::prompt(SemanticPromptKind::continuation),
        SemanticContent::prompt(SemanticPromptKind::secondary),
        SemanticContent::input(),
        SemanticContent::output(),
    };
    for (std::uint8_t code = 0; code < 7; ++code) {
        EXPECT_EQ(SemanticContent::fromCode(code), classes[code]);
        EXPECT_EQ(classes[code].code(), code);
    }
    // Codes past the last class fall back to none instead of failing, so an unknown stored byte
    // still gives a usable value.
    EXPECT_EQ(SemanticContent::fromCode(7), SemanticContent::none());
    EXPECT_EQ(SemanticContent::fromCode(255), SemanticContent::none());
    EXPECT_EQ(SemanticContent::prompt(SemanticPromptKind::secondary).description(),
              "prompt(secondary)");
    EXPECT_NE(SemanticContent::prompt(SemanticPromptKind::secondary),
              SemanticContent::prompt(SemanticPromptKind::initial));
}

// The style byte sits at bits 18 to 25 of the word: 0x3FC0000 shifted right by 18 is 0xFF, and
// 0x40000 shifted the same way is 1.
TEST(CharacterStyleTest, FromAttributeWord) {
    EXPECT_EQ(CharacterStyle::fromAttributeWord(0x40000).rawValue, CharacterStyle::bold);
    EXPECT_EQ(CharacterStyle::fromAttributeWord(0x3FC0000).rawValue, 0xFF);
}

// The text opens with 0, so it describes the whole state and not a change from the previous one.
// Palette colours 0 to 7 use the short forms (foreground 1 gives 31), 8 to 15 the bright ones
// (background 12 gives 100 + 12 - 8 = 104), and from 16 on the 38;5;n or 48;5;n form is needed.
TEST(AttributeTest, SgrText) {
    auto with = [](CellColor fg, CellColor bg, std::uint8_t style = 0) {
        Attribute a;
        a.fg = fg;
        a.bg = bg;
        a.style.rawValue = style;
        return a.toSgr();
    };
    const CellColor d = CellColor::defaultColor();
    EXPECT_EQ(Attribute::empty().toSgr(), "0m");
    EXPECT_EQ(with(CellColor::ansi256(1), d, CharacterStyle::bold), "0;1;31m");
    EXPECT_EQ(with(d, CellColor::ansi256(9)), "0;101m");
    EXPECT_EQ(with(CellColor::ansi256(16), d), "0;38;5;16m");
    EXPECT_EQ(with(CellColor::trueColor(1, 2, 3), d), "0;38;2;1;2;3m");
    EXPECT_EQ(with(CellColor::ansi256(2), CellColor::ansi256(12)), "0;32;104m");
    EXPECT_EQ(with(d, CellColor::trueColor(250, 0, 7)), "0;48;2;250;0;7m");
    EXPECT_EQ(with(d, CellColor::ansi256(200)), "0;48;5;200m");
    // Dim, italic and crossed-out add no parameter to this text, so it can't be used to carry a
    // style without loss.
    EXPECT_EQ(with(d, d, CharacterStyle::dim | CharacterStyle::italic | CharacterStyle::crossedOut),
              "0m");
    EXPECT_EQ(with(d, d, 0x1F), "0;1;4;5;7;8m");
}

// A colour is stored as an object whose single key names its case. An unset underline colour
// leaves its key out altogether, which keeps it distinct from a default underline colour.
TEST(AttributeTest, JsonShapes) {
    EXPECT_EQ(
        json::encode(Attribute::empty()),
        R"({"fg":{"defaultColor":{}},"bg":{"defaultInvertedColor":{}},"style":0,"underlineStyle":0})");
    Attribute styled;
    styled.fg = CellColor::trueColor(1, 2, 3);
    styled.bg = CellColor::ansi256(7);
    styled.style.rawValue = 0x41;
    styled.underlineStyle = UnderlineStyle::curly;
    styled.underlineColor = CellColor::ansi256(200);
    EXPECT_EQ(json::decode<Attribute>(json::encode(styled)), styled);

    // Two keys, each valid alone, must be refused rather than one of them picked. The reason is
    // compared as well, so that a decoding error of another kind doesn't pass.
    try {
        json::decode<CellColor>(R"({"defaultColor": {}, "ansi256": {"code": 1}})");
        FAIL() << "two cases decoded";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.reason(), invalidCaseCountMessage);
    }
    EXPECT_THROW(json::decode<CellColor>(R"({"purple": {}})"), json::DecodeError);
    // 256 is one past the largest palette index and must be an error; cut to a byte it would
    // silently become colour 0.
    EXPECT_THROW(json::decode<CellColor>(R"({"ansi256": {"code": 256}})"), json::DecodeError);
    EXPECT_THROW(json::decode<CellColor>(R"({"trueColor": {"red": 1, "green": 2}})"),
                 json::DecodeError);
    EXPECT_THROW(
        json::decode<Attribute>(
            R"({"fg":{"defaultColor":{}},"bg":{"defaultColor":{}},"style":0,"underlineStyle":6})"),
        json::DecodeError);
    EXPECT_THROW(
        json::decode<Attribute>(R"({"fg":{"defaultColor":{}},"style":0,"underlineStyle":0})"),
        json::DecodeError);
}

TEST(AttributeTableTest, InternsAndCollectsUnusedEntries) {
    AttributeTable table;
    // A new table already holds the plain and empty attributes under fixed ids, so interning them
    // returns those constants.
    EXPECT_EQ(table.intern(Attribute::plain()), plainAttributeId);
    EXPECT_EQ(table.intern(Attribute::empty()), emptyAttributeId);
    Attribute red;
    red.fg = CellColor::ansi256(1);
    AttributeId redId = table.intern(red);
    EXPECT_EQ(table.intern(red), redId);
    EXPECT_EQ(table[redId], red);

    // A user that keeps only `red` alive; the rest of a flood of true colours is reclaimed.
    std::size_t handle = table.addUser([&](AttributeTable::UsedIds& used) { used[redId] = 1; });
    // Spreading i over three bytes makes each colour distinct: i = 70000 is 0x11170, which gives
    // red 0x70, green 0x11 and blue 0x01.
    for (int i = 0; i < 100000; ++i) {
        Attribute a;
        a.fg = CellColor::trueColor(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                    static_cast<std::uint8_t>(i >> 16));
        AttributeId id = table.intern(a);
        ASSERT_NE(id, plainAttributeId);
        ASSERT_EQ(table[id], a);
        // Found again, also after collections.
        ASSERT_EQ(table.intern(red), redId);
        ASSERT_EQ(table.intern(a), id);
    }
    // Without reclaiming, the table would hold over 100,000 entries by now.
    EXPECT_LE(table.size(), AttributeTable::firstCollectionAt);
    EXPECT_EQ(table[redId], red);
    // The callback refers to redId, which is destroyed before the table, so it is unregistered
    // while redId still exists.
    table.removeUser(handle);
}

TEST(AttributeTableTest, LiveEntriesPastTheFirstCollectionKeepTheirOwnIds) {
    AttributeTable table;
    // Marking every id as used means a collection can free nothing, so the table has to grow past
    // its first threshold.
    table.addUser([](AttributeTable::UsedIds& used) { used.assign(used.size(), 1); });
    std::vector<AttributeId> ids;
    const std::size_t count = 3 * AttributeTable::firstCollectionAt;
    auto attributeOf = [](std::size_t i) {
        Attribute a;
        a.fg = CellColor::trueColor(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                    static_cast<std::uint8_t>(i >> 16));
        return a;
    };
    for (std::size_t i = 0; i < count; ++i)
        ids.push_back(table.intern(attributeOf(i)));
    EXPECT_EQ(table.size(), count + 2);  // and the plain and empty attributes
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(table[ids[i]], attributeOf(i)) << i;
}

// Rows that cycle through more attributes than the cache holds: every cell keeps reading its
// own attribute although ids are reused, and the table stays bounded by what the rows use.
TEST(AttributeTableTest, AttributesCyclingPastTheCacheStayCorrectAndBounded) {
    AttributeTable table;
    // There are fewer cells than attributes, so an attribute has left the rows before it comes
    // round again. Attribute 0 is written to cell 0 at step 0, overwritten at step 2000, and
    // interned again at step 3000 for cell 1000, by when its old id may have been reused.
    constexpr std::size_t cells = 2000;
    constexpr int distinct = 3000;
    std::vector<AttributeId> rowIds(cells, plainAttributeId);
    std::vector<Attribute> rowAttributes(cells, Attribute::plain());
    // The callback reads rowIds at the time of the collection, so ids overwritten since the last
    // one are no longer marked.
    table.addUser([&](AttributeTable::UsedIds& used) {
        for (AttributeId id : rowIds)
            used[id] = 1;
    });
    std::size_t largest = 0;
    for (int step = 0; step < 60 * distinct; ++step) {
        Attribute a;
        a.bg = CellColor::trueColor(static_cast<std::uint8_t>(step % distinct),
                                    static_cast<std::uint8_t>((step % distinct) >> 8), 7);
        a.style.rawValue = CharacterStyle::bold;
        const std::size_t cell = static_cast<std::size_t>(step) % cells;
        rowIds[cell] = table.intern(a);
        rowAttributes[cell] = a;
        // Measured after each intern, because a later collection would hide a peak in the final
        // size.
        largest = std::max(largest, table.size());
    }
    // Shows that ids were really reclaimed during the run; otherwise the checks below would prove
    // nothing about reuse.
    EXPECT_GT(table.collections(), 0u);
    EXPECT_LE(largest, AttributeTable::firstCollectionAt + 1);
    for (std::size_t cell = 0; cell < cells; ++cell)
        ASSERT_EQ(table[rowIds[cell]], rowAttributes[cell]) << cell;
}

TEST(AttributeTableTest, HeldIdsSurviveACollection) {
    AttributeTable table;
    std::vector<AttributeId> ids;
    {
        // No user is registered here, so the hold alone keeps the 20 ids alive. Its scope ends
        // before the second collect.
        AttributeTable::Hold hold(table);
        for (int i = 0; i < 20; ++i) {
            Attribute a;
            a.bg = CellColor::ansi256(static_cast<std::uint8_t>(i));
            ids.push_back(table.intern(a));
        }
        EXPECT_EQ(table.collect(), 0u);
    }
    // With the hold gone, only the most recently used ids stay pinned and the others are freed.
    // The subtraction is unsigned, so pinnedRecentIds must not exceed 20.
    EXPECT_EQ(table.collect(), 20u - AttributeTable::pinnedRecentIds);
}

// Attributes that differ in one field each get ids of their own, and an attribute interned
// again after others, or rebuilt field by field (an underline colour set and taken away again
// included), gets the id it had: the lookup compares every field and nothing else.
TEST(AttributeTableTest, AnAttributeChangedAndChangedBackGetsItsIdAgain) {
    Attribute base;
    base.fg = CellColor::ansi256(1);
    base.bg = CellColor::trueColor(10, 20, 30);
    auto changed = [&](auto change) {
        Attribute a = base;
        change(a);
        return a;
    };
    // Entries 0 and 11 are used by index further down, so new variants belong at the end. Entry 11
    // differs from the base only in its underline colour, which equals the base's background.
    const std::vector<Attribute> variants = {
        base,
        changed([](Attribute& a) { a.fg = CellColor::ansi256(2); }),
        changed([](Attribute& a) { a.fg = CellColor::trueColor(1, 0, 0); }),
        changed([](Attribute& a) { a.bg = CellColor::trueColor(10, 20, 31); }),
        changed([](Attribute& a) { a.bg = CellColor::defaultInvertedColor(); }),
        // The colours swapped.
        changed([](Attribute& a) { std::swap(a.fg, a.bg); }),
        changed([](Attribute& a) { a.style.rawValue = CharacterStyle::bold; }),
        changed([](Attribute& a) { a.style.rawValue = CharacterStyle::crossedOut; }),
        changed([](Attribute& a) { a.underlineStyle = UnderlineStyle::curly; }),
        changed([](Attribute& a) { a.underlineColor = CellColor::defaultColor(); }),
        changed([](Attribute& a) { a.underlineColor = CellColor::ansi256(0); }),
        changed([](Attribute& a) { a.underlineColor = CellColor::trueColor(10, 20, 30); }),
    };
    AttributeTable table;
    std::vector<AttributeId> ids;
    for (const Attribute& a : variants) {
        ids.push_back(table.intern(a));
        EXPECT_EQ(table[ids.back()], a);
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = i + 1; j < ids.size(); ++j)
            EXPECT_NE(ids[i], ids[j]) << i << " and " << j;
    // Back and forth between two of them, then each again in turn.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(table.intern(variants[0]), ids[0]);
        EXPECT_EQ(table.intern(variants[11]), ids[11]);
    }
    for (std::size_t i = 0; i < variants.size(); ++i)
        EXPECT_EQ(table.intern(variants[i]), ids[i]) << i;
    // The same value reached another way: an underline colour set and then taken away.
    Attribute rebuilt = variants[11];
    // If anything left over from the removed colour took part in the lookup, this value would get
    // a new id instead of ids[0].
    rebuilt.underlineColor.reset();
    EXPECT_EQ(table.intern(rebuilt), ids[0]);
    EXPECT_EQ(table[table.intern(rebuilt)], base);
}

// The attribute interned last is found again without a lookup; when ids kept as recent since
// have pushed its id out of the pins and no row uses it, a collection frees that id: interning
// the attribute again then gives an id that holds it, not the freed id left empty.
TEST(AttributeTableTest, TheLastAttributeInternedIsNotFoundUnderAnIdACollectionFreed) {
    AttributeTable table;
    std::vector<AttributeId> kept;
    table.addUser([&](AttributeTable::UsedIds& used) {
        for (AttributeId id : kept)
            used[id] = 1;
    });
    for (std::size_t i = 0; i < AttributeTable::pinnedRecentIds; ++i) {
        Attribute a;
        a.bg = CellColor::ansi256(static_cast<std::uint8_t>(i));
        kept.push_back(table.intern(a));
    }
    Attribute last;
    last.fg = CellColor::trueColor(1, 2, 3);
    // The id is deliberately not added to kept, so only the pins protect it.
    table.intern(last);
    for (AttributeId id : kept)
        table.keepAsRecent(id);
    // Exactly one id is freed, that of last; the kept ones are marked by the user callback.
    EXPECT_EQ(table.collect(), 1u);
    // This must directly follow the collection: interning anything else first would replace the
    // remembered last attribute, and the case would go untested.
    const AttributeId again = table.intern(last);
    EXPECT_EQ(table[again], last);
    // A new attribute after it gets an id of its own.
    Attribute other;
    other.fg = CellColor::ansi256(200);
    const AttributeId otherId = table.intern(other);
    EXPECT_NE(otherId, again);
    EXPECT_EQ(table[again], last);
    EXPECT_EQ(table[otherId], other);
}

// Each test has a registry of its own, so nothing another test holds changes what it sees.
TEST(TinyAtomTest, CodesAreUniqueReleasedAndRecycled) {
    TinyAtomRegistry registry;
    const std::optional<std::uint16_t> a = registry.add("https://example.com/a");
    // The same target added twice gets a second code, so releasing one link leaves the other
    // intact.
    const std::optional<std::uint16_t> b = registry.add("https://example.com/a");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, 1u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(registry.target(*a), "https://example.com/a");
    registry.release(*a);
    EXPECT_EQ(registry.target(*a), std::nullopt);
    registry.release(*a);  // no entry: nothing changes
    EXPECT_EQ(registry.target(*b), "https://example.com/a");
    EXPECT_EQ(registry.target(0), std::nullopt);

    // Far more links than codes: each released code comes back, so none is ever refused.
    std::vector<std::uint16_t> batch;
    // 200,000 links exceed the 65,536 values of a 16-bit code, so the loop passes only if released
    // codes return. At most 1,000 are held at a time, besides b.
    for (int i = 0; i < 200000; ++i) {
        const std::optional<std::uint16_t> code = registry.add("link");
        ASSERT_TRUE(code) << "refused after " << i << " links";
        batch.push_back(*code);
        if (batch.size() == 1000) {
            registry.release(batch);
            batch.clear();
        }
    }
    registry.release(batch);
    // Only b is left.
    EXPECT_EQ(registry.registeredCount(), 1u);

    // With every code held, the next one is refused until one is released, which is handed
    // out next.
    std::vector<std::uint16_t> held;
    // The loop ends at the first refusal. Since b still holds its code, held receives one fewer
    // than highestCode.
    while (const std::optional<std::uint16_t> code = registry.add("held"))
        held.push_back(*code);
    EXPECT_EQ(registry.registeredCount(), TinyAtomRegistry::highestCode);
    EXPECT_FALSE(registry.add("one more"));
    registry.release(held.back());
    // The new link takes over the code that held still lists last, so releasing held below frees
    // this link too.
    EXPECT_EQ(registry.add("again"), held.back());
    registry.release(held);
    registry.release(*b);
    EXPECT_EQ(registry.registeredCount(), 0u);
}

TEST(TinyAtomTest, AtomsUseTheSharedRegistry) {
    const std::optional<TinyAtom> atom = TinyAtom::lookup("https://example.com/shared");
    ASSERT_TRUE(atom);
    EXPECT_EQ(TinyAtomRegistry::shared().target(atom->code), "https://example.com/shared");
    EXPECT_EQ(atom->target(), "https://example.com/shared");
    // The atom keeps its code after the release, but the code no longer leads to a target.
    // Releasing also leaves no entry behind in the shared registry.
    atom->release();
    EXPECT_EQ(atom->target(), std::nullopt);
    EXPECT_EQ(TinyAtom{0}.target(), std::nullopt);
}

}  // namespace
}  // namespace corvane::termloom
