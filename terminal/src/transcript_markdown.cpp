/*
 * Finds Markdown in a transcript text and reports marker ranges to hide and spans to style, both
 * in UTF-16 offsets. scan() takes out the hidden ranges first, lets Scanner read what is visible,
 * and carries the results back to native offsets. Scanner goes line by line: fenced blocks are set
 * aside whole, and other lines are checked for a heading, a bold line or a quote before their
 * inline text is read. Inline code is found before emphasis, because emphasis must not start or
 * end inside it. styleMap() then spreads the spans over single units.
 */
#include "corvane/terminal/transcript_markdown.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/transcript_layout.hpp"

namespace corvane::terminal::TerminalTranscriptMarkdown {
namespace {

using Offset = std::int64_t;

// Only tab, line feed and space count; a carriage return or a no-break space does not.
bool isWhitespace(char16_t unit) {
    return unit == 9 || unit == 10 || unit == 32;
}

// Covers ASCII punctuation only, so an underscore right after a typographic dash does not open
// emphasis.
bool isPunctuation(char16_t unit) {
    return (unit >= 33 && unit <= 47) || (unit >= 58 && unit <= 64) || (unit >= 91 && unit <= 96) ||
           (unit >= 123 && unit <= 126);
}

// Good for one run, since markers and spans only grow. Offsets refer to the units given to the
// constructor. Markers are not in ascending order: code inside emphasis is hidden before the
// emphasis around it, so scan() sorts them.
class Scanner {
  public:
    explicit Scanner(std::u16string units) : units_(std::move(units)) {}

    std::vector<TerminalTextRange> markers;
    std::vector<Span> spans;

    void run() {
        const Offset n = length();
        bool inFence = false;
        char16_t fenceMarker = 0;
        Offset fenceLength = 0;
        Offset contentStart = 0;
        // The bound includes n so that the empty line after a final line feed is visited too.
        // Helpers must therefore accept start equal to end, even at the end of the text.
        for (Offset start = 0; start <= n;) {
            Offset end = start;
            while (end < n && at(end) != u'\n')
                ++end;
            if (!inFence) {
                if (auto fence = opening(start, end)) {
                    hideLine(start, end);
                    fenceMarker = fence->first;
                    fenceLength = fence->second;
                    // An opening fence on the last line has no line feed after it, so the content
                    // start is held at n and no span results.
                    contentStart = std::min(end + 1, n);
                    inFence = true;
                } else {
                    line(start, end);
                }
            } else if (closesFence(start, end, fenceMarker, fenceLength)) {
                if (contentStart < start)
                    spans.push_back({{contentStart, start}, Style{Style::codeBlock}});
                hideLine(start, end);
                inFence = false;
            }
            if (end >= n) break;
            start = end + 1;
        }
        // A fence that is never closed styles everything up to the end of the text as code.
        if (inFence && contentStart < n)
            spans.push_back({{contentStart, n}, Style{Style::codeBlock}});
    }

  private:
    std::u16string units_;

    Offset length() const { return static_cast<Offset>(units_.size()); }
    char16_t at(Offset index) const { return units_[static_cast<std::size_t>(index)]; }
    Offset runEnd(Offset from, Offset end, char16_t unit) const {
        while (from < end && at(from) == unit)
            ++from;
        return from;
    }
    void hide(Offset lower, Offset upper) { markers.push_back({lower, upper}); }

    // Leading spaces are allowed, and the run needs three or more backticks or tildes. A further
    // backtick on the line rules out a backtick fence, so "```x```" is not an opening.
    std::optional<std::pair<char16_t, Offset>> opening(Offset start, Offset end) const {
        Offset p = runEnd(start, end, u' ');
        if (p >= end || (at(p) != u'`' && at(p) != u'~')) return std::nullopt;
        const char16_t marker = at(p);
        const Offset after = runEnd(p, end, marker);
        if (after - p < 3) return std::nullopt;
        if (marker == u'`')
            for (Offset q = after; q < end; ++q)
                if (at(q) == u'`') return std::nullopt;
        return std::pair{marker, after - p};
    }

