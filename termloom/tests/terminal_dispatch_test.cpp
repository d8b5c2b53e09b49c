/*
 * Feeds raw escape sequences into a terminal and checks the state they leave behind: screen text,
 * mode flags, line rendering, text direction, erase attributes, delegate events and log entries.
 * Tests build their terminal with make() from the fixture, push bytes through feed(), then read
 * the result from the terminal, its buffers or the delegate. Within one terminal the state carries
 * over from feed to feed, so the order of steps matters wherever a test feeds more than once.
 * Table-driven tests build a new terminal per case instead.
 */
#include <gtest/gtest.h>

#include "corvane/platform/log.hpp"
#include "terminal_fixture.hpp"

using namespace corvane;
using namespace corvane::termloom;
using corvane::termloom::testing::TerminalFixture;

namespace {

struct TerminalDispatchTest : ::testing::Test, TerminalFixture {};

TEST_F(TerminalDispatchTest, CharacterSetsDesignateAndShift) {
    struct Case {
        const char* input;
        const char* row;
    };
    for (const Case& c : std::vector<Case>{
             {"\x1b(0qx\x1b(Bqx", "\u2500\u2502qx"},
             // G1 through SO, back to G0 through SI.
             {"\x1b)0q\x0eq\x0fq", "q\u2500q"},
             // LS2 and LS3 invoke G2 and G3; ESC ~ invokes G1.
             {"\x1b*0\x1bnq\x1b(B\x1b+0\x1boq\x1b~q", "\u2500\u2500q"},
             // ESC % G goes back to the default set at level 0.
             {"\x1b(0\x1b%Gq", "q"},
             // A designator that names no set is not a designation.
             {"\x1b(0\x1b(Xq", "\u2500"},
             // The cursor save keeps the set in use.
             {"\x1b(0\x1b"
              "7\x1b(B\x1b"
              "8q",
              "\u2500"},
         }) {
        // A terminal per case keeps a set designated by one row from leaking into the next. The
        // row is ten columns wide but the expected strings are shorter, so the comparison relies
        // on screenText() leaving out trailing blanks.
        auto t = make(10, 2);
        t->feed(c.input);
        EXPECT_EQ(t->screenText()[0], c.row) << c.input;
    }
}

TEST_F(TerminalDispatchTest, EscAndCsiControlsReachTheirState) {
    auto t = make(80, 4);
    t->feed("\x1b=");
    EXPECT_TRUE(t->applicationKeypad);
    t->feed("\x1b>");
    EXPECT_FALSE(t->applicationKeypad);
    t->feed("\x1b[>1s");
    EXPECT_TRUE(t->mouseShiftCapture);
    // The flag is already true here, so this checks that parameter 5 does not clear it; leaving
    // the parameter out, as below, does.
    t->feed("\x1b[>5s");
    EXPECT_TRUE(t->mouseShiftCapture);
    t->feed("\x1b[>s");
    EXPECT_FALSE(t->mouseShiftCapture);
    t->feed("\x1b[>0;2t");
    EXPECT_TRUE(t->xtermTitleSetHex);
    EXPECT_TRUE(t->xtermTitleSetUtf);
    EXPECT_FALSE(t->xtermTitleQueryHex);
    // Resets feature 0 alone: the hex flag drops while the UTF flag, set by the 2 above, must
    // survive.
    t->feed("\x1b[>0T");
    EXPECT_FALSE(t->xtermTitleSetHex);
    EXPECT_TRUE(t->xtermTitleSetUtf);
    // 99 tabs overshoot the 80 columns, so the cursor stops at the last one, index 79.
    t->feed("\x1b[1;1H\x1b[99I");
    EXPECT_EQ(t->buffer().x(), 79);
    // A count of 0 acts as 1: from column 0 the cursor reaches the first tab stop, at 8.
    t->feed("\x1b[1;1H\x1b[0I");
    EXPECT_EQ(t->buffer().x(), 8);
    // Row 3 of the sequence is index 2 in getLine(). The cursor stays there, so the next two
    // sequences change the same line.
    t->feed("\x1b[3;1H\x1b#6");
    EXPECT_EQ(t->getLine(2)->renderMode, BufferLine::RenderLineMode::doubleWidth);
    t->feed("\x1b#3");
    EXPECT_EQ(t->getLine(2)->renderMode, BufferLine::RenderLineMode::doubledTop);
    t->feed("\x1b#5");
    EXPECT_EQ(t->getLine(2)->renderMode, BufferLine::RenderLineMode::single);
}

TEST_F(TerminalDispatchTest, PresentationDirectionAndCharacterPath) {
    struct Case {
        const char* input;
        BidiDirection direction;
    };
    for (const Case& c : std::vector<Case>{{"\x1b[3 S", BidiDirection::rightToLeft},
                                           {"\x1b[3 S\x1b[ S", BidiDirection::leftToRight},
                                           {"\x1b[3 S\x1b[1 S", BidiDirection::rightToLeft},
                                           {"\x1b[2 k", BidiDirection::rightToLeft},
                                           {"\x1b[2 k\x1b[3 k", BidiDirection::rightToLeft},
                                           {"\x1b[2 k\x1b[0 k", BidiDirection::leftToRight}}) {
        auto t = make(10, 3);
        t->feed(c.input);
        EXPECT_EQ(t->currentBidiState.fallbackDirection, c.direction) << c.input;
        // The alternate buffer is never activated here, yet its default must follow the new
        // direction.
        EXPECT_EQ(t->altBuffer().defaultBidiState.fallbackDirection, c.direction) << c.input;
        // The cursor stood at a paragraph start: its row takes the new direction.
        EXPECT_EQ(t->getLine(0)->bidiState().fallbackDirection, c.direction) << c.input;
    }
}

TEST_F(TerminalDispatchTest, TitlesAndRegisteredOscHandlers) {
    auto t = make();
    delegate->events.clear();
    // OSC 0 is expected to report a title but no icon event, and the lone byte 0xff, which is not
    // valid UTF-8, an empty title. Both terminators, BEL and ESC \, are covered.
    t->feed("\x1b]0;zero\x07\x1b]1;icon\x07\x1b]2;two\x1b\\\x1b]2;\xff\x07");
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"title:zero", "icon:icon", "title:two", "title:"}));
    EXPECT_EQ(t->iconTitle, "icon");
    std::string clipboard;
    // The handler receives what follows "52;", with the base64 part still encoded.
    t->registerOscHandler(52, [&](ByteView data) { clipboard.assign(data.begin(), data.end()); });
    t->feed("\x1b]52;c;aGk=\x07");
    EXPECT_EQ(clipboard, "c;aGk=");
}

