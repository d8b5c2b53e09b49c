// Sequence dispatch: every control, ESC, CSI and OSC the parser recognises goes to its command
// by its final byte and collected bytes; what matches nothing goes back to the parser's
// fallback. Also the commands that only the dispatch reaches: character-set designation and
// invocation, line rendition, presentation direction, cursor style, column insertion and
// deletion, and the back and forward index.
#include <fmt/format.h>

#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/terminal.hpp"
#include "terminal_internal.hpp"

namespace corvane::termloom {

using detail::collectIs;
using detail::count;
using detail::listText;
using detail::parameter;

namespace {

// All or nothing: one malformed byte makes the whole text empty. handleOsc stores that result, so
// an invalid title replaces the old one with an empty title instead of leaving it alone.
std::string validUtf8OrEmpty(ByteView data) {
    std::string text(data.begin(), data.end());
    return utf8::isValid(text) ? text : std::string();
}

}  // namespace

// Runs the single-byte controls, both C0 and the 8-bit C1 ones. It returns nothing, so a code
// without a case is dropped silently instead of going to a fallback.
void Terminal::handleExecute(std::uint8_t code) {
    switch (code) {
        case 0x07:
            if (auto d = delegate()) d->bell(*this);
            break;
        case 0x08:
            cmdBackspace();
            break;
        case 0x09:
            cmdTab();
            break;
        case 0x0A:
        case 0x0B:
        case 0x0C:
            // Line feed, vertical tab and form feed act alike. The recycling variant is tried
            // first and reports whether it did the whole job; the basic line feed runs only when
            // it did not, so the cursor never advances twice.
            if (!lineFeedRecyclingOldest()) cmdLineFeedBasic();
            break;
        case 0x0D:
            cmdCarriageReturn();
            break;
        case 0x0E:
            // Shift out and shift in choose between slots 1 and 0 of the designated sets.
            setgLevel(1);
            break;
        case 0x0F:
            setgLevel(0);
            break;
        case 0x84:
            cmdIndex();
            break;
        case 0x85:
            // The index decides from where the cursor stands, before the return takes it to
            // the left margin: right of the margins on the region's last row nothing scrolls.
            cmdIndex();
            cmdCarriageReturn();
            break;
        case 0x88:
            cmdTabSet();
            break;
        default:
            break;
    }
}

// Does for the pair what handleExecute does for 0x0D followed by 0x0A. A change to either case
// there has to be made here too.
void Terminal::handleCarriageReturnLineFeed() {
    cmdCarriageReturn();
    if (!lineFeedRecyclingOldest()) cmdLineFeedBasic();
}

// Sorts first by the collected byte, then by the final one. False tells the caller that nothing
// matched, and no state has been changed in that case.
bool Terminal::handleEsc(ByteView collect, std::uint8_t final) {
    if (collect.size() == 1) {
        switch (collect[0]) {
            case '(':
            case ')':
            case '*':
            case '+':
            case '-':
            case '.':
            case '/': {
                // Checked before anything is selected: selectCharset would empty the slot for an
                // unknown set, whereas returning here leaves the slot as it was and lets the
                // fallback see the sequence.
                if (!CharSets::all().contains(final)) return false;
                // The view refers to this local array, so it is good only for the duration of the
                // call; selectCharset copies the set it finds and keeps no reference to the bytes.
                const std::uint8_t designator[2] = {collect[0], final};
                selectCharset(ByteView(designator, 2));
                return true;
            }
            case '#':
                switch (final) {
                    case '3':
                        setLineRenderMode(BufferLine::RenderLineMode::doubledTop);
                        return true;
                    case '4':
                        setLineRenderMode(BufferLine::RenderLineMode::doubledDown);
                        return true;
                    case '5':
                        setLineRenderMode(BufferLine::RenderLineMode::single);
                        return true;
                    case '6':
                        setLineRenderMode(BufferLine::RenderLineMode::doubleWidth);
                        return true;
                    case '8':
                        cmdScreenAlignmentPattern();
                        return true;
                    default:
                        return false;
                }
            case '%':
                // Choosing UTF-8 ('G') and returning to the default coding ('@') have the same
                // effect here: level 0 with no set designated.
                if (final != 'G' && final != '@') return false;
                setgLevel(0);
                setgCharset(0, std::nullopt);
                return true;
            case ' ':
                // These two finals choose the 7-bit or the 8-bit form of control codes for what
                // the terminal sends; what it accepts is not changed by the flag.
                if (final == 'F') {
                    cc.send8bit = false;
                    return true;
                }
                if (final == 'G') {
                    cc.send8bit = true;
                    return true;
                }
                return false;
            default:
                return false;
        }
    }
    // Two or more collected bytes match no command here, and must not be mistaken for the plain
    // finals below.
    if (!collect.empty()) return false;
    switch (final) {
        case '6':
            // At the left margin the contents move right to open a column under the cursor;
            // anywhere else the cursor simply steps left. columnIndex(true) makes the same choice.
            if (buffer_->x() == buffer_->marginLeft())
                columnScroll(true, buffer_->x());
            else
                cursorBackward(1);
            return true;
        case '7':
            cmdSaveCursor();
            return true;
        case '8':
            cmdRestoreCursor();
            return true;
        case '9':
            columnIndex(false);
            return true;
        case '=':
            applicationKeypad = true;
            return true;
        case '>':
            applicationKeypad = false;
            return true;
        case 'D':
            cmdIndex();
            return true;
        case 'E':
            // Shares the C1 code's case, so the order of index and return is kept in one place.
            handleExecute(0x85);
            return true;
        case 'H':
            cmdTabSet();
            return true;
        case 'M':
            reverseIndex();
            return true;
        case 'Z':
            // DECID, the old form of the primary device attributes request.
            cmdSendDeviceAttributes({}, {});
            return true;
        // The string terminator has nothing left to end at this point. Accepting it keeps it from
        // the fallback.
        case '\\':
            return true;
        case 'c':
            parser_.reset();
            resetToInitialState();
            return true;
        case 'n':
        // The terminal has one active level, so the shifts meant for the right half of the code
        // table ('}', '|' and '~') set the same level as the left-half ones.
        case '}':
            setgLevel(2);
            return true;
        case 'o':
        case '|':
            setgLevel(3);
            return true;
        case '~':
            setgLevel(1);
            return true;
        default:
            return false;
    }
}

// Takes three frequent commands itself and hands everything else to handleOtherCsi. The shortcut
// holds only without collected bytes, since a prefix or intermediate gives the same final another
// meaning: 'm' with one goes to cmdCsiM.
bool Terminal::handleCsi(std::uint8_t final, std::span<const int> p, ByteView collect) {
    // Colour changes, cursor positions and erases to the end of the row make up most of what
    // full-screen programs write: they skip the general dispatch and its frame.
    if (collect.empty()) {
        switch (final) {
            case 'm':
                // A lone 0 is the plain reset and needs no parsing. An empty list, or a 0 among
                // other values, still goes through cmdCharAttributes.
                if (p.size() == 1 && p[0] == 0)
                    setCurrentAttribute(Attribute::plain());
                else
                    cmdCharAttributes(p);
                return true;
            case 'H':
                // Row comes first in the sequence, column second, both counted from 1: parameters
                // 5 and 10 become column 9, row 4. The 'H' and 'f' cases of handleEditingCsi do
                // the same sum and have to agree with this one.
                setCursor(count(p, 1) - 1, count(p, 0) - 1);
                return true;
            case 'K':
                cmdEraseInLine(p);
                return true;
            default:
                break;
        }
    }
    return handleOtherCsi(final, p, collect);
}

// Chooses by final byte, then by collected bytes where one final serves several commands. Many
// cases return true even if their collected bytes fit no command, so such sequences are swallowed
// and do not reach the fallback.
bool Terminal::handleOtherCsi(std::uint8_t final, std::span<const int> p, ByteView collect) {
    // Shared by the two '>' forms, 't' switching on and 'T' switching off. Each parameter names
    // one mode, so several can change at once; unknown numbers are passed over and an empty list
    // changes nothing.
    auto setTitleModes = [&](bool on) {
        for (int mode : p) {
            switch (mode) {
                case 0:
                    xtermTitleSetHex = on;
                    break;
                case 1:
                    xtermTitleQueryHex = on;
                    break;
                case 2:
                    xtermTitleSetUtf = on;
                    break;
                case 3:
                    xtermTitleQueryUtf = on;
                    break;
                default:
                    break;
            }
        }
    };
    switch (final) {
        case 'S':
            // The space must be tested first, because whatever follows it scrolls.
            if (collectIs(collect, " ")) {
                cmdSelectPresentationDirection(p);
                return true;
            }
            cmdScrollUp(p);
            return true;
        case 'T':
            if (collect.empty())
                cmdScrollDown(p);
            else if (collectIs(collect, ">"))
                setTitleModes(false);
            return true;
        case 'c':
            cmdSendDeviceAttributes(p, collect);
            return true;
        case 'h':
            cmdSetMode(p, collect);
            return true;
        case 'k':
            if (collectIs(collect, " ")) cmdSelectCharacterPath(p);
            return true;
        case 'l':
            cmdResetMode(p, collect);
            return true;
        case 'm':
            cmdCsiM(p, collect);
            return true;
        case 'n':
            cmdDeviceStatus(p, collect);
            return true;
        case 'p':
            csiPHandler(p, collect);
            return true;
        case 'q':
            // With '>' the sequence asks for the terminal's version. The rest goes to
            // cmdSetCursorStyle, which itself insists on a space and ignores other collected
            // bytes.
            if (collectIs(collect, ">"))
                cmdXTVERSION(p, collect);
            else
                cmdSetCursorStyle(p, collect);
            return true;
        case 'r':
            // The question mark turns the scroll-region command into a restore of private modes,
            // the counterpart of the save under 's'.
            if (collectIs(collect, "?"))
                restoreBidiPrivateModes(p);
            else
                cmdSetScrollRegion(p, collect);
            return true;
        case 's':
            if (collectIs(collect, ">")) {
                // Only 0 and 1 are acted on, and a larger value leaves the capture setting as it
                // is.
                if (parameter(p, 0) == 1)
                    mouseShiftCapture = true;
                else if (parameter(p, 0) == 0)
                    mouseShiftCapture = false;
            } else if (collectIs(collect, "?")) {
                cmdSavePrivateModes(p);
            } else if (collect.empty()) {
                // The plain form is ambiguous and margin mode decides it: with margins enabled it
                // sets them, otherwise it saves the cursor. A program that wants to save the
                // cursor while margins are on has to use ESC 7.
                if (marginMode)
                    cmdSetMargins(p, collect);
                else
                    cmdSaveCursor();
            }
            return true;
        case 't':
            if (collectIs(collect, ">")) {
                setTitleModes(true);
            } else if (!collect.empty()) {
                log("Unhandled csiT " + listText(collect));
            } else {
                cmdWindowOptions(p);
            }
            return true;
        case 'u': {
            // Each screen has its own keyboard state, so what a program sets on the alternate
            // screen does not carry over to the normal one. It is bound by reference because the
            // protocol handler works on the stored state.
            KeyboardModeState& keyboard =
                isCurrentBufferAlternate() ? keyboardModeAlt : keyboardModeNormal;
            const bool taken = handleKittyKeyboardProtocol(
                keyboard, p, collect, cc, [this](ByteView reply) { sendResponse(reply); });
            // The keyboard protocol gets the first say. Only a bare 'u' that it declines is the
            // old restore-cursor command; with a prefix the sequence ends here.
            if (!taken && collect.empty()) cmdRestoreCursor();
            return true;
        }
        case 'v':
            csiCopyRectangularArea(p, collect);
            return true;
        case 'x':
            csiX(p, collect);
            return true;
        case 'y':
            cmdDECRQCRA(p);
            return true;
        case 'z':
            csiZ(p, collect);
            return true;
        case '{':
            csiOpenBrace(p, collect);
            return true;
        case '}':
            csiCloseBrace(p, collect);
            return true;
        case '~':
            cmdDeleteColumns(p);
            return true;
        default:
            // The order matters through short-circuiting: the scrolling commands are tried only
            // for finals that the editing ones declined, and false from both is what sends the
            // sequence to the fallback.
            return handleEditingCsi(final, p, collect) || handleScrollingCsi(final, p, collect);
    }
}

// Routes a command by its number and passes the payload on undecoded, except for the titles, which
// are validated here. Returning true means the number is known, not that the payload made sense.
bool Terminal::handleOsc(int code, ByteView data) {
    switch (code) {
        case 0:
        case 2:
            // Stored before the delegate is called, so a delegate that reads the title back finds
            // the new one.
            terminalTitle = validUtf8OrEmpty(data);
            if (auto d = delegate()) d->setTerminalTitle(*this, terminalTitle);
            return true;
        case 1:
            iconTitle = validUtf8OrEmpty(data);
            if (auto d = delegate()) d->setTerminalIconTitle(*this, iconTitle);
            return true;
        case 112:
            // No colour stands for a return to the default cursor colour. This code is handled
            // apart from 110 and 111, which go through oscResetDynamicColor.
            if (auto d = delegate()) d->setCursorColor(*this, std::nullopt);
            return true;
        case 4:
            oscChangeOrQueryColorIndex(data);
            return true;
        case 6:
            oscSetCurrentDocument(data);
            return true;
        case 7:
            oscSetCurrentDirectory(data);
            return true;
        case 9:
            // The one case that passes on its handler's verdict: a payload that is no progress
            // report can still go to the fallback.
            return oscProgressReport(data);
        case 10:
        case 11:
        case 12:
            // Turns the code into an index: 10 gives 0 for the foreground, 11 gives 1 for the
            // background and 12 gives 2 for the cursor.
            oscSetColors(data, code - 10);
            return true;
        case 52:
            oscClipboard(data);
            return true;
        case 104:
            oscResetColor(data);
            return true;
        case 110:
        case 111:
            // Uses the same numbering as the setter, so 110 gives 0 and 111 gives 1.
            oscResetDynamicColor(static_cast<std::size_t>(code - 110));
            return true;
        case 777:
            oscNotification(data);
            return true;
        case 1337:
            osciTerm2(data);
            return true;
        case 8:
            oscHyperlink(data);
            return true;
        case 133:
            oscSemanticPrompt(data);
            return true;
        default:
            return false;
    }
}

// ---- character sets
// ------------------------------------------------------------------------------

void Terminal::setgLevel(std::uint8_t level) {
    // The member charset is a copy of the active slot's set, so it has to be renewed whenever the
    // level changes; setgCharset does the same when the slot changes. A level beyond the slots
    // leaves no set active.
    gLevel = level;
    charset = level < gCharsets.size() ? gCharsets[level] : std::nullopt;
}

// Designates a set without invoking it: the active copy follows only if the slot is the current
// level. Filling slot 1 while level 0 is active shows no effect until setgLevel(1).
void Terminal::setgCharset(std::uint8_t slot, std::optional<CharSets::CharSet> set) {
    if (slot >= gCharsets.size()) return;
    gCharsets[slot] = set;
    // Moving is fine here because the slot has already taken its own copy on the line above.
    if (slot == gLevel) charset = std::move(set);
}

// Expects the slot's byte followed by the set's byte. Any other length returns to level 0 with no
// set, while an unknown slot byte changes nothing at all.
void Terminal::selectCharset(ByteView designator) {
    if (designator.size() != 2) {
        setgLevel(0);
        setgCharset(0, std::nullopt);
        return;
    }
    std::uint8_t slot = 0;
    switch (designator[0]) {
        case '(':
            slot = 0;
            break;
        // The intermediates '-', '.' and '/' designate 96-character sets and share slots 1 to 3
        // with the 94-character ones, so a later designation of either kind replaces the earlier
        // one.
        case ')':
        case '-':
            slot = 1;
            break;
        case '*':
        case '.':
            slot = 2;
            break;
        case '+':
        case '/':
            slot = 3;
            break;
        default:
            return;
    }
    const auto& all = CharSets::all();
    // For the bytes ')' and '0' the set listed under '0' lands in slot 1. A byte with no entry
    // empties the slot; handleEsc rules that out for its own calls.
    auto found = all.find(designator[1]);
    setgCharset(
        slot, found == all.end() ? std::nullopt : std::optional<CharSets::CharSet>(found->second));
}

// ---- line rendition, presentation direction, cursor style --------------------------------------

void Terminal::setLineRenderMode(BufferLine::RenderLineMode mode) {
    Buffer& buffer = *buffer_;
    const std::int64_t row = buffer.yBase() + buffer.y();
    // The buffer can hold fewer lines than the screen has rows, and then there may be no line
    // under the cursor to change.
    if (row >= buffer.lines().count()) return;
    BufferLine& line = buffer.lines()[row];
    line.renderMode = mode;
    // The mode is a bare field write, so the line and the screen row both have to be told of the
    // change explicitly.
    line.bump();
    markRow(buffer.y());
}

namespace {

// The current state must be updated first, since both buffers then copy it whole as their default.
// Setting both keeps the direction the same across a switch of screens. Naming fallbackDirection
// limits what is applied to the present paragraph to that one property.
void applyDirection(Terminal& terminal, BidiDirection direction) {
    terminal.currentBidiState.fallbackDirection = direction;
    terminal.normalBuffer().defaultBidiState = terminal.currentBidiState;
    terminal.altBuffer().defaultBidiState = terminal.currentBidiState;
    terminal.applyCurrentBidiStateAtParagraphStart({BidiStateProperty::fallbackDirection});
    // Direction can alter the look of rows whose cells were not touched, so marking single rows
    // would not be enough.
    terminal.updateFullScreen();
}

}  // namespace

// Accepts 0 for left to right and 3 for right to left; the other values are ignored.
void Terminal::cmdSelectPresentationDirection(std::span<const int> p) {
    switch (parameter(p, 0)) {
        case 0:
            applyDirection(*this, BidiDirection::leftToRight);
            break;
        case 3:
            applyDirection(*this, BidiDirection::rightToLeft);
            break;
        default:
            break;
    }
}

// Numbered differently from cmdSelectPresentationDirection: right to left is 2 here and 3 there.
// Value 0 goes back to the direction the terminal was configured with, which need not be left to
// right.
void Terminal::cmdSelectCharacterPath(std::span<const int> p) {
    switch (parameter(p, 0)) {
        case 0:
            applyDirection(*this, options_.initialBidiState.fallbackDirection);
            break;
        case 1:
            applyDirection(*this, BidiDirection::leftToRight);
            break;
        case 2:
            applyDirection(*this, BidiDirection::rightToLeft);
            break;
        default:
            break;
    }
}

// Without the space the sequence is some other 'q' command and is ignored.
void Terminal::cmdSetCursorStyle(std::span<const int> p, ByteView collect) {
    if (!collectIs(collect, " ")) return;
    const std::int64_t ps = parameter(p, 0);
    // The cast below needs a value from 0 to 5, so anything outside the range is refused before
    // it.
    if (ps < 0 || ps > 6) return;
    // Parameters 0 and 1 both give the first style; from there each is one less than its number,
    // so 2 gives 1 and 6 gives 5. This ties the order of CursorStyle's enumerators to the
    // protocol's numbers.
    setCursorStyle(static_cast<CursorStyle>(std::max<std::int64_t>(ps - 1, 0)));
}

void Terminal::setCursorStyle(CursorStyle style) {
    // Repeating the current style is common and must not trigger a notification. Below, the option
    // is stored first, so the delegate sees the new style if it asks.
    if (style == options_.cursorStyle) return;
    options_.cursorStyle = style;
    if (auto d = delegate()) d->cursorStyleChanged(*this, style);
}

// ---- columns
// -------------------------------------------------------------------------------------

CharData Terminal::eraseSpace() {
    // An erase cell with a real space in it, so it carries the current background. It fills the
    // columns that open at the right when cells are deleted.
    CharData cell = eraseCell();
    cell.code = ' ';
    return cell;
}

// Fills inserted columns. It uses the empty attribute, so unlike eraseSpace it does not pick up
// the current background.
CharData Terminal::blankColumnCell() {
    CharData cell;
    cell.code = ' ';
    cell.attributeId = emptyAttributeId;
    return cell;
}

namespace {

// Runs `edit(line, lineRight)` on each line of the scroll region that reaches column `from`, with
// `right` cut to the columns the line has: restored or composed lines can be narrower than the
// screen.
template <class Edit>
void editRegionColumns(Buffer& buffer, std::int64_t from, std::int64_t right, Edit edit) {
    // Both ends of the region are inclusive.
    for (std::int64_t row = buffer.scrollTop(); row <= buffer.scrollBottom(); ++row) {
        const std::int64_t index = buffer.yBase() + row;
        // Rows are visited in ascending order, so once one lies past the stored lines the
        // remaining ones do too.
        if (index >= buffer.lines().count()) break;
        BufferLine& line = buffer.lines()[index];
        // The limit is worked out for each line: with right = 79, a line of 60 cells gets
        // lineRight = 59, and an edit starting at column 70 skips it but goes on with the next.
        const std::int64_t lineRight = std::min(right, line.count() - 1);
        if (from > lineRight) continue;
        edit(line, lineRight);
    }
}

}  // namespace

// Inserts blank columns at the cursor on every row of the scroll region, pushing cells towards the
// right margin, where they fall off. Only the form with an apostrophe does this; others are
// logged.
void Terminal::csiCloseBrace(std::span<const int> p, ByteView collect) {
    if (!collectIs(collect, "'")) {
        log("CSI # } not implemented- XTPOPSGR with " + listText(p));
        return;
    }
    Buffer& buffer = *buffer_;
    const std::int64_t x = buffer.x();
    if ((marginMode && x < buffer.marginLeft()) || x > buffer.marginRight()) return;
    const std::int64_t n = count(p);
    const std::int64_t right = marginMode ? buffer.marginRight() : cols_ - 1;
    const CharData blank = blankColumnCell();
    // Moving the cells moves the prompt marks with them.
    editRegionColumns(buffer, x, right, [&](BufferLine& line, std::int64_t lineRight) {
        // The count is cut for each line because widths can differ: from x = 70 with lineRight =
        // 79, a request for 20 inserts 10.
        line.insertCells(x, std::min(n, lineRight - x + 1), lineRight, blank);
        line.setWrapped(false);
    });
}

void Terminal::cmdDeleteColumns(std::span<const int> p) {
    Buffer& buffer = *buffer_;
    const std::int64_t x = buffer.x();
    const std::int64_t y = buffer.y();
    // Nothing happens with the cursor outside the region's rows, or waiting to wrap past the last
    // column, where there is no column to delete.
    if (y < buffer.scrollTop() || y > buffer.scrollBottom() || x == buffer.cols()) return;
    if (marginMode && (x < buffer.marginLeft() || x > buffer.marginRight())) return;
    const std::int64_t n = count(p);
    const std::int64_t right = marginMode ? buffer.marginRight() : cols_ - 1;
    const CharData space = eraseSpace();
    editRegionColumns(buffer, x, right, [&](BufferLine& line, std::int64_t lineRight) {
        // Cells right of the deleted ones move left and the gap at lineRight is filled with the
        // space, which has the current background. The count is cut as for insertion.
        line.deleteCells(x, std::min(n, lineRight - x + 1), lineRight, space);
        line.setWrapped(false);
    });
    markRow(buffer.scrollTop());
    markRow(buffer.scrollBottom());
}

// Moves the cursor one column, or shifts the contents when it already stands on the margin it is
// heading for. Going back opens a column at the left margin; going forward removes one there, so
// the rest moves left and the cursor stays put.
void Terminal::columnIndex(bool back) {
    Buffer& buffer = *buffer_;
    if (back) {
        if (buffer.x() == buffer.marginLeft())
            columnScroll(true, buffer.marginLeft());
        else
            cursorBackward(1);
        return;
    }
    // A cursor waiting to wrap stands on the last column.
    if (buffer.x() == cols_) buffer.setX(cols_ - 1);
    // Equality is the test, so a cursor already right of the margin just moves on towards the
    // screen's edge.
    if (buffer.x() != buffer.marginRight()) {
        cursorForward(1);
        return;
    }
    columnScroll(false, buffer.marginLeft());
}

// The cursor's position only decides whether anything happens; the edit itself is made at column
// `at`. Forward scrolling relies on this, with the cursor at the right margin and the deletion at
// the left one. Unlike column insertion and deletion, the rows' wrapped flags are left alone.
void Terminal::columnScroll(bool back, std::int64_t at) {
    Buffer& buffer = *buffer_;
    const std::int64_t x = buffer.x();
    const std::int64_t y = buffer.y();
    if (y < buffer.scrollTop() || y > buffer.scrollBottom() || x < buffer.marginLeft() ||
        x > buffer.marginRight())
        return;
    const std::int64_t right = marginMode ? buffer.marginRight() : cols_ - 1;
    const CharData blank = blankColumnCell();
    const CharData space = eraseSpace();
    editRegionColumns(buffer, at, right, [&](BufferLine& line, std::int64_t lineRight) {
        if (back)
            line.insertCells(at, 1, lineRight, blank);
        else
            line.deleteCells(at, 1, lineRight, space);
    });
    markRow(buffer.scrollTop());
    markRow(buffer.scrollBottom());
}

// ---- selections
// ----------------------------------------------------------------------------------

void Terminal::registerSelection(std::weak_ptr<SelectionService> selection) {
    // The terminal doesn't own the selections. Expired entries are swept out when a new one
    // registers, which keeps the list from growing; until then the loops below skip them because
    // lock() gives null.
    std::erase_if(selections_, [](const auto& each) { return each.expired(); });
    selections_.push_back(std::move(selection));
}

// Passes the shift on to each selection still alive, locking it for the length of the call so that
// it can't be destroyed midway.
void Terminal::selectionsAdjustForInPlaceScroll(std::int64_t top, std::int64_t bottom,
                                                std::int64_t lines) {
    for (const auto& each : selections_)
        if (auto selection = each.lock()) selection->adjustForInPlaceScroll(top, bottom, lines);
}

void Terminal::selectionsInvalidateForColumnRestrictedScroll(std::int64_t top, std::int64_t bottom,
                                                             std::int64_t left,
                                                             std::int64_t right) {
    bool changed = false;
    // The call stands left of the `||` so that every selection is asked. With `changed` first,
    // short-circuiting would skip the others after the first hit and leave them covering moved
    // text.
    for (const auto& each : selections_)
        if (auto selection = each.lock())
            changed = selection->invalidateIfTouching(top, bottom, left, right) || changed;
    // The delegate hears of it once, after all selections are settled, however many of them
    // changed.
    if (changed)
        if (auto d = delegate()) d->selectionChanged(*this);
}

}  // namespace corvane::termloom
