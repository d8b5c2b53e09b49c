/*
 * Turns colour text into colours of 16 bits a channel and back, holds fixed 16-colour tables, and
 * extends a base list of colours by 240 entries. Color::parse checks its text strictly and then
 * leaves the conversion to parseColor, which on its own puts up with malformed digits. Both
 * palette builders append a 6x6x6 cube and then 24 greys, in the same order, so 16 base colours
 * become 256. One takes the cube from fixed levels; the other mixes it from the first eight base
 * colours in CIELAB.
 */
#include "corvane/termloom/color.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace corvane::termloom {

// Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and 0x80 becomes
// 0x8080. Inputs above 255 are capped first, since their product would not fit in 16 bits.
Color Color::fromRgb8(std::uint16_t red8, std::uint16_t green8, std::uint16_t blue8) {
    auto widen = [](std::uint16_t v) {
        return static_cast<std::uint16_t>(std::min<std::uint16_t>(v, 255) * 257);
    };
    return {widen(red8), widen(green8), widen(blue8)};
}

// Four digits a channel lose nothing: parse reads this text back to the same colour.
std::string Color::formatAsXcolor() const {
    return fmt::format("rgb:{:04x}/{:04x}/{:04x}", red, green, blue);
}

const Color Color::defaultForeground{35389, 35389, 35389};
const Color Color::defaultBackground{0, 0, 0};

namespace {

// Splits each 0xRRGGBB value into channels and widens them by 257, so 0xCC0000 gets a red of
// 0xCCCC.
constexpr Palette16 palette(const std::array<std::uint32_t, 16>& rgb) {
    Palette16 out{};
    for (std::size_t i = 0; i < 16; ++i) {
        auto c = [&](int shift) {
            return static_cast<std::uint16_t>(((rgb[i] >> shift) & 0xFF) * 257);
        };
        out[i] = {c(16), c(8), c(0)};
    }
    return out;
}

int hexDigit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Widens a component given with `digits` hex digits to 16 bits, keeping the given digits as the
// most significant ones.
std::uint16_t widen(std::uint32_t v, int digits) {
    // The caller must pass the digit count the value was read with. Three digits are shifted up
    // and their top digit fills the gap, so 0xABC becomes 0xABCA; four digits already fill 16
    // bits.
    switch (digits) {
        case 1:
            return static_cast<std::uint16_t>(v * 0x1010);
        case 2:
            return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 255) * 257);
        case 3:
            return static_cast<std::uint16_t>((v << 4) | (v >> 8));
        default:
            return static_cast<std::uint16_t>(v);
    }
}

}  // namespace

const Palette16 paleColors =
    palette({0x2E3436, 0xCC0000, 0x4E9A06, 0xC4A000, 0x3465A4, 0x75507B, 0x06989A, 0xD3D7CF,
             0x555753, 0xEF2929, 0x8AE234, 0xFCE94F, 0x729FCF, 0xAD7FA8, 0x34E2E2, 0xEEEEEC});
const Palette16 vgaColors =
    palette({0x000000, 0xAA0000, 0x00AA00, 0xAA5500, 0x0000AA, 0xAA00AA, 0x00AAAA, 0xAAAAAA,
             0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF});
const Palette16 terminalAppColors =
    palette({0x000000, 0xC23621, 0x25BC24, 0xADAD27, 0x492EE1, 0xD338D3, 0x33BBC8, 0xCBCCCD,
             0x818383, 0xFC391F, 0x31E722, 0xEAEC23, 0x5833FF, 0xF935F8, 0x14F0F0, 0xE9EBEB});
const Palette16 xtermColors =
    palette({0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD, 0x00CDCD, 0xE5E5E5,
             0x7F7F7F, 0xFF0000, 0x00FF00, 0xFFFF00, 0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF});
const Palette16 defaultInstalledColors =
    palette({0x000000, 0x990001, 0x00A603, 0x999900, 0x0300B2, 0xB200B2, 0x00A5B2, 0xBFBFBF,
             0x8A898A, 0xE50001, 0x00D800, 0xE5E500, 0x0700FE, 0xE500E5, 0x00E5E5, 0xE5E5E5});

