#include "corvane/termloom/view/drawn_glyphs.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <string>

namespace corvane::termloom::view {
namespace {

// The glyph drawn in one cell of `width` × `height` points at `scale`, as rows of '#' (any ink) and
// '.' (none), one string per device pixel row.
std::vector<std::string> drawnCell(char32_t codePoint, int width, int height, double scale = 1,
                                   int baseThickness = 1) {
    QImage image(static_cast<int>(width * scale), static_cast<int>(height * scale),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        drawBoxDrawing(painter, codePoint, QPointF(0, 0), QSizeF(width, height), scale, Qt::black,
                       baseThickness);
    }
    std::vector<std::string> rows;
    for (int y = 0; y < image.height(); ++y) {
        std::string row;
        for (int x = 0; x < image.width(); ++x)
            row += image.pixel(x, y) != qRgb(255, 255, 255) ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> only(int height, int width,
                              std::initializer_list<std::pair<int, std::string>> rows) {
    std::vector<std::string> made(static_cast<std::size_t>(height),
                                  std::string(static_cast<std::size_t>(width), '.'));
    for (const auto& [y, row] : rows)
        made[static_cast<std::size_t>(y)] = row;
    return made;
}

TEST(DrawnGlyphs, LinesFillWholePixelRowsAndColumns) {
    EXPECT_EQ(drawnCell(U'\u2500', 8, 16), only(16, 8, {{7, "########"}}));
    std::vector<std::string> vertical(16, "...#....");
    EXPECT_EQ(drawnCell(U'\u2502', 8, 16), vertical);
    // At scale 2 the light line is two device pixels thick.
    EXPECT_EQ(drawnCell(U'\u2500', 8, 16, 2),
              only(32, 16, {{15, std::string(16, '#')}, {16, std::string(16, '#')}}));
    // A tee: its down arm starts below the bar; a cross covers the centre with all four arms.
    const auto tee = drawnCell(U'\u252C', 8, 16);
    EXPECT_EQ(tee[6], "........");
    EXPECT_EQ(tee[7], "########");
    for (int y = 8; y < 16; ++y)
        EXPECT_EQ(tee[static_cast<std::size_t>(y)], "...#....") << y;
    const auto cross = drawnCell(U'\u253C', 8, 16);
    for (int y = 0; y < 16; ++y)
        EXPECT_EQ(cross[static_cast<std::size_t>(y)], y == 7 ? "########" : "...#....");
    // Heavy and double horizontal lines.
    EXPECT_EQ(drawnCell(U'\u2501', 8, 16), only(16, 8, {{7, "########"}, {8, "########"}}));
    EXPECT_EQ(drawnCell(U'\u2550', 8, 16), only(16, 8, {{6, "########"}, {8, "########"}}));
}

TEST(DrawnGlyphs, DashesSplitTheCellOrBecomeOneLine) {
    EXPECT_EQ(drawnCell(U'\u2504', 5, 16), only(16, 5, {{7, "#####"}}));
    EXPECT_EQ(drawnCell(U'\u2504', 12, 16), only(16, 12, {{7, ".##..##..##."}}));
    // Vertical dashes start at the top row: gap min(16 / 6, 4) = 2, dashes of 4 or 3 pixels.
    const auto dashes = drawnCell(U'\u2506', 8, 16);
    std::string column;
    for (const auto& row : dashes)
        column += row[3];
    EXPECT_EQ(column, "####..###..###..");
}

TEST(DrawnGlyphs, ArcsAndDiagonalsStayInsideTheirCell) {
    for (char32_t codePoint : {U'\u256D', U'\u256E', U'\u256F', U'\u2570', U'\u2571', U'\u2573'}) {
        const auto cell = drawnCell(codePoint, 8, 16);
        int ink = 0;
        for (const auto& row : cell)
            ink += static_cast<int>(std::count(row.begin(), row.end(), '#'));
        EXPECT_GT(ink, 4) << std::hex << static_cast<int>(codePoint);
    }
    // U+256D joins the right edge at the bar's row and the bottom edge at the bar's column.
    const auto arc = drawnCell(U'\u256D', 8, 16);
    EXPECT_EQ(arc[7][7], '#');
    EXPECT_EQ(arc[15][3], '#');
    EXPECT_EQ(arc[0][3], '.');
    EXPECT_EQ(arc[7][0], '.');
    EXPECT_EQ(drawnCell(U'\u2580', 8, 16), only(16, 8, {})) << "not a line: nothing drawn here";
}

TEST(DrawnGlyphs, BlockElementsAreEighthsOfTheCell) {
    const auto& mapping = blockElementMapping();
    EXPECT_EQ(mapping.size(), 32u);
    EXPECT_EQ(mapping.at(0x2580), (std::vector<BlockElementRect>{{0, 8, 0, 4}}));
    EXPECT_EQ(mapping.at(0x2581), (std::vector<BlockElementRect>{{0, 8, 7, 8}}));
    EXPECT_EQ(mapping.at(0x258F), (std::vector<BlockElementRect>{{0, 1, 0, 8}}));
    EXPECT_EQ(mapping.at(0x2592), (std::vector<BlockElementRect>{{0, 8, 0, 8, 0.5}}));
    EXPECT_EQ(mapping.at(0x259F).size(), 3u);
    EXPECT_EQ(mapping.count(0x25A0), 0u);
}

}  // namespace
}  // namespace corvane::termloom::view

namespace corvane::termloom::view {
namespace {

// Coverage (0 none … 255 full) of each device pixel of a powerline glyph in an 8 × 16 cell.
std::vector<std::vector<int>> powerlineCoverage(char32_t codePoint) {
    QImage image(8, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        drawPowerlineGlyph(painter, codePoint, QPointF(0, 0), QSizeF(8, 16), 1, Qt::black);
    }
    std::vector<std::vector<int>> alpha(16, std::vector<int>(8));
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 8; ++x)
            alpha[y][x] = qAlpha(image.pixel(x, y));
    }
    return alpha;
}

TEST(DrawnGlyphs, PowerlineSeparatorsPointTheirWay) {
    struct Case {
        char32_t codePoint;
        bool pointsRight;
    };
    for (const Case c :
         {Case{0xE0B0, true}, Case{0xE0B2, false}, Case{0xE0B4, true}, Case{0xE0B6, false}}) {
        const auto alpha = powerlineCoverage(c.codePoint);
        const int base = c.pointsRight ? 0 : 7;
        const int tip = c.pointsRight ? 7 : 0;
        // The flat side is covered from top to bottom (the corners antialiased); the far side
        // only around the middle.
        for (int y = 1; y < 15; ++y)
            EXPECT_GT(alpha[y][base], 200)
                << std::hex << static_cast<std::uint32_t>(c.codePoint) << " y " << y;
        EXPECT_LT(alpha[0][tip], 60) << std::hex << static_cast<std::uint32_t>(c.codePoint);
        EXPECT_LT(alpha[15][tip], 60) << std::hex << static_cast<std::uint32_t>(c.codePoint);
        EXPECT_GT(alpha[7][tip] + alpha[8][tip], 100)
            << std::hex << static_cast<std::uint32_t>(c.codePoint);
    }
    EXPECT_FALSE(isPowerlineGlyph(0xE0B1)) << "outline separators stay font glyphs";
    const auto outline = powerlineCoverage(0xE0B1);
    for (const auto& row : outline)
        EXPECT_EQ(row, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace corvane::termloom::view
