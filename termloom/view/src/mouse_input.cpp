/*
 * Turns pointer and wheel events on the view into mouse reports for the running program, text
 * selection, link clicks, prompt clicks or scrolling. Positions become buffer cells in
 * calculateMouseHit, and the terminal's mouse mode and Shift decide between a report and local
 * handling. A press stores its cell, click count and a snapshot that the drag and the release read
 * later, so these handlers rely on that order. Auto-scroll and the delayed prompt click run on the
 * view's scheduler and are cancelled by later events that make them stale.
 */
#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>
#include <cmath>

#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/control_codes.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/view/bidi.hpp"
#include "corvane/termloom/view/pointer_input.hpp"
#include "corvane/termloom/view/terminal_input.hpp"
#include "corvane/termloom/view/terminal_links.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

namespace {

SemanticPromptClickModifiers promptClickModifiers(Qt::KeyboardModifiers modifiers) {
    SemanticPromptClickModifiers mods;
    if (modifiers.testFlag(Qt::ShiftModifier)) mods.rawValue |= SemanticPromptClickModifiers::shift;
    if (modifiers.testFlag(Qt::ControlModifier)) {
        mods.rawValue |= SemanticPromptClickModifiers::control;
    }
    if (modifiers.testFlag(Qt::AltModifier)) mods.rawValue |= SemanticPromptClickModifiers::option;
    if (modifiers.testFlag(Qt::MetaModifier)) {
        mods.rawValue |= SemanticPromptClickModifiers::command;
    }
    return mods;
}

bool reportingMode(MouseMode mode) {
    return mode == MouseMode::vt200 || mode == MouseMode::buttonEventTracking ||
           mode == MouseMode::anyEvent;
}

}  // namespace

PointerEvent PointerEvent::from(const QMouseEvent& event) {
    return {event.position(), event.button(), event.modifiers()};
}

// The platform's double-click interval serves twice: it is the longest gap countClick accepts
// between presses, and the time a prompt click waits for a second press.
PointerInput::PointerInput(TerminalView& view, const Clock& clock)
    : semanticClickCoalescingDelay(QGuiApplication::styleHints()->mouseDoubleClickInterval()),
      view_(view),
      clock_(clock) {}

// Both scheduled callbacks capture this, so neither may outlive the object.
PointerInput::~PointerInput() {
    stopAutoScroll();
    cancelSemanticClick();
}

void PointerInput::setScrollSensitivity(double value) {
    scrollSensitivity_ = std::max(value, minimumScrollSensitivity);
}

bool PointerInput::shiftBypassesMouseReporting(Qt::KeyboardModifiers modifiers) const {
    return modifiers.testFlag(Qt::ShiftModifier) && !view_.getTerminal().mouseShiftCapture;
}

bool PointerInput::reportsButtons() const {
    return reportingMode(view_.getTerminal().mouseMode);
}

// The row is absolute in the buffer, history included: y 50 with 20-high cells and yDisp 100 gives
// 2 + 100 = 102. It is clamped to the buffer and not to the screen, so a drag beyond an edge can
// yield a row outside the visible ones, which mouseDragged needs for auto-scroll.
PointerInput::MouseHit PointerInput::calculateMouseHit(QPointF point) const {
    Terminal& terminal = view_.getTerminal();
    Buffer& buffer = terminal.buffer();
    const QSizeF cell = view_.cellDimension();
    const std::int64_t cols = terminal.cols();
    const std::int64_t lines = std::max<std::int64_t>(1, buffer.lines().count());
    auto col =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(point.x() / cell.width()), 0, cols - 1);
    const auto row = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(point.y() / cell.height()) + buffer.yDisp(), 0, lines - 1);
    // On a bidi row the column under the pointer is a visual one, while the returned cell holds a
    // logical column, so it is mapped through the row's layout when there is one.
    if (view_.rowSettings().bidiHostPolicy == BidiHostPolicy::respectTerminal &&
        row < buffer.lines().count()) {
        if (auto layout = TerminalBidi::rowLayout(row, buffer, cols, terminal);
            layout && col < static_cast<std::int64_t>(layout->visualToLogicalCol.size())) {
            col = layout->visualToLogicalCol[static_cast<std::size_t>(col)];
        }
    }
    const QPoint pixels(static_cast<int>(std::clamp<double>(point.x(), 0, view_.width())),
                        static_cast<int>(std::clamp<double>(point.y(), 0, view_.height())));
    return {{col, row}, pixels};
}