TEST_F(TerminalDispatchTest, UnknownSequencesGoToTheFallbacksAndTheLog) {
    log::CaptureSink capture;
    auto t = make(10, 3);
    t->silentLog = false;
    for (const char* input : {"\x1b#9", "\x1b(X", "\x1b]3;x\x07", "\x1b]1000;x\x07", "\x1b[1$w"})
        t->feed(input);
    std::vector<std::string> messages;
    for (const auto& entry : capture.entries())
        messages.push_back(entry.message);
    // One message per input. The row checked next stays empty, so no byte of a rejected sequence,
    // such as the X, may be printed.
    EXPECT_EQ(messages.size(), 5u);
    EXPECT_EQ(t->screenText()[0], "");
    // Sequences that are handled without a log line.
    capture.clear();
    t->feed("\x1b]8;;http://x\x07\x1b]133;A\x07\x1b[1;1;2;2z");
    EXPECT_TRUE(capture.entries().empty());
}

TEST_F(TerminalDispatchTest, ScrolledInLinesTakeTheEraseAttribute) {
    auto t = make(4, 2);
    t->feed("\x1b[44;1m\n\n\n");
    const BufferLine& line = *t->getLine(1);
    // Only the background carries over: SGR 44 gives palette index 4, while the bold from SGR 1
    // must be absent.
    Attribute erase = Attribute::plain();
    erase.bg = AttributeColor::ansi256(4);
    EXPECT_EQ(t->buffer().attributeOf(line[0]), erase);
    // So do lines scrolled into a region that starts below the top.
    t->feed("\x1b[2;2r\x1b[2;1H\x1b[45m\n");
    // The region is row 2 alone, so a single line feed there replaces that row, and its background
    // changes from 4 to 5.
    erase.bg = AttributeColor::ansi256(5);
    EXPECT_EQ(t->buffer().attributeOf((*t->getLine(1))[0]), erase);
}

// A full reset keeps the size and shows a hidden cursor again, as the reference does.
TEST_F(TerminalDispatchTest, FullResetKeepsTheSizeAndShowsTheCursor) {
    auto t = make(20, 5);
    // The text goes to the normal buffer before the switch to the alternate one, so the empty row
    // expected later shows that the reset clears the normal buffer too.
    t->feed("text\x1b[?1049h\x1b[?25l\x1b[?6h\x1b[31m");
    delegate->events.clear();
    // The literal is split because c is a hex digit and would otherwise be read as part of the
    // \x1b escape.
    t->feed(
        "\x1b"
        "c");
    EXPECT_EQ(t->screenText()[0], "");
    EXPECT_FALSE(t->isCurrentBufferAlternate());
    EXPECT_FALSE(t->cursorHidden);
    EXPECT_FALSE(t->originMode);
    EXPECT_EQ(t->currentAttribute(), Attribute::plain());
    EXPECT_EQ(t->cols(), 20);
    EXPECT_EQ(t->options().rows, 5);
    // The vectors are compared whole, so the order of the three events counts as well as their
    // presence.
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"mouseModeChanged", "showCursor", "bufferActivated"}));
}

}  // namespace
