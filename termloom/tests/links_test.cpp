/*
 * Checks which link a terminal cell belongs to once text and escape sequences have been fed in.
 * Explicit links come from OSC 8 sequences and cover the cells written while one is open; implicit
 * ones are found by pattern in the text, across rows joined by soft wraps or by a program's own
 * line break. A test feeds a terminal, asks about a cell by screen or buffer location and compares
 * what comes back. Column ranges are half-open, and a match counts its rows from the top of the
 * buffer.
 */
#include "corvane/termloom/links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "terminal_fixture.hpp"

using namespace corvane::termloom;

namespace {

using Range = LinkMatch::RowRange;

struct LinksTest : ::testing::Test {
    corvane::termloom::testing::TerminalFixture fixture;

    // Takes the column before the row, and counts the row from the displayed page, so it equals
    // the buffer row only while nothing has scrolled.
    static std::optional<LinkMatch> at(Terminal& terminal, std::int64_t col, std::int64_t row,
                                       LinkLookupMode mode = LinkLookupMode::explicitAndImplicit) {
        return terminal.linkMatch(LinkLookupLocation::screen({col, row}), mode);
    }
};

TEST_F(LinksTest, SoftWrappedUrlIsOneLinkOverTwoRowsWithoutTrailingFullStop) {
    auto terminal = fixture.make(20, 4);
    // The URL starts at column 3 and runs past the last column onto the next row.
    terminal->feed("go https://example.com/a/b. ok");
    // The URL has 23 characters: 17 fill columns 3 to 19 of row 0, and 6 go to columns 0 to 5 of
    // row 1. The end is exclusive, so the full stop in column 6 stays out.
    const std::vector<Range> rows = {{0, {3, 20}}, {1, {0, 6}}};
    for (auto [col, row] : {std::pair{3, 0}, {19, 0}, {0, 1}, {5, 1}}) {
        auto match = at(*terminal, col, row);
        ASSERT_TRUE(match) << col << "," << row;
        EXPECT_EQ(match->text, "https://example.com/a/b");
        EXPECT_FALSE(match->isExplicit);
        EXPECT_EQ(match->row, row);
        // The range is the part on the row asked about; rowRanges lists the whole link whichever
        // row was asked.
        EXPECT_EQ(match->range, rows[static_cast<std::size_t>(row)].range);
        EXPECT_EQ(match->rowRanges, rows);
    }
    EXPECT_FALSE(at(*terminal, 1, 0)) << "before the URL";
    EXPECT_FALSE(at(*terminal, 8, 1)) << "the word after it";
    EXPECT_FALSE(at(*terminal, 5, 0, LinkLookupMode::explicitOnly));
}

TEST_F(LinksTest, HardWrappedUrlRunningIntoTheLastColumnsJoinsTheNextRow) {
    auto terminal = fixture.make(20, 4);
    // A program's own line break after a URL that fills the row.
    terminal->feed("https://example.com/\r\n  path/x.html\r\nplain words");
    // Asking on the second row makes the join work backwards too. The indentation before
    // path/x.html is left out of both the text and the range, hence columns 2 to 12.
    auto match = at(*terminal, 4, 1);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->text, "https://example.com/path/x.html");
    EXPECT_EQ(match->rowRanges, (std::vector<Range>{{0, {0, 20}}, {1, {2, 13}}}));
    EXPECT_FALSE(at(*terminal, 2, 2));
}

