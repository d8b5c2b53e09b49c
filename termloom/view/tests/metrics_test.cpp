#include "corvane/termloom/view/metrics.hpp"

#include <gtest/gtest.h>

namespace corvane::termloom::view {
namespace {

TEST(ViewMetrics, CellSizeRoundsToDevicePixels) {
    struct Case {
        double lineHeight, advance, lineSpacing, scale, width, height;
    } cases[] = {
        {16.4, 8.43, 1, 2, 8.5, 17},  // ceil(ceil(16.4) * 2) / 2; round(16.86) / 2
        {16.4, 8.43, 1, 1, 8, 17},
        {16.4, 8.25, 1, 2, 8.5, 17},  // 16.5 rounds away from zero
        {16.4, 8.43, 1000, 2, 8.5, maximumCellHeight},
        {0.2, 0.1, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        FontMetrics metrics;
        metrics.ascent = c.lineHeight * 0.75;
        metrics.descent = c.lineHeight * 0.25;
        metrics.advanceOfW = c.advance;
        const QSizeF cell = computeFontDimensions(metrics, c.lineSpacing, c.scale);
        EXPECT_DOUBLE_EQ(cell.width(), c.width) << c.lineHeight << " " << c.advance;
        EXPECT_DOUBLE_EQ(cell.height(), c.height) << c.lineHeight << " " << c.lineSpacing;
    }
}

TEST(ViewMetrics, TerminalSizeLeavesRoomForAVisibleScroller) {
    EXPECT_EQ(terminalSizeFor(801, 170, QSizeF(8.5, 17), 15),
              (std::pair<std::int64_t, std::int64_t>{92, 10}));
    EXPECT_EQ(terminalSizeFor(801, 169.9, QSizeF(8.5, 17), 0),
              (std::pair<std::int64_t, std::int64_t>{94, 9}));
    EXPECT_EQ(terminalSizeFor(10, 0, QSizeF(8.5, 17), 15),
              (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST(ViewMetrics, WideGlyphsAreCentredOrShrunkIntoTheirSlot) {
    const QSizeF cell(10, 20);
    FontMetrics normal;
    normal.descent = 3.5;
    normal.leading = 0;  // the baseline sits 4 above the cell's bottom
    // A glyph 1.5 cells wide fits two cells: centred by its advance, unscaled.
    EXPECT_EQ(glyphSlotFit(15, QRectF(0, -2, 15, 12), 2, cell, normal), (GlyphSlotFit{2.5, 0, 1}));
    // Three cells wide: shrunk to 2/3 and its middle moved to the cell's middle.
    const GlyphSlotFit three = glyphSlotFit(30, QRectF(0, -2, 30, 12), 2, cell, normal);
    EXPECT_DOUBLE_EQ(three.scale, 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(three.dx, 0);
    EXPECT_DOUBLE_EQ(three.dy, 10 - 4 - (2.0 / 3.0) * (-2 + 6));
    // Forty cells wide: no smaller than a tenth.
    EXPECT_DOUBLE_EQ(glyphSlotFit(400, QRectF(0, 0, 400, 10), 2, cell, normal).scale, 0.1);
    // One cell, or no advance: untouched.
    EXPECT_EQ(glyphSlotFit(30, QRectF(0, 0, 30, 12), 1, cell, normal), GlyphSlotFit{});
    EXPECT_EQ(glyphSlotFit(0, QRectF(0, 0, 30, 12), 2, cell, normal), GlyphSlotFit{});
}

}  // namespace
}  // namespace corvane::termloom::view
