#include "corvane/platform/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "corvane/platform/utf8.hpp"

namespace corvane::unicode {
namespace {

icu::UnicodeString icuFromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string icuToUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isAsciiText(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isWhiteSpace(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

// "de_DE.UTF-8@euro" gives "de_DE"; C, POSIX and nothing give "en".
std::string localeForNumbers(std::string_view name) {
    name = name.substr(0, std::min(name.find('.'), name.find('@')));
    if (name.empty() || name == "C" || name == "POSIX") return "en";
    return std::string(name);
}

}  // namespace

std::string firstCharacters(std::string_view text, std::size_t count) {
    icu::UnicodeString string = icuFromUtf8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text);
    characters->setText(string);
    std::int32_t end = characters->first();
    for (std::size_t taken = 0; taken < count; ++taken) {
        std::int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) return std::string(text);
        end = next;
    }
    return icuToUtf8(string.tempSubString(0, end));
}

std::string upperCased(std::string_view text) {
    icu::UnicodeString string = icuFromUtf8(text);
    string.toUpper(icu::Locale::getRoot());
    return icuToUtf8(string);
}

std::string canonicalForm(std::string_view text) {
    if (isAsciiText(text) || !utf8::isValid(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString normalized = nfc->normalize(icuFromUtf8(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return icuToUtf8(normalized);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAsciiText(a) && isAsciiText(b)) return false;
    if (!utf8::isValid(a) || !utf8::isValid(b)) return false;
    return canonicalForm(a) == canonicalForm(b);
}

std::string_view trimmedWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        std::optional<char32_t> scalar = utf8::decodeNext(text, next);
        if (!scalar || !isWhiteSpace(*scalar)) break;
        begin = next;
    }
    // Scanning forward keeps the decoding strict; the end is the last non-space scalar's end.
    std::size_t end = begin;
    for (std::size_t index = begin; index < text.size();) {
        std::optional<char32_t> scalar = utf8::decodeNext(text, index);
        if (!scalar) {
            ++index;
            end = index;
        } else if (!isWhiteSpace(*scalar)) {
            end = index;
        }
    }
    return text.substr(begin, end - begin);
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t index = 0; index < text.size(); ++count) {
        if (!utf8::decodeNext(text, index)) ++index;
    }
    return count;
}

std::string currentLocale() {
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return localeForNumbers(value);
    }
    return "en";
}

std::string formattedDecimal(double value, std::string_view locale) {
    std::string name = locale.empty() ? currentLocale() : localeForNumbers(locale);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createInstance(icu::Locale(name.c_str()), status));
    if (U_FAILURE(status)) return fmt::format("{}", value);
    icu::UnicodeString text;
    format->format(value, text);
    return icuToUtf8(text);
}

std::size_t characterCount(std::string_view text) {
    icu::UnicodeString string = icuFromUtf8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return scalarCount(text);
    characters->setText(string);
    std::size_t count = 0;
    characters->first();
    while (characters->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

std::string_view generalCategory(char32_t scalar) {
    const char* name = u_getPropertyValueName(
        UCHAR_GENERAL_CATEGORY, u_charType(static_cast<UChar32>(scalar)), U_SHORT_PROPERTY_NAME);
    return name ? std::string_view(name) : std::string_view("Cn");
}

}  // namespace corvane::unicode
