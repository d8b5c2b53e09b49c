/*
 * Draws a progress strip over the terminal: a bar of a given share, or a shorter bar that sweeps
 * back and forth when no share is known. apply stores the state and hands over to update, which
 * picks one of two animations and stops the other. Their signals request repaints, and paintEvent
 * takes the bar's place from barRect.
 */
#include "corvane/termloom/view/progress_bar.hpp"

#include <QEasingCurve>
#include <QPainter>
#include <QPalette>

namespace corvane::termloom::view {

const QColor TerminalProgressBarView::pauseColor(255, 149, 0);
const QColor TerminalProgressBarView::errorColor(255, 59, 48);

TerminalProgressBarView::TerminalProgressBarView(QWidget* parent) : QWidget(parent) {
    // The strip never takes the pointer from the terminal below it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
    widthAnimation_.setDuration(determinateDuration);
    widthAnimation_.setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(&widthAnimation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& value) {
                         barWidth_ = value.toDouble();
                         // Qualified, since the class's own update(bool) hides QWidget's and would
                         // restart the animations.
                         QWidget::update();
                     });
    // One period runs there and back; the position follows it in sweepCentre.
    sweepAnimation_.setDuration(2 * indeterminateDuration);
    sweepAnimation_.setStartValue(0.0);
    sweepAnimation_.setEndValue(1.0);
    sweepAnimation_.setLoopCount(-1);
    QObject::connect(&sweepAnimation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant&) { QWidget::update(); });
}

void TerminalProgressBarView::apply(ProgressReportState state,
                                    std::optional<std::uint8_t> progress) {
    state_ = state;
    progress_ = progress;
    setVisible(state != ProgressReportState::remove);
    if (state == ProgressReportState::remove) {
        sweepAnimation_.stop();
        return;
    }
    update(true);
}

QColor TerminalProgressBarView::barColor() const {
    switch (state_) {
        case ProgressReportState::pause:
            return pauseColor;
        case ProgressReportState::error:
            return errorColor;
        default:
            return palette().color(QPalette::Highlight);
    }
}

void TerminalProgressBarView::update(bool animated) {
    const double viewWidth = width();
    if (progress_) {
        trackVisible_ = false;
        sweepAnimation_.stop();
        // A share of 25 in a width of 400 aims at 100. The animation starts from the bar's present
        // width, so a report that comes midway carries on without a jump.
        const double target = viewWidth * *progress_ / 100.0;
        widthAnimation_.stop();
        if (animated) {
            widthAnimation_.setStartValue(barWidth_);
            widthAnimation_.setEndValue(target);
            widthAnimation_.start();
        } else {
            barWidth_ = target;
        }
    } else {
        trackVisible_ = true;
        widthAnimation_.stop();
        barWidth_ = viewWidth * barWidthRatio;
        sweepAnimation_.stop();
        // The sweep needs room to move: a bar as wide as the strip, or an empty one, stays still.
        if (barWidth_ > 0 && barWidth_ < viewWidth) sweepAnimation_.start();
    }
    QWidget::update();
}

double TerminalProgressBarView::sweepCentre() const {
    const double from = barWidth_ * 0.5;
    const double to = width() - barWidth_ * 0.5;
    if (sweepAnimation_.state() != QAbstractAnimation::Running) return from;
    const double t = sweepAnimation_.currentValue().toDouble();
    // The first half of the period runs out and the second back. With width 400 and a bar of 100
    // the centre moves between 50 and 350: t 0.25 and 0.75 both give phase 0.5, so 200.
    const double phase = t < 0.5 ? 2 * t : 2 - 2 * t;
    return from + (to - from) * QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(phase);
}

QRectF TerminalProgressBarView::barRect() const {
    if (progress_) return QRectF(0, 0, barWidth_, height());
    const double centre = sweepCentre();
    return QRectF(centre - barWidth_ / 2, 0, barWidth_, height());
}

void TerminalProgressBarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setClipRect(rect());
    QColor color = barColor();
    if (trackVisible_) {
        QColor track = color;
        track.setAlphaF(trackAlpha);
        painter.fillRect(rect(), track);
    }
    painter.fillRect(barRect(), color);
}

void TerminalProgressBarView::resizeEvent(QResizeEvent*) {
    // A hidden strip needs no new width, as apply computes it when it shows the strip. Otherwise
    // the bar jumps to fit, without animation.
    if (isHidden()) return;
    update(false);
}

}  // namespace corvane::termloom::view
