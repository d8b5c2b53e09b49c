// Cursor movement, erasing, character insertion and deletion, repetition and tab stops.
#include <algorithm>

#include "corvane/termloom/terminal.hpp"
#include "terminal_internal.hpp"

namespace corvane::termloom {

using detail::count;
using detail::parameter;

// Builds the cell that every erase in these commands writes: default content plus an attribute
// holding only the current background. The interned id is cached, and the cache test compares
// nothing but the table's collection counter. Code that changes the current background must
// therefore make the recorded counter stale too, or erases go on using the old colour.
CharData Terminal::eraseCell() {
    AttributeTable& table = buffer_->attributes();
    if (eraseCollections_ != table.collections()) {
        Attribute attribute;
        attribute.bg = curAttr_.bg;
        eraseId_ = table.intern(attribute);
        eraseCollections_ = table.collections();  // interning may have collected
    } else {
        // Nothing is interned on this path, so the table has to be told that the cached id is
        // still in use.
        table.keepAsRecent(eraseId_);
    }
    CharData cell;
    cell.attributeId = eraseId_;
    return cell;
}

// Takes zero-based positions, so callers subtract one from the sequence's parameters. In origin
// mode they are offsets from the region's top and, with margins on, from the left margin: with
// margins 10 to 20, column 15 gives min(25, 20) = 20.
void Terminal::setCursor(std::int64_t col, std::int64_t row) {
    Buffer& buffer = *buffer_;
    // The row being left is marked before y changes, since afterwards it can't be found; the row
    // arrived at is marked at the end, once restrictCursor has settled it.
    markRow(buffer.y());
    if (originMode) {
        buffer.setX(marginMode ? std::min(col + buffer.marginLeft(), buffer.marginRight()) : col);
        buffer.setY(row + buffer.scrollTop());
    } else {
        buffer.setX(col);
        buffer.setY(row);
    }
    restrictCursor(true);
    markRow(buffer.y());
}

// Counts below 1 move by one. The limit is the right margin, unless the cursor already stands
// beyond it. With 80 columns and a right margin of 39, a move of 10 from column 35 stops at 39,
// while from column 50 it reaches 60.
void Terminal::cursorForward(std::int64_t n) {
    Buffer& buffer = *buffer_;
    // Put back on the margin first: a column past it would fail the test below and take the
    // screen's edge as its limit.
    if (buffer.waitsToWrapAtMargin()) buffer.setX(buffer.marginRight());
    std::int64_t limit = marginMode ? buffer.marginRight() : cols_ - 1;
    if (buffer.x() > limit) limit = cols_ - 1;
    buffer.setX(std::min(buffer.x() + std::max<std::int64_t>(n, 1), limit));
}

// The left margin stops only a cursor that starts on it or to its right. With the margin at 10, a
// move of 5 from column 12 ends at 10, and from column 8 at 3.
void Terminal::cursorBackward(std::int64_t n) {
    Buffer& buffer = *buffer_;
    const std::int64_t limit =
        marginMode && buffer.x() >= buffer.marginLeft() ? buffer.marginLeft() : 0;
    buffer.setX(std::max(buffer.x() - std::max<std::int64_t>(n, 1), limit));
}

// Erases from the cursor to the end (0), from the start through the cursor (1) or the whole row
// (2); other values do nothing. The wrapped flag and the render mode stay, unlike in
// resetBufferLine.
void Terminal::cmdEraseInLine(std::span<const int> parameters) {
    Buffer& buffer = *buffer_;
    markRow(buffer.y());
    BufferLine& line = buffer.lines()[buffer.yBase() + buffer.y()];
    // A line can hold fewer cells than the screen has columns, so its own count bounds the range.
    const std::int64_t end = std::min(cols_, line.count());
    switch (parameter(parameters, 0)) {
        case 0:
            line.replaceCells(buffer.x(), end, eraseCell());
            break;
        case 1:
            // The end is exclusive, hence the + 1 to include the cursor's cell: x = 4 replaces
            // columns 0 to 4. A cursor waiting past the last column would overrun, so the line's
            // count cuts it.
            line.replaceCells(0, std::min(buffer.x() + 1, line.count()), eraseCell());
            break;
        case 2:
            line.replaceCells(0, end, eraseCell());
            break;
        default:
            break;
    }
}

// Takes a screen row, not a buffer index. Besides erasing the cells it ends the link to the row
// above and returns the line to single width; without a bidiState the line keeps the one it has.
void Terminal::resetBufferLine(std::int64_t row, bool clearImages,
                               std::optional<BidiPresentationState> bidiState) {
    Buffer& buffer = *buffer_;
    const std::int64_t index = buffer.yBase() + row;
    if (clearImages) buffer.clearImagesFromLine(index);
    BufferLine& line = buffer.lines()[index];
    line.replaceCells(0, std::min(cols_, line.count()), eraseCell());
    line.setWrapped(false);
    line.renderMode = BufferLine::RenderLineMode::single;
    if (bidiState) line.setBidiState(*bidiState);
    markRow(row);
}

// Modes 0 and 1 treat the cursor's row apart, erasing just a part of it, and reset the rows after
// or before it in full. Mode 2 resets the whole screen and mode 3 drops the scrollback alone. The
// cursor stays where it is.
void Terminal::cmdEraseInDisplay(std::span<const int> parameters) {
    Buffer& buffer = *buffer_;
    const std::int64_t x = buffer.x();
    const std::int64_t y = buffer.y();
    switch (parameter(parameters, 0)) {
        case 0: {
            markRow(y);
            BufferLine& line = buffer.lines()[buffer.yBase() + y];
            line.replaceCells(x, std::min(cols_, line.count()), eraseCell());
            // From column 0 the whole row goes, so it no longer continues the row above. From a
            // later column its beginning survives, and so does the link.
            if (x == 0) line.setWrapped(false);
            for (std::int64_t row = y + 1; row < rows_; ++row)
                resetBufferLine(row, false, currentBidiState);
            markRow(rows_ - 1);
            break;
        }
        case 1: {
            markRow(y);
            BufferLine& line = buffer.lines()[buffer.yBase() + y];
            line.replaceCells(0, std::min(x + 1, line.count()), eraseCell());
            line.setWrapped(false);
            // The erase reached the last column, so the next row has nothing left to continue.
            // With 80 columns this holds from x = 79 on; the second test keeps the index on the
            // screen.
            if (x + 1 >= cols_ && y + 1 < rows_)
                buffer.lines()[buffer.yBase() + y + 1].setWrapped(false);
            for (std::int64_t row = y - 1; row >= 0; --row)
                resetBufferLine(row, false, currentBidiState);
            markRow(0);
            break;
        }
        case 2:
            // The delegate is called while the old contents are still in place.
            if (auto d = delegate()) d->screenWillClear(*this);
            markRow(rows_ - 1);
            for (std::int64_t row = rows_ - 1; row >= 0; --row)
                resetBufferLine(row, true, currentBidiState);
            markRow(0);
            clearAllKittyImages();
            break;
        case 3:
            // With no more lines than the screen has rows there is no scrollback to drop, and
            // linesTop keeps its value.
            if (buffer.lines().count() - rows_ > 0) {
                buffer.clearScrollback();
                buffer.linesTop = 0;
            }
            break;
        default:
            break;
    }
}

// Finds the character by reading the cell left of the cursor, not by remembering what was last
// printed, so after a cursor move it repeats whatever stands there. At column 0 a default cell is
// inserted instead.
void Terminal::cmdRepeatPrecedingCharacter(std::span<const int> parameters) {
    Buffer& buffer = *buffer_;
    const std::int64_t requested = parameter(parameters, 0);
    // Caps the loop at two screens' worth, 3840 on an 80 by 24 screen, so that a huge parameter
    // can't stall the terminal. Parameters 0 and 1 both give one repetition.
    const std::int64_t n = requested > 1 ? std::min(requested, 2 * cols_ * rows_) : 1;
    CharData cell;
    const BufferLine& line = buffer.lines()[buffer.yBase() + buffer.y()];
    if (buffer.x() > 0 && line.count() > 0) {
        std::int64_t col = std::min(buffer.x() - 1, line.count() - 1);
        // The right half of a wide character repeats the character itself.
        while (col > 0 && line[col].width == 0)
            --col;
        // Copied by value before the first insertion, because inserting can change the very line
        // being read.
        cell = line[col];
        if (cell.width <= 0) cell = CharData{};
    }
    const std::optional<TinyAtom> payload =
        cell.payload != 0 ? std::optional<TinyAtom>(TinyAtom{cell.payload}) : std::nullopt;
    for (std::int64_t i = 0; i < n; ++i)
        buffer.insertCharacter(cell, [payload] { return payload; });
}

// A cursor waiting to wrap can stand one past the last column, where there may be no stop to set;
// the bound makes that a no-op.
void Terminal::cmdTabSet() {
    Buffer& buffer = *buffer_;
    if (buffer.x() < static_cast<std::int64_t>(buffer.tabStops.size()))
        buffer.tabStops[static_cast<std::size_t>(buffer.x())] = true;
}

void Terminal::cmdScreenAlignmentPattern() {
    Buffer& buffer = *buffer_;
    Attribute attribute = curAttr_;
    // The pattern keeps the current colours but drops style and underline.
    attribute.style = {};
    attribute.underlineStyle = UnderlineStyle::none;
    CharData cell;
    cell.code = code(U"E").value_or('E');
    cell.attributeId = buffer.attributes().intern(attribute);
    // The pattern fills the whole screen, and so do the scroll region and the margins after it;
    // origin mode is reset.
    resetScrollRegionAndMargins();
    // Has to precede setCursor, which would otherwise count from the scroll region.
    originMode = false;
    setCursor(0, 0);
    for (std::int64_t row = 0; row < rows_; ++row) {
        BufferLine& line = buffer.lines()[buffer.yBase() + row];
        line.fill(cell);
        line.setWrapped(false);
    }
    updateFullScreen();
    setCursor(0, 0);
}

// Column and row are read once, before anything moves, and the helpers work from those values.
// False means the final byte is not handled here, which lets handleOtherCsi try the scrolling
// commands.
bool Terminal::handleEditingCsi(std::uint8_t final, std::span<const int> p, ByteView) {
    Buffer& buffer = *buffer_;
    const std::int64_t x = buffer.x();
    const std::int64_t y = buffer.y();
    // The region's top stops only a cursor that starts on or below it: with the top at 5, up 10
    // from row 7 ends at 5, and from row 3 at 0.
    auto cursorUp = [&] {
        const std::int64_t limit = y >= buffer.scrollTop() ? buffer.scrollTop() : 0;
        buffer.setY(std::max(y - count(p), limit));
    };
    // A cursor waiting to wrap, at the screen's edge or at the right margin, stands on the
    // column before.
    const bool waiting = x >= cols_ || buffer.waitsToWrapAtMargin();
    // Mirrors cursorUp at the region's bottom. It also ends a pending wrap by stepping back a
    // column, so x = 80 on an 80-column screen becomes 79.
    auto cursorDown = [&] {
        const std::int64_t limit = y <= buffer.scrollBottom() ? buffer.scrollBottom() : rows_ - 1;
        buffer.setY(std::min(y + count(p), limit));
        if (waiting) buffer.setX(x - 1);
    };
    switch (final) {
        case 'A':
            cursorUp();
            return true;
        case 'B':
            cursorDown();
            return true;
        case 'C':
            cursorForward(count(p));
            return true;
        case 'D':
            if (reverseWraps()) {
                moveBackWrapping(count(p));
            } else {
                // The move then counts from the last column: at x = 80 of 80, a count of 1 ends on
                // 78, not 79.
                if (waiting) buffer.setX(x - 1);
                cursorBackward(count(p));
            }
            return true;
        case 'E':
            cursorDown();
            buffer.setX(buffer.marginLeft());
            return true;
        case 'F':
            cursorUp();
            buffer.setX(buffer.marginLeft());
            return true;
        case 'G':
        case '`':
            // In origin mode the column counts from the left margin and stays within the
            // margins, as for every move there.
            if (originMode && marginMode)
                buffer.setX(std::clamp(buffer.marginLeft() + count(p) - 1, buffer.marginLeft(),
                                       buffer.marginRight()));
            else
                buffer.setX(std::min(count(p) - 1, cols_ - 1));
            return true;
        // handleCsi takes the plain form itself; what it passes on to here carries collected
        // bytes.
        case 'H':
            setCursor(count(p, 1) - 1, count(p, 0) - 1);
            return true;
        case 'I': {
            // One tab per column is enough to cross the screen, so larger counts are cut.
            const std::int64_t n = parameter(p, 0) > 1 ? std::min(parameter(p, 0), cols_ - 1) : 1;
            for (std::int64_t i = 0; i < n; ++i)
                buffer.setX(buffer.nextTabStop(marginMode));
            return true;
        }
        case 'J':
            cmdEraseInDisplay(p);
            return true;
        case 'K':
            cmdEraseInLine(p);
            return true;
        // Overwrites in place: nothing shifts, and the margins play no part.
        case 'X': {
            BufferLine& line = buffer.lines()[buffer.yBase() + y];
            line.replaceCells(x, std::min(x + count(p), line.count()), eraseCell());
            return true;
        }
        case '@':
        case 'P': {
            // Cells shift only between the margins, so a cursor outside them changes nothing.
            if (marginMode && (x < buffer.marginLeft() || x > buffer.marginRight())) return true;
            BufferLine& line = buffer.lines()[buffer.yBase() + y];
            const std::int64_t right =
                std::min(marginMode ? buffer.marginRight() : cols_ - 1, line.count() - 1);
            if (x > right) return true;
            // The right edge is inclusive, hence the + 1: from x = 35 with right = 39 at most 5
            // cells can move, whatever the count.
            const std::int64_t n = std::min(count(p), right - x + 1);
            if (final == '@')
                line.insertCells(x, n, right, eraseCell());
            else
                line.deleteCells(x, n, right, eraseCell());
            markRow(y);
            return true;
        }
        case 'Z': {
            if (x > cols_) return true;
            // Cut at the column count for the same reason as forward tabs. Each pass starts from
            // the column the previous one set.
            const std::int64_t n = parameter(p, 0) > 1 ? std::min(parameter(p, 0), cols_) : 1;
            for (std::int64_t i = 0; i < n; ++i)
                buffer.setX(buffer.previousTabStop());
            return true;
        }
        case 'a':
            if (originMode && marginMode)
                buffer.setX(std::clamp(x + count(p), buffer.marginLeft(), buffer.marginRight()));
            else
                buffer.setX(std::min(x + count(p), cols_ - 1));
            return true;
        case 'b':
            cmdRepeatPrecedingCharacter(p);
            return true;
        case 'd':
            // In origin mode the row counts from the top of the scroll region and stays in it.
            if (originMode)
                buffer.setY(std::clamp(buffer.scrollTop() + count(p) - 1, buffer.scrollTop(),
                                       buffer.scrollBottom()));
            else
                buffer.setY(std::min(count(p), rows_) - 1);
            return true;
        case 'e':
            // In origin mode the row stays in the scroll region.
            buffer.setY(std::min(y + count(p), originMode ? buffer.scrollBottom() : rows_ - 1));
            if (waiting) buffer.setX(x - 1);
            return true;
        case 'f':
            setCursor(count(p, 1) - 1, count(p, 0) - 1);
            return true;
        case 'g':
            if (parameter(p, 0) == 0) {
                if (x < static_cast<std::int64_t>(buffer.tabStops.size()))
                    buffer.tabStops[static_cast<std::size_t>(x)] = false;
            } else if (parameter(p, 0) == 3) {
                // Clears every stop but keeps the size, which cmdTabSet relies on as its bound.
                buffer.tabStops.assign(buffer.tabStops.size(), false);
            }
            return true;
        default:
            return false;
    }
}

}  // namespace corvane::termloom
