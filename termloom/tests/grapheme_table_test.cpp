/*
 * Checks the two-way mapping between characters and integer codes: a code is either a scalar value
 * itself or a number handed out in turn from 0x400001 for text kept in the table. The tests go
 * from text to code and back, ask for a code's last scalar, and fill the table to its limit. Codes
 * depend on the order of insertion, so the calls within a test cannot be reordered.
 */
#include "corvane/termloom/grapheme_table.hpp"

#include <gtest/gtest.h>

namespace corvane::termloom {
namespace {

TEST(GraphemeTable, CodesAndCharactersRoundTrip) {
    GraphemeTable table;
    EXPECT_EQ(table.code(U"\u00e9"), 233);
    EXPECT_EQ(table.code(U"e\u0301"), 0x400001);
    EXPECT_EQ(table.code(U"e\u0301"), 0x400001);
    // CR LF takes no entry; it is reduced to the line feed, 10.
    EXPECT_EQ(table.code(U"\r\n"), 10);
    const auto smiley = table.code(U"\U0001F600");
    EXPECT_EQ(smiley, 0x400002);
    EXPECT_EQ(table.character(*smiley), U"\U0001F600");
    EXPECT_EQ(table.character(0x400001), U"e\u0301");
    EXPECT_EQ(table.character(65), U"A");
    // Past the last scalar, a surrogate, one below the first code, the next code not yet handed
    // out, and a negative: each reads as a space.
    for (std::int32_t nothing : {0x110000, 0xD800, 0x400000, 0x400003, -1})
        EXPECT_EQ(table.character(nothing), U" ") << nothing;
    EXPECT_EQ(table.code(U""), std::nullopt);
    EXPECT_EQ(table.code(std::u32string(1, char32_t(0xDC00)) + U"a"), std::nullopt);
    EXPECT_EQ(table.size(), 2u);
}

// The last scalar of a code is the last of its character, however the table came to be:
// handed out in turn, restored with or without gaps, rolled back, cleared.
TEST(GraphemeTable, LastScalarIsTheLastOfTheCharacter) {
    const auto expectLastScalars = [](const GraphemeTable& table, const char* how) {
        for (std::int32_t code : {65, 0x1F600, 0xD800, 0x110000, 0x400000, 0x400001, 0x400002,
                                  0x400003, 0x400007, 0x400010, -1}) {
            // Unknown codes give a space, so the text is not empty and back() is valid.
            const std::u32string text = table.character(code);
            EXPECT_EQ(table.lastScalar(code), text.back()) << how << " " << code;
        }
    };
    GraphemeTable table;
    ASSERT_EQ(table.code(U"e\u0301"), 0x400001);
    ASSERT_EQ(table.code(U"\U0001F600"), 0x400002);
    ASSERT_EQ(table.code(U"\U0001F1E6\U0001F1E8"), 0x400003);
    expectLastScalars(table, "in turn");
    // Drops this code and those after it; the next new cluster gets 0x400002 again.
    table.rollBack(0x400002);
    expectLastScalars(table, "rolled back");
    ASSERT_EQ(table.code(U"a\u0308"), 0x400002);
    expectLastScalars(table, "again after the roll back");

    const auto dense =
        GraphemeTable::fromEntries({{0x400001, U"x\u0300"}, {0x400002, U"y"}}, 0x400003);
    expectLastScalars(dense, "restored without gaps");
    auto gapped = GraphemeTable::fromEntries(
        {{0x400001, U"x\u0300"}, {0x400007, U"\U0001F469\u200D\U0001F4BB"}}, 0x400010);
    expectLastScalars(gapped, "restored with gaps");
    // New codes continue from the restored next code, and the gaps stay unfilled.
    ASSERT_EQ(gapped.code(U"z\u0301"), 0x400010);
    expectLastScalars(gapped, "added after the gaps");
    gapped.clear();
    expectLastScalars(gapped, "cleared");
}

TEST(GraphemeTable, ClusterAndTableBounds) {
    GraphemeTable table;
    // 1 + 341 three-byte marks = 1,024 bytes fits; one mark more does not.
    std::u32string cluster = U"a" + std::u32string(341, U'\u20d0');
    EXPECT_TRUE(table.code(cluster).has_value());
    EXPECT_EQ(table.code(cluster + U"\u20d0"), std::nullopt);

    // Starts at 1, as the long cluster holds an entry. The last scalar, 0x10000 + i, makes each
    // cluster distinct.
    for (std::size_t i = table.size(); i < GraphemeTable::maxEntries; ++i)
        ASSERT_TRUE(
            table.code(std::u32string{U'a', char32_t(0x300 + i % 0x70), char32_t(0x10000 + i)}));
    EXPECT_EQ(table.size(), GraphemeTable::maxEntries);
    // Full: known clusters keep their codes, a single scalar is stored as itself, a new cluster
    // gets none.
    EXPECT_EQ(table.code(cluster), GraphemeTable::firstCode);
    EXPECT_EQ(table.code(U"\U0001F680"), 0x1F680);
    EXPECT_EQ(table.character(0x1F680), U"\U0001F680");
    EXPECT_EQ(table.code(U"o\u0308"), std::nullopt);
    EXPECT_EQ(table.size(), GraphemeTable::maxEntries);
}

}  // namespace
}  // namespace corvane::termloom
