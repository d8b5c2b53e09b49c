/*
 * Keeps one text selection over the terminal's buffer and turns clicks, drags, shift-clicks and
 * scrolls into new start and end positions. Methods given a screen row and column add the buffer's
 * yDisp to the row, so the stored ends are buffer rows. The mode and word anchor left by the
 * starting methods, together with the pivot, decide which end the extending methods hold still.
 * The ends may be stored in either order, so the code for scrolling, invalidation and text sorts
 * them first. The free functions at the end compute handle, auto-scroll and loupe positions from
 * their arguments and share no state with the class.
 */
#include "corvane/termloom/selection.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/text_export.hpp"

namespace corvane::termloom {

namespace {

// Reading order: row first, then column. The comparison is strict, so equal positions are not
// before each other, and pivotExtend relies on that to recognise a point lying on the pivot.
bool before(const Position& a, const Position& b) {
    return a.row < b.row || (a.row == b.row && a.col < b.col);
}

// Looks at the first code point only, so a letter followed by combining marks still counts as a
// letter. The mask has a single bit set for the general category, which is tested against the
// letter and number groups.
bool isLetterOrNumber(const std::u32string& character) {
    if (character.empty()) return false;
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(character[0]));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

// The terminal learns of the selection before the caller receives it.
std::shared_ptr<TerminalSelection> TerminalSelection::create(Terminal& terminal) {
    std::shared_ptr<TerminalSelection> selection(new TerminalSelection(terminal));
    terminal.registerSelection(selection);
    return selection;
}

void TerminalSelection::notify() {
    if (auto delegate = terminal_.delegate()) delegate->selectionChanged(terminal_);
}

// Reports only a real change of the flag, so switching off an inactive selection is silent. The
// pivot is dropped whenever the result is inactive, after the delegate has been told.
void TerminalSelection::setActive(bool value) {
    if (value != active_) {
        active_ = value;
        notify();
    }
    if (!active_) pivot_.reset();
}

// Moves one end without notifying or activating. The range flag is derived again from both ends,
// so it is false while they coincide.
void TerminalSelection::setStart(Position value) {
    start_ = value;
    hasSelectionRange_ = start_ != end_;
}

void TerminalSelection::setEnd(Position value) {
    end_ = value;
    hasSelectionRange_ = start_ != end_;
}

// Leaves start_ and end_ as they were. The delegate is told inside setActive, before the mode and
// the word anchor are reset.
void TerminalSelection::clear() {
    setActive(false);
    selectionMode = SelectionMode::character;
    wordSelectionAnchor_.reset();
}

// Begins at the start_ already stored, so setStart has to come first when a particular point is
// wanted. Dropping the word anchor keeps a later drag from growing around an old word.
void TerminalSelection::startSelection() {
    end_ = start_;
    hasSelectionRange_ = false;
    selectingRows = false;
    selectionMode = SelectionMode::character;
    wordSelectionAnchor_.reset();
    active_ = true;
    notify();
}

void TerminalSelection::startSelection(std::int64_t row, std::int64_t col) {
    // setSoftStart collapses the range but leaves mode and anchor alone, so both are reset here to
    // make the next drag go by character.
    setSoftStart(row, col);
    selectionMode = SelectionMode::character;
    wordSelectionAnchor_.reset();
    active_ = true;
    notify();
}

void TerminalSelection::setSoftStart(std::int64_t row, std::int64_t col) {
    // With yDisp at 100, screen row 4 becomes buffer row 104.
    setSoftStart(Position{col, row + terminal_.buffer().yDisp()});
}

void TerminalSelection::setSoftStart(Position bufferPosition) {
    start_ = end_ = bufferPosition;
    active_ = true;
    hasSelectionRange_ = false;
    notify();
}

// Caps both ends to the last column and last stored line; with 80 columns and 100 lines, column 90
// of row 120 becomes column 79 of row 99. An empty buffer gives row 0 rather than -1.
void TerminalSelection::setSelection(Position start, Position end) {
    const std::int64_t cols = terminal_.buffer().cols();
    const std::int64_t n = terminal_.buffer().lines().count();
    start.col = std::min(start.col, cols - 1);
    start.row = std::min(start.row, std::max<std::int64_t>(n - 1, 0));
    end.col = std::min(end.col, cols - 1);
    end.row = std::min(end.row, n > 0 ? n - 1 : 0);
    start_ = start;
    end_ = end;
    hasSelectionRange_ = start_ != end_;
    active_ = true;
    notify();
}

// Takes a buffer row, so yDisp is not added. selectingRows makes a later shiftExtend by screen row
// snap to a row edge. With a single column both ends are the same position, hence no range.
void TerminalSelection::select(std::int64_t row) {
    const std::int64_t cols = terminal_.cols();
    start_ = Position{0, row};
    end_ = Position{cols - 1, row};
    hasSelectionRange_ = cols != 1;
    selectingRows = true;
    selectionMode = SelectionMode::row;
    wordSelectionAnchor_.reset();
    active_ = true;
    notify();
}

void TerminalSelection::selectAll() {
    const std::int64_t cols = terminal_.cols();
    // This is the capacity and not the number of stored lines, so the end can lie past the last
    // line; getSelectedText cuts it back to count - 1.
    const std::int64_t capacity = terminal_.buffer().lines().maxLength();
    start_ = Position{0, 0};
    end_ = Position{cols - 1, capacity - 1};
    hasSelectionRange_ = cols != 1 || capacity != 1;
    active_ = true;
    notify();
}

void TerminalSelection::selectNone() {
    // An inactive selection keeps its mode and anchor here, because clear is not reached.
    if (!active_) return;
    clear();
}

// ---- character classes and word runs ----------------------------------------------------------

std::u32string TerminalSelection::characterAt(Buffer& buffer, Position position) {
    // The right half of a wide character reads as that character, so that word runs go through
    // wide letters and a click on either half is alike.
    auto& lines = buffer.lines();
    // The row is tested before the line is indexed, so the order of these conditions matters.
    const bool rightHalf = position.row >= 0 && position.row < lines.count() &&
                           lines[position.row].isWideCharacterRightHalf(position.col);
    const CharData cell = buffer.getCharAtBufferRelative(
        rightHalf ? Position{position.col - 1, position.row} : position);
    // A negative code reads as a space, as does a character with empty text below, so callers get
    // at least one code point.
    if (cell.code < 0) return U" ";
    std::u32string character = terminal_.character(cell.code);
    return character.empty() ? std::u32string(U" ") : character;
}

// Word runs pass through dot, underscore and hyphen, so my-file.txt is one run of eleven cells.
// Other punctuation gets the class none, which the extending methods take as having no run to
// follow.
TerminalSelection::CharClass TerminalSelection::classAt(Buffer& buffer, Position position) {
    const std::u32string c = characterAt(buffer, position);
    // The one-character string is built by count because the literal U"\0" would compare as an
    // empty string.
    if (c == std::u32string(1, U'\0')) return CharClass::empty;
    if (c == U" ") return CharClass::space;
    if (isLetterOrNumber(c) || c == U"." || c == U"_" || c == U"-") return CharClass::word;
    return CharClass::none;
}

// Returns the first column of the run. Testing starts at the cell left of the position and stops
// at column 0, so a run is not followed onto a wrapped row above.
std::int64_t TerminalSelection::walkLeft(Buffer& buffer, Position position, CharClass cls) {
    std::int64_t col = position.col;
    while (col > 0 && classAt(buffer, Position{col - 1, position.row}) == cls)
        --col;
    return col;
}

// Returns the column just past the run, which serves as an exclusive end. Testing starts at the
// position itself, so a cell of another class returns its column unchanged.
std::int64_t TerminalSelection::walkRight(Buffer& buffer, Position position, CharClass cls) {
    std::int64_t col = position.col;
    while (col < terminal_.cols() && classAt(buffer, Position{col, position.row}) == cls)
        ++col;
    return col;
}

Position TerminalSelection::extendToWordBoundary(Position position, Buffer& buffer, int direction) {
    const CharClass cls = classAt(buffer, position);
    if (cls == CharClass::none) return position;
    if (direction < 0) return Position{walkLeft(buffer, position, cls), position.row};
    return Position{walkRight(buffer, position, cls), position.row};
}

// Picks the selection by the character under the point: a run of like cells, a bracketed
// expression, or an empty range at the point. In "ls foo" followed by a blank, column 4 walks left
// to 3 and right to 6, selecting "foo".
void TerminalSelection::selectWordOrExpression(Position at, Buffer& buffer) {
    at.row = std::max<std::int64_t>(at.row, 0);
    at.col = std::min(std::max<std::int64_t>(at.col, 0), terminal_.cols());
    const std::u32string c = characterAt(buffer, at);
    auto selectRun = [&](CharClass cls) {
        start_ = Position{walkLeft(buffer, at, cls), at.row};
        end_ = Position{walkRight(buffer, at, cls), at.row};
        hasSelectionRange_ = start_ != end_;
    };
    if (c == std::u32string(1, U'\0')) {
        selectRun(CharClass::empty);
    } else if (c == U" ") {
        selectRun(CharClass::space);
    } else if (isLetterOrNumber(c)) {
        // Only a letter or number starts a word here. A click on the hyphen of my-file reaches the
        // last branch and gives an empty range, although a click on its letters runs through the
        // hyphen.
        selectRun(CharClass::word);
    } else if (c == U"{" || c == U"(" || c == U"[") {
        balancedSearchForward(at, buffer);
    } else if (c == U")" || c == U"]" || c == U"}") {
        balancedSearchBackward(at, buffer);
    } else {
        start_ = end_ = at;
        hasSelectionRange_ = false;
    }
    selectionMode = SelectionMode::word;
    // Remembers the first word or expression so that dragExtend can keep it whole whichever way
    // the drag goes.
    wordSelectionAnchor_ = WordAnchor{start_, end_};
    active_ = true;
    notify();
}

// Scans from the opening bracket with a stack of awaited closers, down to the last visible row. In
// "(a[1])" from column 0 the stack grows to two, "]" pops one at column 4 and ")" empties it at
// column 5, so the end is 6. A closer that does not match the top of the stack is passed over.
void TerminalSelection::balancedSearchForward(Position from, Buffer& buffer) {
    start_ = from;
    hasSelectionRange_ = start_ != end_;
    const std::int64_t limit = buffer.yDisp() + buffer.rows();
    if (from.row >= limit) return;
    std::vector<char32_t> expected;
    for (std::int64_t row = from.row; row < limit; ++row) {
        for (std::int64_t col = row == from.row ? from.col : 0; col < terminal_.cols(); ++col) {
            const std::u32string c = characterAt(buffer, Position{col, row});
            if (c == U"(") {
                expected.push_back(U')');
            } else if (c == U"[") {
                expected.push_back(U']');
            } else if (c == U"{") {
                expected.push_back(U'}');
            } else if (!expected.empty() && c.size() == 1 && c[0] == expected.back()) {
                expected.pop_back();
                if (expected.empty()) {
                    end_ = Position{col + 1, row};
                    hasSelectionRange_ = end_ != start_;
                    return;
                }
            }
        }
    }
    // No partner was found within the visible rows, so the range collapses onto the bracket.
    start_ = end_ = from;
    hasSelectionRange_ = false;
}

// Mirror of the forward search, but it goes up to buffer row 0 and so can reach into rows above
// the visible ones. Only the first row starts at the bracket; rows above it are read from their
// last column.
void TerminalSelection::balancedSearchBackward(Position from, Buffer& buffer) {
    end_ = from;
    hasSelectionRange_ = end_ != start_;
    std::vector<char32_t> expected;
    for (std::int64_t row = from.row; row >= 0; --row) {
        for (std::int64_t col = row == from.row ? from.col : terminal_.cols() - 1; col >= 0;
             --col) {
            const std::u32string c = characterAt(buffer, Position{col, row});
            if (c == U")") {
                expected.push_back(U'(');
            } else if (c == U"]") {
                expected.push_back(U'[');
            } else if (c == U"}") {
                expected.push_back(U'{');
            } else if (!expected.empty() && c.size() == 1 && c[0] == expected.back()) {
                expected.pop_back();
                if (expected.empty()) {
                    // end_ still holds the closing bracket's own column, so one more makes the
                    // exclusive end cover it: "(ab)" clicked at column 3 gives 0 to 4.
                    end_.col += 1;
                    start_ = Position{col, row};
                    hasSelectionRange_ = start_ != end_;
                    return;
                }
            }
        }
    }
    start_ = end_ = from;
    hasSelectionRange_ = false;
}

// ---- extension --------------------------------------------------------------------------------

void TerminalSelection::shiftExtend(std::int64_t row, std::int64_t col) {
    Position p{col, row + terminal_.buffer().yDisp()};
    // In row mode the point snaps to the last column when it lies after start_, otherwise to
    // column 0, so whole rows are taken in.
    if (selectingRows) p.col = before(start_, p) ? terminal_.cols() - 1 : 0;
    shiftExtend(p);
}

void TerminalSelection::shiftExtend(Position p) {
    if (selectionMode == SelectionMode::word)
        p = extendToWordBoundary(p, terminal_.buffer(), before(p, start_) ? -1 : 1);
    // When the point lies on the far side of start_ from end_, the old end becomes the fixed one.
    // On one row, 5 to 10 extended to 2 becomes start 10 and end 2, covering everything from 2 to
    // 10.
    if ((before(start_, end_) && before(p, start_)) || (before(end_, start_) && before(start_, p)))
        start_ = end_;
    end_ = p;
    hasSelectionRange_ = end_ != start_;
    active_ = true;
    notify();
}

void TerminalSelection::pivotExtend(std::int64_t row, std::int64_t col) {
    pivotExtend(Position{col, row + terminal_.buffer().yDisp()});
}

// Spans from the pivot to the point and stores the ends sorted, unlike dragExtend. Without a pivot
// nothing changes and nobody is notified.
void TerminalSelection::pivotExtend(Position p) {
    if (!pivot_) return;
    const Position pivot = *pivot_;
    if (selectionMode == SelectionMode::word)
        p = extendToWordBoundary(p, terminal_.buffer(), before(p, pivot) ? -1 : 1);
    if (before(pivot, p)) {
        start_ = pivot;
        end_ = p;
    } else if (before(p, pivot)) {
        start_ = p;
        end_ = pivot;
    } else {
        start_ = end_ = pivot;
    }
    hasSelectionRange_ = p != pivot;
    active_ = true;
    notify();
}

void TerminalSelection::dragExtend(std::int64_t row, std::int64_t col) {
    dragExtend(Position{col, row + terminal_.buffer().yDisp()});
}

// In word mode with an anchor, the anchored word stays selected and the other side grows by whole
// runs. With an anchor of 10 to 14 and a word in cells 20 to 24, a pointer at 22 gives 10 to 25;
// with a word in cells 3 to 6, a pointer at 5 gives 3 to 14. A pointer within the anchor restores
// just the anchor.
void TerminalSelection::dragExtend(Position p) {
    Buffer& buffer = terminal_.buffer();
    if (selectionMode == SelectionMode::word && wordSelectionAnchor_) {
        const auto [as, ae] = *wordSelectionAnchor_;
        if (before(p, as)) {
            const CharClass cls = classAt(buffer, p);
            const std::int64_t col = cls == CharClass::none ? p.col : walkLeft(buffer, p, cls);
            start_ = Position{col, p.row};
            end_ = ae;
        } else if (!before(ae, p)) {
            start_ = as;
            end_ = ae;
        } else {
            start_ = as;
            const CharClass cls = classAt(buffer, p);
            const std::int64_t col = cls == CharClass::none ? p.col : walkRight(buffer, p, cls);
            end_ = Position{col, p.row};
        }
        hasSelectionRange_ = start_ != end_;
        active_ = true;
        notify();
        return;
    }
    if (selectionMode == SelectionMode::word)
        p = extendToWordBoundary(p, buffer, before(p, start_) ? -1 : 1);
    // Only end_ moves, so dragging back past start_ leaves the ends in reverse order.
    end_ = p;
    hasSelectionRange_ = end_ != start_;
    active_ = true;
    notify();
}

// ---- scrolling --------------------------------------------------------------------------------

void TerminalSelection::adjustForInPlaceScroll(std::int64_t top, std::int64_t bottom,
                                               std::int64_t lines) {
    // Positive lines move the text up. Rows top and bottom are inclusive, and a selection wholly
    // outside them stays as it is.
    if (!active_ || lines == 0) return;
    const Position first = before(end_, start_) ? end_ : start_;
    const Position last = before(end_, start_) ? start_ : end_;
    if (last.row < top || first.row > bottom) return;
    auto inside = [&](const Position& p) { return p.row >= top && p.row <= bottom; };
    // With one end inside the region and one outside, the selected text is torn apart by the
    // scroll, so the selection is dropped.
    if (!inside(first) || !inside(last)) {
        clear();
        return;
    }
    // Moves are computed into copies first, and one position leaving the region clears the
    // selection. For rows 10 to 20, a selection on rows 12 to 15 scrolled by 2 lands on 10 to 13;
    // scrolled by 3 it would reach row 9 and is cleared.
    bool leaves = false;
    auto move = [&](Position p) {
        if (!inside(p)) return p;
        p.row -= lines;
        if (!inside(p)) leaves = true;
        return p;
    };
    const Position newStart = move(start_);
    const Position newEnd = move(end_);
    std::optional<Position> newPivot = pivot_;
    // A pivot that matches neither end keeps its row.
    if (pivot_ && (*pivot_ == start_ || *pivot_ == end_)) newPivot = move(*pivot_);
    std::optional<WordAnchor> newAnchor = wordSelectionAnchor_;
    if (newAnchor) newAnchor = WordAnchor{move(newAnchor->start), move(newAnchor->end)};
    if (leaves) {
        clear();
        return;
    }
    start_ = newStart;
    end_ = newEnd;
    pivot_ = newPivot;
    wordSelectionAnchor_ = newAnchor;
    hasSelectionRange_ = start_ != end_;
    notify();
}

bool TerminalSelection::invalidateIfTouching(std::int64_t top, std::int64_t bottom,
                                             std::int64_t left, std::int64_t right) {
    if (!active_) return false;
    const Position first = before(end_, start_) ? end_ : start_;
    const Position last = before(end_, start_) ? start_ : end_;
    if (last.row < top || first.row > bottom) return false;
    // Columns matter only for a selection on one row; one spanning several rows counts as touched
    // by a row overlap alone. The end is exclusive when there is a range, so 3 to 6 covers columns
    // 3 to 5 and a change starting at column 6 misses it.
    if (first.row == last.row) {
        const std::int64_t lastCol = hasSelectionRange_ ? last.col - 1 : last.col;
        if (lastCol < left || first.col > right) return false;
    }
    // The terminal reports the change once for all its selections.
    active_ = false;
    pivot_.reset();
    selectionMode = SelectionMode::character;
    wordSelectionAnchor_.reset();
    return true;
}

// ---- text -------------------------------------------------------------------------------------

std::string TerminalSelection::getSelectedText() {
    Position first = before(end_, start_) ? end_ : start_;
    Position last = before(end_, start_) ? start_ : end_;
    if (first == last) return {};
    Buffer& buffer = terminal_.buffer();
    const std::int64_t count = buffer.lines().count();
    if (first.row < 0 || first.row >= count) return {};
    // The end may lie beyond the stored lines, as after selectAll, whereas a start outside them
    // yields an empty string.
    last.row = std::min(last.row, count - 1);
    std::string text;
    for (const Line& line : getSelectedLines(terminal_, first, last, buffer))
        for (const LineFragment& fragment : line.fragments)
            if (fragment.text) text += *fragment.text;
    return text;
}

std::string TerminalSelection::debugDescription() const {
    std::string out = "[Selection (active=";
    out += active_ ? "true" : "false";
    out += ", start=" + start_.debugDescription() + " end=" + end_.debugDescription();
    out += " hasSR=";
    out += hasSelectionRange_ ? "true" : "false";
    out += " pivot=";
    out += pivot_ ? "col=" + std::to_string(pivot_->col) + " row=" + std::to_string(pivot_->row)
                  : "nil";
    out += "]";
    return out;
}

// ---- drag geometry ----------------------------------------------------------------------------

namespace SelectionDragGeometry {

std::pair<Position, Position> normalized(Position a, Position b) {
    if (a.row < b.row || (a.row == b.row && a.col <= b.col)) return {a, b};
    return {b, a};
}

// The start handle sits above the first row and the end handle below the last. With cells of 10 by
// 20 and a radius of 5, columns 2 to 7 on row 3 give centres (20, 55) and (70, 85).
std::pair<Point, Point> handleCenters(Position start, Position end, Size cell, double knobRadius) {
    const auto [first, last] = normalized(start, end);
    return {Point{cell.width * static_cast<double>(first.col),
                  cell.height * static_cast<double>(first.row) - knobRadius},
            Point{cell.width * static_cast<double>(last.col),
                  knobRadius + cell.height * static_cast<double>(last.row + 1)}};
}

// A tie goes to the start handle, and a touch beyond the radius of both still picks the nearer
// one.
SelectionHandle handleToMove(Point touch, Position start, Position end, Size cell,
                             double knobRadius, double radius) {
    const auto [s, e] = handleCenters(start, end, cell, knobRadius);
    const double ds = std::hypot(touch.x - s.x, touch.y - s.y);
    const double de = std::hypot(touch.x - e.x, touch.y - e.y);
    if (ds <= radius && ds <= de) return SelectionHandle::start;
    if (de <= radius) return SelectionHandle::end;
    return ds > de ? SelectionHandle::end : SelectionHandle::start;
}

Point clampedPoint(Point point, Rect visible, Size contentSize) {
    const double x = std::clamp(point.x, 0.0, std::max(contentSize.width - 1, 0.0));
    const double lo = std::max(visible.top, 0.0);
    // The outer max keeps hi from falling below lo, which std::clamp requires, even when the
    // visible area lies past the content.
    const double hi =
        std::max(std::min(visible.bottom() - 1, std::max(contentSize.height - 1, 0.0)), lo);
    return Point{x, std::clamp(point.y, lo, hi)};
}

// Speed grows by one row for every two cell heights beyond the edge, up to the maximum. With cells
// 20 high, a touch 50 below the bottom gives 1 + floor(50 / 40) = 2; the same distance above the
// top gives -2.
std::int64_t autoScrollRows(Point touch, Rect visible, double cellHeight) {
    if (cellHeight <= 0 || (touch.y >= visible.top && touch.y <= visible.bottom())) return 0;
    const bool above = touch.y < visible.top;
    const double d = above ? visible.top - touch.y : touch.y - visible.bottom();
    const auto rows = std::min<std::int64_t>(
        1 + static_cast<std::int64_t>(std::floor(d / (2 * cellHeight))), maximumAutoScrollRows);
    return above ? -rows : rows;
}

// Centres the loupe above the touch, held within the bounds; one wider than the bounds lines up
// with their left edge. If it would stick out at the top it flips below the touch.
Point loupeOrigin(Point touch, Size size, Rect bounds) {
    const double x = std::min(std::max(bounds.left, bounds.right() - size.width),
                              std::max(bounds.left, touch.x - size.width / 2));
    double y = touch.y - loupeDistance - size.height;
    if (y < bounds.top)
        y = std::min(std::max(bounds.top, bounds.bottom() - size.height), touch.y + loupeDistance);
    return Point{x, y};
}

}  // namespace SelectionDragGeometry

}  // namespace corvane::termloom
