// Colour mixing. This file is compiled with -ffp-contract=off (core/CMakeLists.txt): each product
// is rounded on its own, never fused into a multiply-add, so a mix gives the same digits on every
// machine.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "corvane/core/presentation_theme.hpp"

namespace corvane::core {
namespace {

std::optional<int> hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// The red, green and blue channels of a colour text: number signs trimmed at both ends, then
// three digits (each doubled) or six; as an unsigned hexadecimal number, "+" may stand for the
// first digit and "-" too when the number is zero.
std::optional<std::array<int, 3>> colorChannels(std::string_view color) {
    while (!color.empty() && color.front() == '#')
        color.remove_prefix(1);
    while (!color.empty() && color.back() == '#')
        color.remove_suffix(1);
    std::string digits(color);
    if (digits.size() == 3)
        digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
    if (digits.size() != 6) return std::nullopt;
    bool negative = false;
    std::size_t first = 0;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        first = 1;
    }
    std::uint32_t value = 0;
    for (std::size_t i = first; i < digits.size(); ++i) {
        std::optional<int> digit = hexDigitValue(digits[i]);
        if (!digit) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(*digit);
    }
    if (negative && value != 0) return std::nullopt;
    return std::array<int, 3>{static_cast<int>((value >> 16) & 0xFF),
                              static_cast<int>((value >> 8) & 0xFF),
                              static_cast<int>(value & 0xFF)};
}

}  // namespace

std::string PresentationTheme::mix(std::string_view first, std::string_view second, double amount) {
    std::optional<std::array<int, 3>> a = colorChannels(first);
    std::optional<std::array<int, 3>> b = colorChannels(second);
    if (!a || !b) return std::string(first);
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string out = "#";
    for (std::size_t i = 0; i < 3; ++i) {
        const double mixed = amount * (*a)[i] + (1 - amount) * (*b)[i];
        // An amount outside 0 to 1 would leave the channel's range.
        const double rounded = std::isnan(mixed) ? 0 : std::round(mixed);
        const int channel = rounded < 0 ? 0 : rounded > 255 ? 255 : static_cast<int>(rounded);
        out += hexDigits[channel >> 4];
        out += hexDigits[channel & 0xF];
    }
    return out;
}

}  // namespace corvane::core