    // The closing run uses the same marker and is at least as long as the opening one, with only
    // spaces after it. Three backticks do not close a block opened with four.
    bool closesFence(Offset start, Offset end, char16_t marker, Offset fenceLength) const {
        const Offset p = runEnd(start, end, u' ');
        const Offset after = runEnd(p, end, marker);
        if (after - p < fenceLength) return false;
        return runEnd(after, end, u' ') == end;
    }

    // Hides a fence line with one line feed so that no empty line is left. The last line has none
    // after it and takes the one before: in "```\nab\n```" the ranges are 0 to 4 and 6 to 10. The
    // bound of 0 covers a text that is a single line.
    void hideLine(Offset start, Offset end) {
        if (end < length()) {
            hide(start, end + 1);
        } else {
            hide(std::max<Offset>(start - 1, 0), end);
        }
    }

    void line(Offset start, Offset end) {
        // A heading: one to six hashes and a space.
        if (start < end && at(start) == u'#') {
            const Offset hashes = runEnd(start, end, u'#');
            // For "## Hi" the hashes end at 2 and the spaces at 3, so 0 to 3 is hidden and 3 to 5
            // is the heading. Seven hashes, or hashes without a space, are left as text.
            if (hashes - start <= 6 && hashes < end && at(hashes) == u' ') {
                const Offset p = runEnd(hashes, end, u' ');
                hide(start, p);
                spans.push_back({{p, end}, Style{Style::heading}});
                inlineStretch(p, end);
                return;
            }
        }
        // whollyBold() has already recorded the markers and read the inner text when it returns
        // true, so going on would record them twice.
        if (whollyBold(start, end)) return;
        // A block quote: ">" alone or followed by a space.
        if (start < end && at(start) == u'>' && (start + 1 == end || at(start + 1) == u' ')) {
            // The ">" is not hidden; it stays visible and is styled along with the line.
            spans.push_back({{start, end}, Style{Style::quote}});
            inlineStretch(start, end);
            return;
        }
        inlineStretch(start, end);
    }

    // A line that is one bold stretch, perhaps with a colon after it, shows as a heading.
    bool whollyBold(Offset start, Offset end) {
        Offset t = end;
        while (t > start && at(t - 1) == u' ')
            --t;
        const Offset c = t > start && at(t - 1) == u':' ? t - 1 : t;
        // Five units are the least that fit, as in "**a**", and the check keeps the index reads
        // below within the line. In "**Note**:" c is 8 and t is 9, so 2 to 6 and the colon at 8
        // become heading spans.
        if (c - start < 5) return false;
        const char16_t m = at(start);
        if (m != u'*' && m != u'_') return false;
        if (at(start + 1) != m || at(c - 1) != m || at(c - 2) != m) return false;
        auto plain = [&](Offset index) { return at(index) != m && !isWhitespace(at(index)); };
        if (!plain(start + 2) || !plain(c - 3)) return false;
        // A doubled marker inside means several bold stretches, as in "**a** and **b**", which are
        // left to emphasis().
        for (Offset q = start + 2; q + 1 < c - 2; ++q)
            if (at(q) == m && at(q + 1) == m) return false;
        hide(start, start + 2);
        hide(c - 2, c);
        spans.push_back({{start + 2, c - 2}, Style{Style::heading}});
        if (c < t) spans.push_back({{c, t}, Style{Style::heading}});
        inlineStretch(start + 2, c - 2);
        return true;
    }

    // The pair is stepped over as plain text. No marker is recorded for the backslash, so it
    // remains visible.
    bool escapes(Offset p, Offset end) const {
        return at(p) == u'\\' && p + 1 < end && isPunctuation(at(p + 1));
    }

