// The view's text stack. fontconfig picks the faces of a font set and, per grapheme cluster, a
// fallback face that has it; FreeType reads their metrics; HarfBuzz shapes left to right, with
// clusters counted in UTF-16 units; QPainter draws the shaped glyph ids through a QRawFont of the
// same file at the same size, so what is measured is what is drawn. Colour faces (emoji) are drawn
// from the bitmaps FreeType rasterises, never through a QRawFont: Qt's glyph cache mishandles a
// face of fixed bitmap strikes at sizes the strikes do not have.
#pragma once

#include "corvane/termloom/view/glyph_atlas.hpp"

#include <QPointF>
#include <QRawFont>
#include <QRectF>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QPainter;
class QColor;

namespace corvane::termloom::view {

// Metrics of a face at its size, in points (one point is one device-independent pixel).
struct FontMetrics {
    double ascent = 0;
    double descent = 0;  // positive, below the baseline
    double leading = 0;
    double advanceOfW = 0;
    double underlinePosition = 0;  // below the baseline, positive downwards
    double underlineThickness = 0;
    double xHeight = 0;
};

struct ShapedGlyph {
    std::uint32_t glyph = 0;
    std::uint32_t cluster = 0;  // index of the first UTF-16 unit of its text
    double xAdvance = 0;
    double xOffset = 0;
    double yOffset = 0;  // upwards, as HarfBuzz gives it
};

// One face of one font file at one size.
class FontFace {
  public:
    // Throws std::runtime_error when the file cannot be read as a font.
    FontFace(std::string file, int faceIndex, double size);
    // The one face of the file, index and size that is alive, made when there is none, so that
    // text in one fallback face is one piece whoever asked for the face.
    static std::shared_ptr<FontFace> shared(const std::string& file, int faceIndex, double size);
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    const std::string& file() const { return file_; }
    int faceIndex() const { return faceIndex_; }
    double size() const { return size_; }
    // The face's PostScript name, the part of a cache key that names the font.
    std::string postscriptName() const;
    const FontMetrics& metrics() const { return metrics_; }
    bool hasCharacter(char32_t character) const;
    // The glyph's horizontal advance, and its bounding box with y upwards from the baseline.
    double advance(std::uint32_t glyph) const;
    QRectF glyphBounds(std::uint32_t glyph) const;
    // Left-to-right shaping of UTF-16 text.
    std::vector<ShapedGlyph> shape(std::u16string_view text) const;
    // The face as Qt draws it; invalid for a face that draws as bitmaps.
    const QRawFont& rawFont() const { return rawFont_; }
    // Whether the face has colour glyphs (emoji).
    bool hasColor() const;
    // Whether QPainter draws this face's glyphs as bitmaps (colour glyphs, or fixed strikes only).
    bool drawsAsBitmaps() const;
    // The glyph drawn by FreeType at `pixelSize` pixels an em and `xStretch` times as wide: grey
    // glyphs as white premultiplied B, G, R, A, colour ones in their own colours (a bitmap-only
    // font's strike scaled to the size). Nothing for a glyph without ink.
    std::optional<GlyphBitmap> rasterize(std::uint32_t glyph, double pixelSize,
                                         double xStretch = 1) const;

  private:
    struct Handles;
    double perUnit() const;
    std::string file_;
    int faceIndex_;
    double size_;
    std::unique_ptr<Handles> handles_;
    FontMetrics metrics_;
    QRawFont rawFont_;
};

// The four faces a terminal draws with.
struct FontSet {
    std::shared_ptr<FontFace> normal;
    std::shared_ptr<FontFace> bold;
    std::shared_ptr<FontFace> italic;
    std::shared_ptr<FontFace> boldItalic;

    // The faces fontconfig matches for a family name (as "DejaVu Sans Mono") at `size` points.
    // Throws std::runtime_error when it matches no font file.
    static FontSet match(const std::string& family, double size);
};

// A face that can draw the grapheme cluster `character`, preferring `base`: `base` itself when it
// has every character of the cluster, else the first face of fontconfig's sorted list for the
// base's family that has them all (a colour face for an emoji sequence, a face without colour
// for a character asking for text presentation, when one has them), else the face that has the
// cluster's first character, else `base`. An emoji sequence (a character with an emoji variation
// selector, a skin-tone modifier, a keycap, tags, a flag's regional indicators, or characters
// joined by zero-width joiners) takes the colour face even over a base that has its characters.
// Joiners and variation selectors need not be in a face. Cached per (base, cluster); the cache
// empties itself when it holds 1,024.
std::shared_ptr<FontFace> resolvedFont(std::u32string_view character,
                                       const std::shared_ptr<FontFace>& base);

// Draws glyphs of `face` `glyphScale` times their size with their baseline origins at
// `positions` (Qt's downward y), in `color` unless they have colours of their own. Bitmap faces
// are rasterised at the face's size on the painter's device and drawn scaled by `glyphScale`,
// as the GPU renderer draws them.
void drawShapedGlyphs(QPainter& painter, const FontFace& face,
                      const std::vector<std::uint32_t>& glyphs,
                      const std::vector<QPointF>& positions, const QColor& color,
                      double glyphScale = 1);

}  // namespace corvane::termloom::view
