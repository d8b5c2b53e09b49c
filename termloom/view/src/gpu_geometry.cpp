/*
 * Turns terminal rectangles, underlines, colours and images into vertex and cell records, making
 * no GL calls of its own. Shapes pass through the line-mode transforms, which double them for wide
 * or tall lines, and are then cut to an optional clip; what the clip leaves without area yields
 * nothing. Textured quads keep their texture coordinates in step with the cut edges. The signature
 * helpers at the end let a cache tell whether a stored image has changed.
 */
#include "corvane/termloom/view/gpu_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane::termloom::view {
namespace {

bool hasArea(const Rect& rect) {
    return rect.maxX > rect.minX && rect.maxY > rect.minY;
}

// Rectangles that do not overlap come back inverted: x ranges 0 to 4 and 6 to 9 give minX 6 and
// maxX 4. Callers leave it to hasArea to reject that.
Rect intersection(const Rect& a, const Rect& b) {
    return {std::max(a.minX, b.minX), std::max(a.minY, b.minY), std::min(a.maxX, b.maxX),
            std::min(a.maxY, b.maxY)};
}

// The texture coordinate of `edge` between the unclipped edges low and high.
float cut(float t0, float t1, float edge, float low, float high) {
    // Linear, so t0 may exceed t1. With t from 0 to 0.5 over edges 10 to 20, edge 15 gives 0.25.
    // high must differ from low.
    return t0 + (t1 - t0) * (edge - low) / (high - low);
}

std::pair<Rect, Rect> clipped(const Rect& pixels, const Rect& texture, const Rect& clip) {
    const Rect inside = intersection(pixels, clip);
    const Rect cutTexture{cut(texture.minX, texture.maxX, inside.minX, pixels.minX, pixels.maxX),
                          cut(texture.minY, texture.maxY, inside.minY, pixels.minY, pixels.maxY),
                          cut(texture.minX, texture.maxX, inside.maxX, pixels.minX, pixels.maxX),
                          cut(texture.minY, texture.maxY, inside.maxY, pixels.minY, pixels.maxY)};
    return {inside, cutTexture};
}

bool doubledHeight(RenderLineMode mode) {
    return mode == RenderLineMode::doubledTop || mode == RenderLineMode::doubledDown;
}

}  // namespace

// Scales about x = 0; any mode but single is twice as wide.
float horizontalTransform(float x, RenderLineMode mode) {
    return mode == RenderLineMode::single ? x : 2 * x;
}

// pivotY is the height that stays put: with pivot 100, y 90 moves to 80 and y 110 to 120.
float verticalTransform(float y, RenderLineMode mode, float pivotY) {
    return doubledHeight(mode) ? pivotY + (y - pivotY) * 2 : y;
}

std::optional<std::pair<Rect, Rect>> clipRect(Rect pixels, Rect texture, std::optional<Rect> clip) {
    // Without a clip the pair passes through unchecked, even when it has no area.
    if (!clip) return std::pair{pixels, texture};
    // Must come before clipped, whose texture cut divides by the width and height of pixels.
    if (!hasArea(pixels)) return std::nullopt;
    auto result = clipped(pixels, texture, *clip);
    if (!hasArea(result.first)) return std::nullopt;
    return result;
}

std::optional<Rect> clipRect(Rect pixels, std::optional<Rect> clip) {
    if (!clip) return pixels;
    const Rect inside = intersection(pixels, *clip);
    if (!hasArea(inside)) return std::nullopt;
    return inside;
}

// Both triangles run counter-clockwise with y upward, in the same corner order as the corners
// table of the cell shaders.
std::array<GlyphVertex, 6> quadVertices(const Rect& pixels, const Rect& texture, Float4 color) {
    auto vertex = [&](bool maxX, bool maxY) {
        return GlyphVertex{{maxX ? pixels.maxX : pixels.minX, maxY ? pixels.maxY : pixels.minY},
                           {maxX ? texture.maxX : texture.minX, maxY ? texture.maxY : texture.minY},
                           color};
    };
    return {vertex(false, false), vertex(true, false), vertex(false, true),
            vertex(true, false),  vertex(true, true),  vertex(false, true)};
}

