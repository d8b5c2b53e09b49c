// UTF-8: strict decoding (no overlong forms, surrogates or values above U+10FFFF), validation
// and encoding of scalars, and the conversion to and from UTF-16 code units in which text
// positions shared with the phone are counted.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The text as UTF-16 code units; each ill-formed byte becomes one U+FFFD.
std::u16string utf16Units(std::string_view text);

// UTF-16 code units as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf8Text(std::u16string_view units);

// The number of UTF-16 code units of utf16Units(text), counted without building them.
std::int64_t utf16Length(std::string_view text);

// The text with each byte that does not start a well-formed scalar replaced by U+FFFD, so that
// bytes from outside read as UTF-8 without being refused.
std::string repaired(std::string_view text);

}  // namespace corvane::utf8
