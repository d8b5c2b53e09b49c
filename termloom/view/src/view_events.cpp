// The view's Qt event handlers: each hands its event to the input part that owns it.
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "corvane/termloom/view/pointer_input.hpp"
#include "corvane/termloom/view/terminal_debug_view.hpp"
#include "corvane/termloom/view/terminal_find.hpp"
#include "corvane/termloom/view/terminal_input.hpp"
#include "corvane/termloom/view/terminal_links.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

namespace {

// Keys for which a press or release is reported through flagsChanged and not through keyDown or
// keyUp.
bool modifierKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_CapsLock:
            return true;
        default:
            return false;
    }
}

}  // namespace

void TerminalViewDelegate::requestOpenLink(TerminalView&, std::string_view link,
                                           const std::map<std::string, std::string>&) {
    TerminalLinks::openDefaultLink(link);
}

void TerminalView::requestOpenLink(const std::string& link,
                                   const std::map<std::string, std::string>& params) {
    // The delegate is held weakly: lock keeps it alive for the length of the call, and once it is
    // gone the request is dropped silently.
    if (auto owner = terminalDelegate_.lock()) owner->requestOpenLink(*this, link, params);
}

void TerminalView::ringOwnerBell() {
    if (auto owner = terminalDelegate_.lock()) owner->bell(*this);
}

void TerminalView::setDebugView(TerminalDebugView* debug) {
    debug_ = debug;
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
    const KeyFacts key = KeyFacts::from(*event);
    if (modifierKey(key.key)) {
        input_->flagsChanged(key, true);
        return;
    }
    // The Edit keys of desktop terminals come before the program's keys.
    if (key.modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
        // The comparison above is exact, so a further modifier such as Alt sends the same letter
        // to keyDown, as does a letter not listed here.
        switch (key.key) {
            case Qt::Key_C:
                return links_->copy();
            case Qt::Key_V:
                return input_->paste();
            case Qt::Key_A:
                return links_->selectAll();
            case Qt::Key_F:
                return find_->showFindBar(true);
            case Qt::Key_G:
                return find_->performFind(true);
            case Qt::Key_H:
                return find_->performFind(false);
            case Qt::Key_E:
                // The selection is handed over before the bar opens, so it is already in place
                // when the bar is shown.
                find_->setFindPasteboardFromSelection();
                return find_->showFindBar(true);
            default:
                break;
        }
    }
    // Auto-repeated presses arrive here as well; only repeated releases are held back, in
    // keyReleaseEvent.
    input_->keyDown(key);
}

void TerminalView::keyReleaseEvent(QKeyEvent* event) {
    const KeyFacts key = KeyFacts::from(*event);
    if (modifierKey(key.key)) {
        input_->flagsChanged(key, false);
        return;
    }
    // A release that Qt marks as auto-repeat is the key still held.
    if (key.autoRepeat) return;
    // While a key is held Qt can send pairs of release and press marked as auto-repeat. Passing
    // those on would report a key going up that is still down, so only the final release gets
    // here.
    input_->keyUp(key);
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
    input_->inputMethodEvent(*event);
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const {
    return input_->inputMethodQuery(query);
}

void TerminalView::mousePressEvent(QMouseEvent* event) {
    pointer_->mouseDown(PointerEvent::from(*event));
}

// Qt reports the second press of a double click through this handler in place of mousePressEvent,
// so it has to be passed on as a press for the count to be right.
void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The view counts clicks itself, triple clicks included.
    pointer_->mouseDown(PointerEvent::from(*event));
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    pointer_->mouseUp(PointerEvent::from(*event));
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    // Only the left button makes a drag; a move with just the right or middle button down is
    // passed on as a plain move.
    if (event->buttons().testFlag(Qt::LeftButton)) {
        pointer_->mouseDragged(PointerEvent::from(*event));
    } else {
        pointer_->mouseMoved(PointerEvent::from(*event));
    }
}

void TerminalView::wheelEvent(QWheelEvent* event) {
    pointer_->scrollWheel(*event);
}

void TerminalView::leaveEvent(QEvent* event) {
    links_->mouseExited();
    QWidget::leaveEvent(event);
}

// Returning false tells Qt that focus did not move, so Tab and Backtab arrive in keyPressEvent and
// can go to the program in place of changing widgets.
bool TerminalView::focusNextPrevChild(bool) {
    return false;
}

}  // namespace corvane::termloom::view
