/*
 * Checks slide nodes in three ways: the sizes and frames layout gives them, how text fits its
 * measured frame, and which pixels painting leaves. The layout table builds a small tree per case,
 * lays it out for a proposal, then compares the tree's size and the frame of one child kept from
 * the building step. Frames are read only after layout, since layout is what sets them. The text
 * and paint tests draw into surfaces from the shared support code and look at alpha values.
 */
#include "corvane/presentations/slide_view.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

constexpr double viewTestInfinity = std::numeric_limits<double>::infinity();

// The returned node is the fixed frame around the shape, so a case that keeps a box checks that
// frame's place and not the shape's.
SlideNodePtr box(double width, double height) {
    return frame(shape({}), width, height);
}

// Answers the frame of a node made later, once it exists.
class ForwardingNode final : public SlideNode {
  public:
    // The slot is shared with whoever fills it and may still be empty here; target() looks into it
    // at the time of the call.
    explicit ForwardingNode(std::shared_ptr<SlideNodePtr> target) : target_(std::move(target)) {}
    Size sizeThatFits(SlideProposal) override { return {}; }
    void paint(cairo_t*) const override {}
    Rect target() const { return *target_ ? (*target_)->frame() : Rect(); }

  private:
    std::shared_ptr<SlideNodePtr> target_;
};

// Only the pixel dimensions matter to the layout cases, so the colour is plain black.
std::shared_ptr<const SlideImage> viewTestImage(int width, int height) {
    return std::make_shared<const SlideImage>(testing::pngOf(width, height, 0));
}

