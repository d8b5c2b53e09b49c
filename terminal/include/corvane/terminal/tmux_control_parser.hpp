// Splits the standard output of a tmux client in control mode into messages: pane output, the
// opening and closing lines of a command's reply block, and every other line. It pairs nothing
// with commands; that is the control client's job.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::terminal {

class TmuxControlParser {
  public:
    // A "%output" or "%extended-output" line outside a reply block.
    struct Output {
        std::string pane;
        Bytes bytes;
        bool operator==(const Output&) const = default;
    };
    // The opening line of a reply block, with its command number word.
    struct Begin {
        std::string number;
        bool operator==(const Begin&) const = default;
    };
    // The closing line of a reply block (or a stray closing line); `failed` for "%error".
    struct End {
        std::string number;
        bool failed = false;
        bool operator==(const End&) const = default;
    };
    // Any other line, inside or outside a block.
    struct Line {
        std::string text;
        bool operator==(const Line&) const = default;
    };
    using Message = std::variant<Output, Begin, End, Line>;

    // Bytes held for an unterminated line; exactly this many are still accepted.
    static constexpr std::size_t maximumPendingBytes = 8 * 1024 * 1024;

    // Appends `data` and returns the messages of every complete line, in order. Throws
    // TerminalFailure::invalid for more than maximumPendingBytes held, a malformed output line or
    // escape; the call then returns nothing, and the lines already cut out stay consumed.
    std::vector<Message> feed(ByteView data);

    // Decodes tmux's three-digit octal escapes ("\033") of an output value; throws
    // TerminalFailure::invalid for a malformed escape.
    static Bytes unescape(ByteView value);

  private:
    std::optional<Message> classify(ByteView line);

    Bytes pending_;
    std::optional<std::array<std::string, 3>> block_;
};

}  // namespace corvane::terminal
