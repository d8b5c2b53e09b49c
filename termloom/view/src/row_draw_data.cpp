#include "corvane/termloom/view/row_draw_data.hpp"

#include "corvane/termloom/view/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::termloom::view {
namespace {

// The cell ordinal of a UTF-16 index; an index past the map stands for its last cell.
std::int64_t ordinalOf(const ViewLineSegment& segment, std::int64_t index) {
    const auto& map = segment.utf16ToCellOrdinal;
    if (index >= 0 && index < static_cast<std::int64_t>(map.size()))
        return map[static_cast<std::size_t>(index)];
    return !map.empty() && map.back() >= 0 ? map.back() : 0;
}

Rect transformRect(RenderLineMode mode, double x0, double y0, double x1, double y1, float pivotY) {
    const float ax = horizontalTransform(static_cast<float>(x0), mode);
    const float bx = horizontalTransform(static_cast<float>(x1), mode);
    const float ay = verticalTransform(static_cast<float>(y0), mode, pivotY);
    const float by = verticalTransform(static_cast<float>(y1), mode, pivotY);
    return {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
}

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

}  // namespace

void appendTextRecords(const std::vector<ViewLineSegment>& segments, const RowGeometry& g,
                       ShaperCache& shaper, GlyphCache& glyphs, RowDrawData& output) {
    const double s = g.scale;
    const double rowBottom =
        g.boundsHeight - g.cellHeight * static_cast<double>(g.row - g.yDisp + 1);
    const double rowTop = rowBottom + g.cellHeight;
    const double rowY = s * rowBottom;
    const bool doubledHeight =
        g.renderMode == RenderLineMode::doubledTop || g.renderMode == RenderLineMode::doubledDown;
    std::optional<Rect> clip;
    if (doubledHeight)
        clip = Rect{0, static_cast<float>(rowY), static_cast<float>(g.viewWidthPx),
                    static_cast<float>(rowY + g.cellHeight * s)};
    const auto pivotY = static_cast<float>(g.renderMode == RenderLineMode::doubledTop ? s * rowTop
                                           : g.renderMode == RenderLineMode::doubledDown ? rowY
                                                                                         : 0);

    for (const ViewLineSegment& segment : segments) {
        for (const AttributedRun& run : segment.runs) {
            if (run.length == 0 || run.start >= segment.text.size()) continue;
            const std::u16string text = segment.text.substr(run.start, run.length);
            const std::shared_ptr<FontFace>& font = faceFor(run.attributes, g.fonts);
            const auto shaped = shaper.shape(text, font);
            if (!shaped || shaped->glyphCount == 0) continue;
            const auto offset = static_cast<std::int64_t>(run.start);

            // The background over the run's cells.
            const TextAttributes& attributes = run.attributes.text;
            const QColor background = attributes.selectionBackground
                                          ? *attributes.selectionBackground
                                          : attributes.background;
            if (background.isValid() && background != g.nativeBackground) {
                std::int64_t first = INT64_MAX, last = INT64_MIN;
                for (int index : shaped->stringIndices) {
                    const std::int64_t ordinal = ordinalOf(segment, index + offset);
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

            // The glyphs, each from its cell's left edge.
            const QColor foreground =
                attributes.foreground.isValid() ? attributes.foreground : g.nativeForeground;
            const Float4 color = colorToSIMD(foreground);
            for (const ShaperGlyphRun& glyphRun : shaped->glyphRuns) {
                const auto scaled = glyphs.scaledFontFor(glyphRun.font, s);
                std::optional<std::int64_t> previousCell;
                double cellFirstX = 0;
                for (std::size_t i = 0; i < glyphRun.glyphs.size(); ++i) {
                    const auto entry = glyphs.glyphEntry(*scaled, glyphRun.glyphs[i]);
                    if (!entry || entry->width <= 0 || entry->height <= 0) continue;
                    const std::int64_t cell =
                        ordinalOf(segment, glyphRun.stringIndices[i] + offset);
                    const std::int64_t cellX = segment.column + segment.columnWidth * cell;
                    const GlyphSlotFit fit =
                        segment.columnWidth >= 2
                            ? glyphSlotFit(*glyphRun.font, glyphRun.glyphs[i],
                                           static_cast<int>(segment.columnWidth),
                                           QSizeF(g.cellWidth, g.cellHeight),
                                           g.fonts.normal->metrics())
                            : GlyphSlotFit{};
                    double shift = 0;
                    if (previousCell == cell) {
                        shift = glyphRun.positions[i].x() - cellFirstX;
                    } else {
                        previousCell = cell;
                        cellFirstX = glyphRun.positions[i].x();
                    }
                    const double x0 =
                        s * (g.cellWidth * cellX + shift + fit.dx) + entry->bearingX * fit.scale;
                    const double y0 =
                        s * (rowBottom + g.yOffset + glyphRun.positions[i].y() + fit.dy) +
                        entry->bearingY * fit.scale;
                    const bool colour = entry->atlasKind == GlyphAtlasKind::color;
                    const auto side = static_cast<float>(
                        (colour ? glyphs.colorAtlas() : glyphs.grayscaleAtlas()).size());
                    const Rect texture{entry->region.x / side, entry->region.y / side,
                                       (entry->region.x + entry->width) / side,
                                       (entry->region.y + entry->height) / side};
                    const Rect pixels =
                        transformRect(g.renderMode, x0, y0, x0 + entry->width * fit.scale,
                                      y0 + entry->height * fit.scale, pivotY);
                    const auto cut = clipRect(pixels, texture, clip);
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
                const FontMetrics& normal = g.fonts.normal->metrics();
                const double thickness =
                    std::max(0.5, std::round(s * normal.underlineThickness) / s);
                const Float4 lineColor = colorToSIMD(
                    attributes.underlineColor ? *attributes.underlineColor : foreground);
                const UnderlineStyle drawn =
                    style == UnderlineStyle::double_ ? UnderlineStyle::single : style;
                for (std::size_t i = 0; i < shaped->stringIndices.size(); ++i) {
                    const std::int64_t cell = ordinalOf(segment, shaped->stringIndices[i] + offset);
                    const double x0 = g.cellWidth * static_cast<double>(segment.column +
                                                                        segment.columnWidth * cell);
                    const double x1 = s * (std::ceil(g.cellWidth) + x0);
                    // The underline position counts downward from the baseline.
                    const double yCenter =
                        rowBottom + g.yOffset - normal.underlinePosition + shaped->positions[i].y();
                    auto line = [&](double centre) {
                        appendUnderlineSegments(static_cast<float>(x0 * s), static_cast<float>(x1),
                                                static_cast<float>(centre * s),
                                                static_cast<float>(s * thickness), lineColor, drawn,
                                                static_cast<float>(s), g.renderMode, clip, pivotY,
                                                output.decorationCells);
                    };
                    line(yCenter);
                    if (style == UnderlineStyle::double_) line(yCenter - thickness - 1);
                }
            }
        }
    }
}

}  // namespace corvane::termloom::view
