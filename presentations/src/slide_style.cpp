#include "corvane/presentations/slide_style.hpp"

#include <charconv>
#include <cstdint>

namespace corvane::presentations {

const SlideStyle& SlideStyle::standard() {
    static const SlideStyle style{core::PresentationTheme::technical(), 1};
    return style;
}

SlideFont SlideStyle::font(const core::PresentationTheme::Font& entry, double scale) const {
    SlideFont font;
    font.size = entry.size * scale * unit;
    // Weights to the CSS scale, each drawn by the nearest DejaVu face.
    const std::string weight = entry.weight.value_or("");
    font.weight = weight == "bold"       ? 700
                  : weight == "semibold" ? 600
                  : weight == "medium"   ? 500
                  : weight == "light"    ? 300
                                         : 400;
    // No rounded face is packaged: rounded draws like the default.
    const std::string design = entry.design.value_or("");
    font.family = design == "serif"        ? "DejaVu Serif"
                  : design == "monospaced" ? "DejaVu Sans Mono"
                                           : "DejaVu Sans";
    return font;
}

SlideColor SlideStyle::color(std::string_view text, SlideColor primary) {
    while (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '#')
        text.remove_suffix(1);
    if (text.size() != 6) return primary;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars takes no sign and no "0x", so six characters read whole are six digits.
    if (error != std::errc() || end != text.data() + text.size()) return primary;
    return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0,
            1};
}

}  // namespace corvane::presentations
