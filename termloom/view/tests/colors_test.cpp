/*
 * Checks how ViewColors turns a cell's Attribute into the colours, font face and underline the
 * view draws with. Most tests use a palette in which each entry's red channel is its own index, so
 * a resulting colour tells which entry was chosen. They build an Attribute, pass it with a Source
 * (the palette and a reverse flag) to getAttributes or mapColor, and read back the result. The
 * last test relies on mapped colours being kept between calls until paletteChanged drops them.
 */
#include "corvane/termloom/view/colors.hpp"

#include <gtest/gtest.h>

namespace corvane::termloom::view {
namespace {

// A palette whose entry i has red i, so that a colour names its index.
std::vector<Color> indexPalette() {
    std::vector<Color> palette;
    for (int i = 0; i < 256; ++i)
        palette.push_back(Color::fromRgb8(i, 0, 0));
    return palette;
}

// Meaningful for colours taken from indexPalette(); once a test has recoloured an entry, this
// returns its new red value instead.
int paletteIndexOf(const QColor& color) {
    return color.red();
}

Attribute withStyle(AttributeColor fg, std::uint8_t style) {
    Attribute attribute;
    attribute.fg = fg;
    attribute.style.rawValue = style;
    return attribute;
}

TEST(ViewColors, PaletteColoursWithAndWithoutBrightColours) {
    const std::vector<Color> palette = indexPalette();
    const ViewColors::Source source{&palette, false};
    // With bright colours on, bold moves colour 1 to 1 + 8 = 9 but leaves 7 alone. With them off,
    // 12 falls back to 12 − 8 = 4 and the bold face stands in for the brightness, joining italic
    // if that is set. Colour 196 lies outside the first sixteen and passes unchanged.
    struct Case {
        int code;
        std::uint8_t style;
        bool bright;
        int index;
        FaceStyle face;
    } cases[] = {
        {1, CharacterStyle::bold, true, 9, FaceStyle::bold},
        {7, CharacterStyle::bold, true, 7, FaceStyle::bold},
        {9, 0, true, 9, FaceStyle::normal},
        {12, 0, false, 4, FaceStyle::bold},
        {12, CharacterStyle::italic, false, 4, FaceStyle::boldItalic},
        {196, 0, false, 196, FaceStyle::normal},
    };
    for (const Case& c : cases) {
        // A new object for each case, so nothing worked out under the other useBrightColors
        // setting can be reused.
        ViewColors colors;
        colors.useBrightColors = c.bright;
        const TextAttributes& made = colors.getAttributes(
            source, withStyle(AttributeColor::ansi256(static_cast<std::uint8_t>(c.code)), c.style),
            false);
        EXPECT_EQ(paletteIndexOf(made.foreground), c.index) << c.code;
        EXPECT_EQ(made.face, c.face) << c.code;
    }
}

TEST(ViewColors, InverseDefaultReverseAndDirectColours) {
    const std::vector<Color> palette = indexPalette();
    ViewColors colors;
    // Half transparent on purpose, to show where the alpha is kept and where it is forced to 255.
    colors.nativeForeground = QColor(200, 201, 202, 128);
    colors.nativeBackground = QColor(10, 11, 12);
    // Inverse swaps the pair: entry 4 becomes the text colour and the default foreground becomes
    // the background.
    Attribute inverse = withStyle(AttributeColor::defaultColor(), CharacterStyle::inverse);
    inverse.bg = AttributeColor::ansi256(4);
    const TextAttributes& inverted = colors.getAttributes({&palette, false}, inverse, false);
    EXPECT_EQ(paletteIndexOf(inverted.foreground), 4);
    EXPECT_EQ(inverted.background, QColor(200, 201, 202, 255)) << "native foreground, opaque";

    // The Source's reverse flag swaps the native colours for a plain attribute. QColor's
    // comparison includes alpha, so the background is expected to keep 128 here, unlike the opaque
    // one of an inverse cell.
    ViewColors reversed = colors;
    const TextAttributes& plain = reversed.getAttributes({&palette, true}, Attribute{}, false);
    EXPECT_EQ(plain.foreground, colors.nativeBackground);
    EXPECT_EQ(plain.background, colors.nativeForeground);

    // A direct colour bypasses the palette. Its 8-bit parts become fractions of 255, so 128 gives
    // about 0.502, compared with a tolerance because the parts are floats.
    const QColor orange = colors.mapColor({&palette, false}, AttributeColor::trueColor(255, 128, 0),
                                          true, false, true);
    EXPECT_FLOAT_EQ(orange.redF(), 1.0F);
    EXPECT_NEAR(orange.greenF(), 128.0 / 255.0, 1e-4);
    EXPECT_FLOAT_EQ(orange.blueF(), 0.0F);
    EXPECT_EQ(orange.spec(), QColor::Rgb);
}

TEST(ViewColors, UnderlinesAndLinks) {
    const std::vector<Color> palette = indexPalette();
    const ViewColors::Source source{&palette, false};
    // The last two fields are the expected results. Curly shares the single bits and is told apart
    // only by the second value, 3. A link overrides the cell's own style: double_ comes out as 5
    // with single bits.
    struct Case {
        UnderlineStyle style;
        bool link;
        int bits;
        int termloom;
    } cases[] = {
        {UnderlineStyle::none, false, underlineSingleBits, 1},
        {UnderlineStyle::curly, false, underlineSingleBits, 3},
        {UnderlineStyle::dotted, false, underlineDotBits, 4},
        {UnderlineStyle::double_, true, underlineSingleBits, 5},
    };
    for (const Case& c : cases) {
        ViewColors colors;
        // No underline colour is set, so the underline is expected to follow the foreground.
        Attribute attribute = withStyle(AttributeColor::ansi256(2), CharacterStyle::underline);
        attribute.underlineStyle = c.style;
        const TextAttributes& made = colors.getAttributes(source, attribute, c.link);
        EXPECT_EQ(made.underlineStyle, c.bits) << static_cast<int>(c.style);
        EXPECT_EQ(made.termloomUnderlineStyle, c.termloom) << static_cast<int>(c.style);
        EXPECT_EQ(made.underlineColor, made.foreground);
    }
    // Resolving goes the other way, from stored values to a style. The termloom value wins when it
    // is known, so 0x01 with 3 is curly; 99 is unknown, so the bits decide and give single. With
    // neither set there is no underline.
    struct Resolved {
        std::optional<int> bits;
        std::optional<int> termloom;
        UnderlineStyle style;
    } resolved[] = {
        {0x201, std::nullopt, UnderlineStyle::dashed},
        {0x09, std::nullopt, UnderlineStyle::double_},
        {0x301, std::nullopt, UnderlineStyle::dotted},
        {0x401, std::nullopt, UnderlineStyle::dashed},
        {0x01, 3, UnderlineStyle::curly},
        {0x01, 99, UnderlineStyle::single},
        {std::nullopt, std::nullopt, UnderlineStyle::none},
    };
    for (const Resolved& r : resolved) {
        TextAttributes attributes;
        attributes.underlineStyle = r.bits;
        attributes.termloomUnderlineStyle = r.termloom;
        EXPECT_EQ(resolveUnderlineStyle(attributes), r.style) << r.bits.value_or(-1);
    }
}

TEST(ViewColors, PaletteChangesDropOnlyWhatTheyName) {
    std::vector<Color> palette = indexPalette();
    ViewColors colors;
    const ViewColors::Source source{&palette, false};
    // These first lookups also make the object remember both colours, which the later steps depend
    // on.
    EXPECT_EQ(
        paletteIndexOf(colors.mapColor(source, AttributeColor::ansi256(3), true, false, true)), 3);
    EXPECT_EQ(
        paletteIndexOf(colors.mapColor(source, AttributeColor::ansi256(5), true, false, true)), 5);
    // The Source points at this same vector, so the new colours are visible through it at once;
    // only remembered results can still be old.
    palette[3] = Color::fromRgb8(33, 0, 0);
    palette[5] = Color::fromRgb8(55, 0, 0);
    // Naming entry 3 drops that entry alone: 3 now maps to 33, while 5 still gives its old colour,
    // which proves it was not looked up again.
    colors.paletteChanged(3);
    EXPECT_EQ(
        paletteIndexOf(colors.mapColor(source, AttributeColor::ansi256(3), true, false, true)), 33);
    EXPECT_EQ(
        paletteIndexOf(colors.mapColor(source, AttributeColor::ansi256(5), true, false, true)), 5);
    // No index means the whole palette changed, so entry 5 is finally read anew as 55.
    colors.paletteChanged(std::nullopt);
    EXPECT_EQ(
        paletteIndexOf(colors.mapColor(source, AttributeColor::ansi256(5), true, false, true)), 55);
}

}  // namespace
}  // namespace corvane::termloom::view
