// The text rules the input, clipboard, menu and notification records share.
#pragma once

#include <cstddef>
#include <string_view>

#include "corvane/platform/utf8.hpp"

namespace corvane::transport {

// U+0000 to U+001F and U+007F to U+009F.
inline bool isC0OrC1Control(char32_t scalar) {
    return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

// Unicode White_Space.
inline bool isWhiteSpace(char32_t scalar) {
    return (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20 || scalar == 0x85 ||
           scalar == 0xA0 || scalar == 0x1680 || (scalar >= 0x2000 && scalar <= 0x200A) ||
           scalar == 0x2028 || scalar == 0x2029 || scalar == 0x202F || scalar == 0x205F ||
           scalar == 0x3000;
}

// Empty, or only ASCII spaces, tabs, line feeds, carriage returns, form feeds and vertical tabs.
inline bool blankText(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

struct TextRule {
    std::size_t maximumBytes = 0;
    bool allowEmpty = false;
    bool trimmed = false;     // no white space at either end
    bool noControls = false;  // no C0 or C1 control character
};

// Valid UTF-8 within the rule.
inline bool followsTextRule(std::string_view text, const TextRule& rule) {
    if (text.size() > rule.maximumBytes) return false;
    if (text.empty()) return rule.allowEmpty;
    std::size_t index = 0;
    bool first = true;
    char32_t last = 0;
    while (index < text.size()) {
        auto scalar = utf8::decodeNext(text, index);
        if (!scalar || (rule.noControls && isC0OrC1Control(*scalar))) return false;
        if (first && rule.trimmed && isWhiteSpace(*scalar)) return false;
        first = false;
        last = *scalar;
    }
    return !(rule.trimmed && isWhiteSpace(last));
}

// Holds no NUL, CR or LF.
inline bool withoutLineBreaks(std::string_view text) {
    return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace corvane::transport
