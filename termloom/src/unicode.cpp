#include "corvane/termloom/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "scalar_block_table.hpp"
#include "unicode_tables.hpp"

namespace corvane::termloom {

namespace {

using unicode_tables::CategoryClass;

std::optional<CategoryClass> categoryClass(char32_t rune) {
    const auto* begin = unicode_tables::categoryRanges;
    const auto* end = begin + unicode_tables::categoryRangeCount;
    const auto* it =
        std::upper_bound(begin, end, static_cast<std::uint32_t>(rune),
                         [](std::uint32_t value, const auto& range) { return value < range.lo; });
    if (it == begin) return std::nullopt;
    --it;
    if (rune > it->hi) return std::nullopt;
    return it->category;
}

bool inRanges(char32_t rune, const unicode_tables::ScalarRange* ranges, std::size_t count) {
    const auto* end = ranges + count;
    const auto* it =
        std::upper_bound(ranges, end, static_cast<std::uint32_t>(rune),
                         [](std::uint32_t value, const auto& range) { return value < range.lo; });
    return it != ranges && rune <= (it - 1)->hi;
}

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

const std::array<UnicodeUtil::LH, UnicodeUtil::wideTableSize> UnicodeUtil::wide = {{
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2630, 0x2637},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x268A, 0x268F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},
    {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},
    {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
    {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},
    {0x2B55, 0x2B55},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},
    {0x2FF0, 0x303E},   {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},
    {0x3131, 0x318E},   {0x3190, 0x31E5},   {0x31EF, 0x321E},   {0x3220, 0x3247},
    {0x3250, 0xA48C},   {0xA490, 0xA4C6},   {0xA960, 0xA97C},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},   {0xFE54, 0xFE66},
    {0xFE68, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF6}, {0x17000, 0x18CD5}, {0x18CFF, 0x18D1E}, {0x18D80, 0x18DF2},
    {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122},
    {0x1B132, 0x1B132}, {0x1B150, 0x1B152}, {0x1B155, 0x1B155}, {0x1B164, 0x1B167},
    {0x1B170, 0x1B2FB}, {0x1D300, 0x1D356}, {0x1D360, 0x1D376}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D},
    {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D8}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA8A},
    {0x1FA8E, 0x1FAC6}, {0x1FAC8, 0x1FAC8}, {0x1FACD, 0x1FADC}, {0x1FADF, 0x1FAEA},
    {0x1FAEF, 0x1FAF8}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
}};

const std::array<std::uint8_t, 256> UnicodeUtil::first = buildFirst();

int UnicodeUtil::computeColumnWidth(char32_t rune) {
    if (rune == 0) return 0;
    if ((rune >= 0x01 && rune <= 0x1F) || (rune >= 0x7F && rune <= 0x9F)) return -1;
    if (rune >= 0x20 && rune <= 0x7E) return 1;
    if (auto category = categoryClass(rune)) {
        switch (*category) {
            case CategoryClass::mark:
                return 0;
            case CategoryClass::modifierSymbol:
                if (rune == 0xFF3E || rune == 0xFF40 || rune == 0xFFE3) return 2;
                if (rune >= 0x1F3FB && rune <= 0x1F3FF) return 0;
                break;  // other modifier symbols go on to the Hangul and wide tests
            case CategoryClass::separator:
                return 0;
            case CategoryClass::format:
                return rune == 0xAD ? 1 : 0;
        }
    }
    if ((rune >= 0x1160 && rune <= 0x11FF) || (rune >= 0xD7B0 && rune <= 0xD7FF)) return 0;
    if (rune >= 0x1F1E6 && rune <= 0x1F1FF) return 2;
    if (bisearch(rune, wide.data(), wideTableSize - 1)) return 2;
    return 1;
}

const std::array<std::int8_t, 0x2000>& UnicodeUtil::lowPlaneWidths() {
    // A function-local static is built exactly once, also under concurrent first use.
    static const std::array<std::int8_t, 0x2000> table = [] {
        std::array<std::int8_t, 0x2000> widths{};
        for (char32_t rune = 0; rune < 0x2000; ++rune)
            widths[rune] = static_cast<std::int8_t>(computeColumnWidth(rune));
        return widths;
    }();
    return table;
}

// The widths of every scalar, painted from the same tables as computeColumnWidth in the
// reverse order of its tests, so that each later paint is a test that comes first there.
std::vector<std::int8_t> UnicodeUtil::columnWidthsOfAllScalars() {
    std::vector<std::int8_t> widths(ScalarBlockTable<std::int8_t>::scalarCount, 1);
    const auto paint = [&](std::uint32_t lo, std::uint32_t hi, int width) {
        if (lo <= hi)
            std::fill(widths.begin() + lo, widths.begin() + hi + 1,
                      static_cast<std::int8_t>(width));
    };
    for (const LH& range : wide)
        paint(range.lo, range.hi, 2);
    paint(0x1F1E6, 0x1F1FF, 2);
    paint(0x1160, 0x11FF, 0);
    paint(0xD7B0, 0xD7FF, 0);
    for (std::size_t i = 0; i < unicode_tables::categoryRangeCount; ++i) {
        const auto& range = unicode_tables::categoryRanges[i];
        switch (range.category) {
            case CategoryClass::mark:
            case CategoryClass::separator:
            case CategoryClass::format:
                paint(range.lo, range.hi, 0);
                break;
            case CategoryClass::modifierSymbol:
                for (std::uint32_t rune : {0xFF3Eu, 0xFF40u, 0xFFE3u})
                    if (rune >= range.lo && rune <= range.hi) paint(rune, rune, 2);
                paint(std::max(range.lo, 0x1F3FBu), std::min(range.hi, 0x1F3FFu), 0);
                break;
        }
    }
    if (categoryClass(0xAD) == CategoryClass::format) paint(0xAD, 0xAD, 1);
    paint(0x20, 0x7E, 1);
    paint(0x01, 0x1F, -1);
    paint(0x7F, 0x9F, -1);
    paint(0, 0, 0);
    return widths;
}

int UnicodeUtil::tableColumnWidth(char32_t rune) {
    using Table = ScalarBlockTable<std::int8_t>;
    if (rune >= Table::scalarCount) return computeColumnWidth(rune);
    static const Table table(columnWidthsOfAllScalars());
    return table[rune];
}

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
