/*
 * Finds the column width of a code point, classes UTF-8 lead bytes, picks out emoji shown as text,
 * and orders and describes positions and lines. Widths come from the same sorted ranges by two
 * routes: computeColumnWidth searches them on each call, while tableColumnWidth reads a block
 * table that widthTable expands on first use. lowPlaneWidths copies from that table, so its first
 * call may build both.
 */
#include "corvane/termloom/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "scalar_block_table.hpp"
#include "unicode_tables.hpp"
#include "width_table.hpp"

namespace corvane::termloom {

namespace {

// The search stops at the first range that starts after rune, so only the range before it can hold
// rune. With 10-20 and 30-40, 25 stops at the second and fails against 20.
bool inRanges(char32_t rune, const unicode_tables::ScalarRange* ranges, std::size_t count) {
    const auto* end = ranges + count;
    const auto* it =
        std::upper_bound(ranges, end, static_cast<std::uint32_t>(rune),
                         [](std::uint32_t value, const auto& range) { return value < range.lo; });
    return it != ranges && rune <= (it - 1)->hi;
}

// The low four bits give the length of the sequence a lead byte opens; the high four are nonzero
// for E0, ED, F0 and F4, whose second byte UTF-8 limits further. ED must be tested before the E1
// to EF range that contains it.
constexpr std::array<std::uint8_t, 256> buildFirst() {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        std::uint8_t entry = UnicodeUtil::invalidLeadByte;
        if (b < 0x80)
            entry = UnicodeUtil::asciiByte;
        else if (b >= 0xC2 && b <= 0xDF)
            entry = 0x02;
        else if (b == 0xE0)
            entry = 0x13;
        else if (b == 0xED)
            entry = 0x23;
        else if (b >= 0xE1 && b <= 0xEF)
            entry = 0x03;
        else if (b == 0xF0)
            entry = 0x34;
        else if (b >= 0xF1 && b <= 0xF3)
            entry = 0x04;
        else if (b == 0xF4)
            entry = 0x44;
        table[static_cast<std::size_t>(b)] = entry;
    }
    return table;
}

}  // namespace

const std::array<std::uint8_t, 256> UnicodeUtil::first = buildFirst();

namespace {

const ScalarBlockTable<std::int8_t>& widthTable() {
    static const ScalarBlockTable<std::int8_t> table = [] {
        // Scalars start at one column and the ranges overwrite that. A range's hi must stay below
        // scalarCount, or the fill would run past the vector.
        std::vector<std::int8_t> widths(ScalarBlockTable<std::int8_t>::scalarCount, 1);
        for (std::size_t i = 0; i < width_table::rangeCount; ++i) {
            const width_table::Range& range = width_table::ranges[i];
            std::fill(widths.begin() + range.lo, widths.begin() + range.hi + 1, range.width);
        }
        return ScalarBlockTable<std::int8_t>(widths);
    }();
    return table;
}

}  // namespace

int UnicodeUtil::computeColumnWidth(char32_t rune) {
    const auto* begin = width_table::ranges;
    const auto* end = begin + width_table::rangeCount;
    const auto* found = std::upper_bound(
        begin, end, static_cast<std::uint32_t>(rune),
        [](std::uint32_t value, const width_table::Range& range) { return value < range.lo; });
    if (found == begin || rune > (found - 1)->hi) return 1;
    return (found - 1)->width;
}

const std::array<std::int8_t, 0x2000>& UnicodeUtil::lowPlaneWidths() {
    // A function-local static is built exactly once, also under concurrent first use.
    static const std::array<std::int8_t, 0x2000> table = [] {
        std::array<std::int8_t, 0x2000> widths{};
        for (char32_t rune = 0; rune < 0x2000; ++rune)
            widths[rune] = static_cast<std::int8_t>(tableColumnWidth(rune));
        return widths;
    }();
    return table;
}

int UnicodeUtil::tableColumnWidth(char32_t rune) {
    if (rune >= ScalarBlockTable<std::int8_t>::scalarCount) return 1;
    return widthTable()[rune];
}

// max is the index of the last entry, not the count, so the table needs at least one entry. With
// 10-20 and 30-40, 25 passes the first test, then low and high cross in the gap.
bool UnicodeUtil::bisearch(std::uint32_t rune, const LH* table, std::size_t max) {
    if (rune < table[0].lo || rune > table[max].hi) return false;
    std::int64_t low = 0;
    std::int64_t high = static_cast<std::int64_t>(max);
    while (high >= low) {
        std::int64_t middle = (low + high) / 2;
        if (rune > table[middle].hi) {
            low = middle + 1;
        } else if (rune >= table[middle].lo) {
            return true;
        } else {
            high = middle - 1;
        }
    }
    return false;
}

bool UnicodeUtil::prefersTextPresentation(std::u32string_view character) {
    if (character.size() != 1) return false;
    char32_t rune = character[0];
    // The bound leaves out the digits, # and *, which carry the Emoji property too. U+2764 lacks
    // Emoji_Presentation and gives true; U+1F600 has it and gives false.
    return rune > 0xFF &&
           inRanges(rune, unicode_tables::emojiRanges, unicode_tables::emojiRangeCount) &&
           !inRanges(rune, unicode_tables::emojiPresentationRanges,
                     unicode_tables::emojiPresentationRangeCount);
}

Position::compareResult Position::compare(const Position& a, const Position& b) {
    if (a.row < b.row) return compareResult::before;
    if (a.row > b.row) return compareResult::after;
    if (a.col < b.col) return compareResult::before;
    if (a.col > b.col) return compareResult::after;
    return compareResult::equal;
}

std::string Position::debugDescription() const {
    return fmt::format("col={} row={}", col, row);
}

std::string Line::debugDescription() const {
    std::string out = fmt::format("Line(fragments={}, length={})", fragments.size(), length);
    for (const auto& fragment : fragments) {
        std::string text;
        for (char c : fragment.text.value_or("")) {
            // Line feeds are escaped to keep the description on one line; other control characters
            // pass through.
            if (c == '\n') {
                text += "\\n";
            } else {
                text += c;
            }
        }
        out += fmt::format(" [{}]", text);
    }
    return out;
}

}  // namespace corvane::termloom
