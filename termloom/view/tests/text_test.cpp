/*
 * Checks the path from a font family name to pixels: matching the four faces, measuring them,
 * shaping UTF-16 text into glyphs, choosing a fallback face for a cluster, and rasterising or
 * painting the result. The expected file names and sizes come from real fonts, so DejaVu and Noto
 * Color Emoji must be installed. Faces are compared by pointer where sharing one object matters.
 */
#include "corvane/termloom/view/text.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <filesystem>

#include "corvane/termloom/view/metrics.hpp"

namespace corvane::termloom::view {
namespace {

// Drops the directory, which differs between systems, so that only the font file's name is
// compared.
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
    // Positive means below the baseline: the position is added to the baseline's y when the
    // underline is placed.
    EXPECT_GT(metrics.underlinePosition, 0);
    EXPECT_GT(metrics.underlineThickness, 0);
    EXPECT_GT(metrics.xHeight, 0);
    EXPECT_LT(metrics.xHeight, metrics.ascent);
    // At scale 2 the width of 8.43 points is 16.86 pixels, rounded to 17 and so 8.5 points. The
    // height, 16.30 points, goes up to a whole 17.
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
    // The units are 0 and 1 for the first letter, 2 for b, 3 and 4 for e with its mark, 5 for x.
    // The mark may merge into its base or stay a separate glyph, so all glyphs between b and x
    // must report 3.
    for (std::size_t i = 2; i + 1 < glyphs.size(); ++i)
        EXPECT_EQ(glyphs[i].cluster, 3u);
    EXPECT_NEAR(glyphs[1].xAdvance, set.normal->metrics().advanceOfW, 1e-9) << "monospaced";
}

TEST(ViewText, FallbackFindsAFaceThatHasTheCharacter) {
    const FontSet set = FontSet::match("DejaVu Sans Mono", 14);
    EXPECT_EQ(resolvedFont(U"A", set.normal), set.normal);
    EXPECT_EQ(resolvedFont(U"\u0628", set.normal), set.normal) << "the mono face has Arabic";
    for (char32_t missing : {U'\u05D0', U'\U0001D400'}) {
        const std::u32string character(1, missing);
        const auto fallback = resolvedFont(character, set.normal);
        EXPECT_NE(fallback, set.normal);
        EXPECT_TRUE(fallback->hasCharacter(missing)) << fileName(*fallback);
        EXPECT_EQ(fallback->size(), 14);
        EXPECT_EQ(resolvedFont(character, set.normal), fallback) << "cached";
    }
    // This holds only where no installed font has the character; the base face then comes back
    // instead of a null pointer.
    EXPECT_EQ(resolvedFont(U"\u4E2D", set.normal), set.normal) << "no face has it";
}

TEST(ViewText, AClusterTakesTheFaceThatHasItWholeInThePresentationItAsksFor) {
    const FontSet set = FontSet::match("DejaVu Sans Mono", 14);
    struct Case {
        std::u32string cluster;
        const char* file;  // of the face chosen
    };
    const Case cases[] = {
        {U"A", "DejaVuSansMono.ttf"},
        {U"e\u0301", "DejaVuSansMono.ttf"},
        {U"\U0001F389", "NotoColorEmoji.ttf"},
        // Emoji sequences: every part in the colour face, whoever has the first character.
        {U"\U0001F44D\U0001F3FD", "NotoColorEmoji.ttf"},
        {U"\U0001F1E9\U0001F1EA", "NotoColorEmoji.ttf"},
        {U"\U0001F468\u200D\U0001F469\u200D\U0001F467", "NotoColorEmoji.ttf"},
        {U"\u2764\uFE0F", "NotoColorEmoji.ttf"},
        {U"#\uFE0F\u20E3", "NotoColorEmoji.ttf"},
        {U"\u26A7\uFE0F", "NotoColorEmoji.ttf"},
        // Text presentation: the base when it has it, else a face without colour.
        {U"\u2764\uFE0E", "DejaVuSansMono.ttf"},
        {U"\u26A7\uFE0E", "DejaVuSans.ttf"},
        {U"\u05D0\u05B8", "DejaVuSans.ttf"},
    };
    // A cluster is resolved as a whole: the mono face has U+2764 and is kept for text
    // presentation, but the emoji selector sends the same character to the colour face.
    for (const Case& c : cases) {
        const auto face = resolvedFont(c.cluster, set.normal);
        EXPECT_EQ(fileName(*face), c.file) << QString::fromStdU32String(c.cluster).toStdString();
        EXPECT_EQ(face->size(), 14);
    }
    // One face object per file and size: clusters of one face join into one piece of text.
    EXPECT_EQ(resolvedFont(U"\U0001F389", set.normal),
              resolvedFont(U"\U0001F1E9\U0001F1EA", set.normal));
    EXPECT_EQ(resolvedFont(U"\U0001F389", set.normal), resolvedFont(U"\U0001F389", set.bold))
        << "the same fallback from another base";
}

TEST(ViewText, ColourGlyphsKeepTheirColoursAndStretchedGlyphsAreDrawnWide) {
    const FontSet set = FontSet::match("DejaVu Sans Mono", 14);
    const auto emoji = resolvedFont(U"\U0001F389", set.normal);
    ASSERT_TRUE(emoji->hasColor());
    EXPECT_TRUE(emoji->drawsAsBitmaps());
    EXPECT_FALSE(set.normal->drawsAsBitmaps());
    // The family is drawn in greys only, and is still a colour glyph: not tinted as text.
    const auto family = emoji->shape(u"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // The joined sequence of three people must shape to one glyph, which is the one rasterised
    // below.
    ASSERT_EQ(family.size(), 1u);
    const auto drawn = emoji->rasterize(family[0].glyph, 28);
    ASSERT_TRUE(drawn);
    EXPECT_TRUE(drawn->isColor);
    EXPECT_NEAR(drawn->height, 28.0 * 128 / 109, 1) << "the 109-pixel strike scaled to 28";
    const auto letter = set.normal->shape(u"H");
    const auto plain = set.normal->rasterize(letter[0].glyph, 28);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->isColor);
    // Twice as wide, as tall: an outline and a bitmap.
    const auto wide = set.normal->rasterize(letter[0].glyph, 28, 2);
    ASSERT_TRUE(wide);
    // Sizes are whole pixels, so doubling before rounding can differ by one from doubling after
    // it. The height is not stretched and must match exactly.
    EXPECT_NEAR(wide->width, 2 * plain->width, 1);
    EXPECT_EQ(wide->height, plain->height);
    EXPECT_NEAR(wide->bearingX, 2 * plain->bearingX, 1);
    const auto wideFamily = emoji->rasterize(family[0].glyph, 28, 2);
    ASSERT_TRUE(wideFamily);
    EXPECT_NEAR(wideFamily->width, 2 * drawn->width, 1);
    EXPECT_EQ(wideFamily->height, drawn->height);
}

TEST(ViewText, GlyphsAreDrawnThroughTheSameFontFile) {
    const FontSet set = FontSet::match("DejaVu Sans Mono", 40);
    QImage image(100, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is read.
        QPainter painter(&image);
        const auto glyphs = set.normal->shape(u"I");
        ASSERT_EQ(glyphs.size(), 1u);
        drawShapedGlyphs(painter, *set.normal, {glyphs[0].glyph}, {QPointF(20, 50)}, Qt::black);
    }
    // The ink lies inside the glyph's box as FreeType reports it, moved to the origin.
    const QRectF box = set.normal->glyphBounds(set.normal->shape(u"I")[0].glyph);
    // The box measures y upwards from the baseline and the image downwards, so its top is at 50
    // minus the box's y and height: a box from 0 to 30 would start at 20.
    const QRectF expected(20 + box.x(), 50 - box.y() - box.height(), box.width(), box.height());
    int ink = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) > 128) continue;
            ++ink;
            // Tests the pixel's centre, with one pixel of margin for antialiased edges.
            EXPECT_TRUE(expected.adjusted(-1, -1, 1, 1).contains(x + 0.5, y + 0.5))
                << x << "," << y;
        }
    }
    // Without a minimum of ink, a blank image would pass the loop above.
    EXPECT_GT(ink, static_cast<int>(box.width() * box.height() * 0.25));
}

}  // namespace
}  // namespace corvane::termloom::view
