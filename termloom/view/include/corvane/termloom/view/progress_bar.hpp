// The strip along a terminal view's top edge that shows a program's progress report: a bar of
// the report's width in the accent colour (orange while paused, red on error), or, without a
// percentage, a quarter-width bar sweeping to and fro over a faint track.
#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

class TerminalProgressBarView : public QWidget, public TerminalProgressBar {
  public:
    explicit TerminalProgressBarView(QWidget* parent = nullptr);

    void apply(ProgressReportState state, std::optional<std::uint8_t> progress) override;

    static constexpr double barWidthRatio = 0.25;
    static constexpr int indeterminateDuration = 1200;  // milliseconds of one sweep
    static constexpr int determinateDuration = 200;     // milliseconds of a width change
    static constexpr double trackAlpha = 0.3;
    static const QColor pauseColor;
    static const QColor errorColor;

    ProgressReportState state() const { return state_; }
    std::optional<std::uint8_t> progress() const { return progress_; }
    QColor barColor() const;
    // Where the bar is drawn now, and whether the track shows.
    QRectF barRect() const;
    bool trackVisible() const { return trackVisible_; }
    // The running width change or sweep; tests set their time.
    QVariantAnimation& widthAnimation() { return widthAnimation_; }
    QVariantAnimation& sweepAnimation() { return sweepAnimation_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void update(bool animated);
    double sweepCentre() const;

    ProgressReportState state_ = ProgressReportState::remove;
    std::optional<std::uint8_t> progress_;
    bool trackVisible_ = false;
    double barWidth_ = 0;
    QVariantAnimation widthAnimation_;
    QVariantAnimation sweepAnimation_;
};

}  // namespace corvane::termloom::view
