/*
 * Converts bytes to Base64 and hexadecimal text and back. The Base64 encoders share one routine
 * that grows the output once and fills it in place, with the alphabet and the padding as
 * parameters; the decoders share one that takes text without padding and a reverse table. The
 * lookup tables are built at compile time. Decoding is strict: malformed text yields no value at
 * all, never a partial result.
 */
#include "corvane/platform/bytes.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace corvane {
namespace {

constexpr std::string_view standardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character's byte value to its six-bit value, 0 to 63, or to -1 outside the alphabet. The
// negative marker lets the decoder check several characters with one sign test.
constexpr std::array<std::int8_t, 256> reverseTable(std::string_view alphabet) {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto standardReverse = reverseTable(standardAlphabet);
constexpr auto urlReverse = reverseTable(urlAlphabet);

// The two characters of each 12-bit group, so that three bytes take two lookups: the first in
// the low byte, the second in the high one. An aligned 16-bit entry is read as one value, and the
// eight characters of six bytes are stored at once.
using PairTable = std::array<std::uint16_t, 4096>;
constexpr PairTable pairTable(std::string_view alphabet) {
    PairTable table{};
    // The upper six bits of the index choose the first character and the lower six the second:
    // index 1 gives 'A' in the low byte and 'B' in the high one, 0x4241.
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(alphabet[i >> 6]) |
                                              static_cast<std::uint8_t>(alphabet[i & 63]) << 8);
    return table;
}
constexpr PairTable standardPairs = pairTable(standardAlphabet);
constexpr PairTable urlPairs = pairTable(urlAlphabet);

void appendBase64(std::string& out, ByteView bytes, std::string_view alphabet, bool pad) {
    const std::size_t whole = bytes.size() / 3 * 3;
    const std::size_t rest = bytes.size() - whole;
    const std::size_t at = out.size();
    // Five bytes make one whole group and a rest of two: 4 + 4 = 8 characters padded, 4 + 3 = 7
    // unpadded. Filling with '=' means the padding is already in place and the tail below writes
    // only real characters.
    out.resize(at + whole / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
    char* to = out.data() + at;
    const std::uint8_t* from = bytes.data();
    // Any alphabet but the standard one gets the URL table. A third alphabet would need its own
    // table here, or whole groups and the tail would be written in different alphabets.
    const PairTable& pairs = alphabet == standardAlphabet ? standardPairs : urlPairs;
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Six bytes at a time from one eight-byte load, while eight bytes are there to read.
        for (; i + 8 <= whole; i += 6) {
            std::uint64_t word;
            std::memcpy(&word, from + i, 8);
            // The swap puts the first byte at the top, so the four 12-bit groups start at bits 52,
            // 40, 28 and 16. The lowest 16 bits are the two extra bytes, which the next round
            // loads again.
            word = __builtin_bswap64(word);
            const std::uint64_t characters = std::uint64_t{pairs[word >> 52]} |
                                             std::uint64_t{pairs[(word >> 40) & 0xFFF]} << 16 |
                                             std::uint64_t{pairs[(word >> 28) & 0xFFF]} << 32 |
                                             std::uint64_t{pairs[(word >> 16) & 0xFFF]} << 48;
            // The first pair sits in the lowest bits, which a little-endian store writes first.
            std::memcpy(to, &characters, 8);
            to += 8;
        }
    }
    for (; i < whole; i += 3) {
        // Takes the groups left by the fast loop, or all of them on a big-endian machine. "Man" is
        // 0x4D616E: the halves 0x4D6 and 0x16E look up "TW" and "Fu".
        const std::uint32_t group =
            std::uint32_t{from[i]} << 16 | std::uint32_t{from[i + 1]} << 8 | from[i + 2];
        const std::uint16_t high = pairs[group >> 12];
        const std::uint16_t low = pairs[group & 0xFFF];
        to[0] = static_cast<char>(high & 0xFF);
        to[1] = static_cast<char>(high >> 8);
        to[2] = static_cast<char>(low & 0xFF);
        to[3] = static_cast<char>(low >> 8);
        to += 4;
    }
    if (rest > 0) {
        // Missing bytes count as zero bits. A single 0x4D gives the values 19 and 16, so "TQ",
        // followed by "==" when padded.
        std::uint32_t group = std::uint32_t{from[whole]} << 16;
        if (rest == 2) group |= std::uint32_t{from[whole + 1]} << 8;
        to[0] = alphabet[(group >> 18) & 63];
        to[1] = alphabet[(group >> 12) & 63];
        if (rest == 2) to[2] = alphabet[(group >> 6) & 63];
    }
}

std::string encodeBase64(ByteView bytes, std::string_view alphabet, bool pad) {
    std::string out;
    appendBase64(out, bytes, alphabet, pad);
    return out;
}

// Decodes `text` whose padding (if any) was already removed; refuses non-zero trailing bits.
std::optional<Bytes> decodeUnpadded(std::string_view text,
                                    const std::array<std::int8_t, 256>& reverse) {
    // One leftover character carries six bits, too few for a byte. Two leftover characters give
    // one byte and three give two, so seven characters decode to 3 + 2 = 5 bytes.
    const std::size_t rest = text.size() % 4;
    if (rest == 1) return std::nullopt;
    const std::size_t whole = text.size() - rest;
    Bytes out(whole / 4 * 3 + (rest == 0 ? 0 : rest - 1));
    std::uint8_t* to = out.data();
    const auto* from = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto value = [&](std::size_t at) { return std::int32_t{reverse[from[at]]}; };
    for (std::size_t i = 0; i < whole; i += 4) {
        const std::int32_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        // Valid values are never negative, so the combined value is negative exactly when at least
        // one character is outside the alphabet. A stray '=' is refused this way too.
        if ((a | b | c | d) < 0) return std::nullopt;
        const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        to[0] = static_cast<std::uint8_t>(group >> 16);
        to[1] = static_cast<std::uint8_t>(group >> 8);
        to[2] = static_cast<std::uint8_t>(group);
        to += 3;
    }
    if (rest > 0) {
        const std::int32_t a = value(whole), b = value(whole + 1);
        // A missing third character counts as 0 and so passes the sign test. "TQ" has b = 16,
        // whose low four bits are clear, and gives 0x4D; "TR" has b = 17 and is refused, as it
        // would otherwise be a second spelling of the same byte.
        const std::int32_t c = rest == 3 ? value(whole + 2) : 0;
        if ((a | b | c) < 0) return std::nullopt;
        // Non-canonical: stray low bits in the last character.
        if (rest == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) return std::nullopt;
        const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
        to[0] = static_cast<std::uint8_t>(group >> 16);
        if (rest == 3) to[1] = static_cast<std::uint8_t>(group >> 8);
    }
    return out;
}

}  // namespace

