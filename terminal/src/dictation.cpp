/*
 * Puts dictated speech into a prompt text, and splits a prompt into non-blank lines that can be
 * deleted. A dictation starts in make, which checks the target and keeps the starting text. Each
 * non-empty update rebuilds the whole result from that start, so a revised transcript replaces the
 * earlier one, and finish ends the text with a newline. Both update and finish refuse a current
 * text that differs from the one last handed out.
 */
#include "corvane/terminal/dictation.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "corvane/platform/unicode.hpp"

namespace corvane::terminal {
namespace {

// Offsets and lengths in this code count these UTF-16 units, not UTF-8 bytes: an emoji of four
// bytes takes two units.
icu::UnicodeString dictationUnits(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string dictationText(const icu::UnicodeString& units) {
    std::string out;
    units.toUTF8String(out);
    return out;
}

// Whether `offset` lies between two user-perceived characters of `units` (or at either end).
bool onCharacterBoundary(const icu::UnicodeString& units, std::int32_t offset) {
    if (offset == 0 || offset == units.length()) return true;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return false;
    characters->setText(units);
    return characters->isBoundary(offset);
}

}  // namespace

std::optional<TerminalDictationEdit> TerminalDictationEdit::make(std::string_view text,
                                                                 TerminalDictationTarget target) {
    const icu::UnicodeString units = dictationUnits(text);
    const std::int64_t textLength = units.length();
    TerminalPromptRange range;
    switch (target.kind) {
        case TerminalDictationTarget::Kind::replace:
            range = target.range;
            break;
        case TerminalDictationTarget::Kind::insert:
            range = {target.offset, 0};
            break;
        case TerminalDictationTarget::Kind::append:
            range = {textLength, 0};
            break;
    }
    // Subtracting avoids the overflow that adding a huge length could cause: with 10 units and
    // location 4, length 6 passes and 7 is refused.
    if (range.location < 0 || range.length < 0 || range.location > textLength ||
        range.length > textLength - range.location)
        return std::nullopt;
    const auto start = static_cast<std::int32_t>(range.location);
    const auto end = static_cast<std::int32_t>(range.location + range.length);
    if (!onCharacterBoundary(units, start) || !onCharacterBoundary(units, end)) return std::nullopt;

    TerminalDictationEdit edit;
    // An insertion gets lines of its own, so a break is added on a side where other text touches
    // it. A non-empty replacement adds none.
    if (range.length == 0) {
        edit.prefixBreak_ = start != 0 && units[start - 1] != u'\n';
        edit.suffixBreak_ = start != units.length() && units[start] != u'\n';
    }
    edit.original_ = dictationText(units);
    edit.expected_ = edit.original_;
    edit.range_ = range;
    edit.selection_ = range;
    return edit;
}

std::optional<std::string> TerminalDictationEdit::update(std::string_view transcript,
                                                         std::string_view current) {
    if (current != expected_) return std::nullopt;
    // Silence changes nothing: words placed by an earlier update stay.
    if (transcript.empty()) return std::string(current);
    const icu::UnicodeString spoken = dictationUnits(transcript);
    icu::UnicodeString inserted;
    if (prefixBreak_) inserted.append(u'\n');
    inserted.append(spoken);
    if (suffixBreak_) inserted.append(u'\n');
    icu::UnicodeString result = dictationUnits(original_);
    result.replace(static_cast<std::int32_t>(range_.location),
                   static_cast<std::int32_t>(range_.length), inserted);
    expected_ = dictationText(result);
    // The selection covers the spoken words without the added breaks: "hi" inserted at 2 in "abcd"
    // puts it on the middle of three lines, at location 3 with length 2.
    selection_ = {range_.location + (prefixBreak_ ? 1 : 0), spoken.length()};
    hasTranscript_ = true;
    return expected_;
}

std::optional<std::string> TerminalDictationEdit::finish(std::string_view current) {
    if (!hasTranscript_ || current != expected_) return std::nullopt;
    if (expected_.empty() || expected_.back() != '\n') expected_.push_back('\n');
    selection_ = {dictationUnits(expected_).length(), 0};
    return expected_;
}

std::vector<TerminalPromptSection> TerminalPromptSection::sections(std::string_view text) {
    std::vector<TerminalPromptSection> found;
    std::int64_t offset = 0;
    std::size_t lineStart = 0;
    for (;;) {
        const std::size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        const std::int64_t units = dictationUnits(line).length();
        if (!unicode::isBlank(line)) found.push_back({{offset, units}, std::string(line)});
        // The extra unit is the newline. In "ab\n\nc" the lines start at 0, 3 and 4, so skipped
        // blank lines must count too.
        offset += units + 1;
        if (lineEnd == text.size()) break;
        lineStart = lineEnd + 1;
    }
    return found;
}

std::optional<std::string> TerminalPromptSection::deleting(TerminalPromptRange range,
                                                           std::string_view text) {
    bool known = false;
    for (const TerminalPromptSection& section : sections(text))
        known = known || section.range == range;
    if (!known) return std::nullopt;
    icu::UnicodeString units = dictationUnits(text);
    auto start = static_cast<std::int32_t>(range.location);
    auto length = static_cast<std::int32_t>(range.length);
    // One newline goes with the line, so that no empty line is left behind: the following one, or
    // for the last line the preceding one. Deleting "b" from "a\nb" widens location 2, length 1 to
    // location 1, length 2.
    if (start + length < units.length() && units[start + length] == u'\n') {
        ++length;
    } else if (start > 0) {
        --start;
        ++length;
    }
    units.remove(start, length);
    return dictationText(units);
}

}  // namespace corvane::terminal