// Accepts "#" with 3, 6, 9 or 12 digits, or "rgb:" with three components of up to four digits
// each. Only the length of the "#" form is enforced; the digits themselves are not, so callers
// that need strict input go through parse.
std::optional<Color> Color::parseColor(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && bytes[0] == '#') {
        std::size_t digits = bytes.size() - 1;
        if (digits != 3 && digits != 6 && digits != 9 && digits != 12) return std::nullopt;
        std::size_t width = digits / 3;
        std::uint16_t components[3];
        for (std::size_t k = 0; k < 3; ++k) {
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < width; ++i) {
                int d = hexDigit(bytes[1 + k * width + i]);
                // A bad digit ends this component with the value read so far; the next one still
                // starts at its fixed offset.
                if (d < 0) break;
                value = value * 16 + static_cast<std::uint32_t>(d);
            }
            components[k] = widen(value, static_cast<int>(width));
        }
        return Color{components[0], components[1], components[2]};
    }
    constexpr std::string_view prefix = "rgb:";
    if (bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin())) {
        std::size_t position = prefix.size();
        std::uint32_t values[3] = {};
        int scale = 0;
        for (auto& value : values) {
            int digits = 0;
            while (position < bytes.size() && digits < 4) {
                int d = hexDigit(bytes[position]);
                if (d < 0) break;
                value = value * 16 + static_cast<std::uint32_t>(d);
                ++digits;
                ++position;
            }
            // Whatever byte stopped the digits is skipped, without checking that it is a slash.
            if (position < bytes.size()) ++position;  // the separator after the component
            // The longest component sets the scale for all three: in "rgb:8/ff/0" the scale is 2,
            // so 8 is read as 08 and widens to 0x0808.
            scale = std::max(scale, digits);
        }
        // Not one hex digit was found in the three components.
        if (scale == 0) return std::nullopt;
        return Color{widen(values[0], scale), widen(values[1], scale), widen(values[2], scale)};
    }
    return std::nullopt;
}

