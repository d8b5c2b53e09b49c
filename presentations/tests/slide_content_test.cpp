/*
 * Builds small slides in memory and checks them in two ways: by asking layout functions for values
 * such as the unit, slot groups and column widths, and by laying out or painting the resulting
 * node and reading sizes or pixels. Height checks run at unit 1 with a width of 1920 and an open
 * height, so they mostly compare one slide with another instead of fixed numbers. Pixel checks run
 * at unit 0.5 on 960 × 540 and look for exact theme colours, or allow a small tolerance where a
 * scrim is blended in.
 */
#include "corvane/presentations/slide_content.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

using core::PresentationAspect;
using core::PresentationBlock;
using core::PresentationSlide;
using core::PresentationTheme;

// Fields not passed here, such as the line, keep their defaults, so two blocks built from the same
// arguments have the same content. A test that must tell blocks apart sets those fields itself.
PresentationBlock blockIn(std::string slot, PresentationBlock::Kind kind, std::int64_t step = 0) {
    PresentationBlock block;
    block.kind = std::move(kind);
    block.slot = std::move(slot);
    block.step = step;
    return block;
}
PresentationBlock metricBlock(std::string slot = "main", std::int64_t step = 0) {
    return blockIn(std::move(slot), core::PresentationMetric{"42", {}, {}, {}}, step);
}
PresentationSlide slideWith(std::optional<std::string> layout,
                            std::vector<PresentationBlock> blocks,
                            std::optional<std::string> title = {}) {
    PresentationSlide slide;
    slide.id = "s1";
    slide.layout = std::move(layout);
    slide.blocks = std::move(blocks);
    slide.title = std::move(title);
    return slide;
}
// No height is proposed, so the result is the height the content asks for at full width. The step
// can change what is visible, which lets a test compare the same slide before and after a reveal.
double idealHeight(const PresentationSlide& slide, const PresentationTheme& theme,
                   std::int64_t step = 0) {
    const auto node = SlideContent{slide, theme, step, {}, 1, {}}.node(SlideEnvironment{});
    return layOut(*node, SlideProposal{1920, std::nullopt}).height;
}
// Turns a theme colour into the word a fully opaque pixel holds, with alpha in the top byte:
// "#161B22" becomes 0xFF161B22. The first character is dropped unchecked and six hex digits must
// follow, since more would run into the alpha byte.
std::uint32_t opaqueWord(const std::string& hex) {
    return 0xFF000000u | static_cast<std::uint32_t>(std::stoul(hex.substr(1), nullptr, 16));
}

TEST(SlideViewScale, FitsTheAspectAndCentresIt) {
    const struct {
        PresentationAspect aspect;
        Size offered;
        double unit;
    } cases[] = {
        {PresentationAspect::wide, {960, 600}, 0.5},
        {PresentationAspect::standard, {1920, 1080}, 0.75},
        {PresentationAspect::portrait, {1080, 1920}, 1},
        {PresentationAspect::wide, {0, 100}, 0},
    };
    // The tighter direction sets the unit: wide in 960 × 600 gives 960 ÷ 1920 = 0.5, although the
    // height alone would allow 600 ÷ 1080, about 0.56. A zero width gives unit 0. The expected
    // values are exact in binary, so plain equality works.
    for (const auto& c : cases)
        EXPECT_EQ(SlideView::unitFor(c.aspect, c.offered), c.unit);

    // Wide in 960 × 600: 960 × 540 in the middle, 30 rows unpainted above and below.
    const auto& theme = PresentationTheme::technical();
    const auto view = SlideView{slideWith({}, {}), theme, PresentationAspect::wide, 0, {}, {}}.node(
        SlideEnvironment{});
    EXPECT_EQ(layOut(*view, SlideProposal{960, 600}), (Size{960, 540}));
    auto pixels = testing::blankPixels(960, 600);
    view->sizeThatFits({960, 600});
    // The view gets the whole 960 × 600 although it reports only 960 × 540, so the offset of 30
    // rows has to come from the view itself.
    view->place(Rect(0, 0, 960, 600));
    cairo_t* cr = cairo_create(pixels.surface.get());
    view->paint(cr);
    cairo_destroy(cr);
    // Rows 30 and 569 are the first and last of the 540 painted ones, so a shift by a single row
    // fails at one of the two edges.
    EXPECT_EQ(pixels.alpha(480, 29), 0);
    EXPECT_EQ(pixels.at(480, 30), opaqueWord(theme.colors.background));
    EXPECT_EQ(pixels.at(480, 569), opaqueWord(theme.colors.background));
    EXPECT_EQ(pixels.alpha(480, 570), 0);
}

