/*
 * Builds the GPU renderer's atlases, pools, programs and glyph cache on one set of GL functions,
 * or throws.
 */
#include "corvane/termloom/view/metal_terminal_renderer.hpp"

#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

MetalTerminalRenderer::MetalTerminalRenderer(const GlFunctions& gl)
    : gl_(gl),
      grayscaleAtlas_(GlyphAtlas::create(
          gl, initialAtlasSide, GlyphAtlas::recommendedMaxSize(gl, GlyphAtlasFormat::grayscale),
          GlyphAtlasFormat::grayscale)),
      colorAtlas_(GlyphAtlas::create(gl, initialAtlasSide,
                                     GlyphAtlas::recommendedMaxSize(gl, GlyphAtlasFormat::bgra),
                                     GlyphAtlasFormat::bgra)),
      bufferPool_(gl),
      rowCache_(gl),
      imageTextures_(gl),
      frameGate_(bufferPool_) {
    // Must precede the glyph cache, which takes references to both atlases.
    if (!grayscaleAtlas_ || !colorAtlas_) throw MetalError(MetalError::Kind::atlasUnavailable);
    programs_ = GpuPrograms::create(gl);
    // The callback drops the cached rows and raises a flag for the frame being built. It captures
    // this, so the renderer must stay at one address.
    glyphCache_ = std::make_unique<GlyphCache>(*grayscaleAtlas_, *colorAtlas_, [this] {
        rowCache_.clear();
        atlasInvalidatedDuringBuild_ = true;
    });
}

}  // namespace corvane::termloom::view
