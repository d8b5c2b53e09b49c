// Searching the view's buffer through its find operations and its find bar.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QResizeEvent>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/view/terminal_find.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {
namespace {

// A view of 80 × 5 cells.
class ViewFind : public testing::Test {
  protected:
    // The view takes its executor from gui, and gui takes its time from clock, so the three
    // members must stay declared in the order clock, gui, view. Members are built in that order
    // and destroyed in reverse.
    ViewFind()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor()), TerminalOptions{}, nullptr,
               clock) {
        // Qt holds back the resize event of a widget that has not been shown, so it is sent by
        // hand. 640 × 85 over 80 × 5 cells makes each cell 8 × 17, which the column and row sums
        // in these tests rely on.
        view.resize(640, 85);
        QResizeEvent resized(view.size(), {});
        QCoreApplication::sendEvent(&view, &resized);
        // The find string is static and outlives a view, so text left by an earlier test is
        // dropped here.
        TerminalFind::findPasteboard().clear();
    }
    // Sends the key straight to the search field, whatever has the focus. The bar must have been
    // shown first, as findBar() is dereferenced without a check.
    void keyInField(int key, Qt::KeyboardModifiers mods) {
        QKeyEvent event(QEvent::KeyPress, key, mods);
        QCoreApplication::sendEvent(&view.find().findBar()->searchField(), &event);
        lastKeyAccepted = event.isAccepted();
    }
    std::int64_t yDisp() { return view.getTerminal().buffer().yDisp(); }

    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
    bool lastKeyAccepted = false;
};

TEST_F(ViewFind, AMatchAcrossTheRowEndSelectsIntoTheNextRow) {
    ASSERT_EQ(view.getTerminal().cols(), 80);
    // The dots fill columns 0 to 77, so "he" lands in columns 78 and 79 and "llo" in columns 0 to
    // 2 of row 1. The selection's end is exclusive, hence column 3.
    view.feed(std::string(78, '.') + "hello");
    ASSERT_TRUE(view.find().findNext("hello", {}, true));
    EXPECT_EQ(view.selection().start(), (Position{78, 0}));
    EXPECT_EQ(view.selection().end(), (Position{3, 1}));
    EXPECT_EQ(view.getSelection(), "hello");
    EXPECT_EQ(view.find().searchMatchSummary("hello", {}, 10),
              (std::pair<std::int64_t, std::int64_t>{1, 1}));
    // No match: the selection goes, and the next search has no seed.
    EXPECT_FALSE(view.find().findNext("absent", {}, true));
    EXPECT_FALSE(view.selectionActive());
}

TEST_F(ViewFind, AFarMatchScrollsToTheMiddleAndANearOneStays) {
    // Each pass writes one line, so the line written in pass i is buffer row i: "needle" is row 10
    // and "hay 50" is row 50.
    for (int i = 0; i < 100; ++i)
        view.feed(i == 10 ? "needle\r\n" : "hay " + std::to_string(i) + "\r\n");
    const std::int64_t bottom = yDisp();
    ASSERT_GT(bottom, 20);
    ASSERT_TRUE(view.find().findPrevious("needle", {}, true));
    // Integer division gives 10 - 2 = 8, so rows 8 to 12 are shown with the match in the middle
    // one.
    EXPECT_EQ(yDisp(), 10 - 5 / 2);
    ASSERT_TRUE(view.find().findNext("needle", {}, true)) << "the only match again";
    EXPECT_EQ(yDisp(), 8) << "already on screen";
    // A predicate that accepts no line makes the call return false and leaves the scroll position
    // alone.
    EXPECT_FALSE(view.find().scrollToSection(true, [](const std::string&) { return false; }));
    EXPECT_EQ(yDisp(), 8);
    // The accepted row becomes the top row, not the middle one as with a match. The predicate
    // compares whole strings, so the line must arrive without its trailing blanks.
    EXPECT_TRUE(view.find().scrollToSection(
        true, [](const std::string& text) { return text == "hay 50"; }));
    EXPECT_EQ(yDisp(), 50);
}

