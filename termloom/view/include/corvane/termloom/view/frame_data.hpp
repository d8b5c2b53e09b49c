// One frame's draw data, the pool of per-frame GPU buffers, and the fixed passes that draw it.
#pragma once

#include "corvane/termloom/view/gpu_programs.hpp"
#include "corvane/termloom/view/gpu_records.hpp"

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::termloom::view {

// The records of one row, or (concatenated in row order) of a whole frame.
struct RowDrawData {
    std::vector<ColorCell> backgroundCells;
    std::vector<ColorCell> powerlineJoinCells;
    std::vector<TextCell> glyphCellsGray;
    std::vector<TextCell> glyphCellsColor;
    std::vector<ColorCell> decorationCells;
    std::vector<ImageDraw> underImageDraws;
    std::vector<ImageDraw> placeholderImageDraws;
    std::vector<ImageDraw> overImageDraws;
    std::vector<ImageDraw> otherImageDraws;
};
using FrameDrawData = RowDrawData;

// A row's records in GPU buffers of its own, kept while the row is unchanged. A list that was
// empty, or whose buffer GL refused, has no buffer and count 0.
struct RowDrawBuffers {
    struct Records {
        std::shared_ptr<const GpuBuffer> buffer;
        int count = 0;
    };
    Records background;
    Records powerlineJoin;
    Records glyphGray;
    Records glyphColor;
    Records decoration;
    std::vector<ImageDrawBuffer> underImages;
    std::vector<ImageDrawBuffer> placeholderImages;
    std::vector<ImageDrawBuffer> overImages;
    std::vector<ImageDrawBuffer> otherImages;
};

// Copies a row's records into buffers of its own (not pooled).
RowDrawBuffers makeRowDrawBuffers(const GlFunctions& gl, const RowDrawData& data);

struct DrawData {
    std::vector<RowDrawBuffers> rows;    // per-row mode, top row first
    std::optional<FrameDrawData> frame;  // frame-wide mode
    std::vector<ColorVertex> cursorColorVertices;
    std::vector<GlyphVertex> cursorGlyphVerticesGray;
    std::vector<GlyphVertex> cursorGlyphVerticesColor;
};

// Reusable per-frame vertex buffers by length: 4096 bytes, doubling beyond; at most four idle
// buffers a length. A frame's buffers come back once the GPU is done with the frame. Everything
// runs on the GUI thread.
class BufferPool {
  public:
    static constexpr std::size_t maxBuffersPerSize = 4;

    explicit BufferPool(const GlFunctions& gl) : gl_(gl) {}

    // The pooled length for `byteCount` bytes.
    static std::size_t poolLength(std::size_t byteCount);

    // An idle buffer of exactly `length` bytes, else a new one; nothing when GL refuses one.
    std::unique_ptr<GpuBuffer> dequeue(std::size_t length);
    // Starts a frame's list of buffers.
    void beginFrame() { frameBuffers_.clear(); }
    // Copies records into a pooled buffer that joins the frame; nothing for no records or when
    // no buffer is obtained.
    template <typename Record>
    const GpuBuffer* makeBuffer(const std::vector<Record>& records) {
        return makeBuffer(records.data(), records.size() * sizeof(Record));
    }
    const GpuBuffer* makeBuffer(const void* data, std::size_t bytes);
    // The frame's buffers, to come back through recycle() when its GPU work is done.
    std::vector<std::unique_ptr<GpuBuffer>> takeFrameBuffers() { return std::move(frameBuffers_); }
    void recycle(std::vector<std::unique_ptr<GpuBuffer>> buffers);

    std::size_t idleCount(std::size_t length) const;

  private:
    const GlFunctions& gl_;
    std::map<std::size_t, std::vector<std::unique_ptr<GpuBuffer>>> available_;
    std::vector<std::unique_ptr<GpuBuffer>> frameBuffers_;
};

// The textures the glyph passes sample, read when the passes are encoded.
struct AtlasTextures {
    GLuint grayscale = 0;
    GLuint color = 0;
};

// Clears the bound framebuffer to `clearColor`, then draws the frame's passes in their fixed
// order (backgrounds, images under the text, powerline joins, coverage glyphs, colour glyphs,
// decorations, placeholder images, images over the text, other images, the cursor's shape, its
// coverage glyph, its colour glyph): frame-wide when `data.frame` is there, else row by row.
void encodeFrame(const GlFunctions& gl, const GpuPrograms& programs, BufferPool& pool,
                 const DrawData& data, AtlasTextures atlases, Float2 viewport, Float4 clearColor);

}  // namespace corvane::termloom::view
