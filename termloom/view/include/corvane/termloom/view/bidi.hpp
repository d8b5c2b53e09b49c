// Rows holding right-to-left text shown in visual order: paragraphs (a row and the rows wrapped
// from it) laid out by the Unicode bidi algorithm through FriBidi, Arabic letters given their
// joined presentation forms cell by cell, and mirrored characters in right-to-left runs. The
// buffer keeps its rows in logical order; the layouts say where each cell is shown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/termloom/bidi.hpp"

namespace corvane::termloom {
class Buffer;
class BufferLine;
class Terminal;
}  // namespace corvane::termloom

namespace corvane::termloom::view {

// The Unicode joining types U, T, C, R, L, D.
enum class Joining : std::uint8_t { none, transparent, causing, right, left, dual };

struct BidiCell {
    std::int64_t logicalCol = 0;
    std::int64_t width = 1;
    // The shaped or mirrored text shown instead of the cell's own; none: its own.
    std::optional<std::u32string> display;
    bool operator==(const BidiCell&) const = default;
};

struct BidiRowLayout {
    std::vector<BidiCell> visualCells;  // left to right
    std::vector<std::int64_t> logicalToVisualCol;
    std::vector<std::int64_t> visualToLogicalCol;
    BidiDirection baseDirection = BidiDirection::leftToRight;
    std::uint64_t paragraphRevision = 0;
    bool operator==(const BidiRowLayout&) const = default;
};

struct TerminalBidi {
    // One occupied cell of a paragraph, in logical order.
    struct Cell {
        std::int64_t row = 0;
        std::int64_t logicalCol = 0;
        std::int64_t width = 1;
        std::u32string text;
        bool operator==(const Cell&) const = default;
    };
    struct ParagraphResult {
        std::map<std::int64_t, BidiRowLayout> rows;  // by absolute row
        BidiDirection baseDirection = BidiDirection::leftToRight;
    };
    // First and last row of a paragraph.
    using RowRange = std::pair<std::int64_t, std::int64_t>;

    // ---- shaping and mirroring
    static Joining joiningType(char32_t scalar);
    // The shaped text of each cell, or none where the cell keeps its own.
    static std::vector<std::optional<std::u32string>> shapeArabic(const std::vector<Cell>& cells);
    // A one-scalar text's mirror image, else with `boxMirroring` its box-drawing partner.
    static std::optional<std::u32string> mirrored(const std::u32string& text, bool boxMirroring);
    static bool isRightToLeft(char32_t scalar);

    // ---- layout
    static bool mayNeedBidi(const BufferLine& line, std::int64_t cols, const Terminal& terminal);
    static std::optional<RowRange> paragraphBounds(std::int64_t row, Buffer& buffer,
                                                   std::int64_t maximumRows);
    static std::uint64_t paragraphRevision(RowRange bounds, Buffer& buffer);
    static BidiDirection detectedBaseDirection(const std::vector<Cell>& cells,
                                               BidiDirection fallback);
    // The character the bidi algorithm sees for a cell of this text.
    static char32_t probeScalar(const std::u32string& text);
    // The implicit layout of the paragraph holding `row`, cached; none for an explicit row or
    // a paragraph longer than the terminal's maximumBidiParagraphRows.
    static std::shared_ptr<const ParagraphResult> paragraphResult(std::int64_t row, Buffer& buffer,
                                                                  std::int64_t cols,
                                                                  const Terminal& terminal);
    static std::optional<BidiRowLayout> explicitRightToLeftLayout(std::int64_t row, Buffer& buffer,
                                                                  std::int64_t cols,
                                                                  const Terminal& terminal);
    // The layout of `row` as every caller chooses it; none: drawn in logical order.
    static std::optional<BidiRowLayout> rowLayout(std::int64_t row, Buffer& buffer,
                                                  std::int64_t cols, const Terminal& terminal);
    static std::optional<std::uint64_t> layoutRevision(std::int64_t row, Buffer& buffer,
                                                       std::int64_t maximumRows);
    // `rows` widened to the whole paragraphs at its two ends.
    static RowRange renderingDependencyRange(RowRange rows, Buffer& buffer,
                                             std::int64_t maximumRows);
    // Visual order of cells (positions into `probe`), and which are shown right to left, of
    // one row of a paragraph whose bidi levels were computed over `paragraph`; none when the
    // order is not one entry per position.
    struct VisualOrder {
        std::vector<std::size_t> order;
        std::vector<bool> rightToLeft;
    };
    static std::optional<VisualOrder> computeVisualOrder(const std::u32string& paragraph,
                                                         std::size_t start, std::size_t end,
                                                         BidiDirection baseDirection);
    // Entries the two caches hold now.
    static std::pair<std::size_t, std::size_t> cacheSizes();
};

}  // namespace corvane::termloom::view
