// The part of showing an inline image that does not depend on a drawing toolkit: sizing the
// image against the cell grid from its two size requests, cutting it into one strip per text
// row that a caller's factory draws, attaching the strips to the buffer lines with a line feed
// after each, recording a Kitty placement, and placing the cursor afterwards. A view calls it
// from the delegate's createImage and createImageFromBitmap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/osc_commands.hpp"

namespace corvane::termloom {

class Terminal;

// The view's measures, in points; the backing scale turns points into device pixels.
struct ImageStripGeometry {
    double cellWidth = 0;
    double cellHeight = 0;
    double frameWidth = 0;
    double frameHeight = 0;
    double backingScale = 1;
};

// The image as the toolkit sees it: its size in points, and the pixel size of its first
// representation with both sides above 0, when it has one.
struct ImageStripSource {
    double width = 0;
    double height = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> pixelSize;
};

struct ImageStripLayout {
    double width = 0;  // laid-out size in points
    double height = 0;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    // Both requests were given with the aspect ratio kept: the image is first scaled to fit
    // width × height, to this size.
    std::optional<std::pair<double, double>> scaledTo;
};

// Sizes an image; `hasKittyContext` says whether a Kitty placement is being made.
ImageStripLayout layoutImageStrips(const ImageStripSource& source, ImageSizeRequest width,
                                   ImageSizeRequest height, bool preserveAspectRatio,
                                   const ImageStripGeometry& geometry, bool hasKittyContext);

// One strip to draw: the slice of the (possibly scaled) image with its origin at the bottom
// left, to be drawn into a strip of `width` × `height` points.
struct ImageStripRequest {
    std::int64_t index = 0;  // 0 = top strip
    double sourceX = 0;
    double sourceY = 0;
    double sourceWidth = 0;
    double sourceHeight = 0;
    double width = 0;
    double height = 0;
};
// Makes one strip; none skips it (the line feed still happens). While a Kitty placement is
// made, the strip must be a KittyPlacementImage.
using ImageStripFactory =
    std::function<std::shared_ptr<TerminalImage>(const ImageStripRequest& request)>;

// Attaches the strips at the cursor, one per row, and records the Kitty placement when the
// terminal's placement context names an image and a placement.
void insertImageStrips(Terminal& terminal, const ImageStripSource& source,
                       const ImageStripLayout& layout, const ImageStripGeometry& geometry,
                       const ImageStripFactory& makeStrip);

// The size requests of a decoded bitmap: the Kitty placement's while one is made; otherwise
// the view's width when the bitmap is wider than the view, else its own size.
struct ImageStripRequests {
    ImageSizeRequest width;
    ImageSizeRequest height;
    bool preserveAspectRatio = true;
};
ImageStripRequests bitmapStripRequests(const Terminal& terminal, std::int64_t bitmapWidth,
                                       const ImageStripGeometry& geometry);

// The largest rectangle of the image's proportions centred in `rect` (x, y, width, height);
// `rect` itself when a side of either is not above 0.
struct ImageStripRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ImageStripRect&) const = default;
};
ImageStripRect kittyAspectFitRect(double imageWidth, double imageHeight, ImageStripRect rect);

}  // namespace corvane::termloom
