/*
 * Checks the column widths of characters, the lead-byte table for UTF-8 and the ordering of
 * positions. The widths are tested from several sides: computeColumnWidth is the rule, the two
 * tables must agree with it, and columnWidth must match both a list of chosen cases and the C
 * library's wcwidth. A change to the rule therefore has to reach the tables as well, or the
 * equality tests fail.
 */
#include "corvane/termloom/unicode.hpp"

#include <gtest/gtest.h>
#include <locale.h>
#include <wchar.h>

#include <vector>

namespace corvane::termloom {
namespace {

TEST(ColumnWidth, TableOfCases) {
    struct Case {
        char32_t rune;
        int width;
    };
    // glibc's wcwidth in C.UTF-8; a scalar it gives no width (-1) that is no control takes one
    // column, as tmux and readline give it.
    const Case cases[] = {
        {0x0000, 0},
        {0x0007, -1},
        {0x0085, -1},
        {0x0041, 1},
        {0x007F, -1},
        {0x0301, 0},
        {0x00AD, 1},
        {0x200B, 0},
        {0x2028, 1},
        {0x1160, 0},
        {0xD7B0, 0},
        {0x1100, 2},
        {0x115F, 2},
        {0x3250, 2},
        {0xA48C, 2},
        {0x4E2D, 2},
        {0xAC00, 2},
        {0x1F600, 2},
        {0xFF3E, 2},
        {0x20000, 2},
        {0x2764, 1},
        {0x231A, 2},
        {0x0BC0, 0},
        {0x20DD, 0},
        {0x02C2, 1},
        {0x0378, 1},
        {0xE000, 1},
        {0x3FFFE, 1},
        // The emoji the issue of wrong widths was about: a skin tone takes two columns of its
        // own, a regional indicator one, the joiner and the selectors none.
        {0x1F44D, 2},
        {0x1F3FB, 2},
        {0x1F3FD, 2},
        {0x270C, 1},
        {0x1F1E6, 1},
        {0x200D, 0},
        {0xFE0F, 0},
        {0xFE0E, 0},
    };
    // Both the computed width and the looked-up one are checked, so a failure in just one of them
    // shows which path is wrong.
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

// The loop runs two values past the last code point, 0x10FFFF, so the table lookup must also agree
// with the rule on input outside Unicode.
TEST(ColumnWidth, TableOfEveryScalarEqualsTheRule) {
    for (char32_t rune = 0; rune <= 0x110001; ++rune)
        ASSERT_EQ(UnicodeUtil::tableColumnWidth(rune), UnicodeUtil::computeColumnWidth(rune))
            << std::hex << static_cast<unsigned>(rune);
}

// The widths are wcwidth's in C.UTF-8 while the process and the thread asking run in the C
// locale, where wcwidth knows no character above ASCII.
TEST(ColumnWidth, EveryScalarTakesWcwidthsColumnsInCUtf8WhateverTheLocale) {
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const locale_t plain = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    ASSERT_NE(utf8, static_cast<locale_t>(nullptr));
    ASSERT_NE(plain, static_cast<locale_t>(nullptr));
    std::vector<int> expected(0x110000);
    // uselocale changes the calling thread alone and returns its previous locale, which is put
    // back at the end. The expected widths are gathered here, before the switch to the plain
    // locale.
    const locale_t before = ::uselocale(utf8);
    for (char32_t rune = 0; rune < expected.size(); ++rune)
        expected[rune] = ::wcwidth(static_cast<wchar_t>(rune));
    ::uselocale(plain);
    // Proves that the plain locale is in force: wcwidth no longer knows this character, so a
    // columnWidth that relied on the thread's locale would fail below.
    ASSERT_EQ(::wcwidth(static_cast<wchar_t>(0x4E2D)), -1);
    for (char32_t rune = 0; rune < expected.size(); ++rune) {
        const bool control = (rune >= 1 && rune < 0x20) || (rune >= 0x7F && rune <= 0x9F);
        // Controls stay at -1, and other code points without a width become 1: U+0378 goes from -1
        // to 1. U+0000 is not counted as a control here and keeps its width of 0.
        const int width = control ? -1 : expected[rune] < 0 ? 1 : expected[rune];
        ASSERT_EQ(UnicodeUtil::columnWidth(rune), width)
            << std::hex << "U+" << static_cast<unsigned>(rune);
    }
    ::uselocale(before);
    ::freelocale(plain);
    ::freelocale(utf8);
}

TEST(ColumnWidth, BisearchBoundsAndRanges) {
    const UnicodeUtil::LH ranges[] = {{0x10, 0x1F}, {0x30, 0x30}, {0x40, 0x4F}};
    // The last argument is the index of the last range, not the number of ranges, so 2 covers all
    // three. Both ends of a range belong to it.
    EXPECT_FALSE(UnicodeUtil::bisearch(0x0F, ranges, 2));
    EXPECT_FALSE(UnicodeUtil::bisearch(0x50, ranges, 2));
    EXPECT_TRUE(UnicodeUtil::bisearch(0x10, ranges, 2));
    EXPECT_TRUE(UnicodeUtil::bisearch(0x30, ranges, 2));
    EXPECT_TRUE(UnicodeUtil::bisearch(0x4F, ranges, 2));
    EXPECT_FALSE(UnicodeUtil::bisearch(0x2F, ranges, 2));  // the gap between two ranges
    // Only the ranges up to max are considered.
    EXPECT_FALSE(UnicodeUtil::bisearch(0x40, ranges, 1));
}

TEST(ColumnWidth, TextPresentation) {
    EXPECT_TRUE(UnicodeUtil::prefersTextPresentation(U"\u2764"));
    EXPECT_TRUE(UnicodeUtil::prefersTextPresentation(U"\u203C"));
    EXPECT_FALSE(UnicodeUtil::prefersTextPresentation(U"\U0001F600"));
    EXPECT_FALSE(UnicodeUtil::prefersTextPresentation(U"\u00A9"));
    // The emoji variation selector after the same character turns the answer round.
    EXPECT_FALSE(UnicodeUtil::prefersTextPresentation(U"\u2764\uFE0F"));
    EXPECT_FALSE(UnicodeUtil::prefersTextPresentation(U"A"));
}

// The low four bits of an entry give the length of the sequence and the high four bits pick the
// range allowed for the second byte. For 0xE0 the entry 0x13 means three bytes and range 1. 0xC1
// could only begin an overlong form, and 0xF5 would go past U+10FFFF, so both are invalid.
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
    // 0xED selects range 2, whose upper bound is 0x9F; a second byte of 0xA0 would begin the
    // encoding of U+D800.
    EXPECT_EQ(UnicodeUtil::secondByteRange[first[0xED] >> 4][1], 0x9F);  // no surrogates
}

TEST(PositionTest, CompareAndDescription) {
    using R = Position::compareResult;
    // A position is written column first but compared row first: column 5 of row 1 comes before
    // column 0 of row 2.
    EXPECT_EQ(Position::compare({5, 1}, {0, 2}), R::before);
    EXPECT_EQ(Position::compare({5, 2}, {0, 2}), R::after);
    EXPECT_EQ(Position::compare({3, 2}, {3, 2}), R::equal);
    EXPECT_EQ((Position{4, 7}).debugDescription(), "col=4 row=7");
}

}  // namespace
}  // namespace corvane::termloom
