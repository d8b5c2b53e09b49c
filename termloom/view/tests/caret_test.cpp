/*
 * Drives a real TerminalView with escape sequences and checks the caret widget it lays over the
 * cursor's cell. Text goes in through the fixture's display(), which feeds the terminal and then
 * redraws, since the caret is placed during that redraw. The tests then read the caret's geometry,
 * text and visibility, or grab the whole view as an image and compare single pixels with the caret
 * and background colours. Style, focus tracking and focus are set straight on the widgets, so
 * shape and blinking are tested without escape sequences.
 */
#include "corvane/termloom/view/caret.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {
namespace {

// A view of 10 × 3 cells of 8 × 17 points.
class Caret : public testing::Test {
  protected:
    Caret()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor()),
               TerminalOptions{.cols = 10, .rows = 3, .scrollback = 100}) {
        // Ten columns of 8 points and three rows of 17, so the widget fits the grid exactly.
        view.resize(80, 51);
        // The image is dropped: grabbing delivers the pending resize to a widget that is not
        // shown.
        view.grab();
    }
    QImage shot() { return view.grab().toImage().convertToFormat(QImage::Format_ARGB32); }
    // Redraws what the terminal marked, placing the caret.
    void display(std::string_view text) {
        view.feed(text);
        view.updateDisplay();
    }
    // Declared in the order of use: gui is built on the clock and the view's scheduler on gui's
    // executor, so destruction runs the other way.
    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
};

TEST_F(Caret, FollowsTheCursorCellAndHidesWithIt) {
    // Cursor addresses count from 1, so 2;3 is row 1, column 2 from zero: x = 2 × 8 = 16, y = 1 ×
    // 17 = 17.
    display("\x1b[2;3H");
    EXPECT_EQ(view.caretView().geometry(), QRect(16, 17, 8, 17));
    EXPECT_TRUE(view.caretView().isVisibleTo(&view));
    // Printing the character moves the cursor past it, so the second address puts the cursor back
    // on its first column.
    display("\xe4\xb8\xad\x1b[2;3H");
    EXPECT_EQ(view.caretView().geometry(), QRect(16, 17, 16, 17)) << "a wide character's cell";
    EXPECT_EQ(view.caretView().text(), U"\u4E2D");
    display("\x1b[?25l");
    EXPECT_FALSE(view.caretView().isVisibleTo(&view));
    display("\x1b[?25h");
    EXPECT_TRUE(view.caretView().isVisibleTo(&view));
    // Scrolled away from the cursor.
    display("\x1b[3;1H1\r\n2\r\n3\r\n4\r\n5\r\n6");
    // Five line feeds from the bottom row push five rows into the scrollback. Scrolled to 0, the
    // view shows rows 0 to 2 while the cursor is on row 5 + 2 = 7.
    view.scrollTo(0);
    EXPECT_FALSE(view.caretView().isVisibleTo(&view));
    // 100 is past the last of the five scrolled rows, so this also expects the position to be
    // limited to the bottom, where the cursor is on screen row 2 (2 × 17 = 34).
    view.scrollTo(100);
    EXPECT_TRUE(view.caretView().isVisibleTo(&view));
    EXPECT_EQ(view.caretView().geometry().top(), 34);
}

TEST_F(Caret, StandsOnTheVisualColumnOfABidiRow) {
    // Hebrew after "ab": logical column 2 shows at visual column 4.
    display("ab\xd7\x90\xd7\x91\xd7\x92\x1b[1;3H");
    EXPECT_EQ(view.caretView().geometry().left(), 32);
    RowSettings legacy = view.rowSettings();
    // Without reordering, the logical column is also the visual one: 2 × 8 = 16 instead of 4 × 8 =
    // 32.
    legacy.bidiHostPolicy = BidiHostPolicy::legacyLeftToRight;
    view.setRowSettings(legacy);
    view.updateDisplay();
    EXPECT_EQ(view.caretView().geometry().left(), 16);
}

