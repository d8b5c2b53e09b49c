/*
 * Checks that scroll-invariant row numbers keep counting from the first row written after old rows
 * are trimmed, and that a cell's text can be read back through the terminal. Both tests feed text
 * to a fixture terminal and look rows up by number. A row outside the kept range comes back as a
 * null pointer, so the text helper handles that case too.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvane/termloom/terminal.hpp"
#include "terminal_fixture.hpp"

namespace corvane::termloom {
namespace scroll_invariant_lines_tests {

using testing::TerminalFixture;

std::string lineText(Terminal& terminal, const BufferLine* line) {
    std::string text;
    if (line == nullptr) return "<none>";
    for (std::int64_t column = 0; column < line->count(); ++column) {
        const std::u32string character = terminal.getCharacter((*line)[column]);
        if (character == std::u32string(1, U'\0')) break;
        for (char32_t scalar : character)
            text += static_cast<char>(scalar < 0x80 ? scalar : '?');
    }
    return text;
}

TEST(ScrollInvariantLinesTest, RowsCountFromTheFirstRowEverStored) {
    TerminalFixture fixture;
    TerminalOptions options;
    options.scrollback = 3;
    auto terminal = fixture.make(10, 2, options);
    for (int row = 0; row < 8; ++row)
        terminal->feed(std::string_view(std::string(1, static_cast<char>('a' + row)) + "\r\n"));
    // Eight rows and the cursor's empty row were written into 2 + 3 kept rows.
    const std::int64_t trimmed = terminal->buffer().totalLinesTrimmed();
    ASSERT_EQ(trimmed, 4);
    for (std::int64_t row = 0; row < trimmed; ++row)
        EXPECT_EQ(terminal->getScrollInvariantLine(row), nullptr) << row;
    // Row 4 holds 'a' + 4 = 'e'. Row 8 is the cursor's row, which exists but is empty, and 9 is
    // past the end.
    EXPECT_EQ(lineText(*terminal, terminal->getScrollInvariantLine(4)), "e");
    EXPECT_EQ(lineText(*terminal, terminal->getScrollInvariantLine(7)), "h");
    EXPECT_EQ(lineText(*terminal, terminal->getScrollInvariantLine(8)), "");
    EXPECT_EQ(terminal->getScrollInvariantLine(9), nullptr);
    EXPECT_EQ(terminal->getScrollInvariantLine(-1), nullptr);
}

TEST(ScrollInvariantLinesTest, CharacterOfACell) {
    TerminalFixture fixture;
    auto terminal = fixture.make(10, 2);
    terminal->feed(std::string_view("a\u4E2De\u0301"));
    const BufferLine* line = terminal->getScrollInvariantLine(0);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(terminal->getCharacter((*line)[0]), U"a");
    EXPECT_EQ(terminal->getCharacter((*line)[1]), U"\u4E2D");
    // The wide character takes columns 1 and 2, so e and its combining accent share column 3.
    // Column 5 was not written and reads as a single NUL.
    EXPECT_EQ(terminal->getCharacter((*line)[3]), U"e\u0301");
    EXPECT_EQ(terminal->getCharacter((*line)[5]), std::u32string(1, U'\0'));
}

}  // namespace scroll_invariant_lines_tests
}  // namespace corvane::termloom
