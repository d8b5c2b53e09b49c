/*
 * Feeds short byte strings to small terminals and reads the text back through getText,
 * getSelectedLines, translateBufferLineToString and getBufferAsData. The first two take a range of
 * positions and join wrapped rows, the third reads columns of one row, and the last encodes a
 * whole buffer. Each test or table case gets its own terminal from the fixture.
 */
#include "corvane/termloom/text_export.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvane/termloom/buffer.hpp"
#include "terminal_fixture.hpp"

using namespace corvane::termloom;

namespace {

struct TextExportTest : ::testing::Test {
    corvane::termloom::testing::TerminalFixture fixture;
};

TEST_F(TextExportTest, TextBetweenPositions) {
    struct Case {
        const char* name;
        const char* screen;  // fed to a 10x5 terminal
        Position start;
        Position end;
        std::string text;
    };
    // The end column is exclusive: {0, 0} to {2, 0} gives columns 0 and 1, "ab". In the wrapped
    // case ten digits fill row 0 and "abc" runs on to row 1, so "xyzuvw" is on row 2. Erasing
    // under a red background leaves a coloured blank cell, enough to keep that last row. The
    // wide-character literals are split because B is a hex digit and would extend the escape
    // before it.
    const Case cases[] = {
        {"one row", "abcd", {0, 0}, {2, 0}, "ab"},
        {"swapped", "abcd", {2, 0}, {0, 0}, "ab"},
        {"equal positions", "abcd", {1, 0}, {1, 0}, ""},
        {"wrapped row joins", "0123456789abc\r\nxyzuvw", {0, 0}, {5, 2}, "0123456789abc\nxyzuv"},
        {"hard break", "0123\r\nabc\r\nxyzuvw", {0, 0}, {5, 2}, "0123\nabc\nxyzuv"},
        {"empty row between", "ab\r\n\r\ncd", {0, 0}, {9, 2}, "ab\n\ncd"},
        {"empty rows at the end", "ab\r\ncd", {0, 0}, {9, 3}, "ab\ncd"},
        {"coloured empty cell counts", "ab\r\n\x1b[41m\x1b[X\x1b[m", {0, 0}, {9, 1}, "ab\n"},
        {"default empty row does not", "ab\r\n", {0, 0}, {9, 1}, "ab"},
        {"empty first row", "\r\ncd", {0, 0}, {9, 1}, "\ncd"},
        {"start row past the end", "ab", {0, 5}, {9, 6}, ""},
        {"end row clamped", "ab\r\ncd", {0, 0}, {9, 40}, "ab\ncd"},
        {"wide character",
         "A\xe4\xb8\xad"
         "B",
         {0, 0},
         {9, 0},
         "A\xe4\xb8\xad"
         "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto terminal = fixture.make(10, 5);
        terminal->feed(c.screen);
        EXPECT_EQ(getText(*terminal, c.start, c.end), c.text);
    }
}

TEST_F(TextExportTest, SelectedLinesRecordWhereFragmentsCameFrom) {
    auto terminal = fixture.make(10, 5);
    terminal->feed("0123456789ab\r\ncd");
    auto lines = getSelectedLines(*terminal, {3, 0}, {1, 2}, terminal->buffer());
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[0].fragments.size(), 3u);
    EXPECT_EQ(lines[0].fragments[0].text, "3456789");
    EXPECT_EQ(lines[0].fragments[0].location, 3);
    EXPECT_EQ(lines[0].fragments[1].text, "ab");
    EXPECT_EQ(lines[0].fragments[1].line, 1);
    EXPECT_EQ(lines[0].fragments[2].text, "\n");
    EXPECT_EQ(lines[0].fragments[2].line, 1);
    EXPECT_EQ(lines[0].fragments[2].location, -1);
    // Seven cells from row 0, two from row 1 and the newline: 7 + 2 + 1.
    EXPECT_EQ(lines[0].length, 10);
    ASSERT_EQ(lines[1].fragments.size(), 1u);
    EXPECT_EQ(lines[1].fragments[0].text, "c");
    EXPECT_EQ(lines[1].fragments[0].line, 2);
}

TEST_F(TextExportTest, RowTextSkipsWideContinuationAndShowsClusters) {
    auto terminal = fixture.make(10, 2);
    // e + combining acute is one cluster in one cell.
    terminal->feed(
        "A\xe4\xb8\xad"
        "Be\xcc\x81z");
    Buffer& buffer = terminal->buffer();
    EXPECT_EQ(translateBufferLineToString(*terminal, buffer, 0, 0, -1),
              "A\xe4\xb8\xad"
              "Be\xcc\x81z");
    // The wide character fills columns 1 and 2, so columns 3 and 4 hold B and the cluster.
    EXPECT_EQ(translateBufferLineToString(*terminal, buffer, 0, 3, 5), "Be\xcc\x81");
    EXPECT_EQ(translateBufferLineToString(*terminal, buffer, 0, 9, -1), "");
}

TEST_F(TextExportTest, BufferAsData) {
    auto terminal = fixture.make(10, 3);
    terminal->feed(
        "A\xe4\xb8\xad"
        "B\r\n\r\ncd");
    // The expected string is given its length because a plain literal would stop at the NUL: 1 + 3
    // + 1 + 1 bytes and a newline, the empty row's newline, then three bytes for the last row.
    auto utf8 = getBufferAsData(*terminal, TerminalBufferKind::active, "UTF-8");
    // The continuation cell of the wide character gives its own code, U+0000.
    EXPECT_EQ(std::string(utf8.begin(), utf8.end()), std::string("A\xe4\xb8\xad\0B\n\ncd\n", 11));
    // Latin-1 cannot hold the wide character: that row alone is left out.
    auto latin1 = getBufferAsData(*terminal, TerminalBufferKind::normal, "ISO-8859-1");
    // The newline of the dropped row goes with it; the leading one here belongs to the empty
    // second row.
    EXPECT_EQ(std::string(latin1.begin(), latin1.end()), "\ncd\n");
    EXPECT_TRUE(getBufferAsData(*terminal, TerminalBufferKind::active, "no-such-encoding").empty());

    terminal->feed("\x1b[?1049h\x1b[Halt");
    auto alt = getBufferAsData(*terminal, TerminalBufferKind::alt, "UTF-8");
    EXPECT_EQ(std::string(alt.begin(), alt.end()), "alt\n\n\n");
    auto normal = getBufferAsData(*terminal, TerminalBufferKind::normal, "UTF-8");
    // The first snapshot was taken while the normal buffer was active, and writing to the
    // alternate screen has not changed it.
    EXPECT_EQ(normal, utf8);
}

}  // namespace
