/*
 * Parses decimal numbers strictly and splits or joins text. The number parsers accept a text only
 * as a whole, without trimming, and report failure as an empty optional. Line splitting looks for
 * LF alone, so text with CR LF endings has to pass through withLineFeeds first or each line keeps
 * its CR.
 */
#include "presentation_text.hpp"

#include <charconv>
#include <limits>

namespace corvane::core {

// Digits are counted on both sides of the point together, so "5." and ".5" pass while "." and "-"
// fail. An exponent needs a digit of its own: "1e" fails.
bool isDecimalNumber(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++exponentDigits;
        }
        if (exponentDigits == 0) return false;
    }
    return i == text.size();
}

std::optional<double> decimalNumber(std::string_view text) {
    if (!isDecimalNumber(text)) return std::nullopt;
    // from_chars takes no leading plus. The check above guarantees a character to look at.
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    // from_chars leaves the value untouched on a range error, so the result is made here: "-1e999"
    // becomes negative infinity.
    if (error == std::errc::result_out_of_range) {
        // Too large in magnitude gives an infinity, too small zero: keep the sign's meaning.
        std::size_t exponent = text.find_first_of("eE");
        bool negativeExponent = exponent != std::string_view::npos && exponent + 1 < text.size() &&
                                text[exponent + 1] == '-';
        double magnitude = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
        return text.front() == '-' ? -magnitude : magnitude;
    }
    return value;
}

}  // namespace corvane::core

namespace corvane::core::deck_text {

// A CR without an LF right after it stays in the text.
std::string withLineFeeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, end - start));
        // May equal the text's length after a final LF; find and substr both accept that position.
        start = end + 1;
    }
}

std::optional<long long> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Refuses "", a lone sign and a doubled one such as "+-5".
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    unsigned long long magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus.
    if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
    // That extra magnitude has no positive signed counterpart to negate, so the minimum is
    // returned directly.
    if (negative)
        return magnitude == limit + 1 ? std::numeric_limits<long long>::min()
                                      : -static_cast<long long>(magnitude);
    return static_cast<long long>(magnitude);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Testing the index, not the output, keeps the separator after an empty first part: "" and
        // "a" with "," give ",a".
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace corvane::core::deck_text
