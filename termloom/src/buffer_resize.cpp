// Resizing a buffer: rows widened or cut, rows added or removed at the bottom or moved into and
// out of history, and the soft-wrapped lines of a buffer with scrollback rewrapped to the new
// width. The group of rows that holds the cursor is left alone; its application redraws it.
#include <algorithm>

#include "corvane/termloom/buffer.hpp"

namespace corvane::termloom {

namespace {

// The attribute counts too: a coloured blank cell is not null, so it is not taken for the gap that
// a wide character leaves at a row's end.
bool isNullCell(const CharData& cell) {
    return cell.code == 0 && cell.width == 1 && cell.attributeId == plainAttributeId;
}

// How many cells of row `index` of a soft-wrapped group carry text at the old width.
std::int64_t wrappedTrimmedLength(const std::vector<BufferLine*>& group, std::size_t index,
                                  std::int64_t oldCols) {
    // The last row ends where its text ends. Rows before it were full when they wrapped, so blanks
    // inside them are part of the line.
    if (index + 1 == group.size()) return group[index]->getTrimmedLength();
    // A wide character that did not fit was moved down, leaving a null cell at the row's end.
    if (isNullCell((*group[index])[oldCols - 1]) && (*group[index + 1])[0].width == 2)
        return oldCols - 1;
    return oldCols;
}

// Works out how many cells each row of the group gets at the new width. A text of 10 + 5 cells
// going from 10 to 6 columns gives 6, 6 and 3. A group without text gives an empty list.
std::vector<std::int64_t> getNewLineLengths(const std::vector<BufferLine*>& group,
                                            std::int64_t oldCols, std::int64_t newCols) {
    std::int64_t needed = 0;
    for (std::size_t i = 0; i < group.size(); ++i)
        needed += wrappedTrimmedLength(group, i, oldCols);
    std::vector<std::int64_t> lengths;
    std::int64_t available = 0;
    std::int64_t srcCol = 0;
    std::size_t srcLine = 0;
    while (available < needed) {
        if (needed - available < newCols) {
            lengths.push_back(needed - available);
            break;
        }
        // srcLine and srcCol follow, in the old rows, the place where the new row would end.
        // Passing the end of an old row carries the remainder over to the next one.
        srcCol += newCols;
        std::int64_t lineLength = wrappedTrimmedLength(group, srcLine, oldCols);
        if (srcCol > lineLength) {
            srcCol -= lineLength;
            ++srcLine;
        }
        std::int64_t length = newCols;
        // The last cell that would fit is the left half of a wide character, whose right half
        // would fall into the next row. The new row ends one cell earlier and the character starts
        // the next.
        if (srcLine < group.size() && srcCol > 0 && (*group[srcLine])[srcCol - 1].width == 2) {
            --srcCol;
            length = newCols - 1;
        }
        lengths.push_back(length);
        available += length;
    }
    return lengths;
}

}  // namespace

void Buffer::resize(std::int64_t newCols, std::int64_t newRows) {
    marginWrapY_ = -1;
    // The right margin is clamped first, since the left one is then held to it.
    marginRight_ = std::min(marginRight_, newCols - 1);
    marginLeft_ = std::min(marginLeft_, marginRight_);

    // The ring grows before rows are added and shrinks further down, after the surplus rows are
    // gone.
    const std::int64_t capacity = capacityFor(newRows, scrollback);
    // An empty ring (an alternate screen not shown yet) takes the new capacity at once: one
    // kept larger would let that screen grow rows beyond its height once it scrolls.
    if (lines_->maxLength() < capacity || lines_->count() == 0) lines_->setMaxLength(capacity);

    if (lines_->count() > 0) {
        // Widening comes before the reflow, because reflowWider() writes into the columns gained.
        if (newCols > cols_) {
            for (std::int64_t i = 0; i < lines_->count(); ++i)
                (*lines_)[i].resize(newCols, CharData::Null);
        }
        auto newRow = [&] {
            return std::make_shared<BufferLine>(newCols, CharData::Null, false, defaultBidiState);
        };
        // Counts the rows taken back from history. Growing from 24 to 26 rows with 124 lines and
        // yBase_ 100 lowers yBase_ to 98 without adding a line; a cursor on screen row 23 must
        // then move to 25 to stay on its text.
        std::int64_t addToY = 0;
        if (newRows > rows_) {
            for (std::int64_t row = rows_; row < newRows; ++row) {
                if (lines_->count() >= newRows + yBase_) continue;
                if (yBase_ > 0 && lines_->count() <= yBase_ + row + addToY + 1) {
                    --yBase_;
                    ++addToY;
                    if (yDisp_ > 0) --yDisp_;
                } else {
                    lines_->push(newRow());
                }
            }
        } else if (newRows < rows_) {
            for (std::int64_t row = rows_; row > newRows; --row) {
                if (lines_->count() <= newRows + yBase_) continue;
                if (lines_->count() > yBase_ + y_ + 1) {
                    lines_->setCount(lines_->count() - 1);  // a row below the cursor
                } else {
                    ++yBase_;
                    ++yDisp_;
                }
            }
        }
        if (capacity < lines_->maxLength()) {
            // Dropping the oldest lines renumbers all the others, so positions counted from the
            // start of the ring move down by the same amount and stop at 0.
            std::int64_t excess = lines_->count() - capacity;
            if (excess > 0) {
                lines_->dropOldest(excess);
                yBase_ = std::max<std::int64_t>(yBase_ - excess, 0);
                yDisp_ = std::max<std::int64_t>(yDisp_ - excess, 0);
                savedY = std::max<std::int64_t>(savedY - excess, 0);
            }
            lines_->setMaxLength(capacity);
        }
        x_ = std::min(x_, newCols - 1);
        y_ = std::min(y_, newRows - 1) + addToY;
        savedX = std::min(savedX, newCols - 1);
        // Together with scrollBottom_ below, this sets the scroll region back to the full height;
        // the old limits may not fit the new one.
        scrollTop_ = 0;
    }
    scrollBottom_ = newRows - 1;
    // Columns gained start without a tab stop.
    tabStops.resize(static_cast<std::size_t>(newCols), false);

    // The reflow needs both the old and the new width, so cols_ must not be updated before it has
    // run.
    if (hasScrollback && newCols != cols_) {
        if (newCols > cols_) {
            reflowWider(cols_, newCols, newRows);
        } else {
            reflowNarrower(cols_, newCols, newRows);
        }
        recalculateLinesWithImagesCount();
        // Rows are cut after the reflow: reflowNarrower() still has to read the text right of the
        // new width, which an earlier cut would have destroyed.
        if (newCols < cols_) {
            for (std::int64_t i = 0; i < lines_->count(); ++i)
                (*lines_)[i].resize(newCols, CharData::Null);
        }
    }
    rows_ = newRows;
    cols_ = newCols;
}

// Joins each soft-wrapped group at the new width and reports the rows left empty. The result is a
// flat list of pairs, first row and count, in ascending order. The rows stay in the ring;
// reflowWider() takes them out.
std::vector<std::int64_t> Buffer::getLinesToRemove(std::int64_t oldCols, std::int64_t newCols,
                                                   std::int64_t bufferAbsoluteY) {
    std::vector<std::int64_t> toRemove;
    const std::int64_t count = lines_->count();
    std::int64_t y = 0;
    while (y < count - 1) {
        if (!(*lines_)[y + 1].isWrapped()) {
            ++y;
            continue;
        }
        std::vector<BufferLine*> group{&(*lines_)[y]};
        for (std::int64_t j = y + 1; j < count && (*lines_)[j].isWrapped(); ++j)
            group.push_back(&(*lines_)[j]);
        const auto size = static_cast<std::int64_t>(group.size());
        // The cursor's group is passed over as a whole, so its rows keep their old wrapping.
        if (bufferAbsoluteY >= y && bufferAbsoluteY < y + size) {
            y += size;
            continue;
        }

        // Text moves up into the room at the end of the earlier rows. From 10 to 15 columns with
        // 10 + 4 cells, the four land in columns 10 to 14 exclusive of the last and the second row
        // is freed. Because the new rows are wider, the destination stays at or behind the source,
        // and cells are not overwritten before they are read.
        std::size_t destLine = 0;
        std::int64_t destCol = wrappedTrimmedLength(group, 0, oldCols);
        std::size_t srcLine = 1;
        std::int64_t srcCol = 0;
        while (srcLine < group.size()) {
            std::int64_t srcLength = wrappedTrimmedLength(group, srcLine, oldCols);
            std::int64_t n = std::min(srcLength - srcCol, newCols - destCol);
            group[destLine]->copyFrom(*group[srcLine], srcCol, destCol, n);
            destCol += n;
            if (destCol == newCols) {
                ++destLine;
                destCol = 0;
            }
            srcCol += n;
            if (srcCol == srcLength) {
                ++srcLine;
                srcCol = 0;
            }
            // The row just filled ends in the left half of a wide character. It moves to the start
            // of the next row and leaves a null cell, the pattern wrappedTrimmedLength()
            // recognises at the next resize.
            if (destCol == 0 && destLine > 0 && (*group[destLine - 1])[newCols - 1].width == 2) {
                group[destLine]->copyFrom(*group[destLine - 1], newCols - 1, 0, 1);
                destCol = 1;
                group[destLine - 1]->set(newCols - 1, CharData::Null);
            }
        }
        // The row where the text now ends still has old cells behind it, which would otherwise
        // show up as repeated text.
        BufferLine& last = *group[destLine];
        last.replaceCells(destCol, std::min(newCols, last.count()), CharData::Null);

        std::int64_t emptied = 0;
        // Counts freed rows from the end of the group. The loop stops before index 0, so a group
        // keeps its first row even when it has no text.
        for (std::size_t i = group.size() - 1; i > 0; --i) {
            if (i > destLine || group[i]->getTrimmedLength() == 0) {
                ++emptied;
            } else {
                break;
            }
        }
        if (emptied > 0) {
            toRemove.push_back(y + size - emptied);
            toRemove.push_back(emptied);
        }
        y += size;
    }
    return toRemove;
}

void Buffer::reflowWider(std::int64_t oldCols, std::int64_t newCols, std::int64_t newRows) {
    std::vector<std::int64_t> toRemove = getLinesToRemove(oldCols, newCols, yBase_ + y_);
    if (toRemove.empty()) return;

    // The surviving rows are gathered as shared pointers, so they stay alive while the ring's
    // slots are overwritten. As the pairs are in ascending order, one index into them is enough.
    std::vector<BufferLinePtr> layout;
    std::int64_t removed = 0;
    std::size_t pair = 0;
    for (std::int64_t i = 0; i < lines_->count();) {
        if (pair < toRemove.size() && toRemove[pair] == i) {
            std::int64_t n = toRemove[pair + 1];
            i += n;
            removed += n;
            pair += 2;
        } else {
            layout.push_back(lines_->row(i));
            ++i;
        }
    }
    for (std::size_t i = 0; i < layout.size(); ++i)
        lines_->set(static_cast<std::int64_t>(i), layout[i]);
    lines_->setCount(static_cast<std::int64_t>(layout.size()));

    // Each removed row first shortens the history. With none left, the cursor moves up and a blank
    // row fills the bottom if the screen lacks one. With yBase_ 2, y_ 10 and three rows removed,
    // yBase_ ends at 0 and y_ at 9.
    for (std::int64_t i = 0; i < removed; ++i) {
        if (yBase_ > 0) {
            // A view at the bottom follows yBase_, while one scrolled back stays where it is. The
            // comparison has to come before yBase_ changes.
            if (yDisp_ == yBase_) --yDisp_;
            --yBase_;
        } else {
            if (y_ > 0) --y_;
            if (lines_->count() < newRows)
                lines_->push(
                    std::make_shared<BufferLine>(newCols, CharData::Null, false, defaultBidiState));
        }
    }
    savedY = std::max<std::int64_t>(0, savedY - removed);
}

// Splits long lines from the bottom up and collects the extra rows. They enter the ring in
// rearrange() after the loop, so adding them does not shift the indexes of rows still to be
// visited.
void Buffer::reflowNarrower(std::int64_t oldCols, std::int64_t newCols, std::int64_t newRows) {
    std::vector<InsertionSet> toInsert;
    std::int64_t countToInsert = 0;

    for (std::int64_t y = lines_->count() - 1; y >= 0; --y) {
        BufferLine* row = &(*lines_)[y];
        if (!row->isWrapped() && row->getTrimmedLength() <= newCols) continue;

        std::vector<BufferLine*> group{row};
        // Looks upwards for the row where the line starts. At row 0 it stops even if that row is
        // marked as wrapped, as its beginning is no longer in the ring.
        while (group.front()->isWrapped() && y > 0) {
            --y;
            group.insert(group.begin(), &(*lines_)[y]);
        }
        const auto groupSize = static_cast<std::int64_t>(group.size());
        const std::int64_t cursorRow = yBase_ + y_;
        if (cursorRow >= y && cursorRow < y + groupSize) continue;

        const std::int64_t lastLength = group.back()->getTrimmedLength();
        const std::vector<std::int64_t> lengths = getNewLineLengths(group, oldCols, newCols);
        if (lengths.empty()) continue;
        const auto linesToAdd = static_cast<std::int64_t>(lengths.size()) - groupSize;

        const std::int64_t t = (yBase_ == 0 && y_ != lines_->count() - 1)
                                   ? y_ - lines_->maxLength()
                                   : lines_->count() - lines_->maxLength();
        // Of the rows to add, this many do not fit in the ring. They must not move the cursor or
        // yBase_ below, where linesToAdd - trimmed is used.
        const std::int64_t trimmed = std::max<std::int64_t>(0, t + linesToAdd);

        // The range copy does not carry the bidi state, so the whole group takes that of its first
        // row, including the rows added.
        const BidiPresentationState bidi = group.front()->bidiState();
        std::vector<BufferLinePtr> added;
        for (std::int64_t i = 0; i < linesToAdd; ++i) {
            BufferLinePtr line = getBlankLine(plainAttributeId, true);
            line->setBidiState(bidi);
            added.push_back(line);
            // The group holds bare pointers; the shared ones in added, copied into toInsert, keep
            // the new rows alive until they are in the ring.
            group.push_back(line.get());
        }
        if (!added.empty()) {
            // The position counts the rows already added by groups further down, the same way
            // rearrange() counts them from the bottom.
            toInsert.push_back({added, y + groupSize + countToInsert});
            countToInsert += linesToAdd;
        }
        for (BufferLine* line : group)
            line->setBidiState(bidi);

        // Move cells down, from the end of the line.
        std::int64_t destLine = static_cast<std::int64_t>(lengths.size()) - 1;
        std::int64_t destCol = lengths[static_cast<std::size_t>(destLine)];
        if (destCol == 0) {
            --destLine;
            destCol = lengths[static_cast<std::size_t>(destLine)];
        }
        std::int64_t srcLine = groupSize - 1;
        std::int64_t srcCol = lastLength;
        // Goes backwards because the text moves down, and a forward copy would overwrite cells
        // still to be read. For 10 + 5 cells and lengths 6, 6, 3: row 1 gives its last three cells
        // to row 2, then its first two to the end of row 1; row 0 then gives columns 6 to 9 to the
        // start of row 1 and keeps the first six.
        while (srcLine >= 0 && destLine >= 0) {
            std::int64_t n = std::min(srcCol, destCol);
            destCol -= n;
            srcCol -= n;
            group[static_cast<std::size_t>(destLine)]->copyFrom(
                *group[static_cast<std::size_t>(srcLine)], srcCol, destCol, n);
            if (destCol == 0) {
                --destLine;
                destCol = destLine >= 0 ? lengths[static_cast<std::size_t>(destLine)] : 0;
            }
            if (srcCol == 0) {
                --srcLine;
                // Old lengths are worked out from the original rows alone, since the added ones
                // were not part of the line at the old width.
                std::vector<BufferLine*> original(group.begin(), group.begin() + groupSize);
                srcCol = wrappedTrimmedLength(
                    original, static_cast<std::size_t>(std::max<std::int64_t>(srcLine, 0)),
                    oldCols);
            }
        }
        // Where a wide character moved down, clear the gap it left at the row's end.
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (lengths[i] < newCols) group[i]->set(lengths[i], CharData::Null);
        }

        // Makes room for the added rows. Without history, the cursor moves down and a row is given
        // up at the bottom, until the cursor is on the last screen row; from then on lines scroll
        // into history. With history, yBase_ rises as far as the ring allows, and a view at the
        // bottom goes with it.
        for (std::int64_t i = 0; i < linesToAdd - trimmed; ++i) {
            if (yBase_ == 0) {
                if (y_ < newRows - 1) {
                    ++y_;
                    lines_->setCount(lines_->count() - 1);
                } else {
                    ++yBase_;
                    ++yDisp_;
                }
            } else if (yBase_ <
                       std::min(lines_->maxLength(), lines_->count() + countToInsert) - newRows) {
                if (yDisp_ == yBase_) ++yDisp_;
                ++yBase_;
            }
        }
        savedY = std::min(savedY + linesToAdd, yBase_ + newRows - 1);
    }
    rearrange(toInsert, countToInsert);
}

