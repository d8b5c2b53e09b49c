// Text helpers shared by the deck sources: line splitting, trimming and the decimal number forms
// that deck settings and data checks accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/decimal_number.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/unicode.hpp"

namespace corvane::core::deck_text {

// The text with every CR LF pair replaced by LF.
std::string withLineFeeds(std::string_view text);
// The lines of a text split at LF; a final LF gives a last empty line, "" gives one empty line.
std::vector<std::string_view> lines(std::string_view text);

inline std::string_view trimmed(std::string_view text) {
    return unicode::trimmedSpacesAndTabs(text);
}
inline bool blank(std::string_view text) {
    return unicode::isBlank(text);
}

inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
inline bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

using core::decimalNumber;
using core::isDecimalNumber;
// An optional sign and ASCII digits only, within the range of a 64-bit integer.
std::optional<long long> decimalInteger(std::string_view text);

std::string joined(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace corvane::core::deck_text
