// Scroll region and margins, reverse index, scrolling and line insertion and deletion.
#include <algorithm>

#include "corvane/termloom/terminal.hpp"
#include "diagnostics.hpp"
#include "terminal_internal.hpp"

namespace corvane::termloom {

using detail::count;
using detail::parameter;

namespace {

// Copies columns [left, left + width) of ring line `source` into ring line `target`, as far
// as both lines reach.
void copyColumns(CircularBufferLineList& lines, std::int64_t target, std::int64_t source,
                 std::int64_t left, std::int64_t width) {
    BufferLine& to = lines[target];
    BufferLine& from = lines[source];
    // Limits the width to what both lines hold: with width 10, left 5 and lines of 12 cells, 7 are
    // copied. A left edge beyond either line gives zero or less, and nothing happens.
    const std::int64_t len = std::min({width, to.count() - left, from.count() - left});
    if (len > 0) to.copyFrom(from, left, left, len);
}

// An index outside the ring is ignored, so callers can pass bottom + 1 even when the region ends
// on the last line.
void unwrap(CircularBufferLineList& lines, std::int64_t index) {
    if (index >= 0 && index < lines.count()) lines[index].setWrapped(false);
}

}  // namespace

void Terminal::cmdSetScrollRegion(std::span<const int> parameters, ByteView collect) {
    if (!collect.empty()) return;
    // Parameters are 1-based and the stored region is 0-based and inclusive. On 24 rows, 5;10
    // gives top 4 and bottom 10, stored as 4 and 9.
    const std::int64_t top = std::max<std::int64_t>(parameter(parameters, 0) - 1, 0);
    std::int64_t bottom = rows_;
    const std::int64_t second = parameter(parameters, 1);
    if (second != 0 && second <= rows_) bottom = second;
    // A region needs at least two rows. For 5;5 the test is 4 < 4, so the old region stays, but
    // the cursor is still moved below.
    if (top < bottom - 1) {
        buffer_->setScrollTop(top);
        buffer_->setScrollBottom(bottom - 1);
    }
    setCursor(0, 0);
}

void Terminal::cmdSetMargins(std::span<const int> parameters, ByteView collect) {
    if (!collect.empty()) return;
    const std::int64_t left = std::max<std::int64_t>(parameter(parameters, 0) - 1, 0);
    const std::int64_t second = parameter(parameters, 1);
    const std::int64_t right =
        std::clamp<std::int64_t>(second == 0 ? cols_ - 1 : second - 1, 0, cols_ - 1);
    // The left margin is held at or below the right one, so the width computed from them elsewhere
    // is at least 1. On 80 columns, 10;200 gives 9 and 79.
    buffer_->setMarginLeft(std::min(left, right));
    buffer_->setMarginRight(right);
}

void Terminal::reverseIndex() {
    Buffer& buffer = *buffer_;
    restrictCursor(true);
    // Position is read after restrictCursor, so the tests below see whatever that call settled on.
    const std::int64_t x = buffer.x();
    const std::int64_t y = buffer.y();
    // Only a cursor on the top row of the region scrolls. Elsewhere it just moves up a row, and on
    // screen row 0 it stays put.
    if (y != buffer.scrollTop()) {
        if (y > 0) buffer.setY(y - 1);
        return;
    }
    if (marginMode && (x < buffer.marginLeft() || x > buffer.marginRight())) return;
    auto& lines = buffer.lines();
    // Adding yBase turns screen rows into indexes of the line ring, which the copying and shifting
    // below work on.
    const std::int64_t top = buffer.yBase() + buffer.scrollTop();
    const std::int64_t bottom = buffer.yBase() + buffer.scrollBottom();
    if (bottom >= lines.count()) {
        diagnostics::warning("reverseIndex: last index " + std::to_string(bottom) +
                             " >= lines.count " + std::to_string(lines.count()));
        return;
    }
    // Margins that span the full width count as no margins, so whole rows can be shifted instead
    // of copied cell by cell.
    const bool narrow = marginMode && (buffer.marginLeft() > 0 || buffer.marginRight() < cols_ - 1);
    const AttributeId erase = eraseCell().attributeId;
    if (!narrow) {
        buffer.shiftRows(top, bottom, 1, false, erase);
        // The sign gives the direction of the move: negative when content goes down, positive when
        // it goes up, as in cmdScrollUp.
        selectionsAdjustForInPlaceScroll(top, bottom, -1);
    } else {
        const std::int64_t width = buffer.marginRight() - buffer.marginLeft() + 1;
        // Works from the bottom up so that each source row is read before it is overwritten. In
        // the other order the top row would be repeated through the whole region.
        for (std::int64_t row = bottom; row > top; --row) {
            copyColumns(lines, row, row - 1, buffer.marginLeft(), width);
            lines[row].setWrapped(false);
            buffer.clearImagesFromLine(row);
            lines[row].renderMode = BufferLine::RenderLineMode::single;
        }
        lines[top].replaceCells(buffer.marginLeft(), buffer.marginLeft() + width, eraseCell());
        lines[top].setWrapped(false);
        buffer.clearImagesFromLine(top);
        lines[top].renderMode = BufferLine::RenderLineMode::single;
        selectionsInvalidateForColumnRestrictedScroll(top, bottom, buffer.marginLeft(),
                                                      buffer.marginRight());
    }
    // markRow is given screen rows here, without yBase, unlike the line indexes used above.
    markRow(buffer.scrollTop());
    markRow(buffer.scrollBottom());
}

void Terminal::cmdScrollUp(std::span<const int> parameters) {
    Buffer& buffer = *buffer_;
    auto& lines = buffer.lines();
    const std::int64_t top = buffer.yBase() + buffer.scrollTop();
    const std::int64_t bottom = buffer.yBase() + buffer.scrollBottom();
    if (bottom >= lines.count()) return;
    // Scrolling more rows than the region holds leaves it blank just the same.
    const std::int64_t n = std::min({count(parameters), 2 * rows_, bottom - top + 1});
    // With margins on, only the columns between them move, one row per pass for n passes. Cells
    // outside the margins keep their content.
    if (marginMode) {
        const std::int64_t width = buffer.marginRight() - buffer.marginLeft() + 1;
        for (std::int64_t i = 0; i < n; ++i) {
            // Content moves up, so the copy runs from the top down, again reading each source row
            // before it is replaced.
            for (std::int64_t row = top; row < bottom; ++row)
                copyColumns(lines, row, row + 1, buffer.marginLeft(), width);
            // Blank cells are default ones here, matching plainAttributeId in the other branch.
            // Line insertion and deletion fill with eraseCell() instead.
            lines[bottom].replaceCells(buffer.marginLeft(), buffer.marginLeft() + width,
                                       CharData{});
        }
        selectionsInvalidateForColumnRestrictedScroll(top, bottom, buffer.marginLeft(),
                                                      buffer.marginRight());
    } else {
        buffer.shiftRows(top, bottom, n, true, plainAttributeId);
        selectionsAdjustForInPlaceScroll(top, bottom, n);
        // The row that came before the new top line has left the region, and the line below the
        // region now follows a blank one. A wrapped flag kept on either would join unrelated text.
        unwrap(lines, top);
        unwrap(lines, bottom + 1);
    }
    markRow(buffer.scrollTop());
    markRow(buffer.scrollBottom());
}

void Terminal::cmdScrollDown(std::span<const int> parameters) {
    Buffer& buffer = *buffer_;
    auto& lines = buffer.lines();
    const std::int64_t top = buffer.yBase() + buffer.scrollTop();
    const std::int64_t bottom = buffer.yBase() + buffer.scrollBottom();
    if (bottom >= lines.count()) return;
    const std::int64_t n = std::min({count(parameters), rows_, bottom - top + 1});
    if (marginMode) {
        const std::int64_t width = buffer.marginRight() - buffer.marginLeft() + 1;
        for (std::int64_t i = 0; i < n; ++i) {
            // Runs from the bottom up because content moves down; see reverseIndex for the same
            // order.
            for (std::int64_t row = bottom; row > top; --row)
                copyColumns(lines, row, row - 1, buffer.marginLeft(), width);
            lines[top].replaceCells(buffer.marginLeft(), buffer.marginLeft() + width, CharData{});
        }
        selectionsInvalidateForColumnRestrictedScroll(top, bottom, buffer.marginLeft(),
                                                      buffer.marginRight());
    } else {
        buffer.shiftRows(top, bottom, n, false, plainAttributeId);
        selectionsAdjustForInPlaceScroll(top, bottom, -n);
        unwrap(lines, top);
        // Row top + n now holds the old top line, which follows a blank row and so continues
        // nothing. When n fills the region, that index is bottom + 1, which the next line handles.
        if (n < bottom - top + 1) unwrap(lines, top + n);
        unwrap(lines, bottom + 1);
    }
    markRow(buffer.scrollTop());
    markRow(buffer.scrollBottom());
}

void Terminal::cmdInsertLines(std::span<const int> parameters) {
    Buffer& buffer = *buffer_;
    const std::int64_t y = buffer.y();
    // Outside the scroll region the command does nothing, not even marking rows.
    if (y < buffer.scrollTop() || y > buffer.scrollBottom()) return;
    auto& lines = buffer.lines();
    const std::int64_t row = buffer.yBase() + y;
    const std::int64_t bottom = buffer.yBase() + buffer.scrollBottom();
    if (bottom >= lines.count()) return;
    // The count stops at the rows from the cursor to the region's bottom: with row 18, bottom 20
    // and a count of 5, n is 3.
    const std::int64_t n = std::min(count(parameters), bottom - row + 1);
    const std::int64_t x = buffer.x();
    if (marginMode) {
        // Rows move only if the cursor's column lies within the margins, both ends included.
        // Otherwise the lines stay as they are, though the rows are still marked below.
        if (x >= buffer.marginLeft() && x <= buffer.marginRight()) {
            const std::int64_t width = buffer.marginRight() - buffer.marginLeft() + 1;
            for (std::int64_t i = 0; i < n; ++i) {
                for (std::int64_t k = bottom; k > row; --k)
                    copyColumns(lines, k, k - 1, buffer.marginLeft(), width);
                lines[row].replaceCells(buffer.marginLeft(), buffer.marginLeft() + width,
                                        eraseCell());
            }
            selectionsInvalidateForColumnRestrictedScroll(row, bottom, buffer.marginLeft(),
                                                          buffer.marginRight());
        }
    } else {
        const AttributeId erase = eraseCell().attributeId;
        buffer.shiftRows(row, bottom, n, false, erase);
        selectionsAdjustForInPlaceScroll(row, bottom, -n);
        unwrap(lines, row);
        // The line that was under the cursor now sits at row + n, after a blank row. If n reaches
        // past the bottom it was pushed out, and there is nothing to unwrap.
        if (row + n <= bottom) unwrap(lines, row + n);
        unwrap(lines, bottom + 1);
    }
    markRow(y);
    markRow(buffer.scrollBottom());
    markRow(buffer.scrollTop());
}

void Terminal::cmdDeleteLines(std::span<const int> parameters) {
    Buffer& buffer = *buffer_;
    // Must come before y and x are read, since the region and margin tests depend on them.
    restrictCursor(true);
    const std::int64_t y = buffer.y();
    if (y < buffer.scrollTop() || y > buffer.scrollBottom()) return;
    auto& lines = buffer.lines();
    const std::int64_t row = buffer.yBase() + y;
    const std::int64_t bottom = buffer.yBase() + buffer.scrollBottom();
    if (bottom >= lines.count()) return;
    const std::int64_t n = std::min(count(parameters), bottom - row + 1);
    const std::int64_t x = buffer.x();
    if (marginMode) {
        if (x >= buffer.marginLeft() && x <= buffer.marginRight()) {
            const std::int64_t width = buffer.marginRight() - buffer.marginLeft() + 1;
            for (std::int64_t i = 0; i < n; ++i) {
                // Rows below the cursor move up over it, so the copy goes downward from the cursor
                // row, and the bottom row is blanked after each pass.
                for (std::int64_t k = row; k < bottom; ++k)
                    copyColumns(lines, k, k + 1, buffer.marginLeft(), width);
                lines[bottom].replaceCells(buffer.marginLeft(), buffer.marginLeft() + width,
                                           eraseCell());
            }
            selectionsInvalidateForColumnRestrictedScroll(row, bottom, buffer.marginLeft(),
                                                          buffer.marginRight());
        }
    } else {
        const AttributeId erase = eraseCell().attributeId;
        buffer.shiftRows(row, bottom, n, true, erase);
        selectionsAdjustForInPlaceScroll(row, bottom, n);
        // The cursor row now holds a line from n rows further down, or a blank, so its old link to
        // the row above no longer applies.
        unwrap(lines, row);
        unwrap(lines, bottom + 1);
    }
    markRow(y);
    markRow(buffer.scrollBottom());
    markRow(buffer.scrollTop());
}

// A short path for a line feed at the bottom of a full buffer. It returns false before changing
// anything when a condition fails, so the caller can still take the general path; true means the
// line feed is complete, delegates included.
bool Terminal::lineFeedRecyclingOldest() {
    Buffer& buffer = *buffer_;
    auto& lines = buffer.lines();
    const std::int64_t bottom = buffer.yBase() + buffer.scrollBottom();
    // The bottom row of a region that spans the screen, with the scrollback full, and none of
    // what the general path looks after: margins, the new line mode, an open command line, a
    // selection to move, a view scrolled back by the user.
    if (buffer.y() != buffer.scrollBottom() || buffer.scrollTop() != 0 || marginMode ||
        lineFeedMode || userScrolling || !buffer.hasScrollback || !selections_.empty() ||
        buffer.activeSemanticGroupID != 0 || bottom + 1 != lines.count() ||
        lines.count() != lines.maxLength())
        return false;
    // The ring is at its maximum length, so a line is reused rather than added, and yBase is left
    // alone while linesTop counts the step. If recycle returns null, the bidi state goes to the
    // bottom line by index.
    BufferLine* reused = lines.recycle(eraseCell().attributeId);
    (reused != nullptr ? *reused : lines[bottom]).setBidiState(currentBidiState);
    ++buffer.linesTop;
    // Keeps the view on the live screen. A view the user has scrolled back was ruled out above, so
    // none is pulled away here.
    buffer.setYDisp(buffer.yBase());
    updateRange(0, true);
    updateRange(buffer.scrollBottom(), true);
    if (buffer.hasAnyImages()) updateKittyRelativePlacementsForCurrentBuffer();
    notifyDelegate([&](TerminalDelegate& d) { d.scrolled(*this, buffer.yDisp()); });
    // A cursor waiting to wrap stands at cols_, one past the last column, and is brought back onto
    // it. The linefeed callback sees the corrected column, while scrolled ran before it.
    if (buffer.x() >= cols_) buffer.setX(buffer.x() - 1);
    notifyDelegate([&](TerminalDelegate& d) { d.linefeed(*this); });
    return true;
}

// False tells the caller that the final byte was not handled here. The collected bytes are unnamed
// and play no part in the choice.
bool Terminal::handleScrollingCsi(std::uint8_t final, std::span<const int> p, ByteView) {
    switch (final) {
        case 'L':
            cmdInsertLines(p);
            return true;
        case 'M':
            cmdDeleteLines(p);
            return true;
        default:
            return false;
    }
}

}  // namespace corvane::termloom
