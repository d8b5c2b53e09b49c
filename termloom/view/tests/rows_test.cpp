/*
 * Feeds escape sequences to a terminal view and checks what a buffer line becomes before it is
 * painted: segments of equal cell width, runs of equal style inside them, and separate lists for
 * glyphs drawn as shapes or images. The usual path is feed(), then row(), then a comparison; a
 * built row is a snapshot, so after a change through set() it must be built again. One test also
 * renders the widget to compare pixels, another asks what a click would open, and the selection
 * arithmetic is checked without a view.
 */
#include "corvane/termloom/view/rows.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {
namespace {

// A view of 80 × 3 cells of 8 × 17 points.
class Rows : public testing::Test {
  protected:
    // At 14 points a cell is 8 × 17, so 640 / 8 gives 80 columns and 51 / 17 gives 3 rows.
    // Resizing alone does not reach the terminal; the render in grab() applies the size, so it
    // must come before a test feeds text.
    Rows()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor())) {
        view.resize(640, 51);
        view.grab();  // the widget takes its size
    }
    ViewLineInfo row(std::int64_t index) {
        Terminal& terminal = view.getTerminal();
        return view.buildAttributedString(index, terminal.buffer().lines()[index], terminal.cols());
    }
    // Changes a copy and hands the whole set back, so fields that `change` leaves alone keep what
    // an earlier call gave them, also from one loop case to the next.
    void set(auto change) {
        RowSettings settings = view.rowSettings();
        change(settings);
        view.setRowSettings(settings);
    }
    // Declaration order matters: gui is built on the clock and the view on gui's executor, and
    // they are destroyed in reverse.
    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
};

struct SegmentShape {
    std::int64_t column, columnWidth;
    bool operator==(const SegmentShape&) const = default;
};

std::vector<SegmentShape> shapes(const ViewLineInfo& info) {
    std::vector<SegmentShape> made;
    for (const auto& segment : info.segments)
        made.push_back({segment.column, segment.columnWidth});
    return made;
}

// Columns count cells, not characters: a and b fill 0 and 1, the wide character fills 2 and 3, and
// c lands on 4. Each change of width starts a new segment.
TEST_F(Rows, SplitsSegmentsWhereTheCellWidthChanges) {
    // The literal is cut before c because a hex escape takes in all hex digits that follow, and c
    // is one.
    view.feed(
        "ab\xe4\xb8\xad"
        "c");
    const ViewLineInfo info = row(0);
    EXPECT_EQ(shapes(info), (std::vector<SegmentShape>{{0, 1}, {2, 2}, {4, 1}}));
    EXPECT_EQ(info.segments[0].text, u"ab");
    EXPECT_EQ(info.segments[1].text, u"\u4E2D");
    // "c" and the 75 empty cells after it share one style: one piece.
    EXPECT_EQ(info.segments[2].text, u"c" + std::u16string(75, u' '));
    EXPECT_EQ(info.segments[2].characterCount, 1);
}

TEST_F(Rows, ARowOfOneStyleIsOneIdentitySegment) {
    const ViewLineInfo info = row(0);
    ASSERT_EQ(info.segments.size(), 1u);
    const ViewLineSegment& segment = info.segments[0];
    EXPECT_EQ(segment.text, std::u16string(80, u' '));
    EXPECT_EQ(segment.characterCount, 1);
    EXPECT_EQ(segment.runs.size(), 1u);
    EXPECT_TRUE(segment.utf16IsCellIdentity);
    for (std::int64_t unit = 0; unit < 80; ++unit) {
        EXPECT_EQ(segment.utf16ToCellOrdinal[unit], unit);
    }
}

// A cell can take two UTF-16 units: a base with a combining mark, a symbol with a selector, or a
// surrogate pair. Both units point to the same cell, hence 0, 0 and then 1 for the x.
TEST_F(Rows, CellsOfMoreThanOneUnitClearTheIdentity) {
    struct Case {
        const char* input;
        std::u16string text;  // of the first two cells
        std::vector<std::int64_t> ordinals;
    };
    const Case cases[] = {
        {"e\xcc\x81x", u"e\u0301x", {0, 0, 1}},
        // An emoji that prefers text presentation gets the text selector.
        {"\xe2\x9d\xa4x", u"\u2764\uFE0Ex", {0, 0, 1}},
        {"\xf0\x9d\x90\x80x", u"\U0001D400x", {0, 0, 1}},
    };
    for (const Case& c : cases) {
        view.feed("\x1b[H\x1b[2K");
        view.feed(c.input);
        // Copied by value, since the row it comes from is a temporary that ends with this
        // statement.
        const ViewLineSegment segment = row(0).segments.front();
        EXPECT_FALSE(segment.utf16IsCellIdentity) << c.input;
        EXPECT_EQ(segment.text.substr(0, c.text.size()), c.text) << c.input;
        const std::vector<std::int64_t> ordinals(
            segment.utf16ToCellOrdinal.begin(),
            segment.utf16ToCellOrdinal.begin() + static_cast<long>(c.ordinals.size()));
        EXPECT_EQ(ordinals, c.ordinals) << c.input;
        // The 80 cells take 81 units here, yet the ordinals still end at the last cell, 79.
        EXPECT_EQ(segment.utf16ToCellOrdinal.back(), 79) << c.input;
    }
}

