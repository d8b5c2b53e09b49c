// Box-drawing lines (U+2500-U+257F) and block elements (U+2580-U+259F) drawn on the cell's pixel
// grid, so that they join seamlessly from cell to cell, into any QPainter.
#pragma once

#include <QColor>
#include <QPointF>
#include <QSizeF>
#include <cstdint>
#include <map>
#include <vector>

class QPainter;

namespace corvane::termloom::view {

// Draws `codePoint` in the cell whose top-left corner is `cellOrigin` (points), `cellSize` points
// large, at `scale` device pixels per point, filled with `color`. Straight strokes are whole
// device pixels and drawn without antialiasing; arcs and diagonals are antialiased. Code points
// outside U+2500-U+257F draw nothing.
void drawBoxDrawing(QPainter& painter, char32_t codePoint, QPointF cellOrigin, QSizeF cellSize,
                    double scale, const QColor& color, int baseThicknessPx);

// The four solid powerline separators U+E0B0 (triangle pointing right), U+E0B2 (pointing left),
// U+E0B4 (half disc bulging right) and U+E0B6 (bulging left).
bool isPowerlineGlyph(char32_t codePoint);
// Draws one of them antialiased over the cell, its edges snapped up to device pixels; other code
// points draw nothing.
void drawPowerlineGlyph(QPainter& painter, char32_t codePoint, QPointF cellOrigin, QSizeF cellSize,
                        double scale, const QColor& color);

// A rectangle of a block element in eighths of the cell, x from the left and y from the top,
// with the factor its colour's alpha is multiplied by.
struct BlockElementRect {
    std::uint8_t x0, x1, y0, y1;
    double alpha = 1;
    bool operator==(const BlockElementRect&) const = default;
};

// The rectangles of the 32 block elements U+2580-U+259F.
const std::map<char32_t, std::vector<BlockElementRect>>& blockElementMapping();

// Fills a block element's rectangles over the cell at `origin`, `size` points large; without
// antialiasing each rectangle widens to whole device pixels.
void drawBlockElement(QPainter& painter, const std::vector<BlockElementRect>& rects, QPointF origin,
                      QSizeF size, double scale, const QColor& color, bool antialias);

}  // namespace corvane::termloom::view
