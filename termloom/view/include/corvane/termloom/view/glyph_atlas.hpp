// A glyph atlas: one square GL texture into which glyph images are packed on shelves, with a
// byte-for-byte mirror in memory so that growth keeps the packed glyphs without reading the
// texture back. The renderer keeps a coverage atlas (one byte a pixel) and a colour atlas
// (premultiplied BGRA).
#pragma once

#include "corvane/termloom/view/gl_functions.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::termloom::view {

enum class GlyphAtlasFormat { grayscale, bgra };

// The name a format goes by in the log.
std::string_view logName(GlyphAtlasFormat format);

// Which of the renderer's two atlases holds a cached glyph.
enum class GlyphAtlasKind { grayscale, color };

// A glyph's own pixels in the atlas; its one-pixel border lies outside.
struct AtlasRegion {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const AtlasRegion&) const = default;
};

// A rasterised glyph: premultiplied B, G, R, A bytes, top row first, stride width × 4.
struct GlyphBitmap {
    int width = 0;
    int height = 0;
    // The floored minimum corner of the glyph's bounding box, in pixels, y upward.
    int bearingX = 0;
    int bearingY = 0;
    std::vector<std::uint8_t> pixels;
    bool isColor = false;
};

class GlyphAtlas {
  public:
    // Nothing when the texture cannot be made. The side is `size` limited to `maxSize`, at least
    // 256; the kept maximum is never below the side.
    static std::unique_ptr<GlyphAtlas> create(const GlFunctions& gl, int size, int maxSize,
                                              GlyphAtlasFormat format);
    ~GlyphAtlas();
    GlyphAtlas(const GlyphAtlas&) = delete;
    GlyphAtlas& operator=(const GlyphAtlas&) = delete;

    // Room for a glyph of `width` × `height` pixels, growing the atlas or, at its largest,
    // emptying it (didReset() then tells that every earlier region is void). Read size() before
    // the call: when it changed, regions stay valid but normalised coordinates do not.
    std::optional<AtlasRegion> ensureRegion(int width, int height);

    // Copies a bitmap's top-row-first B, G, R, A pixels into a region ensureRegion() gave for the
    // same size, bottom row first, with a border copied from the glyph's edges, and uploads that
    // rectangle. A size other than the region's does nothing.
    void write(const AtlasRegion& region, const std::uint8_t* pixels, int width, int height);

    // The largest side for a new atlas: TERMLOOM_ATLAS_MAX when it is a decimal integer (at
    // least 256, at most 16384 on a GPU whose textures reach that side, 8192 otherwise), else
    // 8192 for coverage and 4096 for colour.
    static int recommendedMaxSize(const GlFunctions& gl, GlyphAtlasFormat format);

    GlyphAtlasFormat format() const { return format_; }
    int bytesPerPixel() const { return bytesPerPixel_; }
    int maxSize() const { return maxSize_; }
    int size() const { return size_; }
    GLuint texture() const { return texture_; }
    const std::vector<std::uint8_t>& data() const { return data_; }
    bool didReset() const { return didReset_; }
    // While frozen, a full atlas neither grows nor resets (the frame builder's last pass).
    bool frozen() const { return frozen_; }
    void setFrozen(bool frozen) { frozen_ = frozen; }

  private:
    GlyphAtlas(const GlFunctions& gl, GlyphAtlasFormat format, int size, int maxSize,
               GLuint texture);
    std::optional<AtlasRegion> reserve(int width, int height);
    void grow(int newSize);
    void reset();
    GLuint makeTexture(int side) const;
    void upload(int x0, int y0, int x1, int y1) const;

    const GlFunctions& gl_;
    GlyphAtlasFormat format_;
    int bytesPerPixel_;
    int maxSize_;
    int size_;
    GLuint texture_;
    std::vector<std::uint8_t> data_;
    int nextX_ = 0;
    int nextY_ = 0;
    int rowHeight_ = 0;
    bool didReset_ = false;
    bool frozen_ = false;
    bool loggedFrozenMiss_ = false;
    bool loggedResetOverflow_ = false;
};

}  // namespace corvane::termloom::view
