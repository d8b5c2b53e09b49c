// Column widths of Unicode scalars, the UTF-8 lead-byte table, cell positions and the pieces of
// exported text lines.
//
// A scalar takes the columns glibc's wcwidth gives it in the C.UTF-8 locale, whatever the locale
// of the process (a table generated from it while the engine builds): what tmux and the programs
// in a terminal (readline, curses) count, so that a character sequence takes the sum of its
// scalars' widths. General categories and the emoji
// properties, which the cluster rules use, come from tables generated from the Unicode 17
// character database (termloom/tools/generate_unicode_tables.py), not from the system's ICU,
// whose data are older.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::termloom {

struct UnicodeUtil {
    // An inclusive range of scalar values.
    struct LH {
        std::uint32_t lo;
        std::uint32_t hi;
    };

    // One entry per possible first byte of a UTF-8 sequence: for a lead byte of a 2-4 byte
    // sequence the low nibble is the length and the high nibble the range index of the second
    // byte (see secondByteRange); `asciiByte` and `invalidLeadByte` mark one-byte cases.
    static constexpr std::uint8_t asciiByte = 0xF0;
    static constexpr std::uint8_t invalidLeadByte = 0xF1;
    static const std::array<std::uint8_t, 256> first;
    // Accepted second bytes, by range index: {lowest, highest}.
    static constexpr std::array<std::array<std::uint8_t, 2>, 5> secondByteRange = {
        {{0x80, 0xBF}, {0xA0, 0xBF}, {0x80, 0x9F}, {0x90, 0xBF}, {0x80, 0x8F}}};

    // -1 (a control, not printed), 0, 1 or 2 columns: wcwidth's answer in the C.UTF-8 locale,
    // and one column for a scalar it gives no width (unassigned, or a noncharacter).
    static int computeColumnWidth(char32_t rune);
    // The width as the print path asks for it: a table lookup, direct below U+2000.
    static int columnWidth(char32_t rune) {
        return rune < 0x2000 ? lowPlaneWidths()[rune] : tableColumnWidth(rune);
    }
    // computeColumnWidth of any scalar through a two-step table built once on first use.
    static int tableColumnWidth(char32_t rune);
    // Widths of U+0000 ... U+1FFF, built once on first use.
    static const std::array<std::int8_t, 0x2000>& lowPlaneWidths();

    // Whether `rune` lies in one of the ranges table[0 ... max].
    static bool bisearch(std::uint32_t rune, const LH* table, std::size_t max);

    // Where the user-perceived characters (grapheme clusters) of `scalars` end, by the cluster
    // rules the terminal joins a zero-width scalar to its cell with and the view draws a
    // character over its cells by: the end of each character, the last being `scalars.size()`.
    static std::vector<std::size_t> characterEnds(std::u32string_view scalars);

    // True for a single scalar above U+00FF that is an emoji without default emoji
    // presentation. `character` is the UTF-32 form of one user-perceived character.
    static bool prefersTextPresentation(std::u32string_view character);
};

struct Position {
    enum class compareResult { before, after, equal };

    std::int64_t col = 0;
    std::int64_t row = 0;

    bool operator==(const Position&) const = default;
    static compareResult compare(const Position& a, const Position& b);
    std::string debugDescription() const;
};

struct LineFragment {
    std::optional<std::string> text;
    std::int64_t line = 0;
    std::int64_t location = 0;
    std::int64_t length = 0;
};

// One line of exported text, made of fragments that each came from a buffer row.
class Line {
  public:
    std::vector<LineFragment> fragments;
    std::int64_t length = 0;

    std::string debugDescription() const;
};

}  // namespace corvane::termloom
