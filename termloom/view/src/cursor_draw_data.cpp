/*
 * Builds the vertices of the text cursor in device pixels, with y growing upwards from the bottom
 * of the view. buildCursorDrawData first rules out a cursor that is hidden, out of range or in its
 * off phase, then adds an outline, underline, bar or filled block for the cell. For a focused
 * block it goes on to place the cell's character on top, with glyph images from the caller's
 * GlyphCache. Solid shapes, grayscale glyphs and colour glyphs go into separate lists of the
 * result.
 */
#include "corvane/termloom/view/cursor_draw_data.hpp"

#include "corvane/termloom/unicode.hpp"
#include "corvane/termloom/view/drawn_glyphs.hpp"
#include "corvane/termloom/view/gpu_geometry.hpp"
#include "corvane/termloom/view/metrics.hpp"

#include <cmath>

namespace corvane::termloom::view {
namespace {

// The six corners form two triangles that share the diagonal from (x1, y0) to (x0, y1).
void appendQuad(std::vector<ColorVertex>& output, float x0, float y0, float x1, float y1,
                Float4 color) {
    for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}})
        output.push_back({{x, y}, {}, color});
}

// A textured quad cut to `clip`, its texture rectangle cut in proportion.
void appendGlyphQuad(std::vector<GlyphVertex>& output, Rect pixels, Rect texture, Rect clip,
                     Float4 color) {
    const auto cut = clipRect(pixels, texture, clip);
    if (!cut) return;
    for (const GlyphVertex& vertex : quadVertices(cut->first, cut->second, color))
        output.push_back(vertex);
}

// Scales atlas pixels to the range 0 to 1: with a side of 256, pixel 64 becomes 0.25.
Rect textureRect(const AtlasRegion& region, const GlyphAtlas& atlas) {
    const auto side = static_cast<float>(atlas.size());
    return {region.x / side, region.y / side, (region.x + region.width) / side,
            (region.y + region.height) / side};
}

bool blinking(CursorStyle style) {
    return style == CursorStyle::blinkBlock || style == CursorStyle::blinkUnderline ||
           style == CursorStyle::blinkBar;
}

// A character above 0xFFFF becomes a surrogate pair: U+1F600 leaves 0xF600, which splits into
// 0xD83D and 0xDE00.
std::u16string utf16(char32_t character) {
    if (character < 0x10000) return std::u16string(1, static_cast<char16_t>(character));
    character -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (character >> 10)),
            static_cast<char16_t>(0xDC00 + (character & 0x3FF))};
}

}  // namespace

