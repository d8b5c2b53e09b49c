// Plain text out of a terminal's buffers: one row, the logical lines between two positions (as
// fragments that remember the row and column they came from), and the text between positions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/termloom/unicode.hpp"

namespace corvane::termloom {

class Buffer;
class Terminal;

// Text of row `line` from column `start` up to `end` (exclusive; -1: the row's cell count),
// trailing empty cells left out, as UTF-8. A negative start counts as 0.
std::string translateBufferLineToString(const Terminal& terminal, Buffer& buffer, std::int64_t line,
                                        std::int64_t start, std::int64_t end);

// The logical lines between `start` and `end` (start not after end, both rows in the buffer).
std::vector<Line> getSelectedLines(const Terminal& terminal, Position start, Position end,
                                   Buffer& buffer);

// The text between two positions of the active buffer (end column exclusive), in either order;
// rows are joined by "\n" except where a row wraps.
std::string getText(Terminal& terminal, Position start, Position end);

}  // namespace corvane::termloom