// The low values name the button (0 left, 1 middle, 2 right) and 3 stands for a release, whichever
// button it was. Modifiers add 4, 8 and 16: Ctrl with the right button gives 2 + 16 = 18.
int PointerInput::encodeMouseEvent(const PointerEvent& event, bool release) const {
    int code = 0;
    if (release) {
        code = 3;
    } else if (event.button == Qt::MiddleButton) {
        code = 1;
    } else if (event.button == Qt::RightButton) {
        code = 2;
    }
    if (reportsButtons()) {
        if (event.modifiers.testFlag(Qt::ShiftModifier)) code += 4;
        if (event.modifiers.testFlag(Qt::AltModifier)) code += 8;
        if (event.modifiers.testFlag(Qt::ControlModifier)) code += 16;
    }
    return code;
}

// Reports count rows from the top of the screen, so yDisp comes off again: buffer row 102 at yDisp
// 100 is reported as 2. A row outside the screen goes to its nearest edge.
std::int64_t PointerInput::reportRow(const MouseHit& hit) const {
    Terminal& terminal = view_.getTerminal();
    return std::clamp<std::int64_t>(hit.grid.row - terminal.buffer().yDisp(), 0,
                                    terminal.rows() - 1);
}

void PointerInput::sendReport(int buttonFlags, const MouseHit& hit) {
    view_.getTerminal().sendEvent(buttonFlags, hit.grid.col, reportRow(hit), hit.pixels.x(),
                                  hit.pixels.y());
}

// A press counts on from the last one when it comes within the delay and within 4 points on each
// axis; otherwise the count restarts at 1. Time and position are stored on each press, so a chain
// is measured from press to press, and a fourth quick click counts 4.
std::int64_t PointerInput::countClick(QPointF position) {
    const MonotonicTime now = clock_.monotonicNow();
    const bool near = std::abs(position.x() - lastPressPosition_.x()) <= 4 &&
                      std::abs(position.y() - lastPressPosition_.y()) <= 4;
    const bool quick = lastPressTime_ && now - *lastPressTime_ <= semanticClickCoalescingDelay;
    clickCount_ = quick && near ? clickCount_ + 1 : 1;
    lastPressTime_ = now;
    lastPressPosition_ = position;
    return clickCount_;
}

// A new left press first cancels a waiting prompt click, which is how a double click keeps its
// first click from acting. The snapshot is taken before the selection changes, as it records
// whether one was active when the button went down.
void PointerInput::mouseDown(const PointerEvent& event) {
    if (event.button == Qt::MiddleButton) return middleButtonDown(event);
    if (event.button != Qt::LeftButton) return;
    pressed_ = true;
    cancelSemanticClick();
    didSelectionDrag_ = false;
    TerminalSelection& selection = view_.selection();
    const std::int64_t clicks = countClick(event.position);
    pointerPressSnapshot_ = {selection.active(), false, clicks, false};
    const MouseHit hit = calculateMouseHit(event.position);
    pressPosition_ = hit.grid;
    if (view_.allowMouseReporting && !shiftBypassesMouseReporting(event.modifiers) &&
        reportsButtons()) {
        sendReport(encodeMouseEvent(event, false), hit);
        return;
    }
    pointerPressSnapshot_.pressWasSemanticEligible = true;
    // Two clicks select a word or expression, three or more the whole row. A single click drops an
    // active selection, or extends it with Shift; with none active it only redraws.
    if (clicks == 2) {
        selection.selectWordOrExpression(hit.grid, view_.getTerminal().buffer());
    } else if (clicks == 1) {
        if (selection.active()) {
            if (event.modifiers.testFlag(Qt::ShiftModifier)) {
                selection.shiftExtend(hit.grid);
            } else {
                selection.setActive(false);
            }
        }
    } else {
        selection.select(hit.grid.row);
    }
    view_.update();
}

