// The cells of captured rows, packed for the time between a capture and its encoding.
//
// A saved row's cells are 8-byte records: the code (4 bytes), the index of the cell's attribute
// in the row's list (2 bytes) and the width (1 byte), little-endian, and a zero byte. Ordinary
// text repeats all but the code from cell to cell, so each record is coded against the one before
// it in the row, starting from code 0, attribute 0 and width 1, by steps that open with a tag:
// - 0x00 to 0x7F: one cell of that code, with the attribute and width of the cell before;
// - 0x80 to 0xBF: the cell before, (tag & 0x3F) + 1 more times;
// - 0xC0: one cell given whole: its code, attribute index and width as in the record (7 bytes).
// A cell never takes more than its 8-byte record, so 8 bytes a cell is always room enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::termloom {

class PackedCellWriter {
  public:
    static constexpr std::size_t maxBytesPerCell = 8;

    explicit PackedCellWriter(std::uint8_t* to) : to_(to) {}

    void put(std::uint32_t code, std::uint16_t index, std::uint8_t width) {
        if (code == code_ && index == index_ && width == width_) {
            if (++repeats_ == maxRepeats) endRepeats();
            return;
        }
        endRepeats();
        if (index == index_ && width == width_ && code < 0x80) {
            *to_++ = static_cast<std::uint8_t>(code);
        } else {
            *to_++ = wholeTag;
            for (int i = 0; i < 4; ++i)
                *to_++ = static_cast<std::uint8_t>(code >> (8 * i));
            *to_++ = static_cast<std::uint8_t>(index);
            *to_++ = static_cast<std::uint8_t>(index >> 8);
            *to_++ = width;
        }
        code_ = code;
        index_ = index;
        width_ = width;
    }

    // Ends the row; returns the end of its packed cells.
    std::uint8_t* finish() {
        endRepeats();
        return to_;
    }

  private:
    static constexpr std::uint8_t repeatTag = 0x80;
    static constexpr std::uint8_t wholeTag = 0xC0;
    static constexpr unsigned maxRepeats = 64;

    void endRepeats() {
        if (repeats_ == 0) return;
        *to_++ = static_cast<std::uint8_t>(repeatTag | (repeats_ - 1));
        repeats_ = 0;
    }

    std::uint8_t* to_;
    std::uint32_t code_ = 0;
    std::uint16_t index_ = 0;
    std::uint8_t width_ = 1;
    unsigned repeats_ = 0;
};

// Writes the `count` records of a row packed at `from` at `to` (8 bytes each); returns the end
// of the row's packed cells.
inline const std::uint8_t* unpackCells(const std::uint8_t* from, std::size_t count,
                                       std::uint8_t* to) {
    std::uint8_t record[8] = {0, 0, 0, 0, 0, 0, 1, 0};
    std::uint8_t* const end = to + 8 * count;
    while (to < end) {
        const std::uint8_t tag = *from++;
        if (tag < 0x80) {
            record[0] = tag;
            record[1] = record[2] = record[3] = 0;
        } else if (tag < 0xC0) {
            // Repeats are counted from the cell before, which is already written.
            for (unsigned i = 0; i <= (tag & 0x3Fu); ++i, to += 8)
                std::memcpy(to, record, 8);
            continue;
        } else {
            std::memcpy(record, from, 7);
            from += 7;
        }
        std::memcpy(to, record, 8);
        to += 8;
    }
    return from;
}

}  // namespace corvane::termloom
