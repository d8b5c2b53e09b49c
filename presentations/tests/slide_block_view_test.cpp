/*
 * Checks the nodes SlideBlockView builds for each kind of block by comparing them with nodes made
 * directly from SlideTable, SlideChart, SlideDiagram or plain text. Tests go through blockNode,
 * then compare the laid-out size or the painted pixels of both sides, so expected values follow
 * the standard style instead of being fixed numbers. A block whose data is missing or whose kind
 * is unsupported is expected to become a one-line notice, measured with captionSize. Both sides of
 * a comparison need the same proposal, since size depends on it.
 */
#include "corvane/presentations/slide_block_view.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "corvane/presentations/slide_chart.hpp"
#include "corvane/presentations/slide_diagram.hpp"
#include "corvane/presentations/slide_table.hpp"
#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

using core::PresentationBlock;
using core::PresentationChart;
using core::PresentationTableData;

// The slide key is fixed to "s1", so entries in values take effect only under names such as
// "s1/drill" or "s1/highlight".
SlideNodePtr blockNode(PresentationBlock::Kind kind, core::PresentationShowValues values = {},
                       SlideAssets assets = {}) {
    PresentationBlock block;
    block.kind = std::move(kind);
    return SlideBlockView{block, std::move(assets), false, "s1", std::move(values)}.node(
        SlideEnvironment{});
}

// Sizes are compared first so that the loops never read outside b; after that a single differing
// pixel is enough to fail.
bool samePixels(const testing::Pixels& a, const testing::Pixels& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.at(x, y) != b.at(x, y)) return false;
    return true;
}

// The size of one caption line: what every notice takes.
Size captionSize(const std::string& content) {
    // Laid out with an empty proposal, so a full size comparison fits nodes that are laid out with
    // {} too.
    const SlideStyle& style = SlideStyle::standard();
    return layOut(*text(content, TextOptions{style.font(style.theme.fonts.caption, 1)}), {});
}

// Only the width is set; the height is left open, so a measured height comes from the content.
const SlideProposal wide{800, std::nullopt};

TEST(SlideBlockSource, JoinsCitationAndDate) {
    using Text = std::optional<std::string>;
    const struct {
        Text citation, asOf, expected;
    } cases[] = {
        {"Annual report", "2024", "Source: Annual report \u00B7 as of 2024"},
        {"Annual report", {}, "Source: Annual report"},
        {{}, "May", "as of May"},
        {{}, {}, {}},
    };
    // With neither part the result is nullopt, not an empty string.
    for (const auto& c : cases) {
        EXPECT_EQ(SlideBlockView::sourceLine(c.citation, c.asOf), c.expected);
    }
    // No source: the stack holds the table alone.
    core::PresentationTable bare{"t.csv", {}, {}, {}};
    SlideAssets assets;
    assets.tables["t.csv"] =
        std::make_shared<const PresentationTableData>(PresentationTableData{{"a"}, {{"1"}}});
    const auto alone = SlideTable{*assets.tables["t.csv"], std::nullopt}.node(SlideEnvironment{});
    EXPECT_EQ(layOut(*blockNode(bare, {}, assets), wide), layOut(*alone, wide));
    bare.asOf = "May";
    // A date alone is enough to add the source line: the height grows by a gap of 8 and one
    // caption line.
    EXPECT_NEAR(layOut(*blockNode(bare, {}, assets), wide).height,
                layOut(*alone, wide).height + 8 + captionSize("as of May").height, 0.01);
}

TEST(SlideBlockChart, InlineDataWinsAndDrillShowsTheScenarioRows) {
    SlideAssets assets;
    assets.tables["sales.csv"] = std::make_shared<const PresentationTableData>(
        PresentationTableData{{"x", "v"}, {{"file", "1"}}});
    PresentationChart chart;
    chart.dataFile = "sales.csv";
    // The addresses are compared, not the contents: chartData hands out a pointer into the assets
    // or the chart, so its result must not outlive them.
    EXPECT_EQ(SlideBlockView::chartData(chart, assets), assets.tables["sales.csv"].get());
    chart.inlineData =
        PresentationTableData{{"x", "v", "region"}, {{"a", "1", "north"}, {"b", "2", "south"}}};
    // dataFile is still set here, so this shows that inline data takes precedence over a file that
    // is present.
    EXPECT_EQ(SlideBlockView::chartData(chart, assets), &*chart.inlineData);
    PresentationChart missing;
    missing.dataFile = "other.csv";
    EXPECT_EQ(SlideBlockView::chartData(missing, assets), nullptr);

    // Drill "on": the picked scenario's rows as a table of every column; anything else a chart.
    chart.scenario = "region";
    const SlideEnvironment environment;
    // No scenario is picked in the values, so the rows of the first region, north, are expected;
    // the region column itself stays in the table.
    const auto table =
        SlideTable{PresentationTableData{{"x", "v", "region"}, {{"a", "1", "north"}}}, std::nullopt}
            .node(environment);
    const auto drawn = SlideChart{chart, &*chart.inlineData, "s1", {}}.node(environment);
    const struct {
        const char* drill;
        // The match is exact and case-sensitive: "On" still draws the chart.
        SlideNodePtr expected;
    } cases[] = {{"on", table}, {"On", drawn}, {"yes", drawn}, {"1", drawn}};
    for (const auto& c : cases) {
        const auto node = blockNode(chart, {{"s1/drill", c.drill}});
        EXPECT_EQ(layOut(*node, wide), layOut(*c.expected, wide)) << c.drill;
        EXPECT_TRUE(samePixels(testing::paint(*node, wide), testing::paint(*c.expected, wide)))
            << c.drill;
    }
    // The notice follows the view asked for: the table's wording with drill on, the chart's
    // without it.
    EXPECT_EQ(layOut(*blockNode(missing, {{"s1/drill", "on"}}), {}),
              captionSize("Table data is missing"));
    EXPECT_EQ(layOut(*blockNode(missing), {}).height, captionSize("Chart data is missing").height);
}

