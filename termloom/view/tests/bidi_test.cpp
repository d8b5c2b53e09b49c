/*
 * Tests the layout of right-to-left text, from single characters up to rows of a live view. The
 * first tests call the shaping, joining and mirroring functions on cells and strings made by hand,
 * and check that the tables behind them are well ordered. The order test takes the fribidi command
 * as its reference, so that program has to be installed for it to pass. The remaining tests share
 * a fixture that feeds bytes to a terminal of 80 columns and then asks for the layout of buffer
 * rows, the text built from them and the size of the caches.
 */
#include "corvane/termloom/view/bidi.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "../src/bidi_tables.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {
namespace {

// Each string becomes one cell, with columns numbered from 0. A string may hold several scalars,
// such as a letter with its vowel mark.
std::vector<TerminalBidi::Cell> cellsOf(std::initializer_list<std::u32string> texts) {
    std::vector<TerminalBidi::Cell> cells;
    std::int64_t col = 0;
    for (const std::u32string& text : texts)
        cells.push_back({0, col++, 1, text});
    return cells;
}

using Shaped = std::vector<std::optional<std::u32string>>;

// The result has one entry for each cell. An empty entry means the cell keeps its own text, and a
// space stands where an alef has been drawn into the lam before it. For beh the forms are FE8F
// alone, FE91 at the start, FE92 in the middle and FE90 at the end, so three in a row give FE91,
// FE92, FE90.
TEST(ArabicShaping, LettersTakeTheirJoinedForms) {
    struct Case {
        const char* name;
        std::vector<TerminalBidi::Cell> cells;
        Shaped expected;
    };
    const Case cases[] = {
        {"three beh", cellsOf({U"ب", U"ب", U"ب"}), {U"\uFE91", U"\uFE92", U"\uFE90"}},
        {"non-joiner between",
         cellsOf({U"ب", U"\u200C", U"ب"}),
         {U"\uFE8F", std::nullopt, U"\uFE8F"}},
        {"lam alef alone", cellsOf({U"ل", U"ا"}), {U"\uFEFB", U" "}},
        {"lam alef after beh", cellsOf({U"ب", U"ل", U"ا"}), {U"\uFE91", U"\uFEFC", U" "}},
        {"lam hamza-above alef", cellsOf({U"ل", U"أ"}), {U"\uFEF7", U" "}},
        {"mark in the letter's cell", cellsOf({U"بَ", U"ب"}), {U"\uFE91\u064E", U"\uFE90"}},
        {"mark in a cell of its own",
         cellsOf({U"ب", U"\u064E", U"ب"}),
         {U"\uFE91", std::nullopt, U"\uFE90"}},
        {"right-joining alef after beh", cellsOf({U"ب", U"ا"}), {U"\uFE91", U"\uFE8E"}},
        {"alef then beh", cellsOf({U"ا", U"ب"}), {U"\uFE8D", U"\uFE8F"}},
        {"Latin breaks joining", cellsOf({U"ب", U"x", U"ب"}), {U"\uFE8F", std::nullopt, U"\uFE8F"}},
        {"tatweel joins", cellsOf({U"ب", U"\u0640", U"ب"}), {U"\uFE91", std::nullopt, U"\uFE90"}},
        {"hamza stands alone", cellsOf({U"ب", U"ء", U"ب"}), {U"\uFE8F", U"\uFE80", U"\uFE8F"}},
        {"Syriac keeps its text", cellsOf({U"\u0712", U"\u0712"}), {std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TerminalBidi::shapeArabic(c.cells), c.expected) << c.name;
    }
}

TEST(ArabicShaping, TablesHoldTheDataAsListed) {
    using namespace bidi_tables;
    // A wrong count ends the test here, because the lines below index the table by it; with a
    // count of 0, the index count - 1 would wrap round.
    ASSERT_EQ(joiningRangeCount, 155u);
    EXPECT_EQ(joiningRanges[0].first, 0x0620u);
    EXPECT_EQ(joiningRanges[joiningRangeCount - 1].last, 0x1E94Bu);
    for (std::size_t i = 0; i < joiningRangeCount; ++i) {
        EXPECT_LE(joiningRanges[i].first, joiningRanges[i].last) << i;
        if (i > 0) {
            // Ranges must rise without overlap. The check starts at the second entry, as the first
            // has none before it.
            EXPECT_LT(joiningRanges[i - 1].last, joiningRanges[i].first) << i;
            // Merged: touching ranges differ in type.
            if (joiningRanges[i - 1].last + 1 == joiningRanges[i].first) {
                // A range ending at 0x0640 and one starting at 0x0641 may stand side by side only
                // when their types differ; with equal types they should have been one range.
                EXPECT_NE(joiningRanges[i - 1].type, joiningRanges[i].type) << i;
            }
        }
    }
    // Types as the shaping data lists them, across the scripts it covers.
    const std::pair<char32_t, Joining> listed[] = {
        {0x0620, Joining::dual},         {0x0622, Joining::right},       {0x0628, Joining::dual},
        {0x0640, Joining::causing},      {0x0671, Joining::right},       {0x06CC, Joining::dual},
        {0x0710, Joining::right},        {0x0712, Joining::dual},        {0x07CA, Joining::dual},
        {0x07FA, Joining::causing},      {0x0840, Joining::right},       {0x1807, Joining::dual},
        {0x180A, Joining::causing},      {0x200D, Joining::causing},     {0xA840, Joining::dual},
        {0xA872, Joining::left},         {0x10AC0, Joining::dual},       {0x1E900, Joining::dual},
        {0x1E94B, Joining::transparent}, {0x0621, Joining::none},        {0x0041, Joining::none},
        {0x064E, Joining::transparent},  {0x200C, Joining::transparent},
    };
    for (const auto& [scalar, type] : listed) {
        // The cast makes the message print the code point as a hexadecimal number and not as a
        // character.
        EXPECT_EQ(TerminalBidi::joiningType(scalar), type) << std::hex << std::uint32_t{scalar};
    }
    EXPECT_EQ(arabicFormCount, 76u);
    ASSERT_EQ(mirrorPairCount, 428u);
    EXPECT_EQ(mirrorPairs[0].from, U'(');
    EXPECT_EQ(mirrorPairs[mirrorPairCount - 1].from, 0xFF63u);
    for (std::size_t i = 0; i < mirrorPairCount; ++i) {
        // Mirroring has to work both ways: if the table turns "(" into ")", then looking up ")"
        // must give "(" back. This also proves that each target is itself listed as a source.
        const auto back = TerminalBidi::mirrored(std::u32string(1, mirrorPairs[i].to), false);
        EXPECT_EQ(back, std::u32string(1, mirrorPairs[i].from)) << i;
    }
}

TEST(ArabicShaping, MirroringOfBracketsAndBoxes) {
    EXPECT_EQ(TerminalBidi::mirrored(U"(", false), U")");
    EXPECT_EQ(TerminalBidi::mirrored(U"\u00AB", false), U"\u00BB");
    EXPECT_EQ(TerminalBidi::mirrored(U"┌", false), std::nullopt);
    // Box drawing characters are swapped only when the second argument asks for it; the same
    // corner gave nothing in the line before.
    EXPECT_EQ(TerminalBidi::mirrored(U"┌", true), U"┐");
    EXPECT_EQ(TerminalBidi::mirrored(U"╺", true), U"╸");
    // A horizontal line is its own mirror image, which is reported as nothing to swap.
    EXPECT_EQ(TerminalBidi::mirrored(U"─", true), std::nullopt);
    // A bracket followed by a combining mark is not a single scalar and is left as it is.
    EXPECT_EQ(TerminalBidi::mirrored(U"(\u0301", false), std::nullopt);
}

// The visual-to-logical map the fribidi command prints for one line.
std::vector<std::size_t> fribidiCommandOrder(const std::string& line, bool rightToLeft) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/view-bidi-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    {
        // The inner scope closes the stream, which flushes the line to disk before the command
        // reads the file.
        std::ofstream file(path);
        file << line << "\n";
    }
    close(fd);
    // The options leave just the index map in the output, so it can be read as a row of numbers.
    const std::string command = std::string("fribidi --nopad --novisual --vtol ") +
                                (rightToLeft ? "--rtl " : "--ltr ") + path;
    std::vector<std::size_t> order;
    // If the command can't be run the order stays empty, and the comparison in the test then
    // fails, since none of its lines is empty.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::string output;
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        pclose(pipe);
        std::istringstream numbers(output);
        for (std::size_t index; numbers >> index;)
            order.push_back(index);
    }
    unlink(path);
    return order;
}

