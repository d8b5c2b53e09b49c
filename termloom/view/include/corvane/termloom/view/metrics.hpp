// Cell size from a font, terminal size from a view size, and the fit of a wide glyph in its slot.
#pragma once

#include <QSizeF>
#include <cstdint>
#include <utility>

#include "corvane/termloom/view/text.hpp"

namespace corvane::termloom::view {

inline constexpr double maximumCellHeight = 8192;

// The cell of `metrics` with `lineSpacing` on a screen of `scale` device pixels per point: the
// line height and the advance of "W", each rounded to whole device pixels.
QSizeF computeFontDimensions(const FontMetrics& metrics, double lineSpacing, double scale);

// Columns and rows that fit a view of `width` × `height` points, less `scrollerWidth` (0 when the
// scroller is hidden), both truncated.
std::pair<std::int64_t, std::int64_t> terminalSizeFor(double width, double height, QSizeF cell,
                                                      double scrollerWidth);

struct GlyphSlotFit {
    double dx = 0;
    double dy = 0;  // upwards
    double scale = 1;
    bool operator==(const GlyphSlotFit&) const = default;
};

// How a glyph of `face` is placed in a slot of `columnWidth` cells: centred by its advance when
// its box fits, else shrunk (to no less than a tenth) and centred on the cell's middle, measured
// from the baseline that sits ceil(descent + leading of `normal`) above the cell's bottom.
GlyphSlotFit glyphSlotFit(const FontFace& face, std::uint32_t glyph, int columnWidth, QSizeF cell,
                          const FontMetrics& normal);
// The same from the glyph's advance and box (y upwards), for glyphs of any source.
GlyphSlotFit glyphSlotFit(double advance, const QRectF& bounds, int columnWidth, QSizeF cell,
                          const FontMetrics& normal);

}  // namespace corvane::termloom::view
