// Key presses and typed text, with the modifier keys held, as the bytes an xterm-style terminal
// program expects: cursor and function keys with modified-key parameters, control and option
// combinations as control bytes and escape prefixes, and the CSI u form for the rest.
//
// Keys and modifiers are USB HID keyboard usage codes; of the modifiers only left shift (225),
// left alt (226, Option), left control (224) and left GUI (227, Command) count.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "corvane/platform/bytes.hpp"

namespace corvane::terminal {

struct TerminalKeyboard {
    TerminalKeyboard() = delete;

    static constexpr std::uint32_t shift = 225;
    static constexpr std::uint32_t option = 226;
    static constexpr std::uint32_t control = 224;
    static constexpr std::uint32_t command = 227;

    // The bytes of one special key; empty for a key it does not handle (printable keys travel
    // as text).
    static Bytes key(std::uint32_t usage, const std::set<std::uint32_t>& modifiers);
    // The bytes of typed text under the held modifiers; line breaks arrive as Shift+Return.
    static Bytes text(std::string_view text, const std::set<std::uint32_t>& modifiers);
};

}  // namespace corvane::terminal
