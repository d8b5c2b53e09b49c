// Rows of a terminal screen's plain text that mean something to the phone: a row on which input
// was typed at a prompt (the start of a new section of the session), and horizontal rules and box
// borders drawn with line-drawing characters, from which the block of boxes at the bottom of the
// screen is measured. Characters are user-perceived characters (grapheme clusters).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/terminal/model.hpp"

namespace corvane::terminal {

struct TerminalPromptLines {
    TerminalPromptLines() = delete;

    // At most this many rows are examined, the bottom row included.
    static constexpr std::size_t examinedRows = 40;
    // At most this many rows lie between the two rules of a box.
    static constexpr std::size_t maximumBoxInterior = 24;
    // At most this many rows lie between a box and the next box above it.
    static constexpr std::size_t maximumBoxGap = 1;

    // Whether input was typed at the provider's prompt on the row (one line, without its end).
    static bool isSectionStart(std::string_view row, TerminalProvider provider);
    // Whether the row is a horizontal rule: at least 8 characters other than white space, three
    // quarters of them line-drawing characters, so a rule may carry a short title.
    static bool isRule(std::string_view row);
    // The number of rows, counted upwards from and including `bottom`, that form the block of
    // boxes at the bottom of the screen; 0 when there is none.
    static std::size_t bottomBlockRows(std::size_t bottom,
                                       const std::function<std::string(std::size_t row)>& text);
};

}  // namespace corvane::terminal
