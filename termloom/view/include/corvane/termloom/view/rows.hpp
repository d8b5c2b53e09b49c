// One screen row as the drawing paths consume it: attributed UTF-16 segments of cells of one
// width, in visual order, and the cells drawn by other means (box, block and powerline glyphs,
// Kitty placeholder images).
#pragma once

#include <QColor>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/termloom/bidi.hpp"
#include "corvane/termloom/buffer_line.hpp"
#include "corvane/termloom/kitty_placeholder.hpp"
#include "corvane/termloom/links.hpp"
#include "corvane/termloom/view/colors.hpp"
#include "corvane/termloom/view/drawn_glyphs.hpp"
#include "corvane/termloom/view/text.hpp"

namespace corvane::termloom::view {

enum class LinkHighlightMode : std::uint8_t {
    hover,
    hoverWithModifier,
    always,
    alwaysWithModifier
};

// What a run of text draws with: the colours and decorations of its cells, a face replacing the
// one of `text.face` when set, and whether it keeps its cells in the order given (left to right,
// overriding the text's own direction).
struct RunAttributes {
    TextAttributes text;
    std::shared_ptr<FontFace> font;
    bool leftToRightOverride = false;
    bool operator==(const RunAttributes&) const = default;
};

// `length` UTF-16 units from `start` of a segment's text.
struct AttributedRun {
    std::size_t start = 0;
    std::size_t length = 0;
    RunAttributes attributes;
};

struct ViewLineSegment {
    std::int64_t column = 0;       // visual column of its first cell
    std::int64_t columnWidth = 1;  // of every cell in it: 1 or 2
    std::int64_t characterCount = 0;
    std::u16string text;
    std::vector<AttributedRun> runs;
    // For each UTF-16 unit, the ordinal of its cell in the segment.
    std::vector<std::int64_t> utf16ToCellOrdinal;
    // Every cell gave exactly one unit: unit i is cell i.
    bool utf16IsCellIdentity = true;

    // Appends one piece of text covering the cells whose UTF-16 lengths are listed.
    void append(const std::u16string& piece, const RunAttributes& attributes,
                const std::vector<std::int64_t>& cellUTF16Lengths);
    // The ordinal of the cell of a UTF-16 index; an index outside the text stands for the last
    // cell.
    std::int64_t cellOrdinal(std::int64_t unit) const;

  private:
    std::int64_t nextCellOrdinal_ = 0;
};

struct DrawnGlyphItem {
    std::int64_t column = 0;
    std::int64_t columnWidth = 1;
    char32_t codePoint = 0;
    QColor foregroundColor;
    bool operator==(const DrawnGlyphItem&) const = default;
};

struct BlockElementRenderItem : DrawnGlyphItem {
    std::vector<BlockElementRect> rects;
};
using BoxDrawingRenderItem = DrawnGlyphItem;
using PowerlineRenderItem = DrawnGlyphItem;

struct ViewLineInfo {
    std::vector<ViewLineSegment> segments;
    std::vector<std::shared_ptr<TerminalImage>> images;
    std::vector<KittyPlaceholderCell> kittyPlaceholders;
    std::vector<BlockElementRenderItem> blockElements;
    std::vector<BoxDrawingRenderItem> boxDrawings;
    std::vector<PowerlineRenderItem> powerlineGlyphs;
};

// The view's settings a row is built with.
struct RowSettings {
    BidiHostPolicy bidiHostPolicy = BidiHostPolicy::respectTerminal;
    LinkHighlightMode linkHighlightMode = LinkHighlightMode::hoverWithModifier;
    std::optional<std::vector<LinkMatch::RowRange>> linkHighlightRange;
    bool commandActive = false;
    // Box-drawing, block-element and powerline glyphs drawn on the pixel grid, not from the font.
    bool customBlockGlyphs = true;
    // Block elements drawn with antialiased edges; without, their edges widen to whole device
    // pixels.
    bool antiAliasCustomBlockGlyphs = false;
    QColor selectedTextBackgroundColor = QColor::fromRgbF(0, 166.0f / 255, 178.0f / 255, 1);
    QColor selectedTextForegroundColor{Qt::black};
    bool selectionKeepsTextColors = false;
};

// The columns lo ..< hi of `row` that a selection from `start` to `end` (not in order) covers,
// for a terminal `terminalCols` wide drawn over `cols` columns; none when it covers none.
std::optional<ColumnRange> selectedColumns(Position start, Position end, std::int64_t row,
                                           std::int64_t cols, std::int64_t terminalCols);

// The UTF-16 form of `scalars`.
std::u16string toUtf16(std::u32string_view scalars);

}  // namespace corvane::termloom::view