// Validates the whole text before handing it on, because parseColor would accept stray bytes and
// missing components.
std::optional<Color> Color::parse(std::string_view text) {
    auto allHex = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(),
                           [](char c) { return hexDigit(static_cast<std::uint8_t>(c)) >= 0; });
    };
    if (text.starts_with("#")) {
        std::string_view rest = text.substr(1);
        if ((rest.size() != 3 && rest.size() != 6 && rest.size() != 9 && rest.size() != 12) ||
            !allHex(rest))
            return std::nullopt;
    } else if (text.starts_with("rgb:")) {
        std::string_view rest = text.substr(4);
        int pieces = 0;
        while (true) {
            std::size_t slash = rest.find('/');
            std::string_view piece = rest.substr(0, slash);
            // An empty piece also catches a trailing slash, since the loop goes round once more
            // with nothing left.
            if (piece.empty() || piece.size() > 4 || !allHex(piece)) return std::nullopt;
            ++pieces;
            if (slash == std::string_view::npos) break;
            rest = rest.substr(slash + 1);
        }
        if (pieces != 3) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return parseColor({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The cube counts n in base 6 with red as the slowest digit: n = 100 is 2, 4, 4, giving levels
// 135, 215, 215. After 16 base colours that entry sits at index 116.
std::vector<Color> generateXtermPalette(const std::vector<Color>& initialColors) {
    static constexpr std::uint16_t levels[6] = {0, 95, 135, 175, 215, 255};
    std::vector<Color> out = initialColors;
    out.reserve(initialColors.size() + 240);
    for (int n = 0; n < 216; ++n)
        out.push_back(Color::fromRgb8(levels[n / 36 % 6], levels[n / 6 % 6], levels[n % 6]));
    // The greys run from 8 to 238 in steps of 10, so pure black and white are left to the cube.
    for (int j = 0; j < 24; ++j) {
        auto grey = static_cast<std::uint16_t>(8 + 10 * j);
        out.push_back(Color::fromRgb8(grey, grey, grey));
    }
    return out;
}

namespace {

// A colour in CIELAB, where equal steps look roughly equal to the eye, so blends between two
// colours progress evenly. Conversion goes through linear sRGB and XYZ, scaled to the D65 white
// point.
struct LabColor {
    double l = 0;
    double a = 0;
    double b = 0;

    static LabColor fromColor(const Color& color) {
        auto linear = [](std::uint16_t c) {
            // Rounds to the nearest 8-bit level first, so the low byte of a 16-bit channel barely
            // matters here.
            double q = std::min(255.0, std::round(c / 65535.0 * 255.0));
            double s = q / 255.0;
            return s > 0.04045 ? std::pow((s + 0.055) / 1.055, 2.4) : s / 12.92;
        };
        double lr = linear(color.red), lg = linear(color.green), lb = linear(color.blue);
        double x = (0.4124564 * lr + 0.3575761 * lg + 0.1804375 * lb) / 0.95047;
        double y = 0.2126729 * lr + 0.7151522 * lg + 0.072175 * lb;
        double z = (0.0193339 * lr + 0.119192 * lg + 0.9503041 * lb) / 1.08883;
        auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
        double fx = f(x), fy = f(y), fz = f(z);
        return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
    }

    Color toColor() const {
        double fy = (l + 16) / 116;
        double fx = a / 500 + fy;
        double fz = fy - b / 200;
        // Undoes f from fromColor; the cube is compared with the same threshold, so both
        // directions switch between curve and line at the same place.
        auto inverse = [](double t) {
            double t3 = t * t * t;
            return t3 > 0.008856 ? t3 : (t - 16.0 / 116.0) / 7.787;
        };
        double x = inverse(fx) * 0.95047, y = inverse(fy), z = inverse(fz) * 1.08883;
        double lr = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
        double lg = -0.969266 * x + 1.8760108 * y + 0.041556 * z;
        double lb = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
        auto channel = [](double u) {
            double v = u > 0.0031308 ? 1.055 * std::pow(u, 1 / 2.4) - 0.055 : 12.92 * u;
            // A blend in CIELAB can fall outside what sRGB can show, so the channel is cut to its
            // range before rounding. The later cap at 255 is needed because 1.0 gives 255.5.
            v = std::clamp(v, 0.0, 1.0);
            return static_cast<std::uint16_t>(std::min(255.0, v * 255 + 0.5));
        };
        return Color::fromRgb8(channel(lr), channel(lg), channel(lb));
    }

    LabColor lerp(const LabColor& to, double t) const {
        return {l + t * (to.l - l), a + t * (to.a - a), b + t * (to.b - b)};
    }
};

}  // namespace

// Uses the first eight base colours as the corners of the cube, with the background and
// foreground, when given, in place of corners 0 and 7. With fewer than eight it falls back to the
// fixed levels. The base colours themselves are copied to the result unchanged.
std::vector<Color> generateBase16LabPalette(const std::vector<Color>& initialColors,
                                            std::optional<Color> backgroundColor,
                                            std::optional<Color> foregroundColor, bool harmonious) {
    if (initialColors.size() < 8) return generateXtermPalette(initialColors);
    LabColor c[8];
    for (int i = 0; i < 8; ++i)
        c[i] = LabColor::fromColor(initialColors[static_cast<std::size_t>(i)]);
    if (backgroundColor) c[0] = LabColor::fromColor(*backgroundColor);
    if (foregroundColor) c[7] = LabColor::fromColor(*foregroundColor);
    // On a light background the ends are swapped so that the cube and greys still run from dark to
    // light; harmonious keeps them running from background to foreground.
    if (!harmonious && c[7].l < c[0].l) std::swap(c[0], c[7]);

    std::vector<Color> out = initialColors;
    out.reserve(initialColors.size() + 240);
    for (int r = 0; r < 6; ++r) {
        for (int g = 0; g < 6; ++g) {
            for (int b = 0; b < 6; ++b) {
                double R = r / 5.0, G = g / 5.0, B = b / 5.0;
                // Trilinear blend: red picks between corners whose numbers differ by 1, green by
                // 2, blue by 4. So r = 5 alone gives c[1], g = 5 alone c[2], b = 5 alone c[4], and
                // all three c[7].
                LabColor e0 = c[0].lerp(c[1], R), e1 = c[2].lerp(c[3], R);
                LabColor e2 = c[4].lerp(c[5], R), e3 = c[6].lerp(c[7], R);
                LabColor f0 = e0.lerp(e1, G), f1 = e2.lerp(e3, G);
                out.push_back(f0.lerp(f1, B).toColor());
            }
        }
    }
    // Steps of 1/25 from 1/25 to 24/25 leave out both ends, which the cube already holds at its
    // first and last entries.
    for (int i = 1; i <= 24; ++i)
        out.push_back(c[0].lerp(c[7], i / 25.0).toColor());
    return out;
}

}  // namespace corvane::termloom