TEST(SlideContentLayout, LookupAndSlotGroups) {
    const auto& theme = PresentationTheme::technical();
    EXPECT_EQ((SlideContent{slideWith("no-such-layout", {}), theme, 0, {}, 1, {}}.layout()),
              theme.layouts.at("content"));
    // An unknown layout name first falls back to the theme's "content". With no layouts left in
    // the theme, the last resort is a built-in stack with the single slot "main", so a slide still
    // has somewhere to put its blocks.
    PresentationTheme bare = theme;
    bare.layouts.clear();
    const auto fallback =
        SlideContent{slideWith("no-such-layout", {}), bare, 0, {}, 1, {}}.layout();
    EXPECT_EQ(fallback.arrangement, "stack");
    EXPECT_EQ(fallback.slots, std::vector<std::string>{"main"});

    // "notes" is no slot of "comparison": it joins "left", in slide order.
    auto first = metricBlock("left"), notes = metricBlock("notes"), right = metricBlock("right");
    // Distinct lines give each block its own mark, so the comparisons below notice blocks that are
    // swapped or lost during grouping.
    first.line = 1, notes.line = 2, right.line = 3;
    const auto groups =
        SlideContent{slideWith("comparison", {first, notes, right}), theme, 0, {}, 1, {}}
            .slotGroups();
    // The checks below index both groups, so the test has to stop here if there are fewer.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, "left");
    EXPECT_EQ(groups[0].second, (std::vector<PresentationBlock>{first, notes}));
    EXPECT_EQ(groups[1].second, (std::vector<PresentationBlock>{right}));
}

TEST(SlideContentLayout, ColumnWidthsByWeight) {
    using Weights = std::optional<std::vector<double>>;
    const double nan = std::nan("");
    const struct {
        const char* name;
        std::size_t count;
        Weights weights;
        std::vector<double> expected;
    } cases[] = {
        {"2 and 1", 2, Weights{{2, 1}}, {880 * 2 / 3.0, 880 / 3.0}},
        {"no weights", 2, {}, {440, 440}},
        {"a missing weight is 1, every listed weight counts", 2, Weights{{1}}, {880, 880}},
        {"extra weights widen the sum", 2, Weights{{1, 1, 2}}, {220, 220}},
        {"sum 0", 2, Weights{{1, -1}}, {440, 440}},
        {"not finite", 2, Weights{{nan, 1}}, {440, 440}},
    };
    for (const auto& c : cases) {
        // One gap of 20 leaves 880 for two columns, and each gets 880 × its weight ÷ the sum of
        // the listed weights. With {1} the sum is 1 and the missing weight also counts as 1, so
        // both columns are 880 wide and overrun the 900. With {1, 1, 2} the sum is 4, each gets
        // 220 and half the space stays free. A zero or non-finite sum falls back to equal shares
        // of 440.
        const auto widths = columnWidths(900, 20, c.count, c.weights);
        ASSERT_EQ(widths.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < widths.size(); ++i)
            EXPECT_NEAR(widths[i], c.expected[i], 1e-9) << c.name;
    }
}

TEST(SlideContentLayout, ParagraphsSplitIntoBlocksInRowsAndGrids) {
    // Blank lines separate paragraphs, however many there are, and each piece is trimmed. The
    // second block holds only white space and yields nothing, while the metric passes through
    // whole: 3 + 0 + 1 = 4.
    const auto split = paragraphBlocks(
        {blockIn("main", PresentationBlock::Markdown{"one\n\n two \n\n\n\nthree\n"}),
         blockIn("main", PresentationBlock::Markdown{" \n\n\t"}), metricBlock()});
    ASSERT_EQ(split.size(), 4u);
    EXPECT_EQ(std::get<PresentationBlock::Markdown>(split[0].kind).text, "one");
    EXPECT_EQ(std::get<PresentationBlock::Markdown>(split[1].kind).text, "two");
    EXPECT_EQ(std::get<PresentationBlock::Markdown>(split[2].kind).text, "three");
    EXPECT_TRUE(std::holds_alternative<core::PresentationMetric>(split[3].kind));

    // Three paragraphs: three cells across a row (one line high), one block down a stack.
    const auto& theme = PresentationTheme::technical();
    const auto paragraphs = blockIn("main", PresentationBlock::Markdown{"one\n\ntwo\n\nthree"});
    const auto single = blockIn("main", PresentationBlock::Markdown{"one"});
    EXPECT_NEAR(idealHeight(slideWith("metrics", {paragraphs}), theme),
                idealHeight(slideWith("metrics", {single}), theme), 0.01);
    EXPECT_GT(idealHeight(slideWith("content", {paragraphs}), theme),
              idealHeight(slideWith("content", {single}), theme) + 60);
}

