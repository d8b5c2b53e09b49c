/*
 * Feeds escape sequences that set, reset, save and restore modes to a terminal and checks what
 * they leave behind: public flags, screen text, cursor, width, replies and delegate calls. Tests
 * driven by a table build a new terminal for each row, so modes left on by one row can't reach the
 * next. The terminals of one test share a single recording delegate, whose events pile up. Tests
 * that compare the event list therefore clear it right before the step they check, while replies
 * are cleared by the helper that reads them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "corvane/platform/log.hpp"
#include "terminal_fixture.hpp"

using namespace corvane;
using namespace corvane::termloom;
using corvane::termloom::testing::TerminalFixture;

namespace {

struct TerminalModesTest : ::testing::Test, TerminalFixture {};

TEST_F(TerminalModesTest, SetAndResetSwitchTheirFlags) {
    // `on` is expected to be true after `set` and false after `reset`, both fed to the same
    // terminal.
    struct Case {
        const char* set;
        const char* reset;
        std::function<bool(Terminal&)> on;
    };
    // A reset need not carry the number that was set: among the mouse rows, 1000 is undone by 9,
    // 1003 by 1000 and 1006 by 1015. The 1007 row resets first, so its `h` has to turn the mode on
    // whatever the initial value is.
    const std::vector<Case> cases{
        {"\x1b[?1h", "\x1b[?1l", [](Terminal& t) { return t.applicationCursor; }},
        {"\x1b[?4h", "\x1b[?4l", [](Terminal& t) { return t.smoothScroll; }},
        {"\x1b[?5h", "\x1b[?5l", [](Terminal& t) { return t.reverseColors; }},
        {"\x1b[?6h", "\x1b[?6l", [](Terminal& t) { return t.originMode; }},
        {"\x1b[?12h", "\x1b[?12l", [](Terminal& t) { return t.cursorBlink; }},
        {"\x1b[?40h", "\x1b[?40l", [](Terminal& t) { return t.allow80To132; }},
        {"\x1b[?66h", "\x1b[?66l", [](Terminal& t) { return t.applicationKeypad; }},
        {"\x1b[?1004h", "\x1b[?1004l", [](Terminal& t) { return t.sendFocus; }},
        {"\x1b[?1243h", "\x1b[?1243l", [](Terminal& t) { return t.bidiArrowKeySwap; }},
        {"\x1b[?2004h", "\x1b[?2004l", [](Terminal& t) { return t.bracketedPasteMode; }},
        {"\x1b[20h", "\x1b[20l", [](Terminal& t) { return t.lineFeedMode; }},
        {"\x1b[?2500h", "\x1b[?2500l", [](Terminal& t) { return t.currentBidiState.boxMirroring; }},
        {"\x1b[?1007l\x1b[?1007h", "\x1b[?1007l",
         [](Terminal& t) { return t.alternateScrollMode; }},
        {"\x1b[?7h", "\x1b[?7l",
         [](Terminal& t) {
             // The terminal and both of its buffers each hold this flag, so setting the mode has
             // to reach all three, including the buffer that isn't on screen.
             return t.wraparound && t.normalBuffer().wraparound && t.altBuffer().wraparound;
         }},
        {"\x1b[?69h", "\x1b[?69l",
         [](Terminal& t) {
             return t.marginMode && t.normalBuffer().marginMode && t.altBuffer().marginMode;
         }},
        {"\x1b[4h", "\x1b[4l",
         [](Terminal& t) {
             return t.insertMode && t.normalBuffer().insertMode && t.altBuffer().insertMode;
         }},
        {"\x1b[?1000h", "\x1b[?9l", [](Terminal& t) { return t.mouseMode == MouseMode::vt200; }},
        {"\x1b[?1003h", "\x1b[?1000l",
         [](Terminal& t) { return t.mouseMode == MouseMode::anyEvent; }},
        {"\x1b[?1006h", "\x1b[?1015l",
         [](Terminal& t) { return t.mouseProtocol == MouseProtocolEncoding::sgr; }},
        {"\x1b[?1016h", "\x1b[?1005l",
         [](Terminal& t) { return t.mouseProtocol == MouseProtocolEncoding::sgrPixel; }},
        // Several modes in one sequence.
        {"\x1b[?1;6h", "\x1b[?1;6l",
         [](Terminal& t) { return t.applicationCursor && t.originMode; }},
    };
    for (const auto& c : cases) {
        auto t = make();
        t->feed(c.set);
        EXPECT_TRUE(c.on(*t)) << c.set;
        t->feed(c.reset);
        EXPECT_FALSE(c.on(*t)) << c.reset;
    }
}

TEST_F(TerminalModesTest, ReverseWraparoundActsOnlyWhileAutoWrapIsOn) {
    auto t = make();
    // The cursor starts at row 2, column 1, the only kind of place where backspace could step back
    // to the row above.
    t->feed("\x1b[?7l\x1b[?45h\x1b[2;1H\x08");
    EXPECT_TRUE(t->reverseWraparound) << "the mode is kept while auto-wrap is off";
    EXPECT_EQ(reply(*t, "\x1b[6n"), "\x1b[2;1R") << "but backspace does not wrap";
    // Mode 45 isn't sent again, so the step from 2;1 to 1;80 also proves that it was remembered.
    // Column 80 is the default width of `make`.
    t->feed("\x1b[?7h\x08");
    EXPECT_EQ(reply(*t, "\x1b[6n"), "\x1b[1;80R");
}

TEST_F(TerminalModesTest, AlternateScreenShowsTheCursorAndRestoresTheSavedOne) {
    auto t = make(10, 4);
    t->feed("main\x1b[2;3H\x1b[?25l");
    delegate->events.clear();
    t->feed("\x1b[?1049h");
    EXPECT_TRUE(t->isCurrentBufferAlternate());
    EXPECT_FALSE(t->cursorHidden);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"showCursor", "bufferActivated"}));
    // Moves the cursor away on the alternate screen, so that 2,1 below can only come from the
    // position saved on entry (row 3, column 2 counted as x 2, y 1).
    t->feed("\x1b[Halt\x1b[4;9H");
    t->feed("\x1b[?1049l");
    EXPECT_FALSE(t->isCurrentBufferAlternate());
    EXPECT_EQ(t->screenText()[0], "main");
    EXPECT_EQ(t->buffer().x(), 2);
    EXPECT_EQ(t->buffer().y(), 1);
    // 1049 cleared the alternate screen on leaving; 47 keeps it.
    t->feed("\x1b[?47h");
    EXPECT_EQ(t->screenText()[0], "");
    // Leaves and re-enters with 47 alone, so the text must survive the round trip.
    t->feed("\x1b[Hkept\x1b[?47l\x1b[?47h");
    EXPECT_EQ(t->screenText()[0], "kept");
}

TEST_F(TerminalModesTest, ColumnSwitchingNeedsPermission) {
    auto t = make(80, 24);
    t->feed("text\x1b[?3h");
    EXPECT_EQ(t->cols(), 80);
    EXPECT_EQ(t->screenText()[0], "text");
    delegate->events.clear();
    t->feed("\x1b[?40h\x1b[?3h");
    EXPECT_EQ(t->cols(), 132);
    EXPECT_EQ(t->screenText()[0], "");
    EXPECT_EQ(delegate->events, std::vector<std::string>{"sizeChanged"}) << "and no full reset";
    // The permission outlives the switch: 80 columns come back without asking again.
    delegate->events.clear();
    t->feed("\x1b[?3l");
    EXPECT_EQ(t->cols(), 80);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"sizeChanged"});
    // The two replies arrive concatenated in request order: mode 40 reported as set (1), then the
    // size as 24 rows by 80 columns.
    EXPECT_EQ(reply(*t, "\x1b[?40$p\x1b[18t"), "\x1b[?40;1$y\x1b[8;24;80t");
    // Without it the width stays.
    t->feed("\x1b[?40l\x1b[?3h");
    EXPECT_EQ(t->cols(), 80);
}

TEST_F(TerminalModesTest, AFullResetReturnsToTheWidthBeforeTheFirstSwitch) {
    struct Case {
        const char* name;
        std::string before;  // fed to a terminal 100 columns wide
        // Zero means no resize from outside.
        std::int64_t resizedTo = 0;
        std::int64_t colsAfterReset;
        bool restored = false;  // from its own checkpoint before the reset
    };
    // Starting at 100 columns, a second switch to 132 must not replace the remembered 100. Going
    // back to 80 or resizing from outside drops that memory, so the reset keeps 80 or 120. A
    // checkpoint doesn't bring it back either, hence 132.
    const std::vector<Case> cases{
        {"switched", "\x1b[?40h\x1b[?3h", 0, 100},
        {"switched twice", "\x1b[?40h\x1b[?3h\x1b[?3h", 0, 100},
        {"switched back to 80", "\x1b[?40h\x1b[?3h\x1b[?3l", 0, 80},
        {"resized from outside while switched", "\x1b[?40h\x1b[?3h", 120, 120},
        {"never switched", "\x1b[?40h", 0, 100},
        {"restored while switched", "\x1b[?40h\x1b[?3h", 0, 132, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make(100, 24);
        t->feed(c.before);
        if (c.resizedTo != 0) t->resize(c.resizedTo, 24);
        if (c.restored) {
            const Bytes saved = t->checkpoint();
            t->restoreCheckpoint(ByteView(saved));
        }
        const std::int64_t colsBefore = t->cols();
        delegate->events.clear();
        // Octal, because a hex escape would take the following `c` as another digit.
        t->feed("\033c");
        EXPECT_EQ(t->cols(), c.colsAfterReset);
        // The size call comes last, and only if the reset changed the width, as in the two
        // "switched" rows. `back()` needs a non-empty list, so a reset has to report something
        // even when the width stays.
        EXPECT_EQ(delegate->events.back() == "sizeChanged", colsBefore != c.colsAfterReset);
        EXPECT_TRUE(t->allow80To132) << "the permission outlives a full reset";
    }
}

// A terminal that names itself tmux mirrors a tmux pane, whose width only its window sets: the
// switch clears the screen and homes the cursor, as tmux does, with or without the permission.
TEST_F(TerminalModesTest, InATmuxPaneColumnSwitchingOnlyClearsAndHomes) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> rows;  // the first rows
        std::string cursor;
    };
    // In the region row, `a` lands on row 3, the region's bottom, and each line feed scrolls rows
    // 2 and 3 only, leaving `c` and `d`. With origin mode, home is the region's top, so `X` prints
    // at y 4. In the last row, `X` replaces the `f` in column 80 instead of wrapping.
    const std::vector<Case> cases{
        {"not allowed", "text\x1b[5;10r\x1b[5;5H\x1b[?3h", {"", ""}, "0,0"},
        {"allowed", "text\x1b[?40h\x1b[5;5H\x1b[?3h", {"", ""}, "0,0"},
        {"to 80", "text\x1b[5;5H\x1b[?3l", {"", ""}, "0,0"},
        {"the region stays",
         "\x1b[2;3r\x1b[?3h\x1b[3;1Ha\r\nb\r\nc\r\nd",
         {"", "c", "d", ""},
         "1,2"},
        {"origin mode stays", "\x1b[5;10r\x1b[?6h\x1b[?3hX", {"", "", "", "", "X"}, "1,4"},
        // A restore keeps a pending wrap on the last column there.
        {"a restored pending wrap",
         "\x1b[1;75Habcdef\0337\x1b[H\0338X",
         {std::string(74, ' ') + "abcdeX", ""},
         "80,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalOptions options;
        options.termName = "tmux-256color";
        auto t = make(80, 24, options);
        t->feed(c.input);
        EXPECT_EQ(t->cols(), 80);
        const std::vector<std::string> screen = t->screenText();
        // Compares only as many rows as the case lists, since the screen has 24.
        EXPECT_EQ(std::vector<std::string>(screen.begin(), screen.begin() + c.rows.size()), c.rows);
        EXPECT_EQ(std::to_string(t->buffer().x()) + "," + std::to_string(t->buffer().y()),
                  c.cursor);
    }
}

TEST_F(TerminalModesTest, SavedBidiModesComeBack) {
    auto t = make();
    // Both modes are saved while on and then switched off, so each restore below has a visible
    // effect, and restoring 2500 alone must leave 1243 off.
    t->feed("\x1b[?2500h\x1b[?1243h\x1b[?2500;1243s\x1b[?2500l\x1b[?1243l");
    EXPECT_FALSE(t->currentBidiState.boxMirroring);
    t->feed("\x1b[?2500r");
    EXPECT_TRUE(t->currentBidiState.boxMirroring);
    EXPECT_TRUE(t->normalBuffer().defaultBidiState.boxMirroring);
    EXPECT_FALSE(t->bidiArrowKeySwap);
    t->feed("\x1b[?1243r");
    EXPECT_TRUE(t->bidiArrowKeySwap);
    // Nothing saved for 2501: nothing changes.
    const BidiPresentationState before = t->currentBidiState;
    t->feed("\x1b[?2501r");
    EXPECT_EQ(t->currentBidiState, before);
}

TEST_F(TerminalModesTest, SoftResetKeepsScreenAndTabs) {
    auto t = make(10, 4);
    // Moves each state checked below away from its default, including clearing all tab stops.
    t->feed("\x1b[1;31mred\x1b[?25l\x1b[?69h\x1b[4h\x1b[?6h\x1b[?7l\x1b[2;3r\x1b[3g");
    delegate->events.clear();
    t->feed("\x1b[!p");
    EXPECT_EQ(t->screenText()[0], "red");
    EXPECT_EQ(t->currentAttribute(), Attribute::plain());
    EXPECT_FALSE(t->cursorHidden);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"showCursor"});
    EXPECT_FALSE(t->marginMode || t->normalBuffer().marginMode || t->altBuffer().marginMode);
    EXPECT_FALSE(t->insertMode);
    EXPECT_FALSE(t->originMode);
    EXPECT_TRUE(t->wraparound);
    EXPECT_EQ(t->buffer().scrollTop(), 0);
    EXPECT_EQ(t->buffer().scrollBottom(), 3);
    // Still none: a soft reset doesn't put the default stops back.
    EXPECT_EQ(std::count(t->buffer().tabStops.begin(), t->buffer().tabStops.end(), true), 0);
    // Visible already: the delegate still hears about it.
    t->feed("\x1b[!p");
    // The list wasn't cleared in between, so the second call makes two.
    EXPECT_EQ(delegate->events.size(), 2u);
}

TEST_F(TerminalModesTest, UnhandledModesAreLoggedOnlyWhenAsked) {
    log::CaptureSink capture;
    auto t = make();
    t->feed("\x1b[>4h\x1b[?9999h");
    EXPECT_TRUE(capture.entries().empty());
    t->silentLog = false;
    t->feed("\x1b[>4h");
    ASSERT_EQ(capture.entries().size(), 1u);
    // 62 is the character code of `>`, the prefix that keeps this from being plain insert mode.
    EXPECT_EQ(capture.entries()[0].message, "Unhandled setMode (SM) with 4 and [62]");
    t->feed("\x1b[>4l");
    // The reset with the same prefix adds no entry, unlike the unknown private mode below.
    EXPECT_EQ(capture.entries().size(), 1u);
    t->feed("\x1b[?9999l");
    EXPECT_EQ(capture.entries().back().message,
              "Unhandled DEC Private Mode Reset (DECRST) with 9999");
}

TEST_F(TerminalModesTest, MouseModesTellTheDelegateAndFocusReportsAtOnce) {
    auto t = make();
    t->feed("\x1b[?1002h");
    EXPECT_EQ(delegate->events.back(), "mouseModeChanged");
    EXPECT_EQ(t->mouseMode, MouseMode::buttonEventTracking);
    // Turning focus reporting on sends a focus-in report without waiting for a focus change.
    EXPECT_EQ(reply(*t, "\x1b[?1004h"), "\x1b[I");
}

}  // namespace
