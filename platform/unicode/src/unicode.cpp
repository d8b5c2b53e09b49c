/*
 * Text functions that hand UTF-8 to ICU, either by converting it to UTF-16 and back or by letting
 * ICU read the bytes in place. Character boundaries come from one break iterator per thread, which
 * holds a text and a position, so each use must set its own text first. `walkGraphemeCuts` finds
 * the boundaries as byte offsets, and the counting and prefix functions are built on it. ASCII and
 * ill-formed text take separate paths there that need no iterator. Trimming and scalar counting
 * work on the caller's bytes through the `utf8` decoder.
 */
#include "corvane/platform/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "corvane/platform/utf8.hpp"

namespace corvane::unicode {
namespace {

icu::UnicodeString icuFromUtf8(std::string_view text) {
    // Ill-formed bytes become U+FFFD here, so a round trip through `icuToUtf8` does not give them
    // back.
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

// The root locale's iterator over user-perceived characters, made once per thread: making one
// loads and builds its rules, which costs more than cutting a line of text with it. Null when ICU
// cannot make one.
icu::BreakIterator* characterIterator() {
    // A failure is remembered too: the thread then keeps a null iterator and its callers use their
    // fallbacks.
    thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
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
    icu::BreakIterator* characters = characterIterator();
    if (!characters) return std::string(text);
    // The iterator refers to `string` rather than copying it, so `string` must stay alive and
    // unchanged while boundaries are read.
    characters->setText(string);
    std::int32_t end = characters->first();
    // Offsets here count UTF-16 units. For "e", a combining acute and "a" with a count of 1,
    // `next` gives 2 and both units are kept. A count of 0 leaves `end` at 0, and a text with too
    // few characters comes back whole.
    for (std::size_t taken = 0; taken < count; ++taken) {
        std::int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) return std::string(text);
        end = next;
    }
    return icuToUtf8(string.tempSubString(0, end));
}

std::string upperCased(std::string_view text) {
    icu::UnicodeString string = icuFromUtf8(text);
    // The whole string is mapped at once because one letter may become several: "ß" gives "SS".
    // The root locale keeps "i" to "I" whatever the user's language.
    string.toUpper(icu::Locale::getRoot());
    return icuToUtf8(string);
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t index = 0; index < text.size(); ++count) {
        // A byte that does not decode is stepped over alone, which keeps the loop moving and
        // counts it as one.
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
    // The fallback has no grouping and uses a point, in the shortest form that reads back as the
    // same number. The locale's style rounds instead, by default to three decimals, so 0.12345
    // gives "0.123" in English.
    if (U_FAILURE(status)) return fmt::format("{}", value);
    icu::UnicodeString text;
    format->format(value, text);
    return icuToUtf8(text);
}

// ---- Line-level text operations --------------------------------------------------------------

namespace {

bool isSpaceOrTab(char32_t scalar) {
    if (scalar == U'\t' || scalar == U' ') return true;
    if (scalar < 0x80) return false;
    // Line and paragraph separators have categories of their own, so U+2028 is not a space here.
    return u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

}  // namespace

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        std::optional<char32_t> scalar = utf8::decodeNext(text, next);
        // An ill-formed byte ends the trimming and is kept.
        if (!scalar || !isSpaceOrTab(*scalar)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        unsigned char last = static_cast<unsigned char>(text[end - 1]);
        if (last < 0x80) {
            if (last != ' ' && last != '\t') break;
            --end;
            continue;
        }
        // Step back to the start of the last scalar (at most four bytes) and decode it.
        std::size_t start = end - 1;
        // Continuation bytes have the form 10xxxxxx. The ideographic space, E3 80 80, takes two
        // steps back to reach E3. Stopping at `begin` keeps the scan out of what was already
        // trimmed.
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t next = start;
        std::optional<char32_t> scalar = utf8::decodeNext(text, next);
        // The scalar must end exactly at `end`. In C2 A0 80 the step back reaches C2, but the
        // no-break space ends one byte early, so the stray 80 stops the trimming.
        if (!scalar || next != end || !isSpaceOrTab(*scalar)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool isBlank(std::string_view text) {
    return trimmedSpacesAndTabs(text).empty();
}

std::string lowerCased(std::string_view text) {
    // For ASCII the root mapping changes only A to Z, so the result is the same without a
    // conversion.
    if (isAsciiText(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString string = icuFromUtf8(text);
    // Mapping the whole string lets ICU see context: a capital sigma at the end of a word becomes
    // "ς", elsewhere "σ".
    string.toLower(icu::Locale::getRoot());
    return icuToUtf8(string);
}

bool isNumeric(char32_t scalar) {
    // This is wider than a digit test: the ideograph "五" has a numeric type as well.
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetter(char32_t scalar) {
    // Alphabetic is wider than the letter categories, so "Ⅻ" is both a letter and numeric here.
    return u_isUAlphabetic(static_cast<UChar32>(scalar));
}

bool isControl(char32_t scalar) {
    return u_charType(static_cast<UChar32>(scalar)) == U_CONTROL_CHAR;
}

bool hasEmojiPresentation(char32_t scalar) {
    // Digits and "#" can take part in emoji but lack this property, so they give false.
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_EMOJI_PRESENTATION);
}

bool isIdeographic(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_IDEOGRAPHIC);
}

namespace {

// The cuts of graphemeCuts, each handed to `each`; with `reentered`, through an iterator of its
// own, since `each` may use the shared one.
void walkGraphemeCuts(std::string_view text, const std::function<void(std::size_t)>& each,
                      bool reentered) {
    if (text.empty()) return;
    const auto eachScalar = [&] {
        for (std::size_t index = 0; index < text.size();) {
            if (!utf8::decodeNext(text, index)) ++index;
            each(index);
        }
    };
    // One bad byte switches the whole text to cuts by scalar, with no clustering: "e", a combining
    // acute (two bytes) and the byte FF give 1, 3, 4.
    if (!utf8::isValid(text)) return eachScalar();
    // ASCII text has a character a byte, but for CR LF, which is one.
    if (isAsciiText(text)) {
        for (std::size_t index = 0; index < text.size(); ++index) {
            // The cut after CR is skipped and the one after LF stands for the pair: "a\r\nb" gives
            // 1, 3, 4.
            if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n') continue;
            each(index + 1);
        }
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Reading the UTF-8 in place makes the iterator report byte offsets, so no mapping from UTF-16
    // is needed.
    UText* utext =
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    icu::BreakIterator* shared = characterIterator();
    std::unique_ptr<icu::BreakIterator> own(reentered && shared ? shared->clone() : nullptr);
    icu::BreakIterator* characters = reentered ? own.get() : shared;
    // A missing iterator is turned into a failed status so that it shares the cleanup and the
    // scalar fallback below.
    if (!characters) status = U_MISSING_RESOURCE_ERROR;
    if (U_SUCCESS(status)) characters->setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        return eachScalar();
    }
    // The boundary at 0 is passed over, since only ends are reported.
    characters->first();
    for (std::int32_t next = characters->next(); next != icu::BreakIterator::DONE;
         next = characters->next())
        each(static_cast<std::size_t>(next));
    utext_close(utext);
}

}  // namespace

std::vector<std::size_t> graphemeCuts(std::string_view text) {
    std::vector<std::size_t> cuts;
    // This callback only stores the offset, so the thread's shared iterator can be used without a
    // clone.
    walkGraphemeCuts(
        text, [&](std::size_t cut) { cuts.push_back(cut); }, false);
    return cuts;
}

void forEachGraphemeCut(std::string_view text, const std::function<void(std::size_t)>& each) {
    // If `each` called `graphemeCuts` on another text, it would move the shared iterator in the
    // middle of this walk, hence the clone.
    walkGraphemeCuts(text, each, true);
}

std::optional<std::size_t> canonicalPrefixEnd(std::string_view text, std::string_view prefix) {
    const std::size_t prefixCharacters = characterCount(prefix);
    if (prefixCharacters == 0) return 0;
    const std::vector<std::size_t> cuts = graphemeCuts(text);
    if (cuts.size() < prefixCharacters) return std::nullopt;
    // The offset is measured in `text`, whose spelling may differ in length from the prefix. With
    // the composed "é" (two bytes) as prefix and "e", a combining acute and "a" as text, the cuts
    // are 3 and 4, and the result is 3.
    const std::size_t end = cuts[prefixCharacters - 1];
    if (!canonicallyEqual(text.substr(0, end), prefix)) return std::nullopt;
    return end;
}

std::size_t characterCount(std::string_view text) {
    return graphemeCuts(text).size();
}

std::string_view generalCategory(char32_t scalar) {
    const char* name = u_getPropertyValueName(
        UCHAR_GENERAL_CATEGORY, u_charType(static_cast<UChar32>(scalar)), U_SHORT_PROPERTY_NAME);
    // The view points at ICU's own static name, so it stays valid after the return.
    return name ? std::string_view(name) : std::string_view("Cn");
}

}  // namespace corvane::unicode