// The middle button pastes the primary selection, as on other desktop terminals, through the
// same path as the Edit key's paste; a program that takes the mouse gets the click instead,
// unless Shift bypasses it.
void PointerInput::middleButtonDown(const PointerEvent& event) {
    if (view_.allowMouseReporting && !shiftBypassesMouseReporting(event.modifiers) &&
        reportsButtons()) {
        sendReport(encodeMouseEvent(event, false), calculateMouseHit(event.position));
        return;
    }
    view_.input().pastePrimarySelection();
}

void PointerInput::mouseDragged(const PointerEvent& event) {
    const MouseHit hit = calculateMouseHit(event.position);
    Terminal& terminal = view_.getTerminal();
    if (view_.allowMouseReporting && !shiftBypassesMouseReporting(event.modifiers)) {
        if (terminal.mouseMode == MouseMode::buttonEventTracking ||
            terminal.mouseMode == MouseMode::anyEvent) {
            // Motion adds 32 to the button's code, so a left drag with Ctrl sends 0 + 16 + 32 =
            // 48.
            sendReport(encodeMouseEvent(event, false) + 32, hit);
            return;
        }
        if (terminal.mouseMode == MouseMode::x10 || terminal.mouseMode == MouseMode::vt200) return;
    }
    TerminalSelection& selection = view_.selection();
    if (!selection.active()) {
        // The selection starts where the button went down: the first motion event can be far
        // from there, and it may be the drag's only one when the window system compresses motion.
        selection.setSoftStart(pressed_ ? pressPosition_ : hit.grid);
        selection.startSelection();
    }
    selection.dragExtend(hit.grid);
    didSelectionDrag_ = true;
    lastSelectionDragPoint_ = event.position;
    autoScrollDelta_ = 0;
    if (selection.active()) {
        // On or above the screen's first row the view scrolls up, below its last row down.
        const std::int64_t d = hit.grid.row - terminal.buffer().yDisp();
        std::optional<std::int64_t> distance;
        const bool up = d <= 0;
        if (up) {
            distance = -d;
        } else if (d >= terminal.rows()) {
            distance = d - terminal.rows();
        }
        if (distance) {
            // The step grows with the distance outside the screen: 0 or 1 rows give 1, 2 to 5 give
            // 3, 6 to 9 give 10, and from 10 on a whole screen, at least 20. With yDisp 100 and
            // the pointer on row 97, the distance 3 scrolls by -3 a tick.
            std::int64_t step = 1;
            if (*distance >= 10) {
                step = std::max<std::int64_t>(terminal.rows(), 20);
            } else if (*distance >= 6) {
                step = 10;
            } else if (*distance >= 2) {
                step = 3;
            }
            autoScrollDelta_ = up ? -step : step;
            startAutoScroll();
        } else {
            stopAutoScroll();
        }
    }
    view_.update();
}

// A one-shot timer that arms itself again after each tick. A set cancelAutoScroll_ means one is
// pending, so repeated drag events don't stack timers; the callback clears it first, or the call
// that arms the next would return at once. The chain ends when stopAutoScroll resets the drag
// point.
void PointerInput::startAutoScroll() {
    if (cancelAutoScroll_) return;
    cancelAutoScroll_ = view_.scheduler().scheduleAfter(autoScrollInterval, [this] {
        cancelAutoScroll_ = nullptr;
        autoScrollTick();
        if (lastSelectionDragPoint_) startAutoScroll();
    });
}

void PointerInput::stopAutoScroll() {
    if (cancelAutoScroll_) cancelAutoScroll_();
    cancelAutoScroll_ = nullptr;
    autoScrollDelta_ = 0;
    lastSelectionDragPoint_.reset();
}

