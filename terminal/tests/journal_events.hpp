// Journal events and terminal output for the emulator and journal tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal::testing {

inline TerminalEvent outputEvent(std::uint64_t position, std::string_view bytes) {
    return {position, TerminalEvent::Kind::output, toBytes(bytes), std::nullopt, std::nullopt};
}

inline TerminalEvent resizeEvent(std::uint64_t position, std::int64_t columns, std::int64_t rows) {
    return {position, TerminalEvent::Kind::resize, std::nullopt, TerminalSize{columns, rows},
            std::nullopt};
}

inline TerminalEvent exitEvent(std::uint64_t position) {
    return {position, TerminalEvent::Kind::exit, std::nullopt, std::nullopt, std::nullopt};
}

// Output of exactly `bytes` bytes that prints nothing: repeated "reset attributes" sequences
// padded with NUL, which terminals ignore. Cheap to feed, and the screen stays empty.
inline TerminalEvent silentOutputEvent(std::uint64_t position, std::size_t bytes) {
    std::string data;
    data.reserve(bytes);
    while (data.size() + 3 <= bytes)
        data += "\x1b[m";
    data.append(bytes - data.size(), '\0');
    return outputEvent(position, data);
}

// `lines` numbered lines of coloured text, wide characters and a combining cluster, each ended
// by CR LF: enough of them fill the scrollback with varied rows.
inline std::string colouredLines(int lines, int first = 0) {
    std::string text;
    for (int line = first; line < first + lines; ++line) {
        text += "\x1b[3" + std::to_string(line % 8) + "mline " + std::to_string(line) +
                "\x1b[m \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \x1b[1;4mbold " +
                std::string(static_cast<std::size_t>(line % 37), '.') + "\x1b[m\r\n";
    }
    return text;
}

}  // namespace corvane::terminal::testing
