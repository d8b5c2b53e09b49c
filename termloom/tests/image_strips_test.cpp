/*
 * Checks how a terminal image is sized, cut into strips of one row each and attached to the
 * buffer. The layout is computed first and then drives the insertion, together with the same
 * source and geometry. The insertion asks a callback for its strips. The callback here records the
 * requests and returns empty images, so positions are tested without drawing.
 */
#include <gtest/gtest.h>

#include "corvane/termloom/image_strips.hpp"
#include "kitty_fixture.hpp"

namespace corvane::termloom::testing {
namespace {

TEST(ImageStripsTest, LayoutFollowsTheRequestsCellsAndScale) {
    // Cells of 8 by 16 in a view of 800 by 400, with a scale of 2 that halves the 100 by 40 source
    // to 50 by 20.
    const ImageStripGeometry geometry{8, 16, 800, 400, 2};
    const ImageStripSource source{100, 40, std::pair<std::int64_t, std::int64_t>{200, 80}};
    struct Case {
        ImageSizeRequest width;
        ImageSizeRequest height;
        bool keepAspect;
        bool kitty;
        double w;
        double h;
        std::int64_t cols;
        std::int64_t rows;
    };
    // Cell counts round up: 50 / 8 = 6.25 takes 7 columns. Half the view is 400 wide, and the kept
    // aspect makes it 400 * 40 / 100 = 160 high. Requested pixels are not divided by the scale.
    const std::vector<Case> cases = {
        {ImageSizeRequest::automatic(), ImageSizeRequest::automatic(), true, false, 50, 20, 7, 2},
        // With a Kitty placement the pixel size stands in for the automatic sides.
        {ImageSizeRequest::automatic(), ImageSizeRequest::automatic(), true, true, 100, 40, 13, 3},
        {ImageSizeRequest::percent(50), ImageSizeRequest::automatic(), true, false, 400, 160, 50,
         10},
        {ImageSizeRequest::cells(4), ImageSizeRequest::automatic(), false, false, 32, 20, 4, 2},
        {ImageSizeRequest::automatic(), ImageSizeRequest::pixels(32), true, false, 80, 32, 10, 2},
    };
    for (const auto& c : cases) {
        auto layout = layoutImageStrips(source, c.width, c.height, c.keepAspect, geometry, c.kitty);
        EXPECT_DOUBLE_EQ(layout.width, c.w);
        EXPECT_DOUBLE_EQ(layout.height, c.h);
        EXPECT_EQ(std::pair(layout.cols, layout.rows), std::pair(c.cols, c.rows));
    }
    // Two given sides with the aspect kept form a box, here 80 by 160. The smaller factor, 80 /
    // 100, decides, giving 80 by 32.
    auto fitted = layoutImageStrips(source, ImageSizeRequest::cells(10),
                                    ImageSizeRequest::cells(10), true, geometry, false);
    ASSERT_TRUE(fitted.scaledTo);
    EXPECT_DOUBLE_EQ(fitted.scaledTo->first, 80);
    EXPECT_DOUBLE_EQ(fitted.scaledTo->second, 32);
}

TEST(ImageStripsTest, StripsGoOnePerRowAndScrollingRefreshesTheScreen) {
    KittyTerminal t(20, 4);
    const ImageStripGeometry geometry{8, 16, 160, 64, 2};
    const ImageStripSource source{100, 40, std::nullopt};
    std::vector<ImageStripRequest> requests;
    auto make = [&](const ImageStripRequest& request) -> std::shared_ptr<TerminalImage> {
        requests.push_back(request);
        return std::make_shared<TerminalImage>();
    };
    t.feed(at(1, 3));
    auto layout = layoutImageStrips(source, ImageSizeRequest::automatic(),
                                    ImageSizeRequest::automatic(), true, geometry, false);
    t.terminal->clearUpdateRange();
    insertImageStrips(*t.terminal, source, layout, geometry, make);
    ASSERT_EQ(requests.size(), 2u);
    // A strip spans 16 * 2 = 32 source pixels, with offsets counted from the bottom edge. The
    // second reaches down to -24 because only 8 pixels of the image remain for it.
    EXPECT_DOUBLE_EQ(requests[0].sourceY, 40 - 32);
    EXPECT_DOUBLE_EQ(requests[1].sourceY, 40 - 64);
    EXPECT_DOUBLE_EQ(requests[1].width, 50);
    EXPECT_EQ(t.cursor(), (std::pair<std::int64_t, std::int64_t>{3, 3}));
    const auto& line = t.terminal->buffer().lines()[1].images();
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(std::tie(line[0]->pixelWidth, line[0]->pixelHeight, line[0]->col),
              std::make_tuple(50, 16, 3));
    EXPECT_EQ(t.terminal->getUpdateRange(), (std::pair<std::int64_t, std::int64_t>{1, 2}));

    // Two more rows than fit: the screen scrolls and is redrawn whole.
    t.terminal->clearUpdateRange();
    insertImageStrips(*t.terminal, source, layout, geometry, make);
    EXPECT_EQ(t.terminal->getUpdateRange(), (std::pair<std::int64_t, std::int64_t>{0, 4}));
}

TEST(ImageStripsTest, WideBitmapsShrinkToTheViewAndAspectFitCentres) {
    KittyTerminal t;
    const ImageStripGeometry geometry{8, 16, 100, 64, 1};
    EXPECT_EQ(bitmapStripRequests(*t.terminal, 101, geometry).width,
              ImageSizeRequest::percent(100));
    EXPECT_EQ(bitmapStripRequests(*t.terminal, 100, geometry).width, ImageSizeRequest::automatic());
    // A 2:1 shape fills the width at 10 by 5, and the spare 5 is split into 2.5 above and below. A
    // zero width gives no ratio, so the target comes back unchanged.
    EXPECT_EQ(kittyAspectFitRect(2, 1, {0, 0, 10, 10}), (ImageStripRect{0, 2.5, 10, 5}));
    EXPECT_EQ(kittyAspectFitRect(0, 1, {1, 2, 10, 10}), (ImageStripRect{1, 2, 10, 10}));
}

}  // namespace
}  // namespace corvane::termloom::testing
