#include <algorithm>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/transcript_layout.hpp"

namespace corvane::terminal {

TerminalTranscriptLayout::Visible TerminalTranscriptLayout::visible(
    std::string_view text, const std::vector<TerminalTextRange>& hidden) {
    Visible result;
    if (hidden.empty()) {
        result.text = std::string(text);
        return result;
    }
    const std::u16string units = utf8::utf16Units(text);
    const auto n = static_cast<std::int64_t>(units.size());
    std::u16string kept;
    std::int64_t cursor = 0;
    std::int64_t produced = 0;
    auto keep = [&](std::int64_t from, std::int64_t to) {
        result.starts.emplace_back(produced, from);
        kept.append(units, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
        produced += to - from;
    };
    for (const TerminalTextRange& range : hidden) {
        if (range.lower >= n) continue;
        const std::int64_t lower = std::min(std::max(range.lower, cursor), n);
        if (cursor < lower) keep(cursor, lower);
        cursor = std::min(std::max(range.upper, cursor), n);
    }
    if (cursor < n) keep(cursor, n);
    if (result.starts.empty()) result.starts.emplace_back(0, n);
    result.text = utf8::utf8Text(kept);
    return result;
}

}  // namespace corvane::terminal
