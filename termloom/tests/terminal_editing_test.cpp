#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/termloom/terminal.hpp"

using namespace corvane;
using namespace corvane::termloom;

namespace {

struct NullDelegate : TerminalDelegate {
    void send(Terminal&, ByteView) override {}
};

// A 10x4 screen filled with distinct text; the cursor is left pending at the end of row 3.
constexpr const char* filled =
    "\x1b[1;1Habcdefghij\x1b[2;1Hklmnopqrst\x1b[3;1Huvwxyz0123\x1b[4;1H456789ABCD";

struct EditingCase {
    const char* input;
    std::vector<std::string> screen;  // empty: the filled screen unchanged
    std::string cursor;
    bool margins = false;  // left/right margin mode on before the input
    bool origin = false;
};

struct TerminalEditingTest : ::testing::Test {
    std::shared_ptr<NullDelegate> delegate = std::make_shared<NullDelegate>();
    std::unique_ptr<Terminal> make() {
        TerminalOptions options;
        options.cols = 10;
        options.rows = 4;
        auto t = std::make_unique<Terminal>(delegate, options);
        t->feed(filled);
        return t;
    }
    void check(const std::vector<EditingCase>& cases) {
        const std::vector<std::string> unchanged{"abcdefghij", "klmnopqrst", "uvwxyz0123",
                                                 "456789ABCD"};
        for (const EditingCase& c : cases) {
            auto t = make();
            t->marginMode = t->normalBuffer().marginMode = c.margins;
            t->originMode = c.origin;
            t->feed(std::string_view(c.input));
            SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
            EXPECT_EQ(t->screenText(), c.screen.empty() ? unchanged : c.screen);
            EXPECT_EQ(std::to_string(t->buffer().x()) + "," + std::to_string(t->buffer().y()),
                      c.cursor);
        }
    }
};

TEST_F(TerminalEditingTest, CursorMovementClampsToScreenRegionAndMargins) {
    check({
        {"\x1b[2;3H", {}, "2,1"},
        {"\x1b[2;3H\x1b[5A", {}, "2,0"},
        {"\x1b[2;3H\x1b[9B", {}, "2,3"},
        {"\x1b[2;3H\x1b[3C", {}, "5,1"},
        {"\x1b[2;3H\x1b[20C", {}, "9,1"},
        {"\x1b[2;3H\x1b[9D", {}, "0,1"},
        {"\x1b[2;3H\x1b[E", {}, "0,2"},
        {"\x1b[3;5H\x1b[2F", {}, "0,0"},
        {"\x1b[5G", {}, "4,3"},
        {"\x1b[99G", {}, "9,3"},
        {"\x1b[3`", {}, "2,3"},
        {"\x1b[1;1H\x1b[2a", {}, "2,0"},
        {"\x1b[1;4H\x1b[3d", {}, "3,2"},
        {"\x1b[1;1H\x1b[2e", {}, "0,2"},
        {"\x1b[99;99f", {}, "9,3"},
        // From the pending-wrap column, CUD and VPR come back onto the last column.
        {"\x1b[B", {}, "9,3"},
        {"\x1b[e", {}, "9,3"},
        // CUU stops at the region top from inside or below it, at row 0 from above it.
        {"\x1b[2;3r\x1b[4;1H\x1b[9A", {}, "0,1"},
        {"\x1b[3;4r\x1b[2;1H\x1b[9A", {}, "0,0"},
        {"\x1b[1;2r\x1b[3;1H\x1b[9B", {}, "0,3"},
        {"\x1b[1;2r\x1b[1;1H\x1b[9B", {}, "0,1"},
        // Origin mode: CUP and HVP stay in the region.
        {"\x1b[2;3r\x1b[9;1H", {}, "0,2", false, true},
        {"\x1b[2;3r\x1b[9;1f", {}, "0,2", false, true},
        {"\x1b[?69h\x1b[3;5s\x1b[1;1H", {}, "2,0", true, true},
        // With margins, CHA counts from the left margin in origin mode and CUF/CUB stop there.
        {"\x1b[3;5s\x1b[2G", {}, "3,3", true, true},
        {"\x1b[3;5s\x1b[1;3H\x1b[9C", {}, "4,0", true},
        {"\x1b[3;5s\x1b[1;7H\x1b[9C", {}, "9,0", true},
        {"\x1b[3;5s\x1b[1;4H\x1b[9D", {}, "2,0", true},
        {"\x1b[3;5s\x1b[1;2H\x1b[9D", {}, "0,0", true},
    });
}

TEST_F(TerminalEditingTest, TabStopsSetClearAndStepBothWays) {
    check({
        {"\x1b[1;1H\t", {}, "8,0"},
        {"\x1b[1;1H\x1b[2I", {}, "9,0"},
        {"\x1b[1;4H\x1bH\x1b[1;1H\t", {}, "3,0"},
        {"\x1b[1;4H\x1bH\x1b[1;1H\x1b[3g\t", {}, "9,0"},
        {"\x1b[1;9H\x1b[g\x1b[1;1H\t", {}, "9,0"},
        {"\x1b[1;9H\x1b[2g\x1b[1;1H\t", {}, "8,0"},
        {"\x1b[1;10H\x1b[Z", {}, "8,0"},
        {"\x1b[1;10H\x1b[2Z", {}, "0,0"},
    });
}

TEST_F(TerminalEditingTest, EraseInsertDeleteAndRepeat) {
    const std::string r1 = "klmnopqrst", r2 = "uvwxyz0123", r3 = "456789ABCD";
    check({
        {"\x1b[1;4H\x1b[K", {"abc", r1, r2, r3}, "3,0"},
        {"\x1b[1;4H\x1b[1K", {"    efghij", r1, r2, r3}, "3,0"},
        {"\x1b[1;4H\x1b[2K", {"", r1, r2, r3}, "3,0"},
        {"\x1b[1;4H\x1b[5K", {}, "3,0"},
        {"\x1b[2;4H\x1b[J", {"abcdefghij", "klm", "", ""}, "3,1"},
        {"\x1b[2;4H\x1b[1J", {"", "    opqrst", r2, r3}, "3,1"},
        {"\x1b[2;4H\x1b[2J", {"", "", "", ""}, "3,1"},
        {"\x1b[1;4H\x1b[2X", {"abc  fghij", r1, r2, r3}, "3,0"},
        {"\x1b[1;9H\x1b[9X", {"abcdefgh", r1, r2, r3}, "8,0"},
        {"\x1b[1;4H\x1b[2@", {"abc  defgh", r1, r2, r3}, "3,0"},
        {"\x1b[1;4H\x1b[99@", {"abc", r1, r2, r3}, "3,0"},
        {"\x1b[1;4H\x1b[2P", {"abcfghij", r1, r2, r3}, "3,0"},
        {"\x1b[P", {}, "10,3"},
        {"\x1b[2;5s\x1b[1;3H\x1b[@", {"ab cdfghij", r1, r2, r3}, "2,0", true},
        {"\x1b[2;5s\x1b[1;3H\x1b[P", {"abde fghij", r1, r2, r3}, "2,0", true},
        {"\x1b[2;5s\x1b[1;7H\x1b[P", {}, "6,0", true},
        {"\x1b[3;1H\x1b[2KX\x1b[3b", {"abcdefghij", r1, "XXXX", r3}, "4,2"},
        {"\x1b[3;1H\x1b[3b", {"abcdefghij", r1, "   xyz0123", r3}, "3,2"},
        {"\x1b#8", {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}, "0,0"},
        // The alignment pattern also resets the region and origin mode: home is the corner.
        {"\x1b[2;3r\x1b#8",
         {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"},
         "0,0",
         false,
         true},
        // REP wraps like printing does.
        {"\x1b[?7h\x1b[3;9H\x1b[3b", {"abcdefghij", r1, "uvwxyz0111", "156789ABCD"}, "1,3"},
    });
}

TEST_F(TerminalEditingTest, RepeatCopiesThePrecedingCellAttribute) {
    auto t = make();
    Attribute inverted = Attribute::plain();
    inverted.bg = Attribute::Color::defaultInvertedColor();
    t->feed("\x1b[1;1H");
    t->setCurrentAttribute(inverted);
    t->feed("X");
    t->setCurrentAttribute(Attribute::plain());
    t->feed("\x1b[2b");
    const BufferLine& line = *t->getLine(0);
    EXPECT_EQ(t->screenText()[0], "XXXdefghij");
    EXPECT_EQ(line[2].attributeId, line[0].attributeId);
    EXPECT_NE(line[2].attributeId, line[3].attributeId);
}

TEST_F(TerminalEditingTest, ScrollRegionsIndexAndLineInsertion) {
    const std::string r0 = "abcdefghij", r1 = "klmnopqrst", r2 = "uvwxyz0123", r3 = "456789ABCD";
    check({
        {"\x1b[2;3r\x1b[3;1H\n", {r0, r2, "", r3}, "0,2"},
        // A one-row region is refused; the old region stays and the cursor goes home.
        {"\x1b[2;3r\x1b[3;3r", {}, "0,0"},
        {"\x1b[2;3r\x1b[3;3r\x1b[3;1H\n", {r0, r2, "", r3}, "0,2"},
        {"\x1b[2;3r\x1b[2;1H\x1bM", {r0, "", r1, r3}, "0,1"},
        {"\x1b[2;3r\x1b[1;1H\x1bM", {}, "0,0"},
        {"\x1b[2;3r\x1b[3;1H\x1bM", {}, "0,1"},
        {"\x1b[2S", {r2, r3, "", ""}, "10,3"},
        {"\x1b[99S", {"", "", "", ""}, "10,3"},
        {"\x1b[T", {"", r0, r1, r2}, "10,3"},
        {"\x1b[2;3r\x1b[S", {r0, r2, "", r3}, "0,0"},
        {"\x1b[2;3r\x1b[T", {r0, "", r1, r3}, "0,0"},
        {"\x1b[2;1H\x1b[L", {r0, "", r1, r2}, "0,1"},
        {"\x1b[1;2r\x1b[4;1H\x1b[L", {}, "0,3"},
        {"\x1b[2;1H\x1b[2M", {r0, r3, "", ""}, "0,1"},
        {"\x1b[1;3r\x1b[1;1H\x1b[M", {r1, r2, "", r3}, "0,0"},
        {"\x1b[1;3r\x1b[4;1H\x1b[M", {}, "0,3"},
        // Margins: only the columns between them move.
        {"\x1b[3;5s\x1b[S", {"abmnofghij", "klwxypqrst", "uv678z0123", "45   9ABCD"}, "10,3", true},
        {"\x1b[3;5s\x1b[T", {"ab   fghij", "klcdepqrst", "uvmnoz0123", "45wxy9ABCD"}, "10,3", true},
        {"\x1b[3;5s\x1b[1;3H\x1bM",
         {"ab   fghij", "klcdepqrst", "uvmnoz0123", "45wxy9ABCD"},
         "2,0",
         true},
        {"\x1b[3;5s\x1b[1;1H\x1bM", {}, "0,0", true},
        {"\x1b[3;5s\x1b[2;3H\x1b[L", {r0, "kl   pqrst", "uvmnoz0123", "45wxy9ABCD"}, "2,1", true},
        {"\x1b[3;5s\x1b[2;3H\x1b[M", {r0, "klwxypqrst", "uv678z0123", "45   9ABCD"}, "2,1", true},
        {"\x1b[3;5s\x1b[2;1H\x1b[M", {}, "0,1", true},
        // Without margin mode "CSI s" saves the cursor and "CSI u" restores it.
        {"\x1b[2;3H\x1b[s\x1b[4;1H\x1b[u", {}, "2,1"},
    });
}

// Everything a row carries, its attributes by value: two rows that read the same are alike.
std::string describe(const Buffer& buffer, const BufferLine& line) {
    const auto cell = [&](const CharData& c) {
        return std::to_string(c.code) + "/" + std::to_string(c.width) + "/" +
               std::to_string(c.payload) + "/" + std::to_string(c.semanticContentCode) + "/" +
               buffer.attributeOf(c).toSgr();
    };
    std::string out = "count " + std::to_string(line.count()) + " cells";
    for (std::int64_t i = 0; i < line.capacity(); ++i)
        out += " " + cell(line.data()[i]);
    const BidiPresentationState& bidi = line.bidiState();
    out += " fill " + cell(line.fillCharacter()) + " wrapped " + std::to_string(line.isWrapped()) +
           " bidi " + std::to_string(bidi.hash()) + " mode " +
           std::to_string(static_cast<int>(line.renderMode)) + " images " +
           std::to_string(line.images().size()) + " marks " +
           std::to_string(line.semanticMarks().size()) + " group " +
           std::to_string(line.semanticHardContinuationGroup.value_or(0)) + " owned " +
           std::to_string(line.owningBuffer() == &buffer);
    return out;
}

// Rows that scrolling, line insertion and deletion push out of the range come back blank, as
// new rows are: nothing of the row before stays, whatever its width. A row that something else
// holds is left to its holder unchanged.
TEST_F(TerminalEditingTest, RowsPushedOutComeBackAsNewBlankRows) {
    struct DropCase {
        const char* input;
        std::vector<std::int64_t> dropped;  // screen rows pushed out
        std::vector<std::int64_t> vacated;  // screen rows that come back blank
        bool pen;                           // blank with the pen's background, else plain
    };
    const std::vector<DropCase> cases{
        {"\x1b[2;3r\x1b[2;1H\x1bM", {2}, {1}, true},
        {"\x1b[2;1H\x1b[L", {3}, {1}, true},
        {"\x1b[2;1H\x1b[2M", {1, 2}, {2, 3}, true},
        {"\x1b[2S", {0, 1}, {2, 3}, false},
        {"\x1b[T", {3}, {0}, false},
        {"\x1b[2;3r\x1b[3;1H\n", {1}, {2}, true},
    };
    for (const DropCase& c : cases) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(::testing::PrintToString(std::string(c.input)) +
                         (held ? " held" : " not held"));
            auto t = make();
            Buffer& buffer = t->buffer();
            auto& lines = buffer.lines();
            const auto row = [&](std::int64_t screenRow) {
                return lines.peek(buffer.yBase() + screenRow).get();
            };
            // Rows of 10, 13, 10 and 6 cells, each with all the state a row can carry.
            for (std::int64_t r = 0; r < 4; ++r) {
                BufferLine& line = *row(r);
                if (r % 2 == 1) line.resize(r == 1 ? 13 : 6, CharData::Null);
                line.setWrapped(true);
                line.renderMode = BufferLine::RenderLineMode::doubleWidth;
                line.setBidiState(
                    {BidiSupportMode::explicit_, false, BidiDirection::rightToLeft, true});
                line.setSemanticMark(SemanticPromptKind::initial, 1, 5);
                line.semanticHardContinuationGroup = 5;
                buffer.attachImage(std::make_shared<TerminalImage>(), buffer.yBase() + r);
            }
            std::vector<BufferLinePtr> holders;
            std::vector<const BufferLine*> dropped;
            std::vector<std::string> before;
            for (std::int64_t r : c.dropped) {
                dropped.push_back(row(r));
                before.push_back(describe(buffer, *row(r)));
                if (held) holders.push_back(lines.peek(buffer.yBase() + r));
            }

            t->feed("\x1b[44m");
            t->feed(std::string_view(c.input));

            Attribute blank;
            if (c.pen) blank.bg = Attribute::Color::ansi256(4);
            const std::string fresh =
                describe(buffer, *buffer.getBlankLine(buffer.attributes().intern(blank)));
            std::vector<const BufferLine*> vacated;
            for (std::int64_t r : c.vacated) {
                vacated.push_back(row(r));
                EXPECT_EQ(describe(buffer, *row(r)), fresh) << "row " << r;
            }
            // Unheld rows are the ones cleared in place; held rows keep what they had.
            if (held) {
                for (std::size_t i = 0; i < holders.size(); ++i)
                    EXPECT_EQ(describe(buffer, *holders[i]), before[i]);
                for (const BufferLine* line : vacated)
                    EXPECT_EQ(std::count(dropped.begin(), dropped.end(), line), 0);
            } else {
                std::sort(dropped.begin(), dropped.end());
                std::sort(vacated.begin(), vacated.end());
                EXPECT_EQ(vacated, dropped);
            }
            std::int64_t withImages = 0;
            for (std::int64_t i = 0; i < lines.count(); ++i)
                withImages += lines.peek(i) && lines.peek(i)->hasImages();
            EXPECT_EQ(buffer.linesWithImagesCount(), withImages);
        }
    }
}

