// A buffer wired the way a terminal wires it: its scroll hook scrolls the whole screen up by
// one row, recycling the oldest row once the ring is full.
#pragma once

#include <string>
#include <string_view>

#include "corvane/termloom/buffer.hpp"

namespace corvane::termloom::testing {

inline void wireScroll(Buffer& buffer) {
    buffer.scroll = [&buffer](bool isWrapped) {
        auto& lines = buffer.lines();
        if (lines.count() == lines.maxLength()) {
            lines.recycle(plainAttributeId);
            ++buffer.linesTop;
            lines[lines.count() - 1].setWrapped(isWrapped);
        } else {
            lines.push(buffer.getBlankLine(plainAttributeId, isWrapped));
            buffer.setYBase(buffer.yBase() + 1);
            if (buffer.yDisp() == buffer.yBase() - 1) buffer.setYDisp(buffer.yBase());
            return;
        }
    };
}

inline std::unique_ptr<Buffer> makeBuffer(std::int64_t cols, std::int64_t rows,
                                          std::optional<std::int64_t> scrollback) {
    auto buffer = std::make_unique<Buffer>(cols, rows, 8, scrollback);
    buffer->fillViewportRows();
    buffer->wraparound = true;
    wireScroll(*buffer);
    return buffer;
}

// Prints text at the cursor; "\n" moves to the start of the next row (scrolling at the bottom).
inline void print(Buffer& buffer, std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view run = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        buffer.insertAsciiRun({reinterpret_cast<const std::uint8_t*>(run.data()), run.size()},
                              Attribute::plain(), nullptr);
        if (end == std::string_view::npos) break;
        buffer.setX(0);
        if (buffer.y() < buffer.rows() - 1) {
            buffer.setY(buffer.y() + 1);
        } else {
            buffer.scroll(false);
        }
        start = end + 1;
    }
}

// Text of an absolute row without trailing empty cells.
inline std::string rowText(Buffer& buffer, std::int64_t row) {
    return buffer.lines()[row].translateToString(true, 0, -1, true);
}

// The logical lines of the ring: soft-wrapped rows joined.
inline std::vector<std::string> logicalLines(Buffer& buffer) {
    std::vector<std::string> lines;
    for (std::int64_t i = 0; i < buffer.lines().count(); ++i) {
        std::string text = buffer.lines()[i].translateToString(true, 0, -1, true);
        if (buffer.lines()[i].isWrapped() && !lines.empty()) {
            lines.back() += text;
        } else {
            lines.push_back(text);
        }
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

}  // namespace corvane::termloom::testing
