/*
 * Builds the tmux commands that ask about a pane, reads their replies, and turns the result into
 * terminal bytes that redraw the pane. The query and read of a type belong together: read relies
 * on the field order and separator that query wrote. paneRestoreBytes then combines the variables
 * with the captured rows, writing text first, then the scroll region, cursor and modes, since each
 * of these affects what follows it. Two separate helpers read a process ID and split a command
 * line into words.
 */
#include "corvane/terminal/tmux_pane_replies.hpp"

#include <charconv>
#include <limits>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal {
namespace {

constexpr std::string_view escapeText = "\x1b";
constexpr std::string_view rowSeparator = "\r\n";
constexpr std::string_view resetAttributes = "\x1b[0m";
constexpr char32_t replacementCharacter = 0xFFFD;

// The pieces of `text` between every `separator`, empty ones kept.
std::vector<std::string_view> piecesKeepingEmpty(std::string_view text, char separator) {
    // There is always at least one piece, even for empty text, so callers may use front() and
    // back() unchecked: "1::9:x" gives "1", "", "9" and "x".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// A decimal number with an optional sign and nothing else.
template <typename Integer>
std::optional<Integer> signedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Only one sign is taken off, so "+-5" is refused here, as are an empty text and a lone sign.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<Integer>::max());
    if (negative) {
        if (magnitude > largest + 1) return std::nullopt;
        // Subtracting one before negating reaches the smallest value without overflow: for 32
        // bits, 2147483648 becomes -2147483647 - 1. The unsigned wrap for "-0" also comes out as
        // 0.
        return static_cast<Integer>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
    if (magnitude > largest) return std::nullopt;
    return static_cast<Integer>(magnitude);
}

std::string joinedRows(const std::vector<std::string>& first,
                       const std::vector<std::string>& second) {
    std::string text;
    // Tracks whether a row was written, not whether text is empty, so leading blank rows keep
    // their separators. None follows the last row, as a final line feed on the bottom line would
    // scroll the screen.
    bool any = false;
    for (const auto* rows : {&first, &second}) {
        for (const std::string& row : *rows) {
            if (any) text += rowSeparator;
            text += row;
            any = true;
        }
    }
    return text;
}

std::string cursorPosition(std::int64_t row, std::int64_t column) {
    // tmux counts rows and columns from 0 and the escape sequence from 1, so row 0, column 0
    // becomes "[1;1H".
    return std::string(escapeText) + "[" + std::to_string(row + 1) + ";" +
           std::to_string(column + 1) + "H";
}

bool isWhitespace(char32_t scalar) {
    switch (scalar) {
        case U' ':
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range of Unicode spaces from U+2000 to U+200A; the zero width space U+200B is
            // just outside and stays part of a word.
            return scalar >= 0x2000 && scalar <= 0x200A;
    }
}

}  // namespace

std::string TmuxPaneStatus::query(std::string_view target) {
    // The single quotes keep the format one argument and stop tmux from reading its # as the start
    // of a comment.
    return "display-message -p -t " + std::string(target) +
           " '#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}:#{@corvane-controller}'";
}

std::optional<TmuxPaneStatus> TmuxPaneStatus::read(const std::vector<std::string>& lines) {
    if (lines.empty()) return std::nullopt;
    const std::vector<std::string_view> pieces = piecesKeepingEmpty(lines.front(), ':');
    TmuxPaneStatus status;
    status.dead = pieces.front() == "1";
    if (status.dead && pieces.size() >= 4) {
        // An exit status wins over a signal. With "1::9:x" the status is empty, so signal 9 gives
        // signalStatusBase + 9; a signal outside 1 to signalStatusBase - 1 leaves exitStatus
        // unset.
        if (!pieces[1].empty()) {
            status.exitStatus = signedDecimal<std::int32_t>(pieces[1]);
        } else if (const auto signal = signedDecimal<std::int32_t>(pieces[2]);
                   signal && *signal > 0 && *signal < signalStatusBase) {
            status.exitStatus = signalStatusBase + *signal;
        }
    }
    status.controller = std::string(pieces.back());
    return status;
}

std::string TmuxPaneVariables::query(std::string_view target) {
    std::string formats;
    // Values come back in the order of names, separated by single spaces, and read assigns them by
    // position, so both must change together.
    for (std::string_view name : names) {
        if (!formats.empty()) formats += ' ';
        formats += "#{" + std::string(name) + "}";
    }
    return "display-message -p -t " + std::string(target) + " '" + formats + "'";
}

TmuxPaneVariables TmuxPaneVariables::read(const std::vector<std::string>& lines) {
    const std::string_view line = lines.empty() ? std::string_view() : lines.front();
    const std::vector<std::string_view> pieces = piecesKeepingEmpty(line, ' ');
    // A variable that tmux leaves empty still yields a piece, as in "1  5", so the count holds and
    // only that value stays unset. No reply at all gives one empty piece and fails here.
    if (pieces.size() != count) throw TerminalFailure::invalid();
    TmuxPaneVariables variables;
    for (std::size_t index = 0; index < count; ++index)
        if (auto value = signedDecimal<std::int32_t>(pieces[index]))
            variables.values[index] = *value;
    return variables;
}

std::string TmuxPaneCapture::historyCommand(std::string_view target) {
    // The range runs from the start of the history to line -1, the one just above the visible
    // screen, so this capture and the visible one do not overlap.
    return "capture-pane -p -e -S - -E -1 -t " + std::string(target);
}

