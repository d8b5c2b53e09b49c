/*
 * Tracks which stretches of a text are hidden and produces the text that remains. Positions count
 * UTF-16 code units in half-open ranges, while the text arrives as UTF-8, so lengths are converted
 * before they are compared. codexAssistant finds the ranges in a whole text, scoped narrows them
 * to those overlapping a part, and text cuts a slice by them. The ranges must be sorted and
 * disjoint, which validate checks.
 */
#include "corvane/terminal/native_visibility.hpp"

#include <algorithm>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal {
namespace {

constexpr std::string_view citationOpening = "<oai-mem-citation>";
constexpr std::string_view citationClosing = "</oai-mem-citation>";

}  // namespace

TerminalTextRange TerminalTextRange::fromJson(json::Value value) {
    if (!value.isArray() || value.size() != 2)
        throw json::DecodeError("a range is not an array of two bounds");
    TerminalTextRange range{value[0].asInt64(), value[1].asInt64()};
    // Equal bounds pass here, although validate refuses an empty range in the hidden list.
    if (range.lower > range.upper)
        throw json::DecodeError("a range's lower bound is above its upper");
    return range;
}

void TerminalTextRange::toJson(json::Writer& writer) const {
    writer.beginArray();
    writer.integer(lower);
    writer.integer(upper);
    writer.endArray();
}

void TerminalNativeVisibility::validate() const {
    if (length < 0) throw TerminalFailure::invalid();
    std::int64_t previousEnd = 0;
    for (const TerminalTextRange& range : hidden) {
        // Starting at or after the previous end keeps the ranges sorted and disjoint; ranges that
        // merely touch, such as [2,5) and [5,7), are accepted.
        if (range.lower < previousEnd || range.upper > length || range.lower >= range.upper)
            throw TerminalFailure::invalid();
        previousEnd = range.upper;
    }
}

// Keeps whole ranges, neither clipped nor shifted, so offsets still refer to the full length. With
// [2,5) and [8,10) hidden, the scope [4,8) keeps just [2,5). The binary search needs the ranges
// sorted.
TerminalNativeVisibility TerminalNativeVisibility::scoped(TerminalTextRange range) const {
    auto first =
        std::partition_point(hidden.begin(), hidden.end(),
                             [&](const TerminalTextRange& h) { return h.upper <= range.lower; });
    auto last = first;
    while (last != hidden.end() && last->lower < range.upper)
        ++last;
    TerminalNativeVisibility kept;
    kept.length = length;
    kept.hidden.assign(first, last);
    return kept;
}

TerminalNativeVisibility::VisibleText TerminalNativeVisibility::text(std::string_view slice,
                                                                     std::int64_t offset) const {
    validate();
    const std::u16string units = utf8::utf16Units(slice);
    const auto count = static_cast<std::int64_t>(units.size());
    // offset + count <= length, compared without overflow.
    if (offset < 0 || count > length || offset > length - count) throw TerminalFailure::invalid();
    const std::int64_t end = offset + count;
    std::int64_t cursor = offset;
    VisibleText visible;
    std::int64_t produced = 0;
    // Takes positions in the full text and subtracts offset to index the slice. With offset 2, six
    // units and [4,6) hidden, the runs are [2,4) and [6,8), shown at [0,2) and [2,4).
    auto appendRun = [&](std::int64_t from, std::int64_t to) {
        visible.text += utf8::utf8Text(std::u16string_view(units).substr(
            static_cast<std::size_t>(from - offset), static_cast<std::size_t>(to - from)));
        Segment segment;
        segment.visible = {produced, produced + (to - from)};
        segment.source = {from, to};
        visible.segments.push_back(segment);
        produced += to - from;
    };
    for (const TerminalTextRange& range : hidden) {
        if (!(range.lower < end && offset < range.upper)) continue;
        if (cursor < range.lower) appendRun(cursor, range.lower);
        // Capped at end because a hidden range may reach beyond the slice.
        cursor = std::min(std::max(cursor, range.upper), end);
    }
    if (cursor < end) appendRun(cursor, end);
    return visible;
}

std::optional<TerminalNativeVisibility> TerminalNativeVisibility::codexAssistant(
    std::string_view text) {
    std::vector<TerminalTextRange> ranges;
    std::size_t cursor = 0;
    while (true) {
        const std::size_t opening = text.find(citationOpening, cursor);
        if (opening == std::string_view::npos) break;
        const std::size_t closing = text.find(citationClosing, opening + citationOpening.size());
        // A block without a closing tag is hidden through to the end of the text.
        const std::size_t blockEnd =
            closing == std::string_view::npos ? text.size() : closing + citationClosing.size();
        ranges.push_back({utf8::utf16Length(text.substr(0, opening)),
                          utf8::utf16Length(text.substr(0, blockEnd))});
        cursor = blockEnd;
    }
    if (ranges.empty()) return std::nullopt;
    TerminalNativeVisibility visibility;
    visibility.length = utf8::utf16Length(text);
    visibility.hidden = std::move(ranges);
    return visibility;
}

}  // namespace corvane::terminal
