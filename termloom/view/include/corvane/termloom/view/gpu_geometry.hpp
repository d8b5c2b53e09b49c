// Pure geometry of the GPU renderer: image quads, clipping to a row's rectangle, underline
// shapes, colours as floats, and the cheap content signature of a Kitty image. Lengths are
// drawable pixels with y upward unless said otherwise.
#pragma once

#include "corvane/termloom/buffer_line.hpp"
#include "corvane/termloom/cell.hpp"
#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/view/gpu_records.hpp"

#include <QColor>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::termloom::view {

using RenderLineMode = BufferLine::RenderLineMode;

// A rectangle by its minimum and maximum corners (pixels, points or texture coordinates).
struct Rect {
    float minX = 0;
    float minY = 0;
    float maxX = 0;
    float maxY = 0;
    bool operator==(const Rect&) const = default;
};

// x doubles on every line but a single-width one.
float horizontalTransform(float x, RenderLineMode mode);
// On double-height lines y moves away from `pivotY` (the row's top edge for the top half, its
// bottom edge for the bottom half) twice as far.
float verticalTransform(float y, RenderLineMode mode, float pivotY);

// The six white vertices of an image: `points` in points (bottom-left origin) times `scale`,
// transformed for the line mode, cut to `clip` with the texture rectangle `uv` cut in
// proportion. Nothing when a clipped image has no area.
std::optional<ImageDraw> imageDraw(GLuint texture, Rect points, Rect uv, RenderLineMode mode,
                                   std::optional<Rect> clip, float pivotY, float scale);

// A pixel rectangle and its texture rectangle cut to `clip`; without a clip both unchanged.
std::optional<std::pair<Rect, Rect>> clipRect(Rect pixels, Rect texture, std::optional<Rect> clip);
// A pixel rectangle cut to `clip`; without a clip unchanged.
std::optional<Rect> clipRect(Rect pixels, std::optional<Rect> clip);

// The two triangles of a textured quad, corners in the order the text program draws them.
std::array<GlyphVertex, 6> quadVertices(const Rect& pixels, const Rect& texture, Float4 color);

// Appends the rectangles of one underline from x0 to x1 around yCenter. Dotted and dashed
// lines and the curly staircase work in units of max(thickness, patternScale).
void appendUnderlineSegments(float x0, float x1, float yCenter, float thickness, Float4 color,
                             UnderlineStyle style, float patternScale, RenderLineMode mode,
                             std::optional<Rect> clip, float pivotY,
                             std::vector<ColorCell>& output);

// Straight red, green, blue, alpha.
Float4 colorToSIMD(const QColor& color);

// FNV-1a of the first min(limit, size) bytes; 0 for none.
std::uint32_t hashBytes(ByteView bytes, std::size_t limit);

// Tells whether an image id now holds other pixels: the kind (1 PNG, 2 RGBA), the RGBA size,
// the length, the hash of the first 64 bytes and the store's serial, which changes with every
// transmission however alike two images are.
struct KittyImageSignature {
    int kind = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::size_t byteCount = 0;
    std::uint32_t headHash = 0;
    std::uint64_t storeSerial = 0;
    bool operator==(const KittyImageSignature&) const = default;
};
KittyImageSignature kittySignature(const KittyGraphicsImage& image);

}  // namespace corvane::termloom::view