TEST_F(TerminalEditingTest, ColumnInsertDeleteAndIndexWithinMargins) {
    const std::string r0 = "abcdefghij", r1 = "klmnopqrst", r2 = "uvwxyz0123", r3 = "456789ABCD";
    check({
        {"\x1b[1;3H\x1b[2'}", {"ab  cdefgh", "kl  mnopqr", "uv  wxyz01", "45  6789AB"}, "2,0"},
        // DECIC works on the whole region wherever the cursor row is; DECDC needs it inside.
        {"\x1b[2;3r\x1b[1;3H\x1b['}", {r0, "kl mnopqrs", "uv wxyz012", r3}, "2,0"},
        {"\x1b[1;3H\x1b[2'~", {"abefghij", "klopqrst", "uvyz0123", "4589ABCD"}, "2,0"},
        {"\x1b[2;3r\x1b[1;3H\x1b['~", {}, "2,0"},
        {"\x1b[1;3H\x1b[2#}", {}, "2,0"},
        // DECBI at the left margin opens a column there; DECFI at the right margin closes one
        // at the left margin.
        {"\x1b[3;5s\x1b[1;3H\x1b"
         "6",
         {"ab cdfghij", "kl mnpqrst", "uv wxz0123", "45 679ABCD"},
         "2,0",
         true},
        {"\x1b[3;5s\x1b[1;5H\x1b"
         "9",
         {"abde fghij", "klno pqrst", "uvxy z0123", "4578 9ABCD"},
         "4,0",
         true},
        {"\x1b[1;2H\x1b"
         "6",
         {},
         "0,0"},
        {"\x1b[1;1H\x1b"
         "9",
         {},
         "1,0"},
        // IND and line feed at the bottom do nothing outside the margins and scroll only the
        // columns between them inside.
        {"\x1b[3;5s\x1b[4;8H\x1b"
         "D",
         {},
         "7,3",
         true},
        {"\x1b[3;5s\x1b[4;8H\n", {}, "7,3", true},
        {"\x1b[3;5s\x1b[4;3H\x1b"
         "D",
         {"abmnofghij", "klwxypqrst", "uv678z0123", "45   9ABCD"},
         "2,3",
         true},
        {"\x1b[2;5H\x1b"
         "E",
         {},
         "0,2"},
        {"\x1b[2;5H\x1b"
         "D",
         {},
         "4,2"},
        {"\x1b[4;5H\x1b"
         "D",
         {r1, r2, r3, ""},
         "4,3"},
    });
}