    void inlineStretch(Offset start, Offset end) {
        bool noCloser[3] = {false, false, false};
        std::vector<TerminalTextRange> opaque;
        for (Offset p = start; p < end;) {
            if (escapes(p, end)) {
                p += 2;
                continue;
            }
            if (at(p) != u'`') {
                ++p;
                continue;
            }
            const Offset after = runEnd(p, end, u'`');
            const Offset n = after - p;
            // The length test has to come first, because noCloser has slots only up to index 2.
            // Once a length has found no closer, the rest of the stretch cannot hold one either,
            // so it is not searched again.
            if (n >= 3 || noCloser[n]) {
                p = after;
                continue;
            }
            std::optional<Offset> closer;
            // Backslashes do not escape inside code, and only a run of equal length closes. In
            // "``a`b``" the single backtick is passed over and the code span is 2 to 5.
            for (Offset q = after; q < end;) {
                if (at(q) != u'`') {
                    ++q;
                    continue;
                }
                const Offset qEnd = runEnd(q, end, u'`');
                if (qEnd - q == n) {
                    closer = q;
                    break;
                }
                q = qEnd;
            }
            if (!closer) {
                noCloser[n] = true;
                p = after;
                continue;
            }
            hide(p, after);
            hide(*closer, *closer + n);
            spans.push_back({{after, *closer}, Style{Style::code}});
            // Includes the backticks themselves, and ranges are added in ascending order, which
            // the lookups in emphasis() and findCloser() depend on.
            opaque.push_back({p, *closer + n});
            p = *closer + n;
        }
        emphasis(start, end, opaque, 0);
    }

    // A double or triple star may open inside a word. A single star or any underscore needs
    // whitespace, punctuation or the start of the text before it, so "snake_case" stays plain.
    bool opens(Offset p, Offset n, Offset end) const {
        if (p + n >= end || isWhitespace(at(p + n))) return false;
        if (at(p) == u'*' && n >= 2) return true;
        return p == 0 || isWhitespace(at(p - 1)) || isPunctuation(at(p - 1));
    }

    // Mirrors opens(), but looks at the unit after the run, even past the stretch being read, up
    // to the end of the text.
    bool closes(Offset q, Offset n) const {
        if (q == 0 || isWhitespace(at(q - 1))) return false;
        if (at(q) == u'*' && n >= 2) return true;
        return q + n >= length() || isWhitespace(at(q + n)) || isPunctuation(at(q + n));
    }

    void emphasis(Offset start, Offset end, const std::vector<TerminalTextRange>& opaque,
                  int depth) {
        auto nextOpaque = [&](Offset from) {
            return std::find_if(opaque.begin(), opaque.end(),
                                [&](const TerminalTextRange& range) { return range.upper > from; });
        };
        auto range = nextOpaque(start);
        std::set<std::pair<char16_t, Offset>> noCloser;
        for (Offset p = start; p < end;) {
            if (range != opaque.end() && p >= range->lower) {
                p = std::max(p, range->upper);
                ++range;
                continue;
            }
            const char16_t unit = at(p);
            if (unit == u'*' || unit == u'_') {
                const Offset after = runEnd(p, end, unit);
                const Offset n = after - p;
                // A failed search is remembered by marker and length, which spares later runs of
                // the same kind a search of the same remainder. Runs of four or more stay text.
                if (n <= 3 && !noCloser.contains({unit, n}) && opens(p, n, end)) {
                    if (auto closer = findCloser(after, end, unit, n, opaque)) {
                        hide(p, after);
                        hide(*closer, *closer + n);
                        const std::uint8_t style = n == 1   ? Style::emphasis
                                                   : n == 2 ? Style::strong
                                                            : Style::strong | Style::emphasis;
                        spans.push_back({{after, *closer}, Style{style}});
                        // Nested emphasis is read from depth 0 and 1 only, which limits the
                        // recursion to three levels. A triple run is already both strong and
                        // emphasis and is not searched inside.
                        if (depth <= 1 && n != 3) emphasis(after, *closer, opaque, depth + 1);
                        p = *closer + n;
                        // The jump to the closer may pass several code ranges, so the next one is
                        // looked up afresh.
                        range = std::find_if(
                            opaque.begin(), opaque.end(),
                            [&](const TerminalTextRange& each) { return each.lower >= p; });
                        continue;
                    }
                    noCloser.insert({unit, n});
                }
                p = after;
                continue;
            }
            if (escapes(p, end)) {
                p += 2;
                continue;
            }
            ++p;
        }
    }

