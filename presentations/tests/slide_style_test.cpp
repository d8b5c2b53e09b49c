/*
 * Checks how a theme's text values become the colours and fonts used for drawing. Tables of good
 * and malformed values fix what is accepted and what each fallback is, and one painted letter ties
 * the computed font size to real pixels. The last test covers the shared default style, which a
 * fresh environment also starts from.
 */
#include "corvane/presentations/slide_style.hpp"
#include "corvane/presentations/slide_view.hpp"

#include <gtest/gtest.h>

#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

using testing::inkedBounds;

// Differs from the blue of the valid cases and from the black used when no fallback is given, so a
// match shows that this very argument came back.
const SlideColor styleTestPrimary{0.1, 0.2, 0.3, 1};

TEST(SlideStyleColor, ReadsSixDigitsAfterTrimmingHashesAndElseGivesThePrimaryColour) {
    const SlideColor blue{74 / 255.0, 163 / 255.0, 1, 1};
    // Hashes are trimmed from both ends, and what remains must be exactly six hexadecimal digits.
    // Three or eight digits, a sign or a hash in the middle make the whole value unusable; nothing
    // is read in part. 4A, A3 and FF are 74, 163 and 255 out of 255.
    const struct {
        const char* text;
        SlideColor expected;
    } cases[] = {
        {"#4AA3FF", blue},
        {"4aa3ff", blue},
        {"##4AA3FF", blue},
        {"4AA3FF#", blue},
        {"#FFF", styleTestPrimary},
        {"#4AA3FF80", styleTestPrimary},
        {"", styleTestPrimary},
        {"#", styleTestPrimary},
        {"#GGGGGG", styleTestPrimary},
        {"+12345", styleTestPrimary},
        {"-12345", styleTestPrimary},
        {"#4A#3FF", styleTestPrimary},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SlideStyle::color(c.text, styleTestPrimary), c.expected) << c.text;
    }
    EXPECT_EQ(SlideStyle::color("nope"), (SlideColor{0, 0, 0, 1}));
}

TEST(SlideStyleFont, SizeIsScaleTimesUnitWeightsAndDesignsAreExact) {
    SlideStyle style{core::PresentationTheme::technical(), 0.5};
    // 40 × 1.5 × 0.5 = 30: the theme's size times the scale times the unit.
    EXPECT_DOUBLE_EQ(style.font({40, std::nullopt, std::nullopt}, 1.5).size, 30);
    // Names must match in lower case: “Bold” and “Serif” fall back to weight 400 and the plain
    // family, as absent values do. “rounded” gets the plain family too.
    const struct {
        std::optional<std::string> weight, design;
        int expectedWeight;
        const char* expectedFamily;
    } cases[] = {
        {"bold", std::nullopt, 700, "DejaVu Sans"},
        {"semibold", "serif", 600, "DejaVu Serif"},
        {"medium", "monospaced", 500, "DejaVu Sans Mono"},
        {"light", "rounded", 300, "DejaVu Sans"},
        {"Bold", "Serif", 400, "DejaVu Sans"},
        {std::nullopt, std::nullopt, 400, "DejaVu Sans"},
    };
    for (const auto& c : cases) {
        const SlideFont font = style.font({10, c.weight, c.design}, 1);
        EXPECT_EQ(font.weight, c.expectedWeight) << c.weight.value_or("none");
        EXPECT_EQ(font.family, c.expectedFamily) << c.design.value_or("none");
    }
}

TEST(SlideStyleFont, OnePointIsOnePixelSoACapitalInksItsCapHeight) {
    SlideStyle style{core::PresentationTheme::technical(), 0.5};
    TextOptions options;
    options.font = style.font({40, std::nullopt, std::nullopt}, 1.5);
    auto letter = text("H", options);
    const auto ink = inkedBounds(testing::paint(*letter, {}), 0.5);
    ASSERT_TRUE(ink);
    // DejaVu Sans's capitals are 0.729 em tall: 21.9 pixels at 30 points.
    EXPECT_NEAR(ink->size.height, 22, 1);
}

TEST(SlideStyleStandard, IsTheTechnicalThemeAtUnitOneBuiltOnce) {
    EXPECT_EQ(SlideStyle::standard().theme, core::PresentationTheme::technical());
    EXPECT_EQ(SlideStyle::standard().unit, 1);
    // Compares addresses, not values: both calls must return the same object.
    EXPECT_EQ(&SlideStyle::standard(), &SlideStyle::standard());
    EXPECT_EQ(SlideEnvironment{}.style.theme.name, "technical");
}

}  // namespace
}  // namespace corvane::presentations
