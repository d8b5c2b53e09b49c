/*
 * Draws line, block and separator characters with QPainter shapes instead of font glyphs, so that
 * they can fill the cell's edges. drawBoxDrawing turns the cell into a grid of device pixels, the
 * Canvas, and looks the code point up in boxArms: a non-zero entry goes to drawArms, a zero one to
 * the dash, arc or diagonal code. Powerline separators are filled paths, and block elements are
 * lists of rectangles in eighths of a cell, which the caller takes from blockElementMapping and
 * hands to drawBlockElement.
 */
#include "corvane/termloom/view/drawn_glyphs.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <cmath>

namespace corvane::termloom::view {

namespace {

// The values equal the hex digits in boxArms, so a digit taken from an entry can be compared with
// them directly.
enum Weight : int { none = 0, light = 1, heavy = 2, doubled = 3 };

// The four arms of each line code point as its Unicode name gives them, one hex digit each:
// up, right, down, left (0 none, 1 light, 2 heavy, 3 double). 0: dashes, arcs and diagonals,
// drawn by their own rules.
constexpr std::array<std::uint16_t, 128> boxArms{
    0x0101, 0x0202, 0x1010, 0x2020, 0,      0,      0,      0,      0,      0,      0,      0,
    0x0110, 0x0210, 0x0120, 0x0220, 0x0011, 0x0012, 0x0021, 0x0022, 0x1100, 0x1200, 0x2100, 0x2200,
    0x1001, 0x1002, 0x2001, 0x2002, 0x1110, 0x1210, 0x2110, 0x1120, 0x2120, 0x2210, 0x1220, 0x2220,
    0x1011, 0x1012, 0x2011, 0x1021, 0x2021, 0x2012, 0x1022, 0x2022, 0x0111, 0x0112, 0x0211, 0x0212,
    0x0121, 0x0122, 0x0221, 0x0222, 0x1101, 0x1102, 0x1201, 0x1202, 0x2101, 0x2102, 0x2201, 0x2202,
    0x1111, 0x1112, 0x1211, 0x1212, 0x2111, 0x1121, 0x2121, 0x2112, 0x2211, 0x1122, 0x1221, 0x2212,
    0x1222, 0x2122, 0x2221, 0x2222, 0,      0,      0,      0,      0x0303, 0x3030, 0x0310, 0x0130,
    0x0330, 0x0013, 0x0031, 0x0033, 0x1300, 0x3100, 0x3300, 0x1003, 0x3001, 0x3003, 0x1310, 0x3130,
    0x3330, 0x1013, 0x3031, 0x3033, 0x0313, 0x0131, 0x0333, 0x1303, 0x3101, 0x3303, 0x1313, 0x3131,
    0x3333, 0,      0,      0,      0,      0,      0,      0,      0x0001, 0x1000, 0x0100, 0x0010,
    0x0002, 0x2000, 0x0200, 0x0020, 0x0201, 0x1020, 0x0102, 0x2010};

// The cell's pixel grid: rectangles in device pixels, row 0 at the top.
struct Canvas {
    // A reference, so the painter must outlive the canvas; drawBoxDrawing makes a canvas for the
    // length of one call.
    QPainter& painter;
    // The origin is in the painter's own units, while width and height count device pixels; scale
    // is the number of pixels per unit.
    QPointF origin;
    double scale;
    int width;
    int height;
    QColor color;

