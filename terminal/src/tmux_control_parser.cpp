/*
 * Turns the byte stream of a tmux control mode client into messages. feed buffers the bytes, cuts
 * them at each newline and hands every complete line to classify; an incomplete tail stays in
 * pending_ for the next call. block_ holds the three words of an open %begin, and while it is set
 * lines are command output, not notifications, until the matching %end or %error. Pane output is
 * decoded by unescape. Both members carry state between calls, so chunks must be fed in stream
 * order.
 */
#include "corvane/terminal/tmux_control_parser.hpp"

#include <cstring>
#include <string_view>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal {
namespace {

constexpr std::string_view outputPrefix = "%output ";
constexpr std::string_view extendedOutputPrefix = "%extended-output ";
constexpr std::string_view extendedOutputSeparator = " : ";

bool startsWithText(ByteView bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && asText(bytes.first(prefix.size())) == prefix;
}

std::vector<std::string_view> wordsOf(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', index);
        if (start == std::string_view::npos) break;
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        index = end;
    }
    return words;
}

std::size_t findText(ByteView bytes, std::string_view needle) {
    return asText(bytes).find(needle);
}

bool isClosingWord(std::string_view word) {
    return word == "%end" || word == "%error";
}

}  // namespace

std::vector<TmuxControlParser::Message> TmuxControlParser::feed(ByteView data) {
    pending_.insert(pending_.end(), data.begin(), data.end());
    // The limit covers the whole buffer before any line is cut off, so one large chunk counts in
    // full even if it holds only complete lines.
    if (pending_.size() > maximumPendingBytes) throw TerminalFailure::invalid();

    std::vector<Message> messages;
    std::size_t consumed = 0;
    try {
        while (true) {
            const void* found =
                std::memchr(pending_.data() + consumed, '\n', pending_.size() - consumed);
            if (!found) break;
            const std::size_t end = static_cast<const std::uint8_t*>(found) - pending_.data();
            ByteView line(pending_.data() + consumed, end - consumed);
            // Moved on before classify runs, so a line that makes it throw is still erased and the
            // next feed starts with the line after it.
            consumed = end + 1;
            if (auto message = classify(line)) messages.push_back(std::move(*message));
        }
    } catch (...) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
        throw;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return messages;
}

std::optional<TmuxControlParser::Message> TmuxControlParser::classify(ByteView line) {
    // Inside a block even a line starting with "%output " is reply text. Outside, output is taken
    // from the raw bytes, because repairing the payload as UTF-8 would damage a character split
    // over two notifications.
    if (!block_) {
        if (startsWithText(line, outputPrefix)) {
            ByteView rest = line.subspan(outputPrefix.size());
            const std::size_t space = findText(rest, " ");
            if (space == std::string_view::npos) throw TerminalFailure::invalid();
            return Output{utf8::repaired(asText(rest.first(space))),
                          unescape(rest.subspan(space + 1))};
        }
        if (startsWithText(line, extendedOutputPrefix)) {
            ByteView rest = line.subspan(extendedOutputPrefix.size());
            const std::size_t space = findText(rest, " ");
            // Fields between the pane and the first " : " are skipped: "%extended-output %1 40 : a
            // : b" gives pane "%1" and payload "a : b".
            const std::size_t separator = findText(rest, extendedOutputSeparator);
            if (space == std::string_view::npos || separator == std::string_view::npos)
                throw TerminalFailure::invalid();
            return Output{utf8::repaired(asText(rest.first(space))),
                          unescape(rest.subspan(separator + extendedOutputSeparator.size()))};
        }
    }

    std::string text = utf8::repaired(asText(line));
    const std::vector<std::string_view> words = wordsOf(text);
    if (block_) {
        // All three words must repeat those of %begin, so reply text that merely looks like an
        // %end line does not close the block.
        if (words.size() == 4 && isClosingWord(words[0]) && words[1] == (*block_)[0] &&
            words[2] == (*block_)[1] && words[3] == (*block_)[2]) {
            End end{std::string(words[2]), words[0] == "%error"};
            block_.reset();
            return end;
        }
        // The words are views into text, so it may be moved only once they are no longer needed.
        return Line{std::move(text)};
    }
    if (words.size() == 4 && words[0] == "%begin") {
        block_ = {std::string(words[1]), std::string(words[2]), std::string(words[3])};
        return Begin{std::string(words[2])};
    }
    if (words.size() >= 3 && isClosingWord(words[0]))
        return End{std::string(words[2]), words[0] == "%error"};
    return Line{std::move(text)};
}

Bytes TmuxControlParser::unescape(ByteView value) {
    // Most of a line is plain text between escapes: each run is copied whole.
    Bytes bytes(value.size());
    // An escape shrinks four bytes to one and plain runs keep their length, so a buffer of the
    // input's size is enough.
    std::uint8_t* out = bytes.data();
    const std::uint8_t* at = value.data();
    const std::uint8_t* const end = at + value.size();
    auto octal = [](std::uint8_t digit) { return digit >= '0' && digit <= '7'; };
    while (at != end) {
        const auto* slash = static_cast<const std::uint8_t*>(
            std::memchr(at, '\\', static_cast<std::size_t>(end - at)));
        const std::uint8_t* const runEnd = slash ? slash : end;
        std::memcpy(out, at, static_cast<std::size_t>(runEnd - at));
        out += runEnd - at;
        at = runEnd;
        if (!slash) break;
        if (end - at < 4) throw TerminalFailure::invalid();
        const std::uint8_t first = at[1];
        const std::uint8_t second = at[2];
        const std::uint8_t third = at[3];
        // A first digit above 3 would not fit a byte: "\033" gives 0*64 + 3*8 + 3 = 27 and "\377"
        // gives 255. A backslash without three such digits is refused.
        if (first < '0' || first > '3' || !octal(second) || !octal(third))
            throw TerminalFailure::invalid();
        *out++ = static_cast<std::uint8_t>((first - '0') * 64 + (second - '0') * 8 + (third - '0'));
        at += 4;
    }
    bytes.resize(static_cast<std::size_t>(out - bytes.data()));
    return bytes;
}

}  // namespace corvane::terminal
