// A row's GPU records from its attributed row: cell backgrounds, text glyphs, drawn symbols,
// underlines and strike-through lines, inline and Kitty images, in drawable pixels with y upward
// from the view's bottom edge.
#pragma once

#include "corvane/termloom/view/frame_data.hpp"
#include "corvane/termloom/view/glyph_cache.hpp"
#include "corvane/termloom/view/gpu_geometry.hpp"
#include "corvane/termloom/view/image_textures.hpp"
#include "corvane/termloom/view/rows.hpp"

#include <QColor>
#include <map>

namespace corvane::termloom::view {

// Where a row lies and what it draws with.
struct RowGeometry {
    std::int64_t row = 0;  // absolute buffer row
    std::int64_t yDisp = 0;
    double cellWidth = 0;  // points
    double cellHeight = 0;
    double yOffset = 0;  // the baseline above the cell's bottom edge, points
    double boundsHeight = 0;
    double viewWidthPx = 0;
    double scale = 1;
    RenderLineMode renderMode = RenderLineMode::single;
    FontSet fonts;
    QColor nativeForeground;
    QColor nativeBackground;  // the frame's clear colour: backgrounds of it are not drawn
    bool antiAliasCustomBlockGlyphs = false;
};

class TerminalView;

// What every row of `view` shares at `scale` device pixels per point: the caller sets the row
// and its line mode.
RowGeometry rowGeometryOf(TerminalView& view, double scale);

// The virtual Kitty placements of the active screen by image id, in the store's order.
using VirtualPlacements = std::map<std::uint32_t, std::vector<KittyPlacementRecord>>;

// Where a row's images come from.
struct RowImageSources {
    ImageTextures& textures;
    const KittyGraphicsState& kitty;
    const VirtualPlacements& virtualPlacements;
    double backingScale = 1;  // the window's device pixels per point, for Kitty pixel offsets
};

// Appends the backgrounds of the segments' runs to `backgroundCells`, their glyphs to
// `glyphCellsGray` or `glyphCellsColor` and their underlines and strike-through lines to
// `decorationCells`, shaping through `shaper` and placing glyphs through `glyphs`.
void appendTextRecords(const std::vector<ViewLineSegment>& segments, const RowGeometry& geometry,
                       ShaperCache& shaper, GlyphCache& glyphs, RowDrawData& output);

// Appends the row's drawn box, block and powerline symbols to `glyphCellsGray`, with the seam
// fillers of powerline symbols in `powerlineJoinCells`.
void appendDrawnSymbols(const ViewLineInfo& info, const RowGeometry& geometry, GlyphCache& glyphs,
                        RowDrawData& output);

// Appends the row's inline image strips (Kitty ones under or over the text by z-index, then
// image id) and the images its Kitty placeholder cells show.
void appendImages(const ViewLineInfo& info, const RowGeometry& geometry,
                  const RowImageSources& sources, RowDrawData& output);

// Every record of one row.
RowDrawData buildRowDrawData(const ViewLineInfo& info, const RowGeometry& geometry,
                             ShaperCache& shaper, GlyphCache& glyphs,
                             const RowImageSources& sources);

// For U+E0B0 and U+E0B4 the strip one pixel wide left of the symbol's rectangle, for U+E0B2 and
// U+E0B6 the one right of it: filled in the symbol's colour, it hides the seam that the
// antialiased edge leaves against the neighbouring cell.
std::optional<Rect> devicePixelJoinRect(char32_t codePoint, Rect transformedCellRect);

}  // namespace corvane::termloom::view
