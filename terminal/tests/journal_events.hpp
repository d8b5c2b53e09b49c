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

// Shows the alternate screen and leaves it again (mode 47 keeps its rows). A terminal whose
// alternate screen was never shown has no rows there, and a restored one has blank rows, so
// streams that are compared checkpoint for checkpoint after a reopen start with this.
inline constexpr std::string_view showAlternateScreenOnce = "\x1b[?47h\x1b[?47l";

// Output of exactly `bytes` bytes that prints nothing: the alternate screen shown once, then
// NUL bytes, which terminals ignore. Cheap to feed, and the screen stays empty.
inline TerminalEvent silentOutputEvent(std::uint64_t position, std::size_t bytes) {
    std::string data(showAlternateScreenOnce.substr(0, bytes));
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