CursorDrawData buildCursorDrawData(const CursorInputs& in, GlyphCache& glyphs) {
    CursorDrawData result;
    if (in.hidden || in.line == nullptr) return result;
    if (in.row < in.firstRow || in.row > in.lastRow || in.row < 0 || in.row >= in.lineCount)
        return result;
    if (in.x < 0 || in.x >= in.cols) return result;
    // A view that doesn't track focus counts as focused. Without focus the blink phase is ignored,
    // so the outline stays steady.
    const bool focused = !in.tracksFocus || in.hasFocus;
    if (focused && blinking(in.style) && !in.blinkOn) return result;

    const double s = in.scale;
    // The row's lower edge: with a height of 480 and cells of 20, the first visible row (row equal
    // to yDisp) gives 460.
    const double rowBottom = in.boundsHeight - in.cellHeight * (in.row - in.yDisp + 1);
    // Modes other than single double the column step, for the cursor's position and its width
    // alike.
    const int f = in.line->renderMode == RenderLineMode::single ? 1 : 2;
    // Past the line's cells the cursor takes the last one.
    const CharData& cell = (*in.line)[in.x];
    // A cell of width 0 still gets a cursor one column wide.
    const int w = std::max(1, static_cast<int>(cell.width));
    const auto x0 = static_cast<float>(s * in.cellWidth * f * in.x);
    const auto x1 = static_cast<float>(x0 + w * s * in.cellWidth * f);
    const auto y0 = static_cast<float>(s * rowBottom);
    const auto y1 = static_cast<float>(y0 + s * in.cellHeight);
    const Float4 c = in.caretColor;

    if (!focused) {
        const auto t = static_cast<float>(std::max(1.5 * s, 1.0));
        appendQuad(result.colorVertices, x0, y0, x1, y0 + t, c);
        appendQuad(result.colorVertices, x0, y1 - t, x1, y1, c);
        // The side bars stop short of the top and bottom bars, so the corners are not painted
        // twice in a translucent colour.
        appendQuad(result.colorVertices, x0, y0 + t, x0 + t, y1 - t, c);
        appendQuad(result.colorVertices, x1 - t, y0 + t, x1, y1 - t, c);
        return result;
    }
    const auto t = static_cast<float>(std::max(2 * s, 1.0));
    switch (in.style) {
        case CursorStyle::blinkUnderline:
        case CursorStyle::steadyUnderline:
            appendQuad(result.colorVertices, x0, y0, x1, y0 + t, c);
            return result;
        case CursorStyle::blinkBar:
        case CursorStyle::steadyBar:
            appendQuad(result.colorVertices, x0, y0, x0 + t, y1, c);
            return result;
        case CursorStyle::blinkBlock:
        case CursorStyle::steadyBlock:
            appendQuad(result.colorVertices, x0, y0, x1, y1, c);
            break;
    }

    // The character under the block, in the caret text colour.
    const CursorCellLook look = in.look ? in.look(cell) : CursorCellLook{};
    // While blinking text is in its off phase the block is drawn without its character.
    if (look.blinks && !in.textBlinkVisible) return result;
    const Rect cursor{x0, y0, x1, y1};
    const char32_t character = cell.getCharacter();
    if (in.customBlockGlyphs && isPowerlineGlyph(character)) {
        const int width = std::max(1, static_cast<int>(std::lround(x1 - x0)));
        const int height = std::max(1, static_cast<int>(std::lround(s * in.cellHeight)));
        if (auto entry = glyphs.customGlyphEntry(character, width, height, s, 0, true)) {
            appendGlyphQuad(result.glyphVerticesGray,
                            {x0, y0, x0 + static_cast<float>(entry->width),
                             y0 + static_cast<float>(entry->height)},
                            textureRect(entry->region, glyphs.grayscaleAtlas()), cursor,
                            in.caretTextColor);
        }
        // There is no fallback to the font: if the cache gives no entry, the block stays plain.
        return result;
    }
    if (!look.font) return result;
    std::u16string text = utf16(character);
    // U+FE0E asks for the text form of a character that could also be shown as an emoji.
    if (UnicodeUtil::prefersTextPresentation(std::u32string(1, character))) text += u'\uFE0E';
    const auto shaped = shapeText(text, look.font);
    if (!shaped) return result;
    // Descent and leading are rounded up together, so 3.2 and 0.5 put the baseline 4 above the
    // row's lower edge.
    const double baseline =
        rowBottom + std::ceil(in.normalMetrics.descent + in.normalMetrics.leading);
    for (const ShaperGlyphRun& run : shaped->glyphRuns) {
        const auto scaled = glyphs.scaledFontFor(run.font, s);
        for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
            const auto entry = glyphs.glyphEntry(*scaled, run.glyphs[i]);
            // A glyph without an image or without area adds no vertices.
            if (!entry || entry->width == 0 || entry->height == 0) continue;
            const GlyphSlotFit fit = glyphSlotFit(
                *run.font, run.glyphs[i], w, QSizeF(in.cellWidth, in.cellHeight), in.normalMetrics);
            // Every glyph starts at the cell's left edge plus its fit, whatever its shaped x.
            const double gx0 =
                s * (in.cellWidth * f * in.x + f * fit.dx) + entry->bearingX * fit.scale;
            // The part in brackets is in points and is multiplied by the scale. The bearing comes
            // from the font already scaled by s, so it takes just the fit's factor.
            const double gy0 =
                s * (baseline + run.positions[i].y() + fit.dy) + entry->bearingY * fit.scale;
            const Rect pixels{static_cast<float>(gx0), static_cast<float>(gy0),
                              static_cast<float>(gx0 + entry->width * fit.scale),
                              static_cast<float>(gy0 + entry->height * fit.scale)};
            const bool colour = entry->atlasKind == GlyphAtlasKind::color;
            // The region must be divided by the size of the atlas it lies in, so the glyph's kind
            // selects both the atlas and the output list.
            const GlyphAtlas& atlas = colour ? glyphs.colorAtlas() : glyphs.grayscaleAtlas();
            // Clipping to the cursor keeps the parts of a glyph that overhang the block from being
            // drawn in the caret text colour.
            appendGlyphQuad(colour ? result.glyphVerticesColor : result.glyphVerticesGray, pixels,
                            textureRect(entry->region, atlas), cursor,
                            colour ? Float4{1, 1, 1, 1} : in.caretTextColor);
        }
    }
    return result;
}

}  // namespace corvane::termloom::view