void PointerInput::autoScrollTick() {
    if (autoScrollDelta_ == 0) return;
    const std::int64_t yDisp = view_.getTerminal().buffer().yDisp();
    if (autoScrollDelta_ < 0) {
        view_.scrollTo(std::max<std::int64_t>(0, yDisp + autoScrollDelta_));
    } else {
        view_.scrollDown(autoScrollDelta_);
    }
    TerminalSelection& selection = view_.selection();
    if (selection.active() && lastSelectionDragPoint_) {
        // The pointer has not moved but the rows under it have, so its last position is mapped
        // again after the scroll and the selection grows to the row now there.
        selection.dragExtend(calculateMouseHit(*lastSelectionDragPoint_).grid);
    }
    view_.update();
}

void PointerInput::cancelSemanticClick() {
    if (cancelSemanticClick_) cancelSemanticClick_();
    cancelSemanticClick_ = nullptr;
}

// For the left button, a link under an undragged click comes first, even before a report to the
// program; then the report; then the prompt click. Auto-scroll stops ahead of them all, since the
// first two return early.
void PointerInput::mouseUp(const PointerEvent& event) {
    if (event.button == Qt::MiddleButton) {
        if (view_.allowMouseReporting && !shiftBypassesMouseReporting(event.modifiers) &&
            view_.getTerminal().mouseMode != MouseMode::off) {
            sendReport(encodeMouseEvent(event, true), calculateMouseHit(event.position));
        }
        return;
    }
    if (event.button != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    stopAutoScroll();
    TerminalLinks& links = view_.links();
    const bool command = links.commandActive() || event.modifiers.testFlag(Qt::ControlModifier);
    const MouseHit hit = calculateMouseHit(event.position);
    links.updateHoverLink(hit.grid, command);
    const auto finish = [this] {
        didSelectionDrag_ = false;
        pointerPressSnapshot_.pressWasSemanticEligible = false;
    };
    if (!didSelectionDrag_) {
        if (auto link = view_.linkForClick(hit.grid, command)) {
            view_.requestOpenLink(link->first, link->second);
            return finish();
        }
    }
    Terminal& terminal = view_.getTerminal();
    if (view_.allowMouseReporting && !shiftBypassesMouseReporting(event.modifiers) &&
        terminal.mouseMode != MouseMode::off) {
        sendReport(encodeMouseEvent(event, true), hit);
        return finish();
    }
    // A selection made or extended by this press is finished.
    if (view_.selection().active()) links.offerSelectionAsPrimary();
    // finish() resets the member's eligibility before the delayed callback runs, so the callback
    // gets its own copy.
    SemanticPromptPointerSnapshot snapshot = pointerPressSnapshot_;
    snapshot.didDrag = didSelectionDrag_;
    const SemanticPromptClickModifiers modifiers = promptClickModifiers(event.modifiers);
    if (snapshot.clickCount == 1 && terminal.mightRouteSemanticPromptClick(modifiers, snapshot)) {
        ++semanticDeferralScheduleCount_;
        BufferLine* line = terminal.bufferLine(hit.grid.row);
        if (line != nullptr) {
            const std::uint64_t generation = line->recycleGeneration();
            const std::int64_t column = hit.grid.col;
            // The prompt click waits out the double-click interval so that a second press can
            // cancel it. The line's row may change meanwhile, so it is looked up again from the
            // line and its generation, and the click is dropped when there is none.
            cancelSemanticClick_ = view_.scheduler().scheduleAfter(
                semanticClickCoalescingDelay,
                [this, line, generation, column, modifiers, snapshot] {
                    cancelSemanticClick_ = nullptr;
                    Terminal& current = view_.getTerminal();
                    const auto row = current.semanticRow(*line, generation);
                    if (!row) return;
                    if (current.handleSemanticPromptClick({column, *row}, modifiers, snapshot)) {
                        view_.update();
                    }
                });
        }
    }
    finish();
}

void PointerInput::mouseMoved(const PointerEvent& event) {
    TerminalLinks& links = view_.links();
    const MouseHit hit = calculateMouseHit(event.position);
    if (links.commandActive()) {
        if (auto payload = view_.payloadString(hit.grid)) links.previewUrl(*payload);
        links.reportLink(hit.grid);
    }
    links.updateHoverLink(hit.grid, std::nullopt);
    if (view_.getTerminal().mouseMode == MouseMode::anyEvent) {
        // 3 means no button held and 32 motion, so a plain move sends 35 and one with Shift 39.
        int code = 3 + 32;
        if (event.modifiers.testFlag(Qt::ShiftModifier)) code += 4;
        if (event.modifiers.testFlag(Qt::AltModifier)) code += 8;
        if (event.modifiers.testFlag(Qt::ControlModifier)) code += 16;
        sendReport(code, hit);
    }
}

void PointerInput::scrollWheel(const QWheelEvent& event) {
    const bool precise = !event.pixelDelta().isNull();
    scrollWheel(event.position(), event.modifiers(), event.pixelDelta().y(),
                event.angleDelta().y() / 120.0, precise);
}

void PointerInput::scrollWheel(QPointF position, Qt::KeyboardModifiers modifiers,
                               double pixelDeltaY, double notchesY, bool precise) {
    const double delta = precise ? pixelDeltaY : notchesY;
    const double cellHeight = view_.cellDimension().height();
    if (delta == 0 || !(cellHeight > 0)) return;
    Terminal& terminal = view_.getTerminal();
    const bool report = view_.allowMouseReporting && !shiftBypassesMouseReporting(modifiers) &&
                        terminal.mouseMode != MouseMode::off;
    const bool alternate = terminal.isCurrentBufferAlternate();
    if (!report && alternate && !terminal.alternateScrollMode) {
        scrollAccumulator_ = 0;
        return;
    }
    std::int64_t rows = 0;
    if (precise) {
        // Part rows are carried over: with 20-high cells and sensitivity 1, a first delta of 12
        // moves nothing and is kept, a second makes 24, which is one row with 4 left. The cast
        // truncates toward zero, so the same holds for negative deltas.
        const double total = delta * scrollSensitivity_ + scrollAccumulator_;
        rows = static_cast<std::int64_t>(total / cellHeight);
        scrollAccumulator_ = total - static_cast<double>(rows) * cellHeight;
        if (rows == 0) return;
    } else {
        scrollAccumulator_ = 0;
        rows = std::llround(delta * scrollSensitivity_);
        if (rows == 0) rows = delta > 0 ? 1 : -1;
    }
    const bool up = rows > 0;
    const std::int64_t count = std::abs(rows);
    if (report) {
        const MouseHit hit = calculateMouseHit(position);
        int code = up ? 64 : 65;
        if (reportsButtons()) {
            if (modifiers.testFlag(Qt::ShiftModifier)) code += 4;
            if (modifiers.testFlag(Qt::AltModifier)) code += 8;
            if (modifiers.testFlag(Qt::ControlModifier)) code += 16;
        }
        for (std::int64_t i = 0; i < count; ++i)
            sendReport(code, hit);
        return;
    }
    if (!alternate) {
        if (up) {
            view_.scrollTo(std::max<std::int64_t>(0, terminal.buffer().yDisp() - count));
        } else {
            view_.scrollDown(count);
        }
        return;
    }
    const bool app = terminal.applicationCursor;
    const EscapeSequences::Sequence& key =
        up ? (app ? EscapeSequences::moveUpApp : EscapeSequences::moveUpNormal)
           : (app ? EscapeSequences::moveDownApp : EscapeSequences::moveDownNormal);
    for (std::int64_t i = 0; i < count; ++i)
        view_.send(ByteView(key));
}

// With mouse tracking off, Qt sends move events only while a button is held. It must be on for
// any-event reports, for links under the command key and for hover highlights, so updateTracking
// has to run when one of these changes.
bool PointerInput::shouldTrackMouse() const {
    return view_.getTerminal().mouseMode == MouseMode::anyEvent || view_.links().commandActive() ||
           view_.rowSettings().linkHighlightMode == LinkHighlightMode::hover;
}

void PointerInput::updateTracking() {
    view_.setMouseTracking(shouldTrackMouse());
}

}  // namespace corvane::termloom::view
