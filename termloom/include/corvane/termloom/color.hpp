// Colours with 16-bit components, the built-in 16-colour palettes, the generators that extend 16
// base colours to the 256-colour table, and the two texts of a colour that colour-setting and
// colour-query sequences use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"

namespace corvane::termloom {

struct Color {
    std::uint16_t red = 0;
    std::uint16_t green = 0;
    std::uint16_t blue = 0;

    // Each 8-bit argument is limited to 255 and stored as value x 257 (0xAB becomes 0xABAB).
    static Color fromRgb8(std::uint16_t red8, std::uint16_t green8, std::uint16_t blue8);

    // "rgb:rrrr/gggg/bbbb" in lower-case hexadecimal.
    std::string formatAsXcolor() const;
    std::string formatted() const { return formatAsXcolor(); }

    // Strict: "#" with 3, 6, 9 or 12 hex digits, or "rgb:" with three pieces of 1-4 hex digits.
    static std::optional<Color> parse(std::string_view text);
    // Lenient, on the raw parameter bytes of a colour sequence.
    static std::optional<Color> parseColor(std::span<const std::uint8_t> bytes);

    static const Color defaultForeground;  // 0x8A3D in every component
    static const Color defaultBackground;  // black

    bool operator==(const Color&) const = default;
    static constexpr auto jsonFields() {
        using S = Color;
        return std::tuple{json::field("red", &S::red), json::field("green", &S::green),
                          json::field("blue", &S::blue)};
    }
};

using Palette16 = std::array<Color, 16>;
extern const Palette16 paleColors;
extern const Palette16 vgaColors;
extern const Palette16 terminalAppColors;
extern const Palette16 xtermColors;
extern const Palette16 defaultInstalledColors;

// How colours 16-255 are made from the base colours.
enum class Ansi256PaletteStrategy : std::uint8_t { xterm, base16Lab, base16LabHarmonious };

template <>
struct CaseNames<Ansi256PaletteStrategy> {
    static constexpr std::array<std::pair<Ansi256PaletteStrategy, std::string_view>, 3> values{
        {{Ansi256PaletteStrategy::xterm, "xterm"},
         {Ansi256PaletteStrategy::base16Lab, "base16Lab"},
         {Ansi256PaletteStrategy::base16LabHarmonious, "base16LabHarmonious"}}};
};

// The given colours followed by the 216-colour cube and the 24 greys of xterm.
std::vector<Color> generateXtermPalette(const std::vector<Color>& initialColors);
// The given colours followed by 240 colours interpolated in CIE L*a*b* from the first eight;
// the xterm table when fewer than eight are given.
std::vector<Color> generateBase16LabPalette(const std::vector<Color>& initialColors,
                                            std::optional<Color> backgroundColor,
                                            std::optional<Color> foregroundColor, bool harmonious);

}  // namespace corvane::termloom