    // Takes pixel edges with the end excluded, cuts them to the cell and converts them to painter
    // units: at scale 2, pixel 3 lies 1.5 units from the origin. A rectangle that is empty after
    // the cut is skipped, so callers may pass reversed or outlying edges.
    void fill(int x0, int y0, int x1, int y1) const {
        x0 = std::clamp(x0, 0, width);
        x1 = std::clamp(x1, 0, width);
        y0 = std::clamp(y0, 0, height);
        y1 = std::clamp(y1, 0, height);
        if (x1 <= x0 || y1 <= y0) return;
        painter.fillRect(QRectF(origin.x() + x0 / scale, origin.y() + y0 / scale, (x1 - x0) / scale,
                                (y1 - y0) / scale),
                         color);
    }
    void horizontal(int x0, int x1, int y, int thickness) const { fill(x0, y, x1, y + thickness); }
    void vertical(int y0, int y1, int x, int thickness) const { fill(x, y0, x + thickness, y1); }
};

// The bars of one axis: light, heavy and the two of a double line, each [start, end).
struct Bars {
    int lightStart, lightEnd, heavyStart, heavyEnd;
    int doubleFirstStart, doubleFirstEnd, doubleSecondStart, doubleSecondEnd;
};

// Centres the bars on one axis of the given extent, with l as the light thickness. For extent 10
// and l 1, light is [4, 5), heavy is [4, 6), and the double bars are [3, 4) and [5, 6), so the gap
// between them is exactly where the light bar would be. Odd leftovers round towards the start, and
// the limits keep the bars inside the cell.
Bars barsAcross(int extent, int l) {
    Bars bars{};
    bars.lightStart = std::max(0, extent - l) / 2;
    bars.lightEnd = std::min(bars.lightStart + l, extent);
    bars.heavyStart = std::max(0, extent - 2 * l) / 2;
    bars.heavyEnd = std::min(bars.heavyStart + 2 * l, extent);
    bars.doubleFirstStart = std::max(0, bars.lightStart - l);
    bars.doubleFirstEnd = bars.lightStart;
    bars.doubleSecondStart = bars.lightEnd;
    bars.doubleSecondEnd = std::min(bars.lightEnd + l, extent);
    return bars;
}

// Draws up to four arms that meet in the middle. The main work is to decide how far each arm
// reaches into the crossing, which depends on the weights of the two arms at right angles to it.
// The stops are worked out first for both axes, then the arms are filled.
void drawArms(const Canvas& canvas, std::uint16_t arms, int l) {
    // An entry such as 0x1220 splits into up 1, right 2, down 2 and left 0.
    const int up = arms >> 12 & 0xF;
    const int right = arms >> 8 & 0xF;
    const int down = arms >> 4 & 0xF;
    const int left = arms & 0xF;
    const Bars rows = barsAcross(canvas.height, l);  // horizontal bars
    const Bars cols = barsAcross(canvas.width, l);   // vertical bars
    const int w = canvas.width;
    const int h = canvas.height;

    // Where the vertical arms stop: the up arm runs from 0 to stopUp, the down arm from
    // startDown to the bottom.
    int stopUp = rows.lightEnd;
    int startDown = rows.lightStart;
    // Next to a heavy arm the vertical arms run to the far edge of the heavy bar; stopping at the
    // light bar's edge would leave a notch in the corner.
    if (left == heavy || right == heavy) {
        stopUp = rows.heavyEnd;
        startDown = rows.heavyStart;
    } else if (left == right && up != down) {
        // No horizontal arms, but up and down differ, as in 0x1020: both vertical arms cover the
        // light square in the middle, so the line has no break where its weight changes.
        if (left == none) {
            stopUp = rows.lightEnd;
            startDown = rows.lightStart;
        } else {
            // The horizontal line runs straight through, as in 0x1101, and already covers the
            // middle. The vertical arm ends at its near edge, or, with a double line, at the inner
            // edge of the nearer bar, which leaves the gap open.
            stopUp = rows.lightStart;
            startDown = rows.lightEnd;
        }
    } else if (left == doubled || right == doubled) {
        // Reached for a corner, as in 0x0310, or a full crossing, as in 0x1313. The arm runs to
        // the outer edge of the farther double bar, so a corner is closed and a light line passes
        // through both bars.
        stopUp = rows.doubleSecondEnd;
        startDown = rows.doubleFirstStart;
    }
    // The same for the horizontal arms: left from 0 to stopLeft, right from startRight.
    int stopLeft = cols.lightEnd;
    int startRight = cols.lightStart;
    // Must mirror the vertical rules above, with the axes exchanged; a change to one half needs
    // the same change in the other, or corners no longer meet.
    if (up == heavy || down == heavy) {
        stopLeft = cols.heavyEnd;
        startRight = cols.heavyStart;
    } else if (up == down && left != right) {
        if (up == none) {
            stopLeft = cols.lightEnd;
            startRight = cols.lightStart;
        } else {
            stopLeft = cols.lightStart;
            startRight = cols.lightEnd;
        }
    } else if (up == doubled || down == doubled) {
        stopLeft = cols.doubleSecondEnd;
        startRight = cols.doubleFirstStart;
    }

    // Fills one vertical arm; weight none draws nothing. The two bars of a double arm may end at
    // different places: a bar on the side where a double arm branches off takes the shorter
    // doubled range, and the other keeps y0 to y1.
    auto verticalArm = [&](int weight, int y0, int y1, int doubledY0, int doubledY1,
                           bool leftDoubled, bool rightDoubled) {
        if (weight == light) canvas.fill(cols.lightStart, y0, cols.lightEnd, y1);
        if (weight == heavy) canvas.fill(cols.heavyStart, y0, cols.heavyEnd, y1);
        if (weight == doubled) {
            canvas.fill(cols.doubleFirstStart, leftDoubled ? doubledY0 : y0, cols.doubleFirstEnd,
                        leftDoubled ? doubledY1 : y1);
            canvas.fill(cols.doubleSecondStart, rightDoubled ? doubledY0 : y0, cols.doubleSecondEnd,
                        rightDoubled ? doubledY1 : y1);
        }
    };
    // The same for a horizontal arm, whose upper bar is shortened by a double arm going up and
    // whose lower bar by one going down.
    auto horizontalArm = [&](int weight, int x0, int x1, int doubledX0, int doubledX1,
                             bool upperDoubled, bool lowerDoubled) {
        if (weight == light) canvas.fill(x0, rows.lightStart, x1, rows.lightEnd);
        if (weight == heavy) canvas.fill(x0, rows.heavyStart, x1, rows.heavyEnd);
        if (weight == doubled) {
            canvas.fill(upperDoubled ? doubledX0 : x0, rows.doubleFirstStart,
                        upperDoubled ? doubledX1 : x1, rows.doubleFirstEnd);
            canvas.fill(lowerDoubled ? doubledX0 : x0, rows.doubleSecondStart,
                        lowerDoubled ? doubledX1 : x1, rows.doubleSecondEnd);
        }
    };
    // In 0x3003, up and left double, the left bar of the up arm stops at rows.lightStart, the
    // lower edge of the upper horizontal bar, and makes the inner corner. The right bar runs on to
    // rows.doubleSecondEnd and makes the outer one.
    verticalArm(up, 0, stopUp, 0, rows.lightStart, left == doubled, right == doubled);
    horizontalArm(right, startRight, w, cols.lightEnd, w, up == doubled, down == doubled);
    verticalArm(down, startDown, h, rows.lightEnd, h, left == doubled, right == doubled);
    horizontalArm(left, 0, stopLeft, 0, cols.lightStart, up == doubled, down == doubled);
}

// Splits the cell's length into count dashes with equal gaps. The callers keep the gap to at most
// half of a dash's share of the length, and pass twice the count as tooSmall, so above that limit
// both gap and dash are at least one pixel.
void drawDashes(const Canvas& canvas, int count, bool horizontal, int thickness, int gap,
                int tooSmall, int baseThicknessPx) {
    const int extent = horizontal ? canvas.width : canvas.height;
    const int across = horizontal ? canvas.height : canvas.width;
    // Too few pixels for separate dashes, so a solid centred line is drawn, with the base
    // thickness and not the heavy one.
    if (extent < tooSmall) {
        const int solid = std::max(1, baseThicknessPx);
        const int at = std::max(0, across - solid) / 2;
        if (horizontal) {
            canvas.horizontal(0, extent, at, solid);
        } else {
            canvas.vertical(0, extent, at, solid);
        }
        return;
    }
    const int at = std::max(0, across - thickness) / 2;
    const int length = (extent - count * gap) / count;
    // The pixels left over by the division go to the first dashes, one each. A width of 20 with 3
    // dashes and a gap of 3 gives length 3 and remainder 2, so the dashes are 4, 4 and 3 wide.
    const int remainder = (extent - count * gap) % count;
    // Horizontal dashes start half a gap in, which splits the gap between the two ends of the
    // cell. Vertical ones start at the top and leave a whole gap at the bottom. Either way the
    // pattern carries on into the next cell.
    int start = horizontal ? gap / 2 : 0;
    for (int i = 0; i < count; ++i) {
        const int end = start + length + (i < remainder ? 1 : 0);
        if (horizontal) {
            canvas.horizontal(start, end, at, thickness);
        } else {
            canvas.vertical(start, end, at, thickness);
        }
        start = end + gap;
    }
}

// Draws the two straight arms in whole pixels and the bend between them as part of a ring. The
// arms sit at the same centred position as a light bar in drawArms, so they line up with
// neighbouring lines.
void drawArc(const Canvas& canvas, char32_t codePoint, int l) {
    const int w = canvas.width;
    const int h = canvas.height;
    const int t = std::max(1, l);
    const int y = std::max(0, h - t) / 2;
    const int x = std::max(0, w - t) / 2;
    const double cy = y + t / 2.0;
    const double cx = x + t / 2.0;
    const double small = std::min(w, h);
    // The radius is 30% of the shorter side, but small enough that the ring's outer edge stays
    // within half of that side. A 10 by 20 cell with t 2 gives min(3, 4), so 3.
    const double r = std::min(0.3 * small, std::max(0.0, 0.5 * small - t / 2.0));
    const bool upward = codePoint == U'\u256F' || codePoint == U'\u2570';
    const bool rightward = codePoint == U'\u256D' || codePoint == U'\u2570';
    if (upward) {
        // The arm's end is rounded towards the bend, here and in the cases below, so that a
        // fractional radius leaves no gap between arm and ring.
        canvas.vertical(0, static_cast<int>(std::ceil(cy - r)), x, t);
    } else {
        canvas.vertical(static_cast<int>(std::floor(cy + r)), h, x, t);
    }
    if (rightward) {
        canvas.horizontal(static_cast<int>(std::floor(cx + r)), w, y, t);
    } else {
        canvas.horizontal(0, static_cast<int>(std::ceil(cx - r)), y, t);
    }
    const double outer = r + t / 2.0;
    if (outer <= 0) return;
    const double inner = std::max(0.0, r - t / 2.0);
    // The centre lies one radius from both line centres, so the middle of the ring's stroke
    // touches each of them where its arm ends.
    const QPointF centre(rightward ? cx + r : cx - r, upward ? cy - r : cy + r);
    QPainterPath ring;
    // The odd-even rule turns the inner ellipse into a hole. When the stroke is too thick for the
    // radius, inner is 0 and the shape is a full disc.
    ring.setFillRule(Qt::OddEvenFill);
    ring.addEllipse(centre, outer, outer);
    if (inner > 0) ring.addEllipse(centre, inner, inner);
    // The quarter of the cell beyond the centre, away from the two arms.
    const QRectF quarter(rightward ? cx : 0, upward ? 0 : cy, rightward ? w - cx : cx,
                         upward ? cy : h - cy);
    QPainter& painter = canvas.painter;
    // From here coordinates are device pixels relative to the cell; the restore takes the
    // transform, hint and clip off the caller's painter again.
    painter.save();
    painter.translate(canvas.origin);
    painter.scale(1 / canvas.scale, 1 / canvas.scale);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setClipRect(quarter, Qt::IntersectClip);
    painter.fillPath(ring, canvas.color);
    painter.restore();
}

void drawDiagonals(const Canvas& canvas, char32_t codePoint, int l) {
    const double w = canvas.width;
    const double h = canvas.height;
    // The ends reach a little past the corners, where a flat cap would leave part of the corner
    // bare. The two amounts keep the slope: a 10 by 20 cell gives 0.25 across and 0.5 down, the
    // same ratio as its sides.
    const double overshootX = std::min(1.0, w / h) / 2;
    const double overshootY = std::min(1.0, h / w) / 2;
    QPainter& painter = canvas.painter;
    painter.save();
    painter.translate(canvas.origin);
    painter.scale(1 / canvas.scale, 1 / canvas.scale);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(canvas.color, l > 1 ? l + 1 : l, Qt::SolidLine, Qt::FlatCap));
    // Each test excludes the opposite single diagonal, so U+2573, the cross, passes both and gets
    // two lines.
    if (codePoint != U'\u2572') {  // upper right to lower left
        painter.drawLine(QPointF(w + overshootX, -overshootY),
                         QPointF(-overshootX, h + overshootY));
    }
    if (codePoint != U'\u2571') {  // upper left to lower right
        painter.drawLine(QPointF(-overshootX, -overshootY),
                         QPointF(w + overshootX, h + overshootY));
    }
    painter.restore();
}

}  // namespace

