// The GPU renderer of a terminal view on an OpenGL 3.3 core context: its programs, sampler,
// glyph atlases, caches, buffer pool and frame gate, made on the context current at
// construction and released on it.
#pragma once

#include "corvane/termloom/view/frame_data.hpp"
#include "corvane/termloom/view/frame_loop.hpp"
#include "corvane/termloom/view/glyph_atlas.hpp"
#include "corvane/termloom/view/glyph_cache.hpp"
#include "corvane/termloom/view/gpu_programs.hpp"
#include "corvane/termloom/view/image_textures.hpp"
#include "corvane/termloom/view/row_cache.hpp"

#include <memory>

namespace corvane::termloom::view {

class TerminalView;

class MetalTerminalRenderer {
  public:
    // The side both atlases start at.
    static constexpr int initialAtlasSide = 1024;

    // Throws MetalError: atlasUnavailable, or the programs' errors.
    explicit MetalTerminalRenderer(const GlFunctions& gl);

    const GlFunctions& gl() const { return gl_; }
    const GpuPrograms& programs() const { return *programs_; }
    BufferPool& bufferPool() { return bufferPool_; }
    ShaperCache& shaperCache() { return shaperCache_; }
    GlyphAtlas& grayscaleAtlas() { return *grayscaleAtlas_; }
    GlyphAtlas& colorAtlas() { return *colorAtlas_; }
    GlyphCache& glyphCache() { return *glyphCache_; }
    ImageTextures& imageTextures() { return imageTextures_; }
    RowCache& rowCache() { return rowCache_; }
    FrameGate& frameGate() { return frameGate_; }
    // Set when an atlas grew or reset while a frame was built: the frame is built again.
    bool& atlasInvalidatedDuringBuild() { return atlasInvalidatedDuringBuild_; }

    // One frame's records of `view` at `scale` pixels per point: the visible rows from the row
    // cache, built again where their line, its generation or its bidi layout changed, where the
    // view's dirty range says, or all when anything that lays out every row changed; then the
    // cursor in its blink phase.
    DrawData buildDrawDataPass(TerminalView& view, double scale, bool cursorBlinkOn);
    // Clears the bound framebuffer to the view's background and draws a frame of `view` into
    // it, built again while an atlas changes; the frame's drawable is `scale` times the view's
    // size (the caller's viewport shows it whole).
    void drawFrame(TerminalView& view, double scale, bool cursorBlinkOn);

  private:
    const GlFunctions& gl_;
    std::unique_ptr<GlyphAtlas> grayscaleAtlas_;
    std::unique_ptr<GlyphAtlas> colorAtlas_;
    std::unique_ptr<GpuPrograms> programs_;
    BufferPool bufferPool_;
    ShaperCache shaperCache_;
    RowCache rowCache_;
    std::unique_ptr<GlyphCache> glyphCache_;
    ImageTextures imageTextures_;
    FrameGate frameGate_;
    bool atlasInvalidatedDuringBuild_ = false;
};

}  // namespace corvane::termloom::view
