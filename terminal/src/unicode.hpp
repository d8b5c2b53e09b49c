// The few Unicode operations the terminal model needs, on UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::terminal::unicode {

// The first `count` user-perceived characters (extended grapheme clusters) of the text.
std::string firstCharacters(std::string_view text, std::size_t count);

// The text with the full Unicode upper-case mapping applied (which may lengthen it).
std::string upperCased(std::string_view text);

}  // namespace corvane::terminal::unicode
