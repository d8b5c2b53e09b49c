#include "corvane/termloom/unicode.hpp"

#include <gtest/gtest.h>

namespace corvane::termloom {
namespace {

TEST(ColumnWidth, TableOfCases) {
    struct Case {
        char32_t rune;
        int width;
    };
    const Case cases[] = {
        {0x0000, 0},  {0x0007, -1}, {0x0085, -1}, {0x0041, 1},  {0x007F, -1}, {0x0301, 0},
        {0x00AD, 1},  {0x200B, 0},  {0x2028, 0},  {0x2029, 0},  {0x1160, 0},  {0xD7B0, 0},
        {0x1100, 2},  {0x115F, 2},  {0x3250, 2},  {0xA48C, 2},  {0xA48D, 1},  {0x4E2D, 2},
        {0xAC00, 2},  {0x1F1E6, 2}, {0x1F3FB, 0}, {0x1F600, 2}, {0xFF3E, 2},  {0x20000, 2},
        {0x3FFFD, 2}, {0x3FFFE, 1}, {0x2764, 1},  {0x231A, 2},  {0x0BC0, 0},  {0x20DD, 0},
        {0x02C2, 1},  // a modifier symbol outside the special cases goes on to the general rule
        {0x1AFF4, 1}, {0x1FAC8, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnicodeUtil::computeColumnWidth(c.rune), c.width)
            << std::hex << "U+" << static_cast<unsigned>(c.rune);
        EXPECT_EQ(UnicodeUtil::columnWidth(c.rune), c.width)
            << std::hex << "U+" << static_cast<unsigned>(c.rune);
    }
}

TEST(ColumnWidth, LowPlaneTableEqualsTheRule) {
    const auto& table = UnicodeUtil::lowPlaneWidths();
    for (char32_t rune = 0; rune < 0x2000; ++rune)
        ASSERT_EQ(table[rune], UnicodeUtil::computeColumnWidth(rune))
            << std::hex << static_cast<unsigned>(rune);
}

TEST(ColumnWidth, TableOfEveryScalarEqualsTheRule) {
    for (char32_t rune = 0; rune <= 0x110001; ++rune)
        ASSERT_EQ(UnicodeUtil::tableColumnWidth(rune), UnicodeUtil::computeColumnWidth(rune))
            << std::hex << static_cast<unsigned>(rune);
}

TEST(ColumnWidth, BisearchBoundsAndRanges) {
    const auto* wide = UnicodeUtil::wide.data();
    EXPECT_FALSE(UnicodeUtil::bisearch(0x10FF, wide, 122));
    EXPECT_FALSE(UnicodeUtil::bisearch(0x3FFFE, wide, 122));
    EXPECT_TRUE(UnicodeUtil::bisearch(0x3FFFD, wide, 122));
    EXPECT_TRUE(UnicodeUtil::bisearch(0x1100, wide, 122));
    EXPECT_FALSE(UnicodeUtil::bisearch(0x2E9A, wide, 122));  // the gap between two ranges
    // Only the ranges up to max are considered.
    EXPECT_FALSE(UnicodeUtil::bisearch(0x30000, wide, 121));
}

TEST(ColumnWidth, TextPresentation) {
    EXPECT_TRUE(UnicodeUtil::prefersTextPresentation(U"\u2764"));
    EXPECT_TRUE(UnicodeUtil::prefersTextPresentation(U"\u203C"));
    EXPECT_FALSE(UnicodeUtil::prefersTextPresentation(U"\U0001F600"));
    EXPECT_FALSE(UnicodeUtil::prefersTextPresentation(U"\u00A9"));
    EXPECT_FALSE(UnicodeUtil::prefersTextPresentation(U"\u2764\uFE0F"));
    EXPECT_FALSE(UnicodeUtil::prefersTextPresentation(U"A"));
}

TEST(Utf8LeadBytes, Table) {
    const auto& first = UnicodeUtil::first;
    EXPECT_EQ(first[0x41], UnicodeUtil::asciiByte);
    EXPECT_EQ(first[0x80], UnicodeUtil::invalidLeadByte);
    EXPECT_EQ(first[0xC1], UnicodeUtil::invalidLeadByte);
    EXPECT_EQ(first[0xC2], 0x02);
    EXPECT_EQ(first[0xE0], 0x13);
    EXPECT_EQ(first[0xED], 0x23);
    EXPECT_EQ(first[0xEE], 0x03);
    EXPECT_EQ(first[0xF0], 0x34);
    EXPECT_EQ(first[0xF3], 0x04);
    EXPECT_EQ(first[0xF4], 0x44);
    EXPECT_EQ(first[0xF5], UnicodeUtil::invalidLeadByte);
    EXPECT_EQ(UnicodeUtil::secondByteRange[first[0xED] >> 4][1], 0x9F);  // no surrogates
}

TEST(PositionTest, CompareAndDescription) {
    using R = Position::compareResult;
    EXPECT_EQ(Position::compare({5, 1}, {0, 2}), R::before);
    EXPECT_EQ(Position::compare({5, 2}, {0, 2}), R::after);
    EXPECT_EQ(Position::compare({3, 2}, {3, 2}), R::equal);
    EXPECT_EQ((Position{4, 7}).debugDescription(), "col=4 row=7");
}

}  // namespace
}  // namespace corvane::termloom
