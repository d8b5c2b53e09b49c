/*
 * Tests the control sequences that fill, erase, copy and checksum a rectangle of cells, mostly by
 * feeding them to a small terminal and reading back its text, cells or reply. Parameters count
 * from one and name top, left, bottom and right in that order, while the cells read back count
 * from zero. Erase and selective erase both write spaces but differ in which attributes and links
 * survive. Checksum replies also depend on what the delegate answers.
 */
#include <gtest/gtest.h>

#include "terminal_fixture.hpp"

using namespace corvane;
using namespace corvane::termloom;
using corvane::termloom::testing::TerminalFixture;

namespace {

// Four rows of six distinct letters.
const std::string letters = "abcdef\r\nghijkl\r\nmnopqr\r\nstuvwx";
// Expected for requests that must be ignored. The whole screen is compared, so a single stray cell
// fails the case.
const std::vector<std::string> unchanged = {"abcdef", "ghijkl", "mnopqr", "stuvwx"};

struct RectangleCase {
    const char* name;
    std::string input;  // fed after the letters
    std::vector<std::string> screen;
};

// Adds the terminal helpers to the test class, so that test bodies can call make() and reply()
// directly.
struct RectanglesTest : ::testing::Test, TerminalFixture {};

TEST_F(RectanglesTest, OperationsOnATableOfRectangles) {
    // A copy names the source rectangle and its page, then the target's top, left and page. In the
    // overlapping case abcd moves two columns right and gives ababcd; copying cell by cell from
    // the left would read cells already overwritten and give ababab.
    const std::vector<RectangleCase> cases = {
        {"fill", "\x1b[88;2;2;3;4$x", {"abcdef", "gXXXkl", "mXXXqr", "stuvwx"}},
        {"fill defaults to the whole screen",
         "\x1b[42$x",
         {"******", "******", "******", "******"}},
        {"fill with a surrogate uses spaces",
         "\x1b[55296;1;2;1;3$x",
         {"a  def", "ghijkl", "mnopqr", "stuvwx"}},
        {"fill without $ does nothing", "\x1b[88;1;1;1;1x", unchanged},
        {"fill without parameters does nothing", "\x1b[$x", unchanged},
        {"erase", "\x1b[2;2;3;3$z", {"abcdef", "g  jkl", "m  pqr", "stuvwx"}},
        {"zero bottom and right mean the last row and column",
         "\x1b[3;5;0;0$z",
         {"abcdef", "ghijkl", "mnop", "stuv"}},
        {"zero top and left mean the first",
         "\x1b[0;0;1;2$z",
         {"  cdef", "ghijkl", "mnopqr", "stuvwx"}},
        {"bottom above top changes nothing", "\x1b[3;1;2;6$z", unchanged},
        {"right left of left changes nothing", "\x1b[1;4;4;3$z", unchanged},
        {"erase with another intermediate does nothing", "\x1b[1;1;4;6z\x1b[1;1;4;6'z", unchanged},
        {"selective erase", "\x1b[1;1;1;2${", {"  cdef", "ghijkl", "mnopqr", "stuvwx"}},
        {"selective erase needs $", "\x1b[1;1;1;2{", unchanged},
        {"copy", "\x1b[1;1;2;2;1;3;3;1$v", {"abcdef", "ghijkl", "mnabqr", "stghwx"}},
        {"overlapping copy reads the source first",
         "\x1b[1;1;1;4;1;1;3;1$v",
         {"ababcd", "ghijkl", "mnopqr", "stuvwx"}},
        {"copy near the right edge keeps what fits",
         "\x1b[1;1;1;6;1;2;4;1$v",
         {"abcdef", "ghiabc", "mnopqr", "stuvwx"}},
        {"copy drops rows below the screen",
         "\x1b[1;1;4;1;1;3;1;1$v",
         {"abcdef", "ghijkl", "anopqr", "gtuvwx"}},
        {"full-width copy includes the last column",
         "\x1b[1;1;1;0;1;4;1;1$v",
         {"abcdef", "ghijkl", "mnopqr", "abcdef"}},
        {"copy from another page does nothing", "\x1b[1;1;1;2;2;3;3;1$v", unchanged},
        {"copy to another page does nothing", "\x1b[1;1;1;2;1;3;3;2$v", unchanged},
        {"copy without $ does nothing", "\x1b[1;1;1;2;1;3;3;1v", unchanged},
        {"rectangular attribute changes are not provided",
         "\x1b[1;1;2;2;1$r\x1b[1;1;2;2;1$t\x1b[2*x", unchanged},
        {"origin mode counts from the region and reaches the screen edge",
         "\x1b[2;3r\x1b[?6h\x1b[1;2;0;3$z",
         {"abcdef", "g  jkl", "m  pqr", "s  vwx"}},
        {"origin mode counts from the left margin",
         "\x1b[?69h\x1b[3;4s\x1b[?6h\x1b[1;1;1;2$z",
         {"ab  ef", "ghijkl", "mnopqr", "stuvwx"}},
        {"origin mode lets the rectangle pass the right margin",
         "\x1b[?69h\x1b[2;3s\x1b[?6h\x1b[2;2;2;0$z",
         {"abcdef", "gh", "mnopqr", "stuvwx"}},
    };
    for (const auto& c : cases) {
        auto t = make(6, 4);
        t->feed(letters);
        // Taken after the letters are printed, since a rectangle operation must not move the
        // cursor.
        const auto cursor = t->getCursorLocation();
        t->feed(c.input);
        EXPECT_EQ(t->screenText(), c.screen) << c.name;
        // Cases that set origin mode are left out because switching it moves the cursor home.
        if (c.input.find("\x1b[?6h") == std::string::npos) {
            EXPECT_EQ(t->getCursorLocation(), cursor) << c.name;
        }
    }
}

TEST_F(RectanglesTest, RectangleFromRequestAppliesDefaultsAndBounds) {
    auto t = make(10, 5);
    using R = std::optional<ScreenRectangle>;
    // Results are zero-based and inclusive, in the order top, left, bottom, right.
    auto rect = [&](std::vector<int> p) { return t->getRectangleFromRequest(p); };
    EXPECT_EQ(rect({}), (R{{0, 0, 4, 9}}));
    EXPECT_EQ(rect({2, 3, 4, 5}), (R{{1, 2, 3, 4}}));
    // Values out of range are clamped to the screen instead of being refused: -4 becomes the first
    // row or column, 99 the last.
    EXPECT_EQ(rect({-4, -4, 99, 99}), (R{{0, 0, 4, 9}}));
    EXPECT_EQ(rect({9, 1, 0, 0}), R{});  // top below the clamped bottom
    t->feed("\x1b[3;4r\x1b[?6h");
    EXPECT_EQ(rect({1, 1, 1, 1}), (R{{2, 0, 2, 0}}));
    // Origin mode shifts the top to the region's first row, index 2, but a zero bottom still means
    // the last screen row, index 4, beyond the region's end at index 3.
    EXPECT_EQ(rect({1, 1, 0, 0}), (R{{2, 0, 4, 9}}));
}

TEST_F(RectanglesTest, CellsTakeOrKeepAttributesAsEachOperationSays) {
    auto t = make(8, 2);
    // Row 0: "r" in red with underline at column 0, then plain text.
    t->feed("\x1b[31;4mr\x1b[0mplain\x1b[44mB\x1b[0m");
    // A reference to the live row, so the checks below see each change without fetching it again.
    // Nothing here scrolls, so it stays row 0.
    const BufferLine& line = *t->getLine(0);
    const AttributeId red = line[0].attributeId;
    // "r" is at column 0 and "plain" at 1 to 5, which puts the blue B at column 6.
    const AttributeId blue = line[6].attributeId;
    ASSERT_NE(red, blue);

    t->feed("\x1b[31;4m\x1b[65;2;1;2;1$x\x1b[0m");  // fill row 1 column 0 with "A" in red
    EXPECT_EQ(t->getLine(1)->operator[](0).code, 'A');
    EXPECT_EQ(t->getLine(1)->operator[](0).attributeId, red);

    t->feed("\x1b[1;1;1;1${");  // selective erase keeps the red underline
    EXPECT_EQ(line[0].code, ' ');
    EXPECT_EQ(line[0].attributeId, red);

    t->feed("\x1b[44m\x1b[1;2;1;2$z\x1b[0m");  // erase takes the current attribute
    EXPECT_EQ(line[1].code, ' ');
    EXPECT_EQ(line[1].attributeId, blue);

    t->clearUpdateRange();
    const auto generation = line.generation();
    t->feed("\x1b[0;1;3;1;4$x");  // zero fills with empty cells
    EXPECT_EQ(line[2].code, 0);
    EXPECT_EQ(line[3].code, 0);
    // The generation rises once for each of the two cells written. As the fill leaves the update
    // range empty, the generation is what shows that the row changed.
    EXPECT_EQ(line.generation(), generation + 2);
    EXPECT_EQ(t->getUpdateRange(), std::nullopt) << "no row is marked";
}

TEST_F(RectanglesTest, SelectiveEraseKeepsLinksAndEraseDropsThem) {
    auto t = make(8, 1);
    t->feed("\x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\");
    const BufferLine& line = *t->getLine(0);
    ASSERT_TRUE(line[0].hasPayload());
    // Copied before any erase, so that later checks compare with the original link and not with
    // the cell's current state.
    const auto payload = line[0].payload;

    t->feed("\x1b[1;1;1;2${");
    EXPECT_EQ(line[0].code, ' ');
    EXPECT_EQ(line[0].payload, payload);
    EXPECT_EQ(line[1].payload, payload);

    // Covers columns 1 and 2 counted from zero, leaving a linked cell on either side to show that
    // only the rectangle loses its link.
    t->feed("\x1b[1;2;1;3$z");
    EXPECT_EQ(line[0].payload, payload) << "outside the erased rectangle";
    EXPECT_FALSE(line[1].hasPayload());
    EXPECT_FALSE(line[2].hasPayload());
    EXPECT_EQ(line[3].payload, payload);
}

TEST_F(RectanglesTest, FillWithNoScalarValueUsesSpaces) {
    // One value past U+10FFFF, both ends of the surrogate range and a negative number.
    for (int value : {0x110000, 0xD800, 0xDFFF, -1}) {
        auto t = make(6, 1);
        t->feed("abcdef");
        // Called directly because parameters in fed text stop at 65535, so 0x110000 could not
        // arrive that way, nor could -1.
        t->csiX(std::vector<int>{value, 1, 2, 1, 3}, asBytes("$"));
        EXPECT_EQ(t->screenText()[0], "a  def") << value;
    }
}

TEST_F(RectanglesTest, CopyKeepsWholeCellsIncludingLinksAndWidth) {
    auto t = make(8, 2);
    // A wide character and a linked "x", in green.
    t->feed("\x1b[32m\xe4\xb8\x80\x1b]8;;https://example.com\x1b\\x\x1b]8;;\x1b\\");
    // The wide character takes two columns and the x the third, so columns 1 to 3 hold both whole.
    t->feed("\x1b[1;1;1;3;1;2;1;1$v");
    const BufferLine& source = *t->getLine(0);
    const BufferLine& copy = *t->getLine(1);
    for (int col = 0; col < 3; ++col) {
        EXPECT_EQ(copy[col].code, source[col].code) << col;
        EXPECT_EQ(copy[col].width, source[col].width) << col;
        EXPECT_EQ(copy[col].attributeId, source[col].attributeId) << col;
        EXPECT_EQ(copy[col].payload, source[col].payload) << col;
    }
    // Equal payloads could also both be empty, so this makes sure that a link was really there to
    // copy.
    EXPECT_TRUE(copy[2].hasPayload());
    EXPECT_EQ(copy[0].width, 2);
}

struct UntrustedDelegate : corvane::termloom::testing::RecordingDelegate {
    bool isProcessTrusted(Terminal&) override { return false; }
};

TEST_F(RectanglesTest, ChecksumReportsSumOfScalars) {
    struct Case {
        const char* name;
        std::string setup;
        std::string request;
        std::string reply;
    };
    // Requests give an id, a page and the rectangle; the reply repeats the id and then gives the
    // sum in hexadecimal, at least four digits. For abc that is 61 + 62 + 63 = 126, and for e with
    // its accent 65 + 301 = 366. Too few parameters or an empty rectangle still get a reply, with
    // a sum of zero.
    const std::vector<Case> cases = {
        {"three letters", "abc", "\x1b[1;1;1;1;1;3*y", "\x1bP1!~0126\x1b\\"},
        {"intermediates are not examined", "abc", "\x1b[7;1;1;1;1;3y", "\x1bP7!~0126\x1b\\"},
        {"empty cells count as spaces", "", "\x1b[1;1;1;1;1;2*y", "\x1bP1!~0040\x1b\\"},
        {"a cluster adds every scalar", "e\xcc\x81", "\x1b[1;1;1;1;1;1*y", "\x1bP1!~0366\x1b\\"},
        {"two parameters are not enough", "abc", "\x1b[5;1*y", "\x1bP5!~0000\x1b\\"},
        {"an empty rectangle", "abc", "\x1b[1;1;2;1;1;3*y", "\x1bP1!~0000\x1b\\"},
        {"eight-bit controls",
         "\x1b G"
         "abc",
         "\x1b[1;1;1;1;1;3*y",
         "\x90"
         "1!~0126\x9c"},
    };
    for (const auto& c : cases) {
        auto t = make(80, 50);
        t->feed(c.setup);
        EXPECT_EQ(reply(*t, c.request), c.reply) << c.name;
    }

    // 66000 cells of U+FFFF (the largest parameter) sum to 0x1_01CE_FE30: the sum wraps.
    auto large = make(300, 220);
    // With no coordinates the fill covers the whole screen, 300 * 220 = 66000 cells.
    large->feed("\x1b[65535$x");
    EXPECT_EQ(reply(*large, "\x1b[1;1;1;1;220;300*y"), "\x1bP1!~1cefe30\x1b\\");

    auto untrusted = std::make_shared<UntrustedDelegate>();
    TerminalOptions options;
    options.cols = 10;
    options.rows = 2;
    // Built without make() so that it gets the delegate above. When isProcessTrusted returns
    // false, the reply keeps its usual form and id but the sum is zero, though abc is on the
    // screen.
    Terminal t(untrusted, options);
    t.feed("abc\x1b[1;1;1;1;1;3*y");
    EXPECT_EQ(untrusted->sent, "\x1bP1!~0000\x1b\\");
}

}  // namespace