TEST_F(ViewFind, TheFindBarSearchesAsTypedAndBackwardsWithShiftReturn) {
    // "one" starts at columns 0, 8 and 16, which tells the matches apart below.
    view.feed("one two one two one");
    view.find().showFindBar(false);
    TerminalFindBar* bar = view.find().findBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->isHidden());
    EXPECT_GE(bar->x() + bar->width(), view.width() - 8 - 1);
    EXPECT_EQ(bar->y(), 8);
    // setText() emits textChanged but not textEdited, so the search must not depend on the latter.
    bar->searchField().setText("one");
    EXPECT_EQ(view.selection().start(), (Position{0, 0})) << "typing finds the first match";
    EXPECT_EQ(TerminalFind::findPasteboard(), "one");
    keyInField(Qt::Key_Return, Qt::NoModifier);
    EXPECT_EQ(view.selection().start(), (Position{8, 0}));
    keyInField(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(view.selection().start(), (Position{0, 0}));
    keyInField(Qt::Key_Escape, Qt::NoModifier);
    EXPECT_TRUE(lastKeyAccepted);
    EXPECT_TRUE(bar->isHidden());
    // With the bar hidden, Find Next (Control-Shift-G) uses the find string.
    QKeyEvent next(QEvent::KeyPress, Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier, 42, 0, 0,
                   "\x07");
    QCoreApplication::sendEvent(&view, &next);
    // Escape hid the bar but kept the match at column 0 selected, so the next one is at column 8.
    EXPECT_EQ(view.selection().start(), (Position{8, 0}));
    // The whole-word toggle searches again with the new options.
    view.find().showFindBar(false);
    // "tw" matches only as part of "two", so turning on whole words leaves no match and the
    // selection goes.
    bar->searchField().setText("tw");
    EXPECT_TRUE(view.selectionActive());
    bar->wholeWordButton().setChecked(true);
    EXPECT_FALSE(view.selectionActive());
}

// Whether a cell of the selection, from its start up to its end, lies under the find bar.
bool selectionUnderTheBar(TerminalView& view) {
    // An empty selection gives false here, so callers must also check that the expected text is
    // selected.
    const QRect bar = view.find().findBar()->geometry();
    const Position start = view.selection().start();
    const Position end = view.selection().end();
    const std::int64_t top = view.getTerminal().buffer().yDisp();
    const QSizeF cell = view.cellDimension();
    for (std::int64_t row = start.row; row <= end.row; ++row) {
        // The first row counts from the start column, the last stops before the end column, and
        // rows between count in full. A "needle" starting at column 77 covers columns 77 to 79,
        // then 0 to 2.
        for (std::int64_t col = row == start.row ? start.col : 0;
             col < (row == end.row ? end.col : view.getTerminal().cols()); ++col) {
            // Selection rows count from the top of the buffer, so the scroll position is
            // subtracted to get the row on screen.
            const QRectF shown(col * cell.width(), (row - top) * cell.height(), cell.width(),
                               cell.height());
            if (shown.intersects(bar)) return true;
        }
    }
    return false;
}

