// Byte buffers and the text encodings of bytes: standard base64 padded and unpadded, base64url
// without padding, and lower-case hexadecimal. Every decoder is strict: it accepts only the one
// canonical text of some byte sequence (no whitespace, no missing or extra padding, no stray bits).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes toBytes(std::string_view text) {
    ByteView view = asBytes(text);
    return Bytes(view.begin(), view.end());
}

std::string base64Encode(ByteView bytes);
std::optional<Bytes> base64Decode(std::string_view text);
// Appends base64Encode(bytes) to `out`, written in place. Pieces whose sizes are multiples of 3
// append to the base64 text of the bytes they make up together.
void base64Append(std::string& out, ByteView bytes);

// Standard base64 without "=" padding.
std::string base64EncodeUnpadded(ByteView bytes);
std::optional<Bytes> base64DecodeUnpadded(std::string_view text);

std::string base64UrlEncode(ByteView bytes);  // no padding
std::optional<Bytes> base64UrlDecode(std::string_view text);

std::string hexEncode(ByteView bytes);                  // lower case
std::optional<Bytes> hexDecode(std::string_view text);  // either case

}  // namespace corvane
