// The SVG of a D2 drawing as the service hands it to rsvg-convert. librsvg draws every element
// that has a mask or a filter through an image of the whole picture's size, and a PDF keeps each
// such image: D2's label mask, which every connection names, costs one image of the diagram's
// size per connection (a 200-shape diagram 8652 × 574 pixels wide asks for 4 GB and 27 s), and
// shadows, 3D borders and link icons cost one each. So the service converts this SVG instead:
//
// - the label mask (a white rectangle with black rectangles where labels sit) becomes the clip
//   path of the same area, which librsvg and the PDF keep as a path;
// - every text class names the installed family D2 measured it with, since librsvg knows none of
//   the families D2 embeds;
// - when the remaining masks and filters would need more than `effectImageBytes` of images, they
//   are left out, and the shapes are drawn without their shadows and 3D border masks rather than
//   not at all.
//
// The SVG kept for the caller is D2's own; only the conversion reads this one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::service {

// The images that masks and filters may take at most before they are left out.
inline constexpr std::uint64_t effectImageBytes = 256ull << 20;

// What changes between D2's SVG and the one converted; it changes whenever the rewriting does, so
// drawings cached before are drawn anew.
std::string_view drawingSvgVersion();

// `svg` rewritten for conversion as above; an SVG that is not D2's shape is answered unchanged but
// for the label styles.
std::string svgForConversion(std::string_view svg);

}  // namespace corvane::service