// Merges the new rows into the ring from the bottom up. With 5 rows, 2 to insert at position 3 and
// room for 10, old rows 4 and 3 go to slots 6 and 5, the new ones to 4 and 3, and the rest stay.
// With room for 6, everything sits one slot lower and the oldest row drops out.
void Buffer::rearrange(const std::vector<InsertionSet>& toInsert, std::int64_t countToInsert) {
    if (toInsert.empty()) return;
    // The slots are overwritten while old rows are still needed, so the shared pointers are saved
    // first.
    std::vector<BufferLinePtr> original;
    const std::int64_t n = lines_->count();
    original.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        original.push_back(lines_->row(i));
    const std::int64_t capacity = lines_->maxLength();
    lines_->setCount(std::min(n + countToInsert, capacity));

    std::int64_t o = n - 1;
    std::int64_t inserted = 0;
    std::size_t next = 0;
    for (std::int64_t i = std::min(capacity - 1, n + countToInsert - 1); i >= 0;) {
        // Old index plus rows inserted so far is the position in the terms used for start. Once it
        // falls below start, the old rows that belong after the set are placed and the set is
        // next, last row first.
        if (next < toInsert.size() && o + inserted < toInsert[next].start) {
            const auto& set = toInsert[next];
            for (auto line = set.lines.rbegin(); line != set.lines.rend() && i >= 0; ++line, --i)
                lines_->set(i, *line);
            inserted += static_cast<std::int64_t>(set.lines.size());
            ++next;
        } else {
            if (o < 0) break;
            lines_->set(i, original[static_cast<std::size_t>(o)]);
            --o;
            --i;
        }
    }
}

}  // namespace corvane::termloom
