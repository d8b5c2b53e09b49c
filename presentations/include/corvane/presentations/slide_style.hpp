// The one value through which the slide views get their fonts, colours and scale: a deck's theme
// and the unit, the output points per point of the base slide.
#pragma once

#include <string>
#include <string_view>

#include "corvane/core/presentation_theme.hpp"

namespace corvane::presentations {

// An sRGB colour with its opacity, each from 0 to 1.
struct SlideColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;
    bool operator==(const SlideColor&) const = default;
};

// A font of an absolute size in points, one Cairo unit each.
struct SlideFont {
    std::string family;  // "DejaVu Sans", "DejaVu Serif" or "DejaVu Sans Mono"
    int weight = 400;    // the CSS scale: 300 light to 700 bold
    double size = 0;
    bool operator==(const SlideFont&) const = default;
};

struct SlideStyle {
    core::PresentationTheme theme;
    double unit = 1;

    // The technical theme at unit 1, built once.
    static const SlideStyle& standard();

    // The theme font at `scale` times its size times the unit, with its weight and design.
    SlideFont font(const core::PresentationTheme::Font& entry, double scale) const;

    // The colour a text names: "#" trimmed from both ends, then exactly six hexadecimal digits;
    // anything else gives `primary` (the caller's foreground: a window's text colour, black
    // where there is no window).
    static SlideColor color(std::string_view text, SlideColor primary = {});
};

}  // namespace corvane::presentations