TEST_F(ViewFind, TheMatchNeverLiesUnderTheFindBar) {
    struct Case {
        const char* name;
        std::string output;
        bool backwards;
    };
    // 72 blanks put "needle" in columns 72 to 77, x 576 to 624, near the right edge where the bar
    // opens.
    const std::string right(72, ' ');
    std::string scrolled;
    for (int i = 0; i < 100; ++i)
        scrolled += (i == 50 ? right + "needle" : "hay " + std::to_string(i)) + "\r\n";
    // Here the match is in row 0, with nothing above it to scroll into view, so scrolling back
    // cannot move it lower on the screen.
    std::string first = right + "needle\r\n";
    for (int i = 0; i < 100; ++i)
        first += "hay " + std::to_string(i) + "\r\n";
    // The alternate screen comes last because the reset at the start of each pass does not switch
    // back to the normal one.
    const Case cases[] = {
        {"the first row of a fresh screen", right + "needle", false},
        {"a far match in the scroll-back", scrolled, true},
        {"the buffer's first row", first, true},
        {"a match wrapping over two rows", std::string(77, '.') + "needle", false},
        {"the alternate screen", "\x1b[?1049h" + right + "needle\x1b[H", false},
    };
    for (const Case& c : cases) {
        // Homes the cursor, then erases the screen and the scroll-back, so each case writes from
        // the first row. The selection is dropped as well, so that no search starts from the
        // previous case's match.
        view.feed("\x1b[H\x1b[2J\x1b[3J");
        view.selectNone();
        view.feed(c.output);
        view.find().showFindBar(false);
        const TerminalFindBar& bar = *view.find().findBar();
        // A row is 17 high. If the bar did not reach past the first one, the cases would prove
        // nothing.
        ASSERT_GT(bar.geometry().bottom(), 17) << "the bar covers the first row's right end";
        if (c.backwards) {
            ASSERT_TRUE(view.find().findPrevious("needle", {}, true)) << c.name;
        } else {
            ASSERT_TRUE(view.find().findNext("needle", {}, true)) << c.name;
        }
        EXPECT_EQ(view.getSelection(), "needle") << c.name;
        EXPECT_FALSE(selectionUnderTheBar(view)) << c.name;
        // A bar pushed outside the view would also uncover the match, so it must still lie wholly
        // inside.
        EXPECT_TRUE(QRect(QPoint(0, 0), view.size()).contains(bar.geometry())) << c.name;
        view.find().hideFindBar();
    }
}

TEST_F(ViewFind, TheBarShowsItsButtonsWithoutAnIconThemeAndSelectsItsPrefill) {
    // No icon theme to be found: the buttons show their tooltips as text.
    const QStringList searchPaths = QIcon::themeSearchPaths();
    // The icon theme settings belong to the whole process, so they are saved here and put back for
    // other tests.
    const QString theme = QIcon::themeName();
    QIcon::setThemeSearchPaths({});
    QIcon::setThemeName("corvane-no-such-theme");
    view.feed("one two one two");
    view.selection().setSelection({4, 0}, {7, 0});
    view.find().showFindBar(true);
    // Restored only after showFindBar(), so that the bar is made while no theme can be found.
    QIcon::setThemeName(theme);
    QIcon::setThemeSearchPaths(searchPaths);
    TerminalFindBar& bar = *view.find().findBar();
    for (QToolButton* button : {&bar.previousButton(), &bar.nextButton(), &bar.closeButton()}) {
        EXPECT_EQ(button->text(), button->toolTip());
        // Something is drawn on it: not every pixel has the colour of its corner.
        const QImage shot = button->grab().toImage();
        const QRgb corner = shot.pixel(0, 0);
        bool drawn = false;
        for (int y = 0; y < shot.height() && !drawn; ++y)
            for (int x = 0; x < shot.width() && !drawn; ++x)
                drawn = shot.pixel(x, y) != corner;
        EXPECT_TRUE(drawn) << button->toolTip().toStdString();
    }
    QLineEdit& field = bar.searchField();
    EXPECT_EQ(field.text(), "two");
    EXPECT_EQ(field.selectedText(), "two");
    // The key replaces the selected prefill. Without that selection the field would hold both the
    // old text and the new letter.
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_O, Qt::NoModifier, "o");
    QCoreApplication::sendEvent(&field, &typed);
    EXPECT_EQ(field.text(), "o") << "typing replaces the prefill";
    EXPECT_EQ(view.getSelection(), "o") << "and searches for what was typed";
}

}  // namespace
}  // namespace corvane::termloom::view
