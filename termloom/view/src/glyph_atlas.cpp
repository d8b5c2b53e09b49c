/*
 * Packs glyph bitmaps into a square texture and keeps a copy of its texels in data_, from which
 * uploads and growth are served. A caller gets a place from ensureRegion, checks whether the atlas
 * was reset or changed size, and then passes the region to write. A full atlas grows up to
 * maxSize_ and after that starts over empty, which voids the regions given out before; a frozen
 * one refuses instead. Growth keeps texel positions but changes the texture's name and size, so
 * coordinates divided by the old size no longer hold.
 */
#include "corvane/termloom/view/glyph_atlas.hpp"

#include "corvane/platform/log.hpp"
#include "metal_atlas_log.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvane::termloom::view {

const log::Logger& atlasLog() {
    static const log::Logger instance("net.halberk.corvane", "MetalAtlas");
    return instance;
}

namespace {

constexpr int minimumSide = 256;

// A decimal integer with an optional sign and nothing else, without overflow.
std::optional<long long> decimalInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // The sign is taken off here because from_chars does not accept a plus. "+512" gives 512; "-",
    // "12px" and a number too large for long long give nothing.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

std::string_view logName(GlyphAtlasFormat format) {
    return format == GlyphAtlasFormat::grayscale ? "grayscale" : "bgra";
}

std::unique_ptr<GlyphAtlas> GlyphAtlas::create(const GlFunctions& gl, int size, int maxSize,
                                               GlyphAtlasFormat format) {
    // The minimum side wins over a smaller maximum: size 1024 with maxSize 100 gives a side of
    // 256, and the atlas's own maximum is then raised to 256 as well.
    const int side = std::max(std::min(size, maxSize), minimumSide);
    // Starts with texture 0, which the destructor skips, so a failed makeTexture needs no clean-up
    // here.
    std::unique_ptr<GlyphAtlas> atlas(new GlyphAtlas(gl, format, side, std::max(maxSize, side), 0));
    atlas->texture_ = atlas->makeTexture(side);
    if (atlas->texture_ == 0) return nullptr;
    return atlas;
}

GlyphAtlas::GlyphAtlas(const GlFunctions& gl, GlyphAtlasFormat format, int size, int maxSize,
                       GLuint texture)
    : gl_(gl),
      format_(format),
      bytesPerPixel_(format == GlyphAtlasFormat::grayscale ? 1 : 4),
      maxSize_(maxSize),
      size_(size),
      texture_(texture),
      data_(static_cast<std::size_t>(size) * size * bytesPerPixel_, 0) {}

GlyphAtlas::~GlyphAtlas() {
    if (texture_ != 0) gl_.DeleteTextures(1, &texture_);
}

// Returns 0 on failure and leaves no texture behind. On success the new texture stays bound.
GLuint GlyphAtlas::makeTexture(int side) const {
    while (gl_.GetError() != GL_NO_ERROR) {
    }
    GLuint texture = 0;
    gl_.GenTextures(1, &texture);
    if (texture == 0) return 0;
    gl_.BindTexture(GL_TEXTURE_2D, texture);
    // Storage only: just the texels a write fills (a glyph and its border) are ever sampled.
    const bool gray = format_ == GlyphAtlasFormat::grayscale;
    gl_.TexImage2D(GL_TEXTURE_2D, 0, gray ? GL_R8 : GL_RGBA8, side, side, 0,
                   gray ? GL_RED : GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    // Level 0 is the only one there is. Without this limit the default minifying filter, which
    // expects mipmaps, would make the texture incomplete.
    gl_.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    if (gl_.GetError() != GL_NO_ERROR) {
        gl_.DeleteTextures(1, &texture);
        return 0;
    }
    return texture;
}

// Sends the rectangle from (x0, y0) up to but not including (x1, y1) from data_ to the texture.
void GlyphAtlas::upload(int x0, int y0, int x1, int y1) const {
    const bool gray = format_ == GlyphAtlasFormat::grayscale;
    gl_.BindTexture(GL_TEXTURE_2D, texture_);
    // Grayscale rows can have any byte length, so no padding may be assumed. The row length makes
    // GL step by whole atlas rows although the rectangle is narrower. Both go back to their
    // defaults below, so that other uploads are not affected.
    gl_.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_.PixelStorei(GL_UNPACK_ROW_LENGTH, size_);
    const std::size_t first = (static_cast<std::size_t>(y0) * size_ + x0) * bytesPerPixel_;
    gl_.TexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, x1 - x0, y1 - y0, gray ? GL_RED : GL_BGRA,
                      GL_UNSIGNED_BYTE, data_.data() + first);
    gl_.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl_.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// Fills shelves from left to right; a shelf is as high as its tallest region. In an atlas of 256
// with nextX_ 250 and rowHeight_ 20, a width of 10 does not fit, so it goes to x 0, 20 texels
// further along y. Space left on a closed shelf is not used again.
std::optional<AtlasRegion> GlyphAtlas::reserve(int width, int height) {
    if (width > size_ || height > size_) return std::nullopt;
    if (nextX_ + width > size_) {
        nextY_ += rowHeight_;
        nextX_ = 0;
        rowHeight_ = 0;
    }
    if (nextY_ + height > size_) return std::nullopt;
    AtlasRegion origin{nextX_, nextY_, width, height};
    nextX_ += width;
    rowHeight_ = std::max(rowHeight_, height);
    return origin;
}

// Finds room for a glyph, growing or resetting the atlas if needed. A glyph of 10 by 12 reserves
// 12 by 14, and the region returned leaves out the border. didReset_ speaks of the latest call
// alone, so it must be read before the next one.
std::optional<AtlasRegion> GlyphAtlas::ensureRegion(int width, int height) {
    didReset_ = false;
    if (width <= 0 || height <= 0) return std::nullopt;
    const int borderedWidth = width + 2;
    const int borderedHeight = height + 2;
    auto inside = [&](const AtlasRegion& origin) {
        return AtlasRegion{origin.x + 1, origin.y + 1, width, height};
    };
    if (auto origin = reserve(borderedWidth, borderedHeight)) return inside(*origin);
    if (frozen_) {
        if (!loggedFrozenMiss_) {
            loggedFrozenMiss_ = true;
            atlasLog().fault("glyph atlas ({}) frozen and full; glyphs will be skipped this frame",
                             logName(format_));
        }
        return std::nullopt;
    }
    // A glyph that could not fit even at full size is turned away here, before it can cause a
    // pointless reset.
    if (maxSize_ < borderedWidth || maxSize_ < borderedHeight) return std::nullopt;
    // Doubles until the glyph fits below the current shelf: at size 512 with nextY_ 500 and a
    // bordered height of 30, 530 are needed, so 1024 is tried. The maximum then caps the result.
    // At full size the loop does not run, and the reset follows.
    long long candidate = size_;
    while (candidate < maxSize_) {
        if (candidate >= std::max(borderedWidth, borderedHeight) &&
            candidate >= nextY_ + borderedHeight)
            break;
        candidate *= 2;
    }
    const int target = static_cast<int>(std::min<long long>(maxSize_, candidate));
    if (target > size_) {
        grow(target);
        // If the larger texture could not be made, size_ is unchanged, this fails again, and the
        // reset is the way out.
        if (auto origin = reserve(borderedWidth, borderedHeight)) return inside(*origin);
    }
    if (!loggedResetOverflow_) {
        loggedResetOverflow_ = true;
        atlasLog().error("glyph atlas ({}) reset at size {}: glyph working set exceeds capacity",
                         logName(format_), size_);
    }
    reset();
    didReset_ = true;
    if (auto origin = reserve(borderedWidth, borderedHeight)) return inside(*origin);
    return std::nullopt;
}

void GlyphAtlas::grow(int newSize) {
    if (newSize <= size_) return;
    // Made before anything else is touched, so that a failure leaves the atlas usable at its old
    // size.
    const GLuint texture = makeTexture(newSize);
    if (texture == 0) {
        atlasLog().error("glyph atlas ({}) grow to {} failed: texture allocation", logName(format_),
                         newSize);
        return;
    }
    atlasLog().info("glyph atlas ({}) grow: {} -> {}", logName(format_), size_, newSize);
    std::vector<std::uint8_t> grown(static_cast<std::size_t>(newSize) * newSize * bytesPerPixel_,
                                    0);
    const std::size_t oldStride = static_cast<std::size_t>(size_) * bytesPerPixel_;
    const std::size_t newStride = static_cast<std::size_t>(newSize) * bytesPerPixel_;
    // Copied row by row because the stride changes. Regions keep their x and y, so the packing
    // position stays valid too.
    for (int row = 0; row < size_; ++row)
        std::memcpy(grown.data() + row * newStride, data_.data() + row * oldStride, oldStride);
    gl_.DeleteTextures(1, &texture_);
    texture_ = texture;
    data_ = std::move(grown);
    size_ = newSize;
    // The messages may appear once more at the new size.
    loggedFrozenMiss_ = false;
    loggedResetOverflow_ = false;
    upload(0, 0, size_, size_);
}

void GlyphAtlas::reset() {
    nextX_ = nextY_ = rowHeight_ = 0;
    std::fill(data_.begin(), data_.end(), 0);
    upload(0, 0, size_, size_);
}

void GlyphAtlas::write(const AtlasRegion& region, const std::uint8_t* pixels, int width,
                       int height) {
    // A bitmap that does not match its region is ignored, since copying it could run over
    // neighbouring glyphs.
    if (region.width != width || region.height != height) return;
    const int bpp = bytesPerPixel_;
    auto at = [&](int x, int y) {
        return data_.data() + (static_cast<std::size_t>(y) * size_ + x) * bpp;
    };
    // The bitmap's top row first: atlas row region.y gets the glyph's bottom row, so v grows
    // upward like the drawable's y.
    for (int i = 0; i < height; ++i) {
        const std::uint8_t* source = pixels + static_cast<std::size_t>(height - 1 - i) * width * 4;
        std::uint8_t* destination = at(region.x, region.y + i);
        if (format_ == GlyphAtlasFormat::bgra) {
            std::memcpy(destination, source, static_cast<std::size_t>(width) * 4);
        } else {
            // The source has four bytes per pixel in both formats; the grayscale atlas keeps the
            // fourth, alpha.
            for (int x = 0; x < width; ++x)
                destination[x] = source[x * 4 + 3];
        }
    }
    // A border copied from the glyph's edges keeps linear filtering from reading a neighbour.
    const int x0 = std::max(region.x - 1, 0);
    const int x1 = std::min(region.x + width + 1, size_);
    const int y0 = std::max(region.y - 1, 0);
    const int y1 = std::min(region.y + height + 1, size_);
    const std::size_t glyphRowBytes = static_cast<std::size_t>(width) * bpp;
    for (int y = y0; y < region.y; ++y)
        std::memcpy(at(region.x, y), at(region.x, region.y), glyphRowBytes);
    for (int y = region.y + height; y < y1; ++y)
        std::memcpy(at(region.x, y), at(region.x, region.y + height - 1), glyphRowBytes);
    // The sides come after the rows below and above the glyph and cover those too, so the corners
    // are filled from border texels already in place.
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < region.x; ++x)
            std::memcpy(at(x, y), at(region.x, y), bpp);
        for (int x = region.x + width; x < x1; ++x)
            std::memcpy(at(x, y), at(region.x + width - 1, y), bpp);
    }
    upload(x0, y0, x1, y1);
}

int GlyphAtlas::recommendedMaxSize(const GlFunctions& gl, GlyphAtlasFormat format) {
    const char* text = std::getenv("TERMLOOM_ATLAS_MAX");
    const auto value = text != nullptr ? decimalInteger(text) : std::nullopt;
    if (!value) return format == GlyphAtlasFormat::grayscale ? 8192 : 4096;
    GLint maxTextureSize = 0;
    gl.GetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
    const long long upper = maxTextureSize >= 16384 ? 16384 : 8192;
    // A setting of 100 becomes 256, and 20000 becomes 16384 or 8192, depending on what the GL
    // allows. A value that is not a plain integer counts as unset and never gets here.
    return static_cast<int>(std::clamp<long long>(*value, minimumSide, upper));
}

}  // namespace corvane::termloom::view
