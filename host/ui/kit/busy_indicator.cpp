/*
 * Draws eight spokes whose opacity depends on their distance from a moving phase. A timer advances
 * the phase and queues a repaint; showing the widget starts it if animations are on, and hiding
 * stops it. At 100 ms a step, one turn takes 800 ms.
 */
#include "kit/busy_indicator.hpp"

#include <QPainter>
#include <QtMath>

#include "kit/theme.hpp"

namespace corvane::host::ui::kit {

namespace {

constexpr int busySpokes = 8;
constexpr int busyStepMilliseconds = 100;

}  // namespace

BusyIndicator::BusyIndicator(ControlSize size, QWidget* parent)
    : QWidget(parent),
      side_(size == ControlSize::large     ? 32
            : size == ControlSize::regular ? 20
                                           : 16) {
    setFixedSize(side_, side_);
    timer_.setInterval(busyStepMilliseconds);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        phase_ = (phase_ + 1) % busySpokes;
        update();
    });
}

QSize BusyIndicator::sizeHint() const {
    return {side_, side_};
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The setting is read at each show; without the timer the phase stays put.
    if (animationsEnabled()) timer_.start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = Theme::from(palette()).label;
    const QPointF centre(width() / 2.0, height() / 2.0);
    const qreal outer = side_ / 2.0 - 1;
    const qreal inner = outer * 0.45;
    QPen pen;
    pen.setWidthF(std::max(1.5, side_ / 10.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int spoke = 0; spoke < busySpokes; ++spoke) {
        // Adding busySpokes keeps the remainder from going negative. With phase_ 3, spoke 3 has
        // age 0 and opacity 1.0, spoke 4 age 1 and 0.9, spoke 2 age 7 and 0.3.
        const int age = (spoke - phase_ + busySpokes) % busySpokes;
        pen.setColor(withOpacity(color, 1.0 - 0.8 * age / busySpokes));
        painter.setPen(pen);
        const qreal angle = qDegreesToRadians(360.0 * spoke / busySpokes);
        // Angle zero points up and angles grow clockwise, as y runs downwards: spoke 2, at 90
        // degrees, points right.
        const QPointF direction(std::sin(angle), -std::cos(angle));
        painter.drawLine(centre + direction * inner, centre + direction * outer);
    }
}

}  // namespace corvane::host::ui::kit
