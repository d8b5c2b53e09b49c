// Pointer input of a TerminalView: a press, release, drag, move or wheel turn is reported to
// the program in its mouse mode, or used by the view itself: one, two or three clicks select,
// a drag extends the selection and scrolls while it is above or below the screen, the wheel
// scrolls the scroll-back, and a single click in a shell's prompt moves the shell's cursor
// there once the double-click interval has passed without a second click.
#pragma once

#include <QPoint>
#include <QPointF>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "corvane/platform/clock.hpp"
#include "corvane/termloom/semantic.hpp"
#include "corvane/termloom/unicode.hpp"

class QMouseEvent;
class QWheelEvent;

namespace corvane::termloom::view {

class TerminalView;

// One pointer event as the handlers read it.
struct PointerEvent {
    QPointF position;  // in view coordinates
    Qt::MouseButton button = Qt::LeftButton;
    Qt::KeyboardModifiers modifiers;
    static PointerEvent from(const QMouseEvent& event);
};

class PointerInput {
  public:
    PointerInput(TerminalView& view, const Clock& clock);
    ~PointerInput();

    void mouseDown(const PointerEvent& event);
    void mouseUp(const PointerEvent& event);
    void mouseDragged(const PointerEvent& event);
    void mouseMoved(const PointerEvent& event);
    // `rows` of precise pixels (trackpads) or `notches` of a wheel, positive upward.
    void scrollWheel(QPointF position, Qt::KeyboardModifiers modifiers, double pixelDeltaY,
                     double notchesY, bool precise);
    void scrollWheel(const QWheelEvent& event);

    struct MouseHit {
        Position grid;  // column and absolute buffer row
        QPoint pixels;
    };
    MouseHit calculateMouseHit(QPointF point) const;
    // The xterm button code of a press (release: 3), with the modifier bits the mode reports.
    int encodeMouseEvent(const PointerEvent& event, bool release) const;

    // Whether the view wants move events: any-event reporting, links under Control, hover
    // highlighting.
    bool shouldTrackMouse() const;
    // Turns the widget's move events on or off to suit shouldTrackMouse.
    void updateTracking();

    // Wheel rows per unit of delta; stored at least minimumScrollSensitivity.
    double scrollSensitivity() const { return scrollSensitivity_; }
    void setScrollSensitivity(double value);
    static constexpr double minimumScrollSensitivity = 0.05;
    static constexpr std::chrono::milliseconds autoScrollInterval{50};
    std::int64_t autoScrollDelta() const { return autoScrollDelta_; }
    // How long a prompt click waits for a second click; the desktop's double-click interval.
    std::chrono::milliseconds semanticClickCoalescingDelay;
    std::int64_t semanticDeferralScheduleCount() const { return semanticDeferralScheduleCount_; }
    bool semanticClickPending() const { return static_cast<bool>(cancelSemanticClick_); }

  private:
    void middleButtonDown(const PointerEvent& event);
    bool shiftBypassesMouseReporting(Qt::KeyboardModifiers modifiers) const;
    bool reportsButtons() const;
    void sendReport(int buttonFlags, const MouseHit& hit);
    std::int64_t reportRow(const MouseHit& hit) const;
    void startAutoScroll();
    void stopAutoScroll();
    void autoScrollTick();
    void cancelSemanticClick();
    // The count of this press: within the double-click interval and near the last press.
    std::int64_t countClick(QPointF position);

    TerminalView& view_;
    const Clock& clock_;
    double scrollSensitivity_ = 1;
    double scrollAccumulator_ = 0;
    std::int64_t autoScrollDelta_ = 0;
    std::function<void()> cancelAutoScroll_;
    std::optional<QPointF> lastSelectionDragPoint_;
    SemanticPromptPointerSnapshot pointerPressSnapshot_;
    std::function<void()> cancelSemanticClick_;
    std::int64_t semanticDeferralScheduleCount_ = 0;
    bool didSelectionDrag_ = false;
    bool pressed_ = false;
    Position pressPosition_;  // the buffer cell of the left button's press
    std::optional<MonotonicTime> lastPressTime_;
    QPointF lastPressPosition_;
    std::int64_t clickCount_ = 0;
};

}  // namespace corvane::termloom::view
