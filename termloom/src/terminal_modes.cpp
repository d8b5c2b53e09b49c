// Terminal modes: ANSI SM/RM, DEC private DECSET/DECRST, the mode report DECRQM, saving and
// restoring the bidirectional private modes, the soft reset DECSTR and the conformance level.
#include <fmt/format.h>

#include "corvane/termloom/terminal.hpp"
#include "terminal_internal.hpp"

namespace corvane::termloom {

using detail::collectIs;
using detail::listText;

namespace {

// DECRQM values.
constexpr int notRecognized = 0;
// A reply carries one of four numbers: 0 for a mode this terminal doesn't know, 1 for set, 2 for
// reset and 4 for permanently reset. Modes that are held on are reported with 1 too.
constexpr int modeSet = 1;
constexpr int modeReset = 2;
constexpr int permanentlyReset = 4;

// Turns a live setting into a DECRQM value, so true gives 1 and false gives 2. It never yields 0
// or 4; those are chosen case by case in cmdDecRqm.
int flag(bool value) {
    return value ? modeSet : modeReset;
}

}  // namespace

// Modes are applied one by one in the order given, so a later one can override an earlier one:
// "?1000;1003" ends with any-event tracking. An empty list changes nothing.
void Terminal::cmdSetMode(std::span<const int> parameters, ByteView collect) {
    for (int mode : parameters)
        setMode(mode, collect);
}

void Terminal::cmdResetMode(std::span<const int> parameters, ByteView collect) {
    for (int mode : parameters)
        resetMode(mode, collect);
}

// There is a single tracking mode, so setting one replaces whichever was active. The delegate is
// told on every call, even when the mode stays the same.
void Terminal::setMouseMode(MouseMode mode) {
    mouseMode = mode;
    if (auto d = delegate()) d->mouseModeChanged(*this);
}

// The early return means the delegate hears only about real changes. softReset doesn't go through
// here: it clears the flag itself and notifies regardless.
void Terminal::showCursor() {
    if (!cursorHidden) return;
    cursorHidden = false;
    if (auto d = delegate()) d->showCursor(*this);
}

void Terminal::hideCursor() {
    if (cursorHidden) return;
    cursorHidden = true;
    if (auto d = delegate()) d->hideCursor(*this);
}

// Sends the focus state last recorded in reportedFocusState. Setting mode 1004 calls this at once,
// so the application learns the current state without waiting for the next focus change.
void Terminal::sendFocusReport() {
    const Bytes report = focusReport(reportedFocusState, cc);
    sendResponse(ByteView(report));
}

// Changes one property of the current bidirectional state and spreads it: first to the defaults of
// both buffers, then to the paragraph at the cursor, then to the display. The state must be
// updated first because the later steps copy from it.
void Terminal::applyBidiChange(BidiStateProperty property, bool value) {
    switch (property) {
        case BidiStateProperty::supportMode:
            currentBidiState.supportMode =
                value ? BidiSupportMode::implicit : BidiSupportMode::explicit_;
            break;
        case BidiStateProperty::autodetectDirection:
            currentBidiState.autodetectDirection = value;
            break;
        case BidiStateProperty::boxMirroring:
            currentBidiState.boxMirroring = value;
            break;
        case BidiStateProperty::fallbackDirection:
            currentBidiState.fallbackDirection =
                value ? BidiDirection::rightToLeft : BidiDirection::leftToRight;
            break;
    }
    // Both buffers get the same default, so it doesn't depend on which screen was showing when the
    // mode changed.
    normalBuffer_->defaultBidiState = altBuffer_->defaultBidiState = currentBidiState;
    // Only the changed property is passed on; the paragraph keeps its own values for the others.
    applyCurrentBidiStateAtParagraphStart({property});
    updateFullScreen();
}

// Shared by modes 47, 1047 and 1049. Entering the alternate screen is the same for all three; on
// leaving, the normal buffer is activated with false for 47 and true for 1047 and 1049. Saving and
// restoring the cursor for 1049 is left to the callers.
void Terminal::switchScreen(int mode, bool on) {
    if (on)
        activateAltBuffer(std::nullopt);
    else
        activateNormalBuffer(mode != 47);
    updateRange(0);
    updateRange(rows_ - 1);
    // A screen switch always leaves the cursor visible.
    showCursor();
    // Comes last, so the delegate sees the new buffer already active and the cursor flag already
    // cleared.
    if (auto d = delegate()) d->bufferActivated(*this);
}

// Setting the mode again while it is active schedules the timeout again but doesn't notify the
// delegate a second time. The old value has to be read before the flag is overwritten.
void Terminal::beginSynchronizedOutput() {
    const bool wasActive = synchronizedOutputActive_;
    synchronizedOutputActive_ = true;
    scheduleSynchronizedOutputTimeout();
    if (!wasActive)
        if (auto d = delegate()) d->synchronizedOutputChanged(*this, true);
}

// The collected bytes choose the table: none means an ANSI mode, "?" a DEC private one, and
// anything else is logged and dropped. The same number can mean different things in the two
// tables: plain 4 is insert mode, "?4" is smooth scrolling.
void Terminal::setMode(int mode, ByteView collect) {
    if (collect.empty()) {
        switch (mode) {
            case 2:
                break;
            case 4:
                // Insert mode is held by the terminal and by both buffers. The three copies must
                // change together, or the behaviour would depend on the active screen; wraparound
                // and marginMode follow the same rule.
                insertMode = normalBuffer_->insertMode = altBuffer_->insertMode = true;
                break;
            case 8:
                applyBidiChange(BidiStateProperty::supportMode, true);
                break;
            case 20:
                lineFeedMode = true;
                break;
            default:
                log(fmt::format("Unhandled verbatim setMode with {} and {}", mode,
                                listText(collect)));
                break;
        }
        return;
    }
    if (!collectIs(collect, "?")) {
        log(fmt::format("Unhandled setMode (SM) with {} and {}", mode, listText(collect)));
        return;
    }
    switch (mode) {
        case 1:
            applicationCursor = true;
            break;
        case 2:
            // Puts all four character set slots, 0 to 3, back to no explicit charset.
            for (std::uint8_t slot = 0; slot < 4; ++slot)
                setgCharset(slot, std::nullopt);
            break;
        case 3:
            // Takes effect only if mode 40 was set before, except under the tmux identity;
            // switchColumns makes that check.
            switchColumns(132);
            break;
        case 4:
            smoothScroll = true;
            break;
        case 5:
            // Already reversed: leaving here avoids a full repaint and a colour notification that
            // would change nothing.
            if (reverseColors) break;
            reverseColors = true;
            updateFullScreen();
            if (auto d = delegate()) d->colorChanged(*this, std::nullopt);
            break;
        case 6:
            originMode = true;
            // Changing origin mode in either direction also homes the cursor. The flag is set
            // first, so the move is made under the new mode.
            setCursor(0, 0);
            break;
        case 7:
            wraparound = normalBuffer_->wraparound = altBuffer_->wraparound = true;
            break;
        case 9:
            setMouseMode(MouseMode::x10);
            break;
        case 12:
            cursorBlink = true;
            break;
        case 25:
            showCursor();
            break;
        case 40:
            // Only grants permission for the column switch of mode 3; the width itself stays as it
            // is.
            allow80To132 = true;
            break;
        case 41:
            log(fmt::format("Unhandled DEC Private Mode Set (DECSET) with {}", mode));
            break;
        case 45:
            // Kept while auto-wrap is off; it acts only while auto-wrap is on.
            reverseWraparound = true;
            break;
        case 47:
        case 1047:
            switchScreen(mode, true);
            break;
        case 63:
        case 95:
        case 1034:
            break;
        case 66:
            applicationKeypad = true;
            break;
        case 69:
            marginMode = normalBuffer_->marginMode = altBuffer_->marginMode = true;
            break;
        case 1000:
            setMouseMode(MouseMode::vt200);
            break;
        case 1002:
            setMouseMode(MouseMode::buttonEventTracking);
            break;
        case 1003:
            setMouseMode(MouseMode::anyEvent);
            break;
        case 1004:
            sendFocus = true;
            sendFocusReport();
            break;
        case 1005:
            // The four encodings 1005, 1006, 1015 and 1016 share one field, so the last one set
            // wins. The encoding is independent of the tracking mode, which setMouseMode holds.
            mouseProtocol = MouseProtocolEncoding::utf8;
            break;
        case 1006:
            mouseProtocol = MouseProtocolEncoding::sgr;
            break;
        case 1007:
            alternateScrollMode = true;
            break;
        case 1015:
            mouseProtocol = MouseProtocolEncoding::urxvt;
            break;
        case 1016:
            mouseProtocol = MouseProtocolEncoding::sgrPixel;
            break;
        case 1048:
            cmdSaveCursor();
            break;
        case 1049:
            // The cursor is saved before the switch, while the screen being left is still the
            // active one. resetMode runs the two steps in the opposite order.
            cmdSaveCursor();
            switchScreen(mode, true);
            break;
        case 1243:
            bidiArrowKeySwap = true;
            break;
        case 2004:
            bracketedPasteMode = true;
            break;
        case 2026:
            beginSynchronizedOutput();
            break;
        case 2500:
            applyBidiChange(BidiStateProperty::boxMirroring, true);
            break;
        case 2501:
            applyBidiChange(BidiStateProperty::autodetectDirection, true);
            break;
        default:
            log(fmt::format("Unhandled DEC Private Mode Set (DECSET) with {}", mode));
            break;
    }
}

// Mirrors setMode with the same choice of table. Unknown ANSI modes and unknown collected bytes
// are dropped silently here, while setMode logs them.
void Terminal::resetMode(int mode, ByteView collect) {
    if (collect.empty()) {
        switch (mode) {
            case 4:
                insertMode = normalBuffer_->insertMode = altBuffer_->insertMode = false;
                break;
            case 8:
                applyBidiChange(BidiStateProperty::supportMode, false);
                break;
            case 20:
                lineFeedMode = false;
                break;
            default:
                break;
        }
        return;
    }
    if (!collectIs(collect, "?")) return;
    switch (mode) {
        case 1:
            applicationCursor = false;
            break;
        case 2:
        case 63:
            log(fmt::format("Unhandled DEC Private Mode Reset (DECRST) with {}", mode));
            break;
        case 3:
            switchColumns(80);
            break;
        case 4:
            smoothScroll = false;
            break;
        case 5:
            if (!reverseColors) break;
            reverseColors = false;
            updateFullScreen();
            if (auto d = delegate()) d->colorChanged(*this, std::nullopt);
            break;
        case 6:
            originMode = false;
            setCursor(0, 0);
            break;
        case 7:
            wraparound = normalBuffer_->wraparound = altBuffer_->wraparound = false;
            break;
        case 9:
        case 1000:
        case 1002:
        case 1003:
            // Resetting any of the four tracking modes turns tracking off, whichever one was
            // active: "?1000l" also ends any-event tracking started by "?1003h".
            setMouseMode(MouseMode::off);
            break;
        case 12:
            cursorBlink = false;
            break;
        case 25:
            hideCursor();
            break;
        case 40:
            allow80To132 = false;
            break;
        case 41:
        case 95:
        case 1034:
            break;
        case 45:
            reverseWraparound = false;
            break;
        case 47:
        case 1047:
            switchScreen(mode, false);
            break;
        case 66:
            applicationKeypad = false;
            break;
        case 69:
            marginMode = normalBuffer_->marginMode = altBuffer_->marginMode = false;
            break;
        case 1004:
            // Just stops the reports; unlike setting the mode, this sends nothing.
            sendFocus = false;
            break;
        case 1005:
        case 1006:
        case 1015:
        case 1016:
            // As with tracking, resetting any one encoding falls back to the x10 form, even if a
            // different encoding was in use.
            mouseProtocol = MouseProtocolEncoding::x10;
            break;
        case 1007:
            alternateScrollMode = false;
            break;
        case 1048:
            cmdRestoreCursor();
            break;
        case 1049:
            // The screen is switched back first, so the cursor is restored on the normal buffer;
            // restoring earlier would act on the alternate one.
            switchScreen(mode, false);
            cmdRestoreCursor();
            break;
        case 1243:
            bidiArrowKeySwap = false;
            break;
        case 2004:
            bracketedPasteMode = false;
            break;
        case 2026:
            endSynchronizedOutput();
            break;
        case 2500:
            applyBidiChange(BidiStateProperty::boxMirroring, false);
            break;
        case 2501:
            applyBidiChange(BidiStateProperty::autodetectDirection, false);
            break;
        default:
            log(fmt::format("Unhandled DEC Private Mode Reset (DECRST) with {}", mode));
            break;
    }
}

// Called with 132 when private mode 3 is set and with 80 when it is reset. Outside the tmux
// identity it needs allow80To132 and does nothing without it.
void Terminal::switchColumns(std::int64_t columns) {
    if (namesItselfTmux()) {
        // A tmux pane keeps the width of its window: as tmux does, the switch only clears the
        // screen and homes the cursor, with or without the permission, the scroll region and
        // origin mode staying.
        const int all[] = {2};
        // Parameter 2 of Erase in Display selects the whole screen.
        cmdEraseInDisplay(all);
        buffer_->setMarginLeft(0);
        buffer_->setMarginRight(cols_ - 1);
        setCursor(0, 0);
        return;
    }
    if (!allow80To132) return;
    // A full reset goes back to the width before the first switch to 132 columns; a switch
    // to 80 columns makes 80 the width to keep.
    if (columns == 132) {
        // Only the first switch records the width. From 100 columns, "?3h" stores 100; a second
        // "?3h" finds a value and keeps 100 instead of storing 132. "?3l" then clears it.
        if (!widthBeforeColumnSwitch_) widthBeforeColumnSwitch_ = cols_;
    } else {
        widthBeforeColumnSwitch_.reset();
    }
    // The resize comes before the erase, the margin reset and the cursor move, so that those work
    // on the new width.
    resizeKeepingSwitchedWidth(columns, rows_);
    const int all[] = {2};
    cmdEraseInDisplay(all);
    resetScrollRegionAndMargins();
    // Cleared before the cursor is homed, so that 0, 0 is the corner of the screen. The tmux
    // branch leaves the mode alone.
    originMode = false;
    setCursor(0, 0);
    if (auto d = delegate()) d->sizeChanged(*this);
}

// Copies the current values of modes 1243, 2500 and 2501 into a map keyed by mode number; other
// numbers are ignored. Saving a mode again overwrites its earlier value, so there is one level of
// saving, not a stack.
void Terminal::cmdSavePrivateModes(std::span<const int> parameters) {
    for (int mode : parameters) {
        switch (mode) {
            case 1243:
                savedBidiPrivateModes[mode] = bidiArrowKeySwap;
                break;
            case 2500:
                savedBidiPrivateModes[mode] = currentBidiState.boxMirroring;
                break;
            case 2501:
                savedBidiPrivateModes[mode] = currentBidiState.autodetectDirection;
                break;
            default:
                break;
        }
    }
}

// Writes saved values back, skipping modes that were never saved. Entries stay in the map, so the
// same value can be restored repeatedly until softReset clears it. The changed properties are
// collected first, so restoring "2500;2501" updates the lines and repaints once.
void Terminal::restoreBidiPrivateModes(std::span<const int> parameters) {
    BidiStateProperties changed;
    for (int mode : parameters) {
        auto saved = savedBidiPrivateModes.find(mode);
        if (saved == savedBidiPrivateModes.end()) continue;
        switch (mode) {
            case 1243:
                bidiArrowKeySwap = saved->second;
                break;
            case 2500:
                currentBidiState.boxMirroring = saved->second;
                changed.insert(BidiStateProperty::boxMirroring);
                break;
            case 2501:
                currentBidiState.autodetectDirection = saved->second;
                changed.insert(BidiStateProperty::autodetectDirection);
                break;
            default:
                break;
        }
    }
    // Mode 1243 isn't part of the bidirectional state of lines, so restoring it alone ends here
    // without a repaint.
    if (changed.empty()) return;
    normalBuffer_->defaultBidiState = altBuffer_->defaultBidiState = currentBidiState;
    applyCurrentBidiStateAtParagraphStart(changed);
    updateFullScreen();
}

// Several control sequences share the final byte "p"; the collected bytes tell them apart. "!" is
// the soft reset, a double quote the conformance level, and "$" with or without "?" a mode request
// for the private or the ANSI table.
void Terminal::csiPHandler(std::span<const int> parameters, ByteView collect) {
    if (collectIs(collect, "!")) {
        softReset();
    } else if (collectIs(collect, "\"")) {
        cmdSetConformanceLevel(parameters, collect);
    } else if (collectIs(collect, "?$")) {
        cmdDecRqm(parameters, true);
    } else if (collectIs(collect, "$")) {
        cmdDecRqm(parameters, false);
    } else {
        std::string bytes;
        // Bytes are logged as decimal numbers without separators, so a lone "#" appears as 35.
        for (std::uint8_t b : collect)
            bytes += std::to_string(b);
        log(fmt::format("Unhandled CSI {} with pars={}", bytes, listText(parameters)));
    }
}

// Answers for the first parameter only. With the cursor visible, a request for private mode 25
// gets "?25;1$y" after the CSI introducer; with it hidden, "?25;2$y". An unlisted mode keeps the
// initial 0, so a request is always answered.
void Terminal::cmdDecRqm(std::span<const int> parameters, bool decMode) {
    if (parameters.empty()) {
        sendResponse(csi() + ";0$y");
        return;
    }
    const int mode = parameters[0];
    int value = notRecognized;
    if (decMode) {
        switch (mode) {
            case 1:
                value = flag(applicationCursor);
                break;
            case 2:
            case 8:
            case 18:
            case 19:
            // Saving the cursor with the alternate screen is always on, as the reference
            // reports it.
            case 1048:
                value = modeSet;
                break;
            case 3:
                // Derived from the active buffer's width, not from a flag: a terminal resized to
                // 132 columns by other means also reports mode 3 as set.
                value = flag(buffer_->cols() == 132);
                break;
            case 4:
                value = flag(smoothScroll);
                break;
            case 5:
                value = flag(reverseColors);
                break;
            case 6:
                value = flag(originMode);
                break;
            case 7:
                value = flag(wraparound);
                break;
            case 9:
                // Modes 9, 1000, 1002 and 1003 compare against the same field, so at most one of
                // them reports set. The encoding modes 1005, 1006, 1015 and 1016 behave the same
                // way.
                value = flag(mouseMode == MouseMode::x10);
                break;
            case 10:
            case 42:
            case 44:
            case 46:
            case 67:
            case 80:
            case 1034:
                value = permanentlyReset;
                break;
            case 12:
                value = flag(cursorBlink);
                break;
            case 13:
            case 14:
            case 30:
            case 41:
            case 1001:
                value = modeReset;
                break;
            case 25:
                value = flag(!cursorHidden);
                break;
            case 40:
                value = flag(allow80To132);
                break;
            case 45:
                value = flag(reverseWraparound);
                break;
            case 47:
            case 1047:
            case 1049:
                // All three modes report which screen is showing, whichever of them switched to
                // it.
                value = flag(isCurrentBufferAlternate());
                break;
            case 66:
                value = flag(applicationKeypad);
                break;
            case 69:
                value = flag(marginMode);
                break;
            case 1000:
                value = flag(mouseMode == MouseMode::vt200);
                break;
            case 1002:
                value = flag(mouseMode == MouseMode::buttonEventTracking);
                break;
            case 1003:
                value = flag(mouseMode == MouseMode::anyEvent);
                break;
            case 1004:
                value = flag(sendFocus);
                break;
            case 1005:
                value = flag(mouseProtocol == MouseProtocolEncoding::utf8);
                break;
            case 1006:
                value = flag(mouseProtocol == MouseProtocolEncoding::sgr);
                break;
            case 1015:
                value = flag(mouseProtocol == MouseProtocolEncoding::urxvt);
                break;
            case 1016:
                value = flag(mouseProtocol == MouseProtocolEncoding::sgrPixel);
                break;
            case 1007:
                value = flag(alternateScrollMode);
                break;
            case 1243:
                value = flag(bidiArrowKeySwap);
                break;
            case 2004:
                value = flag(bracketedPasteMode);
                break;
            case 2026:
                value = flag(synchronizedOutputActive_);
                break;
            case 2500:
                value = flag(currentBidiState.boxMirroring);
                break;
            case 2501:
                value = flag(currentBidiState.autodetectDirection);
                break;
            default:
                break;
        }
        // The private reply repeats the "?" before the mode number; the ANSI reply at the end of
        // the function has none, which lets the application tell the two tables apart.
        sendResponse(fmt::format("{}?{};{}$y", csi(), mode, value));
        return;
    }
    switch (mode) {
        case 1:
        case 5:
        case 7:
        case 10:
        case 11:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
        case 19:
            value = permanentlyReset;
            break;
        case 2:
        case 3:
            value = modeReset;
            break;
        case 4:
            value = flag(insertMode);
            break;
        case 8:
            // Set means implicit support and reset means explicit, matching what applyBidiChange
            // stores for ANSI mode 8.
            value = flag(currentBidiState.supportMode == BidiSupportMode::implicit);
            break;
        case 12:
            value = modeSet;
            break;
        case 20:
            value = flag(lineFeedMode);
            break;
        default:
            break;
    }
    sendResponse(fmt::format("{}{};{}$y", csi(), mode, value));
}

// The first parameter picks the level, with anything outside 61 to 64 counting as vt500. The
// second picks 8-bit or 7-bit controls for responses. Without parameters nothing changes.
void Terminal::cmdSetConformanceLevel(std::span<const int> parameters, ByteView) {
    if (parameters.empty()) return;
    switch (parameters[0]) {
        case 61:
            conformance = TerminalConformance::vt100;
            // Level 61 forces 7-bit controls, and the check on the second parameter below skips
            // this level, so "61;0" still gives 7-bit.
            cc.send8bit = false;
            break;
        case 62:
            conformance = TerminalConformance::vt200;
            break;
        case 63:
            conformance = TerminalConformance::vt300;
            break;
        case 64:
            conformance = TerminalConformance::vt400;
            break;
        default:
            conformance = TerminalConformance::vt500;
            break;
    }
    // Values 0 and 2 select 8-bit controls and any other value 7-bit: "62;1" gives vt200 with
    // send8bit false. When the second parameter is absent, the previous choice stays.
    if (parameters.size() > 1 && conformance != TerminalConformance::vt100)
        cc.send8bit = parameters[1] == 0 || parameters[1] == 2;
}

// Returns a chosen set of modes to their defaults without switching screens or resizing. Tracking
// mode, mouse encoding, bracketed paste and focus reporting are not assigned here. A new mode that
// DECSTR should reset has to be added by hand, including its copies in both buffers.
void Terminal::softReset() {
    // The bidirectional settings go back to the host's options, not to fixed values. All
    // properties are then applied, but lines change only if the cursor is at the start of a
    // paragraph.
    currentBidiState = options_.initialBidiState;
    normalBuffer_->defaultBidiState = altBuffer_->defaultBidiState = currentBidiState;
    applyCurrentBidiStateAtParagraphStart(allBidiStateProperties);
    updateFullScreen();
    bidiArrowKeySwap = options_.initialBidiArrowKeySwap;
    // Values saved before the reset can no longer be restored; restoreBidiPrivateModes will find
    // no entry and skip them.
    savedBidiPrivateModes.clear();
    cursorHidden = false;
    insertMode = normalBuffer_->insertMode = altBuffer_->insertMode = false;
    originMode = false;
    marginMode = normalBuffer_->marginMode = altBuffer_->marginMode = false;
    reverseWraparound = false;
    wraparound = normalBuffer_->wraparound = altBuffer_->wraparound = true;
    applicationKeypad = false;
    applicationCursor = false;
    // The scroll region becomes the full height, rows 0 to 23 on a 24-row terminal, for the active
    // buffer only.
    buffer_->setScrollTop(0);
    buffer_->setScrollBottom(rows_ - 1);
    setCurrentAttribute(Attribute::plain());
    buffer_->softReset();
    resetSemanticPromptState(true);
    charset = std::nullopt;
    setgLevel(0);
    conformance = TerminalConformance::vt500;
    activeHyperlink_.reset();
    // The new line mode stays, as the reference keeps it; the cursor stops blinking and takes
    // the host's style again.
    cursorBlink = false;
    setCursorStyle(hostCursorStyle_);
    resetAllColors();
    // Sent even if the cursor was already visible, since the flag was cleared directly further up.
    if (auto d = delegate()) d->showCursor(*this);
}

// Copies the listed properties to the paragraph at the cursor, but only when the cursor stands at
// its very beginning: column 0 of a line that doesn't continue the one before. Elsewhere the lines
// stay as they are and only the defaults set by the caller change.
void Terminal::applyCurrentBidiStateAtParagraphStart(const BidiStateProperties& properties) {
    Buffer& buffer = *buffer_;
    auto& lines = buffer.lines();
    // Cursor rows are relative to the screen, while lines are indexed from the start of the
    // scrollback: with yBase 100 and y 5 the line is 105. The range check guards the indexing that
    // follows.
    const std::int64_t first = buffer.yBase() + buffer.y();
    if (buffer.x() != 0 || first < 0 || first >= lines.count()) return;
    if (first > 0 && lines[first].isWrapped()) return;
    // Starts from the line's own state, so properties that aren't listed keep their values.
    BidiPresentationState state = lines[first].bidiState();
    for (BidiStateProperty property : properties) {
        switch (property) {
            case BidiStateProperty::supportMode:
                state.supportMode = currentBidiState.supportMode;
                break;
            case BidiStateProperty::autodetectDirection:
                state.autodetectDirection = currentBidiState.autodetectDirection;
                break;
            case BidiStateProperty::fallbackDirection:
                state.fallbackDirection = currentBidiState.fallbackDirection;
                break;
            case BidiStateProperty::boxMirroring:
                state.boxMirroring = currentBidiState.boxMirroring;
                break;
        }
    }
    for (std::int64_t row = first; row < lines.count(); ++row) {
        if (row > first && !lines[row].isWrapped()) break;
        lines[row].setBidiState(state);
    }
}

}  // namespace corvane::termloom