std::string base64Encode(ByteView bytes) {
    return encodeBase64(bytes, standardAlphabet, true);
}

void base64Append(std::string& out, ByteView bytes) {
    appendBase64(out, bytes, standardAlphabet, true);
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Padding is mandatory here: "TQ==" is accepted, "TQ" is not. Empty text decodes to empty
    // bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Strips at most two '='; a further one stays in the text and fails the table lookup, so
    // "====" is refused.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    return decodeUnpadded(text.substr(0, text.size() - padding), standardReverse);
}

std::string base64EncodeUnpadded(ByteView bytes) {
    return encodeBase64(bytes, standardAlphabet, false);
}

std::optional<Bytes> base64DecodeUnpadded(std::string_view text) {
    return decodeUnpadded(text, standardReverse);
}

std::string base64UrlEncode(ByteView bytes) {
    return encodeBase64(bytes, urlAlphabet, false);
}

// Accepts neither padding nor '+' and '/', since none of them is in the URL alphabet.
std::optional<Bytes> base64UrlDecode(std::string_view text) {
    return decodeUnpadded(text, urlReverse);
}

std::string hexEncode(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// Takes digits of either case, although hexEncode() writes lower case only. An odd length or any
// other character refuses the whole text.
std::optional<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the upper half: "4d" gives 4 and 13, so 4 * 16 + 13 = 77.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace corvane
