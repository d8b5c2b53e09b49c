// The cursor of a GPU frame: its shape as coloured triangles and, under a focused block cursor,
// the cell's character again in the caret text colour. Pixels, y upward from the view's bottom.
#pragma once

#include "corvane/termloom/buffer_line.hpp"
#include "corvane/termloom/terminal_options.hpp"
#include "corvane/termloom/view/glyph_cache.hpp"
#include "corvane/termloom/view/gpu_records.hpp"

#include <functional>
#include <memory>

namespace corvane::termloom::view {

// What the view shows of a cell: the face its style picks and whether it blinks.
struct CursorCellLook {
    std::shared_ptr<FontFace> font;
    bool blinks = false;
};

struct CursorInputs {
    bool hidden = false;
    CursorStyle style = CursorStyle::blinkBlock;
    bool tracksFocus = true;
    bool hasFocus = true;
    bool blinkOn = true;   // the blink phase
    std::int64_t row = 0;  // absolute buffer row
    std::int64_t x = 0;
    std::int64_t cols = 0;
    std::int64_t lineCount = 0;
    std::int64_t yDisp = 0;
    std::int64_t firstRow = 0;  // the visible buffer rows
    std::int64_t lastRow = 0;
    const BufferLine* line = nullptr;  // the cursor's line
    std::function<CursorCellLook(const CharData&)> look;
    double scale = 1;
    double cellWidth = 0;  // points
    double cellHeight = 0;
    double boundsHeight = 0;
    FontMetrics normalMetrics;
    Float4 caretColor;
    Float4 caretTextColor;
    bool textBlinkVisible = true;
    bool customBlockGlyphs = true;
};

struct CursorDrawData {
    std::vector<ColorVertex> colorVertices;
    std::vector<GlyphVertex> glyphVerticesGray;
    std::vector<GlyphVertex> glyphVerticesColor;
};

CursorDrawData buildCursorDrawData(const CursorInputs& inputs, GlyphCache& glyphs);

}  // namespace corvane::termloom::view
