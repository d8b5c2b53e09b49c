// The White_Space property from a table rather than from ICU, so that a program that only trims
// text (the command-line tool's MCP server) does not load ICU. The property's members are fixed:
// the last change was the removal of U+180E in Unicode 6.3.
#include <optional>
#include <string_view>

#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::unicode {

bool isWhiteSpaceScalar(char32_t scalar) {
    switch (scalar) {
        case 0x0085:  // next line
        case 0x00A0:  // no-break space
        case 0x1680:  // Ogham space mark
        case 0x2028:  // line separator
        case 0x2029:  // paragraph separator
        case 0x202F:  // narrow no-break space
        case 0x205F:  // medium mathematical space
        case 0x3000:  // ideographic space
            return true;
        default:
            // Tab to carriage return, the space, and the en quad to the hair space.
            return (scalar >= 0x0009 && scalar <= 0x000D) || scalar == 0x0020 ||
                   (scalar >= 0x2000 && scalar <= 0x200A);
    }
}

std::string_view trimmedWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        std::optional<char32_t> scalar = utf8::decodeNext(text, next);
        if (!scalar || !isWhiteSpaceScalar(*scalar)) break;
        begin = next;
    }
    // Scanning forward keeps the decoding strict; the end is the last non-space scalar's end.
    std::size_t end = begin;
    for (std::size_t index = begin; index < text.size();) {
        std::optional<char32_t> scalar = utf8::decodeNext(text, index);
        if (!scalar) {
            ++index;
            end = index;
        } else if (!isWhiteSpaceScalar(*scalar)) {
            end = index;
        }
    }
    return text.substr(begin, end - begin);
}

}  // namespace corvane::unicode
