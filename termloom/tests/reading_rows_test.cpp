/*
 * Tests replaceReadingRows, which puts a list of ready-made rows in place of a terminal's normal
 * buffer, padded at the top when the list is short and spilling into history when it is long.
 * sourceRows prints the rows in a second terminal, and each test hands them to the one under test.
 * The returned number tells how many rows were built, which shows whether earlier work was reused.
 * Refused input must leave the terminal as it was.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/termloom/terminal.hpp"
#include "terminal_fixture.hpp"

namespace corvane::termloom {
namespace {

using testing::TerminalFixture;

// Rows of `cols` columns as another terminal makes them: "label", a cluster, a colour.
std::vector<TerminalHistoryRow> sourceRows(int count, std::int64_t cols,
                                           const std::string& label = "row") {
    TerminalFixture fixture;
    TerminalOptions options;
    options.scrollback = 1000;
    // On a screen of one row, every line break pushes the finished line into history, so after the
    // last one all the text is in historyRows() and only an empty row is left on screen.
    auto source = fixture.make(cols, 1, options);
    std::string output;
    for (int i = 0; i < count; ++i)
        output += "\x1b[3" + std::to_string(i % 8) + "m" + label + " " + std::to_string(i) +
                  " o\xcc\x88 e\xcc\x81\r\n";
    source->feed(output);
    return source->historyRows();
}

std::vector<std::string> screenRows(Terminal& terminal) {
    return terminal.screenText();
}

TEST(ReadingRowsTest, ShortListSitsAtTheBottomWithAHiddenCursor) {
    TerminalFixture fixture;
    auto terminal = fixture.make(20, 24);
    terminal->feed("old text");
    const auto rows = sourceRows(3, 20);
    // The old text forces a full build: 21 rows of padding and the 3 given rows make 24.
    EXPECT_EQ(terminal->replaceReadingRows(rows, std::nullopt, std::nullopt), 24);
    auto screen = screenRows(*terminal);
    EXPECT_EQ(screen[20], "");
    EXPECT_EQ(screen[21], "row 0 o\xcc\x88 e\xcc\x81");
    EXPECT_EQ(screen[23], "row 2 o\xcc\x88 e\xcc\x81");
    // With no cursor position given, the cursor rests hidden in column 0 of the last row.
    EXPECT_EQ(terminal->readingCursor(), (TerminalReadingCursor{0, 23, false}));
    EXPECT_EQ(terminal->normalRows(RowRange{21, 24}), rows);

    // The same rows again change nothing and repaint nothing.
    terminal->clearUpdateRange();
    EXPECT_EQ(terminal->replaceReadingRows(rows, std::nullopt, std::nullopt), 0);
    EXPECT_EQ(terminal->getUpdateRange(), std::nullopt);

    // One row more: the padding shrinks and every given row moves up.
    const auto four = sourceRows(4, 20);
    EXPECT_EQ(terminal->replaceReadingRows(four, 1, 5), 4);
    // The cursor row is given as an index into the list and reported with the padding counted: 20
    // padding rows + index 1 = 21.
    EXPECT_EQ(terminal->readingCursor(), (TerminalReadingCursor{5, 21, true}));
    EXPECT_NE(terminal->getUpdateRange(), std::nullopt);

    // Anything fed in between makes the next call rebuild everything.
    terminal->feed("x");
    EXPECT_EQ(terminal->replaceReadingRows(four, 1, 5), 24);
}

TEST(ReadingRowsTest, LongListBecomesHistoryAndOnlyNewRowsAreBuilt) {
    TerminalFixture fixture;
    auto terminal = fixture.make(20, 5);
    auto rows = sourceRows(30, 20);
    // Starts on the alternate screen to check that the call also switches back to the normal one.
    terminal->feed("\x1b[?1049hfull screen");
    EXPECT_EQ(terminal->replaceReadingRows(rows, 29, 99), 30);
    EXPECT_FALSE(terminal->isCurrentBufferAlternate());
    EXPECT_EQ(terminal->historyRowCount(), 25);
    EXPECT_EQ(terminal->historyRows(),
              std::vector<TerminalHistoryRow>(rows.begin(), rows.begin() + 25));
    // Column 99 is clamped to 19, the last of 20. Row 29 counts from the oldest history row, not
    // from the top of the screen.
    EXPECT_EQ(terminal->readingCursor(), (TerminalReadingCursor{19, 29, true}));

    auto more = sourceRows(31, 20);
    // The first 30 rows match those already in place, so only the new last row is built, while row
    // 25 scrolls from the screen into history.
    EXPECT_EQ(terminal->replaceReadingRows(more, 30, 0), 1);
    EXPECT_EQ(terminal->historyTexts().back(), "row 25 o\xcc\x88 e\xcc\x81");
    EXPECT_EQ(terminal->normalRows(), more);
}

TEST(ReadingRowsTest, RefusedRowsLeaveTheTerminalAndItsClusterTableAsTheyWere) {
    TerminalFixture fixture;
    auto terminal = fixture.make(20, 4);
    const auto good = sourceRows(2, 20);
    terminal->replaceReadingRows(good, std::nullopt, std::nullopt);
    const Bytes before = terminal->checkpoint();
    // The table is checked apart from the checkpoint, since clusters added for rows that are then
    // refused must not stay behind.
    const auto tableSize = terminal->graphemes().size();

    struct Case {
        const char* name;
        std::vector<TerminalHistoryRow> rows;
    };
    // Damages the second row only, so the first is valid and the refusal has to hold even after a
    // good row. The label "other" makes the rows differ from those already shown.
    auto withText = [&](std::string text) {
        auto rows = sourceRows(2, 20, "other");
        rows[1].characters.begin()->second = std::move(text);
        return rows;
    };
    auto missing = sourceRows(2, 20, "other");
    // The cells still refer to their clusters, but the texts they need are gone.
    missing[1].characters.clear();
    auto partial = sourceRows(2, 20, "other");
    partial[1].line.cells.pop_back();
    auto badAttribute = sourceRows(2, 20, "other");
    badAttribute[1].line.cells[4] = 0x7F;
    std::vector<Case> cases = {
        {"other width", sourceRows(2, 21)},
        {"two clusters", withText("ab")},
        {"empty cluster", withText("")},
        {"cluster without text", missing},
        {"partial cell", partial},
        {"attribute out of range", badAttribute},
        {"50,301 rows", std::vector<TerminalHistoryRow>(50'301, good[0])},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(terminal->replaceReadingRows(c.rows, 0, 0), TerminalCheckpointError) << c.name;
        EXPECT_EQ(terminal->checkpoint(), before) << c.name;
        EXPECT_EQ(terminal->graphemes().size(), tableSize) << c.name;
    }

    // Past 500 columns no row can be saved, padding included.
    auto wide = fixture.make(501, 2);
    EXPECT_THROW(wide->replaceReadingRows({}, std::nullopt, std::nullopt), TerminalCheckpointError);
}

TEST(ReadingRowsTest, AFullClusterTableStartsOverAndRebuildsEveryRow) {
    TerminalFixture fixture;
    auto terminal = fixture.make(4, 2);
    // Fill the table to its last free entry with clusters no row uses.
    std::u32string cluster = U"a\u0301";
    // Stops one short of maxEntries, leaving room for one more cluster while the rows below need
    // two.
    for (std::size_t i = terminal->graphemes().size(); i + 1 < GraphemeTable::maxEntries; ++i) {
        cluster[0] = static_cast<char32_t>(0x10000 + i);
        ASSERT_TRUE(terminal->code(cluster));
    }
    const auto rows = sourceRows(3, 4, "r");  // each row holds two clusters
    const auto first = std::vector<TerminalHistoryRow>(rows.begin(), rows.begin() + 2);
    EXPECT_EQ(terminal->replaceReadingRows(first, std::nullopt, std::nullopt), 2);
    // The filler is gone: only the two clusters that the given rows use are left.
    EXPECT_EQ(terminal->graphemes().size(), 2u);
    EXPECT_EQ(terminal->normalRows(), first);
}

TEST(ReadingRowsTest, ReadingColorsListEveryComponent) {
    TerminalFixture fixture;
    auto terminal = fixture.make(10, 2);
    terminal->foregroundColor = Color{1, 2, 3};
    auto colors = terminal->readingColors();
    ASSERT_EQ(colors.size(), 3u * 258);
    EXPECT_EQ(std::vector<std::uint16_t>(colors.begin(), colors.begin() + 3),
              (std::vector<std::uint16_t>{1, 2, 3}));
    // Two single colours fill the first 6 components, then the palette follows, so entry 255 has
    // its blue at 6 + 765 + 2 = 773, the last of 774.
    EXPECT_EQ(colors[6 + 3 * 255 + 2], terminal->ansiColors()[255].blue);
}

}  // namespace
}  // namespace corvane::termloom
