#include "corvane/presentations/slide_diagram.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

using core::PresentationDiagram;
using Edges = std::vector<PresentationDiagram::Edge>;

PresentationDiagram diagramOf(std::vector<std::string> ids, Edges edges, bool vertical = false) {
    PresentationDiagram diagram;
    for (auto& id : ids)
        diagram.nodes.push_back({id, id});
    diagram.edges = std::move(edges);
    diagram.vertical = vertical;
    return diagram;
}

SlideStyle styleWithBody(double size) {
    SlideStyle style = SlideStyle::standard();
    style.theme.fonts.body.size = size;
    return style;
}

TEST(SlideDiagramGeometry, BoxesHeightsAndCentres) {
    const Edges chain{{"a", "b", {}}, {"b", "c", {}}};
    const struct {
        const char* name;
        PresentationDiagram diagram;
        double width;
        double boxWidth;
        double height;
        std::map<std::string, Point> centres;
    } cases[] = {
        // Three columns of 565.33 capped at 420, centred: x0 = (1920 − 1260 − 224) ÷ 2.
        {"chain across",
         diagramOf({"a", "b", "c"}, chain),
         1920,
         420,
         72.8,
         {{"a", {428, 36.4}}, {"b", {960, 36.4}}, {"c", {1492, 36.4}}}},
        {"chain down",
         diagramOf({"a", "b", "c"}, chain, true),
         1920,
         420,
         397.6,
         {{"a", {960, 36.4}}, {"b", {960, 36.4 + 162.4}}, {"c", {960, 36.4 + 2 * 162.4}}}},
        // a is 0, b 1 and the edge back from b closes the cycle: one more box for the curve.
        {"cycle across",
         diagramOf({"a", "b"}, {{"a", "b", {}}, {"b", "a", {}}}),
         1920,
         420,
         145.6,
         {{"a", {694, 36.4}}, {"b", {1226, 36.4}}}},
        {"a self edge is a back edge",
         diagramOf({"a"}, {{"a", "a", {}}}),
         1920,
         420,
         145.6,
         {{"a", {960, 36.4}}}},
        // Two children: the parent centred against the column of two.
        {"parent of two",
         diagramOf({"p", "x", "y"}, {{"p", "x", {}}, {"p", "y", {}}}),
         1920,
         420,
         72.8 * 2 + 56,
         {{"p", {694, 100.8}}, {"x", {1226, 36.4}}, {"y", {1226, 36.4 + 128.8}}}},
        {"no nodes", diagramOf({}, {}), 1920, 420, 72.8, {}},
        {"too narrow: no width, not a negative one",
         diagramOf({"a", "b", "c"}, chain),
         100,
         0,
         72.8,
         {{"a", {-62, 36.4}}, {"b", {50, 36.4}}, {"c", {162, 36.4}}}},
    };
    const SlideStyle style = styleWithBody(28);
    for (const auto& c : cases) {
        const SlideDiagram diagram{c.diagram, {}};
        const auto geometry = diagram.geometry(style, c.width);
        EXPECT_NEAR(geometry.box.width, c.boxWidth, 1e-9) << c.name;
        EXPECT_NEAR(geometry.box.height, 72.8, 1e-9) << c.name;
        EXPECT_NEAR(diagram.height(style), c.height, 1e-9) << c.name;
        ASSERT_EQ(geometry.centres.size(), c.centres.size()) << c.name;
        for (const auto& [id, centre] : c.centres) {
            EXPECT_NEAR(geometry.centres.at(id).x, centre.x, 1e-6) << c.name << " " << id;
            EXPECT_NEAR(geometry.centres.at(id).y, centre.y, 1e-6) << c.name << " " << id;
        }
    }
    // Everything scales with the unit.
    SlideStyle half = style;
    half.unit = 0.5;
    EXPECT_NEAR((SlideDiagram{diagramOf({"a", "b", "c"}, chain, true), {}}.height(half)), 198.8,
                1e-9);
}

std::uint32_t opaque(const SlideColor& color) {
    auto channel = [](double v) { return static_cast<std::uint32_t>(std::lround(v * 255)); };
    return 0xFF000000 | channel(color.red) << 16 | channel(color.green) << 8 | channel(color.blue);
}