// Runs eight lines in both base directions, sixteen comparisons in all, with digits, brackets,
// quotes and outer spaces among them because their place depends on the base direction.
TEST(BidiOrder, EqualsTheFribidiCommandForHebrewAndLatin) {
    const std::u32string lines[] = {
        U"abc אבג",        U"abc אבג def",         U"שלום world 123 עולם",
        U"(a) [שלום] {b}", U"מספר 12.5% ו-3,000 ", U"x = \"אב גד\" + y;",
        U"  אבג  ",        U"ab1 22 גד 3",
    };
    for (const std::u32string& line : lines) {
        for (bool rtl : {false, true}) {
            const auto ours = TerminalBidi::computeVisualOrder(
                line, 0, line.size(),
                rtl ? BidiDirection::rightToLeft : BidiDirection::leftToRight);
            ASSERT_TRUE(ours);
            std::string utf8;
            for (char32_t c : line) {
                if (c < 0x80) {
                    utf8 += static_cast<char>(c);
                } else {
                    // Two bytes reach up to U+07FF, enough for the Hebrew used here; a line with a
                    // higher scalar would need a longer form. Alef, U+05D0, gives 0xC0 | 0x17 =
                    // 0xD7 and 0x80 | 0x10 = 0x90.
                    utf8 += static_cast<char>(0xC0 | (c >> 6));
                    utf8 += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
            EXPECT_EQ(ours->order, fribidiCommandOrder(utf8, rtl)) << utf8 << " rtl " << rtl;
        }
    }
}

// A view of 80 × 3 cells whose terminal lays out paragraphs of at most 2 rows.
class BidiRows : public testing::Test {
  protected:
    BidiRows()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor()),
               TerminalOptions{.maximumBidiParagraphRows = 2}) {
        // For 80 columns and 3 rows the font must give cells of 8 × 17 pixels: 640 / 8 = 80 and 51
        // / 17 = 3. The tests count on that width, so a change of font or size has to change these
        // numbers too.
        view.resize(640, 51);
    }
    Buffer& buffer() { return view.getTerminal().buffer(); }
    // An empty result means that the row gets no bidi layout. The width given here must match the
    // view's 80 columns.
    std::optional<BidiRowLayout> layout(std::int64_t row) {
        return TerminalBidi::rowLayout(row, buffer(), 80, view.getTerminal());
    }
    // Gives the logical column shown at each of the first count visual places; count must not
    // exceed the number of visual cells, as the index is unchecked.
    std::vector<std::int64_t> visualColumns(const BidiRowLayout& made, std::size_t count) {
        std::vector<std::int64_t> columns;
        for (std::size_t i = 0; i < count; ++i)
            columns.push_back(made.visualCells[i].logicalCol);
        return columns;
    }
    // Members are built in this order and destroyed in reverse: gui takes the clock, and the view
    // takes gui's executor, so the order must stay.
    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
};

