#include "corvane/termloom/view/text.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <filesystem>

#include "corvane/termloom/view/metrics.hpp"

namespace corvane::termloom::view {
namespace {

std::string fileName(const FontFace& face) {
    return std::filesystem::path(face.file()).filename().string();
}

TEST(ViewText, FontconfigPicksTheFourFacesOfAFamily) {
    const FontSet set = FontSet::match("DejaVu Sans Mono", 14);
    EXPECT_EQ(fileName(*set.normal), "DejaVuSansMono.ttf");
    EXPECT_EQ(fileName(*set.bold), "DejaVuSansMono-Bold.ttf");
    EXPECT_EQ(fileName(*set.italic), "DejaVuSansMono-Oblique.ttf");
    EXPECT_EQ(fileName(*set.boldItalic), "DejaVuSansMono-BoldOblique.ttf");
    // The font's own design units: "W" advances 1233 of 2048, ascent 1901, descent 483.
    const FontMetrics& metrics = set.normal->metrics();
    EXPECT_NEAR(metrics.advanceOfW, 1233.0 / 2048 * 14, 1e-9);
    EXPECT_NEAR(metrics.ascent, 1901.0 / 2048 * 14, 1e-9);
    EXPECT_NEAR(metrics.descent, 483.0 / 2048 * 14, 1e-9);
    EXPECT_GT(metrics.underlinePosition, 0);
    EXPECT_GT(metrics.underlineThickness, 0);
    EXPECT_GT(metrics.xHeight, 0);
    EXPECT_LT(metrics.xHeight, metrics.ascent);
    const QSizeF cell = computeFontDimensions(metrics, 1, 2);
    EXPECT_DOUBLE_EQ(cell.width(), 8.5);
    EXPECT_DOUBLE_EQ(cell.height(), 17);
}

TEST(ViewText, ShapingCountsClustersInUtf16Units) {
    const FontSet set = FontSet::match("DejaVu Sans Mono", 14);
    // A letter outside the basic plane takes two units; a combining mark joins its base's cluster.
    const std::vector<ShapedGlyph> glyphs = set.normal->shape(u"\U0001D400be\u0301x");
    ASSERT_GE(glyphs.size(), 4u);
    EXPECT_EQ(glyphs.front().cluster, 0u);
    EXPECT_EQ(glyphs[1].cluster, 2u);
    EXPECT_EQ(glyphs.back().cluster, 5u);
    for (std::size_t i = 2; i + 1 < glyphs.size(); ++i)
        EXPECT_EQ(glyphs[i].cluster, 3u);
    EXPECT_NEAR(glyphs[1].xAdvance, set.normal->metrics().advanceOfW, 1e-9) << "monospaced";
}

TEST(ViewText, FallbackFindsAFaceThatHasTheCharacter) {
    const FontSet set = FontSet::match("DejaVu Sans Mono", 14);
    EXPECT_EQ(resolvedFont(U'A', set.normal), set.normal);
    EXPECT_EQ(resolvedFont(U'\u0628', set.normal), set.normal) << "the mono face has Arabic";
    for (char32_t missing : {U'\u05D0', U'\U0001D400'}) {
        const auto fallback = resolvedFont(missing, set.normal);
        EXPECT_NE(fallback, set.normal);
        EXPECT_TRUE(fallback->hasCharacter(missing)) << fileName(*fallback);
        EXPECT_EQ(fallback->size(), 14);
        EXPECT_EQ(resolvedFont(missing, set.normal), fallback) << "cached";
    }
    EXPECT_EQ(resolvedFont(U'\u4E2D', set.normal), set.normal) << "no face has it";
}

TEST(ViewText, GlyphsAreDrawnThroughTheSameFontFile) {
    const FontSet set = FontSet::match("DejaVu Sans Mono", 40);
    QImage image(100, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        const auto glyphs = set.normal->shape(u"I");
        ASSERT_EQ(glyphs.size(), 1u);
        drawShapedGlyphs(painter, *set.normal, glyphs, {QPointF(20, 50)}, Qt::black);
    }
    // The ink lies inside the glyph's box as FreeType reports it, moved to the origin.
    const QRectF box = set.normal->glyphBounds(set.normal->shape(u"I")[0].glyph);
    const QRectF expected(20 + box.x(), 50 - box.y() - box.height(), box.width(), box.height());
    int ink = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) > 128) continue;
            ++ink;
            EXPECT_TRUE(expected.adjusted(-1, -1, 1, 1).contains(x + 0.5, y + 0.5))
                << x << "," << y;
        }
    }
    EXPECT_GT(ink, static_cast<int>(box.width() * box.height() * 0.25));
}

}  // namespace
}  // namespace corvane::termloom::view
