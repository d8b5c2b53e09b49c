/*
 * Prints known text into a buffer, resizes it and checks the rows, the wrap flags and the cursor.
 * The measure is the logical line, its wrapped rows joined again: a new width may move the row
 * breaks but not change the text. One parameterised test takes a buffer through a chain of sizes,
 * and the single tests pin exact rows for one or two steps. The line that holds the cursor is not
 * rewrapped, so the tests of rewrapping print a short prompt last.
 */
#include <gtest/gtest.h>

#include <random>

#include "buffer_fixture.hpp"
#include "corvane/termloom/buffer.hpp"

namespace corvane::termloom {
namespace {

using testing::logicalLines;
using testing::makeBuffer;
using testing::print;
using testing::rowText;

// The seed shifts the starting letter, so neighbouring lines differ and a misplaced row shows:
// length 4 with seed 3 gives defg.
std::string textOfLength(std::size_t length, char seed) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += static_cast<char>('a' + (seed + i) % 26);
    return text;
}

// Logical lines of different lengths, the cursor after them on a short line of its own.
struct Scenario {
    std::int64_t scrollback;
    int lineCount;
};

class ReflowRoundTrip : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReflowRoundTrip, LogicalLinesSurviveNarrowingAndWidening) {
    auto [scrollback, lineCount] = GetParam();
    auto buffer = makeBuffer(80, 24, scrollback);
    std::mt19937 random(7);
    std::vector<std::string> written;
    for (int i = 0; i < lineCount; ++i) {
        // Lengths run from 0 to 259, from an empty line to one of four rows at 80 columns.
        std::string text = textOfLength(random() % 260, static_cast<char>(i));
        written.push_back(text);
        print(*buffer, text + "\n");
    }
    print(*buffer, "$ prompt");
    const std::vector<std::string> before = logicalLines(*buffer);
    ASSERT_GE(before.size(), 2u);

