/*
 * Turns one laid-out terminal row into the records the GPU draws: backgrounds, glyph quads, lines,
 * symbols and images. buildRowDrawData runs three builders on the same row, and each appends to
 * the lists of one RowDrawData. Positions are worked out in points or pixels with y growing upward
 * from the view's bottom, put through the transform of the row's line mode, then cut to the row
 * where its height is doubled. RowBand holds the edges, clip and pivot that the three builders
 * share, so that text, symbols and images line up.
 */
#include "corvane/termloom/view/row_draw_data.hpp"

#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/image_strips.hpp"
#include "corvane/termloom/view/metrics.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::termloom::view {
namespace {

// The transform is applied to the corners, and the minimum and maximum are then taken anew, so
// that the result is ordered whatever the transform does to the corners' order.
Rect transformRect(RenderLineMode mode, double x0, double y0, double x1, double y1, float pivotY) {
    const float ax = horizontalTransform(static_cast<float>(x0), mode);
    const float bx = horizontalTransform(static_cast<float>(x1), mode);
    const float ay = verticalTransform(static_cast<float>(y0), mode, pivotY);
    const float by = verticalTransform(static_cast<float>(y1), mode, pivotY);
    return {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
}

// A font set on the run wins over its face style. The result is a reference into the run or the
// font set, so it is good only as long as they are.
const std::shared_ptr<FontFace>& faceFor(const RunAttributes& attributes, const FontSet& fonts) {
    if (attributes.font) return attributes.font;
    switch (attributes.text.face) {
        case FaceStyle::bold:
            return fonts.bold;
        case FaceStyle::italic:
            return fonts.italic;
        case FaceStyle::boldItalic:
            return fonts.boldItalic;
        case FaceStyle::normal:
            break;
    }
    return fonts.normal;
}

// Where a row lies in the drawable, how its line mode clips and pivots it, and how much larger
// its line mode shows it.
struct RowBand {
    double rowBottom = 0;  // points
    double rowTop = 0;
    double rowY = 0;  // pixels
    std::optional<Rect> clip;
    float pivotY = 0;
    double widthFactor = 1;
    double heightFactor = 1;

    explicit RowBand(const RowGeometry& g) {
        const double s = g.scale;
        // Row numbers grow downward while y grows upward, hence the + 1 for the bottom edge: with
        // a height of 480, cells of 20, row 102 and yDisp 100, the bottom is 480 - 60 = 420 and
        // the top 440. At scale 2 rowY is 840 pixels.
        rowBottom = g.boundsHeight - g.cellHeight * static_cast<double>(g.row - g.yDisp + 1);
        rowTop = rowBottom + g.cellHeight;
        rowY = s * rowBottom;
        const bool doubledHeight = g.renderMode == RenderLineMode::doubledTop ||
                                   g.renderMode == RenderLineMode::doubledDown;
        // A doubled-height row shows one half of its enlarged text, so what falls outside its own
        // band has to be cut. The other modes stay within the band's height and take no clip.
        if (doubledHeight)
            clip = Rect{0, static_cast<float>(rowY), static_cast<float>(g.viewWidthPx),
                        static_cast<float>(rowY + g.cellHeight * s)};
        // The pivot is the edge that stays put under the twofold stretch. Fixed at the top, the
        // text grows downward and the band keeps its upper half; fixed at the bottom, it grows
        // upward and the band keeps the lower half.
        pivotY = static_cast<float>(g.renderMode == RenderLineMode::doubledTop    ? s * rowTop
                                    : g.renderMode == RenderLineMode::doubledDown ? rowY
                                                                                  : 0);
        widthFactor = g.renderMode == RenderLineMode::single ? 1 : 2;
        heightFactor = doubledHeight ? 2 : 1;
    }
};

ColorCell colorCellOf(const Rect& r, Float4 color) {
    return {{r.minX, r.minY}, {r.maxX - r.minX, r.maxY - r.minY}, color};
}

// Halves away from zero.
double nearest(double value) {
    return std::round(value);
}

}  // namespace

// A snapshot of what the row builders need from the view. The sizes are in points apart from
// viewWidthPx, which is already multiplied by the scale.
RowGeometry rowGeometryOf(TerminalView& view, double scale) {
    const QSizeF cell = view.cellDimension();
    RowGeometry geometry;
    geometry.yDisp = view.getTerminal().buffer().yDisp();
    geometry.cellWidth = cell.width();
    geometry.cellHeight = cell.height();
    geometry.yOffset = view.baselineOffset();
    geometry.boundsHeight = view.height();
    geometry.viewWidthPx = scale * view.width();
    geometry.scale = scale;
    geometry.fonts = view.fontSet();
    geometry.nativeForeground = view.effectiveNativeForegroundColor();
    geometry.nativeBackground = view.effectiveNativeBackgroundColor();
    geometry.antiAliasCustomBlockGlyphs = view.rowSettings().antiAliasCustomBlockGlyphs;
    return geometry;
}

// Each run is shaped on its own and then gives records in a fixed order: background, glyphs,
// underline, strike-through. Columns come from the cell ordinal of each character and not from the
// shaped advances, so glyphs stay on the grid even when the font's widths differ from the cell's.
void appendTextRecords(const std::vector<ViewLineSegment>& segments, const RowGeometry& g,
                       ShaperCache& shaper, GlyphCache& glyphs, RowDrawData& output) {
    const double s = g.scale;
    const RowBand band(g);
    const double rowBottom = band.rowBottom;
    const double rowY = band.rowY;
    const std::optional<Rect> clip = band.clip;
    const float pivotY = band.pivotY;

    for (const ViewLineSegment& segment : segments) {
        for (const AttributedRun& run : segment.runs) {
            if (run.length == 0 || run.start >= segment.text.size()) continue;
            const std::u16string text = segment.text.substr(run.start, run.length);
            const std::shared_ptr<FontFace>& font = faceFor(run.attributes, g.fonts);
            const auto shaped = shaper.shape(text, font);
            if (!shaped || shaped->glyphCount == 0) continue;
            // The shaper counts characters from the start of the run, cellOrdinal from the start
            // of the segment; this offset goes from one to the other.
            const auto offset = static_cast<std::int64_t>(run.start);

            // The background over the run's cells.
            const TextAttributes& attributes = run.attributes.text;
            const QColor background = attributes.selectionBackground
                                          ? *attributes.selectionBackground
                                          : attributes.background;
            if (background.isValid() && background != g.nativeBackground) {
                // Shaped order need not follow the text's order, as in right-to-left runs, so the
                // range is the minimum and maximum over all indices. In a segment at column 10
                // with cells two columns wide, ordinals 3 to 5 cover columns 16 to 22, the end
                // excluded.
                std::int64_t first = INT64_MAX, last = INT64_MIN;
                for (int index : shaped->stringIndices) {
                    const std::int64_t ordinal = segment.cellOrdinal(index + offset);
                    first = std::min(first, ordinal);
                    last = std::max(last, ordinal);
                }
                const std::int64_t start = segment.column + segment.columnWidth * first;
                const std::int64_t end = segment.column + segment.columnWidth * (last + 1);
                if (end > start) {
                    const Rect pixels =
                        transformRect(g.renderMode, g.cellWidth * s * start, rowY,
                                      g.cellWidth * s * end, rowY + g.cellHeight * s, pivotY);
                    if (auto cut = clipRect(pixels, clip))
                        output.backgroundCells.push_back(
                            {{cut->minX, cut->minY},
                             {cut->maxX - cut->minX, cut->maxY - cut->minY},
                             colorToSIMD(background)});
                }
            }

            // The glyphs, each from its cell's left edge. Rows of double size take glyphs
            // rasterised at the size they are shown at (twice as wide, and for double height
            // twice as tall), placed so that the row's transform brings them to one texel a
            // pixel: stretched bitmaps would blur.
            const QColor foreground =
                attributes.foreground.isValid() ? attributes.foreground : g.nativeForeground;
            const Float4 color = colorToSIMD(foreground);
            const double widthFactor = band.widthFactor;
            const double heightFactor = band.heightFactor;
            for (const ShaperGlyphRun& glyphRun : shaped->glyphRuns) {
                // The font is scaled for the height and the glyph stretched by the ratio of the
                // two factors: 2 / 1 = 2 for double width, but 2 / 2 = 1 for double height, where
                // the larger font already brings the width.
                const auto scaled = glyphs.scaledFontFor(glyphRun.font, s * heightFactor);
                std::optional<std::int64_t> previousCell;
                double cellFirstX = 0;
                for (std::size_t i = 0; i < glyphRun.glyphs.size(); ++i) {
                    const auto entry =
                        glyphs.glyphEntry(*scaled, glyphRun.glyphs[i], widthFactor / heightFactor);
                    // Blank glyphs such as spaces have no bitmap; they are skipped before the cell
                    // is noted, so the first visible glyph of a cell sets its origin.
                    if (!entry || entry->width <= 0 || entry->height <= 0) continue;
                    const std::int64_t cell =
                        segment.cellOrdinal(glyphRun.stringIndices[i] + offset);
                    const std::int64_t cellX = segment.column + segment.columnWidth * cell;
                    const GlyphSlotFit fit =
                        segment.columnWidth >= 2
                            ? glyphSlotFit(*glyphRun.font, glyphRun.glyphs[i],
                                           static_cast<int>(segment.columnWidth),
                                           QSizeF(g.cellWidth, g.cellHeight),
                                           g.fonts.normal->metrics())
                            : GlyphSlotFit{};
                    double shift = 0;
                    // Glyphs that share a cell, such as a letter and its accent, keep their
                    // distance from each other. The first starts from the cell's left edge and the
                    // next moves by the difference in shaped positions: 12 and 14.5 give a shift
                    // of 2.5 points.
                    if (previousCell == cell) {
                        shift = glyphRun.positions[i].x() - cellFirstX;
                    } else {
                        previousCell = cell;
                        cellFirstX = glyphRun.positions[i].x();
                    }
                    // The bitmap is already as large as it will be shown, so its size is divided
                    // by what the row's transform will multiply: 40 pixels at double width are
                    // laid out as 20 and come back to 40.
                    const double fitX = fit.scale / widthFactor;
                    const double fitY = fit.scale / heightFactor;
                    // Centred in a slot of more than two columns (a character drawn whole over
                    // its cells), a glyph starts on a whole device pixel, as the QPainter
                    // drawing starts it, so that both resample its bitmap alike.
                    double slotX = s * (g.cellWidth * static_cast<double>(cellX) + fit.dx);
                    if (segment.columnWidth > 2)
                        slotX = std::round(slotX * widthFactor) / widthFactor;
                    const double x0 = slotX + s * shift + entry->bearingX * fitX;
                    const double y0 =
                        s * (rowBottom + g.yOffset + glyphRun.positions[i].y() + fit.dy) +
                        entry->bearingY * fitY;
                    const bool colour = entry->atlasKind == GlyphAtlasKind::color;
                    const auto side = static_cast<float>(
                        (colour ? glyphs.colorAtlas() : glyphs.grayscaleAtlas()).size());
                    const Rect texture{entry->region.x / side, entry->region.y / side,
                                       (entry->region.x + entry->width) / side,
                                       (entry->region.y + entry->height) / side};
                    const double x1 = x0 + entry->width * fitX;
                    const double y1 = y0 + entry->height * fitY;
                    const Rect pixels = transformRect(g.renderMode, x0, y0, x1, y1, pivotY);
                    // A glyph whose ink reaches more than half a cell past its cell's columns
                    // (an emoji in a cell too narrow for it) is cut at the cell's edges, so that
                    // it covers no other cell's text: measured by its outline, as the QPainter
                    // drawing measures it.
                    std::optional<Rect> glyphClip = clip;
                    const double cellLeft = s * g.cellWidth * static_cast<double>(cellX);
                    const double cellRight =
                        cellLeft + s * g.cellWidth * static_cast<double>(segment.columnWidth);
                    const double inkRight =
                        s * (g.cellWidth * static_cast<double>(cellX) + shift + fit.dx +
                             fit.scale * glyphRun.font->glyphBounds(glyphRun.glyphs[i]).right());
                    // For a one-column cell 10 pixels wide, ink that ends 16 pixels from its left
                    // edge is past the limit of 15 and gets cut at 10, while ink that ends at 14
                    // is left whole.
                    if (inkRight > cellRight + s * g.cellWidth / 2) {
                        glyphClip = clipRect(
                            transformRect(g.renderMode, cellLeft, y0, cellRight, y1, pivotY), clip);
                        if (!glyphClip) continue;
                    }
                    const auto cut = clipRect(pixels, texture, glyphClip);
                    if (!cut) continue;
                    const auto& [p, t] = *cut;
                    (colour ? output.glyphCellsColor : output.glyphCellsGray)
                        .push_back({{p.minX, p.minY},
                                    {p.maxX - p.minX, p.maxY - p.minY},
                                    {t.minX, t.minY},
                                    {t.maxX - t.minX, t.maxY - t.minY},
                                    colour ? Float4{1, 1, 1, 1} : color});
                }
            }

            // The underline, one piece a glyph's cell so that its pattern restarts in each.
            const UnderlineStyle style = attributes.underlineStyle.value_or(0) != 0
                                             ? resolveUnderlineStyle(attributes)
                                             : UnderlineStyle::none;
            if (style != UnderlineStyle::none) {
                // The normal face's metrics are used whatever the run's face, so the line keeps
                // one height and thickness across bold and italic text.
                const FontMetrics& normal = g.fonts.normal->metrics();
                // Whole device pixels, but at least half a point: at scale 2 a thickness of 0.7 is
                // 1.4 pixels, rounded to 1, which is 0.5 points.
                const double thickness =
                    std::max(0.5, std::round(s * normal.underlineThickness) / s);
                const Float4 lineColor = colorToSIMD(
                    attributes.underlineColor ? *attributes.underlineColor : foreground);
                const UnderlineStyle drawn =
                    style == UnderlineStyle::double_ ? UnderlineStyle::single : style;
                for (std::size_t i = 0; i < shaped->stringIndices.size(); ++i) {
                    const std::int64_t cell =
                        segment.cellOrdinal(shaped->stringIndices[i] + offset);
                    // x0 stays in points while x1 is already in pixels, so only x0 is scaled in
                    // the call below. The cell's width is rounded up, which lets the pieces of
                    // neighbouring one-column cells meet or overlap: a width of 7.33 gives a piece
                    // of 8.
                    const double x0 = g.cellWidth * static_cast<double>(segment.column +
                                                                        segment.columnWidth * cell);
                    const double x1 = s * (std::ceil(g.cellWidth) + x0);
                    // The underline position counts downward from the baseline; the line's
                    // top edge sits on a whole point at least one point below it, as the view's
                    // own drawing places it.
                    const double yCenter =
                        std::round(rowBottom + g.yOffset + shaped->positions[i].y() -
                                   std::max(1.0, normal.underlinePosition)) -
                        thickness / 2;
                    auto line = [&](double centre) {
                        appendUnderlineSegments(static_cast<float>(x0 * s), static_cast<float>(x1),
                                                static_cast<float>(centre * s),
                                                static_cast<float>(s * thickness), lineColor, drawn,
                                                static_cast<float>(s), g.renderMode, clip, pivotY,
                                                output.decorationCells);
                    };
                    line(yCenter);
                    // The second line lies below, as y grows upward, with one point between the
                    // two: at thickness 1 a centre of 422.5 is followed by 420.5.
                    if (style == UnderlineStyle::double_) line(yCenter - thickness - 1);
                }
            }

            // The strike-through line, halfway up the run face's x-height.
            const int strike = attributes.strikethroughStyle.value_or(0);
            if (strike != 0) {
                const FontMetrics& metrics = font->metrics();
                const double thickness = std::max(0.5, nearest(s * metrics.underlineThickness) / s);
                const Float4 lineColor = colorToSIMD(
                    attributes.strikethroughColor ? *attributes.strikethroughColor : foreground);
                const UnderlineStyle drawn = (strike & 0x100) != 0   ? UnderlineStyle::dotted
                                             : (strike & 0x600) != 0 ? UnderlineStyle::dashed
                                                                     : UnderlineStyle::single;
                for (std::size_t i = 0; i < shaped->stringIndices.size(); ++i) {
                    const std::int64_t cell =
                        segment.cellOrdinal(shaped->stringIndices[i] + offset);
                    const double x0 = g.cellWidth * static_cast<double>(segment.column +
                                                                        segment.columnWidth * cell);
                    const double x1 = s * (std::ceil(g.cellWidth) + x0);
                    // An x-height of 7 and a thickness of 1 put the centre 4 points above the
                    // baseline. It isn't rounded to a whole point as the underline is.
                    const double y = (metrics.xHeight + thickness) * 0.5 + rowBottom + g.yOffset +
                                     shaped->positions[i].y();
                    auto line = [&](double centre) {
                        appendUnderlineSegments(static_cast<float>(x0 * s), static_cast<float>(x1),
                                                static_cast<float>(centre * s),
                                                static_cast<float>(s * thickness), lineColor, drawn,
                                                static_cast<float>(s), g.renderMode, clip, pivotY,
                                                output.decorationCells);
                    };
                    line(y);
                    // Both bits of 0x09 must be set for the second line; 0x01 alone gives one.
                    if ((strike & 0x09) == 0x09) line(y - thickness - 1);
                }
            }
        }
    }
}

// A strip one pixel wide beside the symbol's flat side, filled in the symbol's colour so that no
// seam shows against the next cell. For a cell from 100 to 110 it is 99 to 100 for the first pair
// and 110 to 111 for the second. Other symbols get none.
std::optional<Rect> devicePixelJoinRect(char32_t codePoint, Rect cell) {
    if (codePoint == 0xE0B0 || codePoint == 0xE0B4)
        return Rect{cell.minX - 1, cell.minY, cell.minX, cell.maxY};
    if (codePoint == 0xE0B2 || codePoint == 0xE0B6)
        return Rect{cell.maxX, cell.minY, cell.maxX + 1, cell.maxY};
    return std::nullopt;
}

// Box, block and powerline characters are drawn by the glyph cache rather than taken from a font,
// so that they fill their cells and join up. Their quads go to the gray glyph list like text,
// under the same pivot and row clip.
void appendDrawnSymbols(const ViewLineInfo& info, const RowGeometry& g, GlyphCache& glyphs,
                        RowDrawData& output) {
    if (info.boxDrawings.empty() && info.blockElements.empty() && info.powerlineGlyphs.empty())
        return;
    const double s = g.scale;
    const RowBand band(g);
    const int scaleI = static_cast<int>(nearest(s));
    // The line thickness follows the font's underline but is never thinner than the rounded scale:
    // 1.0 at scale 2 gives 2.7, so 3 pixels, while 0.5 gives 1.35, so 1, and is raised to 2.
    const int baseThicknessPx =
        std::max(static_cast<int>(nearest(s * g.fonts.normal->metrics().underlineThickness * 1.35)),
                 std::max(1, scaleI));
    const bool antiAlias = g.antiAliasCustomBlockGlyphs;
    // Symbols can sit on a grid of whole pixels: column n starts at n times this width, so
    // neighbouring symbols share an edge without a fraction between them.
    const int cellWpx = std::max(1, static_cast<int>(nearest(g.cellWidth * s)));
    const int cellHpx = std::max(1, static_cast<int>(nearest(g.cellHeight * s)));
    const double rowYPixel = nearest(band.rowY);
    // Rows of double size take symbols drawn at the size they are shown at, under the row's
    // stretch, so that the row's transform brings them to one texel a pixel.
    const QPointF stretch(band.widthFactor, band.heightFactor);
    // Gives the cached bitmap for a symbol, asked for at its shown size: 11 by 22 pixels in a
    // doubled-height row is drawn as 22 by 44.
    auto drawn = [&](char32_t codePoint, int w, int h, int baseThickness, bool smooth) {
        return glyphs.customGlyphEntry(codePoint, static_cast<int>(w * band.widthFactor),
                                       static_cast<int>(h * band.heightFactor), s, baseThickness,
                                       smooth, stretch);
    };

    // A drawn symbol's quad, transformed for the line mode and cut to the row.
    auto place = [&](const CustomGlyphEntry& entry, double x0, double y0, double x1, double y1,
                     const QColor& color) {
        const Rect pixels = transformRect(g.renderMode, x0, y0, x1, y1, band.pivotY);
        // Sides of the atlas read now: a reset during this row changes them.
        const auto atlasSide = static_cast<float>(glyphs.grayscaleAtlas().size());
        const Rect texture{entry.region.x / atlasSide, entry.region.y / atlasSide,
                           (entry.region.x + entry.width) / atlasSide,
                           (entry.region.y + entry.height) / atlasSide};
        const auto cut = clipRect(pixels, texture, band.clip);
        // The caller gets the rectangle before cutting, even when nothing is left to draw, because
        // the powerline join is placed against the symbol's full side.
        if (!cut) return pixels;
        const auto& [p, t] = *cut;
        output.glyphCellsGray.push_back({{p.minX, p.minY},
                                         {p.maxX - p.minX, p.maxY - p.minY},
                                         {t.minX, t.minY},
                                         {t.maxX - t.minX, t.maxY - t.minY},
                                         colorToSIMD(color)});
        return pixels;
    };

    for (const BoxDrawingRenderItem& item : info.boxDrawings) {
        const int w = static_cast<int>(item.columnWidth) * cellWpx;
        const int h = cellHpx;
        const auto entry = drawn(item.codePoint, w, h, baseThicknessPx, false);
        if (!entry) continue;
        const double x0 = static_cast<double>(item.column) * cellWpx;
        place(*entry, x0, rowYPixel, x0 + w, rowYPixel + (antiAlias ? g.cellHeight * s : h),
              item.foregroundColor);
    }
    for (const BlockElementRenderItem& item : info.blockElements) {
        const auto columns = static_cast<double>(item.columnWidth);
        // With anti-aliasing the block takes its exact width and place, which may fall between
        // pixels; without it, both come from the whole-pixel grid.
        const int w = antiAlias ? std::max(1, static_cast<int>(nearest(g.cellWidth * s * columns)))
                                : static_cast<int>(item.columnWidth) * cellWpx;
        const int h = cellHpx;
        const auto entry = drawn(item.codePoint, w, h, 0, antiAlias);
        if (!entry) continue;
        if (antiAlias) {
            const double x0 = g.cellWidth * s * static_cast<double>(item.column);
            place(*entry, x0, band.rowY, x0 + g.cellWidth * s * columns, band.rowY + h,
                  item.foregroundColor);
        } else {
            const double x0 = static_cast<double>(item.column) * cellWpx;
            place(*entry, x0, rowYPixel, x0 + w, rowYPixel + h, item.foregroundColor);
        }
    }
    for (const PowerlineRenderItem& item : info.powerlineGlyphs) {
        const int w = static_cast<int>(item.columnWidth) * cellWpx;
        const auto entry = drawn(item.codePoint, w, cellHpx, 0, true);
        if (!entry) continue;
        const double x0 = static_cast<double>(item.column) * cellWpx;
        const Rect transformed =
            place(*entry, x0, rowYPixel, x0 + w, rowYPixel + cellHpx, item.foregroundColor);
        if (const auto join = devicePixelJoinRect(item.codePoint, transformed))
            if (const auto cut = clipRect(*join, band.clip))
                output.powerlineJoinCells.push_back(
                    colorCellOf(*cut, colorToSIMD(item.foregroundColor)));
    }
}

// Strips are split by layer into three lists, and placeholder cells go to a fourth. An image whose
// texture can't be had (0) is passed over, and the rest of the row is still built.
void appendImages(const ViewLineInfo& info, const RowGeometry& g, const RowImageSources& sources,
                  RowDrawData& output) {
    const RowBand band(g);
    const auto s = static_cast<float>(g.scale);
    const Rect whole{0, 0, 1, 1};

    // Inline strips: Kitty ones by z-index, then image id; others in their order.
    std::vector<std::shared_ptr<const ViewImage>> under, over, others;
    for (const auto& image : info.images) {
        auto strip = std::dynamic_pointer_cast<const ViewImage>(image);
        if (!strip) continue;
        if (!strip->kittyIsKitty) {
            others.push_back(std::move(strip));
        } else {
            (strip->kittyZIndex < 0 ? under : over).push_back(std::move(strip));
        }
    }
    // Lower z-index first, then lower image id, with a missing id counted as 0; z 0 with ids 7 and
    // 3 draws 3 and then 7. The stable sort keeps full ties in their order on the row.
    auto byLayer = [](const auto& a, const auto& b) {
        if (a->kittyZIndex != b->kittyZIndex) return a->kittyZIndex < b->kittyZIndex;
        return a->kittyImageId.value_or(0) < b->kittyImageId.value_or(0);
    };
    std::stable_sort(under.begin(), under.end(), byLayer);
    std::stable_sort(over.begin(), over.end(), byLayer);
    const double backing = sources.backingScale;
    auto drawStrips = [&](const std::vector<std::shared_ptr<const ViewImage>>& strips,
                          std::vector<ImageDraw>& to) {
        for (const auto& strip : strips) {
            const GLuint texture = sources.textures.texture(strip);
            if (texture == 0) continue;
            double x = g.cellWidth * static_cast<double>(strip->col);
            // The strip hangs from the row's top edge; Kitty's pixel offsets move right and down.
            double y = band.rowTop - static_cast<double>(strip->pixelHeight);
            if (strip->kittyIsKitty) {
                x += static_cast<double>(strip->kittyPixelOffsetX) / backing;
                y -= static_cast<double>(strip->kittyPixelOffsetY) / backing;
            }
            // pixelWidth and pixelHeight are added to x and y as points here, despite their names;
            // the scale s goes to imageDraw along with them.
            const Rect points{static_cast<float>(x), static_cast<float>(y),
                              static_cast<float>(x + static_cast<double>(strip->pixelWidth)),
                              static_cast<float>(y + static_cast<double>(strip->pixelHeight))};
            if (auto draw =
                    imageDraw(texture, points, whole, g.renderMode, band.clip, band.pivotY, s))
                to.push_back(std::move(*draw));
        }
    };
    drawStrips(under, output.underImageDraws);
    drawStrips(over, output.overImageDraws);
    drawStrips(others, output.otherImageDraws);

    // Placeholder cells: each shows its piece of the image fitted into its placement.
    for (const KittyPlaceholderCell& cell : info.kittyPlaceholders) {
        const auto placements = sources.virtualPlacements.find(cell.imageId);
        if (placements == sources.virtualPlacements.end()) continue;
        const KittyPlacementRecord* placement = nullptr;
        for (const KittyPlacementRecord& record : placements->second) {
            // A placement id of 0 accepts any placement of the image, and the first that contains
            // the cell wins. The bounds keep out a cell beyond the placement's columns or rows.
            if ((cell.placementId == 0 || record.placementId == cell.placementId) &&
                cell.placeholderCol < record.cols && cell.placeholderRow < record.rows &&
                record.rows >= 1 && record.cols >= 1) {
                placement = &record;
                break;
            }
        }
        if (placement == nullptr) continue;
        // The texture is kept at the size the placement draws the image at (no image is larger
        // than the largest side stored).
        const auto pixels = [&](double points, std::int64_t cells) {
            return static_cast<int>(
                std::clamp(std::ceil(points * static_cast<double>(cells) * g.scale), 1.0,
                           static_cast<double>(KittyGraphicsState::maxImageSide)));
        };
        const QSize box(pixels(g.cellWidth, placement->cols),
                        pixels(g.cellHeight, placement->rows));
        const GLuint texture = sources.textures.kittyTexture(cell.imageId, sources.kitty, box);
        const auto size = sources.textures.kittyTextureSize(cell.imageId);
        if (texture == 0 || !size) continue;
        // The whole placement: its top-left cell placeholderRow rows up and placeholderCol
        // columns left of this cell, the pixel offsets moving right and down.
        const ImageStripRect placed{
            g.cellWidth * static_cast<double>(cell.col - cell.placeholderCol) +
                static_cast<double>(placement->pixelOffsetX) / backing,
            band.rowBottom + g.cellHeight * static_cast<double>(cell.placeholderRow) -
                g.cellHeight * static_cast<double>(placement->rows - 1) -
                static_cast<double>(placement->pixelOffsetY) / backing,
            g.cellWidth * static_cast<double>(placement->cols),
            g.cellHeight * static_cast<double>(placement->rows)};
        // For a cell at column 7 with placeholderCol 2 and cells 10 by 20, an unshifted placement
        // of 4 columns and 2 rows starts at x 50 and is 40 wide. With placeholderRow 0 and
        // rowBottom 420 its bottom is 420 + 0 - 20 = 400, one row below this one.
        if (placed.width <= 0 || placed.height <= 0) continue;
        // The texture's size is in pixels, so it is divided by the scale to match the placement in
        // points.
        const ImageStripRect fit =
            kittyAspectFitRect(size->width() / g.scale, size->height() / g.scale, placed);
        const double cellX = g.cellWidth * static_cast<double>(cell.col);
        // The part shown is where the fitted image and this cell overlap. A cell that lies wholly
        // in the empty margin beside the image ends up with no area and adds nothing.
        const double vx0 = std::max(fit.x, cellX);
        const double vy0 = std::max(fit.y, band.rowBottom);
        const double vx1 = std::min(fit.x + fit.width, cellX + g.cellWidth);
        const double vy1 = std::min(fit.y + fit.height, band.rowBottom + g.cellHeight);
        if (vx1 <= vx0 || vy1 <= vy0 || fit.width <= 0 || fit.height <= 0) continue;
        // The texture coordinates are that part as a fraction of the fitted image: when it starts
        // at x 50 and is 40 wide, a cell from 70 to 80 takes 0.5 to 0.75.
        const Rect uv{static_cast<float>((vx0 - fit.x) / fit.width),
                      static_cast<float>((vy0 - fit.y) / fit.height),
                      static_cast<float>((vx1 - fit.x) / fit.width),
                      static_cast<float>((vy1 - fit.y) / fit.height)};
        const Rect points{static_cast<float>(vx0), static_cast<float>(vy0), static_cast<float>(vx1),
                          static_cast<float>(vy1)};
        if (auto draw = imageDraw(texture, points, uv, g.renderMode, band.clip, band.pivotY, s))
            output.placeholderImageDraws.push_back(std::move(*draw));
    }
}

// The order of the calls sets the order within a shared list: drawn symbols come before text among
// the gray glyphs. The geometry must describe the same row as the info.
RowDrawData buildRowDrawData(const ViewLineInfo& info, const RowGeometry& geometry,
                             ShaperCache& shaper, GlyphCache& glyphs,
                             const RowImageSources& sources) {
    RowDrawData data;
    appendDrawnSymbols(info, geometry, glyphs, data);
    appendTextRecords(info.segments, geometry, shaper, glyphs, data);
    appendImages(info, geometry, sources, data);
    return data;
}

}  // namespace corvane::termloom::view
