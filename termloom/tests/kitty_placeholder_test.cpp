#include <gtest/gtest.h>

#include "corvane/termloom/kitty_placeholder.hpp"

namespace corvane::termloom {
namespace {

constexpr char32_t placeholder = 0x10EEEE;

char32_t diacritic(std::size_t index) {
    return KittyPlaceholder::diacritics[index];
}

TEST(KittyPlaceholderTest, TheDiacriticTableIsThePublishedOne) {
    const auto& d = KittyPlaceholder::diacritics;
    EXPECT_EQ((std::vector<char32_t>(d.begin(), d.begin() + 5)),
              (std::vector<char32_t>{0x0305, 0x030D, 0x030E, 0x0310, 0x0312}));
    EXPECT_EQ((std::vector<char32_t>(d.end() - 3, d.end())),
              (std::vector<char32_t>{0x1D242, 0x1D243, 0x1D244}));
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
    EXPECT_EQ(KittyPlaceholder::diacriticIndex(0x1D244), 296);
    EXPECT_EQ(KittyPlaceholder::diacriticIndex(0x0300), std::nullopt);
}

TEST(KittyPlaceholderTest, CellsDecodeFromColoursDiacriticsAndTheirNeighbour) {
    Attribute red;
    red.fg = AttributeColor::ansi256(42);
    Attribute blue = red;
    blue.fg = AttributeColor::ansi256(43);
    struct Cell {
        std::u32string text;
        Attribute attribute;
        std::int64_t col;
        std::optional<KittyPlaceholderCell> expected;  // row 0
    };
    auto cell = [](std::int64_t col, std::uint32_t id, std::int64_t row, std::int64_t imageCol) {
        return KittyPlaceholderCell{0, col, id, 0, row, imageCol, 0};
    };
    // One row decoded left to right, each cell continuing the one before.
    const std::vector<Cell> row = {
        {std::u32string{placeholder, diacritic(2), diacritic(0)}, red, 0, cell(0, 42, 2, 0)},
        {std::u32string{placeholder}, red, 1, cell(1, 42, 2, 1)},
        {std::u32string{placeholder, 0xFE0F}, red, 2, cell(2, 42, 2, 2)},
        // A new foreground restarts the columns.
        {std::u32string{placeholder}, blue, 3, cell(3, 43, 0, 0)},
        {std::u32string{placeholder, diacritic(0)}, blue, 4, cell(4, 43, 0, 1)},
        {std::u32string{placeholder, diacritic(1)}, blue, 5, cell(5, 43, 1, 0)},
        {std::u32string{'A', diacritic(1)}, blue, 6, std::nullopt},
        // Not adjacent to the cell before: no continuation.
        {std::u32string{placeholder}, blue, 9, cell(9, 43, 0, 0)},
    };
    std::optional<KittyPlaceholderCell> previous;
    const Attribute* previousAttribute = nullptr;
    for (const auto& c : row) {
        auto decoded = KittyPlaceholderDecoder::decode(c.text, c.attribute, 0, c.col, previous,
                                                       previousAttribute);
        EXPECT_EQ(decoded, c.expected) << "column " << c.col;
        if (decoded) {
            previous = decoded;
            previousAttribute = &c.attribute;
        }
    }
}

TEST(KittyPlaceholderTest, IdsComeFromTheColoursAndTheThirdDiacritic) {
    Attribute attribute;
    attribute.fg = AttributeColor::trueColor(0, 0, 7);
    auto decoded = KittyPlaceholderDecoder::decode(
        std::u32string{placeholder, diacritic(0), diacritic(0), diacritic(1)}, attribute, 0, 0,
        std::nullopt, nullptr);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->imageId, 0x01000007u);
    EXPECT_EQ(decoded->msb, 1);
    EXPECT_EQ(decoded->placementId, 0u);

    attribute.underlineColor = AttributeColor::trueColor(1, 2, 3);
    decoded = KittyPlaceholderDecoder::decode(
        std::u32string{placeholder, diacritic(0), diacritic(0), diacritic(296)}, attribute, 0, 0,
        std::nullopt, nullptr);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->imageId, 0xFF000007u);
    EXPECT_EQ(decoded->msb, 296);
    EXPECT_EQ(decoded->placementId, 0x010203u);

    // The msb carries on to a continuing cell; default colours give id 0.
    Attribute plain;
    auto first = KittyPlaceholderDecoder::decode(
        std::u32string{placeholder, diacritic(0), diacritic(0), diacritic(3)}, plain, 4, 0,
        std::nullopt, nullptr);
    auto next =
        KittyPlaceholderDecoder::decode(std::u32string{placeholder}, plain, 4, 1, first, &plain);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->imageId, 0x03000000u);
    EXPECT_EQ(next->placeholderCol, 1);
}

}  // namespace
}  // namespace corvane::termloom