// A character drawn as a shape moves to a list of its own with its column, and a space holds its
// place so that the text after it keeps its position.
TEST_F(Rows, DrawnGlyphsLeaveASpaceInTheText) {
    view.feed("\x1b[31m\xe2\x94\x80\xe2\x96\x88\xee\x82\xb0\xee\x82\xb1");
    const QColor red = toQColor(view.getTerminal().ansiColors()[1]);
    ViewLineInfo info = row(0);
    ASSERT_EQ(info.boxDrawings.size(), 1u);
    EXPECT_EQ(info.boxDrawings[0], (BoxDrawingRenderItem{0, 1, 0x2500, red}));
    ASSERT_EQ(info.blockElements.size(), 1u);
    EXPECT_EQ(info.blockElements[0].codePoint, U'\u2588');
    EXPECT_EQ(info.blockElements[0].column, 1);
    EXPECT_EQ(info.blockElements[0].rects, blockElementMapping().at(0x2588));
    ASSERT_EQ(info.powerlineGlyphs.size(), 1u);
    EXPECT_EQ(info.powerlineGlyphs[0], (PowerlineRenderItem{2, 1, 0xE0B0, red}));
    // The outline separator stays a font glyph.
    EXPECT_EQ(info.segments[0].text.substr(0, 4), u"   \uE0B1");

    set([](RowSettings& s) { s.customBlockGlyphs = false; });
    info = row(0);
    EXPECT_TRUE(info.boxDrawings.empty());
    EXPECT_TRUE(info.blockElements.empty());
    EXPECT_TRUE(info.powerlineGlyphs.empty());
    EXPECT_EQ(info.segments[0].text.substr(0, 4), u"\u2500\u2588\uE0B0\uE0B1");
}

TEST_F(Rows, AHiddenBlinkingCellIsAClearSpace) {
    view.feed("\x1b[4;5mA\xe2\x96\x88\x1b[0mB");
    ViewLineInfo info = row(0);
    EXPECT_EQ(info.blockElements.size(), 1u);
    ASSERT_GE(info.segments[0].runs.size(), 2u);
    EXPECT_TRUE(info.segments[0].runs[0].attributes.text.underlineColor.has_value());

    view.setTextBlinkVisible(false);
    info = row(0);
    EXPECT_TRUE(info.blockElements.empty()) << "no drawn glyph in the hidden phase";
    const ViewLineSegment& segment = info.segments[0];
    EXPECT_EQ(segment.text.substr(0, 3), u"  B");
    const TextAttributes& hidden = segment.runs[0].attributes.text;
    // A and the block share one style and so one run; B follows in run 1, untouched by the blink
    // phase.
    EXPECT_EQ(segment.runs[0].length, 2u);
    EXPECT_EQ(hidden.foreground.alpha(), 0);
    EXPECT_FALSE(hidden.underlineColor || hidden.underlineStyle || hidden.termloomUnderlineStyle);
    EXPECT_EQ(segment.runs[1].attributes.text.foreground, view.colors().nativeForeground);
}