TEST(SlideViewLayout, NodesTakeTheSizesAndPlacesOfTheFrameworkRules) {
    struct Case {
        const char* name;
        // A function and not a ready tree, so each case's nodes are built when the loop reaches
        // it. The child shares ownership with the tree, which keeps it readable after layout.
        std::function<std::pair<SlideNodePtr, SlideNodePtr>()> make;  // the tree, one child
        SlideProposal proposal;
        Size size;
        Rect child;
    };
    const Case cases[] = {
        {"a stack adds its spacing between children",
         [] {
             // The width is the wider child's 50 and the height 20 + 10 + 40 = 70. Trailing
             // alignment puts the second box at x = 50 - 30 and y = 20 + 10.
             auto second = box(30, 40);
             return std::pair{vstack(HorizontalAlignment::trailing, 10, {box(50, 20), second}),
                              second};
         },
         {200, 200},
         {50, 70},
         Rect(20, 30, 30, 40)},
        {"a spacer takes its minimum in an ideal stack",
         [] {
             // With no width proposed the spacer gives only its minimum: 20 + 15 + 20 = 55, and
             // the last box starts at 35.
             auto last = box(20, 20);
             return std::pair{hstack(VerticalAlignment::center, 0, {box(20, 20), spacer(15), last}),
                              last};
         },
         {},
         {55, 20},
         Rect(35, 0, 20, 20)},
        {"a spacer takes what is left of a finite stack",
         [] {
             // Of the 100 offered the boxes take 40, so the spacer grows to 60 and the last box
             // starts at 80. The height stays the boxes' 20, not the offered 50.
             auto last = box(20, 20);
             return std::pair{hstack(VerticalAlignment::center, 0, {box(20, 20), spacer(15), last}),
                              last};
         },
         {100, 50},
         {100, 20},
         Rect(80, 0, 20, 20)},
        {"an infinite maximum takes the offer and aligns its child",
         [] {
             // Only the width has a maximum, so the height still follows the child's 10. Trailing
             // alignment gives x = 100 - 20.
             auto inner = box(20, 10);
             return std::pair{frame(inner, FlexibleFrame{.maxWidth = viewTestInfinity},
                                    {HorizontalAlignment::trailing, VerticalAlignment::top}),
                              inner};
         },
         {100, 50},
         {100, 10},
         Rect(80, 0, 20, 10)},
        {"a minimum holds against a smaller offer",
         [] {
             // Both minimums exceed the 40 × 20 offer and win. The child is centred in the result:
             // (60 - 20) / 2 = 20 and (30 - 10) / 2 = 10.
             auto inner = box(20, 10);
             return std::pair{frame(inner, FlexibleFrame{.minWidth = 60, .minHeight = 30}), inner};
         },
         {40, 20},
         {60, 30},
         Rect(20, 10, 20, 10)},
        {"padding adds its insets around the child",
         [] {
             // The insets read top, leading, bottom, trailing: the width is 2 + 20 + 4, the height
             // 1 + 10 + 3, and the child starts at (2, 1).
             auto inner = box(20, 10);
             return std::pair{padding(inner, {1, 2, 3, 4}), inner};
         },
         {100, 100},
         {26, 14},
         Rect(2, 1, 20, 10)},
        {"a fixed vertical size is the ideal height",
         [] {
             // The offered height of 100 is dropped for the shape's ideal 10, while the width
             // still takes the offered 30.
             auto inner = shape({});
             return std::pair{fixedSize(inner, false, true), inner};
         },
         {30, 100},
         {30, 10},
         Rect(0, 0, 30, 10)},
        {"grid columns are as wide as their widest cell",
         [] {
             // The columns are 20 and 30 wide, so the width is 20 + 4 + 30 = 54. The rows are 8
             // and 5 high, so the height is 8 + 2 + 5 = 15. The last cell therefore starts at x =
             // 20 + 4 and y = 8 + 2.
             auto cell = box(5, 5);
             return std::pair{grid({GridRow{{box(10, 5), box(30, 8)}}, GridRow{{box(20, 5), cell}}},
                                   4, 2, {HorizontalAlignment::leading, VerticalAlignment::top}),
                              cell};
         },
         {},
         {54, 15},
         Rect(24, 10, 5, 5)},
        {"a geometry reader builds its child for the size it takes",
         [] {
             // An empty slot that the reader's callback fills during layout. The different
             // divisors, 70 / 2 and 30 / 3, would expose swapped dimensions.
             auto inner = std::make_shared<SlideNodePtr>();
             auto reader = geometryReader([inner](Size size) {
                 *inner = box(size.width / 2, size.height / 3);
                 return *inner;
             });
             // The child exists once the reader is placed: hand over a node that forwards.
             return std::pair{reader, SlideNodePtr(std::make_shared<ForwardingNode>(inner))};
         },
         {70, 30},
         {70, 30},
         Rect(0, 0, 35, 10)},
        {"an overlay is offered its child's size",
         [] {
             // The layer takes whatever it is offered, so a 40 × 12 frame shows that it was
             // offered the box's size and not the outer 100 × 100.
             auto layer = shape({});
             return std::pair{overlay(box(40, 12), layer), layer};
         },
         {100, 100},
         {40, 12},
         Rect(0, 0, 40, 12)},
    };
    for (const Case& c : cases) {
        auto [tree, child] = c.make();
        // This has to come before the frame check below: it places the nodes and, in the geometry
        // reader's case, creates the child.
        EXPECT_EQ(layOut(*tree, c.proposal), c.size) << c.name;
        const auto* forwarding = dynamic_cast<const ForwardingNode*>(child.get());
        EXPECT_EQ(forwarding ? forwarding->target() : child->frame(), c.child) << c.name;
    }
}

TEST(SlideViewLayout, APictureKeepsItsShapeToFitOrFill) {
    // The 2:1 shape decides every result. In a 100 × 100 offer, fit scales by 2.5 to 100 × 50 and
    // fill by 5 to 200 × 100. A missing or infinite side does not limit the scale, so a height of
    // 30 alone gives 60 × 30.
    const auto picture = viewTestImage(40, 20);
    const struct {
        ContentMode mode;
        SlideProposal proposal;
        Size expected;
    } cases[] = {
        {ContentMode::fit, {}, {40, 20}},
        {ContentMode::fit, {100, 100}, {100, 50}},
        {ContentMode::fill, {100, 100}, {200, 100}},
        {ContentMode::fit, {100, std::nullopt}, {100, 50}},
        {ContentMode::fit, {viewTestInfinity, 30}, {60, 30}},
    };
    for (const auto& c : cases) {
        auto node = image(picture, c.mode);
        EXPECT_EQ(node->sizeThatFits(c.proposal), c.expected);
    }
}

