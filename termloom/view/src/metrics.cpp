/*
 * Turns font metrics and widget sizes into the cell grid: the cell's size in points, how many
 * whole cells fit a view, and how a wide glyph is scaled and placed in its slot. The functions
 * share no state, so each can be called alone and in any order.
 */
#include "corvane/termloom/view/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::termloom::view {

QSizeF computeFontDimensions(const FontMetrics& metrics, double lineSpacing, double scale) {
    const double lineHeight = metrics.ascent + metrics.descent + metrics.leading;
    // The height goes up to a whole point, then to a whole device pixel: 14.2 at scale 1.5 gives
    // 15, then 22.5 becomes 23 pixels, or 15.33 points.
    double height = std::ceil(std::ceil(lineHeight * lineSpacing) * scale) / scale;
    height = std::clamp(height, 1.0, maximumCellHeight);
    // std::round rounds halves away from zero.
    const double width = std::max(1.0, std::round(metrics.advanceOfW * scale) / scale);
    return {width, height};
}

std::pair<std::int64_t, std::int64_t> terminalSizeFor(double width, double height, QSizeF cell,
                                                      double scrollerWidth) {
    // The casts below drop a partial cell: 800 wide less a 15 scroller leaves 785, so 98 columns
    // of 8.
    const double usable = std::max(0.0, width - scrollerWidth);
    return {static_cast<std::int64_t>(usable / cell.width()),
            static_cast<std::int64_t>(std::max(0.0, height) / cell.height())};
}

GlyphSlotFit glyphSlotFit(double advance, const QRectF& bounds, int columnWidth, QSizeF cell,
                          const FontMetrics& normal) {
    if (columnWidth < 2) return {};
    const double slotWidth = cell.width() * columnWidth;
    const double slotHeight = cell.height();
    if (advance <= 0) return {};
    const bool fits = bounds.width() <= slotWidth && bounds.height() <= slotHeight;
    if (fits || bounds.width() <= 0 || bounds.height() <= 0) {
        return {(slotWidth - advance) * 0.5, 0, 1};
    }
    // The tighter side sets the scale: a glyph 20 wide and 30 high in a slot of 16 by 18 takes
    // min(0.6, 0.8) = 0.6.
    double scale = std::min(slotHeight / bounds.height(), slotWidth / bounds.width());
    scale = std::max(scale, 0.1);
    const double dx = (slotWidth - scale * advance) * 0.5;
    const double dy = slotHeight * 0.5 - std::ceil(normal.descent + normal.leading) -
                      scale * (bounds.y() + bounds.height() * 0.5);
    return {dx, dy, scale};
}

GlyphSlotFit glyphSlotFit(const FontFace& face, std::uint32_t glyph, int columnWidth, QSizeF cell,
                          const FontMetrics& normal) {
    return glyphSlotFit(face.advance(glyph), face.glyphBounds(glyph), columnWidth, cell, normal);
}

}  // namespace corvane::termloom::view