    // Returns the start of the first closing run of exactly n markers, so "**a*b**" passes over
    // the single star. Code ranges and escaped markers are skipped as well.
    std::optional<Offset> findCloser(Offset from, Offset end, char16_t unit, Offset n,
                                     const std::vector<TerminalTextRange>& opaque) const {
        auto range = std::find_if(opaque.begin(), opaque.end(),
                                  [&](const TerminalTextRange& each) { return each.upper > from; });
        for (Offset q = from; q < end;) {
            if (range != opaque.end() && q >= range->lower) {
                q = std::max(q, range->upper);
                ++range;
                continue;
            }
            if (escapes(q, end)) {
                q += 2;
                continue;
            }
            if (at(q) == unit) {
                const Offset after = runEnd(q, end, unit);
                if (after - q == n && closes(q, n)) return q;
                q = after;
                continue;
            }
            ++q;
        }
        return std::nullopt;
    }
};

}  // namespace

Scan scan(std::string_view text, std::vector<TerminalTextRange> hidden) {
    std::stable_sort(
        hidden.begin(), hidden.end(),
        [](const TerminalTextRange& a, const TerminalTextRange& b) { return a.lower < b.lower; });
    const TerminalTranscriptLayout::Visible visible =
        TerminalTranscriptLayout::visible(text, hidden);
    Scanner scanner(utf8::utf16Units(visible.text));
    scanner.run();
    Scan result;
    auto byLower = [](const TerminalTextRange& a, const TerminalTextRange& b) {
        return a.lower < b.lower;
    };
    // With nothing hidden, visible and native offsets are the same and need no conversion.
    if (hidden.empty()) {
        result.markers = std::move(scanner.markers);
        std::stable_sort(result.markers.begin(), result.markers.end(), byLower);
        result.spans = std::move(scanner.spans);
        return result;
    }
    auto carried = [&](TerminalTextRange range) -> std::optional<TerminalTextRange> {
        if (range.upper <= range.lower) return std::nullopt;
        // The upper bound is exclusive, so the last unit inside the range is mapped and one is
        // added. For "aXXb" with 1 to 3 hidden, visible 0 to 2 becomes native 0 to 4. An empty
        // range has no last unit and is dropped beforehand.
        TerminalTextRange native{visible.native(range.lower), visible.native(range.upper - 1) + 1};
        if (native.upper <= native.lower) return std::nullopt;
        return native;
    };
    for (const TerminalTextRange& marker : scanner.markers)
        if (auto native = carried(marker)) result.markers.push_back(*native);
    std::stable_sort(result.markers.begin(), result.markers.end(), byLower);
    // Spans stay unsorted, as styleMap() combines them in any order with the same result.
    for (const Span& span : scanner.spans)
        if (auto native = carried(span.range)) result.spans.push_back({*native, span.style});
    return result;
}

// Overlapping spans add up, so code within a heading carries both styles. Spans are cut to the
// text: with length 5, a span from 3 to 9 fills only 3 and 4. A length of zero or less gives an
// empty map.
std::vector<Style> styleMap(const std::vector<Span>& spans, std::int64_t length) {
    std::vector<Style> styles(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    for (const Span& span : spans) {
        const std::int64_t lower = std::max<std::int64_t>(span.range.lower, 0);
        const std::int64_t upper = std::min(span.range.upper, length);
        for (std::int64_t index = lower; index < upper; ++index)
            styles[static_cast<std::size_t>(index)].rawValue |= span.style.rawValue;
    }
    return styles;
}

}  // namespace corvane::terminal::TerminalTranscriptMarkdown