// Code points outside the box-drawing block draw nothing; the check also keeps the boxArms index
// within its 128 entries. The cell is rounded to whole pixels and is at least one pixel each way.
void drawBoxDrawing(QPainter& painter, char32_t codePoint, QPointF cellOrigin, QSizeF cellSize,
                    double scale, const QColor& color, int baseThicknessPx) {
    if (codePoint < 0x2500 || codePoint > 0x257F) return;
    const Canvas canvas{painter,
                        cellOrigin,
                        scale,
                        std::max(1, static_cast<int>(std::lround(cellSize.width() * scale))),
                        std::max(1, static_cast<int>(std::lround(cellSize.height() * scale))),
                        color};
    // A light line is at least one unit thick in device pixels, so 2 at scale 2; a larger
    // baseThicknessPx takes over.
    const int base = std::max(1, static_cast<int>(std::lround(scale)));
    const int l = std::max(baseThicknessPx, base);
    const int w = canvas.width;
    const int h = canvas.height;
    if (const std::uint16_t arms = boxArms[codePoint - 0x2500]) {
        drawArms(canvas, arms, l);
        return;
    }
    switch (codePoint) {
        // For each dashed code point the heavy form passes 2 * l as thickness. The gap's upper
        // bound, w / 6 here, is the length divided by twice the dash count, which drawDashes
        // relies on.
        case U'\u2504':
            drawDashes(canvas, 3, true, l, std::min(w / 6, std::max(4, l)), 6, baseThicknessPx);
            break;
        case U'\u2505':
            drawDashes(canvas, 3, true, 2 * l, std::min(w / 6, std::max(4, l)), 6, baseThicknessPx);
            break;
        case U'\u2508':
            drawDashes(canvas, 4, true, l, std::min(w / 8, std::max(4, l)), 8, baseThicknessPx);
            break;
        case U'\u2509':
            drawDashes(canvas, 4, true, 2 * l, std::min(w / 8, std::max(4, l)), 8, baseThicknessPx);
            break;
        case U'\u254C':
            drawDashes(canvas, 2, true, l, std::min(w / 4, l), 4, baseThicknessPx);
            break;
        case U'\u254D':
            drawDashes(canvas, 2, true, 2 * l, std::min(w / 4, 2 * l), 4, baseThicknessPx);
            break;
        case U'\u2506':
            drawDashes(canvas, 3, false, l, std::min(h / 6, std::max(4, l)), 6, baseThicknessPx);
            break;
        case U'\u2507':
            drawDashes(canvas, 3, false, 2 * l, std::min(h / 6, std::max(4, l)), 6,
                       baseThicknessPx);
            break;
        case U'\u250A':
            drawDashes(canvas, 4, false, l, std::min(h / 8, std::max(4, l)), 8, baseThicknessPx);
            break;
        case U'\u250B':
            drawDashes(canvas, 4, false, 2 * l, std::min(h / 8, std::max(4, l)), 8,
                       baseThicknessPx);
            break;
        case U'\u254E':
            drawDashes(canvas, 2, false, l, std::min(h / 4, 2 * l), 4, baseThicknessPx);
            break;
        case U'\u254F':
            drawDashes(canvas, 2, false, 2 * l, std::min(h / 4, 2 * l), 4, baseThicknessPx);
            break;
        case U'\u256D':
        case U'\u256E':
        case U'\u256F':
        case U'\u2570':
            drawArc(canvas, codePoint, l);
            break;
        // Of the entries that are 0 in boxArms, U+2571 to U+2573 are the ones left for this case.
        default:
            drawDiagonals(canvas, codePoint, l);
            break;
    }
}