TEST(SlideViewLayout, ItemsOnTheFirstBaselineShareIt) {
    TextOptions big, small;
    big.font = {"DejaVu Sans", 400, 40};
    small.font = {"DejaVu Sans", 400, 20};
    auto marker = text("1.", small);
    auto words = text("Words", big);
    auto row = hstack(VerticalAlignment::firstBaseline, 8, {marker, words});
    layOut(*row, {});
    // firstBaseline counts from the node's own top, so the frame's y is added before the two are
    // compared.
    EXPECT_NEAR(marker->frame().origin.y + marker->firstBaseline(marker->frame().size),
                words->frame().origin.y + words->firstBaseline(words->frame().size), 1e-9);
    // The smaller text has less height above its baseline, so it must start lower; plain top
    // alignment would fail here.
    EXPECT_GT(marker->frame().origin.y, words->frame().origin.y);
    EXPECT_EQ(words->frame().origin.x, marker->frame().size.width + 8);
}

TEST(SlideViewText, AParagraphInksInsideItsMeasuredFrameAtEveryWidth) {
    TextOptions options;
    options.font = {"DejaVu Sans", 400, 24};
    const std::string words =
        "Slides lay their text out with Pango, wrapping each paragraph at the width its parent "
        "proposes, and the frame they answer holds every pixel they draw.";
    for (const double width : {180.0, 420.0, 900.0}) {
        auto paragraph = text(words, options);
        const auto pixels = testing::paint(*paragraph, {width, std::nullopt});
        const Rect measured = paragraph->frame();
        EXPECT_LE(measured.size.width, width);
        const auto ink = testing::inkedBounds(pixels);
        // An ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(ink) << width;
        // Glyphs may overhang sideways, and antialiasing spreads their edges, so one pixel is
        // allowed left and right but none above or below.
        EXPECT_GE(ink->minX(), measured.minX() - 1) << width;
        EXPECT_LE(ink->maxX(), measured.maxX() + 1) << width;
        EXPECT_GE(ink->minY(), measured.minY()) << width;
        EXPECT_LE(ink->maxY(), measured.maxY()) << width;
        // A narrower width wraps into more lines.
        if (width == 180.0) {
            // 96 pixels is four times the font size, more than a single line could take.
            EXPECT_GT(measured.size.height, 4 * 24);
        }
    }
}

TEST(SlideViewPaint, OpacityClipAndRoundedCornersShowInThePixels) {
    const SlideColor black{0, 0, 0, 1};
    auto faded = opacity(frame(shape({0, black}), 20, 20), 0.5);
    auto pixels = testing::paint(*faded, {});
    // Alpha is stored in 8 bits, where one half can only be 127/255 or 128/255, hence the
    // tolerance.
    EXPECT_NEAR(pixels.alpha(10, 10), 0.5, 0.01);

    auto rounded = frame(shape({10, black}), 40, 40);
    pixels = testing::paint(*rounded, {});
    // With a corner radius of 10 the first pixel lies wholly outside the arc, so its alpha is
    // exactly 0.
    EXPECT_EQ(pixels.alpha(0, 0), 0);
    EXPECT_EQ(pixels.alpha(20, 20), 1);

    auto clipped = clip(frame(canvas([](cairo_t* cr, Rect) {
                                  // The rectangle reaches far past the 30 × 30 frame on every
                                  // side, so only the clip can stop it.
                                  cairo_rectangle(cr, -50, -50, 200, 200);
                                  cairo_fill(cr);
                              }),
                              30, 30));
    // testing::paint would make a surface of just 30 × 30, with no pixels outside the clip to look
    // at, so the node is laid out and painted by hand on a larger one.
    pixels = testing::blankPixels(60, 60);
    layOut(*clipped, {});
    cairo_t* cr = cairo_create(pixels.surface.get());
    clipped->paint(cr);
    cairo_destroy(cr);
    EXPECT_EQ(pixels.alpha(29, 29), 1);
    EXPECT_EQ(pixels.alpha(31, 31), 0);
}

}  // namespace
}  // namespace corvane::presentations