TEST(SlideContentLayout, GridRowsFollowItsColumns) {
    PresentationTheme theme = PresentationTheme::technical();
    const std::vector<PresentationBlock> seven(7, metricBlock());
    // Writes the column count into the shared theme before measuring, so each call replaces the
    // setting of the one before and no case depends on their order.
    auto heightWith = [&](std::optional<std::int64_t> columns, std::size_t blocks) {
        theme.layouts["grid"].columns = columns;
        return idealHeight(slideWith("grid", {seven.begin(), seven.begin() + blocks}), theme);
    };
    // Each row past the first adds a block's height and 0.6 × gap.
    const double one = heightWith(3, 1), pitch = heightWith(3, 4) - one;
    // Guards the cases below: with a pitch near zero, the expected heights would be the same for
    // every row count and the comparison would prove nothing.
    EXPECT_GT(pitch, 24);
    const struct {
        std::optional<std::int64_t> columns;
        int rows;
    } cases[] = {{3, 3}, {0, 7}, {1, 7}, {std::nullopt, 4}, {7, 1}};
    for (const auto& c : cases) {
        // The row count is 7 ÷ columns, rounded up: three columns give 3 rows, so the height is
        // one + 2 × pitch. Zero columns act as one, giving 7 rows, and an unset count acts as two,
        // giving 4. The message prints -1 for unset.
        EXPECT_NEAR(heightWith(c.columns, 7), one + pitch * (c.rows - 1), 0.01)
            << c.columns.value_or(-1);
    }
}

TEST(SlideContentLayout, ColumnsAreAsTallAsTheTallestAndOneSlotIsARow) {
    PresentationTheme theme = PresentationTheme::technical();
    const double left = idealHeight(slideWith("comparison", {metricBlock("left")}), theme);
    const double tall =
        idealHeight(slideWith("comparison", {metricBlock("left"), metricBlock("right"),
                                             metricBlock("right"), metricBlock("right")}),
                    theme);
    // The right column holds three metrics against one on the left. If the first column set the
    // height, the two results would be equal; instead the two extra metrics must add more than 100
    // each.
    EXPECT_GT(tall, left + 2 * 100);
    // One slot under "columns": three blocks side by side, one metric high.
    theme.layouts["solo"] = theme.layouts["comparison"];
    // The copy keeps the other settings of "comparison", so the switch from columns to a row comes
    // from the slot count alone.
    theme.layouts["solo"].slots = {"main"};
    EXPECT_NEAR(
        idealHeight(slideWith("solo", {metricBlock(), metricBlock(), metricBlock()}), theme),
        idealHeight(slideWith("solo", {metricBlock()}), theme), 0.01);
}

testing::Pixels painted(const PresentationSlide& slide, const PresentationTheme& theme,
                        std::int64_t step = 0, SlideAssets assets = {}) {
    // Unit 0.5 matches the 960 × 540 surface, which is a 1920 × 1080 slide at half size. Pixel
    // positions in the tests below are therefore half the slide's own coordinates.
    const auto node =
        SlideContent{slide, theme, step, std::move(assets), 0.5, {}}.node(SlideEnvironment{});
    return testing::paint(*node, {960, 540});
}

TEST(SlideContentView, LaterStepsAreHiddenInPlace) {
    const auto& theme = PresentationTheme::technical();
    // The block that waits for step 2 comes first in the slide, so if hiding it freed its space,
    // the second metric would move up at step 1.
    const auto slide = slideWith({}, {metricBlock("main", 2), metricBlock()}, "Title");
    EXPECT_EQ(idealHeight(slide, theme, 1), idealHeight(slide, theme, 2));
    const auto early = painted(slide, theme, 1), late = painted(slide, theme, 2);
    const auto accent = opaqueWord(theme.colors.accent);
    // Finds the first and last row holding a pixel of exactly the accent colour; blended edge
    // pixels do not count. Rows are scanned downwards, so the latest hit is the bottom. Without a
    // hit both stay -1.
    auto accentRows = [&](const testing::Pixels& pixels) {
        int top = -1, bottom = -1;
        for (int y = 0; y < pixels.height(); ++y)
            for (int x = 0; x < pixels.width(); ++x)
                if (pixels.at(x, y) == accent) {
                    if (top < 0) top = y;
                    bottom = y;
                }
        return std::pair{top, bottom};
    };
    // At step 1 only the second metric shows, below where the first one waits.
    const auto [earlyTop, earlyBottom] = accentRows(early);
    const auto [lateTop, lateBottom] = accentRows(late);
    EXPECT_GT(earlyTop, lateTop + 30);
    EXPECT_EQ(earlyBottom, lateBottom);
}

