/*
 * Turns text into positioned glyphs, and glyphs into places in the atlases. shapeText splits text
 * by font face, shapes the pieces and lines them up on one pen, and ShaperCache remembers the
 * results. GlyphCache rasterises a glyph or draws a symbol the first time it is asked for and then
 * keeps its atlas region. An atlas that resets or grows is reported through onAtlasChange_, and
 * from then on what was built earlier in the same frame can no longer be relied on.
 */
#include "corvane/termloom/view/glyph_cache.hpp"

#include "corvane/termloom/unicode.hpp"
#include "corvane/termloom/view/drawn_glyphs.hpp"

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane::termloom::view {
namespace {

// Reads one scalar and moves `index` past it, by one unit or by two for a surrogate pair. D83D
// DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its partner is returned as it
// is. `index` must be inside the text.
char32_t codePointAt(const std::u16string& text, std::size_t& index) {
    const char16_t unit = text[index++];
    if (unit >= 0xD800 && unit < 0xDC00 && index < text.size() && text[index] >= 0xDC00 &&
        text[index] < 0xE000) {
        return 0x10000 + ((unit - 0xD800) << 10) + (text[index++] - 0xDC00);
    }
    return unit;
}

}  // namespace

// Returns nothing for empty text. Otherwise positions run on across all pieces, and string indices
// are UTF-16 indices into the whole of `text`.
std::optional<ShaperRun> shapeText(const std::u16string& text,
                                   const std::shared_ptr<FontFace>& font) {
    if (text.empty()) return std::nullopt;
    // Pieces of whole grapheme clusters that one face draws, in order: a cluster is never split
    // across faces, so that an emoji sequence reaches the shaper whole.
    struct Piece {
        std::shared_ptr<FontFace> face;
        std::size_t start;
        std::size_t end;
    };
    std::vector<Piece> pieces;
    auto addCluster = [&](const std::shared_ptr<FontFace>& face, std::size_t start,
                          std::size_t end) {
        // Neighbouring clusters with the same face become one piece, so the shaper sees them
        // together and can kern or join them.
        if (!pieces.empty() && pieces.back().face == face)
            pieces.back().end = end;
        else
            pieces.push_back({face, start, end});
    };
    if (std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x300; })) {
        // Below U+0300 a unit is a scalar and no scalar joins another: a cluster a unit, in
        // `font` when it has it, without the cluster rules' or the fallback cache's look-ups.
        for (std::size_t index = 0; index < text.size(); ++index) {
            const char32_t scalar = text[index];
            if (font->hasCharacter(scalar))
                addCluster(font, index, index + 1);
            else
                addCluster(resolvedFont(std::u32string_view(&scalar, 1), font), index, index + 1);
        }
    } else {
        // The text's scalars, each with the UTF-16 index it starts at (and the text's end last).
        std::u32string scalars;
        std::vector<std::size_t> unitStarts;
        for (std::size_t index = 0; index < text.size();) {
            unitStarts.push_back(index);
            scalars.push_back(codePointAt(text, index));
        }
        // characterEnds counts in scalars while pieces count in UTF-16 units, and this table
        // translates. For "a" followed by U+1F600 it holds 0, 1, 3. The extra last entry is needed
        // because the last cluster ends at the scalar count, one past the last scalar.
        unitStarts.push_back(text.size());
        std::size_t clusterStart = 0;
        for (std::size_t clusterEnd : UnicodeUtil::characterEnds(scalars)) {
            addCluster(resolvedFont(std::u32string_view(scalars).substr(clusterStart,
                                                                        clusterEnd - clusterStart),
                                    font),
                       unitStarts[clusterStart], unitStarts[clusterEnd]);
            clusterStart = clusterEnd;
        }
    }
    ShaperRun run;
    // Carried over from piece to piece, so a piece starts where the one before it ended.
    double pen = 0;
    for (const Piece& piece : pieces) {
        ShaperGlyphRun glyphRun;
        glyphRun.font = piece.face;
        const std::vector<ShapedGlyph> shaped = piece.face->shape(
            std::u16string_view(text).substr(piece.start, piece.end - piece.start));
        glyphRun.glyphs.reserve(shaped.size());
        glyphRun.positions.reserve(shaped.size());
        glyphRun.stringIndices.reserve(shaped.size());
        for (const ShapedGlyph& glyph : shaped) {
            glyphRun.glyphs.push_back(glyph.glyph);
            glyphRun.positions.emplace_back(pen + glyph.xOffset, glyph.yOffset);
            // The shaper counts clusters from the start of the piece: cluster 2 in a piece that
            // starts at 4 is index 6 of the text.
            glyphRun.stringIndices.push_back(static_cast<int>(piece.start + glyph.cluster));
            pen += glyph.xAdvance;
        }
        if (glyphRun.glyphs.empty()) continue;
        // The same positions and indices are kept twice, per face run and in one flat list in the
        // same order, so glyphCount covers all the runs.
        run.positions.insert(run.positions.end(), glyphRun.positions.begin(),
                             glyphRun.positions.end());
        run.stringIndices.insert(run.stringIndices.end(), glyphRun.stringIndices.begin(),
                                 glyphRun.stringIndices.end());
        run.glyphRuns.push_back(std::move(glyphRun));
    }
    run.glyphCount = static_cast<int>(run.positions.size());
    return run;
}

