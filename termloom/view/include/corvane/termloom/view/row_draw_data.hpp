// A row's GPU records from its attributed segments: cell backgrounds and text glyphs, in
// drawable pixels with y upward from the view's bottom edge.
#pragma once

#include "corvane/termloom/view/frame_data.hpp"
#include "corvane/termloom/view/glyph_cache.hpp"
#include "corvane/termloom/view/gpu_geometry.hpp"
#include "corvane/termloom/view/rows.hpp"

#include <QColor>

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
};

// Appends the backgrounds of the segments' runs to `backgroundCells` and their glyphs to
// `glyphCellsGray` or `glyphCellsColor`, shaping through `shaper` and placing glyphs through
// `glyphs`.
void appendTextRecords(const std::vector<ViewLineSegment>& segments, const RowGeometry& geometry,
                       ShaperCache& shaper, GlyphCache& glyphs, RowDrawData& output);

}  // namespace corvane::termloom::view
