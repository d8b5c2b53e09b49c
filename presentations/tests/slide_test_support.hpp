// What the slide tests share: fonts pinned to DejaVu, drawing a node tree into pixels, reading
// the pixels back, and PDF and PNG files made for the cases.
#pragma once

#include <cairo.h>

#include <memory>
#include <optional>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations::testing {

// An ARGB32 surface, transparent until painted.
struct Pixels {
    std::shared_ptr<cairo_surface_t> surface;
    int width() const { return cairo_image_surface_get_width(surface.get()); }
    int height() const { return cairo_image_surface_get_height(surface.get()); }
    // The pixel's premultiplied word (alpha in the top byte).
    std::uint32_t at(int x, int y) const;
    double alpha(int x, int y) const { return (at(x, y) >> 24) / 255.0; }
};
Pixels blankPixels(int width, int height);
// The tree laid out for the proposal, painted into a surface of its size rounded up.
Pixels paint(SlideNode& node, SlideProposal proposal);

// The smallest rectangle holding every pixel whose alpha is above `threshold` within the area;
// none when the area holds none.
std::optional<Rect> inkedBounds(const Pixels& pixels, double threshold = 0.2);

// One-page PDFs: made with Cairo's PDF surface, the page painted by `paint`.
Bytes cairoPdf(double width, double height, void (*paint)(cairo_t*));
// A PDF written by hand with the given page dictionary entries and content stream.
Bytes handPdf(const std::string& pageEntries, const std::string& content);
// The pixels of a PNG file's bytes (a surface in an error state when they do not decode).
Pixels readPng(const Bytes& bytes);
// The PNG file's bytes of the pixels.
Bytes pngBytes(const Pixels& pixels);
// A PNG of a width × height surface filled with one opaque colour.
Bytes pngOf(int width, int height, std::uint32_t rgb);

}  // namespace corvane::presentations::testing