// The end cell is left out, so 5 to 10 covers five columns; an end in the last column becomes 80,
// or that cell could not be selected. Over several rows the first runs to the right edge, the
// middle ones are full and the last starts at 0. The ends may come in either order.
TEST(SelectedColumns, CoverHalfOpenRangesOfEachRow) {
    struct Case {
        Position start, end;
        std::int64_t row;
        std::optional<ColumnRange> expected;
    };
    const Case cases[] = {
        {{5, 2}, {10, 2}, 2, ColumnRange{5, 10}},
        {{10, 2}, {5, 2}, 2, ColumnRange{5, 10}},
        {{5, 2}, {79, 2}, 2, ColumnRange{5, 80}},  // ends in the last column: takes it in
        {{5, 2}, {5, 2}, 2, std::nullopt},
        {{5, 2}, {10, 2}, 3, std::nullopt},
        {{5, 2}, {10, 4}, 2, ColumnRange{5, 80}},
        {{5, 2}, {10, 4}, 3, ColumnRange{0, 80}},
        {{5, 2}, {10, 4}, 4, ColumnRange{0, 10}},
        {{5, 2}, {79, 4}, 4, ColumnRange{0, 80}},
        {{10, 4}, {5, 2}, 2, ColumnRange{5, 80}},
        {{10, 4}, {5, 2}, 4, ColumnRange{0, 10}},
        {{5, 2}, {10, 4}, 5, std::nullopt},
        {{90, 2}, {10, 4}, 2, std::nullopt},  // past the drawn columns
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selectedColumns(c.start, c.end, c.row, 80, 80), c.expected)
            << c.start.col << "," << c.start.row << " " << c.end.col << "," << c.end.row << " row "
            << c.row;
    }
}

TEST_F(Rows, SelectedCellsDrawInTheSelectionColours) {
    // The line break moves the cursor to row 1, where its block cannot cover the pixels read from
    // row 0.
    view.feed("\x1b[4;31mhello world, selected\r\n");
    view.selection().setSelection({5, 0}, {10, 0});
    ASSERT_EQ(view.selectedColumnsRange(0, 80), (ColumnRange{5, 10}));
    const ViewLineSegment segment = row(0).segments.front();
    for (const AttributedRun& run : segment.runs) {
        // A run that crossed column 5 or 10 would count as outside and fail for having a selection
        // background, so this also checks that runs are cut at both edges.
        const bool inside = run.start >= 5 && run.start + run.length <= 10;
        EXPECT_EQ(run.attributes.text.selectionBackground.has_value(), inside) << run.start;
        if (inside) {
            EXPECT_EQ(run.attributes.text.foreground, QColor(Qt::black));
            EXPECT_EQ(run.attributes.text.underlineColor, QColor(Qt::black));
        }
    }
    const QImage image = view.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QColor selected = view.rowSettings().selectedTextBackgroundColor;
    for (int col = 0; col < 12; ++col) {
        EXPECT_EQ(image.pixelColor(col * 8, 0) == selected, col >= 5 && col < 10) << col;
    }

    set([](RowSettings& s) { s.selectionKeepsTextColors = true; });
    const TextAttributes kept = row(0).segments.front().runs[1].attributes.text;
    EXPECT_TRUE(kept.selectionBackground.has_value());
    EXPECT_EQ(kept.foreground, toQColor(view.getTerminal().ansiColors()[1]));
}

TEST_F(Rows, LinkCellsTakeTheLinkLookByTheHighlightMode) {
    view.feed("ab\x1b]8;;https://example.com\x1b\\cd\x1b]8;;\x1b\\ef");
    // Finds link cells by their dashed underline. The row is one segment starting at column 0, so
    // a cell ordinal is also the column.
    auto linkColumns = [&] {
        std::vector<std::int64_t> columns;
        const ViewLineSegment segment = row(0).segments.front();
        for (const AttributedRun& run : segment.runs) {
            if (run.attributes.text.termloomUnderlineStyle ==
                static_cast<int>(UnderlineStyle::dashed)) {
                for (std::size_t unit = run.start; unit < run.start + run.length; ++unit) {
                    columns.push_back(segment.utf16ToCellOrdinal[unit]);
                }
            }
        }
        return columns;
    };
    struct Case {
        LinkHighlightMode mode;
        bool command;
        std::vector<std::int64_t> expected;
    };
    // c and d, columns 2 and 3, carry the link; e, column 4, lies only in the highlight range. The
    // always modes follow the link and ignore the range, the hover modes do the reverse.
    const Case cases[] = {
        {LinkHighlightMode::always, false, {2, 3}},
        {LinkHighlightMode::alwaysWithModifier, false, {}},
        {LinkHighlightMode::alwaysWithModifier, true, {2, 3}},
        {LinkHighlightMode::hover, false, {4}},
        {LinkHighlightMode::hoverWithModifier, false, {}},
        {LinkHighlightMode::hoverWithModifier, true, {4}},
    };
    for (const Case& c : cases) {
        set([&](RowSettings& s) {
            s.linkHighlightMode = c.mode;
            s.commandActive = c.command;
            // The first entry for a row wins: row 0 takes 4 to 5, and its later full-width entry
            // adds nothing.
            s.linkHighlightRange =
                std::vector<LinkMatch::RowRange>{{1, {0, 80}}, {0, {4, 5}}, {0, {0, 80}}};
        });
        EXPECT_EQ(linkColumns(), c.expected) << static_cast<int>(c.mode) << c.command;
    }
}

