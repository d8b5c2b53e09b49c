/*
 * Follows a PDF from bytes to a placed drawing: opening gives a drawing with an upright size or
 * nothing, drawing fits or fills a rectangle, and the fit calculation picks a size from the
 * proposal and its limits. The view tests then join these steps and read the scales reported to a
 * probe. Pages are generated in memory, and the bounds of the inked pixels show where they landed.
 */
#include "corvane/presentations/slide_drawing.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

using testing::blankPixels;
using testing::inkedBounds;

// An infinite length is a proposal of its own, distinct from no proposal: the readable scale
// applies when the height is absent, but not when it is infinite.
constexpr double drawingTestInfinity = std::numeric_limits<double>::infinity();

// Covers the whole page, so the bounds of the ink are the bounds of the page and show its scale
// and position directly.
void paintBlack(cairo_t* cr) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
}

// Draws straight to a blank surface, without a node. The surface may be larger than the rectangle,
// which makes ink outside it visible. The threshold of 0.5 keeps faint edge pixels out of the
// bounds, and a surface without ink gives no rectangle.
std::optional<Rect> drawnInk(const SlideDrawing& drawing, int width, int height, Rect rect,
                             bool fill) {
    auto pixels = blankPixels(width, height);
    cairo_t* cr = cairo_create(pixels.surface.get());
    drawing.draw(cr, rect, fill);
    cairo_destroy(cr);
    return inkedBounds(pixels, 0.5);
}

TEST(SlideDrawingOpen, KeepsTheUprightCropBoxAndRefusesWhatCannotServe) {
    const auto wide = SlideDrawing::open(testing::cairoPdf(200, 100, paintBlack), 12);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->size(), (Size{200, 100}));
    EXPECT_EQ(wide->smallestText(), 12);

    // A quarter turn swaps the sides, so the 200 × 100 page reports 100 × 200. Layout can then use
    // the size without knowing about the rotation.
    const auto turned = SlideDrawing::open(
        testing::handPdf("/MediaBox [0 0 200 100] /Rotate 90", "0 0 0 rg 0 0 20 20 re f"),
        std::nullopt);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->size(), (Size{100, 200}));
    // Turned a quarter clockwise, the page's lower left corner comes to the upper left.
    const auto mark = drawnInk(*turned, 100, 200, Rect(0, 0, 100, 200), false);
    ASSERT_TRUE(mark);
    EXPECT_EQ(*mark, Rect(0, 0, 20, 20));

    const std::string notPdf = "%PDF-1.4 but nothing else";
    // The first sample shows that a PDF signature alone is not enough. The last has a crop box
    // running from x 10 to x 10, so it has no width that could be scaled.
    const Bytes refused[] = {
        Bytes(notPdf.begin(), notPdf.end()),
        Bytes{},
        testing::pngOf(4, 4, 0xFFFFFF),
        testing::handPdf("/MediaBox [0 0 200 100] /CropBox [10 10 10 90]", ""),
    };
    for (const Bytes& bytes : refused)
        EXPECT_FALSE(SlideDrawing::open(bytes, std::nullopt));
}

// Fitting takes the smaller ratio, 100 ÷ 200 = 0.5, and filling the larger, 100 ÷ 100 = 1. In the
// filled case the ink runs from x 0 to 200 around a rectangle from 50 to 150, so draw does not
// clip and a caller that needs a hard edge must do so.
TEST(SlideDrawingDraw, FitsOrFillsTheRectangleCentred) {
    const auto wide = SlideDrawing::open(testing::cairoPdf(200, 100, paintBlack), std::nullopt);
    ASSERT_TRUE(wide);
    // Fitted at scale 0.5: rows 0 to 24 and 75 to 99 stay empty.
    EXPECT_EQ(drawnInk(*wide, 100, 100, Rect(0, 0, 100, 100), false), Rect(0, 25, 100, 50));
    // Filled at scale 1: 50 points beyond each side of the rectangle at (50, 50).
    EXPECT_EQ(drawnInk(*wide, 200, 200, Rect(50, 50, 100, 100), true), Rect(0, 50, 200, 100));
}

TEST(SlideDrawingDraw, TheCropBoxCornerLandsAtTheRectangleCorner) {
    // PDF coordinates run upwards from the lower left. The mark starts at 150 − 100 = 50 from the
    // crop box's left edge, and its top at 230 + 20 = 250 lies 50 below the crop box's top at 300.
    const auto cropped =
        SlideDrawing::open(testing::handPdf("/MediaBox [0 0 400 400] /CropBox [100 100 300 300]",
                                            "0 0 0 rg 150 230 20 20 re f"),
                           std::nullopt);
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->size(), (Size{200, 200}));
    EXPECT_EQ(drawnInk(*cropped, 200, 200, Rect(0, 0, 200, 200), false), Rect(50, 50, 20, 20));
}

