/*
 * Turns text that arrives as whole strings, from a paste or an input method commit, into bytes for
 * the program in the terminal, and shows text still being composed in a label at the caret. Both
 * kinds of text meet in insertText, which ends the composition and then chooses between plain
 * bytes, a bracketed paste and a Kitty key event. The marked text, its selected range and the
 * composing flag are one shared state, and the overlay has to be updated after each change to the
 * marked text. The range queries report positions as cell numbers counted row by row.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QRawFont>
#include <cmath>

#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/control_codes.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/view/terminal_input.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

namespace {

// Refuses the empty string and the control ranges 0 to 31 and 127 to 159, so a tab (9) fails while
// é (233) passes. One such scalar refuses the whole text.
bool plainPrintable(const std::u32string& text) {
    if (text.empty()) return false;
    for (char32_t scalar : text) {
        if (scalar < 32 || (scalar >= 127 && scalar <= 159)) return false;
    }
    return true;
}

// Pasted text cannot end the paste itself: every end marker inside it goes, also one that
// removing another would join together.
std::string withoutPasteEnd(std::string text) {
    const std::string marker(EscapeSequences::bracketedPasteEnd.begin(),
                             EscapeSequences::bracketedPasteEnd.end());
    // An empty marker would be found at 0 each time and erase nothing, so the loop below would
    // never end.
    if (marker.empty()) return text;
    // The search starts again from the front after each removal. Were the marker "abc", the text
    // "aabcbc" would lose the match at 1, become "abc", and lose that at 0 in the next round.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        text.erase(at, marker.size());
    }
    return text;
}

}  // namespace

void TerminalInput::insertText(const QString& text, bool isPaste) {
    markedText_.clear();
    markedSelectedRange_ = {};
    updateMarkedTextOverlay();
    const KittyKeyboardFlags flags = activeFlags();
    Terminal& terminal = view_.getTerminal();
    const bool bracketed = isPaste && terminal.bracketedPasteMode;
    std::string bytes = text.toStdString();
    if (bracketed) bytes = withoutPasteEnd(std::move(bytes));
    // A bracketed paste goes out as bytes even when Kitty flags are set, and it drops the pending
    // key, which did not produce this text. A paste without bracketed mode but with flags set
    // takes the event path below.
    if (flags.rawValue == 0 || bracketed) {
        if (flags.rawValue != 0) pendingKittyKeyEvent_.reset();
        if (bracketed) send(ByteView(EscapeSequences::bracketedPasteStart));
        send(bytes);
        if (bracketed) send(ByteView(EscapeSequences::bracketedPasteEnd));
        return;
    }
    std::optional<PendingKey> pending = std::move(pendingKittyKeyEvent_);
    // A moved-from optional still counts as holding a value, so this reset is what keeps the key
    // from being used for a second text.
    pendingKittyKeyEvent_.reset();
    kittyIsComposing_ = false;
    // Converting to UCS-4 makes the size below count code points: an emoji outside the basic plane
    // is two units in the QString but one scalar here.
    const QList<uint> scalars = text.toUcs4();
    const std::u32string string(scalars.begin(), scalars.end());
    // Characters the layout gives for an Option combination travel as text.
    if (pending && !optionAsMetaKey && pending->key.option() && !pending->key.control() &&
        !pending->key.command() && plainPrintable(string)) {
        return send(bytes);
    }
    std::optional<KittyKeyEvent> event;
    // Only a single scalar can be credited to the pending key. Longer text, text without a key and
    // a key that textEvent gives no event for all leave as a press of no key that carries the
    // text.
    if (pending && string.size() == 1) event = textEvent(pending->key, pending->eventType, string);
    if (!event) {
        event = KittyKeyEvent{};
        event->key = KittyKey::none();
        event->eventType = KittyKeyboardEventType::press;
        event->text = string;
        event->composing = kittyIsComposing_;
    }
    encodeAndSend(*event);
}

void TerminalInput::paste() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    // Without a clipboard the text is empty, yet insertText still ends the composition and, in
    // bracketed mode, sends the start and end markers with nothing between them.
    insertText(clipboard != nullptr ? clipboard->text() : QString(), true);
}

void TerminalInput::pastePrimarySelection() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr || !clipboard->supportsSelection()) return;
    insertText(clipboard->text(QClipboard::Selection), true);
}

void TerminalInput::setMarkedText(const QString& text, std::int64_t selectedLocation,
                                  std::int64_t selectedLength) {
    markedText_ = text;
    markedSelectedRange_ = {selectedLocation, selectedLength};
    kittyIsComposing_ = true;
    updateMarkedTextOverlay();
}

void TerminalInput::unmarkText() {
    markedText_.clear();
    markedSelectedRange_ = {};
    kittyIsComposing_ = false;
    updateMarkedTextOverlay();
}

TerminalInput::Range TerminalInput::markedRange() const {
    if (markedText_.isEmpty()) return {};
    return {0, markedText_.size()};
}

// Positions are row * cols + col. With 80 columns a selection from row 2, column 5 to row 3,
// column 1 runs from 165 to 241 and gives location 165, length 76. The smaller end comes first
// because a selection can also run backwards; an empty or inactive one gives the caret with length
// 0.
TerminalInput::Range TerminalInput::selectedRange() const {
    Terminal& terminal = view_.getTerminal();
    const std::int64_t cols = terminal.buffer().cols();
    TerminalSelection& selection = view_.selection();
    if (selection.active()) {
        const std::int64_t a = selection.start().row * cols + selection.start().col;
        const std::int64_t b = selection.end().row * cols + selection.end().col;
        if (std::max(a, b) - std::min(a, b) > 0)
            return {std::min(a, b), std::max(a, b) - std::min(a, b)};
    }
    const Buffer& buffer = terminal.buffer();
    return {buffer.y() * terminal.cols() + buffer.x(), 0};
}

QRect TerminalInput::firstRect() const {
    return view_.caretView().geometry();
}

std::int64_t TerminalInput::characterIndex(QPointF point) const {
    const QSizeF cell = view_.cellDimension();
    // Without a cell size there is nothing to divide by, so the answer is the first cell.
    if (cell.width() <= 0 || cell.height() <= 0) return 0;
    const auto col = static_cast<std::int64_t>(point.x() / cell.width());
    const auto row = static_cast<std::int64_t>(point.y() / cell.height());
    // With cells of 8 × 17 and 80 columns, the point (25, 40) is column 3, row 2, hence 163.
    return row * view_.getTerminal().cols() + col;
}

void TerminalInput::inputMethodEvent(QInputMethodEvent& event) {
    // One event can carry both a commit and a new preedit. The commit has to go first, since
    // insertText clears the marked text and would wipe a preedit set before it.
    if (!event.commitString().isEmpty()) {
        insertText(event.commitString());
    }
    const QString preedit = event.preeditString();
    if (preedit.isEmpty()) {
        if (hasMarkedText()) unmarkText();
    } else {
        // The cursor stands at the end of the preedit unless an attribute places it; the last one
        // of that type wins.
        std::int64_t cursor = preedit.size();
        for (const QInputMethodEvent::Attribute& attribute : event.attributes()) {
            if (attribute.type == QInputMethodEvent::Cursor) cursor = attribute.start;
        }
        setMarkedText(preedit, cursor, 0);
    }
    event.accept();
}

QVariant TerminalInput::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImEnabled:
            return true;
        case Qt::ImCursorRectangle:
            return firstRect();
        case Qt::ImFont:
            return QVariant();
        case Qt::ImCursorPosition:
            return static_cast<int>(selectedRange().location);
        case Qt::ImHints:
            return static_cast<int>(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        default:
            return QVariant();
    }
}

void TerminalInput::updateMarkedTextOverlay() {
    if (markedText_.isEmpty()) {
        delete overlay_;
        overlay_ = nullptr;
        return;
    }
    if (overlay_ == nullptr) {
        overlay_ = new QLabel(&view_);
        // Preedit text comes from an input method, never markup.
        overlay_->setTextFormat(Qt::PlainText);
        overlay_->setWordWrap(true);
        overlay_->setAutoFillBackground(true);
        // Clicks on the label reach the view below it.
        overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QPalette colors = overlay_->palette();
    colors.setColor(QPalette::Window, view_.effectiveNativeBackgroundColor());
    colors.setColor(QPalette::WindowText, view_.effectiveNativeForegroundColor());
    overlay_->setPalette(colors);
    const QRawFont& face = view_.fontSet().normal->rawFont();
    QFont font(face.familyName());
    font.setPixelSize(static_cast<int>(std::lround(face.pixelSize())));
    overlay_->setFont(font);
    overlay_->setText(markedText_);
    const QRect caret = view_.caretView().geometry();
    const QSizeF cell = view_.cellDimension();
    // From the caret to the right edge, wrapping below.
    const int left = std::max(0, caret.x());
    // In a view 640 wide a caret at 600 leaves 36 pixels; nearer the edge the width stops at one
    // cell, so it never reaches zero or below.
    const int width = std::max(static_cast<int>(std::ceil(cell.width())), view_.width() - left - 4);
    // The width is fixed before adjustSize, so that the height follows from the text as wrapped at
    // that width.
    overlay_->setFixedWidth(width);
    overlay_->adjustSize();
    overlay_->move(left, caret.y());
    overlay_->raise();
    overlay_->show();
}

}  // namespace corvane::termloom::view
