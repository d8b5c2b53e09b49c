/*
 * Checks how text cells with the Kitty placeholder character become pieces of an image, and when a
 * change to images or placements marks the screen for drawing. The decoder tests call
 * KittyPlaceholderDecoder::decode directly and hand it the cell before, from which missing values
 * are carried on. The last test drives a whole terminal and watches its update range, since the
 * text on screen stays the same.
 */
#include <gtest/gtest.h>

#include "corvane/termloom/kitty_placeholder.hpp"
#include "kitty_fixture.hpp"

namespace corvane::termloom {
namespace {

constexpr char32_t placeholder = 0x10EEEE;

// The index is also the number that the mark stands for, so diacritic(2) encodes 2.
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
    // Index 296 belongs to the last entry, so the table has 297 marks.
    EXPECT_EQ(KittyPlaceholder::diacriticIndex(0x1D244), 296);
    EXPECT_EQ(KittyPlaceholder::diacriticIndex(0x0300), std::nullopt);
}

// Column 0 states image 42, row 2 and column 0 in full; the next two cells count on to image
// columns 1 and 2, with the variation selector U+FE0F ignored. In colour 43, a row mark equal to
// the previous row continues the columns, while row 1 after row 0 starts them again at 0.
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
    // Taken by reference, because previousAttribute still points into the vector at the next step.
    for (const auto& c : row) {
        auto decoded = KittyPlaceholderDecoder::decode(c.text, c.attribute, 0, c.col, previous,
                                                       previousAttribute);
        EXPECT_EQ(decoded, c.expected) << "column " << c.col;
        // The letter A decodes to nothing and leaves previous at column 5, so the cell at column 9
        // is not adjacent and starts afresh.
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
    // The colour gives the low 24 bits, here 7, and the third mark the top byte: 1 << 24 | 7.
    EXPECT_EQ(decoded->imageId, 0x01000007u);
    EXPECT_EQ(decoded->msb, 1);
    EXPECT_EQ(decoded->placementId, 0u);

    attribute.underlineColor = AttributeColor::trueColor(1, 2, 3);
    decoded = KittyPlaceholderDecoder::decode(
        std::u32string{placeholder, diacritic(0), diacritic(0), diacritic(296)}, attribute, 0, 0,
        std::nullopt, nullptr);
    ASSERT_TRUE(decoded);
    // In the id, 296 is capped at 255 rather than wrapped to 40, while msb keeps the full number.
    EXPECT_EQ(decoded->imageId, 0xFF000007u);
    EXPECT_EQ(decoded->msb, 296);
    // The underline colour gives the placement id as 24 bits; without one, as above, the id is 0.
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

TEST(KittyPlaceholderTest, ChangesOfWhatPlaceholderCellsShowMarkTheScreen) {
    // Image 5 shown through a virtual placement in two placeholder cells on row 3; image 6 is
    // stored and shown nowhere. No cell changes in any case: only the mark makes a view draw.
    const std::string pixel = ";" + base64Encode(Bytes(4, 9));
    // Palette colour 5 is the image id. The first cell states row 0 and column 0; the second has
    // no marks, so it continues with column 1 of the placement, which is two cells wide.
    const std::string cells =
        testing::at(3, 0) + "\x1b[38;5;5m\U0010EEEE\u0305\u0305\U0010EEEE\x1b[0m";
    struct Case {
        const char* name;
        std::string change;
        bool marked;
    };
    // Sending or deleting image 6 marks nothing, as no placement uses it, but giving it a virtual
    // placement does mark the screen, although no cell names it.
    const std::vector<Case> cases = {
        {"image 5 sent again",
         testing::apc("a=t,q=2,f=100,i=5;" + base64Encode(testing::makePng(1, 1, 0x0000FFFF))),
         true},
        {"image 5 deleted with its data", testing::apc("a=d,q=2,d=I,i=5"), true},
        {"the virtual placement deleted", testing::apc("a=d,q=2,d=i,i=5"), true},
        {"every visible placement deleted", testing::apc("a=d,q=2,d=A"), true},
        {"a virtual placement of image 6 made", testing::apc("a=p,q=2,U=1,i=6,c=1,r=1"), true},
        {"image 6 sent again", testing::apc("a=t,q=2,f=32,s=1,v=1,i=6" + pixel), false},
        {"image 6 deleted", testing::apc("a=d,q=2,d=I,i=6"), false},
        {"a new image", testing::apc("a=t,q=2,f=32,s=1,v=1,i=7" + pixel), false},
    };
    for (const Case& c : cases) {
        testing::KittyTerminal t(20, 10);
        t.feed(testing::apc("a=t,q=2,f=32,s=1,v=1,i=5" + pixel) +
               testing::apc("a=t,q=2,f=32,s=1,v=1,i=6" + pixel) +
               testing::apc("a=p,q=2,U=1,i=5,c=2,r=1") + cells);
        // The setup has changed lines itself, so the range is cleared to leave just what c.change
        // adds.
        t.terminal->clearUpdateRange();
        const std::vector<std::string> screen = t.terminal->screenText();
        t.feed(c.change);
        EXPECT_EQ(t.terminal->screenText(), screen) << c.name;
        const auto range = t.terminal->getUpdateRange();
        if (c.marked) {
            // Stops the test on failure, because the next checks read the range.
            ASSERT_TRUE(range) << c.name;
            // The range may be wider than the change needs, but it must contain row 3, where the
            // placeholder cells are.
            EXPECT_LE(range->first, 3) << c.name;
            EXPECT_GE(range->second, 3) << c.name;
        } else {
            EXPECT_EQ(range, std::nullopt) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvane::termloom