std::optional<ShaperRun> ShaperCache::shape(const std::u16string& text,
                                            const std::shared_ptr<FontFace>& font) {
    if (text.empty()) return std::nullopt;
    // The face is keyed by name and size rather than by pointer, so separate objects for the same
    // face share their entries.
    Key key{font->postscriptName(), font->size(), text};
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
    auto run = shapeText(text, font);
    if (run) insert(key, *run);
    return run;
}

bool ShaperCache::contains(const std::u16string& text, const FontFace& font) const {
    return cache_.contains(Key{font.postscriptName(), font.size(), text});
}

void ShaperCache::insert(const Key& key, ShaperRun run) {
    // A key enters the queue only when it is new. If it were queued twice, evicting the older copy
    // would drop an entry that the newer one still stands for.
    if (!cache_.contains(key)) order_.push_back(key);
    cache_[key] = std::move(run);
    // First in, first out: use does not refresh a key.
    while (order_.size() > maxEntries) {
        cache_.erase(order_.front());
        order_.pop_front();
    }
}

GlyphCache::GlyphCache(GlyphAtlas& grayscale, GlyphAtlas& color,
                       std::function<void()> onAtlasChange)
    : grayscale_(grayscale), color_(color), onAtlasChange_(std::move(onAtlasChange)) {}

std::shared_ptr<FontFace> GlyphCache::scaledFontFor(const std::shared_ptr<FontFace>& font,
                                                    double scale) {
    // Keyed by the scaled size, so size 12 at scale 2 and size 24 at scale 1 share one face.
    const std::tuple key{font->postscriptName(), font->size() * scale};
    if (auto found = scaledFonts_.find(key); found != scaledFonts_.end()) return found->second;
    auto scaled = FontFace::shared(font->file(), font->faceIndex(), font->size() * scale);
    scaledFonts_.emplace(key, scaled);
    return scaled;
}

// Must be called after each ensureRegion, with the size read before it. A reset clears both caches
// and is reported. Growth is reported too, but the entries stay, since they hold texel positions
// that growth keeps. With neither, nothing happens.
void GlyphCache::handleAtlasChange(const GlyphAtlas& atlas, int previousSize) {
    if (atlas.didReset()) {
        // Either atlas resetting voids both caches: entries do not say which atlas they used
        // before the reset.
        glyphs_.clear();
        customGlyphs_.clear();
    } else if (atlas.size() == previousSize) {
        return;
    }
    onAtlasChange_();
}

// Returns the cached entry or rasterises the glyph and stores it. A glyph with no bitmap or no
// room gives nothing and is not remembered, so the next call tries it again.
std::optional<GlyphEntry> GlyphCache::glyphEntry(const FontFace& scaledFont, std::uint32_t glyph,
                                                 double xStretch) {
    const std::tuple key{scaledFont.postscriptName(), scaledFont.size(), xStretch, glyph};
    if (auto found = glyphs_.find(key); found != glyphs_.end()) return found->second;
    const auto bitmap = scaledFont.rasterize(glyph, scaledFont.size(), xStretch);
    if (!bitmap) return std::nullopt;
    // Whether a glyph is in colour is known only from its bitmap, so the atlas is chosen after
    // rasterising.
    GlyphAtlas& atlas = bitmap->isColor ? color_ : grayscale_;
    const int previous = atlas.size();
    const auto region = atlas.ensureRegion(bitmap->width, bitmap->height);
    // Comes before the test of `region`, because the atlas may have been reset and still have no
    // room. It also has to come before the entry is stored, as it may clear glyphs_ and would take
    // the new entry with it.
    handleAtlasChange(atlas, previous);
    if (!region) return std::nullopt;
    atlas.write(*region, bitmap->pixels.data(), bitmap->width, bitmap->height);
    const GlyphEntry entry{*region,
                           bitmap->width,
                           bitmap->height,
                           bitmap->bearingX,
                           bitmap->bearingY,
                           bitmap->isColor,
                           bitmap->isColor ? GlyphAtlasKind::color : GlyphAtlasKind::grayscale};
    glyphs_.emplace(key, entry);
    return entry;
}

