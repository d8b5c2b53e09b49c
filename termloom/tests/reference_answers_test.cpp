// Sequences whose screen, cursor report and replies must match what xterm (the VT terminal the
// engine follows) answers on a screen of 80 × 24: each case sends its input, then its queries,
// and compares the replies and the rows it names. Every case is fed once whole and once byte by
// byte, which takes the printing path one scalar at a time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "terminal_fixture.hpp"

using namespace corvane;
using namespace corvane::termloom;
using corvane::termloom::testing::TerminalFixture;

namespace {

// One line of a test table, filled in the order of the fields. A case that only compares replies
// leaves rows out; a row that is not named goes unchecked, so a blank row is named where its
// blankness matters.
struct ReferenceCase {
    const char* name;
    std::string input;
    // Sent after the input and before the rows are read. Several queries may be strung together;
    // their answers are expected in the same order in one string.
    std::string queries;
    std::string replies;
    // The keys count from zero while the reports count from one, so a cursor report of \x1b[10;1R
    // speaks of key 9. An empty string expects a blank row.
    std::map<int, std::string> rows = {};  // screen row to its right-trimmed text
};

// The answer is ESC [ row ; column R. In origin mode it counts from the region's top and the left
// margin: with that margin at 10, screen column 10 answers as 10 without origin mode and as 1 with
// it.
const std::string cursorReport = "\x1b[6n";

std::string spaces(std::size_t count) {
    return std::string(count, ' ');
}

struct ReferenceAnswersTest : ::testing::Test, TerminalFixture {
    // Each pass gets a terminal of its own, so modes, text and saved cursors do not carry over.
    // The checks are EXPECTs, so one mismatch does not hide those of later cases.
    void check(const std::vector<ReferenceCase>& cases) {
        for (const ReferenceCase& c : cases) {
            // All cases share the EXPECT lines below, so without the two traces a failure would
            // not tell which case failed or how it was fed.
            SCOPED_TRACE(c.name);
            for (bool byteByByte : {false, true}) {
                SCOPED_TRACE(byteByByte ? "fed byte by byte" : "fed whole");
                auto t = make(80, 24);
                if (byteByByte) {
                    // Single bytes cut through escape sequences and UTF-8: the three bytes of 中
                    // arrive in three calls. The terminal has to keep its parsing and decoding
                    // state between feeds for both passes to agree.
                    for (char byte : c.input)
                        t->feed(std::string_view(&byte, 1));
                } else {
                    t->feed(c.input);
                }
                EXPECT_EQ(reply(*t, c.queries), c.replies);
                const std::vector<std::string> screen = t->screenText();
                for (const auto& [row, text] : c.rows)
                    EXPECT_EQ(screen.at(static_cast<std::size_t>(row)), text) << "row " << row;
            }
        }
    }
};

// An index scrolls only on the region's bottom row and between the margins. Elsewhere it moves
// down and stops at the screen's last row: from row 6, under a region of rows 4 to 5, three of
// them end on row 9, while on row 24 the cursor and the text stay.
TEST_F(ReferenceAnswersTest, IndexAndNextLineBelowTheRegionMoveWithoutScrolling) {
    // Leaves the cursor in column 5 of row 5, the region's bottom, so a lone index after it
    // scrolls: row5 moves up to key 3 and key 4 goes blank. The cases that must not scroll move
    // the cursor away first.
    const std::string rows45 = "\x1b[4;5r\x1b[4;1Hrow4\x1b[5;1Hrow5";
    const std::map<int, std::string> kept = {{3, "row4"}, {4, "row5"}, {5, ""}};
    // ESC is written in octal where a hex digit follows: \x1bD would be read as one oversized hex
    // escape, while an octal escape ends after three digits, so \0337 is ESC and then 7. In the
    // last case the cursor starts in column 6, right of the margins 2 to 5. The return takes it to
    // column 2, between them, yet nothing scrolls and x stays on row 5.
    check({
        {"index below the region", rows45 + "\x1b[6;1H\033D\033D\033D", cursorReport, "\x1b[9;1R",
         kept},
        {"next line below the region", rows45 + "\x1b[6;5H\033E\033E\033E", cursorReport,
         "\x1b[9;1R", kept},
        {"index on the last row below the region",
         rows45 + "\x1b[24;3Hlast\x1b[24;3H\033D",
         cursorReport,
         "\x1b[24;3R",
         {{3, "row4"}, {23, "  last"}}},
        {"index above the region", "\x1b[10;12r\x1b[2;1H\033D", cursorReport, "\x1b[3;1R"},
        {"index at the region's bottom scrolls it",
         rows45 + "\033D",
         cursorReport,
         "\x1b[5;5R",
         {{3, "row5"}, {4, ""}}},
        {"index at the bottom outside the margins",
         "\x1b[?69h\x1b[10;20s\x1b[24;1Hx\x1b[24;5H\033D",
         cursorReport,
         "\x1b[24;5R",
         {{23, "x"}}},
        // Next line returns as a carriage return does: to the left margin, or to the first
        // column from left of it.
        {"next line inside the margins", "\x1b[?69h\x1b[10;20s\x1b[5;15H\033E", cursorReport,
         "\x1b[6;10R"},
        {"next line right of the margins", "\x1b[?69h\x1b[10;20s\x1b[5;30H\033E", cursorReport,
         "\x1b[6;10R"},
        {"next line left of the margins", "\x1b[?69h\x1b[10;20s\x1b[5;3H\033E", cursorReport,
         "\x1b[6;1R"},
        {"next line in origin mode", "\x1b[?69h\x1b[10;20s\x1b[?6h\x1b[5;5H\033E", cursorReport,
         "\x1b[6;1R"},
        // The index decides from where the cursor stood before the return.
        {"next line right of the margins on the region's last row",
         "\x1b[2;5r\x1b[?69h\x1b[2;5s\x1b[5;3Hx\x1b[5;6H\033E",
         cursorReport,
         "\x1b[5;2R",
         {{4, "  x"}}},
    });
}

// A restore brings back origin mode, the character set and a pending wrap, but not auto-wrap,
// reverse wrap or the margin mode. Where a case changes one of these three after the save, the
// changed value is expected to stand, whichever sequence did the saving.
TEST_F(ReferenceAnswersTest, RestoringTheCursorLeavesTheWrapAndMarginModes) {
    // Six letters fill columns 75 to 80 and ghij goes on in row 2, which leaves the cursor at
    // \x1b[2;5R. With auto-wrap off it would stay on row 1.
    const std::string wrapped = "\x1b[1;75Habcdefghij";
    // In a mode report ;1 means set and ;2 reset. The cases that begin with a reset restore
    // without a save after it, which must not switch auto-wrap off. In the pending-wrap case f
    // lands in column 80 and the save comes before the wrap is carried out, so X after the restore
    // opens row 2. Were the wrap not restored, X would overwrite f.
    check({
        {"after a full reset", "\033c\x1b[?7h\0338", "\x1b[?7$p", "\x1b[?7;1$y"},
        {"long lines wrap after a restore",
         "\033c\x1b[?7h\0338" + wrapped,
         cursorReport,
         "\x1b[2;5R",
         {{0, spaces(74) + "abcdef"}, {1, "ghij"}}},
        {"after a soft reset", "\x1b[!p\x1b[?7h\0338", "\x1b[?7$p", "\x1b[?7;1$y"},
        {"auto-wrap turned off after the save", "\0337\x1b[?7l\0338", "\x1b[?7$p", "\x1b[?7;2$y"},
        {"auto-wrap turned on after the save", "\x1b[?7l\0337\x1b[?7h\0338", "\x1b[?7$p",
         "\x1b[?7;1$y"},
        {"reverse wrap", "\x1b[?45h\0337\x1b[?45l\0338", "\x1b[?45$p", "\x1b[?45;2$y"},
        {"left and right margins", "\x1b[?69h\0337\x1b[?69l\0338", "\x1b[?69$p", "\x1b[?69;2$y"},
        {"the alternate screen", "\x1b[?7l\x1b[?1049h\x1b[?7h\x1b[?1049l", "\x1b[?7$p",
         "\x1b[?7;1$y"},
        {"mode 1048", "\x1b[?7l\x1b[?1048h\x1b[?7h\x1b[?1048l", "\x1b[?7$p", "\x1b[?7;1$y"},
        {"CSI s and u", "\x1b[?7l\x1b[s\x1b[?7h\x1b[u", "\x1b[?7$p", "\x1b[?7;1$y"},
        // What a restore does bring back.
        {"origin mode", "\x1b[5;10r\x1b[?6h\0337\x1b[?6l\0338", "\x1b[?6$p", "\x1b[?6;1$y"},
        {"the character set", "\x1b(0\0337\x1b(B\0338q", cursorReport, "\x1b[1;2R", {{0, "─"}}},
        {"a pending wrap",
         "\x1b[1;75Habcdef\0337\x1b[H\0338X",
         cursorReport,
         "\x1b[2;2R",
         {{0, spaces(74) + "abcdef"}, {1, "X"}}},
    });
}

// Mode 3 is obeyed only while mode 40 allows it; otherwise text, cursor and width stay. An obeyed
// switch clears, homes and drops the region, the margins and origin mode, even when the width is
// already 132. The saved cursor survives it.
TEST_F(ReferenceAnswersTest, ColumnSwitchingClearsAndHomesButResetsNoOtherMode) {
    // The permission has to come first, since mode 3 is ignored without it.
    const std::string switched = "\x1b[?40h\x1b[?3h";
    // An index on row 10, the old region's bottom, shows that the region is gone: the cursor goes
    // on to row 11 and x stays at key 9, where a region of 5 to 10 would have scrolled it to key
    // 8. Twelve letters running straight on to column 13, past the old right margin of 10, show
    // the same for the margins.
    check({
        {"not allowed",
         "text\x1b[5;5H\x1b[?3h",
         cursorReport + "\x1b[18t",
         "\x1b[5;5R\x1b[8;24;80t",
         {{0, "text"}}},
        {"to 132 columns",
         "text\x1b[5;10r\x1b[5;5H" + switched,
         cursorReport + "\x1b[18t\x1b[?40$p\x1b[?3$p",
         "\x1b[1;1R\x1b[8;24;132t\x1b[?40;1$y\x1b[?3;1$y",
         {{0, ""}}},
        {"and back to 80", switched + "\x1b[?3l", "\x1b[18t\x1b[?40$p\x1b[?3$p",
         "\x1b[8;24;80t\x1b[?40;1$y\x1b[?3;2$y"},
        {"a full reset returns to 80", switched + "\033c", "\x1b[18t\x1b[?40$p",
         "\x1b[8;24;80t\x1b[?40;1$y"},
        {"a second switch clears again",
         switched + "text\x1b[?3h",
         cursorReport,
         "\x1b[1;1R",
         {{0, ""}}},
        {"modes stay", "\x1b[?45h\x1b[?7l\x1b[?1h\x1b[4h\x1b[?25l" + switched,
         "\x1b[?7$p\x1b[?1$p\x1b[4$p\x1b[?45$p\x1b[?25$p",
         "\x1b[?7;2$y\x1b[?1;1$y\x1b[4;1$y\x1b[?45;1$y\x1b[?25;2$y"},
        {"but origin mode goes", "\x1b[5;10r\x1b[?6h" + switched, "\x1b[?6$p" + cursorReport,
         "\x1b[?6;2$y\x1b[1;1R"},
        {"the region goes",
         "\x1b[5;10r" + switched + "\x1b[10;1Hx\033D",
         cursorReport,
         "\x1b[11;2R",
         {{9, "x"}}},
        {"the margins go, their mode stays",
         "\x1b[?69h\x1b[5;10s" + switched + "\x1b[1;1Habcdefghijkl", cursorReport + "\x1b[?69$p",
         "\x1b[1;13R\x1b[?69;1$y"},
        {"the saved cursor stays", "\x1b[?40h\x1b[5;5H\0337\x1b[?3h\0338", cursorReport,
         "\x1b[5;5R"},
        {"on the alternate screen the normal one stays",
         "\x1b[?40hmain\x1b[?1049halt\x1b[?3h\x1b[?1049l",
         cursorReport,
         "\x1b[1;5R",
         {{0, "main"}}},
    });
}

// Origin mode makes positions count from the region and the margins, keeps moves inside them, and
// homes the cursor when it is turned on or off. With a region of 6 to 11, VPA to row 20 stops on
// the region's sixth row: the report says 6, while X appears on screen row 11, key 10.
TEST_F(ReferenceAnswersTest, OriginModeCountsFromTheRegionAndTheMargins) {
    // Mode 69 has to be on before the CSI s, which saves the cursor otherwise. The margins span 11
    // columns, so a stop at the right one reports column 11 in origin mode. HPA to column 3 writes
    // X in screen column 12, after spaces(11), and the cursor then reports 4.
    const std::string margins = "\x1b[?69h\x1b[10;20s";
    // The checksums by hand: abc is 97 + 98 + 99 = 294, hex 126, and cde is 300, hex 12c. With
    // auto-wrap off, abcdef from column 8 puts c to f one over the other in column 10, which
    // leaves abf. After the alignment pattern, abcd from column 78 wraps its d onto row 2, and the
    // index on row 24 scrolls the whole screen, so d and 79 Es arrive at key 0. DECFI on column 80
    // shifts the row left by one, so xyz becomes yz and abc ends in column 79.
    check({
        {"setting origin mode homes", "\x1b[5;5H\x1b[?6h", cursorReport, "\x1b[1;1R"},
        {"resetting it homes", "\x1b[5;10r\x1b[?6h\x1b[3;5H\x1b[?6l", cursorReport, "\x1b[1;1R"},
        {"VPA in the region", "\x1b[6;11r\x1b[?6h\x1b[2d", cursorReport, "\x1b[2;1R"},
        {"VPA stops at the region's bottom",
         "\x1b[6;11r\x1b[?6h\x1b[20dX",
         cursorReport,
         "\x1b[6;2R",
         {{10, "X"}, {19, ""}}},
        {"VPA without origin mode", "\x1b[6;11r\x1b[20d", cursorReport, "\x1b[20;1R"},
        {"HPA from the left margin",
         margins + "\x1b[?6h\x1b[3`X",
         cursorReport,
         "\x1b[1;4R",
         {{0, spaces(11) + "X"}}},
        {"HPA stops at the right margin", margins + "\x1b[?6h\x1b[30`", cursorReport, "\x1b[1;11R"},
        {"HPA without margins", "\x1b[?6h\x1b[5`", cursorReport, "\x1b[1;5R"},
        {"HPA without origin mode", margins + "\x1b[5`", cursorReport, "\x1b[1;5R"},
        // Every other move in origin mode stays in the region and the margins too.
        {"CHA stops at the right margin", "\x1b[?69h\x1b[5;10s\x1b[?6h\x1b[30G", cursorReport,
         "\x1b[1;6R"},
        {"VPR stops at the region's bottom", "\x1b[6;11r\x1b[?6h\x1b[2;1H\x1b[20e", cursorReport,
         "\x1b[6;1R"},
        {"VPR without origin mode", "\x1b[6;11r\x1b[8;1H\x1b[20e", cursorReport, "\x1b[24;1R"},
        {"HPR stops at the right margin", "\x1b[?69h\x1b[5;10s\x1b[?6h\x1b[3;2H\x1b[30a",
         cursorReport, "\x1b[3;6R"},
        {"HPR without origin mode", "\x1b[?69h\x1b[5;10s\x1b[3;7H\x1b[30a", cursorReport,
         "\x1b[3;37R"},
        {"CUP stops at the region's bottom and the right margin",
         "\x1b[?69h\x1b[5;10s\x1b[6;11r\x1b[?6h\x1b[30;30H", cursorReport, "\x1b[6;6R"},
        {"HVP too", "\x1b[?69h\x1b[5;10s\x1b[6;11r\x1b[?6h\x1b[30;30f", cursorReport, "\x1b[6;6R"},
        {"CNL stops at the region's bottom",
         "\x1b[?69h\x1b[5;10s\x1b[6;11r\x1b[?6h\x1b[2;3H\x1b[20E", cursorReport, "\x1b[6;1R"},
        {"CPL at its top", "\x1b[?69h\x1b[5;10s\x1b[6;11r\x1b[?6h\x1b[3;3H\x1b[20F", cursorReport,
         "\x1b[1;1R"},
        {"CUF stops at the right margin", "\x1b[?69h\x1b[5;10s\x1b[?6h\x1b[30C", cursorReport,
         "\x1b[1;6R"},
        {"CUB at the left margin", "\x1b[?69h\x1b[5;10s\x1b[?6h\x1b[1;3H\x1b[30D", cursorReport,
         "\x1b[1;1R"},
        {"CUU at the region's top", "\x1b[6;11r\x1b[?6h\x1b[3;1H\x1b[30A", cursorReport,
         "\x1b[1;1R"},
        {"CUD at its bottom", "\x1b[6;11r\x1b[?6h\x1b[3;1H\x1b[30B", cursorReport, "\x1b[6;1R"},
        {"CHT stops at the right margin", "\x1b[?69h\x1b[5;10s\x1b[?6h\x1b[5I", cursorReport,
         "\x1b[1;6R"},
        {"CBT at the left margin", "\x1b[?69h\x1b[5;10s\x1b[?6h\x1b[1;5H\x1b[5Z", cursorReport,
         "\x1b[1;1R"},
        // Margins set and then switched off count for nothing in the reports.
        {"CPR in origin mode without left and right margins",
         "\x1b[?69h\x1b[5;10s\x1b[?69l\x1b[?6h\x1b[1;3H", cursorReport, "\x1b[1;3R"},
        {"DECXCPR the same", "\x1b[?69h\x1b[5;10s\x1b[?69l\x1b[?6h\x1b[1;3H", "\x1b[?6n",
         "\x1b[?1;3;1R"},
        {"DECCRA's destination counts from the region",
         "\x1b[5;1Habc\x1b[5;10r\x1b[?6h\x1b[1;1;1;3;1;2;1;1$v",
         "",
         "",
         {{1, ""}, {4, "abc"}, {5, "abc"}}},
        {"and from the left margin",
         "\x1b[5;3Habc\x1b[5;10r\x1b[?69h\x1b[3;20s\x1b[?6h"
         "\x1b[1;1;1;3;1;2;2;1$v",
         "",
         "",
         {{4, "  abc"}, {5, "   abc"}}},
        // The engine answers the plain sum of the codes: "abc" from the first column, "cde"
        // from the third.
        {"DECRQCRA without left and right margins",
         "\x1b[1;1Habcdef\x1b[?69h\x1b[3;10s\x1b[?69l\x1b[?6h", "\x1b[1;1;1;1;1;3*y",
         "\x1bP1!~0126\x1b\\"},
        {"DECRQCRA with them", "\x1b[1;1Habcdef\x1b[?69h\x1b[3;10s\x1b[?6h", "\x1b[1;1;1;1;1;3*y",
         "\x1bP1!~012c\x1b\\"},
        {"a soft reset turns the margins off", "\x1b[?69h\x1b[!p", "\x1b[?69$p", "\x1b[?69;2$y"},
        {"without auto-wrap printing stays on the right margin",
         "\x1b[?7l\x1b[?69h\x1b[5;10s\x1b[1;8Habcdef",
         cursorReport,
         "\x1b[1;10R",
         {{0, spaces(7) + "abf"}}},
        {"and a wide character ends on it",
         "\x1b[?7l\x1b[?69h\x1b[5;10s\x1b[1;9H中",
         cursorReport,
         "\x1b[1;10R",
         {{0, spaces(8) + "中"}}},
        {"without margins on the last column",
         "\x1b[?7l\x1b[1;78Habcdef",
         cursorReport,
         "\x1b[1;80R",
         {{0, spaces(77) + "abf"}}},
        // Right of the right margin printing goes on to the screen's edge.
        {"printing right of the right margin",
         "\x1b[?69h\x1b[2;5s\x1b[1;8HI",
         cursorReport,
         "\x1b[1;9R",
         {{0, spaces(7) + "I"}}},
        {"and on the region's bottom nothing scrolls",
         "\x1b[5;10r\x1b[?69h\x1b[2;5s\x1b[10;8HIJ",
         cursorReport,
         "\x1b[10;10R",
         {{9, spaces(7) + "IJ"}}},
        {"up to the screen's edge, then from the left margin",
         "\x1b[?69h\x1b[2;5s\x1b[1;78Habcd",
         cursorReport,
         "\x1b[2;3R",
         {{0, spaces(77) + "abc"}, {1, " d"}}},
        {"from one column past the margin",
         "\x1b[?69h\x1b[2;5s\x1b[1;6HI",
         cursorReport,
         "\x1b[1;7R",
         {{0, spaces(5) + "I"}}},
        {"on the margin printing wraps to the left margin",
         "\x1b[?69h\x1b[2;5s\x1b[1;4Habc",
         cursorReport,
         "\x1b[2;3R",
         {{0, "   ab"}, {1, " c"}}},
        // Printing on a narrow right margin leaves the cursor waiting to wrap on it.
        {"CPR waiting to wrap at a narrow right margin", "\x1b[?69h\x1b[2;5s\x1b[1;2Habcd",
         cursorReport, "\x1b[1;5R"},
        {"the same without auto-wrap", "\x1b[?69h\x1b[2;5s\x1b[?7l\x1b[1;2Habcd", cursorReport,
         "\x1b[1;5R"},
        {"CUB from there", "\x1b[?69h\x1b[2;5s\x1b[1;2Habcd\x1b[D", cursorReport, "\x1b[1;4R"},
        {"CUF from there", "\x1b[?69h\x1b[2;5s\x1b[1;2Habcd\x1b[C", cursorReport, "\x1b[1;5R"},
        {"BS from there", "\x1b[?69h\x1b[2;5s\x1b[1;2Habcd\b", cursorReport, "\x1b[1;4R"},
        {"CR from there", "\x1b[?69h\x1b[2;5s\x1b[1;2Habcd\r", cursorReport, "\x1b[1;2R"},
        {"LF from there", "\x1b[?69h\x1b[2;5s\x1b[1;2Habcd\n", cursorReport, "\x1b[2;5R"},
        {"CUD from there", "\x1b[?69h\x1b[2;5s\x1b[1;2Habcd\x1b[B", cursorReport, "\x1b[2;5R"},
        {"HT from there", "\x1b[?69h\x1b[2;5s\x1b[1;2Habcd\t", cursorReport, "\x1b[1;5R"},
        {"a cursor saved there and restored wraps",
         "\x1b[?69h\x1b[2;5s\x1b[1;2Habcd\0337\x1b[5;5H\0338X",
         cursorReport,
         "\x1b[2;3R",
         {{0, " abcd"}, {1, " X"}}},
        {"the alignment pattern resets the region, margins and origin mode",
         "\x1b[5;10r\x1b[?69h\x1b[5;10s\x1b[?6h\x1b#8\x1b[1;78Habcd\x1b[24;1H\033D",
         cursorReport + "\x1b[?6$p",
         "\x1b[24;1R\x1b[?6;2$y",
         {{0, "d" + std::string(79, 'E')}, {23, ""}}},
        {"DECFI in the pending-wrap cell scrolls",
         "\x1b[1;1Hxyz\x1b[1;78Habc\0339",
         cursorReport,
         "\x1b[1;80R",
         {{0, "yz" + spaces(74) + "abc"}}},
    });
}

// With mode 45 and auto-wrap both on, going back from the first column continues at the end of the
// row above, and from the top row on the bottom one. A move that starts in the first cell of the
// region goes to the region's bottom row, while one that starts lower passes out of the region
// upwards. Between the margins the wrap runs from the left margin to the right one.
TEST_F(ReferenceAnswersTest, CursorBackwardAndBackspaceWrapBackAsTheReferenceDoes) {
    const std::string reverse = "\x1b[?45h";
    const std::string region = "\x1b[5;10r";
    const std::string margins = "\x1b[?69h\x1b[10;20s";
    // The order matters: the setup comes first because setting the region or the margins homes the
    // cursor, then the position, then reverse wrap, then a single CUB. back("", 3, 1, 2) gives
    // \x1b[3;1H\x1b[?45h\x1b[2D.
    const auto back = [&](const std::string& setup, int row, int col, int count) {
        return setup + "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H" + reverse +
               "\x1b[" + std::to_string(count) + "D";
    };
    // From row 3, column 5, 170 columns back: 4 reach column 1, 160 cross rows 2 and 1, one goes
    // to row 24, column 80, and 5 more end in column 75. From column 25 with margins 10 to 20, 15
    // steps reach the left margin and 5 more end in column 16 of the row above. CUB from the home
    // position or the region's first cell is expected in column 80 although the counts are 3 and
    // 2, while two backspaces from home do reach column 79.
    check({
        {"CUB onto the row above", "\x1b[1;79Habcd" + reverse + "\x1b[?7h\x1b[4D", cursorReport,
         "\x1b[1;79R"},
        {"CUB two from the first column", back("", 3, 1, 2), cursorReport, "\x1b[2;79R"},
        {"CUB past the top row", back("", 1, 6, 7), cursorReport, "\x1b[24;79R"},
        {"CUB across many rows", back("", 3, 5, 170), cursorReport, "\x1b[24;75R"},
        {"CUB from the home position", back("", 1, 1, 3), cursorReport, "\x1b[24;80R"},
        {"CUB from the region's top row", back(region, 5, 1, 2), cursorReport, "\x1b[10;80R"},
        {"CUB out of the region upwards", back(region, 6, 1, 81), cursorReport, "\x1b[4;80R"},
        {"CUB between the margins", back(margins, 3, 10, 2), cursorReport, "\x1b[2;19R"},
        {"CUB from right of the margins", back(margins, 3, 25, 20), cursorReport, "\x1b[2;16R"},
        {"CUB from left of the margins", back(margins, 3, 5, 2), cursorReport, "\x1b[3;3R"},
        {"CUB without auto-wrap", back("\x1b[?7l", 3, 1, 2), cursorReport, "\x1b[3;1R"},
        {"CUB without reverse wrap", "\x1b[3;1H\x1b[2D", cursorReport, "\x1b[3;1R"},
        {"CUB from a pending wrap",
         "\x1b[1;78Habc\x1b[1DX",
         cursorReport,
         "\x1b[1;80R",
         {{0, spaces(77) + "aXc"}}},
        {"backspace without auto-wrap", "\x1b[2;1H" + reverse + "\x1b[?7l\x08", cursorReport,
         "\x1b[2;1R"},
        {"backspace with auto-wrap back on", reverse + "\x1b[?7l\x1b[?7h\x1b[2;1H\x08",
         cursorReport, "\x1b[1;80R"},
        {"backspace from the home position", "\x1b[1;1H" + reverse + "\x08", cursorReport,
         "\x1b[24;80R"},
        {"backspace from home above the region", region + "\x1b[1;1H" + reverse + "\x08\x08",
         cursorReport, "\x1b[24;79R"},
        {"backspace from the region's top row", region + "\x1b[5;1H" + reverse + "\x08",
         cursorReport, "\x1b[10;80R"},
        {"backspace along a wrapped line",
         "\x1b[1;75Habcdefghij" + reverse + "\x08\x08\x08\x08\x08\x08", cursorReport, "\x1b[1;79R"},
    });
}

// Every mode the engine keeps, set away from its start, with a cursor style and colours; the
// permission to switch to 132 columns, which a full reset leaves as the reference does, aside.
const std::string everyModeSet =
    "\x1b[?1h\x1b[?4h\x1b[?5h\x1b[?6h\x1b[?7l\x1b[?9h\x1b[?12h\x1b[?25l\x1b[?45h"
    "\x1b[?66h\x1b[?69h\x1b[?1002h\x1b[?1004h\x1b[?1016h\x1b[?1007l\x1b[?1243h\x1b[?2004h"
    "\x1b[?2500h\x1b[?2501h\x1b[4h\x1b[8l\x1b[20h\x1b[4 q\x1b]10;rgb:11/22/33\x07"
    "\x1b]11;rgb:44/55/66\x07\x1b]12;rgb:77/88/99\x07\x1b]4;1;rgb:aa/bb/cc\x07";
// The report of each of them, the cursor style and the colours.
const std::string everyModeReport =
    "\x1b[?1$p\x1b[?4$p\x1b[?5$p\x1b[?6$p\x1b[?7$p\x1b[?9$p\x1b[?12$p\x1b[?25$p\x1b[?40$p"
    "\x1b[?45$p\x1b[?66$p\x1b[?69$p\x1b[?1000$p\x1b[?1002$p\x1b[?1003$p\x1b[?1004$p"
    "\x1b[?1005$p\x1b[?1006$p\x1b[?1015$p\x1b[?1016$p\x1b[?1007$p\x1b[?1243$p\x1b[?2004$p"
    "\x1b[?2026$p\x1b[?2500$p\x1b[?2501$p\x1b[4$p\x1b[8$p\x1b[20$p\x1bP$q q\x1b\\"
    "\x1b]10;?\x07\x1b]11;?\x07\x1b]12;?\x07\x1b]4;1;?\x07";

TEST_F(ReferenceAnswersTest, AFullResetPutsEveryModeBack) {
    check({
        {"modes and the cursor style", "\x1b[?45h\x1b[?1004h\x1b[?1016h\x1b[?25l\x1b[4 q\033c",
         "\x1b[?45$p\x1b[?1004$p\x1b[?1016$p\x1b[?25$p\x1bP$q q\x1b\\",
         // The host's style comes back: a blinking block here, where the reference's is steady.
         "\x1b[?45;2$y\x1b[?1004;2$y\x1b[?1016;2$y\x1b[?25;1$y\x1bP1$r1 q\x1b\\"},
        {"the palette", "\x1b]4;1;rgb:aa/bb/cc\x07\033c", "\x1b]4;1;?\x07",
         "\x1b]4;1;rgb:c2c2/3636/2121\x07"},
    });
    // Every mode, the cursor style and the colours answer as in a fresh terminal.
    auto fresh = make(80, 24);
    // Taken from an untouched terminal instead of written out, so the comparison holds for
    // whatever starting values the engine and its host have.
    const std::string start = reply(*fresh, everyModeReport);
    auto t = make(80, 24);
    // The reset comes last, so a mode, style or colour it left changed would make the two strings
    // differ.
    t->feed(everyModeSet + "\033c");
    EXPECT_EQ(reply(*t, everyModeReport), start);
}

// The soft reset resets what the reference's does: the cursor and keypad modes, origin, reverse
// wrap, the margins, insert mode, auto-wrap, a hidden cursor, its blinking and style, the
// palette; the screen, mouse, focus and paste modes, the new line mode and the colours stay.
TEST_F(ReferenceAnswersTest, ASoftResetPutsBackWhatTheReferenceDoes) {
    // Put back does not mean off: auto-wrap and the visible cursor, which the input switched off,
    // answer ;1 again. Modes 5, 20, 1002, 1004, 1016 and 2004 answer ;1 because they were set and
    // stay so, which also shows that the input took effect. The foreground keeps 11/22/33,
    // reported with each pair doubled as 1111/2222/3333.
    check({
        {"after every mode was set", everyModeSet + "\x1b[!p",
         "\x1b[?1$p\x1b[?5$p\x1b[?6$p\x1b[?7$p\x1b[?12$p\x1b[?25$p\x1b[?45$p\x1b[?66$p"
         "\x1b[?69$p\x1b[?1002$p\x1b[?1004$p\x1b[?1016$p\x1b[?2004$p\x1b[4$p\x1b[20$p"
         "\x1bP$q q\x1b\\\x1b]4;1;?\x07\x1b]10;?\x07",
         "\x1b[?1;2$y\x1b[?5;1$y\x1b[?6;2$y\x1b[?7;1$y\x1b[?12;2$y\x1b[?25;1$y\x1b[?45;2$y"
         "\x1b[?66;2$y\x1b[?69;2$y\x1b[?1002;1$y\x1b[?1004;1$y\x1b[?1016;1$y\x1b[?2004;1$y"
         "\x1b[4;2$y\x1b[20;1$y\x1bP1$r1 q\x1b\\\x1b]4;1;rgb:c2c2/3636/2121\x07"
         "\x1b]10;rgb:1111/2222/3333\x07"},
    });
}

// A reply ends as its query ended, with BEL or with ST; every query the engine knows is
// answered, and the modes of the alternate screen and those it does not provide report as the
// reference reports them.
TEST_F(ReferenceAnswersTest, RepliesEndAsTheirQueriesAndEveryQueryIsAnswered) {
    // An empty input queries a terminal in its starting state. Modes 47, 1047 and 1049 follow the
    // screen shown, even when another of them opened it, while 1048 answers ;1 in both states; ;0
    // marks a mode that is not provided. A refused clipboard read still gets a reply, with empty
    // contents.
    check({
        {"background ended by BEL", "", "\x1b]11;?\x07", "\x1b]11;rgb:0000/0000/0000\x07"},
        {"background ended by ST", "", "\x1b]11;?\x1b\\", "\x1b]11;rgb:0000/0000/0000\x1b\\"},
        {"foreground ended by BEL", "\x1b]10;rgb:11/22/33\x07", "\x1b]10;?\x07",
         "\x1b]10;rgb:1111/2222/3333\x07"},
        {"cursor colour ended by BEL", "\x1b]12;rgb:77/88/99\x07", "\x1b]12;?\x07",
         "\x1b]12;rgb:7777/8888/9999\x07"},
        {"a palette entry ended by BEL", "", "\x1b]4;1;?\x07", "\x1b]4;1;rgb:c2c2/3636/2121\x07"},
        {"a palette entry ended by ST", "", "\x1b]4;1;?\x1b\\",
         "\x1b]4;1;rgb:c2c2/3636/2121\x1b\\"},
        {"a refused clipboard read ended by BEL", "", "\x1b]52;c;?\x07", "\x1b]52;c;\x07"},
        {"a refused clipboard read ended by ST", "", "\x1b]52;c;?\x1b\\", "\x1b]52;c;\x1b\\"},
        {"the alternate screen's modes while it is shown", "\x1b[?1049h",
         "\x1b[?1049$p\x1b[?1047$p\x1b[?1048$p\x1b[?47$p",
         "\x1b[?1049;1$y\x1b[?1047;1$y\x1b[?1048;1$y\x1b[?47;1$y"},
        {"shown by 47", "\x1b[?47h", "\x1b[?1049$p\x1b[?1047$p\x1b[?47$p",
         "\x1b[?1049;1$y\x1b[?1047;1$y\x1b[?47;1$y"},
        {"and not shown", "", "\x1b[?1049$p\x1b[?1047$p\x1b[?1048$p\x1b[?47$p",
         "\x1b[?1049;2$y\x1b[?1047;2$y\x1b[?1048;1$y\x1b[?47;2$y"},
        {"a mode not provided", "", "\x1b[?95$p", "\x1b[?95;0$y"},
        // The reference counts its two-pixel border; this text area starts at the corner.
        {"the text area's position", "", "\x1b[13;2t", "\x1b[3;0;0t"},
        {"the window's position", "", "\x1b[13t", "\x1b[3;0;0t"},
        {"tertiary device attributes", "", "\x1b[=c", "\x1bP!|00000000\x1b\\"},
        {"tertiary device attributes with a zero", "", "\x1b[=0c", "\x1bP!|00000000\x1b\\"},
    });
}

// As the reference, and as wcwidth counts them for the programs: a character sequence takes the
// sum of its scalars' widths, a skin-tone modifier two columns of its own, a joiner and a
// selector none, each regional indicator one.
TEST_F(ReferenceAnswersTest, EmojiTakeTheSumOfTheirScalarsWidths) {
    // The reported column is one more than the width printed. The victory hand takes 1, its
    // modifier 2 and x 1, so the report says 5; the family is four times 2, three joiners of 0 and
    // x, 9 columns, so 10. A modifier has cells of its own and can part from its base: the hand
    // fits in column 80, the modifier needs two columns and moves to row 2.
    check({
        {"victory hand", "✌🏽x", cursorReport, "\x1b[1;5R", {{0, "✌🏽x"}}},
        {"index pointing up", "☝🏽x", cursorReport, "\x1b[1;5R", {{0, "☝🏽x"}}},
        {"raised hand", "🖐🏽x", cursorReport, "\x1b[1;5R", {{0, "🖐🏽x"}}},
        {"a base two columns wide", "👍🏽x", cursorReport, "\x1b[1;6R", {{0, "👍🏽x"}}},
        {"the presentation selector", "✌️x", cursorReport, "\x1b[1;3R", {{0, "✌️x"}}},
        {"after other text", "a✌🏽x", cursorReport, "\x1b[1;6R"},
        {"a modifier after no emoji", "A🏽x", cursorReport, "\x1b[1;5R", {{0, "A🏽x"}}},
        {"lone modifiers",
         " 🏽🏽 then A🏽|",
         cursorReport,
         "\x1b[1;16R",
         {{0, " 🏽🏽 then A🏽|"}}},
        {"a family",
         "👨‍👩‍👧‍👦x",
         cursorReport,
         "\x1b[1;10R",
         {{0, "👨‍👩‍👧‍👦x"}}},
        {"a toned sequence",
         "👩🏽‍💻x",
         cursorReport,
         "\x1b[1;8R",
         {{0, "👩🏽‍💻x"}}},
        {"a heart with the selector", "❤️x", cursorReport, "\x1b[1;3R", {{0, "❤️x"}}},
        {"a flag", "🇩🇪x", cursorReport, "\x1b[1;4R", {{0, "🇩🇪x"}}},
        {"a keycap", "1️⃣x", cursorReport, "\x1b[1;3R", {{0, "1️⃣x"}}},
        {"in the last column the modifier wraps",
         "\x1b[1;80H✌🏽",
         cursorReport,
         "\x1b[2;3R",
         {{0, std::string(79, ' ') + "✌"}, {1, "🏽"}}},
        {"wrapped onto the next row",
         "\x1b[1;80Hx✌🏽",
         cursorReport,
         "\x1b[2;4R",
         {{1, "✌🏽"}}},
    });
}

}  // namespace
