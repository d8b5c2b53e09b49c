// Frames of a real terminal view built and drawn by the GPU renderer on a headless OpenGL
// context: which rows the row cache builds again, and what the read-back pixels show.
#include "corvane/platform/clock.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/headless_gl.hpp"
#include "corvane/termloom/view/metal_terminal_renderer.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <string>
#include <vector>

namespace corvane::termloom::view {
namespace {

class FramePass : public testing::Test {
  protected:
    // 100 × 6 cells of 8 × 17 points, the cursor hidden.
    FramePass()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor()),
               TerminalOptions{.cols = 100, .rows = 6}) {
        view.resize(800, 102);
        view.grab();
        view.feed("\x1b[?25l");
    }
    void SetUp() override {
        context = HeadlessGlContext::create();
        ASSERT_NE(context, nullptr) << "no EGL surfaceless OpenGL 3.3 core context";
        renderer = std::make_unique<MetalTerminalRenderer>(context->gl());
    }
    // The rows one pass builds.
    std::size_t rowsBuiltByAPass() {
        const std::size_t before = renderer->rowCache().rowsBuilt();
        renderer->buildDrawDataPass(view, 1, true);
        return renderer->rowCache().rowsBuilt() - before;
    }
    // The view drawn by the renderer at scale 1, read back.
    QImage frame() {
        context->bindFramebuffer(view.width(), view.height());
        renderer->drawFrame(view, 1, true);
        return context->readFramebuffer();
    }

    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
    std::unique_ptr<HeadlessGlContext> context;
    std::unique_ptr<MetalTerminalRenderer> renderer;
};

// A Kitty image of 16 × 17 pixels in one colour, sent as f=32 RGBA, placed with `keys`.
std::string kittyImage(QColor color, const std::string& keys) {
    QByteArray rgba;
    const char pixel[] = {static_cast<char>(color.red()), static_cast<char>(color.green()),
                          static_cast<char>(color.blue()), static_cast<char>(255)};
    for (int i = 0; i < 16 * 17; ++i)
        rgba.append(pixel, 4);
    return "\x1b_Ga=T,f=32,s=16,v=17," + keys + ";" + rgba.toBase64().toStdString() + "\x1b\\";
}

TEST_F(FramePass, RowsAreBuiltAgainOnlyWhenTheirLineOrTheLayoutOfAllRowsChanges) {
    view.feed("one\r\ntwo");
    EXPECT_EQ(rowsBuiltByAPass(), 6u) << "the first frame builds every row";
    EXPECT_EQ(rowsBuiltByAPass(), 0u) << "an unchanged frame builds none";
    view.feed("\x1b[3;1Hthree");
    EXPECT_EQ(rowsBuiltByAPass(), 1u) << "the changed line only";

    // Frame-wide records come from the cached rows.
    view.metalBufferingMode = MetalBufferingMode::perFrameAggregated;
    const DrawData aggregated = renderer->buildDrawDataPass(view, 1, true);
    EXPECT_TRUE(aggregated.rows.empty());
    ASSERT_TRUE(aggregated.frame.has_value());
    EXPECT_EQ(aggregated.frame->glyphCellsGray.size(), 11u) << "one, two, three";
    EXPECT_EQ(rowsBuiltByAPass(), 0u);
    view.metalBufferingMode = MetalBufferingMode::perRowPersistent;
    EXPECT_EQ(renderer->buildDrawDataPass(view, 1, true).rows.size(), 6u);

    // What lays out every row: the scale, a Kitty placement, a scroll.
    renderer->buildDrawDataPass(view, 2, true);
    EXPECT_EQ(rowsBuiltByAPass(), 6u) << "back at scale 1";
    view.feed(kittyImage(Qt::red, "i=7,p=1,C=1"));
    ASSERT_EQ(view.getTerminal().kittyGraphicsState.placementsByKey.size(), 1u);
    EXPECT_EQ(rowsBuiltByAPass(), 6u) << "a placement added";
    view.feed(std::string(10, '\n'));
    rowsBuiltByAPass();
    view.scrollUp(1);
    EXPECT_EQ(rowsBuiltByAPass(), 6u) << "one line scrolled";
}

