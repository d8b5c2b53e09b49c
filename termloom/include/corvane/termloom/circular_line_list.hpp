// The ring of a buffer's rows: history rows then screen rows, oldest first, up to a fixed
// capacity. Logical index i lives in slot (startIndex + i) mod capacity, so dropping the oldest
// row is one increment; a slot that never held a row is filled on first read by the factory.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "corvane/termloom/buffer_line.hpp"

namespace corvane::termloom {

class CircularBufferLineList {
  public:
    using Factory = std::function<BufferLinePtr(std::int64_t slot)>;

    explicit CircularBufferLineList(std::int64_t maxLength);

    std::int64_t count() const { return count_; }
    // A new count must not exceed the capacity; slots are never cleared by this.
    void setCount(std::int64_t value);
    std::int64_t maxLength() const { return static_cast<std::int64_t>(slots_.size()); }
    // Rebuilds the slots in logical order from index 0; the count is left as it is.
    void setMaxLength(std::int64_t value);
    std::int64_t startIndex() const { return startIndex_; }

    // The row at a logical index in 0 ..< count; an empty slot is filled by the factory.
    BufferLine& operator[](std::int64_t index) { return *row(index); }
    const BufferLinePtr& row(std::int64_t index) {
        BufferLinePtr& line = slots_[slot(index)];
        if (!line) [[unlikely]]
            fillEmptySlot(index);
        return line;
    }
    // The row object of a slot, or null when the slot never held one (no factory call).
    const BufferLinePtr& peek(std::int64_t index) const { return slots_[slot(index)]; }
    // Stores a row at a logical index and attaches it.
    void set(std::int64_t index, BufferLinePtr line);

    // Appends a row; on a full ring the oldest row is dropped.
    void push(BufferLinePtr line);
    // On a full ring, reuses the oldest row as the new last row, cleared with `clearAttribute`,
    // and returns it (none when the slot is empty or the ring is not full).
    BufferLine* recycle(AttributeId clearAttribute);
    // Removes `deleteCount` rows at `start`, then inserts `items` there. When the result does not
    // fit, the oldest rows of the result are given up so that the count equals the capacity.
    void splice(std::int64_t start, std::int64_t deleteCount,
                const std::vector<BufferLinePtr>& items,
                const std::function<void(std::int64_t)>& change);
    // Moves rows start ..< start + n by `offset`; with a positive offset that runs past the
    // capacity the oldest rows of the result are given up. Refused (false) for n < 0, start < 0,
    // start >= count or start + offset <= 0.
    bool shiftElements(std::int64_t start, std::int64_t n, std::int64_t offset);

    // Turns rows first ..= last (inside the count) round by n places towards first: row first + n
    // becomes row first and the rows first ..< first + n end the range in their order. Rows only
    // change places, none enters or leaves the ring, so no hook runs; 0 <= n <= last - first + 1.
    void rotate(std::int64_t first, std::int64_t last, std::int64_t n);

    // Drops the `n` oldest rows (start forward, count lowered).
    void dropOldest(std::int64_t n);

    Factory makeEmpty;
    std::function<void(bool hadImages)> onLineRecycled;
    std::function<void(bool hasImages)> onLinePushed;
    std::function<void(BufferLine&)> onLineAttached;

  private:
    // Every read of a row comes here, so the usual case (start and index both inside the
    // ring) takes one subtraction instead of a division.
    std::size_t slot(std::int64_t index) const {
        const auto size = static_cast<std::int64_t>(slots_.size());
        std::int64_t at = startIndex_ + index;
        if (at >= size)
            at = at - size < size ? at - size : at % size;
        else if (at < 0)
            at %= size;
        return static_cast<std::size_t>(at);
    }
    void fillEmptySlot(std::int64_t index);
    void attach(BufferLine& line) {
        if (onLineAttached) onLineAttached(line);
    }

    std::vector<BufferLinePtr> slots_;
    std::int64_t startIndex_ = 0;
    std::int64_t count_ = 0;
};

}  // namespace corvane::termloom