// buildCursorDrawData also uses this test to choose a drawn glyph over the font, so a code point
// added here needs its own case in drawPowerlineGlyph; otherwise it takes the default shape.
bool isPowerlineGlyph(char32_t codePoint) {
    return codePoint == 0xE0B0 || codePoint == 0xE0B2 || codePoint == 0xE0B4 || codePoint == 0xE0B6;
}

void drawPowerlineGlyph(QPainter& painter, char32_t codePoint, QPointF cellOrigin, QSizeF cellSize,
                        double scale, const QColor& color) {
    if (!isPowerlineGlyph(codePoint)) return;
    // In points with y down: the cell's top edge is 0.
    const double left = 0;
    // The far edges are rounded up to whole pixels so that no partly covered column or row remains
    // there: a height of 17.3 at scale 2 is 34.6 pixels, which becomes 35, or 17.5 units.
    const double right = std::ceil(cellSize.width() * scale) / scale;
    const double top = 0;
    const double bottom = std::ceil(cellSize.height() * scale) / scale;
    // The tip is put on a pixel boundary too: half of 35 pixels is 17.5, which rounds to 18, or 9
    // units.
    const double mid = std::round((top + bottom) / 2 * scale) / scale;
    const double width = right - left;
    QPainterPath path;
    switch (codePoint) {
        case 0xE0B0:
            path.moveTo(left, bottom);
            path.lineTo(right, mid);
            path.lineTo(left, top);
            break;
        case 0xE0B2:
            path.moveTo(right, bottom);
            path.lineTo(left, mid);
            path.lineTo(right, top);
            break;
        case 0xE0B4:
            path.moveTo(left, bottom);
            // A cubic curve with both control points at the same x reaches three quarters of the
            // way to them, so 4/3 of the width makes the bulge touch the right edge exactly.
            path.cubicTo(left + 4.0 / 3 * width, bottom, left + 4.0 / 3 * width, top, left, top);
            break;
        default:
            path.moveTo(right, bottom);
            path.cubicTo(right - 4.0 / 3 * width, bottom, right - 4.0 / 3 * width, top, right, top);
            break;
    }
    // Adds the straight side along the cell's edge, from the path's last point back to its first.
    path.closeSubpath();
    path.setFillRule(Qt::WindingFill);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillPath(path.translated(cellOrigin), color);
    painter.restore();
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The numbers are x0, x1, y0, y1 in eighths with y down, and some entries add an alpha.
const std::map<char32_t, std::vector<BlockElementRect>>& blockElementMapping() {
    static const auto mapping = [] {
        std::map<char32_t, std::vector<BlockElementRect>> made;
        made[0x2580] = {{0, 8, 0, 4}};
        // One loop fills two runs. For n = 1, U+2581 is the lowest eighth (y 7 to 8) and U+2589
        // the left seven eighths (x 0 to 7). U+2588 and U+2590 lie outside both runs and are set
        // separately.
        for (std::uint8_t n = 1; n <= 7; ++n) {
            made[0x2580 + n] = {{0, 8, static_cast<std::uint8_t>(8 - n), 8}};
            made[0x2588 + n] = {{0, static_cast<std::uint8_t>(8 - n), 0, 8}};
        }
        made[0x2588] = {{0, 8, 0, 8}};
        made[0x2590] = {{4, 8, 0, 8}};
        // The three shades cover the whole cell and differ in alpha alone; no dot pattern is
        // drawn.
        made[0x2591] = {{0, 8, 0, 8, 0.25}};
        made[0x2592] = {{0, 8, 0, 8, 0.5}};
        made[0x2593] = {{0, 8, 0, 8, 0.75}};
        made[0x2594] = {{0, 8, 0, 1}};
        made[0x2595] = {{7, 8, 0, 8}};
        made[0x2596] = {{0, 4, 4, 8}};
        made[0x2597] = {{4, 8, 4, 8}};
        made[0x2598] = {{0, 4, 0, 4}};
        // The quadrants of one character don't overlap, so a translucent colour is not painted
        // twice.
        made[0x2599] = {{0, 4, 0, 4}, {0, 4, 4, 8}, {4, 8, 4, 8}};
        made[0x259A] = {{0, 4, 0, 4}, {4, 8, 4, 8}};
        made[0x259B] = {{0, 4, 0, 4}, {4, 8, 0, 4}, {0, 4, 4, 8}};
        made[0x259C] = {{0, 4, 0, 4}, {4, 8, 0, 4}, {4, 8, 4, 8}};
        made[0x259D] = {{4, 8, 0, 4}};
        made[0x259E] = {{4, 8, 0, 4}, {0, 4, 4, 8}};
        made[0x259F] = {{4, 8, 0, 4}, {0, 4, 4, 8}, {4, 8, 4, 8}};
        return made;
    }();
    return mapping;
}

void drawBlockElement(QPainter& painter, const std::vector<BlockElementRect>& rects, QPointF origin,
                      QSizeF size, double scale, const QColor& color, bool antialias) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, antialias);
    for (const BlockElementRect& rect : rects) {
        QColor shaded = color;
        // The shade multiplies the colour's own alpha, so 0.5 on a half-transparent colour gives
        // 0.25.
        shaded.setAlphaF(static_cast<float>(std::min(color.alphaF() * rect.alpha, 1.0)));
        const double eighthX = size.width() / 8;
        const double eighthY = size.height() / 8;
        double x0 = origin.x() + rect.x0 * eighthX;
        double x1 = origin.x() + rect.x1 * eighthX;
        double y0 = origin.y() + rect.y0 * eighthY;
        double y1 = origin.y() + rect.y1 * eighthY;
        if (!antialias) {
            // Widened to whole device pixels.
            x0 = std::floor(x0 * scale) / scale;
            y0 = std::floor(y0 * scale) / scale;
            x1 = std::ceil(x1 * scale) / scale;
            y1 = std::ceil(y1 * scale) / scale;
        }
        if (x1 <= x0 || y1 <= y0) continue;
        painter.fillRect(QRectF(x0, y0, x1 - x0, y1 - y0), shaded);
    }
    painter.restore();
}

}  // namespace corvane::termloom::view