// Draws a box drawing, block element or Powerline symbol in white on a transparent ground, so its
// alpha is the coverage that a grayscale atlas keeps. Returns false and leaves `pixels` alone for
// other code points and for a size or scale that is not positive.
bool renderCustomGlyphBitmap(char32_t codePoint, int width, int height, double scale,
                             int baseThickness, bool antiAlias, std::vector<std::uint8_t>& pixels,
                             QPointF stretch) {
    if (width <= 0 || height <= 0 || scale <= 0) return false;
    const bool box = codePoint >= 0x2500 && codePoint <= 0x257F && !isPowerlineGlyph(codePoint);
    const auto& blocks = blockElementMapping();
    // Code points outside the block range skip the look-up and get the end iterator, which stands
    // for "not a block" from here on.
    const auto block =
        codePoint >= 0x2580 && codePoint <= 0x259F ? blocks.find(codePoint) : blocks.end();
    const bool powerline = isPowerlineGlyph(codePoint);
    if (!box && block == blocks.end() && !powerline) return false;
    // Its bytes in memory are B, G, R, A, premultiplied.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    {
        // The painter lives in its own scope so that it has finished with the image before the
        // rows are read.
        QPainter painter(&image);
        // A stretched symbol is drawn in its unstretched cell under the stretch, as a row of
        // double size draws it.
        painter.scale(stretch.x(), stretch.y());
        // The size in logical units before the stretch: 20 pixels at scale 2 with a horizontal
        // stretch of 2 give a cell 5 wide, which the painter brings back to 20 pixels.
        const QSizeF cell(width / scale / stretch.x(), height / scale / stretch.y());
        if (box) {
            painter.setRenderHint(QPainter::Antialiasing, false);
            drawBoxDrawing(painter, codePoint, QPointF(0, 0), cell, scale, Qt::white,
                           baseThickness);
        } else if (powerline) {
            drawPowerlineGlyph(painter, codePoint, QPointF(0, 0), cell, scale, Qt::white);
        } else {
            drawBlockElement(painter, block->second, QPointF(0, 0), cell, scale, Qt::white,
                             antiAlias);
        }
    }
    // Copied row by row so that `pixels` has no gaps, whatever the image's own stride is.
    pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        std::memcpy(pixels.data() + static_cast<std::size_t>(y) * width * 4, image.constScanLine(y),
                    static_cast<std::size_t>(width) * 4);
    return true;
}

std::optional<CustomGlyphEntry> GlyphCache::customGlyphEntry(char32_t codePoint, int width,
                                                             int height, double scale,
                                                             int baseThickness, bool antiAlias,
                                                             QPointF stretch) {
    // The rounded scale serves the key alone; the drawing gets the exact one. 1.5 is keyed as 2,
    // and 0.4 as 1 because of the lower bound.
    const int integerScale = std::max(1, static_cast<int>(std::lround(scale)));
    const std::tuple key{codePoint,    width,     height,      baseThickness,
                         integerScale, antiAlias, stretch.x(), stretch.y()};
    if (auto found = customGlyphs_.find(key); found != customGlyphs_.end()) return found->second;
    if (width <= 0 || height <= 0) return std::nullopt;
    std::vector<std::uint8_t> pixels;
    if (!renderCustomGlyphBitmap(codePoint, width, height, scale, baseThickness, antiAlias, pixels,
                                 stretch))
        return std::nullopt;
    const int previous = grayscale_.size();
    // These symbols always go to the grayscale atlas, since they are drawn in one colour and just
    // their alpha matters.
    const auto region = grayscale_.ensureRegion(width, height);
    // As in glyphEntry, this runs before the new entry is stored, because a reset empties
    // customGlyphs_ as well.
    handleAtlasChange(grayscale_, previous);
    if (!region) return std::nullopt;
    grayscale_.write(*region, pixels.data(), width, height);
    const CustomGlyphEntry entry{*region, width, height};
    customGlyphs_.emplace(key, entry);
    return entry;
}

}  // namespace corvane::termloom::view
