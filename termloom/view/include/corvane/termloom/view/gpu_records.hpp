// The four records the GPU renderer draws from, laid out as the shaders read them (little-endian
// 32-bit floats, back to back at their stride), and the containers of image quads. Positions are
// drawable pixels with the origin at the bottom-left corner; colours are straight RGBA.
#pragma once

#include "corvane/termloom/view/gl_functions.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace corvane::termloom::view {

struct Float2 {
    float x = 0;
    float y = 0;
    bool operator==(const Float2&) const = default;
};

struct Float4 {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;
    bool operator==(const Float4&) const = default;
};

// A free vertex with texture coordinates (images, the cursor's glyph).
struct GlyphVertex {
    Float2 position;
    Float2 texCoord;
    Float4 color;
};

// A free coloured vertex (the cursor's shapes).
struct ColorVertex {
    Float2 position;
    Float2 unused;  // keeps the colour on a 16-byte boundary
    Float4 color;
};

// One filled rectangle from `position` (its bottom-left corner) over `size`.
struct ColorCell {
    Float2 position;
    Float2 size;
    Float4 color;
};

// One rectangle textured from an atlas; colour glyphs carry white.
struct TextCell {
    Float2 position;
    Float2 size;
    Float2 texOrigin;
    Float2 texSize;
    Float4 color;
};

static_assert(sizeof(GlyphVertex) == 32 && offsetof(GlyphVertex, texCoord) == 8 &&
              offsetof(GlyphVertex, color) == 16);
static_assert(sizeof(ColorVertex) == 32 && offsetof(ColorVertex, color) == 16);
static_assert(sizeof(ColorCell) == 32 && offsetof(ColorCell, size) == 8 &&
              offsetof(ColorCell, color) == 16);
static_assert(sizeof(TextCell) == 48 && offsetof(TextCell, texOrigin) == 16 &&
              offsetof(TextCell, texSize) == 24 && offsetof(TextCell, color) == 32);

// A GL buffer object of `length` bytes, deleted with this object.
class GpuBuffer {
  public:
    // Nothing when GL cannot make the buffer.
    static std::unique_ptr<GpuBuffer> create(const GlFunctions& gl, std::size_t length);
    ~GpuBuffer();
    GpuBuffer(const GpuBuffer&) = delete;
    GpuBuffer& operator=(const GpuBuffer&) = delete;

    GLuint name() const { return name_; }
    std::size_t length() const { return length_; }
    // Copies `bytes` bytes to the buffer's start.
    void write(const void* data, std::size_t bytes) const;

  private:
    GpuBuffer(const GlFunctions& gl, GLuint name, std::size_t length)
        : gl_(gl), name_(name), length_(length) {}
    const GlFunctions& gl_;
    GLuint name_;
    std::size_t length_;
};

// An image's quads, six vertices each, before they reach a buffer.
struct ImageDraw {
    GLuint texture = 0;
    std::vector<GlyphVertex> vertices;
};

// An image's quads in a GPU buffer of their own (the per-row mode).
struct ImageDrawBuffer {
    GLuint texture = 0;
    std::shared_ptr<const GpuBuffer> buffer;
    int vertexCount = 0;
};

}  // namespace corvane::termloom::view