TEST_F(FramePass, DrawsTextBackgroundsDrawnSymbolsAndLines) {
    view.colors().nativeForeground = Qt::white;
    view.colors().nativeBackground = Qt::black;
    view.colors().colorsChanged();
    // A red cell background; a full block; a powerline triangle; struck-through spaces.
    view.feed("\x1b[H\x1b[48;2;255;0;0m  \x1b[0m\xe2\x96\x88\xee\x82\xb0\r\na\x1b[9m    \x1b[0mb");
    const QImage image = frame();
    EXPECT_EQ(image.pixelColor(4, 8), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(12, 8), QColor(Qt::red));
    for (int x : {16, 19, 23})
        for (int y : {0, 8, 16})
            EXPECT_EQ(image.pixelColor(x, y), QColor(Qt::white)) << "block at " << x << "," << y;
    EXPECT_EQ(image.pixelColor(25, 8), QColor(Qt::white)) << "the triangle's base";
    EXPECT_EQ(image.pixelColor(31, 1), QColor(Qt::black)) << "beside its tip";
    // The strike-through line crosses the four struck cells at one height, inside the x-height
    // above the baseline of the second row.
    auto lineRowsAt = [&](int x) {
        std::vector<int> rows;
        for (int y = 17; y < 34; ++y)
            if (image.pixelColor(x, y).lightness() > 128) rows.push_back(y);
        return rows;
    };
    const std::vector<int> struck = lineRowsAt(8 + 4);
    ASSERT_FALSE(struck.empty());
    const double baseline = 34 - view.baselineOffset();
    const FontMetrics& metrics = view.fontSet().normal->metrics();
    EXPECT_GE(struck.front(), baseline - metrics.xHeight - 1);
    EXPECT_LT(struck.back(), baseline);
    for (int cell = 1; cell <= 4; ++cell)
        EXPECT_EQ(lineRowsAt(cell * 8 + 1), struck) << cell;
}

TEST_F(FramePass, KittyImagesStackByZIndexMoveByTheirOffsetsAndShowThroughPlaceholders) {
    view.colors().nativeForeground = Qt::white;
    view.colors().nativeBackground = Qt::black;
    view.colors().colorsChanged();
    const std::string block = "\xe2\x96\x88\xe2\x96\x88";
    view.feed("\x1b[H" + block + "\x1b[H" + kittyImage(Qt::blue, "z=-1,C=1"));
    EXPECT_EQ(frame().pixelColor(4, 8), QColor(Qt::white)) << "below the text";
    view.feed("\x1b[2J\x1b[H" + block + "\x1b[H" + kittyImage(Qt::blue, "z=0,C=1"));
    EXPECT_EQ(frame().pixelColor(4, 8), QColor(Qt::blue)) << "above the text";

    // Offsets move right and down.
    view.feed("\x1b[2J\x1b[H" + kittyImage(Qt::red, "X=3,Y=5,C=1"));
    QImage image = frame();
    EXPECT_EQ(image.pixelColor(3, 4), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(3, 5), QColor(Qt::red)) << "the top edge 5 pixels down";
    EXPECT_EQ(image.pixelColor(2, 10), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(18, 10), QColor(Qt::red)) << "the right edge 3 pixels right";

    // Image 42: 16 × 34 pixels, the top half red, the bottom half blue, placed virtually over
    // 2 × 2 cells; the placeholder cells show it upright.
    QByteArray rgba;
    for (int y = 0; y < 34; ++y)
        for (int x = 0; x < 16; ++x)
            rgba.append(y < 17 ? QByteArray("\xff\x00\x00\xff", 4)
                               : QByteArray("\x00\x00\xff\xff", 4));
    view.feed("\x1b[2J\x1b[H\x1b_Ga=T,f=32,s=16,v=34,i=42,U=1,c=2,r=2,q=2;" +
              rgba.toBase64().toStdString() + "\x1b\\");
    const std::string placeholder = "\xf4\x8e\xbb\xae";
    view.feed("\x1b[H\x1b[38;5;42m" + placeholder + "\xcc\x85\xcc\x85" + placeholder + "\r\n" +
              placeholder + "\xcc\x8d\xcc\x85" + placeholder + "\x1b[0m");
    image = frame();
    for (int col = 0; col < 2; ++col) {
        EXPECT_EQ(image.pixelColor(col * 8 + 4, 8), QColor(Qt::red)) << col;
        EXPECT_EQ(image.pixelColor(col * 8 + 4, 17 + 8), QColor(Qt::blue)) << col;
    }
    EXPECT_EQ(image.pixelColor(20, 8), QColor(Qt::black));
}

TEST_F(FramePass, TheCursorFollowsItsStyleFocusAndBlinkPhase) {
    view.feed("\x1b[?25h\x1b[2 q");  // a steady block
    view.setHasFocus(true);
    EXPECT_EQ(renderer->buildDrawDataPass(view, 1, false).cursorColorVertices.size(), 6u)
        << "a steady block ignores the blink phase";
    view.feed("\x1b[1 q");  // a blinking block
    EXPECT_EQ(renderer->buildDrawDataPass(view, 1, true).cursorColorVertices.size(), 6u);
    EXPECT_TRUE(renderer->buildDrawDataPass(view, 1, false).cursorColorVertices.empty())
        << "its off phase";
    view.setHasFocus(false);
    EXPECT_EQ(renderer->buildDrawDataPass(view, 1, false).cursorColorVertices.size(), 24u)
        << "a hollow box of four sides without focus";
    view.feed("\x1b[?25l");
    EXPECT_TRUE(renderer->buildDrawDataPass(view, 1, true).cursorColorVertices.empty());
}

}  // namespace
}  // namespace corvane::termloom::view
