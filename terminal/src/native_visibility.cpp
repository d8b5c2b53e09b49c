#include "corvane/terminal/native_visibility.hpp"

#include <algorithm>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal {
namespace {

constexpr std::string_view citationOpening = "<oai-mem-citation>";
constexpr std::string_view citationClosing = "</oai-mem-citation>";

// The text as UTF-16 code units; each ill-formed byte becomes U+FFFD.
std::u16string utf16Units(std::string_view text) {
    std::u16string units;
    units.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        char32_t scalar = U'\uFFFD';
        if (auto decoded = utf8::decodeNext(text, index))
            scalar = *decoded;
        else
            ++index;
        if (scalar >= 0x10000) {
            scalar -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(scalar));
        }
    }
    return units;
}

// UTF-16 units as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf8Text(std::u16string_view units) {
    std::string text;
    for (std::size_t index = 0; index < units.size(); ++index) {
        const char16_t unit = units[index];
        if (unit >= 0xD800 && unit < 0xDC00 && index + 1 < units.size() &&
            units[index + 1] >= 0xDC00 && units[index + 1] < 0xE000) {
            const char32_t scalar =
                0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[index + 1]) - 0xDC00);
            utf8::append(text, scalar);
            ++index;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            utf8::append(text, U'\uFFFD');
        } else {
            utf8::append(text, unit);
        }
    }
    return text;
}

std::int64_t utf16Length(std::string_view text) {
    return static_cast<std::int64_t>(utf16Units(text).size());
}

}  // namespace

TerminalTextRange TerminalTextRange::fromJson(json::Value value) {
    if (!value.isArray() || value.size() != 2)
        throw json::DecodeError("a range is not an array of two bounds");
    TerminalTextRange range{value[0].asInt64(), value[1].asInt64()};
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
        if (range.lower < previousEnd || range.upper > length || range.lower >= range.upper)
            throw TerminalFailure::invalid();
        previousEnd = range.upper;
    }
}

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
    const std::u16string units = utf16Units(slice);
    const auto count = static_cast<std::int64_t>(units.size());
    // offset + count <= length, compared without overflow.
    if (offset < 0 || count > length || offset > length - count) throw TerminalFailure::invalid();
    const std::int64_t end = offset + count;
    std::int64_t cursor = offset;
    VisibleText visible;
    std::int64_t produced = 0;
    auto appendRun = [&](std::int64_t from, std::int64_t to) {
        visible.text += utf8Text(std::u16string_view(units).substr(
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
        const std::size_t blockEnd =
            closing == std::string_view::npos ? text.size() : closing + citationClosing.size();
        ranges.push_back(
            {utf16Length(text.substr(0, opening)), utf16Length(text.substr(0, blockEnd))});
        cursor = blockEnd;
    }
    if (ranges.empty()) return std::nullopt;
    TerminalNativeVisibility visibility;
    visibility.length = utf16Length(text);
    visibility.hidden = std::move(ranges);
    return visibility;
}

}  // namespace corvane::terminal