TEST_F(Rows, ClicksOpenExplicitLinksAndOnlyHighlightedDetectedOnes) {
    // An OSC 8 link with parameters over a wide character and "x"; a detected URL after it.
    view.feed(
        "\x1b]8;id=7:k=v;https://a.example/\x1b\\\xe4\xb8\xadx\x1b]8;;\x1b\\ "
        "https://b.example/ ");
    using Link = std::pair<std::string, std::map<std::string, std::string>>;
    const Link explicitLink{"https://a.example/", {{"id", "7"}, {"k", "v"}}};
    EXPECT_EQ(view.payloadString({1, 0}), "id=7:k=v;https://a.example/")
        << "the right half of the wide character";
    EXPECT_EQ(view.payloadString({4, 0}), std::nullopt);
    // The wide character fills columns 0 and 1, x column 2 and a space column 3, so the URL's 18
    // characters run from 4 up to 22.
    const std::vector<LinkMatch::RowRange> detected{{0, {4, 22}}};
    struct Case {
        LinkHighlightMode mode;
        bool command;
        bool highlighted;
        Position at;
        std::optional<Link> expected;
    };
    // Under hover a detected URL opens only while it is highlighted; under always the same click
    // on column 6 opens nothing even then. A mode that asks for the modifier opens no link without
    // it.
    const Case cases[] = {
        {LinkHighlightMode::always, false, false, {1, 0}, explicitLink},
        {LinkHighlightMode::always, false, true, {6, 0}, std::nullopt},
        {LinkHighlightMode::alwaysWithModifier, false, false, {0, 0}, std::nullopt},
        {LinkHighlightMode::alwaysWithModifier, true, false, {2, 0}, explicitLink},
        {LinkHighlightMode::hover, false, true, {6, 0}, Link{"https://b.example/", {}}},
        {LinkHighlightMode::hover, false, false, {6, 0}, std::nullopt},
        {LinkHighlightMode::hoverWithModifier, false, true, {6, 0}, std::nullopt},
        {LinkHighlightMode::hoverWithModifier, true, true, {6, 0}, Link{"https://b.example/", {}}},
    };
    for (const Case& c : cases) {
        set([&](RowSettings& s) {
            s.linkHighlightMode = c.mode;
            s.linkHighlightRange = c.highlighted ? std::optional(detected) : std::nullopt;
        });
        EXPECT_EQ(view.linkForClick(c.at, c.command), c.expected)
            << static_cast<int>(c.mode) << c.command << c.highlighted << " col " << c.at.col;
    }
    // The writes above marked rows too, so the range is cleared first. The old highlight on row 0
    // and the new one on row 2 then give 0 to 2; row 40, beyond the 3 rows, does not stretch it.
    view.getTerminal().clearUpdateRange();
    view.invalidateLinkHighlight(detected,
                                 std::vector<LinkMatch::RowRange>{{2, {0, 3}}, {40, {0, 1}}});
    EXPECT_EQ(view.getTerminal().getUpdateRange(), (std::pair<std::int64_t, std::int64_t>{0, 2}));
}

TEST_F(Rows, KittyPlaceholdersBecomeSpacesWithTheirImageCells) {
    // Image 42 in the foreground colour; row 0, column 0 by diacritics, then continued cells.
    view.feed("x\x1b[38;5;42m\xf4\x8e\xbb\xae\xcc\x85\xcc\x85\xf4\x8e\xbb\xae\xf4\x8e\xbb\xae");
    const ViewLineInfo info = row(0);
    ASSERT_EQ(info.kittyPlaceholders.size(), 3u);
    // The x takes column 0, so the cells sit in columns 1 to 3 while image columns count from 0.
    // Cells without marks keep the row and add one to the column before.
    for (std::int64_t i = 0; i < 3; ++i) {
        const KittyPlaceholderCell& cell = info.kittyPlaceholders[i];
        EXPECT_EQ(cell.imageId, 42u);
        EXPECT_EQ(cell.col, 1 + i);
        EXPECT_EQ(cell.placeholderRow, 0);
        EXPECT_EQ(cell.placeholderCol, i) << "continued from the cell before";
    }
    const ViewLineSegment& segment = info.segments.front();
    EXPECT_EQ(segment.text.substr(0, 5), u"x    ");
    // The first placeholder arrives as four UTF-16 units, a surrogate pair and two marks; one
    // space per cell keeps unit and cell positions equal.
    EXPECT_TRUE(segment.utf16IsCellIdentity);
}

}  // namespace
}  // namespace corvane::termloom::view
