/*
 * Drives a terminal view through fed escape sequences, scroll calls, sends and progress reports,
 * and checks what it displays, sends, logs and schedules. The fixture puts the view and its
 * scheduler on one manual clock, so blink, refresh and expiry times are stepped exactly through
 * advance() and no test sleeps. A recording delegate collects the bytes meant for the program and
 * the reported scroll positions, which the tests compare with values worked out from the 24 screen
 * rows and the number of lines fed. Calls made from other threads show their effect once the test
 * delivers the posted Qt events.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QOpenGLWidget>
#include <QPixmap>
#include <QScrollBar>
#include <thread>

#include "corvane/platform/log.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {
namespace {

using namespace std::chrono_literals;

// Keeps all sent bytes joined in one string, so a test sees their order but not how they were
// split between calls.
struct SentBytes : TerminalViewDelegate {
    std::string sent;
    std::vector<double> positions;
    void send(TerminalView&, ByteView data) override {
        sent.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    void scrolled(TerminalView&, double position) override { positions.push_back(position); }
};

// A view of 80 × 24 cells of 8 × 17 points with 1,000 rows of scroll-back, on the manual clock.
class ViewUpdates : public testing::Test {
  protected:
    // The executor runs on the manual clock and the view gets the same clock, so scheduled work
    // and the view's own time checks agree.
    ViewUpdates()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor()),
               TerminalOptions{.cols = 80, .rows = 24, .scrollback = 1000}, nullptr, clock) {
        // 80 × 8 = 640 and 24 × 17 = 408, so the resize keeps the 80 × 24 cells given in the
        // options.
        view.resize(640, 408);
        view.setTerminalDelegate(owner);
    }
    // Events already posted are delivered before the clock moves, so that they run at the old
    // time; the second delivery runs what the step itself posted.
    void advance(std::chrono::nanoseconds step) {
        QCoreApplication::sendPostedEvents();
        clock.advance(step);
        QCoreApplication::sendPostedEvents();
    }
    // `count` numbered lines, every tenth (0, 10, ...) blinking.
    void feedLines(int count) {
        // Each line ends with a reset, so blinking does not run into the next one, and with a line
        // break, so the cursor rests on an extra empty line: 30 lines fed make 31 in the buffer.
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += (i % 10 == 0 ? "\x1b[5m" : "") + std::to_string(i) + "\x1b[0m\r\n";
        }
        view.feed(text);
    }
    // Declaration order matters: the view is built from the clock and the executor, so it comes
    // after them and is destroyed before them.
    ManualClock clock;
    qt::GuiContext gui;
    std::shared_ptr<SentBytes> owner = std::make_shared<SentBytes>();
    TerminalView view;
};

TEST_F(ViewUpdates, BlinkRowsAreTheScreensRowsWithBlinkingCells) {
    ASSERT_EQ(view.getTerminal().rows(), 24);
    feedLines(200);
    view.scrollTo(100);
    ASSERT_EQ(view.getTerminal().buffer().yDisp(), 100);
    // The viewport covers buffer rows 100 to 123, and the result holds buffer rows, not rows
    // counted from the top of the view.
    EXPECT_EQ(view.visibleBlinkRows(), (std::vector<std::int64_t>{100, 110, 120}));
    // A blinking cell in the last column only.
    view.scrollTo(1000);
    // The sequence counts from 1, so row 2 is buffer row top + 1. With 201 lines the bottom
    // viewport starts at 177, and row 178 held no blinking text before.
    view.feed("\x1b[2;80H\x1b[5mZ\x1b[0m");
    const std::int64_t top = view.getTerminal().buffer().yDisp();
    const auto rows = view.visibleBlinkRows();
    EXPECT_NE(std::find(rows.begin(), rows.end(), top + 1), rows.end());
}

TEST_F(ViewUpdates, BlinkingTextFlipsWhileShownAndReappearsWhenTheClockStops) {
    view.show();
    // Blinking is expected only in an active application, which the assertion below confirms
    // before any timing is checked.
    QApplication::setActiveWindow(&view);
    QCoreApplication::processEvents();
    view.feed("\x1b[5mblink\x1b[0m plain");
    advance(view.refreshDelay);
    ASSERT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);
    ASSERT_TRUE(view.textBlinkRunning());
    EXPECT_TRUE(view.textBlinkVisible());
    // Forgets the rows touched by the feed, so the range read after the flip comes from the flip
    // alone.
    view.getTerminal().clearUpdateRange();
    advance(view.blinkInterval);
    EXPECT_FALSE(view.textBlinkVisible());
    EXPECT_EQ(view.getTerminal().getUpdateRange(), (std::pair<std::int64_t, std::int64_t>{0, 0}))
        << "only the blinking row";
    // These two steps add up to one blink interval: the refresh after a flip must not push the
    // next flip back.
    advance(view.refreshDelay);
    advance(view.blinkInterval - view.refreshDelay);
    EXPECT_TRUE(view.textBlinkVisible());
    advance(view.blinkInterval);
    EXPECT_FALSE(view.textBlinkVisible());
    // Hidden, then the blinking text goes away: the clock stops with the text visible.
    view.feed("\x1b[2J");
    advance(view.refreshDelay);
    EXPECT_FALSE(view.textBlinkRunning());
    EXPECT_TRUE(view.textBlinkVisible());
}

TEST_F(ViewUpdates, AHiddenViewDoesNotBlink) {
    view.feed("\x1b[5mblink");
    advance(view.refreshDelay);
    EXPECT_FALSE(view.textBlinkRunning());
    // An odd number of intervals, since after an even number a running blink would be back to
    // visible and go unnoticed.
    advance(view.blinkInterval * 3);
    EXPECT_TRUE(view.textBlinkVisible());
}

TEST_F(ViewUpdates, ScrollingClampsAndReportsItsPosition) {
    feedLines(30);  // 31 lines with the cursor's: maxScroll 7
    ASSERT_EQ(view.getTerminal().buffer().lines().count(), 31);
    EXPECT_TRUE(view.canScroll());
    EXPECT_NEAR(view.scrollThumbsize(), 24.0 / 31, 1e-9);
    // Half of 7 is 3.5, which lands on row 3; the position reported back is that of the row
    // reached, 3/7, not the 0.5 asked for.
    view.scroll(0.5);
    EXPECT_EQ(view.getTerminal().buffer().yDisp(), 3);
    EXPECT_TRUE(view.userScrolling());
    EXPECT_TRUE(view.getTerminal().userScrolling);
    EXPECT_NEAR(owner->positions.back(), 3.0 / 7, 1e-9);
    EXPECT_EQ(view.lastDisplayRect(), view.rect()) << "scrolled back: the whole view";
    struct Step {
        std::function<void()> act;
        std::int64_t yDisp;
    };
    // Each step starts where the previous one ended, so the order counts: from 3, up 10 stops at
    // 0, down 2 gives 2, and down 100 stops at 7.
    const Step steps[] = {
        {[&] { view.scrollUp(10); }, 0},    {[&] { view.scrollDown(2); }, 2},
        {[&] { view.scrollDown(100); }, 7}, {[&] { view.pageUp(); }, 0},
        {[&] { view.pageDown(); }, 7},      {[&] { view.scroll(-3); }, 0},
        {[&] { view.scroll(2.0); }, 7},     {[&] { view.scrollTo(-5); }, 0},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i].act();
        EXPECT_EQ(view.getTerminal().buffer().yDisp(), steps[i].yDisp) << i;
    }
    // Reaching the last row by any scroll call ends the user's scrolling, so the view counts as
    // following the output again.
    view.scrollTo(7);
    EXPECT_FALSE(view.userScrolling());
    EXPECT_EQ(view.scrollPosition(), 1);
    EXPECT_TRUE(owner->sent.empty());
}

TEST_F(ViewUpdates, TheScrollBarFollowsAndMovesTheViewport) {
    view.grab();  // the widget takes its size
    EXPECT_FALSE(view.scrollBar().isVisibleTo(&view)) << "nothing to scroll";
    feedLines(30);  // maxScroll 7
    QScrollBar& bar = view.scrollBar();
    EXPECT_TRUE(bar.isVisibleTo(&view));
    EXPECT_EQ(bar.value(), view.scrollBarSteps);
    EXPECT_EQ(bar.geometry().right(), view.width() - 1);
    EXPECT_EQ(view.getTerminal().cols(), 80) << "the bar lies over the text: no column lost";
    // The halfway position maps to row 3, and the bar then snaps to that row's own position: 3/7
    // of 1,000 rounds to 429.
    bar.setSliderPosition(view.scrollBarSteps / 2);
    EXPECT_EQ(view.getTerminal().buffer().yDisp(), 3);
    EXPECT_EQ(bar.value(), 429);
    bar.triggerAction(QAbstractSlider::SliderPageStepAdd);
    // Delivers what the page action may have left queued, so that the viewport and the bar's value
    // have settled before they are read.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(view.getTerminal().buffer().yDisp(), 7);
    EXPECT_EQ(bar.value(), view.scrollBarSteps);
    log::CaptureSink capture;
    bar.triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(view.getTerminal().buffer().yDisp(), 7) << "line steps only log";
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].message, "Scroller .decrementLine clicked");
    view.feed("\x1b[?1049h");
    EXPECT_FALSE(bar.isVisibleTo(&view)) << "the alternate screen has no scroll-back";
}

TEST_F(ViewUpdates, ClearingTheScrollbackLeavesTheScreen) {
    view.grab();
    feedLines(30);
    view.scrollTo(2);
    // The 7 history lines go and the 24 screen lines stay. Nothing is left to scroll, so the
    // reported position is 0, not 1.
    view.clearScrollback();
    EXPECT_EQ(view.getTerminal().buffer().lines().count(), 24);
    EXPECT_FALSE(view.canScroll());
    EXPECT_FALSE(view.scrollBar().isVisibleTo(&view));
    EXPECT_EQ(owner->positions.back(), 0);
    // Numbers 0 to 6 were the history, so the screen starts with the line "7".
    EXPECT_EQ(view.getTerminal().screenText()[0], "7") << "the screen's lines stay";
}

TEST_F(ViewUpdates, ChangingTheScrollbackTrimsTheHistoryAndSetsTheOption) {
    view.grab();
    feedLines(30);
    EXPECT_EQ(view.getTerminal().buffer().lines().count(), 31) << "7 lines of history";
    view.changeScrollback(2);
    EXPECT_EQ(view.getTerminal().buffer().lines().count(), 26) << "24 rows and 2 of history";
    EXPECT_EQ(view.getTerminal().options().scrollback, 2);
    EXPECT_EQ(owner->positions.back(), 1) << "at the bottom";
    EXPECT_EQ(view.getTerminal().screenText()[0], "7") << "the screen's lines stay";
    feedLines(5);
    EXPECT_EQ(view.getTerminal().buffer().lines().count(), 26) << "the history stays at 2";
    // No value means no scroll-back, stored as 0 in the options, rather than an unlimited one.
    view.changeScrollback(std::nullopt);
    EXPECT_EQ(view.getTerminal().options().scrollback, 0);
    EXPECT_EQ(view.getTerminal().buffer().lines().count(), 24) << "no history";
    EXPECT_FALSE(view.canScroll());
}

TEST_F(ViewUpdates, SelectionHelpersReadAndEndTheSelection) {
    view.feed("hello world");
    EXPECT_FALSE(view.getSelection());
    view.selectAll();
    EXPECT_TRUE(view.selectionActive());
    ASSERT_TRUE(view.getSelection());
    EXPECT_NE(view.getSelection()->find("hello world"), std::string::npos);
    // Set by hand so that selectNone() can be seen to restore the character mode as well as drop
    // the selection.
    view.selection().selectionMode = TerminalSelection::SelectionMode::word;
    view.selectNone();
    EXPECT_FALSE(view.selectionActive());
    EXPECT_EQ(view.selection().selectionMode, TerminalSelection::SelectionMode::character);
    EXPECT_FALSE(view.getSelection());
}

// The 30 lines belong to the normal screen, so on the alternate one there is nothing to scroll and
// each page call sends its key sequence to the program.
TEST_F(ViewUpdates, PagingOnTheAlternateScreenGoesToTheProgram) {
    feedLines(30);
    view.feed("\x1b[?1049h");
    EXPECT_FALSE(view.canScroll());
    EXPECT_EQ(view.scrollPosition(), 0);
    view.pageUp();
    view.pageDown();
    EXPECT_EQ(owner->sent, "\x1b[5~\x1b[6~");
}

TEST_F(ViewUpdates, OutputRightAfterInputDrawsAtOnce) {
    view.feed("before");
    EXPECT_TRUE(view.pendingDisplay()) << "no input yet: coalesced";
    // Lets the coalesced drawing finish, so a pending display seen later can only come from later
    // output.
    advance(view.refreshDelay);
    view.send(std::string_view("l"));
    advance(100ms);
    view.feed("l");
    EXPECT_FALSE(view.pendingDisplay()) << "within 150 ms of the input";
    EXPECT_FALSE(view.lastDisplayRect().isEmpty());
    advance(50ms);
    view.feed("s");
    EXPECT_FALSE(view.pendingDisplay()) << "150 ms exactly still counts";
    // Now 151 ms after the input. Output drawn at 100 and 150 ms did not extend the window, which
    // is measured from the input.
    advance(1ms);
    view.feed("\r\n");
    EXPECT_TRUE(view.pendingDisplay());
    EXPECT_EQ(owner->sent, "l");
}

// Each text is a temporary that is gone before the GUI thread runs, so a queued send has to hold
// its own copy of the bytes. Single digits make any swap or loss visible.
TEST_F(ViewUpdates, SendFromAnotherThreadQueuesItselfInOrder) {
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i)
            view.send(std::to_string(i % 10));
    });
    writer.join();
    EXPECT_TRUE(owner->sent.empty()) << "nothing ran off the GUI thread";
    QCoreApplication::sendPostedEvents();
    std::string expected;
    for (int i = 0; i < 50; ++i)
        expected += std::to_string(i % 10);
    EXPECT_EQ(owner->sent, expected);
}

TEST_F(ViewUpdates, MetalIsUnavailableAndTheViewKeepsDrawing) {
    view.feed("\x1b[41m  ");
    try {
        view.setUseMetal(true);
        ADD_FAILURE() << "no GPU renderer: must throw";
    } catch (const MetalError& error) {
        EXPECT_EQ(error.kind(), MetalError::Kind::deviceUnavailable);
        EXPECT_STREQ(error.what(), "No Metal device is available.");
    }
    EXPECT_FALSE(view.isUsingMetalRenderer());
    EXPECT_EQ(view.findChild<QOpenGLWidget*>(), nullptr) << "no GPU widget was left behind";
    EXPECT_NO_THROW(view.setUseMetal(false));
    // The fed text is two spaces on background colour 1, so the top left pixel shows that colour
    // with no glyph over it.
    const QImage image = view.grab().toImage();
    EXPECT_EQ(image.pixelColor(0, 0), toQColor(view.getTerminal().ansiColors()[1]));
    EXPECT_STREQ(MetalError(MetalError::Kind::pipelineCreationFailed, "text/color/cell").what(),
                 "Failed to create Metal pipeline: text/color/cell");
}

struct RecordedBar : TerminalProgressBar {
    std::vector<std::pair<ProgressReportState, std::optional<std::uint8_t>>> shown;
    void apply(ProgressReportState state, std::optional<std::uint8_t> progress) override {
        shown.emplace_back(state, progress);
    }
};

TEST_F(ViewUpdates, ProgressReportsKeepTheirLastValueAndGoStale) {
    auto bar = std::make_shared<RecordedBar>();
    view.setProgressBar(bar);
    using S = ProgressReportState;
    using Shown = std::pair<S, std::optional<std::uint8_t>>;
    struct Step {
        ProgressReport report;
        Shown shown;
    };
    // The steps build on each other. A pause or error without a value reuses the last one, here
    // 40; after a removal nothing is remembered. With nothing to reuse, a pause shows 100, an
    // error shows no value and a set shows 0.
    const Step steps[] = {
        {{S::pause, std::nullopt}, {S::pause, 100}},  // nothing before: full
        {{S::set, 40}, {S::set, 40}},
        {{S::pause, std::nullopt}, {S::pause, 40}},
        {{S::error, std::nullopt}, {S::error, 40}},
        {{S::indeterminate, std::nullopt}, {S::indeterminate, std::nullopt}},
        {{S::error, 70}, {S::error, 70}},
        {{S::remove, std::nullopt}, {S::remove, std::nullopt}},
        {{S::error, std::nullopt}, {S::error, std::nullopt}},
        {{S::set, std::nullopt}, {S::set, 0}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        view.progressReport(steps[i].report);
        ASSERT_FALSE(bar->shown.empty());
        EXPECT_EQ(bar->shown.back(), steps[i].shown) << i;
    }
    // Each report restarts the 15 seconds; then the bar is cleared.
    bar->shown.clear();
    advance(14s);
    // The same report arriving as program output: state 1 is set, with 55 as its value. It comes
    // 14 seconds into the wait, so the bar is cleared 15 seconds after this report, not 1.
    view.feed("\x1b]9;4;1;55\x1b\\");
    EXPECT_EQ(bar->shown, (std::vector<Shown>{{S::set, 55}}));
    advance(14s);
    EXPECT_EQ(bar->shown.size(), 1u) << "renewed: not stale yet";
    advance(1s);
    EXPECT_EQ(bar->shown.back(), (Shown{S::remove, std::nullopt}));
    EXPECT_FALSE(view.lastProgressValue());
    // From another thread the report waits for the GUI thread.
    std::thread([&] { view.progressReport({S::set, 9}); }).join();
    // Still the two entries from before, 55 and the removal; the report from the thread is added
    // once posted events are delivered.
    EXPECT_EQ(bar->shown.size(), 2u);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(bar->shown.back(), (Shown{S::set, 9}));
}

TEST_F(ViewUpdates, ALineFeedDeselectsWhileTheProgramMayTakeTheMouse) {
    for (bool allowed : {true, false}) {
        view.allowMouseReporting = allowed;
        view.getTerminal().feed("abc");
        // Selected after the text is fed, so the line feed is the only output that can end the
        // selection.
        view.selection().setSelection({0, 0}, {2, 0});
        view.selection().setActive(true);
        view.getTerminal().feed("\n");
        EXPECT_EQ(view.selection().active(), !allowed) << allowed;
    }
}

TEST_F(ViewUpdates, WindowResizeRequestsGoToTheLog) {
    log::CaptureSink capture;
    view.feed("\x1b[4;300;500t");
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    // The sequence gives the height before the width, so 300;500 is logged as 500x300. Nothing is
    // sent back to the program.
    EXPECT_EQ(entries[0].message, "Request to resize to 500x300");
    EXPECT_TRUE(owner->sent.empty());
}

}  // namespace
}  // namespace corvane::termloom::view
