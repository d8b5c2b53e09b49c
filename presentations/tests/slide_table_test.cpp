/*
 * Checks which cells a table shows and how much room it takes. The first test picks columns by
 * name from uneven rows and compares the resulting text; the second lays out the drawn table, or
 * the notice shown when there is no data, and compares sizes.
 */
#include "corvane/presentations/slide_table.hpp"

#include <gtest/gtest.h>

#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

using Cells = SlideTable::Cells;
using Names = std::optional<std::vector<std::string>>;

TEST(SlideTableCells, ShowsTheNamedColumnsOfEachRow) {
    // Uneven on purpose: a repeated heading, a row shorter than the header and one longer.
    const core::PresentationTableData data{
        {"a", "b", "c", "a"}, {{"1", "2", "3", "4"}, {"5"}, {"6", "7", "8", "9", "10"}}};
    // Cells are found by the first column with that name, so the second “a” shows 1 and not 4.
    // Places a short row lacks are empty strings, and values beyond the header are left out. With
    // no names, each row remains but is empty.
    const struct {
        const char* name;
        Names columns;
        Cells expected;
    } cases[] = {
        {"all columns in their order, a name twice its first column",
         std::nullopt,
         {{"a", "b", "c", "a"}, {{"1", "2", "3", "1"}, {"5", "", "", "5"}, {"6", "7", "8", "6"}}}},
        {"an unknown name is skipped",
         Names{{"c", "x", "a"}},
         {{"c", "a"}, {{"3", "1"}, {"", "5"}, {"8", "6"}}}},
        {"a name listed twice is shown twice",
         Names{{"b", "b"}},
         {{"b", "b"}, {{"2", "2"}, {"", ""}, {"7", "7"}}}},
        {"no names: empty header and rows", Names{std::vector<std::string>{}}, {{}, {{}, {}, {}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((SlideTable{data, c.columns}.cells()), c.expected) << c.name;
    }
    // Missing data gives no cells at all, which differs from a table whose rows are empty.
    EXPECT_EQ((SlideTable{std::nullopt, std::nullopt}.cells()), std::nullopt);
}

TEST(SlideTableView, DrawsTheGridOrTheMissingNotice) {
    SlideEnvironment environment;
    auto missing = SlideTable{std::nullopt, std::nullopt}.node(environment);
    auto notice =
        text("Table data is missing",
             TextOptions{environment.style.font(environment.style.theme.fonts.caption, 1)});
    // Equal sizes show that the notice stands alone, with no grid or padding around it.
    EXPECT_EQ(layOut(*missing, {}), layOut(*notice, {}));

    const core::PresentationTableData data{{"name", "value"}, {{"alpha", "1"}, {"beta", "22"}}};
    auto table = SlideTable{data, std::nullopt}.node(environment);
    const Size size = layOut(*table, {});
    // Three rows of body text at 0.8 (32 points), two gaps of 10 and the divider's row.
    EXPECT_GT(size.height, 3 * 32);
    // Allows lines up to 1.4 times the font size: 134.4 for the text and 31 for the gaps and
    // divider, 165.4 in all.
    EXPECT_LT(size.height, 3 * 32 * 1.4 + 3 * 10 + 1);
    const auto pixels = testing::paint(*table, {});
    EXPECT_TRUE(testing::inkedBounds(pixels));
}

}  // namespace
}  // namespace corvane::presentations
