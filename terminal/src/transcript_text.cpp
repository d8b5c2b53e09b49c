/*
 * Prepares item text for display: it cuts out hidden ranges, finds surplus blank lines, replaces
 * control characters and wraps lines into terminal rows. Wrapping sends each sanitized line
 * through a terminal emulator, with breaks added before words that do not fit, then reads the
 * drawn cells back and matches them to the line's scalars to learn where each row and character
 * starts. Offsets are counted in UTF-16 units, so text is converted from UTF-8 before it is
 * measured. A Visible keeps the table that maps offsets in the shortened text back to the full
 * text.
 */
#include <algorithm>
#include <memory>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/transcript_layout.hpp"
#include "corvane/termloom/unicode.hpp"
#include "unicode.hpp"

namespace corvane::terminal {

// Hidden ranges must come sorted by lower bound, but may overlap or run past the end. Each kept
// piece adds a pair of its visible and native start. For "abcdef" with 2 to 4 hidden, the text is
// "abef" and the pairs are (0, 0) and (2, 4).
TerminalTranscriptLayout::Visible TerminalTranscriptLayout::visible(
    std::string_view text, const std::vector<TerminalTextRange>& hidden) {
    Visible result;
    if (hidden.empty()) {
        result.text = std::string(text);
        return result;
    }
    const std::u16string units = utf8::utf16Units(text);
    const auto n = static_cast<std::int64_t>(units.size());
    std::u16string kept;
    std::int64_t cursor = 0;
    std::int64_t produced = 0;
    auto keep = [&](std::int64_t from, std::int64_t to) {
        result.starts.emplace_back(produced, from);
        kept.append(units, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
        produced += to - from;
    };
    for (const TerminalTextRange& range : hidden) {
        if (range.lower >= n) continue;
        // Clamping to the cursor handles overlaps: after 2 to 6, a range 4 to 8 keeps nothing and
        // only moves the cursor to 8.
        const std::int64_t lower = std::min(std::max(range.lower, cursor), n);
        if (cursor < lower) keep(cursor, lower);
        cursor = std::min(std::max(range.upper, cursor), n);
    }
    if (cursor < n) keep(cursor, n);
    // With everything hidden, this pair maps visible 0 to the native end. An empty table would
    // instead mean that nothing was hidden and offsets are equal.
    if (result.starts.empty()) result.starts.emplace_back(0, n);
    result.text = utf8::utf8Text(kept);
    return result;
}

std::int64_t TerminalTranscriptLayout::Visible::native(std::int64_t visibleOffset) const {
    if (starts.empty()) return visibleOffset;
    // Finds the last piece starting at or before the offset, so an offset on a seam belongs to the
    // later piece. With pairs (0, 0) and (2, 4), visible 2 maps to 4 and visible 3 to 5.
    auto after = std::upper_bound(
        starts.begin(), starts.end(), visibleOffset,
        [](std::int64_t value, const std::pair<std::int64_t, std::int64_t>& start) {
            return value < start.first;
        });
    if (after == starts.begin()) return visibleOffset;
    const auto& [visibleStart, nativeStart] = *std::prev(after);
    return visibleOffset + (nativeStart - visibleStart);
}

// Returns ranges to hide, in offsets of the visible text, while the code callback is asked with
// native offsets. Leading and trailing blank lines go entirely, and a run of blank lines in the
// middle shrinks to one empty line.
std::vector<TerminalTextRange> TerminalTranscriptLayout::blankLines(
    const Visible& visible, const std::function<bool(std::int64_t native)>& code) {
    const std::u16string units = utf8::utf16Units(visible.text);
    const auto n = static_cast<std::int64_t>(units.size());
    struct Line {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool code = false;
        bool blank = false;
    };
    std::vector<Line> lines;
    std::int64_t start = 0;
    // The loop includes n, so the last line is recorded without a line feed after it. A text that
    // ends in a line feed gets an empty last line.
    for (std::int64_t index = 0; index <= n; ++index) {
        if (index < n && units[static_cast<std::size_t>(index)] != u'\n') continue;
        Line line{start, index};
        line.code = code(visible.native(start));
        // A line the callback claims as code never counts as blank, even when it holds only
        // spaces.
        line.blank =
            !line.code && std::all_of(units.begin() + start, units.begin() + index,
                                      [](char16_t unit) { return unit == u' ' || unit == u'\t'; });
        lines.push_back(line);
        start = index + 1;
    }
    std::vector<TerminalTextRange> ranges;
    const auto first =
        std::find_if(lines.begin(), lines.end(), [](const Line& line) { return !line.blank; });
    if (first == lines.end()) {
        if (n > 0) ranges.push_back({0, n});
        return ranges;
    }
    // The reverse search must succeed, since a line that is not blank was already found from the
    // front.
    const auto last =
        std::find_if(lines.rbegin(), lines.rend(), [](const Line& line) { return !line.blank; })
            .base() -
        1;
    // The range ends where the first kept line starts, so the line feeds before it go too:
    // "\n\nab" gives 0 to 2.
    if (first != lines.begin()) ranges.push_back({0, first->start});
    for (auto line = first + 1; line < last;) {
        if (!line->blank) {
            ++line;
            continue;
        }
        auto runEnd = line;
        while (runEnd + 1 < last && (runEnd + 1)->blank)
            ++runEnd;
        // The line feed after the run's last blank line stays. In "a\n\n\nb" the range 2 to 3 is
        // hidden, leaving "a\n\nb". A single empty line gives no range.
        if (line->start < runEnd->end) ranges.push_back({line->start, runEnd->end});
        line = runEnd + 1;
    }
    std::int64_t end = last->end;
    // Trailing spaces and tabs are cut from the last line unless it is code. For "ab  \n\n" the
    // end moves from 4 to 2, and 2 to 6 is hidden.
    if (!last->code) {
        while (end > last->start && (units[static_cast<std::size_t>(end - 1)] == u' ' ||
                                     units[static_cast<std::size_t>(end - 1)] == u'\t'))
            --end;
    }
    if (end < n) ranges.push_back({end, n});
    return ranges;
}

namespace {

// Tabs and line feeds stay because wrapping handles them itself. Other controls, such as escape,
// would be acted on by the emulator instead of being drawn.
bool isControlToReplace(char32_t scalar) {
    return scalar != U'\t' && scalar != U'\n' && unicode::isControl(scalar);
}

// The scalars of a text, ill-formed UTF-8 and lone surrogates repaired as U+FFFD.
std::u32string scalarsOf(std::string_view text) {
    std::u32string scalars;
    scalars.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        if (auto scalar = utf8::decodeNext(text, index)) {
            scalars.push_back(*scalar);
        } else {
            scalars.push_back(0xFFFD);
            ++index;
        }
    }
    return scalars;
}

std::string utf8Of(std::u32string_view scalars) {
    std::string text;
    text.reserve(scalars.size());
    for (char32_t scalar : scalars)
        utf8::append(text, scalar);
    return text;
}

// Scalars above U+FFFF take a surrogate pair in UTF-16.
std::int64_t utf16Length(char32_t scalar) {
    return scalar > 0xFFFF ? 2 : 1;
}

bool isVariationSelector(char32_t scalar) {
    return scalar == 0xFE0E || scalar == 0xFE0F;
}

// The pending text is fed in pieces of about this many scalars, cut between characters, so that
// feeding stops soon after the row limit is reached.
constexpr std::size_t feedPieceScalars = 1024;

// Feeds a line to the terminal while estimating the column, so that breaks can be placed before
// words. Text collects in pending, and the estimate is corrected from the real cursor whenever
// pending has to be fed before a break or after an overlong word.
struct LineFeeder {
    termloom::Terminal& terminal;
    std::int64_t columns;
    std::int64_t stopRow;  // no more is fed once the cursor reaches this row

    bool stopped() const { return terminal.readingCursor().row >= stopRow; }

    void feed(std::u32string_view pending) {
        if (pending.size() <= feedPieceScalars) {
            if (!stopped()) terminal.feed(std::string_view(utf8Of(pending)));
            return;
        }
        std::size_t begin = 0;
        for (std::size_t end : termloom::UnicodeUtil::characterEnds(pending)) {
            // A piece ends at the first character boundary that gives it at least feedPieceScalars
            // scalars, or at the end of the text. The stop row is checked again before each piece.
            if (end - begin < feedPieceScalars && end != pending.size()) continue;
            if (stopped()) return;
            terminal.feed(std::string_view(utf8Of(pending.substr(begin, end - begin))));
            begin = end;
        }
    }

    std::int64_t cursorColumn() const { return std::min(terminal.readingCursor().column, columns); }

    // Feeds one line (no line feed in it), breaking it before words that would not fit.
    void feedBreakingAtWords(std::u32string_view line) {
        std::u32string pending;
        std::int64_t column = terminal.readingCursor().column;
        std::size_t index = 0;
        while (index < line.size() && !stopped()) {
            const char32_t scalar = line[index];
            if (scalar == U' ') {
                pending.push_back(scalar);
                column += 1;
                ++index;
                continue;
            }
            if (scalar == U'\t') {
                pending.push_back(scalar);
                // Tab stops lie every 8 columns and the last column is the limit: in 20 columns, a
                // tab moves from 5 to 8 and from 17 to 19.
                column = std::min(column / 8 * 8 + 8, columns - 1);
                ++index;
                continue;
            }
            std::size_t wordEnd = index;
            while (wordEnd < line.size() && line[wordEnd] != U' ' && line[wordEnd] != U'\t')
                ++wordEnd;
            const std::u32string_view word = line.substr(index, wordEnd - index);
            std::int64_t width = 0;
            const bool ascii = std::all_of(word.begin(), word.end(),
                                           [](char32_t scalar) { return scalar < 0x80; });
            // An ASCII word is one cell per character; only other words need character cuts.
            if (ascii) {
                width = static_cast<std::int64_t>(word.size());
            } else {
                std::size_t characterBegin = 0;
                for (std::size_t end : termloom::UnicodeUtil::characterEnds(word)) {
                    width += TerminalTranscriptLayout::cellWidth(
                        word.substr(characterBegin, end - characterBegin));
                    characterBegin = end;
                }
            }
            // The spaces after a word count towards its fit but are not consumed here. In 10
            // columns, a word of 3 with 2 spaces after it does not fit at column 6, since 6 + 5 is
            // 11.
            std::int64_t spaces = 0;
            while (wordEnd + static_cast<std::size_t>(spaces) < line.size() &&
                   line[wordEnd + static_cast<std::size_t>(spaces)] == U' ')
                ++spaces;
            const std::int64_t need = std::min(width + spaces, columns);
            // Nothing is broken at column 0, which would leave an empty row. When the estimate
            // says the word does not fit, the pending text is fed and the test repeated with the
            // real cursor, because the terminal may have wrapped already.
            if (column >= 1 && column + need > columns) {
                if (!pending.empty()) feed(pending);
                pending.clear();
                column = cursorColumn();
                if (column >= 1 && column + need > columns) {
                    if (!stopped()) terminal.feed(std::string_view("\r\n"));
                    column = 0;
                }
            }
            pending.append(word);
            column += width;
            // The terminal itself wraps a word wider than the row. 25 ASCII characters from column
            // 0 in 10 columns end at column 5, which only the cursor can tell.
            if (width > columns) {
                feed(pending);
                pending.clear();
                column = cursorColumn();
            }
            index = wordEnd;
        }
        if (!pending.empty()) feed(pending);
    }
};

struct DrawnCell {
    std::int64_t column = 0;
    std::int64_t width = 1;
    std::u32string character;
};

std::vector<DrawnCell> drawnCells(termloom::Terminal& terminal, std::int64_t row) {
    std::vector<DrawnCell> cells;
    termloom::BufferLine* line = terminal.getScrollInvariantLine(row);
    if (line == nullptr) return cells;
    for (std::int64_t column = 0; column < line->count(); ++column) {
        const termloom::CharData& cell = (*line)[column];
        // The second half of a wide character is a cell of width 0 and has no character of its
        // own.
        if (cell.width < 1) continue;
        std::u32string character = terminal.getCharacter(cell);
        // Cells that were never written, such as those a tab jumped over, hold a null character.
        if (character == std::u32string(1, U'\0')) continue;
        cells.push_back({column, cell.width, std::move(character)});
    }
    return cells;
}

}  // namespace

// A text without controls to replace comes back byte for byte, ill-formed bytes included. Once one
// is found, the text is rebuilt from its scalars, which repairs those bytes as well.
std::string TerminalTranscriptLayout::sanitized(std::string_view text) {
    bool clean = true;
    for (std::size_t index = 0; index < text.size() && clean;) {
        const auto scalar = utf8::decodeNext(text, index);
        if (!scalar) {
            ++index;
            continue;
        }
        clean = !isControlToReplace(*scalar);
    }
    if (clean) return std::string(text);
    std::u32string scalars = scalarsOf(text);
    for (char32_t& scalar : scalars)
        if (isControlToReplace(scalar)) scalar = 0xFFFD;
    return utf8Of(scalars);
}

// This is an estimate for placing word breaks; the widths reported for rows come from the drawn
// cells.
std::int64_t TerminalTranscriptLayout::cellWidth(std::u32string_view character) {
    for (char32_t scalar : character)
        if (unicode::hasEmojiPresentation(scalar) || unicode::isIdeographic(scalar)) return 2;
    return 1;
}

// Without an engine, a private one of the given width is used. A caller's engine is written from
// its current cursor row on and should be as wide as columns, since breaks are computed from that
// number. Even an empty text gives one row, and the result ends at maximumItemRows.
std::vector<TerminalTranscriptLayout::WrappedRow> TerminalTranscriptLayout::wrap(
    std::string_view text, std::int64_t columns, TerminalEmulator* engine, bool characters) {
    // A replaced control and U+FFFD each take one UTF-16 unit, so the replacement shifts no
    // offsets.
    const std::u32string scalars = scalarsOf(sanitized(text));
    std::unique_ptr<TerminalEmulator> own;
    if (engine == nullptr) {
        own = std::make_unique<TerminalEmulator>(TerminalSize{columns, 24});
        engine = own.get();
    }
    termloom::Terminal& terminal = engine->terminal();
    std::vector<WrappedRow> rows;
    std::int64_t lineOffset = 0;
    std::size_t lineBegin = 0;
    while (true) {
        std::size_t lineEnd = scalars.find(U'\n', lineBegin);
        const bool lastLine = lineEnd == std::u32string::npos;
        if (lastLine) lineEnd = scalars.size();
        const std::u32string_view line =
            std::u32string_view(scalars).substr(lineBegin, lineEnd - lineBegin);

        const std::int64_t firstRow = terminal.readingCursor().row;
        if (!line.empty()) {
            // Feeding stops once the cursor is past the rows still wanted: with 5 left and a first
            // row of 10, it stops at row 15.
            LineFeeder feeder{
                terminal, columns,
                firstRow + (maximumItemRows - static_cast<std::int64_t>(rows.size()))};
            feeder.feedBreakingAtWords(line);
        }
        const std::int64_t lastRow = terminal.readingCursor().row;
        // drawnCells() looks rows up by a number that also counts trimmed lines, while cursor rows
        // do not, hence the sum below.
        const std::int64_t trimmed = terminal.buffer().totalLinesTrimmed();

        std::size_t next = 0;  // the next scalar of the line not yet placed
        std::int64_t offset = lineOffset;
        // Scalars are passed only through take, which keeps offset equal to the UTF-16 position of
        // line[next].
        auto take = [&] {
            offset += utf16Length(line[next]);
            ++next;
        };
        // A tab moves the cursor without drawing a character, so no cell will ever match it.
        auto takeTabs = [&] {
            while (next < line.size() && line[next] == U'\t')
                take();
        };
        // Takes the scalars that make up a cell's character. Termloom joined them into the
        // cell by its own cluster rule, so the cell's text says where the character ends; a
        // variation selector it dropped belongs to the character before it.
        auto takeCharacter = [&](const std::u32string& drawn) {
            // If the cell does not start with the next scalar, some scalars were not drawn. The
            // search looks up to 8 scalars ahead and passes over those before the match; without a
            // match, the cell uses up one scalar so that the walk still advances.
            if (line[next] != drawn.front()) {
                std::size_t ahead = next;
                while (ahead < line.size() && ahead - next < 8 && line[ahead] != drawn.front())
                    ++ahead;
                if (ahead < line.size() && line[ahead] == drawn.front()) {
                    while (next < ahead)
                        take();
                } else {
                    take();
                    return;
                }
            }
            std::size_t matched = 0;
            while (next < line.size()) {
                if (matched < drawn.size() && line[next] == drawn[matched]) {
                    ++matched;
                    take();
                } else if (isVariationSelector(line[next])) {
                    take();
                } else {
                    break;
                }
            }
        };

        for (std::int64_t row = firstRow; row <= lastRow; ++row) {
            WrappedRow wrapped;
            // Taken before the row's cells are matched, so it is the offset of the first scalar
            // not placed on an earlier row.
            wrapped.start = offset;
            for (const DrawnCell& cell : drawnCells(terminal, row + trimmed)) {
                takeTabs();
                if (next >= line.size()) break;
                const std::int64_t characterOffset = offset;
                takeCharacter(cell.character);
                if (characters)
                    wrapped.characters.push_back({cell.column, cell.width, characterOffset});
            }
            takeTabs();
            if (row == lastRow) {
                while (next < line.size())
                    take();
            }
            std::vector<termloom::TerminalHistoryRow> drawn =
                terminal.normalRows(termloom::RowRange{row, row + 1});
            wrapped.cells = drawn.empty() ? termloom::TerminalHistoryRow::blank(
                                                columns, termloom::AttributeColor::defaultColor())
                                          : std::move(drawn.front());
            // Rows after a line's first are marked as continuing it, which tells a wrap from a
            // real line feed.
            if (row > firstRow) wrapped.cells = wrapped.cells.continuing();
            rows.push_back(std::move(wrapped));
            if (static_cast<std::int64_t>(rows.size()) >= maximumItemRows) return rows;
        }
        // The next line's start is counted from the whole line, not from the matched cells, so a
        // mismatch in one line cannot shift later ones. In "ab\ncd" the second line starts at 3,
        // the line feed included.
        for (char32_t scalar : line)
            lineOffset += utf16Length(scalar);
        lineOffset += 1;
        // Leaving before the line break keeps the cursor on the last line's row instead of opening
        // another.
        if (lastLine) break;
        terminal.feed(std::string_view("\r\n"));
        lineBegin = lineEnd + 1;
    }
    return rows;
}

}  // namespace corvane::terminal