TEST_F(LinksTest, Osc8LinkCoversExactlyItsCells) {
    struct Case {
        const char* name;
        const char* input;
        std::int64_t col;
        std::optional<std::string> text;
        ColumnRange range;
    };
    // The text "link" takes columns 2 to 5. The target holds a semicolon of its own: only the one
    // ending the parameters separates, so ";b" stays in the target.
    const char* linked = "ab\x1b]8;id=1;http://x.test/?a;b\x1b\\link\x1b]8;;\x1b\\cd";
    const char* replaced = "\x1b]8;;one\x1b\\xx\x1b]8;;two\x1b\\yy\x1b]8;;\x1b\\zz";
    const Case cases[] = {
        {"first linked cell", linked, 2, "http://x.test/?a;b", {2, 6}},
        {"last linked cell", linked, 5, "http://x.test/?a;b", {2, 6}},
        {"cell before", linked, 1, std::nullopt, {}},
        {"cell after the close", linked, 6, std::nullopt, {}},
        {"first of two links", replaced, 1, "one", {0, 2}},
        {"second replaces the first", replaced, 2, "two", {2, 4}},
        {"after the close", replaced, 4, std::nullopt, {}},
        {"parameters and an empty target", "\x1b]8;id=7;\x1b\\ab", 1, "", {0, 2}},
        {"no target without a separator", "\x1b]8;nosemicolon\x1b\\ab", 0, std::nullopt, {}},
        {"non-ASCII payload opens an unusable link",
         "\x1b]8;;http://\xc3\xa9\x1b\\ab",
         0,
         std::nullopt,
         {}},
        {"wide character, right half", "\x1b]8;;w\x1b\\\xe4\xb8\xad\x1b]8;;\x1b\\", 1, "w", {0, 2}},
        {"same target opened twice stays two links",
         "\x1b]8;;u\x1b\\xx\x1b]8;;u\x1b\\yy\x1b]8;;\x1b\\",
         2,
         "u",
         {2, 4}},
    };
    // Several inputs leave their link open, so each case needs a new terminal.
    for (const auto& c : cases) {
        auto terminal = fixture.make(20, 4);
        terminal->feed(c.input);
        auto match = at(*terminal, c.col, 0, LinkLookupMode::explicitOnly);
        ASSERT_EQ(match.has_value(), c.text.has_value()) << c.name;
        if (!match) continue;
        EXPECT_EQ(match->text, *c.text) << c.name;
        EXPECT_TRUE(match->isExplicit) << c.name;
        EXPECT_EQ(match->range, c.range) << c.name;
        EXPECT_EQ(match->rowRanges, (std::vector<Range>{{0, c.range}})) << c.name;
        EXPECT_EQ(
            terminal->link(LinkLookupLocation::buffer({c.col, 0}), LinkLookupMode::explicitOnly),
            c.text)
            << c.name;
    }
}

TEST_F(LinksTest, ExplicitLinkWinsOverTheUrlItsTextShows) {
    auto terminal = fixture.make(40, 4);
    terminal->feed("\x1b]8;;https://real.test/\x1b\\https://shown.test/\x1b]8;;\x1b\\");
    // Column 3 lies in text that looks like a URL itself; with both kinds allowed, the OSC 8
    // target must come back and not the text on screen.
    EXPECT_EQ(
        terminal->link(LinkLookupLocation::screen({3, 0}), LinkLookupMode::explicitAndImplicit),
        "https://real.test/");
}

TEST_F(LinksTest, ResetClosesTheOpenLink) {
    auto terminal = fixture.make(20, 4);
    // ESC [ ! p is the soft reset, and the b after it is printed text. The a written before the
    // reset keeps its link.
    terminal->feed("\x1b]8;;http://x.test/\x1b\\a\x1b[!pb");
    EXPECT_TRUE(at(*terminal, 0, 0, LinkLookupMode::explicitOnly));
    EXPECT_FALSE(at(*terminal, 1, 0, LinkLookupMode::explicitOnly));
}

TEST_F(LinksTest, ImplicitDetectionOnAVeryLongLogicalLineReadsOnlyAroundThePosition) {
    // 3000 rows that the path pattern matches from end to end, joined by soft wraps or, with
    // the program's own line breaks, by the seam test.
    std::string row;
    while (row.size() < 100)
        row += "a.b/";
    for (const char* separator : {"", "\r\n"}) {
        TerminalOptions options;
        // Room for all 3000 rows, so none has been dropped when the lookup runs.
        options.scrollback = 4000;
        auto terminal = fixture.make(100, 10, options);
        for (int i = 0; i < 3000; ++i)
            terminal->feed(row + separator);
        const std::int64_t middle = terminal->buffer().lines().count() / 2;
        auto match = terminal->linkMatch(LinkLookupLocation::buffer({50, middle}),
                                         LinkLookupMode::explicitAndImplicit);
        ASSERT_TRUE(match) << "separator " << std::string(separator).size();
        EXPECT_EQ(match->row, middle);
        EXPECT_EQ(match->range, (ColumnRange{0, 100}));
        // More than one row shows that rows were joined; at most 50 out of 3000 shows that the
        // match stays near the position, which it must still enclose.
        ASSERT_GT(match->rowRanges.size(), 1u);
        EXPECT_LE(match->rowRanges.size(), 50u);
        EXPECT_LE(match->rowRanges.front().row, middle);
        EXPECT_GE(match->rowRanges.back().row, middle);
    }
}

