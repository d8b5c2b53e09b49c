// The renderer's glyph services: shaped runs of text (a first-in, first-out cache of 2,048),
// faces scaled to device pixels, and atlas places of font glyphs and of drawn box, block and
// powerline symbols. An atlas that grows or resets while a frame is built makes the caller
// rebuild; a reset voids every cached place.
#pragma once

#include "corvane/termloom/view/glyph_atlas.hpp"
#include "corvane/termloom/view/text.hpp"

#include <QPointF>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace corvane::termloom::view {

struct GlyphEntry {
    AtlasRegion region;
    int width = 0;
    int height = 0;
    int bearingX = 0;  // the bitmap's bottom-left corner from the pen, pixels, y upward
    int bearingY = 0;
    bool isColor = false;
    GlyphAtlasKind atlasKind = GlyphAtlasKind::grayscale;
};

struct CustomGlyphEntry {
    AtlasRegion region;  // in the coverage atlas
    int width = 0;
    int height = 0;
};

// The glyphs one face gave for a piece of text; positions in points from the text's start.
struct ShaperGlyphRun {
    std::shared_ptr<FontFace> font;
    std::vector<std::uint32_t> glyphs;
    std::vector<QPointF> positions;
    std::vector<int> stringIndices;  // UTF-16 index of the text each glyph came from
};

struct ShaperRun {
    std::vector<ShaperGlyphRun> glyphRuns;
    std::vector<QPointF> positions;
    std::vector<int> stringIndices;
    int glyphCount = 0;
};

// Shapes text left to right in `font` and, for grapheme clusters it cannot draw (or emoji
// sequences, which want a colour face), in their fallback faces: one glyph run per piece of whole
// clusters in one face; nothing for empty text.
std::optional<ShaperRun> shapeText(const std::u16string& text,
                                   const std::shared_ptr<FontFace>& font);

class ShaperCache {
  public:
    static constexpr std::size_t maxEntries = 2048;

    // shapeText(), once per face, size and text.
    std::optional<ShaperRun> shape(const std::u16string& text,
                                   const std::shared_ptr<FontFace>& font);
    bool contains(const std::u16string& text, const FontFace& font) const;
    std::size_t size() const { return cache_.size(); }

  private:
    using Key = std::tuple<std::string, double, std::u16string>;
    void insert(const Key& key, ShaperRun run);
    std::map<Key, ShaperRun> cache_;
    std::deque<Key> order_;
};

class GlyphCache {
  public:
    // `onAtlasChange` runs whenever an atlas grew or reset under a request: the frame's rows
    // must be built again.
    GlyphCache(GlyphAtlas& grayscale, GlyphAtlas& color, std::function<void()> onAtlasChange);

    // `font` at `scale` times its size, made once.
    std::shared_ptr<FontFace> scaledFontFor(const std::shared_ptr<FontFace>& font, double scale);
    // The atlas place of a glyph of a face already scaled to device pixels, rasterised
    // `xStretch` times as wide (double-width rows).
    std::optional<GlyphEntry> glyphEntry(const FontFace& scaledFont, std::uint32_t glyph,
                                         double xStretch = 1);
    // A drawn box, block or powerline symbol of width × height pixels in the coverage atlas,
    // drawn under `stretch` (the symbols of rows of double size).
    std::optional<CustomGlyphEntry> customGlyphEntry(char32_t codePoint, int width, int height,
                                                     double scale, int baseThickness,
                                                     bool antiAlias, QPointF stretch = {1, 1});

    const GlyphAtlas& grayscaleAtlas() const { return grayscale_; }
    const GlyphAtlas& colorAtlas() const { return color_; }
    std::size_t glyphCount() const { return glyphs_.size(); }
    std::size_t customGlyphCount() const { return customGlyphs_.size(); }

  private:
    void handleAtlasChange(const GlyphAtlas& atlas, int previousSize);

    GlyphAtlas& grayscale_;
    GlyphAtlas& color_;
    std::function<void()> onAtlasChange_;
    std::map<std::tuple<std::string, double, double, std::uint32_t>, GlyphEntry> glyphs_;
    std::map<std::tuple<std::string, double>, std::shared_ptr<FontFace>> scaledFonts_;
    std::map<std::tuple<char32_t, int, int, int, int, bool, double, double>, CustomGlyphEntry>
        customGlyphs_;
};

// Draws a box, block or powerline symbol in white into premultiplied B, G, R, A pixels of
// width × height (top row first), its cell 1 / `stretch` of that size drawn under the stretch;
// false when there is nothing to draw for the code point.
bool renderCustomGlyphBitmap(char32_t codePoint, int width, int height, double scale,
                             int baseThickness, bool antiAlias, std::vector<std::uint8_t>& pixels,
                             QPointF stretch = {1, 1});

}  // namespace corvane::termloom::view
