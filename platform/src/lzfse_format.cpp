#include "lzfse_format.hpp"

#include <bit>

namespace corvane::lzfse::format {

// Values 0..3 take two or three bits, 4..7 five, 8..23 eight and 24..1047 fourteen.
FrequencyCode encodeFrequency(std::uint32_t value) {
    switch (value) {
        case 0:
            return {0, 2};
        case 1:
            return {2, 2};
        case 2:
            return {1, 3};
        case 3:
            return {5, 3};
        default:
            break;
    }
    if (value < 8) return {3 + ((value - 4) << 3), 5};
    if (value < 24) return {7 + ((value - 8) << 4), 8};
    return {15 + ((value - 24) << 4), 14};
}

FrequencyCode decodeFrequency(std::uint32_t bits) {
    switch (bits & 3) {
        case 0:
            return {0, 2};
        case 2:
            return {1, 2};
        default:
            break;
    }
    switch (bits & 7) {
        case 1:
            return {2, 3};
        case 5:
            return {3, 3};
        default:
            break;
    }
    // The low three bits are 011 or 111 from here on.
    if ((bits & 15) == 3 || (bits & 15) == 11) return {4 + ((bits >> 3) & 3), 5};
    if ((bits & 15) == 7) return {8 + ((bits >> 4) & 15), 8};
    return {24 + ((bits >> 4) & 1023), 14};
}

int frequencySum(std::span<const std::uint16_t> frequencies) {
    int sum = 0;
    for (std::uint16_t f : frequencies)
        sum += f;
    return sum;
}

namespace {

// A symbol of frequency f owns f consecutive states. Its state j reads k bits when
// j < j0 and k - 1 bits otherwise, with k chosen so that states <= (f << k) < 2 * states; the
// ranges reached this way tile [0, states) exactly.
template <typename Fill>
bool forEachFseState(std::span<const std::uint16_t> frequencies, int states, Fill fill) {
    int sum = 0;
    int index = 0;
    const int statesZeros = std::countl_zero(std::uint32_t(states));
    for (std::size_t symbol = 0; symbol < frequencies.size(); ++symbol) {
        const int f = frequencies[symbol];
        if (f == 0) continue;
        sum += f;
        if (sum > states) return false;
        const int k = std::countl_zero(std::uint32_t(f)) - statesZeros;
        const int j0 = ((2 * states) >> k) - f;
        for (int j = 0; j < f; ++j, ++index) {
            if (j < j0)
                fill(index, symbol, k, ((f + j) << k) - states);
            else
                fill(index, symbol, k - 1, (j - j0) << (k - 1));
        }
    }
    return true;
}

}  // namespace

bool buildLiteralTable(std::span<const std::uint16_t> frequencies, int states,
                       std::span<LiteralEntry> table) {
    return forEachFseState(
        frequencies, states, [&](int index, std::size_t symbol, int bits, int delta) {
            table[index] = {std::uint8_t(bits), std::uint8_t(symbol), std::int16_t(delta)};
        });
}

bool buildValueTable(std::span<const std::uint16_t> frequencies, int states,
                     std::span<const std::uint8_t> extraBits, std::span<const std::uint32_t> bases,
                     std::span<ValueEntry> table) {
    return forEachFseState(
        frequencies, states, [&](int index, std::size_t symbol, int bits, int delta) {
            table[index] = {std::uint8_t(bits + extraBits[symbol]), extraBits[symbol],
                            std::int16_t(delta), bases[symbol]};
        });
}

}  // namespace corvane::lzfse::format
