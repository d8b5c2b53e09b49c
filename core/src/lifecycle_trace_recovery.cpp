#include "corvane/core/lifecycle_trace_recovery.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::core {

namespace {

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::optional<std::string_view> launchIdentifier(std::string_view header) {
    std::size_t at = header.find("launched=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = header.substr(at + 9);
    value = value.substr(0, value.find(' '));
    if (value.empty()) return std::nullopt;
    return value;
}

// The number after "#" of an entry line, when it is a run of digits that fits 64 bits.
std::optional<std::int64_t> entrySequence(std::string_view line) {
    if (!line.starts_with('#')) return std::nullopt;
    std::string_view digits = line.substr(1);
    std::size_t length = 0;
    while (length < digits.size() && digits[length] >= '0' && digits[length] <= '9')
        ++length;
    if (length == 0) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + length, value);
    if (error != std::errc() || end != digits.data() + length) return std::nullopt;
    return value;
}

std::string joinedTraceLines(std::span<const std::string_view> lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// Invalid UTF-8 (such as a character cut at a budget) becomes U+FFFD.
std::string withInvalidReplaced(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t index = 0; index < bytes.size();) {
        std::size_t start = index;
        if (auto scalar = utf8::decodeNext(bytes, index)) {
            out.append(bytes.substr(start, index - start));
        } else {
            utf8::append(out, U'\uFFFD');
            ++index;
        }
    }
    return out;
}

}  // namespace

std::string LifecycleTraceRecovery::previousLaunch(std::string_view saved,
                                                   std::string_view journal) {
    const auto journalLines = nonEmptyLines(journal);
    if (journalLines.size() < 2 || !journalLines[0].starts_with(journalHeaderPrefix))
        return std::string(saved);
    const auto entries = std::span(journalLines).subspan(1);
    const auto journalLaunch = launchIdentifier(journalLines[0]);
    const auto savedLines = nonEmptyLines(saved);
    const auto savedLaunch = savedLines.empty() ? std::nullopt : launchIdentifier(savedLines[0]);
    const std::string_view separator = saved.empty() || saved.ends_with('\n') ? "" : "\n";

    std::string out(saved);
    if (!journalLaunch || !savedLaunch || *journalLaunch != *savedLaunch) {
        out += separator;
        out += "PREVIOUS LAUNCH (journal) launched=";
        out += journalLaunch ? *journalLaunch : std::string_view("?");
        out += '\n';
        out += joinedTraceLines(entries);
        return out;
    }
    std::int64_t highest = 0;
    for (std::string_view line : savedLines)
        if (auto sequence = entrySequence(line)) highest = std::max(highest, *sequence);
    std::vector<std::string_view> newer;
    for (std::string_view line : entries)
        if (entrySequence(line).value_or(0) > highest) newer.push_back(line);
    if (newer.empty()) return std::string(saved);
    out += separator;
    out += joinedTraceLines(newer);
    return out;
}

std::optional<std::string> LifecycleTraceRecovery::crashSection(std::string_view text,
                                                                std::size_t limit) {
    text = unicode::trimmedWhiteSpace(text);
    if (text.empty()) return std::nullopt;
    const std::size_t total = text.size();
    if (total <= limit) return std::string(text);

    const std::size_t headBudget = limit / 4 * 3 + (limit % 4) * 3 / 4;
    std::size_t headEnd = text.substr(0, headBudget).rfind('\n');
    if (headEnd == std::string_view::npos) headEnd = headBudget;
    const std::size_t tailBudget = limit - headBudget;
    std::size_t tailStart = total;
    if (tailBudget > 0) {
        const std::size_t from = total - tailBudget;
        const std::size_t feed = text.find('\n', from);
        tailStart = feed == std::string_view::npos ? from : feed + 1;
    }
    const std::size_t omitted = tailStart - headEnd;
    std::string out = withInvalidReplaced(text.substr(0, headEnd));
    out += "\n\u2026 ";
    out += std::to_string(omitted);
    out += " bytes omitted \u2026\n";
    out += withInvalidReplaced(text.substr(tailStart));
    return out;
}

std::string LifecycleTraceRecovery::firstLine(std::string_view text) {
    const auto lines = nonEmptyLines(text);
    if (lines.empty()) return {};
    return unicode::firstCharacters(lines[0], 600);
}

std::span<const std::string> NewestLines::fitting(std::span<const std::string> lines,
                                                  std::size_t budget) {
    std::size_t total = 0;
    std::size_t kept = 0;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::size_t cost = line->size() + 1;
        if (cost > budget - total) break;
        total += cost;
        ++kept;
    }
    return lines.subspan(lines.size() - kept);
}

std::string NewestLines::fitting(std::string_view text, std::size_t budget) {
    if (text.size() <= budget) return std::string(text);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto kept = fitting(std::span<const std::string>(lines), budget);
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '\n';
        out += kept[i];
    }
    return out;
}

}  // namespace corvane::core
