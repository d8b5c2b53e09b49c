/*
 * Supplies the checks and conversions behind a delivery's fields: making and testing ids, judging
 * URLs, turning a validity text into an expiry time and cutting text to a byte limit. Validity
 * texts ending in "d" are counted here in whole days; the rest go through a duration parser that
 * works in nanoseconds and refuses whatever does not fit. The functions keep no state, and bad
 * input comes back as false or as a thrown Error, depending on the function.
 */
#include "corvane/transport/delivery_records.hpp"

#include <charconv>
#include <limits>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/platform/url.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

namespace {

constexpr std::int64_t secondsPerDay = 86400;
constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;

// Nanoseconds per unit of a duration, none for an unknown unit.
std::optional<std::uint64_t> unitNanoseconds(std::string_view unit) {
    if (unit == "ns") return 1;
    // Both Unicode characters for micro are accepted, the micro sign and the Greek letter mu.
    if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
    if (unit == "ms") return 1'000'000;
    if (unit == "s") return nanosecondsPerSecond;
    if (unit == "m") return 60 * nanosecondsPerSecond;
    if (unit == "h") return 3600 * nanosecondsPerSecond;
    return std::nullopt;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A duration such as "1h30m" or "1.5s" in nanoseconds, with an optional sign; none when the text
// does not parse or the value does not fit in a signed 64-bit count.
std::optional<std::int64_t> parseDuration(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Zero is the one number allowed without a unit, with or without a sign.
    if (text == "0") return 0;
    if (text.empty()) return std::nullopt;
    // This is 2^63, the magnitude of the smallest signed value and one more than the largest.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    std::uint64_t total = 0;
    // Each pass takes one number and its unit: "1h30m" adds 3600 and then 1800 seconds' worth of
    // nanoseconds.
    while (!text.empty()) {
        std::uint64_t whole = 0;
        std::size_t index = 0;
        bool overflow = false;
        for (; index < text.size() && isDigit(text[index]); ++index) {
            // Tested before multiplying. The remaining digits are still read, and the wrapped
            // value is discarded when the flag is checked below.
            if (whole > (limit - 9) / 10) overflow = true;
            whole = whole * 10 + static_cast<std::uint64_t>(text[index] - '0');
        }
        const bool hadWhole = index > 0;
        // The fraction's digits beyond what changes the value are read and dropped.
        std::uint64_t fraction = 0;
        std::uint64_t scale = 1;
        bool hadFraction = false;
        if (index < text.size() && text[index] == '.') {
            ++index;
            for (; index < text.size() && isDigit(text[index]); ++index) {
                hadFraction = true;
                if (scale <= limit / 10) {
                    fraction = fraction * 10 + static_cast<std::uint64_t>(text[index] - '0');
                    scale *= 10;
                }
            }
        }
        if (overflow || (!hadWhole && !hadFraction)) return std::nullopt;
        std::size_t unitEnd = index;
        // The unit runs to the next digit or dot, so a space becomes part of it and makes it
        // unknown.
        while (unitEnd < text.size() && text[unitEnd] != '.' && !isDigit(text[unitEnd]))
            ++unitEnd;
        const std::optional<std::uint64_t> unit =
            unitNanoseconds(text.substr(index, unitEnd - index));
        if (!unit) return std::nullopt;
        // Dividing the limit avoids a product that could wrap.
        if (whole > limit / *unit) return std::nullopt;
        std::uint64_t value = whole * *unit;
        if (fraction > 0) {
            // For "1.5s" the fraction is 5 and the scale 10, giving 500,000,000 ns. Parts below a
            // nanosecond are cut off, so "1.5ns" counts as 1.
            const long double part =
                static_cast<long double>(fraction) * (static_cast<long double>(*unit) / scale);
            value += static_cast<std::uint64_t>(part);
            if (value > limit) return std::nullopt;
        }
        total += value;
        if (total > limit) return std::nullopt;
        text.remove_prefix(unitEnd);
    }
    // A magnitude of 2^63 exists only as a negative number, and negating it after a cast would
    // overflow, hence the separate case.
    if (total == limit && !negative) return std::nullopt;
    if (negative)
        return total == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(total);
    return static_cast<std::int64_t>(total);
}

// The text with every space and every byte outside ASCII percent-escaped, and the query (from the
// first "?" before any "#" to that "#" or the end) left out.
std::string withoutQueryEscaped(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    bool inQuery = false;
    bool inFragment = false;
    for (char c : text) {
        if (!inFragment && c == '#') {
            inQuery = false;
            inFragment = true;
        } else if (!inFragment && !inQuery && c == '?') {
            inQuery = true;
            // The question mark stays while the query's text goes: "x:/a b?q=1#z" becomes
            // "x:/a%20b?#z".
            out.push_back('?');
            continue;
        }
        if (inQuery) continue;
        // char may be signed, in which case bytes from 0x80 up would compare as negative.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte >= 0x80) {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0f]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string contentID() {
    return hexEncode(randomBytes(16));
}

// Ids become file names in the delivery folder, and this alphabet leaves no room for a slash or a
// dot. Capitals are refused, so an id has a single spelling.
bool validContentID(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

// The length limit counts bytes, not characters. The URL must have a scheme, but no particular one
// is required.
bool validOpenURL(std::string_view url) {
    if (url.empty() || url.size() > 2048) return false;
    for (std::size_t index = 0; index < url.size();) {
        const std::optional<char32_t> scalar = utf8::decodeNext(url, index);
        if (!scalar) {
            ++index;  // counts as U+FFFD, which is no control character
            continue;
        }
        // Refuses the control characters U+0000 to U+001F and U+007F to U+009F, while a plain
        // space passes.
        if (*scalar <= 0x1f || (*scalar >= 0x7f && *scalar <= 0x9f)) return false;
    }
    // Only this temporary copy is escaped and stripped, so the content of the query has no
    // influence on whether the URL parses.
    const std::optional<url::Components> components = url::parse(withoutQueryEscaped(url));
    return components && components->scheme && !components->scheme->empty();
}

// Returns the Unix second of expiry, with 0 for "never", the value expireLocked skips. At second
// 1000, "2d" gives 173800 and "90m" gives 6400.
std::int64_t deliveryExpiry(std::string_view validity, std::int64_t nowUnix) {
    constexpr std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
    if (validity == "never") return 0;
    if (validity.empty()) validity = "24h";
    // parseDuration knows no day unit, so days cannot be mixed with others: "1d12h" ends in "h",
    // goes there and is refused.
    if (validity.back() == 'd') {
        const std::string_view number = validity.substr(0, validity.size() - 1);
        std::int64_t days = 0;
        const char* begin = number.data();
        // from_chars does not accept a leading plus sign, so it is stepped over.
        if (!number.empty() && number.front() == '+') ++begin;
        const char* end = number.data() + number.size();
        const auto [stop, fault] = std::from_chars(begin, end, days);
        // Refuses a missing number, trailing text as in "1.5d", and zero or negative days. The
        // last test bounds the days so that the sum below cannot overflow.
        if (begin == end || fault != std::errc() || stop != end || days < 1 ||
            days > (maximum - nowUnix) / secondsPerDay)
            throw Error(std::string(errPositiveValidity));
        return nowUnix + days * secondsPerDay;
    }
    const std::optional<std::int64_t> span = parseDuration(validity);
    // "2000ms" passes as 2 seconds, while "1500ms", "0" and negative spans are refused.
    if (!span || *span < static_cast<std::int64_t>(nanosecondsPerSecond) ||
        *span % static_cast<std::int64_t>(nanosecondsPerSecond) != 0)
        throw Error(std::string(errWholeSecondValidity));
    const std::int64_t seconds = *span / static_cast<std::int64_t>(nanosecondsPerSecond);
    if (nowUnix > maximum - seconds) throw Error(std::string(errValidityTooLarge));
    return nowUnix + seconds;
}

std::string truncatedUTF8(std::string_view text, std::size_t maximumBytes) {
    if (text.size() <= maximumBytes) return std::string(text);
    // A continuation byte just past the cut means a sequence was split: the cut moves back to
    // where that sequence starts.
    std::size_t end = maximumBytes;
    // In "a€" cut to 3 bytes, the bytes at 3 and 2 are continuations, so the cut moves to 1 and
    // leaves "a". Reading the byte at the cut is valid because the text is longer than the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

}  // namespace corvane::transport
