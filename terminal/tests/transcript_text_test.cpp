/*
 * Runs the transcript layout through tables of small inputs, from hiding ranges and folding blank
 * lines to wrapping text into terminal rows. The first tests cover the offset arithmetic between
 * visible and native text, then character clean-up and cell widths. The wrapping tests feed a
 * 10-column emulator and compare each row's text, start offset and continuation flag, or the cell
 * each character landed in. The last test replays the same text in a real tmux pane and expects
 * equal rows, so it needs tmux installed at the path given there.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/transcript_layout.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace transcript_text_tests {

using Layout = TerminalTranscriptLayout;
using Written = Layout::Written;

// Each pair maps an offset in the text left after hiding to one in the full text. Overlapping
// ranges act as one: hiding 2..4 and 3..6 leaves "016789", so visible 2 is native 6 and the end,
// visible 6, is native 10. An offset where hidden text begins maps past that text. A range running
// beyond the text does not do this: with 8..20, visible 8 stays 8.
TEST(TranscriptTextTest, NativeOffsets) {
    struct Case {
        std::string text;
        std::vector<TerminalTextRange> hidden;
        std::vector<std::pair<std::int64_t, std::int64_t>> visibleToNative;
    };
    const std::vector<Case> cases{
        {"0123456789", {}, {{0, 0}, {4, 4}, {10, 10}}},
        {"0123456789", {{2, 4}, {3, 6}}, {{0, 0}, {1, 1}, {2, 6}, {3, 7}, {4, 8}, {6, 10}}},
        {"abc", {{0, 3}}, {{0, 3}}},
        {"0123456789", {{0, 2}}, {{0, 2}, {7, 9}, {8, 10}}},
        {"0123456789", {{8, 20}, {12, 15}}, {{7, 7}, {8, 8}}},
    };
    for (const Case& c : cases) {
        const Layout::Visible visible = Layout::visible(c.text, c.hidden);
        for (const auto& [from, to] : c.visibleToNative)
            EXPECT_EQ(visible.native(from), to) << c.text << " at " << from;
    }
}

// Ranges are half-open and name what is to be removed. In "a\n\n\nb" removing 2..3 leaves two line
// feeds, which is one empty line between the letters; blanks at either end of the text go
// completely.
TEST(TranscriptTextTest, BlankLinesFold) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<TerminalTextRange> codeLines;  // native ranges whose lines are code
        std::vector<TerminalTextRange> expected;
    };
    const std::vector<Case> cases{
        {"one empty line stays between letters", "a\n\n\nb", {}, {{2, 3}}},
        {"leading and trailing blanks go", "  \nb\n\n", {}, {{0, 3}, {4, 6}}},
        {"trailing spaces go", "a  ", {}, {{1, 3}}},
        {"trailing spaces stay on a code line", "a  ", {{0, 3}}, {}},
        {"blank lines in a fence stay", "x\n```\n\n\n```\n\n\ny", {{2, 12}}, {{12, 13}}},
        {"only blanks", " \t\n \n", {}, {{0, 5}}},
        {"the empty text", "", {}, {}},
        {"no blank line", "a\nb", {}, {}},
    };
    for (const Case& c : cases) {
        const Layout::Visible visible = Layout::visible(c.text, {});
        // Nothing is hidden in these cases, so native and visible offsets are equal here.
        auto code = [&](std::int64_t native) {
            for (const TerminalTextRange& range : c.codeLines)
                if (native >= range.lower && native < range.upper) return true;
            return false;
        };
        EXPECT_EQ(Layout::blankLines(visible, code), c.expected) << c.name;
    }
}

TEST(TranscriptTextTest, BlankLinesCountVisibleOffsets) {
    // The hidden prefix shifts the native offsets the code test sees, not the ranges.
    const Layout::Visible visible = Layout::visible("xxxa  ", {{0, 3}});
    std::vector<std::int64_t> asked;
    const auto ranges = Layout::blankLines(visible, [&](std::int64_t native) {
        asked.push_back(native);
        return false;
    });
    // The text has one line, so the predicate is asked once, with the native offset of that line's
    // start: visible 0 lies behind the three hidden characters.
    EXPECT_EQ(asked, (std::vector<std::int64_t>{3}));
    // In native offsets the two trailing spaces would be 4..6.
    EXPECT_EQ(ranges, (std::vector<TerminalTextRange>{{1, 3}}));
}

TEST(TranscriptTextTest, SanitizedAndCellWidth) {
    EXPECT_EQ(Layout::sanitized("a\tb\nc"), "a\tb\nc");
    // The expected literals are split because a hex escape takes in every hex digit after it, and
    // "b" is one.
    EXPECT_EQ(Layout::sanitized("a\rb\x1b"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(Layout::sanitized("\xC2\x85"), "\xEF\xBF\xBD");  // NEL is a C1 control
    struct Case {
        std::u32string character;
        std::int64_t width;
    };
    // Width belongs to the whole character, not to the sum of its code points: a combining accent
    // adds nothing, and two emoji joined by U+200D take 2 cells, not 4.
    for (const Case& c : std::vector<Case>{{U"a", 1},
                                           {U"\u4E2D", 2},
                                           {U"\U0001F600", 2},
                                           {U"\u2764", 1},
                                           {U"e\u0301", 1},
                                           {U"\U0001F468\u200D\U0001F469", 2}})
        EXPECT_EQ(Layout::cellWidth(c.character), c.width)
            << std::string(c.character.begin(), c.character.end());
}

struct RowSummary {
    std::string text;
    std::int64_t start = 0;
    bool continuing = false;
    bool operator==(const RowSummary&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RowSummary& row) {
    return out << "{\"" << row.text << "\", " << row.start << ", " << row.continuing << "}";
}

// For empty or all-space text the search gives npos, and adding 1 wraps that to 0, so everything
// is erased.
std::string trimmed(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Trailing spaces are dropped from each row, so these comparisons cannot tell whether a row ends
// in spaces.
std::vector<RowSummary> summary(const std::vector<Layout::WrappedRow>& rows) {
    std::vector<RowSummary> out;
    for (const auto& row : rows)
        out.push_back({trimmed(row.cells.text), row.start, row.cells.line.wrapped});
    return out;
}

TEST(TranscriptTextTest, WrapsAtWords) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<RowSummary> expected;
    };
    // Starts count UTF-16 units: the emoji takes two, so "b" after the emoji, space, "a" and line
    // feed starts at 5. A word moves when it does not fit together with its following space: "abcd
    // " is 5 cells and "efghi " 6, which makes 11 in a width of 10.
    const std::vector<Case> cases{
        {"empty text", "", {{"", 0, false}}},
        {"trailing line feed", "abc\n", {{"abc", 0, false}, {"", 4, false}}},
        {"word moves", "abcd efghij", {{"abcd", 0, false}, {"efghij", 5, true}}},
        {"two words fit", "abcd efgh", {{"abcd efgh", 0, false}}},
        {"the space after a word counts", "abcd efghi ", {{"abcd", 0, false}, {"efghi", 5, true}}},
        {"long word auto-wraps",
         std::string(25, 'x'),
         {{std::string(10, 'x'), 0, false},
          {std::string(10, 'x'), 10, true},
          {std::string(5, 'x'), 20, true}}},
        {"non-BMP offsets", "\U0001F600 a\nb", {{"\U0001F600 a", 0, false}, {"b", 5, false}}},
        {"carriage return",
         "a\rb",
         {{"a\xEF\xBF\xBD"
           "b",
           0, false}}},
    };
    for (const Case& c : cases) {
        TerminalEmulator engine(TerminalSize{10, 24});
        EXPECT_EQ(summary(Layout::wrap(c.text, 10, &engine, false)), c.expected) << c.name;
    }
}

// The three numbers are column, width in cells and UTF-16 offset in the text. A tab gets no entry
// but moves the next column: "d" after "abc\t" is at column 8 with offset 4. A two-cell character
// with only column 9 left goes to column 0 of the next row.
TEST(TranscriptTextTest, RecordsWhereCharactersLanded) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::vector<Written>> expected;  // per row
    };
    const std::vector<Case> cases{
        {"tab at column 3 counts to 8", "abc\td", {{{0, 1, 0}, {1, 1, 1}, {2, 1, 2}, {8, 1, 4}}}},
        {"tab at column 9 stays at 9",
         "abcdefghi\tj",
         {{{0, 1, 0},
           {1, 1, 1},
           {2, 1, 2},
           {3, 1, 3},
           {4, 1, 4},
           {5, 1, 5},
           {6, 1, 6},
           {7, 1, 7},
           {8, 1, 8},
           {9, 1, 10}}}},
        {"wide character", "\u4E2Da", {{{0, 2, 0}, {2, 1, 1}}}},
        {"non-BMP character", "\U0001F600b", {{{0, 2, 0}, {2, 1, 2}}}},
        {"combining mark", "e\u0301x", {{{0, 1, 0}, {1, 1, 2}}}},
        {"joined emoji", "\U0001F468\u200D\U0001F469x", {{{0, 2, 0}, {2, 1, 5}}}},
        // Each regional indicator takes a cell of its own, as wcwidth and tmux count them.
        {"flag", "\U0001F1E9\U0001F1EAx", {{{0, 1, 0}, {1, 1, 2}, {2, 1, 4}}}},
        {"Hangul jamo", "\u1100\u1161\u11A8x", {{{0, 2, 0}, {2, 1, 3}}}},
        {"wide character at the edge",
         "abcdefghi\u4E2D",
         {{{0, 1, 0},
           {1, 1, 1},
           {2, 1, 2},
           {3, 1, 3},
           {4, 1, 4},
           {5, 1, 5},
           {6, 1, 6},
           {7, 1, 7},
           {8, 1, 8}},
          {{0, 2, 9}}}},
    };
    for (const Case& c : cases) {
        TerminalEmulator engine(TerminalSize{10, 24});
        // The last argument is true only in this test, the one that reads the characters of the
        // rows.
        const auto rows = Layout::wrap(c.text, 10, &engine, true);
        std::vector<std::vector<Written>> got;
        for (const auto& row : rows)
            got.push_back(row.characters);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(TranscriptTextTest, StopsAtTheRowLimit) {
    std::string lines;
    for (int i = 0; i < 5000; ++i)
        lines += "line\n";
    TerminalEmulator engine(TerminalSize{10, 24});
    EXPECT_EQ(Layout::wrap(lines, 10, &engine, false).size(), 3000u);

    // One line far longer than the scrollback: its first rows are still read back whole.
    TerminalEmulator wide(TerminalSize{500, 24});
    // This text would fill 6000 rows, twice the limit, so the last row kept begins at 500 * 2999 =
    // 1499500.
    const auto rows = Layout::wrap(std::string(500 * 6000, 'y'), 500, &wide, false);
    // A wrong count must end the test here, because front and back need a row to exist.
    ASSERT_EQ(rows.size(), 3000u);
    EXPECT_EQ(rows.front().cells.text, std::string(500, 'y'));
    EXPECT_EQ(rows.back().start, 500 * 2999);
    EXPECT_EQ(trimmed(rows.back().cells.text), std::string(500, 'y'));
}

TEST(TranscriptTextTest, MakesItsOwnTerminalWithoutEngine) {
    EXPECT_EQ(summary(Layout::wrap("abcd efghij", 10, nullptr, false)),
              (std::vector<RowSummary>{{"abcd", 0, false}, {"efghij", 5, true}}));
}

// The rows real tmux shows in a 10-column window fed the same text.
std::vector<std::string> tmuxRows(const std::string& text) {
    testing::TempFolder folder;
    const std::string socket = (folder / "s").string();
    const std::string input = (folder / "text").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // pane reads it.
    std::ofstream(input, std::ios::binary) << text;
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin",  "HOME=" + folder.path().string(),
                           "TERM=xterm-256color", "LANG=C.UTF-8",
                           "LC_ALL=C.UTF-8",      "TMUX_TMPDIR=" + folder.path().string()};
    const std::string tmux = "/usr/bin/tmux";
    // The pane prints the text, then signals that it is done and waits.
    const std::string script = "stty -onlcr; cat " + input + "; " + tmux + " -S " + socket +
                               " wait-for -S fed; exec sleep 600";
    auto run = [&](std::vector<std::string> arguments) {
        // A private socket and an empty configuration keep the user's own tmux server and settings
        // out of the result.
        arguments.insert(arguments.begin(), {tmux, "-u", "-f", "/dev/null", "-S", socket});
        return process::run(arguments, options);
    };
    // The final sleep keeps the pane alive: once its command ended, the session would close and
    // leave nothing to capture.
    run({"new-session", "-d", "-x", "10", "-y", "24", script});
    // This blocks until the pane has printed everything. A signal sent before the wait begins is
    // remembered, so either order works.
    run({"wait-for", "fed"});
    const std::string captured = run({"capture-pane", "-p"}).output;
    // Ends the sleeping pane too, so it has to come after the capture.
    run({"kill-server"});
    std::vector<std::string> rows;
    std::size_t begin = 0;
    for (std::size_t end; (end = captured.find('\n', begin)) != std::string::npos; begin = end + 1)
        rows.push_back(captured.substr(begin, end - begin));
    // The pane is 24 rows high, so unused rows below the text are captured as empty lines; empty
    // rows between text stay.
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    return rows;
}

TEST(TranscriptTextTest, RowsEqualWhatTmuxShows) {
    // These cases target the right edge: after eight letters one emoji still fits in columns 8 and
    // 9 and the next one wraps, while five two-cell characters fill a row exactly and the sixth
    // wraps.
    for (const std::string& text : {std::string(25, 'x'), std::string("abcdefghi\u4E2Dz"),
                                    std::string("abcdefgh\U0001F600\U0001F600z"),
                                    std::string("\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D")}) {
        TerminalEmulator engine(TerminalSize{10, 24});
        std::vector<std::string> ours;
        for (const auto& row : Layout::wrap(text, 10, &engine, false)) {
            std::string shown;
            // NUL characters in the cell text have no counterpart in the captured text, so they
            // are left out before comparing.
            for (char c : row.cells.text)
                if (c != '\0') shown += c;
            ours.push_back(trimmed(shown));
        }
        EXPECT_EQ(ours, tmuxRows(text)) << text;
    }
}

}  // namespace transcript_text_tests
}  // namespace corvane::terminal
