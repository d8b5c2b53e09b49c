// The progress strip as drawn, and the view's handling of progress reports over time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QResizeEvent>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/progress_bar.hpp"

namespace corvane::termloom::view {
namespace {

// A strip of 200 × 2 points on its own.
class ProgressStrip : public testing::Test {
  protected:
    // At 200 points wide, one percent is two points, which the expected columns in the tests rely
    // on. The translucent background keeps alpha in the grabbed picture, where the track's opacity
    // is measured.
    ProgressStrip() {
        bar.resize(200, 2);
        bar.setAttribute(Qt::WA_TranslucentBackground);
    }
    QImage shot() { return bar.grab().toImage().convertToFormat(QImage::Format_ARGB32); }
    // The columns of the first pixel row drawn in `color`.
    static std::pair<int, int> extent(const QImage& image, const QColor& color) {
        // Both stay -1 when no pixel matches. Only the outermost matches are kept, so a gap
        // between them would not show.
        int first = -1;
        int last = -1;
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, 0) == color) {
                if (first < 0) first = x;
                last = x;
            }
        }
        return {first, last};
    }
    QColor accent() const { return bar.palette().color(QPalette::Highlight); }
    TerminalProgressBarView bar;
};

TEST_F(ProgressStrip, DeterminateStatesFillTheirShareInTheirColour) {
    bar.apply(ProgressReportState::set, 40);
    EXPECT_FALSE(bar.isHidden());
    // Jumping to the animation's end gives the final width without waiting for real time to pass.
    bar.widthAnimation().setCurrentTime(TerminalProgressBarView::determinateDuration);
    // 40 % of 200 columns is 80, so columns 0 to 79.
    EXPECT_EQ(extent(shot(), accent()), (std::pair{0, 79}));
    EXPECT_FALSE(bar.trackVisible());
    bar.apply(ProgressReportState::error, 100);
    bar.widthAnimation().setCurrentTime(TerminalProgressBarView::determinateDuration);
    EXPECT_EQ(extent(shot(), TerminalProgressBarView::errorColor), (std::pair{0, 199}));
    bar.apply(ProgressReportState::pause, 10);
    // The width is on its way from 200 to 20. Only the lower bound is checked, so the test does
    // not depend on the easing curve.
    bar.widthAnimation().setCurrentTime(TerminalProgressBarView::determinateDuration / 2);
    EXPECT_GT(bar.barRect().width(), 20) << "halfway from the full width";
    bar.widthAnimation().setCurrentTime(TerminalProgressBarView::determinateDuration);
    EXPECT_EQ(extent(shot(), TerminalProgressBarView::pauseColor), (std::pair{0, 19}));
    bar.apply(ProgressReportState::remove, 50);
    EXPECT_TRUE(bar.isHidden());
}

TEST_F(ProgressStrip, IndeterminateSweepsAQuarterBarOverAVisibleTrack) {
    bar.apply(ProgressReportState::indeterminate, std::nullopt);
    EXPECT_TRUE(bar.trackVisible());
    QVariantAnimation& sweep = bar.sweepAnimation();
    ASSERT_EQ(sweep.state(), QAbstractAnimation::Running);
    sweep.setCurrentTime(0);
    // A quarter of 200 is 50, starting at the left edge.
    EXPECT_EQ(bar.barRect(), QRectF(0, 0, 50, 2));
    sweep.setCurrentTime(TerminalProgressBarView::indeterminateDuration);
    // At the far end the bar covers 150 to 200, so its centre is 175.
    EXPECT_EQ(bar.barRect().center().x(), 175);
    // One millisecond before the way back ends, the centre is close to 25 but need not be exactly
    // there, hence the tolerance.
    sweep.setCurrentTime(2 * TerminalProgressBarView::indeterminateDuration - 1);
    EXPECT_NEAR(bar.barRect().center().x(), 25, 0.1) << "and back";
    // With the bar at the far end, column 10 shows the track alone.
    sweep.setCurrentTime(TerminalProgressBarView::indeterminateDuration);
    const QImage image = shot();
    EXPECT_EQ(extent(image, accent()), (std::pair{150, 199}));
    QColor track = accent();
    track.setAlphaF(TerminalProgressBarView::trackAlpha);
    EXPECT_NEAR(image.pixelColor(10, 0).alphaF(), TerminalProgressBarView::trackAlpha, 0.01);
    // A narrower strip restarts the sweep for its width; none at zero width.
    bar.resize(100, 2);
    // Sending the event by hand makes sure the bar has handled the new size before the next check.
    QResizeEvent resized(bar.size(), {200, 2});
    QCoreApplication::sendEvent(&bar, &resized);
    EXPECT_EQ(bar.barRect().width(), 25);
    bar.resize(0, 2);
    QResizeEvent gone(bar.size(), {100, 2});
    QCoreApplication::sendEvent(&bar, &gone);
    EXPECT_NE(sweep.state(), QAbstractAnimation::Running);
}

TEST(ViewProgress, ReportsKeepTheirValueAndGoStaleAfterFifteenSeconds) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    TerminalView view(FontSet::match("DejaVu Sans Mono", 14),
                      std::make_shared<ExecutorScheduler>(gui.get_executor()), {}, nullptr, clock);
    TerminalProgressBarView& bar = view.progressBarView();
    // Events posted so far are delivered before the clock moves, and those its step causes are
    // delivered before the caller checks anything.
    const auto advance = [&](std::chrono::seconds step) {
        QCoreApplication::sendPostedEvents();
        clock.advance(step);
        QCoreApplication::sendPostedEvents();
    };
    view.feed("\x1b]9;4;1;40\x07\x1b]9;4;4\x07");
    EXPECT_EQ(bar.state(), ProgressReportState::pause);
    EXPECT_EQ(bar.progress(), 40) << "pause keeps the last value";
    // The removal drops the 40, so the pause that follows has no earlier value to keep.
    view.feed("\x1b]9;4;0\x07\x1b]9;4;4\x07");
    EXPECT_EQ(bar.progress(), 100) << "pause alone shows 100";
    advance(std::chrono::seconds(14));
    EXPECT_FALSE(bar.isHidden());
    view.feed("\x1b]9;4;1;5\x07");
    // 28 seconds after the pause report, but only 14 after the latest one.
    advance(std::chrono::seconds(14));
    EXPECT_FALSE(bar.isHidden()) << "each report restarts the 15 seconds";
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(bar.isHidden());
}

}  // namespace
}  // namespace corvane::termloom::view