TEST_F(Caret, ShapesByStyleAndFocus) {
    display("\x1b[1;1H");
    const QColor caret = view.effectiveCaretColor();
    const QColor background = view.colors().nativeBackground;
    ASSERT_EQ(caret, view.colors().nativeForeground) << "the native colours by default";
    struct Case {
        CursorStyle style;
        bool focused;
        // Pixels of the cell (8 × 17) expected in the caret colour, and not.
        std::vector<QPoint> ink, clear;
    };
    // The cell under the caret is blank, so no glyph disturbs the sampled pixels. Focused, the
    // underline covers rows 15 and 16 and the bar columns 0 and 1. Unfocused, block and bar both
    // become an outline, which is why the bar then has ink at (7, 16).
    const Case cases[] = {
        {CursorStyle::steadyBlock, true, {{0, 0}, {7, 16}, {4, 8}}, {}},
        {CursorStyle::steadyUnderline, true, {{0, 16}, {7, 15}}, {{4, 8}, {0, 0}}},
        {CursorStyle::steadyBar, true, {{0, 0}, {1, 16}}, {{2, 8}, {7, 0}}},
        // Unfocused: the inner half of a 3-point line along the bounds.
        {CursorStyle::steadyBlock, false, {{0, 0}, {7, 16}, {0, 8}, {7, 8}}, {{2, 8}, {5, 8}}},
        {CursorStyle::steadyBar, false, {{0, 0}, {7, 16}}, {{4, 8}}},
    };
    for (const Case& c : cases) {
        view.caretView().style = c.style;
        view.setHasFocus(c.focused);
        const QImage image = shot();
        for (QPoint p : c.ink)
            EXPECT_EQ(image.pixelColor(p), caret)
                << static_cast<int>(c.style) << c.focused << " " << p.x() << "," << p.y();
        for (QPoint p : c.clear)
            EXPECT_EQ(image.pixelColor(p), background)
                << static_cast<int>(c.style) << c.focused << " " << p.x() << "," << p.y();
    }
    // Colours set by the owner.
    view.setCaretColor(QColor(Qt::red));
    // The last case left an unfocused bar, which has no ink at the centre; a focused block fills
    // it.
    view.caretView().style = CursorStyle::steadyBlock;
    view.setHasFocus(true);
    EXPECT_EQ(shot().pixelColor(4, 8), QColor(Qt::red));
}

TEST_F(Caret, BlinksOnlyFocusedInABlinkingStyle) {
    struct Case {
        CursorStyle style;
        bool focused, tracksFocus, blinking;
    };
    // Blinking needs a blinking style, and focus as well unless tracksFocus is off: the two
    // underline cases differ only in that flag.
    const Case cases[] = {
        {CursorStyle::blinkBlock, true, true, true},
        {CursorStyle::blinkBar, true, true, true},
        {CursorStyle::blinkUnderline, false, true, false},
        {CursorStyle::blinkUnderline, false, false, true},
        {CursorStyle::steadyBlock, true, true, false},
    };
    for (const Case& c : cases) {
        view.caretView().style = c.style;
        view.caretView().tracksFocus = c.tracksFocus;
        view.setHasFocus(c.focused);
        EXPECT_EQ(view.caretView().blinking(), c.blinking)
            << static_cast<int>(c.style) << c.focused << c.tracksFocus;
    }
}

TEST_F(Caret, BlockCaretDrawsItsCharacterUnlessBlinkHidesIt) {
    // Nothing here gives the view focus, so the caret must ignore focus to be drawn as a filled
    // block.
    view.caretView().tracksFocus = false;
    view.caretView().style = CursorStyle::steadyBlock;
    // SGR 5 makes the W blinking text; the cursor then returns to stand on it.
    display("\x1b[5mW\x1b[1;1H");
    const QColor caret = view.effectiveCaretColor();
    // Counts the pixels of the first cell that are not in the caret colour, which inside a solid
    // block are those of the character drawn over it.
    auto ink = [&] {
        const QImage image = shot();
        int count = 0;
        for (int y = 0; y < 17; ++y) {
            for (int x = 0; x < 8; ++x)
                count += image.pixelColor(x, y) != caret;
        }
        return count;
    };
    EXPECT_GT(ink(), 10) << "the W in the caret text colour";
    // In the hidden phase of the blink the caret must carry a space, or the W would stay readable
    // inside the block; the count then falls to 0.
    view.setTextBlinkVisible(false);
    view.updateDisplay();
    view.updateCursorPosition();
    EXPECT_EQ(view.caretView().text(), U" ");
    EXPECT_EQ(ink(), 0);
}

}  // namespace
}  // namespace corvane::termloom::view