TEST(SlideBlockKinds, CodeMetricAndUnsupported) {
    // The language tag must not change the painting.
    const auto tagged = blockNode(PresentationBlock::Code{"swift", "let x = 1\nprint(x)"});
    const auto untagged = blockNode(PresentationBlock::Code{{}, "let x = 1\nprint(x)"});
    EXPECT_TRUE(samePixels(testing::paint(*tagged, wide), testing::paint(*untagged, wide)));
    // The box fills the width, the code inset by gap × 0.6 on every side.
    const Size box = layOut(*tagged, wide);
    EXPECT_EQ(box.width, 800);
    const SlideStyle& style = SlideStyle::standard();
    const double codeHeight =
        layOut(*text("let x = 1\nprint(x)", TextOptions{style.font(style.theme.fonts.code, 1)}), {})
            .height;
    // The gap is 40, so the inset is 24 on each side and adds 48 to the height of the code.
    EXPECT_NEAR(box.height, codeHeight + 2 * 40 * 0.6, 0.01);

    const double valueHeight =
        layOut(*text("42", TextOptions{style.font(style.theme.fonts.metric, 1)}), {}).height;
    EXPECT_NEAR(layOut(*blockNode(core::PresentationMetric{"42", {}, {}, {}}), wide).height,
                valueHeight, 0.01);
    const double noteHeight = captionSize("up").height;
    // A note adds a gap of 8 and one caption line below the value.
    EXPECT_NEAR(layOut(*blockNode(core::PresentationMetric{"42", {}, {}, "up"}), wide).height,
                valueHeight + 8 + noteHeight, 0.01);

    // The notice names the kind, "video", and leaves out the second field.
    EXPECT_EQ(layOut(*blockNode(PresentationBlock::Unsupported{"video", "clip.mp4"}), {}),
              captionSize("Unsupported video block"));
}

void paintDisc(cairo_t* cr) {
    // The angle 6.3 is just over a full turn, so the circle closes; with radius 20 it spans 30 to
    // 70 across and 5 to 45 down on the 100 by 50 page.
    cairo_arc(cr, 50, 25, 20, 0, 6.3);
    cairo_fill(cr);
}

TEST(SlideBlockDrawing, LooksTheDrawingUpByItsSource) {
    SlideAssets assets;
    const core::PresentationDrawing drawing{"a -> b"};
    assets.drawings[drawing.key()] =
        SlideDrawing::open(testing::cairoPdf(100, 50, paintDisc), std::nullopt);
    ASSERT_TRUE(assets.drawings[drawing.key()]);
    const auto first = blockNode(drawing, {}, assets);
    // A separate block with equal source text finds the same drawing, because the key depends on
    // the source and not on the object.
    const auto second = blockNode(core::PresentationDrawing{"a -> b"}, {}, assets);
    const Size drawn = layOut(*first, wide);
    EXPECT_EQ(drawn.width, 800);
    EXPECT_GT(drawn.height, 40);
    EXPECT_TRUE(samePixels(testing::paint(*first, wide), testing::paint(*second, wide)));
    // One extra semicolon makes a different key, so no drawing is found and the notice appears.
    EXPECT_EQ(layOut(*blockNode(core::PresentationDrawing{"a -> b;"}, {}, assets), {}),
              captionSize("The computer has not drawn this diagram."));
}

TEST(SlideBlockDiagram, HighlightNoneHighlightsNothing) {
    core::PresentationDiagram diagram;
    diagram.nodes = {{"a", "a"}, {"b", "b"}};
    diagram.edges = {{"a", "b", {}}};
    diagram.highlight = {"b"};
    const SlideEnvironment environment;
    // The second argument decides what is highlighted: diagram.highlight still holds "b", yet an
    // empty list draws it plain.
    const auto plain = testing::paint(*SlideDiagram{diagram, {}}.node(environment), wide);
    const auto listed = testing::paint(*SlideDiagram{diagram, {"b"}}.node(environment), wide);
    EXPECT_TRUE(
        samePixels(testing::paint(*blockNode(diagram, {{"s1/highlight", "none"}}), wide), plain));
    // Without a value for the slide, the diagram's own highlight list applies.
    EXPECT_TRUE(samePixels(testing::paint(*blockNode(diagram), wide), listed));
    // Guards the two checks above, which would prove nothing if highlighting left the pixels
    // unchanged.
    EXPECT_FALSE(samePixels(plain, listed));
}

}  // namespace
}  // namespace corvane::presentations