    // The sizes follow one another on the same buffer while before stays as it was at the start,
    // so a loss in one step still shows in the later ones.
    for (auto [cols, rows] :
         {std::pair{50, 24}, {120, 30}, {33, 20}, {80, 24}, {200, 10}, {80, 24}}) {
        buffer->resize(cols, rows);
        std::vector<std::string> after = logicalLines(*buffer);
        // History that no longer fits in the ring leaves from the top; the rest is unchanged.
        ASSERT_LE(after.size(), before.size());
        // Matched from the end, since trimming takes the oldest lines: if 20 remain, the last 20
        // of before are compared. The size check above keeps the iterator inside before.
        std::vector<std::string> kept(before.end() - static_cast<std::ptrdiff_t>(after.size()),
                                      before.end());
        if (!after.empty() && kept.front() != after.front()) {
            // The oldest kept line may have lost its leading rows to trimming.
            ASSERT_TRUE(kept.front().ends_with(after.front())) << cols << "x" << rows;
            // The shortened line has passed its own check, so it is made equal for the comparison
            // of the whole list.
            after.front() = kept.front();
        }
        EXPECT_EQ(after, kept) << cols << "x" << rows;
        // The cursor stays on the prompt's row; its column is clamped to the width.
        EXPECT_EQ(rowText(*buffer, buffer->yBase() + buffer->y()), "$ prompt")
            << cols << "x" << rows;
        EXPECT_LE(buffer->x(), cols - 1);
        EXPECT_LT(buffer->y(), rows);
        EXPECT_LE(buffer->yBase() + rows, buffer->lines().count());
        EXPECT_LE(buffer->lines().count(), buffer->lines().maxLength());
        EXPECT_EQ(buffer->scrollTop(), 0);
        EXPECT_EQ(buffer->scrollBottom(), rows - 1);
        for (std::int64_t i = 0; i < buffer->lines().count(); ++i)
            ASSERT_GE(buffer->lines()[i].count(), cols) << "row " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Histories, ReflowRoundTrip,
                         ::testing::Values(Scenario{1000, 8},   // everything on the screen
                                           Scenario{1000, 40},  // history above the screen
                                           Scenario{30, 60}));  // a full ring that trims

TEST(ReflowTest, WideningJoinsASoftWrappedLine) {
    for (std::int64_t scrollback : {0, 100}) {
        auto buffer = makeBuffer(80, 5, scrollback);
        if (scrollback > 0) print(*buffer, "h1\nh2\nh3\n");
        std::string line = textOfLength(100, 0);
        print(*buffer, line + "\nbelow\n$ ");
        std::int64_t yBase = buffer->yBase();
        std::int64_t y = buffer->y();
        // The cursor is on the prompt and "below" is one row up, so two rows up is the second part
        // of the line, its last 20 letters.
        std::int64_t lineRow = yBase + y - 2;
        ASSERT_TRUE(buffer->lines()[lineRow].isWrapped());

        buffer->resize(120, 5);
        // Joining frees a row. With history, seven rows become six: yBase falls from 2 to 1 and
        // the cursor keeps its screen row. Without history, the cursor moves up from 3 to 2.
        if (scrollback > 0) {
            EXPECT_EQ(buffer->yBase(), yBase - 1);
            EXPECT_EQ(buffer->y(), y);
        } else {
            EXPECT_EQ(buffer->y(), y - 1);
            EXPECT_EQ(buffer->lines().count(), 5);  // a blank row fills the screen again
        }
        EXPECT_EQ(rowText(*buffer, lineRow - 1), line);
        EXPECT_EQ(rowText(*buffer, lineRow), "below");
        EXPECT_EQ(rowText(*buffer, buffer->yBase() + buffer->y()), "$ ");
    }
}

// At 50 columns the 100 letters take two rows and the 110 take 50, 50 and 10. With the prompt that
// makes six rows, which just fill the screen, so row 0 is still the first.
TEST(ReflowTest, NarrowingSplitsALineAndInsertsRows) {
    auto buffer = makeBuffer(80, 6, 100);
    std::string hundred = textOfLength(100, 0);
    std::string hundredTen = textOfLength(110, 3);
    print(*buffer, hundred + "\n" + hundredTen + "\n$ ");
    buffer->resize(50, 6);
    EXPECT_EQ(rowText(*buffer, 0), hundred.substr(0, 50));
    EXPECT_EQ(rowText(*buffer, 1), hundred.substr(50));
    EXPECT_EQ(rowText(*buffer, 2), hundredTen.substr(0, 50));
    EXPECT_EQ(rowText(*buffer, 3), hundredTen.substr(50, 50));
    EXPECT_EQ(rowText(*buffer, 4), hundredTen.substr(100));
    EXPECT_TRUE(buffer->lines()[4].isWrapped());
    EXPECT_EQ(rowText(*buffer, buffer->yBase() + buffer->y()), "$ ");
    EXPECT_EQ(buffer->y(), 5);
}

// Letters 51 to 80 drop out of view at 50 columns because the second row still starts with letter
// 81, and at 120 columns the two rows are not joined.
TEST(ReflowTest, TheCursorGroupIsLeftAlone) {
    auto buffer = makeBuffer(80, 5, 100);
    std::string line = textOfLength(100, 0);
    print(*buffer, line);  // the cursor stays on the line's second row
    buffer->resize(50, 5);
    EXPECT_EQ(rowText(*buffer, 0), line.substr(0, 50));  // cut, not rewrapped
    EXPECT_EQ(rowText(*buffer, 1), line.substr(80, 20));
    EXPECT_EQ(buffer->y(), 1);
    buffer->resize(120, 5);
    EXPECT_EQ(rowText(*buffer, 1), line.substr(80, 20));
    EXPECT_TRUE(buffer->lines()[1].isWrapped());
}

// The wide character starts in column 49, counted from zero. At width 50 only that one column is
// left, so it moves down whole and leaves an empty cell.
TEST(ReflowTest, AWideCharacterThatNoLongerFitsMovesDown) {
    auto buffer = makeBuffer(80, 4, 100);
    std::string head = textOfLength(49, 0);
    print(*buffer, head);
    CharData wide;
    wide.code = 0x4E2D;
    wide.width = 2;
    buffer->insertCharacter(wide, nullptr);
    print(*buffer, textOfLength(40, 5) + "\n$ ");
    buffer->resize(50, 4);
    EXPECT_EQ(rowText(*buffer, 0), head);
    EXPECT_EQ(buffer->lines()[0][49], CharData::Null);
    EXPECT_EQ(buffer->lines()[1][0].code, 0x4E2D);
    EXPECT_EQ(buffer->lines()[1][0].width, 2);
}

TEST(ResizeTest, HeightChangesUseHistoryAndTheCursorRow) {
    // Of 27 rows three are in the history. Five more screen rows take those three and two blank
    // ones, so the cursor moves down by 3, not 5.
    for (auto [cursorRow, expectedRow] : {std::pair{23, 26}, {5, 8}}) {
        auto buffer = makeBuffer(10, 24, 100);
        for (int i = 0; i < 26; ++i)
            print(*buffer, "r" + std::to_string(i) + "\n");
        print(*buffer, "last");
        ASSERT_EQ(buffer->yBase(), 3);
        buffer->setY(cursorRow);
        buffer->resize(10, 29);
        EXPECT_EQ(buffer->yBase(), 0);
        EXPECT_EQ(buffer->y(), expectedRow);
        EXPECT_EQ(buffer->lines().count(), 29);
    }

    // The five rows lost are taken from the blank ones below the cursor, so nothing enters the
    // history.
    auto top = makeBuffer(10, 24, 100);
    top->setY(2);
    top->resize(10, 19);
    EXPECT_EQ(top->lines().count(), 19);
    EXPECT_EQ(top->yBase(), 0);
    EXPECT_EQ(top->y(), 2);

    // With no row below the cursor to drop, five rows go into the history and the cursor moves
    // from 23 to 18, still on the same line.
    auto bottom = makeBuffer(10, 24, 100);
    bottom->setY(23);
    bottom->resize(10, 19);
    EXPECT_EQ(bottom->yBase(), 5);
    EXPECT_EQ(bottom->y(), 18);
}

// With nullopt as scrollback, narrowing keeps the cells beyond the new width and only pulls in the
// right margin; widening past the old width extends the rows and the tab stops.
TEST(ResizeTest, AlternateBufferKeepsWiderRows) {
    auto buffer = makeBuffer(80, 5, std::nullopt);
    buffer->setMarginRight(79);
    buffer->resize(40, 5);
    EXPECT_EQ(buffer->lines()[0].count(), 80);
    EXPECT_EQ(buffer->marginRight(), 39);
    buffer->resize(100, 5);
    EXPECT_EQ(buffer->lines()[0].count(), 100);
    EXPECT_EQ(buffer->tabStops.size(), 100u);
}

}  // namespace
}  // namespace corvane::termloom