TEST_F(LinksTest, ImplicitMatchesOnOneRow) {
    struct Case {
        const char* text;
        std::int64_t col;
        std::optional<std::string> link;
    };
    // Punctuation that ends a sentence is cut off, but a closing bracket with its partner inside
    // the URL stays. Columns 4 and 12 of the $HOME line are the dollar sign and a letter of the
    // file name; both give the whole path.
    const Case cases[] = {
        {"see https://x.test/a. Then", 6, "https://x.test/a"},
        {"see https://x.test/a, then", 6, "https://x.test/a"},
        {"wiki https://w.test/wiki/A_(x) ok", 8, "https://w.test/wiki/A_(x)"},
        {"cat $HOME/notes.txt", 4, "$HOME/notes.txt"},
        {"cat $HOME/notes.txt", 12, "$HOME/notes.txt"},
        {"x$https://x.test/", 4, std::nullopt},
        {"open ./build/out.log now", 9, "./build/out.log"},
        {"plain words only", 3, std::nullopt},
    };
    for (const auto& c : cases) {
        auto terminal = fixture.make(40, 2);
        terminal->feed(c.text);
        auto match = at(*terminal, c.col, 0);
        ASSERT_EQ(match.has_value(), c.link.has_value()) << c.text;
        if (!match) continue;
        EXPECT_EQ(match->text, *c.link) << c.text;
        EXPECT_FALSE(match->isExplicit) << c.text;
    }
}

TEST_F(LinksTest, ProgramLineBreakJoinsOnlyWhenTheRowReachesItsLastFifth) {
    // 80 columns: the upper row must end at column 64 or later for the seam to be tested.
    for (const std::size_t length : {80u, 40u}) {
        auto terminal = fixture.make(80, 4);
        // The fixed part has 20 characters, so head is exactly length long: 80 fills the row,
        // while 40 ends well before column 64.
        const std::string head = "https://example.com/" + std::string(length - 20, 'a');
        terminal->feed(head + "\r\nb.html rest");
        auto match = at(*terminal, 0, 0);
        ASSERT_TRUE(match) << length;
        if (length == 80u) {
            EXPECT_EQ(match->text, head + "b.html");
            EXPECT_EQ(match->rowRanges, (std::vector<Range>{{0, {0, 80}}, {1, {0, 6}}}));
        } else {
            EXPECT_EQ(match->text, head);
            EXPECT_EQ(match->rowRanges, (std::vector<Range>{{0, {0, 40}}}));
            EXPECT_FALSE(at(*terminal, 0, 1));
        }
    }
}

TEST_F(LinksTest, BlankRowInsideASoftWrappedLineAddsNothing) {
    auto terminal = fixture.make(10, 4);
    terminal->feed("x.y/abcdef" + std::string(10, ' ') + "ghi.txt");
    // The ten spaces fill row 1 and the text wraps on, so all three rows are one logical line.
    // Without this flag on row 2 the case would test something else.
    ASSERT_TRUE(terminal->buffer().lines()[2].isWrapped());
    auto match = at(*terminal, 1, 2);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->text, "x.y/abcdefghi.txt");
    EXPECT_EQ(match->rowRanges, (std::vector<Range>{{0, {0, 10}}, {2, {0, 7}}}));
}

TEST_F(LinksTest, ScreenLocationsCountFromTheDisplayedPage) {
    auto terminal = fixture.make(20, 4);
    for (int i = 0; i < 30; ++i)
        terminal->feed("\x1b]8;;n" + std::to_string(i) + "\x1b\\L\x1b]8;;\x1b\\\r\n");
    Buffer& buffer = terminal->buffer();
    // 30 linked rows and the cursor's row make 31, so with 4 rows on screen yBase is 27 and the
    // page now starts at row 17, which holds n17. Row and link numbers agree only while the
    // scrollback has dropped nothing.
    buffer.setYDisp(buffer.yBase() - 10);
    auto match = at(*terminal, 0, 0, LinkLookupMode::explicitOnly);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->row, buffer.yDisp());
    EXPECT_EQ(match->text, "n" + std::to_string(buffer.yDisp()));
}

TEST_F(LinksTest, LookupsOutsideTheBufferAreLimitedToItsEdges) {
    auto terminal = fixture.make(20, 4);
    terminal->feed("\x1b]8;;http://x.test/\x1b\\abc");
    // Negative positions move to column 0 of row 0, the linked a. The far corner moves to the last
    // cell of the last row, which was never written and so has no link.
    EXPECT_EQ(terminal->link(LinkLookupLocation::buffer({-5, -3}), LinkLookupMode::explicitOnly),
              "http://x.test/");
    EXPECT_FALSE(
        terminal->link(LinkLookupLocation::buffer({99, 99}), LinkLookupMode::explicitAndImplicit));
}

}  // namespace
