// Constants and entropy tables shared by the LZFSE encoder and decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::lzfse::format {

constexpr std::uint32_t magicOf(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) | std::uint32_t(std::uint8_t(text[1])) << 8 |
           std::uint32_t(std::uint8_t(text[2])) << 16 | std::uint32_t(std::uint8_t(text[3])) << 24;
}

inline constexpr std::uint32_t endMagic = magicOf("bvx$");
inline constexpr std::uint32_t rawMagic = magicOf("bvx-");
inline constexpr std::uint32_t plainHeaderMagic = magicOf("bvx1");
inline constexpr std::uint32_t packedHeaderMagic = magicOf("bvx2");
inline constexpr std::uint32_t lzvnMagic = magicOf("bvxn");

inline constexpr int lSymbols = 20;
inline constexpr int mSymbols = 20;
inline constexpr int dSymbols = 64;
inline constexpr int literalSymbols = 256;
inline constexpr int frequencyCount = lSymbols + mSymbols + dSymbols + literalSymbols;

inline constexpr int lStates = 64;
inline constexpr int mStates = 64;
inline constexpr int dStates = 256;
inline constexpr int literalStates = 1024;

inline constexpr std::uint32_t matchesPerBlock = 10000;
inline constexpr std::uint32_t literalsPerBlock = 40000;

// The plain header: eight 32-bit fields, four literal states, the match stream's bit count,
// three match states and the 360 frequencies, padded to a multiple of four bytes.
inline constexpr std::size_t plainHeaderSize = 772;
// The packed header's fixed part: magic, raw size and three 64-bit words of packed fields.
inline constexpr std::size_t packedHeaderFixedSize = 32;

inline constexpr std::array<std::uint8_t, lSymbols> lExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr std::array<std::uint8_t, mSymbols> mExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr std::array<std::uint8_t, dSymbols> dExtraBits = {
    0,  0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5,  5,  6,  6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};

// Each symbol's base value follows the previous one's whole range of extra bits.
template <std::size_t N>
constexpr std::array<std::uint32_t, N> basesOf(const std::array<std::uint8_t, N>& extraBits) {
    std::array<std::uint32_t, N> bases{};
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < N; ++i) {
        bases[i] = next;
        next += std::uint32_t(1) << extraBits[i];
    }
    return bases;
}

inline constexpr auto lBases = basesOf(lExtraBits);
inline constexpr auto mBases = basesOf(mExtraBits);
inline constexpr auto dBases = basesOf(dExtraBits);

inline constexpr std::uint32_t maxL = lBases.back() + (1u << lExtraBits.back()) - 1;  // 315
inline constexpr std::uint32_t maxM = mBases.back() + (1u << mExtraBits.back()) - 1;  // 2359
inline constexpr std::uint32_t maxD = dBases.back() + (1u << dExtraBits.back()) - 1;  // 262139

// The most bits one match triple takes: each state's bits (at most 6 of 64 states, 8 of 256)
// and each value's extra bits.
inline constexpr int maxTripleBits =
    6 + lExtraBits.back() + 6 + mExtraBits.back() + 8 + dExtraBits.back();
static_assert(maxTripleBits <= 56);

// The largest distance an LZVN match can express (its 16-bit form).
inline constexpr std::uint32_t lzvnMaxDistance = 65535;

// Header frequencies, in their stored order.
struct Frequencies {
    std::array<std::uint16_t, lSymbols> l{};
    std::array<std::uint16_t, mSymbols> m{};
    std::array<std::uint16_t, dSymbols> d{};
    std::array<std::uint16_t, literalSymbols> literal{};
};

// The fields of an LZFSE block header, whichever form it was stored in.
struct LzfseHeader {
    std::uint32_t rawBytes = 0;
    std::uint32_t literalCount = 0;
    std::uint32_t matchCount = 0;
    std::uint32_t literalPayloadBytes = 0;
    std::uint32_t lmdPayloadBytes = 0;
    std::int32_t literalBits = 0;  // -7..0: unused bits of the last byte, negated
    std::int32_t lmdBits = 0;
    std::array<std::uint16_t, 4> literalStates{};
    std::uint16_t lState = 0;
    std::uint16_t mState = 0;
    std::uint16_t dState = 0;
    Frequencies frequencies;
};

// The variable-length code of one header frequency, read from the low bits first.
struct FrequencyCode {
    std::uint32_t bits;
    int length;
};
FrequencyCode encodeFrequency(std::uint32_t value);  // value <= 1047
// Decodes from the low bits of `bits`; `length` may exceed the bits actually available.
FrequencyCode decodeFrequency(std::uint32_t bits);

// Decoder table entries. A state's entry says how many bits to read for the next state and
// where that state's range starts.
struct LiteralEntry {
    std::uint8_t stateBits = 0;
    std::uint8_t symbol = 0;
    std::int16_t delta = 0;
};
struct ValueEntry {
    std::uint8_t totalBits = 0;  // state bits, then the value's extra bits below them
    std::uint8_t extraBits = 0;
    std::int16_t delta = 0;
    std::uint32_t base = 0;
};

// Fill one entry per state, in symbol order. Both return false if the frequencies sum to more
// than `states`; entries past the sum are left as they were.
bool buildLiteralTable(std::span<const std::uint16_t> frequencies, int states,
                       std::span<LiteralEntry> table);
bool buildValueTable(std::span<const std::uint16_t> frequencies, int states,
                     std::span<const std::uint8_t> extraBits, std::span<const std::uint32_t> bases,
                     std::span<ValueEntry> table);

int frequencySum(std::span<const std::uint16_t> frequencies);

}  // namespace corvane::lzfse::format
