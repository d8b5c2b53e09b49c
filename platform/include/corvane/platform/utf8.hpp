// UTF-8: strict decoding (no overlong forms, surrogates or values above U+10FFFF), validation
// and encoding of scalars.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::utf8 {

// The scalar that starts at `text[index]`, advancing `index` past it; no value (and `index`
// unchanged) when the bytes there are not well-formed UTF-8.
std::optional<char32_t> decodeNext(std::string_view text, std::size_t& index);

bool isValid(std::string_view text);

// Appends the UTF-8 form of a scalar (U+0000 to U+10FFFF, surrogates excluded).
void append(std::string& out, char32_t scalar);

// Whether the scalar is of general category Cc (control) or Cf (format, as of Unicode 15.0):
// characters that names shown to people must not hold.
bool isControlOrFormat(char32_t scalar);

}  // namespace corvane::utf8
