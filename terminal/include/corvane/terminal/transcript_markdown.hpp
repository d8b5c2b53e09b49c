// A small line-oriented markdown scanner for the answers and updates shown in a transcript. It
// builds no document: for a text it gives the markup characters to hide (fence lines, heading
// hashes, emphasis markers, code-span backticks) and styled spans over the rest, as half-open
// UTF-16 offset ranges into the full text. Lists, links, tables and the like stay plain text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "corvane/terminal/native_visibility.hpp"

namespace corvane::terminal::TerminalTranscriptMarkdown {

// An option set of styles.
struct Style {
    std::uint8_t rawValue = 0;

    static constexpr std::uint8_t heading = 1;     // a heading line or a wholly bold line
    static constexpr std::uint8_t strong = 2;      // "**" or "__"
    static constexpr std::uint8_t emphasis = 4;    // "*" or "_"
    static constexpr std::uint8_t code = 8;        // an inline code span
    static constexpr std::uint8_t codeBlock = 16;  // the content of a fenced block
    static constexpr std::uint8_t quote = 32;      // a block-quote line, its ">" included

    bool contains(std::uint8_t member) const { return (rawValue & member) == member; }
    bool operator==(const Style&) const = default;
};

struct Span {
    TerminalTextRange range;
    Style style;
    bool operator==(const Span&) const = default;
};

struct Scan {
    std::vector<TerminalTextRange> markers;  // sorted by lower bound
    std::vector<Span> spans;                 // in the order found
    bool operator==(const Scan&) const = default;
};

// Scans the text outside its hidden ranges (any order; markup neither opens nor closes inside
// them, and a pair of markers may enclose them). Offsets are into the full text.
Scan scan(std::string_view text, std::vector<TerminalTextRange> hidden);
// One style per UTF-16 unit of `length`: the union of the spans over it, clamped.
std::vector<Style> styleMap(const std::vector<Span>& spans, std::int64_t length);

}  // namespace corvane::terminal::TerminalTranscriptMarkdown
