// Readers of the tmux replies the session service parses to follow a pane: the status line of the
// process monitor, the pane variables of a pane restore and the bytes that rebuild the pane from
// them, and the process id and command line of a pane's process.
//
// Every reader takes outside text (tmux output, kernel process records) and gives no value or
// throws TerminalFailure::invalid; none of them trusts a length or a count it reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::terminal {

// The monitor's view of a pane:
// "#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}:#{@corvane-controller}".
struct TmuxPaneStatus {
    // A program ended by signal N has the status 128 + N, as a shell reports it.
    static constexpr std::int32_t signalStatusBase = 128;

    bool dead = false;
    // Only of a dead pane, when tmux knows how its program ended: the exit status, or the status
    // of the signal that ended it. tmux may show a pane dead before it knows either.
    std::optional<std::int32_t> exitStatus;
    std::string controller;  // the last piece of the line

    static std::string query(std::string_view target);
    // The first line of the reply split at every ":"; no value for a reply without lines.
    static std::optional<TmuxPaneStatus> read(const std::vector<std::string>& lines);
};

// The pane variables a restore reads in one "display-message", in the order they are asked.
// tmux 3.3a sets mouse_any_flag for every mouse mode, so mode 1003 is read from mouse_all_flag.
struct TmuxPaneVariables {
    enum Variable : std::size_t {
        historySize,
        paneHeight,
        alternateOn,
        alternateSavedX,
        alternateSavedY,
        cursorX,
        cursorY,
        cursorFlag,
        wrapFlag,
        originFlag,
        scrollRegionUpper,
        scrollRegionLower,
        bracketPasteFlag,
        keypadCursorFlag,
        keypadFlag,
        insertFlag,
        mouseStandardFlag,
        mouseButtonFlag,
        mouseAllFlag,
        mouseUTF8Flag,
        mouseSGRFlag,
        count
    };
    static constexpr std::array<std::string_view, count> names{
        "history_size",       "pane_height",         "alternate_on",
        "alternate_saved_x",  "alternate_saved_y",   "cursor_x",
        "cursor_y",           "cursor_flag",         "wrap_flag",
        "origin_flag",        "scroll_region_upper", "scroll_region_lower",
        "bracket_paste_flag", "keypad_cursor_flag",  "keypad_flag",
        "insert_flag",        "mouse_standard_flag", "mouse_button_flag",
        "mouse_all_flag",     "mouse_utf8_flag",     "mouse_sgr_flag"};

    std::array<std::optional<std::int64_t>, count> values{};

    std::optional<std::int64_t> operator[](Variable variable) const { return values[variable]; }
    // The value, or 0 when tmux gave none.
    std::int64_t valueOrZero(Variable variable) const { return values[variable].value_or(0); }

    static std::string query(std::string_view target);
    // The first reply line split at every space; anything but exactly 21 pieces throws
    // TerminalFailure::invalid. An empty or non-numeric piece, or one beyond 32 bits, is a
    // variable without value.
    static TmuxPaneVariables read(const std::vector<std::string>& lines);
};

// What a restore captured of a pane, each a list of rows with their attributes.
struct TmuxPaneCapture {
    std::vector<std::string> history;      // "-S - -E -1", when the pane has history
    std::vector<std::string> savedScreen;  // "-a -q", the normal screen under the alternate one
    std::vector<std::string> visible;

    static std::string historyCommand(std::string_view target);
    static std::string savedScreenCommand(std::string_view target);
    static std::string visibleCommand(std::string_view target);
};

// The bytes that rebuild the pane in an empty emulator of its size: rows, cursor, scroll region
// and modes. `bracketedPasteWhenUnknown` stands in for bracket_paste_flag when tmux gave it no
// value (tmux 3.3a has none).
Bytes paneRestoreBytes(const TmuxPaneVariables& variables, const TmuxPaneCapture& capture,
                       bool bracketedPasteWhenUnknown);

// A process id written in decimal (an optional sign allowed), within 32 bits, after spaces and
// tabs (and line ends, when asked) are trimmed from both ends.
std::optional<std::int32_t> processIDFromText(std::string_view text, bool trimLineEnds);

// The words of a command line as "ps -ww -o args=" shows it: the text (invalid UTF-8 replaced)
// split at every whitespace character, single quote and double quote, empty pieces dropped.
std::vector<std::string> commandLineWords(std::string_view text);

}  // namespace corvane::terminal