std::string TmuxPaneCapture::savedScreenCommand(std::string_view target) {
    // With -a tmux captures the screen saved behind the alternate one, and -q keeps it from
    // failing when there is none.
    return "capture-pane -p -e -a -q -t " + std::string(target);
}

std::string TmuxPaneCapture::visibleCommand(std::string_view target) {
    return "capture-pane -p -e  -t " + std::string(target);
}

Bytes paneRestoreBytes(const TmuxPaneVariables& variables, const TmuxPaneCapture& capture,
                       bool bracketedPasteWhenUnknown) {
    using V = TmuxPaneVariables;
    std::string text;
    // The normal screen is rebuilt first and its cursor placed, because ?1049h saves that cursor
    // and switches to a cleared alternate screen. When the program later leaves it, the old rows
    // and position are back.
    if (variables.valueOrZero(V::alternateOn) == 1) {
        text = joinedRows(capture.history, capture.savedScreen);
        text += resetAttributes;
        text += cursorPosition(variables.valueOrZero(V::alternateSavedY),
                               variables.valueOrZero(V::alternateSavedX));
        text += std::string(escapeText) + "[?1049h" + std::string(escapeText) + "[H";
        text += joinedRows(capture.visible, {});
        text += resetAttributes;
    } else {
        text = joinedRows(capture.history, capture.visible);
        text += resetAttributes;
    }

    const auto upper = variables[V::scrollRegionUpper];
    const auto lower = variables[V::scrollRegionLower];
    const auto height = variables[V::paneHeight];
    // A region covering the whole pane is the default and is left out: upper 0 and lower 23 at
    // height 24. It must be set before the cursor is placed, since setting it moves the cursor
    // home.
    if (upper && lower && height && !(*upper == 0 && *height == *lower + 1))
        text += std::string(escapeText) + "[" + std::to_string(*upper + 1) + ";" +
                std::to_string(*lower + 1) + "r";
    const bool origin = variables.valueOrZero(V::originFlag) == 1;
    if (origin) text += std::string(escapeText) + "[?6h";
    std::int64_t row = variables.valueOrZero(V::cursorY);
    // In origin mode rows count from the top of the region: with upper 5, cursor row 7 becomes 2
    // and is sent as 3. Switching the mode also homes the cursor, so the position follows it.
    if (origin && upper) row -= *upper;
    text += cursorPosition(row, variables.valueOrZero(V::cursorX));

    const bool bracketedPaste = variables[V::bracketPasteFlag]
                                    ? *variables[V::bracketPasteFlag] == 1
                                    : bracketedPasteWhenUnknown;
    if (bracketedPaste) text += std::string(escapeText) + "[?2004h";
    constexpr std::array<std::pair<V::Variable, std::string_view>, 8> modes{
        std::pair{V::keypadCursorFlag, std::string_view("[?1h")},
        std::pair{V::keypadFlag, std::string_view("=")},
        std::pair{V::insertFlag, std::string_view("[4h")},
        std::pair{V::mouseStandardFlag, std::string_view("[?1000h")},
        std::pair{V::mouseButtonFlag, std::string_view("[?1002h")},
        std::pair{V::mouseAllFlag, std::string_view("[?1003h")},
        std::pair{V::mouseUTF8Flag, std::string_view("[?1005h")},
        std::pair{V::mouseSGRFlag, std::string_view("[?1006h")}};
    // These come after the text, since insert mode would shift the cells of rows being drawn.
    for (const auto& [variable, sequence] : modes)
        if (variables.valueOrZero(variable) == 1)
            text += std::string(escapeText) + std::string(sequence);
    // An unknown value does not equal 0, so the cursor stays visible and wrapping stays on unless
    // tmux reported them off.
    if (variables[V::cursorFlag] == 0) text += std::string(escapeText) + "[?25l";
    if (variables[V::wrapFlag] == 0) text += std::string(escapeText) + "[?7l";
    return Bytes(text.begin(), text.end());
}

std::optional<std::int32_t> processIDFromText(std::string_view text, bool trimLineEnds) {
    const std::string_view trimmed = trimLineEnds ? " \t\r\n" : " \t";
    // Only the ends are trimmed. With trimLineEnds false a trailing newline stays and makes the
    // number invalid; blank text gives nothing.
    const std::size_t first = text.find_first_not_of(trimmed);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(trimmed) - first + 1);
    return signedDecimal<std::int32_t>(text);
}

// Quotes act as separators and do not group: "sh -c 'exec tmux'" gives sh, -c, exec and tmux.
// Empty words are dropped, so an empty quoted argument leaves no trace.
std::vector<std::string> commandLineWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    const auto endWord = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    for (std::size_t index = 0; index < text.size();) {
        const std::optional<char32_t> scalar = utf8::decodeNext(text, index);
        if (!scalar) {
            // Steps over a single byte so that the loop goes on, leaving one replacement character
            // in the word for it.
            ++index;
            utf8::append(word, replacementCharacter);
        } else if (isWhitespace(*scalar) || *scalar == U'\'' || *scalar == U'"') {
            endWord();
        } else {
            utf8::append(word, *scalar);
        }
    }
    endWord();
    return words;
}

}  // namespace corvane::terminal