TEST(DrawingFitSize, FollowsTheProposalTheMaximumAndTheReadableScale) {
    const struct {
        const char* name;
        Size natural;
        double unit;
        std::optional<double> maximum, readable;
        SlideProposal proposal;
        Size expected;
    } cases[] = {
        {"a diagram stops at twice its size",
         {400, 200},
         1,
         2,
         std::nullopt,
         {1600, 2000},
         {800, 400}},
        {"markdown has no maximum",
         {400, 200},
         1,
         std::nullopt,
         std::nullopt,
         {1600, 2000},
         {1600, 800}},
        {"the height limits", {400, 200}, 1, std::nullopt, std::nullopt, {1600, 400}, {800, 400}},
        {"nothing proposed is the natural size times the unit",
         {400, 200},
         0.5,
         2,
         std::nullopt,
         {},
         {200, 100}},
        {"no height: at most the readable scale",
         {400, 200},
         1,
         std::nullopt,
         14.0 / 28,
         {1600, std::nullopt},
         {200, 100}},
        {"an infinite height limits nothing",
         {400, 200},
         1,
         std::nullopt,
         14.0 / 28,
         {1600, drawingTestInfinity},
         {1600, 800}},
        {"an infinite width is scale one",
         {400, 200},
         1,
         2,
         std::nullopt,
         {drawingTestInfinity, drawingTestInfinity},
         {400, 200}},
        {"a zero natural width is zero", {0, 200}, 1, 2, std::nullopt, {100, 100}, {0, 0}},
        {"a zero unit is zero", {400, 200}, 0, 2, std::nullopt, {100, 100}, {0, 0}},
    };
    // The smallest applicable ratio wins. In the first case the width allows 1600 ÷ 400 = 4 and
    // the height 2000 ÷ 200 = 10, but the maximum of 2 gives 800 × 400. With nothing finite
    // proposed, the unit alone scales the natural size.
    for (const auto& c : cases) {
        EXPECT_EQ(DrawingFit::size(c.natural, c.unit, c.maximum, c.readable, c.proposal),
                  c.expected)
            << c.name;
    }
}

TEST(SlideDrawingViewTest, ReadsTheReadableScaleAndReportsEachPlacementToTheProbe) {
    const Bytes pdf = testing::cairoPdf(400, 200, paintBlack);
    const auto labelled = SlideDrawing::open(pdf, 28);
    // A smallest text of 28 limits the scale to 0.5 when no height is proposed. Zero sets no such
    // limit, so this drawing stops at twice its size, although the width would allow four times.
    const auto unlabelled = SlideDrawing::open(pdf, 0);
    ASSERT_TRUE(labelled && unlabelled);

    // The environment holds only a pointer to the probe, so the probe has to outlive the nodes
    // that report to it.
    SlideDrawingProbe probe;
    SlideEnvironment environment;
    environment.drawingProbe = &probe;
    auto limited = SlideDrawingView{labelled, false}.node(environment);
    EXPECT_EQ(layOut(*limited, {1600, std::nullopt}), (Size{200, 100}));
    auto unlimited = SlideDrawingView{unlabelled, true}.node(environment);
    EXPECT_EQ(layOut(*unlimited, {1600, std::nullopt}), (Size{800, 400}));
    // Each layOut call above places its node once, so the reports arrive in call order.
    ASSERT_EQ(probe.placed.size(), 2u);
    EXPECT_EQ(probe.placed[0].drawing, labelled);
    EXPECT_DOUBLE_EQ(probe.placed[0].scale, 0.5);
    EXPECT_EQ(probe.placed[1].drawing, unlabelled);
    EXPECT_DOUBLE_EQ(probe.placed[1].scale, 2);

    // Without a probe nothing is reported, and the drawing is the same.
    auto quiet = SlideDrawingView{labelled, false}.node(SlideEnvironment{});
    EXPECT_EQ(layOut(*quiet, {1600, std::nullopt}), (Size{200, 100}));
    EXPECT_EQ(probe.placed.size(), 2u);

    // A zero natural width reports nothing.
    std::vector<double> reported;
    DrawingFit empty;
    empty.natural = {0, 100};
    empty.placed = [&](double scale) { reported.push_back(scale); };
    // Called directly with no children, as only the report matters here. Dividing 50 by a natural
    // width of 0 gives no usable scale, so the callback must not run.
    empty.placeChildren(Rect(0, 0, 50, 50), {});
    EXPECT_TRUE(reported.empty());
}

TEST(SlideDrawingFillTest, CoversWhatItIsGiven) {
    const auto wide = SlideDrawing::open(testing::cairoPdf(200, 100, paintBlack), std::nullopt);
    ASSERT_TRUE(wide);
    // Covering 60 × 60 takes scale 0.6, which makes the page 120 × 60 with 30 points beyond each
    // side. Fitting would ink only 60 × 30.
    auto fill = SlideDrawingFill{wide}.node();
    const auto pixels = testing::paint(*fill, {60, 60});
    EXPECT_EQ(inkedBounds(pixels, 0.5), Rect(0, 0, 60, 60));
}

}  // namespace
}  // namespace corvane::presentations