TEST_F(TerminalEditingTest, ColumnCommandsMovePromptMarksWithTheCells) {
    struct EditingCase {
        const char* input;
        std::int64_t column;
    };
    for (const EditingCase& c : std::vector<EditingCase>{{"\x1b[1;3H\x1b[2'}", 7},
                                                         {"\x1b[1;3H\x1b[2'~", 3},
                                                         {"\x1b[?69h\x1b[3;9s\x1b[1;3H\x1b"
                                                          "6",
                                                          6},
                                                         {"\x1b[1;3H\x1b[2@", 7}}) {
        auto t = make();
        t->getLine(0)->setSemanticMark(SemanticPromptKind::initial, 5, 1);
        t->feed(c.input);
        ASSERT_EQ(t->getLine(0)->semanticMarks().size(), 1u) << c.input;
        EXPECT_EQ(t->getLine(0)->semanticMarks()[0].column, c.column) << c.input;
    }
}

TEST_F(TerminalEditingTest, CursorStyleChangesOnlyOnANewValidStyle) {
    struct StyleDelegate : NullDelegate {
        std::vector<CursorStyle> changes;
        void cursorStyleChanged(Terminal&, CursorStyle style) override { changes.push_back(style); }
    };
    auto styles = std::make_shared<StyleDelegate>();
    TerminalOptions options;
    Terminal t(styles, options);
    t.feed("\x1b[1 q\x1b[6 q\x1b[6 q\x1b[7 q\x1b[2q\x1b[ q");
    EXPECT_EQ(styles->changes,
              (std::vector<CursorStyle>{CursorStyle::steadyBar, CursorStyle::blinkBlock}));
    EXPECT_EQ(t.options().cursorStyle, CursorStyle::blinkBlock);
}

TEST_F(TerminalEditingTest, ShortRestoredLineIsNeverIndexedPastItsEnd) {
    auto t = make();
    // A line of no cells, as a restored or composed line can be.
    t->buffer().lines().set(t->buffer().yBase() + 1, std::make_shared<BufferLine>(0, std::nullopt));
    t->feed("\x1b[2;5H\x1b[K\x1b[1K\x1b[2X\x1b[3@\x1b[3P\x1b[2b\x1b[1J");
    EXPECT_EQ(t->screenText(), (std::vector<std::string>{"", "", "uvwxyz0123", "456789ABCD"}));
    EXPECT_EQ(t->buffer().x(), 6);
}

}  // namespace
