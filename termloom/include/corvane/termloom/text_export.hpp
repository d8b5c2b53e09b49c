// Plain text out of a terminal's buffers: one row, the logical lines between two positions (as
// fragments that remember the row and column they came from), and the text between positions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/termloom/unicode.hpp"

namespace corvane::termloom {

class Buffer;
class Terminal;

enum class TerminalBufferKind : std::uint8_t { active, normal, alt };

// Every row of the chosen buffer, oldest first, each followed by a line feed, in the text
// encoding named by `encoding` (an ICU converter name such as "UTF-8" or "ISO-8859-1"). One cell
// gives one scalar (a cluster code or a surrogate gives a space, an empty cell U+0000), trailing
// empty cells left out. A row the encoding cannot represent is left out with its line feed; an
// unknown encoding gives no bytes.
Bytes getBufferAsData(Terminal& terminal, TerminalBufferKind kind, const std::string& encoding);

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
