/*
 * Shows the time left until a deadline and reschedules itself until none is left. Each tick works
 * out the remainder from the clock afresh, so late wakes do not add up. At most one wake is
 * pending, and a changed deadline cancels it before the next tick.
 */
#include "kit/countdown_label.hpp"

#include "kit/text.hpp"

namespace corvane::host::ui::kit {

QString countdownText(std::chrono::nanoseconds remaining) {
    using namespace std::chrono;
    // The cast drops the fraction and max lifts negative times to zero: 3725.9 s gives 3725, shown
    // as 1:02:05, and 65 s shows as 1:05.
    const long long total = std::max<long long>(0, duration_cast<seconds>(remaining).count());
    const long long hours = total / 3600;
    const long long minutes = total / 60 % 60;
    const long long seconds = total % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
}

CountdownLabel::CountdownLabel(qt::GuiContext& gui, QWidget* parent) : QLabel(parent), gui_(gui) {
    // The app's font has digits of one width, so the text does not jitter as it counts.
    setTextFormat(Qt::PlainText);
}

CountdownLabel::~CountdownLabel() {
    // The pending callback holds this, so it must not outlive the label.
    cancelTick();
}

void CountdownLabel::setDeadline(std::optional<WallTime> deadline) {
    // The same deadline again leaves the running tick alone; a repeated none goes on only when
    // there is text to clear.
    if (deadline == deadline_ && (deadline || text().isEmpty())) return;
    deadline_ = deadline;
    cancelTick();
    if (!deadline_) {
        setText(QString());
        return;
    }
    tick();
}

void CountdownLabel::tick() {
    using namespace std::chrono;
    cancelTick_ = nullptr;
    const nanoseconds remaining = *deadline_ - gui_.clock().wallNow();
    setText(countdownText(remaining));
    if (remaining <= nanoseconds::zero()) return;
    // Wake when the shown second runs out.
    nanoseconds untilNext = remaining % seconds{1};
    // A zero delay would wake at once with nothing elapsed. With 5.3 s left the wait is 0.3 s,
    // with exactly 5 s it is a full second.
    if (untilNext == nanoseconds::zero()) untilNext = seconds{1};
    cancelTick_ = gui_.scheduleAfter(untilNext, [this] { tick(); });
}

void CountdownLabel::cancelTick() {
    if (cancelTick_) std::exchange(cancelTick_, nullptr)();
}

}  // namespace corvane::host::ui::kit
