/*
 * Checks a Markdown scanner that leaves the text as it is and returns two lists: the ranges of
 * markup to hide and the styled ranges between them. Positions are half-open and count UTF-16
 * units of the full text, even when parts of it are hidden. A further step turns the styled ranges
 * into one style per position. Most cases sit in one table, so a new rule can be added as a row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/terminal/transcript_markdown.hpp"

namespace corvane::terminal {
namespace transcript_markdown_tests {

namespace Markdown = TerminalTranscriptMarkdown;
using Style = Markdown::Style;
using Ranges = std::vector<TerminalTextRange>;
using Spans = std::vector<Markdown::Span>;

// The values are bits, so a range can carry several at once, as in `strong | emphasis`.
constexpr std::uint8_t heading = Style::heading, strong = Style::strong, emphasis = Style::emphasis,
                       code = Style::code, codeBlock = Style::codeBlock, quote = Style::quote;

Markdown::Span span(std::int64_t lower, std::int64_t upper, std::uint8_t style) {
    return {{lower, upper}, Style{style}};
}

std::ostream& operator<<(std::ostream& out, const Markdown::Span& s) {
    // The cast prints the style bits as a number; an eight-bit value would come out as a
    // character.
    return out << "(" << s.range.lower << ".." << s.range.upper << " " << int(s.style.rawValue)
               << ")";
}

TEST(TranscriptMarkdownTest, ScansMarkersAndSpans) {
    struct Case {
        std::string text;
        Ranges markers;
        Spans spans;
    };
    // A fence marker includes its line break: in the first row 0..4 opens, 9..13 closes and the
    // stars between stay plain. A closing fence needs at least as many characters as the opening
    // one, otherwise the block runs to the end of the text. A line that is bold throughout counts
    // as a heading, while bold words within a line are strong. Runs of four stars mean nothing.
    const std::vector<Case> cases{
        // Fences.
        {"```\nx*y*\n```\nz", {{0, 4}, {9, 13}}, {span(4, 9, codeBlock)}},
        {"````\na\n```\nb", {{0, 5}}, {span(5, 12, codeBlock)}},
        {"````\na\n`````\nb", {{0, 5}, {7, 13}}, {span(5, 7, codeBlock)}},
        {"````\na\n  ````  \nb", {{0, 5}, {7, 16}}, {span(5, 7, codeBlock)}},
        {"````\na\n```` x\nb", {{0, 5}}, {span(5, 15, codeBlock)}},
        {"``` a`b\nc", {}, {}},
        {"~~~ a`b\nc", {{0, 8}}, {span(8, 9, codeBlock)}},
        {"```\na\n```", {{0, 4}, {5, 9}}, {span(4, 6, codeBlock)}},
        // Headings.
        {"## Title", {{0, 3}}, {span(3, 8, heading)}},
        {"####### x", {}, {}},
        {"#x", {}, {}},
        {"###", {}, {}},
        {" # x", {}, {}},
        {"# `a` b", {{0, 2}, {2, 3}, {4, 5}}, {span(2, 7, heading), span(3, 4, code)}},
        // Wholly bold lines.
        {"**Word**:", {{0, 2}, {6, 8}}, {span(2, 6, heading), span(8, 9, heading)}},
        {"**Word:**", {{0, 2}, {7, 9}}, {span(2, 7, heading)}},
        {"**a**", {{0, 2}, {3, 5}}, {span(2, 3, heading)}},
        {"**a** and **b**",
         {{0, 2}, {3, 5}, {10, 12}, {13, 15}},
         {span(2, 3, strong), span(12, 13, strong)}},
        // Quotes.
        {"> a *b*", {{4, 5}, {6, 7}}, {span(0, 7, quote), span(5, 6, emphasis)}},
        {">a", {}, {}},
        // Code spans.
        {"`a`", {{0, 1}, {2, 3}}, {span(1, 2, code)}},
        {"``a`b``", {{0, 2}, {5, 7}}, {span(2, 5, code)}},
        {"x ```a``` y", {}, {}},
        {"`a ``b`` `c", {{0, 1}, {9, 10}}, {span(1, 9, code)}},  // other runs skipped whole
        {"\\`a\\`", {}, {}},
        // Emphasis.
        {"*a*", {{0, 1}, {2, 3}}, {span(1, 2, emphasis)}},
        {"x **a** y", {{2, 4}, {5, 7}}, {span(4, 5, strong)}},
        {"x ***a*** y", {{2, 5}, {6, 9}}, {span(5, 6, strong | emphasis)}},
        {"x ****a**** y", {}, {}},
        {"a*b*c", {}, {}},
        {"a**b**c", {{1, 3}, {4, 6}}, {span(3, 4, strong)}},
        {"snake_case_name", {}, {}},
        {"* item*", {}, {}},
        {"x **a *b* c** y",
         {{2, 4}, {6, 7}, {8, 9}, {11, 13}},
         {span(4, 11, strong), span(7, 8, emphasis)}},
        {"**a *b* c**",
         {{0, 2}, {4, 5}, {6, 7}, {9, 11}},
         {span(2, 9, heading), span(5, 6, emphasis)}},
        {"*a `*` b*", {{0, 1}, {3, 4}, {5, 6}, {8, 9}}, {span(4, 5, code), span(1, 8, emphasis)}},
        {"x ***a *b* c*** y", {{2, 5}, {12, 15}}, {span(5, 12, strong | emphasis)}},
        // Offsets count UTF-16 units.
        {"\U0001F600 *a*", {{3, 4}, {5, 6}}, {span(4, 5, emphasis)}},
    };
    for (const Case& c : cases) {
        const Markdown::Scan scan = Markdown::scan(c.text, {});
        EXPECT_EQ(scan.markers, c.markers) << c.text;
        // The order of the spans is compared too: line styles come first, then code, then
        // emphasis, with an outer pair before an inner one.
        EXPECT_EQ(scan.spans, c.spans) << c.text;
    }
}

TEST(TranscriptMarkdownTest, HiddenRangesAreSkippedAndOffsetsStayNative) {
    // "*a" HIDE "b*": the pair encloses the hidden stretch; offsets are of the full text.
    const Markdown::Scan enclosing = Markdown::scan("*aXXb*", {{2, 4}});
    EXPECT_EQ(enclosing.markers, (Ranges{{0, 1}, {5, 6}}));
    EXPECT_EQ(enclosing.spans, (Spans{span(1, 5, emphasis)}));
    // A backtick inside a hidden stretch opens nothing; unsorted ranges are sorted first.
    const Markdown::Scan inside = Markdown::scan("a`b` `c`", {{5, 6}, {1, 2}});
    // With the ticks at 1 and 5 hidden, those at 3 and 7 form the pair, and the code between them
    // runs across the hidden position 5.
    EXPECT_EQ(inside.markers, (Ranges{{3, 4}, {7, 8}}));
    EXPECT_EQ(inside.spans, (Spans{span(4, 7, code)}));
    // A span whose visible text is empty is dropped.
    const Markdown::Scan empty = Markdown::scan("# X", {{2, 3}});
    // The heading marker is still reported, although the only letter of the heading is hidden and
    // its span is gone.
    EXPECT_EQ(empty.markers, (Ranges{{0, 2}}));
    EXPECT_EQ(empty.spans, (Spans{}));
}

TEST(TranscriptMarkdownTest, StyleMapClampsAndCombines) {
    // -5..3 is cut to 0..3 and 8..20 to 8..10. Position 2 lies in both strong and emphasis, so it
    // gets 2 | 4 = 6, and uncovered positions stay 0.
    const auto styles =
        Markdown::styleMap({span(-5, 3, strong), span(8, 20, code), span(2, 4, emphasis)}, 10);
    std::vector<int> raw;
    for (const Style& style : styles)
        raw.push_back(style.rawValue);
    EXPECT_EQ(raw, (std::vector<int>{2, 2, 6, 4, 0, 0, 0, 0, 8, 8}));
}

}  // namespace transcript_markdown_tests
}  // namespace corvane::terminal