TEST_F(BidiRows, HebrewAfterLatinIsReversedInPlace) {
    view.feed("abc\xd7\x90\xd7\x91\xd7\x92");
    const auto made = layout(0);
    ASSERT_TRUE(made);
    // The three Hebrew letters sit in logical columns 3 to 5 and are shown as 5, 4, 3, while the
    // Latin before them and the blanks after them keep their places.
    EXPECT_EQ(visualColumns(*made, 8), (std::vector<std::int64_t>{0, 1, 2, 5, 4, 3, 6, 7}));
    EXPECT_EQ(made->visualCells.size(), 80u);
    // The two maps are inverse to each other: logical column 3 is shown at 5, and visual column 5
    // shows 3.
    EXPECT_EQ(made->logicalToVisualCol[3], 5);
    EXPECT_EQ(made->visualToLogicalCol[5], 3);
    EXPECT_EQ(made->baseDirection, BidiDirection::leftToRight);

    // The row builder walks the cells in that order.
    const ViewLineInfo info = view.buildAttributedString(0, buffer().lines()[0], 80);
    EXPECT_EQ(info.segments.front().text.substr(0, 6), u"abc\u05D2\u05D1\u05D0");
    // The text is already in visual order, so a second bidi pass when it is drawn would turn the
    // letters round again; the override prevents that.
    EXPECT_TRUE(info.segments.front().runs.front().attributes.leftToRightOverride);
}

TEST_F(BidiRows, ARightToLeftRowPutsItsBlankColumnsFirst) {
    view.feed("abcdefghij");
    BidiPresentationState state;
    state.autodetectDirection = false;
    state.fallbackDirection = BidiDirection::rightToLeft;
    buffer().lines()[0].setBidiState(state);
    const auto made = layout(0);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->visualCells.size(), 80u);
    // Ten letters leave 70 blanks. Visual column 0 shows logical 79 and visual 69 shows logical
    // 10; from 70 on come the letters, logical 0 to 9.
    for (std::int64_t visual = 0; visual < 70; ++visual) {
        EXPECT_EQ(made->visualCells[visual].logicalCol, 79 - visual) << visual;
    }
    for (std::int64_t visual = 70; visual < 80; ++visual) {
        EXPECT_EQ(made->visualCells[visual].logicalCol, visual - 70) << "Latin stays in order";
    }

    // With the direction detected, Latin text is left to right: no layout.
    state.autodetectDirection = true;
    // Only the detection flag changes. The fallback is still right to left, so this also shows
    // that a detected direction wins over it.
    buffer().lines()[0].setBidiState(state);
    EXPECT_FALSE(layout(0));
}

