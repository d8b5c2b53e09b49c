/*
 * Cuts UTF-8 text by user-visible characters and upper-cases it, going through ICU's UTF-16
 * strings and back to UTF-8.
 */
#include "unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace corvane::terminal::unicode {

// Characters are grapheme clusters, so a letter keeps its combining accents. A count of 0 gives an
// empty string.
std::string firstCharacters(std::string_view text, std::size_t count) {
    icu::UnicodeString string = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text);
    characters->setText(string);
    std::int32_t end = characters->first();
    for (std::size_t taken = 0; taken < count; ++taken) {
        std::int32_t next = characters->next();
        // Text with fewer characters than asked for comes back byte for byte, without the round
        // trip through UTF-16.
        if (next == icu::BreakIterator::DONE) return std::string(text);
        end = next;
    }
    std::string out;
    string.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::string upperCased(std::string_view text) {
    icu::UnicodeString string = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result independent of the system's language. The text may grow: ß
    // becomes SS.
    string.toUpper(icu::Locale::getRoot());
    std::string out;
    string.toUTF8String(out);
    return out;
}

}  // namespace corvane::terminal::unicode