// A chain a → b → c across 1920 points with boxes 420 × 78 at y 0 to 78: a spans 218 to 638,
// b 750 to 1170; the arrow a → b runs along y 39 from 638 to 750.
testing::Pixels paintedChain(std::set<std::string> highlighted, Edges edges) {
    SlideEnvironment environment;
    environment.style = styleWithBody(30);
    const auto node =
        SlideDiagram{diagramOf({"a", "b", "c"}, std::move(edges)), std::move(highlighted)}.node(
            environment);
    return testing::paint(*node, {SlideProposal{1920, std::nullopt}});
}

TEST(SlideDiagramView, HighlightEmphasisesNodesAndEdgesBetweenThemAndDimsTheRest) {
    const auto& colors = SlideStyle::standard().theme.colors;
    const std::uint32_t accent = opaque(SlideStyle::color(colors.accent));
    const std::uint32_t surface = opaque(SlideStyle::color(colors.surface));
    const Edges chain{{"a", "b", {}}, {"b", "c", {}}};

    // Inside a box, away from its label: the fill, never dimmed.
    const auto plain = paintedChain({}, chain);
    EXPECT_EQ(plain.at(240, 39), surface);
    EXPECT_EQ(plain.at(770, 39), surface);
    EXPECT_NEAR(plain.alpha(700, 39), 1, 0.01);  // the arrow at full opacity

    const auto onlyB = paintedChain({"b"}, chain);
    EXPECT_EQ(onlyB.at(240, 39), surface);
    EXPECT_EQ(onlyB.at(770, 39), accent);
    EXPECT_NEAR(onlyB.alpha(700, 39), 0.4, 0.01);  // one end highlighted: dimmed
    // b's label is drawn in the background colour: the darkest pixels inside b are it.
    bool backgroundText = false;
    for (int x = 940; x < 980 && !backgroundText; ++x)
        for (int y = 20; y < 60; ++y)
            if (onlyB.at(x, y) == opaque(SlideStyle::color(colors.background)))
                backgroundText = true;
    EXPECT_TRUE(backgroundText);

    const auto both = paintedChain({"a", "b"}, chain);
    EXPECT_EQ(both.at(700, 39), accent);
    // An emphasised arrow is 7 wide, a plain one 4.
    EXPECT_NEAR(both.alpha(700, 39 + 2), 1, 0.01);
    EXPECT_NEAR(plain.alpha(700, 39 + 2), 0, 0.01);
}

TEST(SlideDiagramView, SkipsEdgesToNoNodeAndCurvesBackEdgesBelow) {
    SlideEnvironment environment;
    environment.style = styleWithBody(28);
    const auto empty = SlideDiagram{diagramOf({}, {}), {}}.node(environment);
    const auto nothing = testing::paint(*empty, {SlideProposal{600, std::nullopt}});
    EXPECT_EQ(nothing.height(), 73);  // one box of 72.8, rounded up
    EXPECT_FALSE(testing::inkedBounds(nothing, 0));

    const auto dangling = paintedChain({}, {{"a", "x", {}}});
    for (int x = 641; x < 748; ++x)
        EXPECT_EQ(dangling.alpha(x, 39), 0) << x;

    // c → a closes the cycle: a curve under the boxes, in the extra box height.
    const auto back = paintedChain({}, {{"a", "b", {}}, {"b", "c", {}}, {"c", "a", {}}});
    EXPECT_EQ(back.height(), 156);
    const auto below = testing::inkedBounds(back);
    ASSERT_TRUE(below);
    EXPECT_GT(below->origin.y + below->size.height, 78 + 40);
}

TEST(SlideDiagramView, LongLabelsStayInTheirBoxes) {
    SlideEnvironment environment;
    environment.style = styleWithBody(30);
    PresentationDiagram diagram = diagramOf({"a"}, {});
    std::string words;
    for (int i = 0; i < 60; ++i)
        words += "label ";
    diagram.nodes[0].label = words;
    const auto node = SlideDiagram{diagram, {}}.node(environment);
    const auto pixels = testing::paint(*node, {SlideProposal{1920, std::nullopt}});
    // The box spans 750 to 1170 and 0 to 78, with its border one point outside.
    const auto inked = testing::inkedBounds(pixels, 0.05);
    ASSERT_TRUE(inked);
    EXPECT_GE(inked->origin.x, 748);
    EXPECT_LE(inked->origin.x + inked->size.width, 1172);
    EXPECT_LE(inked->origin.y + inked->size.height, 80);
}

}  // namespace
}  // namespace corvane::presentations