TEST_F(BidiRows, AParagraphOverTheRowLimitGetsNoLayout) {
    // 80 columns: 170 cells wrap over three rows, two are within the limit.
    view.feed("\xd7\x90" + std::string(169, 'x') + "\r\n\xd7\x90" + std::string(100, 'y'));
    // The first paragraph has 170 cells, 80 + 80 + 10, and fills rows 0 to 2. The second has 101,
    // 80 + 21, and fills rows 3 and 4.
    for (std::int64_t row = 0; row < 3; ++row)
        EXPECT_FALSE(layout(row)) << row;
    EXPECT_TRUE(layout(3));
    EXPECT_TRUE(layout(4));
    // A change in one row can reorder its whole paragraph, so row 4 alone widens to rows 3 and 4.
    // In the next check a limit of 3 lets row 1 widen to 0 to 2.
    EXPECT_EQ(TerminalBidi::renderingDependencyRange({4, 4}, buffer(), 2),
              (TerminalBidi::RowRange{3, 4}));
    EXPECT_EQ(TerminalBidi::renderingDependencyRange({1, 1}, buffer(), 3),
              (TerminalBidi::RowRange{0, 2}));
}

TEST_F(BidiRows, ArabicCellsAreShapedAndStandAlone) {
    view.feed("\xd8\xa8\xd8\xa8\xd8\xa8 \xd9\x84\xd8\xa7 (x)");
    const auto made = layout(0);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->baseDirection, BidiDirection::rightToLeft);
    // Detected right to left: read from the right edge, the cells come in logical order, the
    // letters in their joined forms and the alef after the lam a space.
    std::vector<std::pair<std::int64_t, std::u32string>> fromRight;
    // The last visual cell is the rightmost, so walking backwards from it starts at logical column
    // 0. A cell without a replacement text is written as "-", as the space in column 3 is.
    for (auto cell = made->visualCells.rbegin(); cell != made->visualCells.rbegin() + 6; ++cell) {
        fromRight.emplace_back(cell->logicalCol, cell->display.value_or(U"-"));
    }
    EXPECT_EQ(
        fromRight,
        (std::vector<std::pair<std::int64_t, std::u32string>>{
            {0, U"\uFE91"}, {1, U"\uFE92"}, {2, U"\uFE90"}, {3, U"-"}, {4, U"\uFEFB"}, {5, U" "}}));
    const ViewLineInfo info = view.buildAttributedString(0, buffer().lines()[0], 80);
    std::size_t alone = 0;
    for (const ViewLineSegment& segment : info.segments) {
        // Comparing the whole text of a segment shows that the form shares it with no other cell.
        // Only the first beh and the lam-alef ligature are looked for, hence the count of two
        // below.
        if (segment.text == u"\uFE91" || segment.text == u"\uFEFB") {
            ++alone;
            EXPECT_TRUE(segment.runs.front().attributes.font);
            EXPECT_TRUE(segment.runs.front().attributes.font->hasCharacter(segment.text[0]));
        }
    }
    EXPECT_EQ(alone, 2u);
}

TEST_F(BidiRows, LayoutsAreCachedByParagraphAndByContent) {
    view.feed("abc\xd7\x90\xd7\x91\xd7\x92");
    const auto first = TerminalBidi::paragraphResult(0, buffer(), 80, view.getTerminal());
    EXPECT_EQ(TerminalBidi::paragraphResult(0, buffer(), 80, view.getTerminal()), first)
        << "an unchanged paragraph is answered from the cache";
    // Scrolling by one row moves the paragraph: the moved layout is the same, keyed anew.
    view.feed("\x1b[H\x1b[L");
    // The bytes fed move the cursor home and insert a line there, which pushes the paragraph from
    // row 0 to row 1.
    const auto moved = TerminalBidi::paragraphResult(1, buffer(), 80, view.getTerminal());
    // Ends the test if row 1 is absent, as the lookup with at below would throw.
    ASSERT_TRUE(moved && moved->rows.count(1));
    EXPECT_EQ(moved->rows.at(1).visualCells, first->rows.at(0).visualCells);
    // Past 255 entries a cache is emptied before the next insert.
    for (int i = 0; i < 300; ++i) {
        // Each round clears the row and writes alef with a new number, so 300 different contents
        // pass through caches that may hold 256.
        view.feed("\x1b[H\x1b[2K\xd7\x90" + std::to_string(i));
        TerminalBidi::paragraphResult(0, buffer(), 80, view.getTerminal());
        const auto [paragraphs, contents] = TerminalBidi::cacheSizes();
        // The bound is 256 and not 255 because the size is read after the insert: 255 entries may
        // still grow to 256, and the next insert then starts from an empty cache.
        EXPECT_LE(paragraphs, 256u);
        EXPECT_LE(contents, 256u);
    }
}

}  // namespace
}  // namespace corvane::termloom::view