TEST(SlideContentView, BackdropsAndPicturePanels) {
    const auto& theme = PresentationTheme::technical();
    // A background layout without a picture: the surface under the scrim, the title in white.
    const auto backdrop = painted(slideWith("background", {}, "Welcome"), theme);
    const auto mixed = [](int surface) { return static_cast<int>(std::lround(surface * 0.55)); };
    // A black scrim at 0.45 leaves 0.55 of each surface channel: 0x16 is 22 and becomes 12, 0x1B
    // is 27 and becomes 15, 0x22 is 34 and becomes 19.
    const std::uint32_t scrimmed = 0xFF000000u | mixed(0x16) << 16 | mixed(0x1B) << 8 | mixed(0x22);
    // Compares channel by channel and allows a difference of one for rounding in the blend.
    // Comparing whole words would not work, as one step in red changes the word by 65536.
    const auto near = [](std::uint32_t a, std::uint32_t b) {
        for (int shift : {0, 8, 16, 24})
            if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > 1) return false;
        return true;
    };
    EXPECT_TRUE(near(backdrop.at(5, 5), scrimmed));
    bool white = false;
    for (int y = 200; y < 340 && !white; ++y)
        for (int x = 0; x < 960; ++x)
            if (backdrop.at(x, y) == 0xFFFFFFFF) white = true;
    EXPECT_TRUE(white);

    // The picture panel's share of the width is clamped to 0.2 … 0.8; no image leaves the surface.
    const struct {
        std::optional<double> width;
        double share;
    } cases[] = {{0.1, 0.2}, {0.95, 0.8}, {std::nullopt, 0.5}, {0.3, 0.3}};
    for (const auto& c : cases) {
        // A fresh copy per case keeps one width from carrying over into the next.
        PresentationTheme split = theme;
        split.layouts["image-left"].image->width = c.width;
        const auto pixels = painted(slideWith("image-left", {}), split);
        // A width of 0.1 is raised to 0.2, putting the edge at 192; 0.95 is lowered to 0.8, at
        // 768. The samples lie two pixels to either side, clear of a blended edge.
        const int edge = static_cast<int>(std::lround(960 * c.share));
        EXPECT_EQ(pixels.at(edge - 2, 270), opaqueWord(theme.colors.surface)) << c.share;
        EXPECT_EQ(pixels.at(edge + 2, 270), opaqueWord(theme.colors.background)) << c.share;
    }
}

void paintRed(cairo_t* cr) {
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
}

TEST(SlideContentView, ADrawingBackgroundCoversTheSlideAndCenterAlignsContent) {
    const auto& theme = PresentationTheme::technical();
    SlideAssets assets;
    // The key must equal the slide's background name below, since that is how the picture is
    // found. The page is 4:1 and the slide 16:9, so fitting it would give 960 × 240 and leave 150
    // empty rows above and below. Red in the corners therefore shows that it is scaled to cover.
    assets.drawings["bg.pdf"] =
        SlideDrawing::open(testing::cairoPdf(40, 10, paintRed), std::nullopt);
    auto slide = slideWith({}, {});
    slide.background = "bg.pdf";
    const auto pixels = painted(slide, theme, 0, assets);
    // Red under the scrim at 0.45 everywhere, corners too.
    for (const auto& [x, y] : {std::pair{1, 1}, {958, 538}, {480, 270}}) {
        const std::uint32_t word = pixels.at(x, y);
        EXPECT_NEAR((word >> 16) & 255, 255 * 0.55, 2) << x;
        EXPECT_NEAR(word & 255, 0, 1) << x;
    }

    // "title" centres: a short title's ink is in the middle, across and down.
    const auto centred = painted(slideWith("title", {}, "Hi"), theme);
    int left = 960, right = 0, top = 540, bottom = 0;
    const auto text = opaqueWord(theme.colors.text);
    for (int y = 0; y < 540; ++y)
        for (int x = 0; x < 960; ++x)
            if (centred.at(x, y) == text) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    EXPECT_NEAR((left + right) / 2.0, 480, 4);
    // "Hi" has no descenders, so its ink sits off the middle of its text line; the tolerance is
    // wider down than across for that reason.
    EXPECT_NEAR((top + bottom) / 2.0, 270, 12);
}

}  // namespace
}  // namespace corvane::presentations
