#include "corvane/termloom/circular_line_list.hpp"

#include <algorithm>

#include "diagnostics.hpp"

namespace corvane::termloom {

CircularBufferLineList::CircularBufferLineList(std::int64_t maxLength)
    : slots_(static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 1))) {}

void CircularBufferLineList::setCount(std::int64_t value) {
    count_ = std::clamp<std::int64_t>(value, 0, maxLength());
}

void CircularBufferLineList::setMaxLength(std::int64_t value) {
    value = std::max<std::int64_t>(value, 1);
    if (value == maxLength()) return;
    std::vector<BufferLinePtr> rebuilt(static_cast<std::size_t>(value));
    std::int64_t keep = std::min<std::int64_t>(maxLength(), value);
    for (std::int64_t i = 0; i < keep; ++i)
        rebuilt[static_cast<std::size_t>(i)] = std::move(slots_[slot(i)]);
    slots_ = std::move(rebuilt);
    startIndex_ = 0;
    count_ = std::min(count_, value);
}

void CircularBufferLineList::fillEmptySlot(std::int64_t index) {
    slots_[slot(index)] = makeEmpty(static_cast<std::int64_t>(slot(index)));
}

void CircularBufferLineList::set(std::int64_t index, BufferLinePtr line) {
    BufferLinePtr& target = slots_[slot(index)];
    target = std::move(line);
    attach(*target);
}

void CircularBufferLineList::push(BufferLinePtr line) {
    attach(*line);
    bool hasImages = line->hasImages();
    slots_[slot(count_)] = std::move(line);
    if (count_ == maxLength()) {
        startIndex_ = (startIndex_ + 1) % maxLength();
    } else {
        ++count_;
    }
    if (onLinePushed) onLinePushed(hasImages);
}

BufferLine* CircularBufferLineList::recycle(AttributeId clearAttribute) {
    if (count_ != maxLength() || count_ == 0) {
        diagnostics::programmingError("recycle called on a ring that is not full");
        return nullptr;
    }
    std::size_t oldestSlot = slot(0);
    // Once per line feed at the bottom: a compare, not a division.
    if (++startIndex_ >= maxLength()) startIndex_ = 0;
    BufferLine* line = slots_[oldestSlot].get();
    bool hadImages = false;
    if (line != nullptr) {
        hadImages = line->hasImages();
        line->clearForReuse(clearAttribute);
    }
    if (onLineRecycled) onLineRecycled(hadImages);
    return line;
}

void CircularBufferLineList::rotate(std::int64_t first, std::int64_t last, std::int64_t n) {
    // Three reversals, slot by slot, so the range may run across the end of the slots: about
    // one swap of two pointers per row, no row's use count touched and nothing allocated.
    const auto reverse = [this](std::int64_t from, std::int64_t to) {
        for (; from < to; ++from, --to)
            slots_[slot(from)].swap(slots_[slot(to)]);
    };
    reverse(first, first + n - 1);
    reverse(first + n, last);
    reverse(first, last);
}

void CircularBufferLineList::dropOldest(std::int64_t n) {
    n = std::clamp<std::int64_t>(n, 0, count_);
    startIndex_ = (startIndex_ + n) % maxLength();
    count_ -= n;
}

void CircularBufferLineList::splice(std::int64_t start, std::int64_t deleteCount,
                                    const std::vector<BufferLinePtr>& items,
                                    const std::function<void(std::int64_t)>& change) {
    auto changed = [&](std::int64_t index) {
        if (change) change(index);
    };
    if (deleteCount > 0) {
        deleteCount = std::min(deleteCount, count_ - start);
        for (std::int64_t i = start; i < count_ - deleteCount; ++i) {
            slots_[slot(i)] = slots_[slot(i + deleteCount)];
            changed(i);
        }
        count_ -= deleteCount;
    }
    if (items.empty()) return;

    // The result is rows[0, start) + items + rows[start, count); when it is longer than the
    // capacity its oldest entries are given up first, so no row is overwritten before it moves.
    std::int64_t itemCount = static_cast<std::int64_t>(items.size());
    std::int64_t firstItem = 0;
    std::int64_t excess = count_ + itemCount - maxLength();
    if (excess > 0) {
        std::int64_t dropRows = std::min(excess, start);
        dropOldest(dropRows);
        start -= dropRows;
        firstItem = excess - dropRows;  // the rest of the excess comes out of the items
    }
    std::int64_t inserted = itemCount - firstItem;
    for (std::int64_t i = count_ - 1; i >= start; --i) {
        slots_[slot(i + inserted)] = slots_[slot(i)];
        changed(i + inserted);
    }
    for (std::int64_t j = 0; j < inserted; ++j) {
        changed(start + j);
        const BufferLinePtr& item = items[static_cast<std::size_t>(firstItem + j)];
        attach(*item);
        slots_[slot(start + j)] = item;
    }
    count_ += inserted;
}

bool CircularBufferLineList::shiftElements(std::int64_t start, std::int64_t n,
                                           std::int64_t offset) {
    auto refuse = [&](std::string_view reason) {
        diagnostics::programmingError(
            "Assertion at start=" + std::to_string(start) + " count=" + std::to_string(n) +
            " offset=" + std::to_string(offset) + ": " + std::string(reason));
        return false;
    };
    if (n < 0) return refuse("count < 0");
    if (start < 0) return refuse("start < 0");
    if (start >= count_) return refuse("start >= self.count");
    if (start + offset <= 0) return refuse("start+offset <= 0");

    if (offset <= 0) {
        for (std::int64_t i = 0; i < n; ++i)
            slots_[slot(start + i + offset)] = slots_[slot(start + i)];
        return true;
    }
    std::int64_t end = start + n + offset;
    if (end <= maxLength()) {
        for (std::int64_t i = n - 1; i >= 0; --i)
            slots_[slot(start + i + offset)] = slots_[slot(start + i)];
        count_ = std::max(count_, end);
        return true;
    }
    // The result runs past the capacity: its oldest rows are given up. Taking the block aside
    // first keeps a destination slot that wraps onto a not yet moved source from losing it.
    std::int64_t excess = end - maxLength();
    std::vector<BufferLinePtr> block(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        block[static_cast<std::size_t>(i)] = slots_[slot(start + i)];
    startIndex_ = (startIndex_ + excess) % maxLength();
    count_ = maxLength();
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t destination = start + i + offset - excess;
        if (destination >= 0) slots_[slot(destination)] = block[static_cast<std::size_t>(i)];
    }
    return true;
}

}  // namespace corvane::termloom