// Points are scaled before the line mode is applied, so clip and pivotY are in scaled pixels.
std::optional<ImageDraw> imageDraw(GLuint texture, Rect points, Rect uv, RenderLineMode mode,
                                   std::optional<Rect> clip, float pivotY, float scale) {
    const float x0 = horizontalTransform(scale * points.minX, mode);
    const float x1 = horizontalTransform(scale * points.maxX, mode);
    const float y0 = verticalTransform(scale * points.minY, mode, pivotY);
    const float y1 = verticalTransform(scale * points.maxY, mode, pivotY);
    // clipRect needs ordered edges; uv is matched to them after sorting.
    const Rect pixels{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
    const auto quad = clipRect(pixels, uv, clip);
    if (!quad) return std::nullopt;
    const auto vertices = quadVertices(quad->first, quad->second, Float4{1, 1, 1, 1});
    return ImageDraw{texture, {vertices.begin(), vertices.end()}};
}

// x0, x1 and yCenter are given before the line-mode transform, which segment and band apply, so
// dash patterns stretch with a doubled line.
void appendUnderlineSegments(float x0, float x1, float yCenter, float thickness, Float4 color,
                             UnderlineStyle style, float patternScale, RenderLineMode mode,
                             std::optional<Rect> clip, float pivotY,
                             std::vector<ColorCell>& output) {
    const float half = thickness / 2;
    // The band from centre - half to centre + half, transformed and clipped; nothing when empty.
    auto band = [&](float centre) -> std::optional<std::pair<float, float>> {
        const float a = verticalTransform(centre - half, mode, pivotY);
        const float b = verticalTransform(centre + half, mode, pivotY);
        float bottom = std::min(a, b);
        float top = std::max(a, b);
        if (clip) {
            bottom = std::max(bottom, clip->minY);
            top = std::min(top, clip->maxY);
        }
        if (top <= bottom) return std::nullopt;
        return std::pair{bottom, top};
    };
    auto segment = [&](float xa, float xb, float centre) {
        const auto rows = band(centre);
        const float a = horizontalTransform(xa, mode);
        const float b = horizontalTransform(xb, mode);
        float left = std::min(a, b);
        float right = std::max(a, b);
        if (clip) {
            left = std::max(left, clip->minX);
            right = std::min(right, clip->maxX);
        }
        if (!rows || right <= left) return;
        output.push_back({{left, rows->first}, {right - left, rows->second - rows->first}, color});
    };
    // Keeps the pattern from becoming finer than the stroke. It must be above zero, since the
    // loops below advance by multiples of it.
    const float unit = std::max(thickness, patternScale);
    switch (style) {
        case UnderlineStyle::none:
            return;
        case UnderlineStyle::single:
        case UnderlineStyle::double_:
            segment(x0, x1, yCenter);
            return;
        case UnderlineStyle::dotted:
        case UnderlineStyle::dashed: {
            const float dash = style == UnderlineStyle::dotted ? unit : 2 * unit;
            // With unit 2, dots are 2 wide every 6 and dashes 4 wide every 8.
            const float period = dash + 2 * unit;
            for (int i = 0; x0 + i * period < x1; ++i) {
                const float start = x0 + i * period;
                segment(start, std::min(start + dash, x1), yCenter);
            }
            return;
        }
        case UnderlineStyle::curly: {
            const float wavelength = 4 * unit;
            for (int i = 0; x0 + i * unit < x1; ++i) {
                const float start = x0 + i * unit;
                // Four steps make a wave, so the raise runs 0, unit, 0, -unit and repeats as a
                // stair of flat pieces.
                const float raise =
                    unit * std::sin(2 * std::numbers::pi_v<float> * (start - x0) / wavelength);
                segment(start, std::min(start + unit, x1), yCenter + raise);
            }
            return;
        }
    }
}

Float4 colorToSIMD(const QColor& color) {
    const QColor rgb = color.toRgb();
    const QColor& source = rgb.isValid() ? rgb : color;
    return {static_cast<float>(source.redF()), static_cast<float>(source.greenF()),
            static_cast<float>(source.blueF()), static_cast<float>(source.alphaF())};
}

// Only the first limit bytes count, and empty input gives 0. The multiply wraps modulo 2^32, which
// is defined for unsigned values.
std::uint32_t hashBytes(ByteView bytes, std::size_t limit) {
    const std::size_t count = std::min(limit, bytes.size());
    if (count == 0) return 0;
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= static_cast<std::uint8_t>(bytes[i]);
        hash *= 16777619u;
    }
    return hash;
}

// Covers kind, length, a hash of the first 64 bytes and storeSerial, so a change further in at
// equal length shows only through storeSerial. A PNG leaves width and height at their defaults, as
// nothing is decoded here.
KittyImageSignature kittySignature(const KittyGraphicsImage& image) {
    KittyImageSignature signature;
    signature.storeSerial = image.storeSerial;
    if (const auto* png = std::get_if<KittyPngPayload>(&image.payload)) {
        signature.kind = 1;
        signature.byteCount = png->bytes.size();
        signature.headHash = hashBytes(png->bytes, 64);
    } else {
        const auto& rgba = std::get<KittyRgbaPayload>(image.payload);
        signature.kind = 2;
        signature.width = rgba.width;
        signature.height = rgba.height;
        signature.byteCount = rgba.bytes.size();
        signature.headHash = hashBytes(rgba.bytes, 64);
    }
    return signature;
}

}  // namespace corvane::termloom::view
