#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <QApplication>
#include <QBuffer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../src/metal_view.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/headless_gl.hpp"
#include "corvane/termloom/view/image_textures.hpp"
#include "corvane/termloom/view/metal_terminal_renderer.hpp"
#include "corvane/termloom/view/pointer_input.hpp"
#include "corvane/termloom/view/terminal_find.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {
namespace {

using namespace std::chrono_literals;
using process::Child;
using process::currentEnvironment;
using process::Stream;
using process::withVariables;

// Reads the display number an X server started with -displayfd writes, up to its newline.
std::optional<std::string> readDisplayNumber(int fd, std::chrono::milliseconds timeout) {
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char byte = 0;
        if (::read(fd, &byte, 1) != 1) return std::nullopt;
        if (byte == '\n') return number.empty() ? std::nullopt : std::optional(number);
        number += byte;
    }
    return std::nullopt;
}

// How many tests this program holds in `suite`.
int testCountOf(std::string_view suite) {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        if (unit.GetTestSuite(i)->name() == suite) return unit.GetTestSuite(i)->total_test_count();
    }
    return 0;
}

// Runs the GPU widget's tests and the primary selection's in this program again, on an X server
// of their own.
TEST(MetalViewOnXServer, TheWidgetTestsPassUnderXvfb) {
    process::SpawnOptions serverOptions;
    serverOptions.environment = currentEnvironment();
    serverOptions.searchPath = true;
    serverOptions.output = Stream::pipe;
    serverOptions.newSession = true;
    std::optional<Child> server;
    try {
        server = Child::spawn(
            {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
            serverOptions);
    } catch (const process::ProcessError& error) {
        GTEST_SKIP() << "no X server can start here: " << error.what();
    }
    const auto display = readDisplayNumber(server->output().get(), 20s);
    if (!display) GTEST_SKIP() << "Xvfb did not report a display";
    // Mesa's driver is unloaded before the sanitizer's exit-time leak scan, so the few blocks it
    // keeps for the process's life show up under no module name that could be suppressed: that
    // run does without the scan, and keeps every other check.
    const std::vector<std::string> environment =
        withVariables(currentEnvironment(),
                      {"TERMLOOM_VIEW_TESTS_DISPLAY=:" + *display, "LSAN_OPTIONS=detect_leaks=0"});
    process::RunOptions runOptions;
    runOptions.environment = environment;
    runOptions.timeout = 120s;
    const process::RunResult result = process::run(
        {"/proc/self/exe", "--gtest_filter=MetalViewInsideX.*:ViewInputInsideX.*"}, runOptions);
    server->terminate(2s);
    EXPECT_TRUE(result.status.succeeded()) << result.output << result.errorOutput;
    // Every test of the suites ran and passed there: none was left out by the filter.
    const int registered = testCountOf("MetalViewInsideX") + testCountOf("ViewInputInsideX");
    ASSERT_GT(testCountOf("ViewInputInsideX"), 0);
    EXPECT_NE(result.output.find("[  PASSED  ] " + std::to_string(registered) + " tests."),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("SKIPPED"), std::string::npos) << result.output;
}

// The GPU widget under the xcb platform: only in the run the test above starts.
class MetalViewInsideX : public testing::Test {
  protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "runs in the X server run of MetalViewOnXServer";
        view.resize(160, 68);
        view.colors().nativeBackground = QColor(200, 30, 40);
    }
    QOpenGLWidget* glWidget() { return view.findChild<QOpenGLWidget*>(); }
    // Shows `window` and lets Qt expose it; the widget's context comes with the first frame.
    static QImage showAndGrab(QWidget& window, QOpenGLWidget& widget) {
        window.show();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        QImage frame;
        while (frame.isNull() && std::chrono::steady_clock::now() < deadline) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            if (widget.isValid()) frame = widget.grabFramebuffer();
        }
        return frame;
    }
    // Lets the view's poll release the frame on the GPU, so that the next draw is not skipped.
    static void waitForFrame(QOpenGLWidget& widget) {
        auto* metal = dynamic_cast<MetalView*>(&widget);
        ASSERT_NE(metal, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (metal->renderer() != nullptr && metal->renderer()->frameGate().inFlight() &&
               std::chrono::steady_clock::now() < deadline)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_TRUE(metal->renderer() == nullptr || !metal->renderer()->frameGate().inFlight());
    }
    // What the widget shows: its framebuffer as the last frame left it, read without drawing.
    static QImage shownFrame(QOpenGLWidget& widget) {
        widget.makeCurrent();
        QOpenGLFunctions* gl = widget.context()->functions();
        const QSize size = widget.size() * widget.devicePixelRatio();
        QImage frame(size, QImage::Format_RGBA8888);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, widget.defaultFramebufferObject());
        gl->glReadPixels(0, 0, size.width(), size.height(), GL_RGBA, GL_UNSIGNED_BYTE,
                         frame.bits());
        widget.doneCurrent();
        return frame.mirrored();
    }
    // Runs Qt's events until the shown frame has `color` at `at`, or gives up after a while.
    static QColor shownColorOnceDrawn(QOpenGLWidget& widget, QPoint at, const QColor& color) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        QColor shown = shownFrame(widget).pixelColor(at);
        while (shown != color && std::chrono::steady_clock::now() < deadline) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            shown = shownFrame(widget).pixelColor(at);
        }
        return shown;
    }
    qt::GuiContext gui;
    TerminalView view{FontSet::match("DejaVu Sans Mono", 14),
                      std::make_shared<ExecutorScheduler>(gui.get_executor()),
                      TerminalOptions{.cols = 20, .rows = 4}};
};

TEST_F(MetalViewInsideX, SwitchingOnDrawsThroughAChildWidgetAndOffRemovesIt) {
    ASSERT_NO_THROW(view.setUseMetal(true));
    EXPECT_TRUE(view.isUsingMetalRenderer());
    QOpenGLWidget* widget = glWidget();
    ASSERT_NE(widget, nullptr);
    EXPECT_FALSE(view.caretView().isVisibleTo(&view)) << "the renderer draws the cursor";
    EXPECT_NO_THROW(view.setUseMetal(true)) << "already on: nothing";
    EXPECT_EQ(view.findChildren<QOpenGLWidget*>().size(), 1);

    const QImage frame = showAndGrab(view, *widget);
    ASSERT_FALSE(frame.isNull()) << "the widget never got its context";
    EXPECT_EQ(frame.size(), widget->size() * widget->devicePixelRatio());
    EXPECT_TRUE(view.isUsingMetalRenderer()) << "the renderer was built on the widget's context";
    EXPECT_EQ(frame.pixelColor(3, 3), QColor(200, 30, 40)) << "cleared to the background";
    // The poll on the view's scheduler lets the finished frame go.
    auto* metal = dynamic_cast<MetalView*>(widget);
    ASSERT_NE(metal, nullptr);
    ASSERT_NE(metal->renderer(), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (metal->renderer()->frameGate().inFlight() && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(metal->renderer()->frameGate().inFlight());

    view.setUseMetal(false);
    EXPECT_FALSE(view.isUsingMetalRenderer());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(glWidget(), nullptr);
    EXPECT_TRUE(view.caretView().isVisibleTo(&view));
}

// The renderer draws the cursor and its blink: the caret widget stays hidden over the drawing as
// the cursor moves, and does not blink there, where each of its steps would have the whole
// window drawn again; switched off, the widget shows and blinks again.
TEST_F(MetalViewInsideX, TheCaretWidgetStaysHiddenAndStillOverTheRenderersDrawing) {
    // Blinking whether or not the window has the keyboard, which no window manager gives here.
    view.caretView().style = CursorStyle::blinkBlock;
    view.caretView().tracksFocus = false;
    view.caretView().updateCursorStyle();
    ASSERT_TRUE(view.caretView().blinking());
    ASSERT_NO_THROW(view.setUseMetal(true));
    QOpenGLWidget* widget = glWidget();
    ASSERT_NE(widget, nullptr);
    ASSERT_FALSE(showAndGrab(view, *widget).isNull());
    for (const char* output : {"moved", "\r\nand again", "\x1b[?25l", "\x1b[?25h"}) {
        view.feed(output);
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_FALSE(view.caretView().isVisibleTo(&view)) << output;
        EXPECT_FALSE(view.caretView().blinking()) << output;
    }
    view.setUseMetal(false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    view.feed(" back");
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(view.caretView().isVisibleTo(&view));
    EXPECT_TRUE(view.caretView().blinking());
}

TEST_F(MetalViewInsideX, AMoveToAnotherWindowBuildsTheRendererOnTheNewContext) {
    QWidget first;
    QWidget second;
    view.setParent(&first);
    ASSERT_NO_THROW(view.setUseMetal(true));
    QOpenGLWidget* widget = glWidget();
    ASSERT_NE(widget, nullptr);
    ASSERT_FALSE(showAndGrab(first, *widget).isNull());
    waitForFrame(*widget);
    // Qt gives the widget a new context in the new window; the old one's objects go first.
    view.setParent(&second);
    view.show();
    view.colors().nativeBackground = QColor(10, 120, 220);
    view.colors().resetCaches();  // the rows' resolved default background too
    const QImage frame = showAndGrab(second, *widget);
    ASSERT_FALSE(frame.isNull());
    EXPECT_TRUE(view.isUsingMetalRenderer());
    EXPECT_EQ(glWidget(), widget);
    EXPECT_EQ(frame.pixelColor(3, 3), QColor(10, 120, 220));
    view.setParent(nullptr);
}

// A fake fence for a frame the test holds on the "GPU" until it lets it go.
struct HeldFrameFence : FrameFence {
    explicit HeldFrameFence(const bool& released) : released(released) {}
    bool signalled() override { return released; }
    const bool& released;
};

TEST_F(MetalViewInsideX, DrawsAskedForDuringAHeldFrameAreMadeUpByOneRedrawAfterIt) {
    ASSERT_NO_THROW(view.setUseMetal(true));
    auto* metal = dynamic_cast<MetalView*>(glWidget());
    ASSERT_NE(metal, nullptr);
    bool released = false;
    int committed = 0;
    metal->makeFence = [&](const GlFunctions&) {
        ++committed;
        return std::make_unique<HeldFrameFence>(released);
    };
    ASSERT_FALSE(showAndGrab(view, *metal).isNull());
    const int afterFirst = committed;
    ASSERT_GE(afterFirst, 1);
    for (int i = 0; i < 3; ++i) {
        metal->update();
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(committed, afterFirst) << "no frame starts while one is on the GPU";
    released = true;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (committed == afterFirst && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(committed, afterFirst + 1) << "one redraw for the three skipped draws";
    view.setUseMetal(false);
}

TEST_F(MetalViewInsideX, TheWidgetShowsTheHeadlessRenderersPicture) {
    view.colors().nativeForeground = Qt::white;
    view.colors().resetCaches();
    // Text, a drawn block, an underline, emoji clusters, and a row of double width.
    view.feed(
        "\x1b[?25l\x1b[48;2;0;120;0mgreen\x1b[0m text \xe2\x96\x88\r\n\x1b[4munder\x1b[0m "
        "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\r\n"
        "\x1b#6wide \xf0\x9f\x8e\x89\xe2\x94\x82");
    ASSERT_NO_THROW(view.setUseMetal(true));
    QOpenGLWidget* widget = glWidget();
    ASSERT_NE(widget, nullptr);
    const QImage shown = showAndGrab(view, *widget).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shown.isNull());
    ASSERT_EQ(widget->devicePixelRatio(), 1);

    const auto context = HeadlessGlContext::create();
    ASSERT_NE(context, nullptr);
    context->bindFramebuffer(view.width(), view.height());
    MetalTerminalRenderer renderer(context->gl());
    renderer.drawFrame(view, 1, true);
    const QImage headless = context->readFramebuffer().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), headless.size());
    EXPECT_EQ(shown, headless);
}

TEST_F(MetalViewInsideX, RowsTheViewRedrawsAreBuiltAgainThoughTheirLinesAreUnchanged) {
    view.feed("\x1b[?25l\x1b[5mblink\x1b[0m");
    ASSERT_NO_THROW(view.setUseMetal(true));
    QOpenGLWidget* widget = glWidget();
    ASSERT_NE(widget, nullptr);
    // Pixels of the word's cells other than the background.
    auto inked = [&](const QImage& frame) {
        int count = 0;
        const QSizeF cell = view.cellDimension();
        for (int y = 0; y < static_cast<int>(cell.height()); ++y)
            for (int x = 0; x < static_cast<int>(5 * cell.width()); ++x)
                count += frame.pixelColor(x, y) != QColor(200, 30, 40);
        return count;
    };
    EXPECT_GT(inked(showAndGrab(view, *widget)), 0);
    waitForFrame(*widget);
    // The blink phase changes no line: only the view's redraw of every row hides the text.
    view.setTextBlinkVisible(false);
    view.updateDisplay();
    EXPECT_EQ(inked(widget->grabFramebuffer()), 0);
    view.setUseMetal(false);
}

TEST_F(MetalViewInsideX, AColourChangeOfTheProgramReachesRowsAlreadyBuilt) {
    view.feed("\x1b[?25l\xe2\x96\x88\xe2\x96\x88");
    ASSERT_NO_THROW(view.setUseMetal(true));
    QOpenGLWidget* widget = glWidget();
    ASSERT_NE(widget, nullptr);
    ASSERT_FALSE(showAndGrab(view, *widget).isNull());
    waitForFrame(*widget);
    // The default foreground becomes green: the two full blocks drawn in it follow.
    view.feed("\x1b]10;rgb:00/ff/00\x1b\\");
    view.updateDisplay();
    const QImage frame = widget->grabFramebuffer();
    const QSizeF cell = view.cellDimension();
    EXPECT_EQ(frame.pixelColor(static_cast<int>(cell.width()), static_cast<int>(cell.height() / 2)),
              QColor(0, 255, 0));
    view.setUseMetal(false);
}

TEST_F(MetalViewInsideX, PlaceholderChangesReachTheFrameWithoutTextOnTheirRow) {
    const auto png = [](const QColor& color) {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(color);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes.toBase64().toStdString();
    };
    // Image 5, red, in a virtual placement of 2 × 2 cells, shown by placeholders in rows 0 and 1.
    const std::string placeholder = "\xf4\x8e\xbb\xae";
    view.feed("\x1b[?25l\x1b_Ga=T,f=100,i=5,U=1,c=2,r=2,q=2;" + png(Qt::red) +
              "\x1b\\\x1b[H\x1b[38;5;5m" + placeholder + "\xcc\x85\xcc\x85" + placeholder + "\r\n" +
              placeholder + "\xcc\x8d\xcc\x85" + placeholder + "\x1b[0m");
    ASSERT_NO_THROW(view.setUseMetal(true));
    QOpenGLWidget* widget = glWidget();
    ASSERT_NE(widget, nullptr);
    ASSERT_FALSE(showAndGrab(view, *widget).isNull());
    // 64 × 64 pixels fitted into 2 × 2 cells of 8 × 17: 16 × 16 points from y 9.
    const QPoint inside(8, 17);
    ASSERT_EQ(shownFrame(*widget).pixelColor(inside), QColor(Qt::red));
    struct Step {
        const char* name;
        std::string change;
        QColor shown;
    };
    const QColor background(200, 30, 40);
    const std::vector<Step> steps = {
        {"sent again", "\x1b_Ga=t,f=100,i=5,q=2;" + png(Qt::blue) + "\x1b\\", Qt::blue},
        {"the virtual placement deleted", "\x1b_Ga=d,d=i,i=5,q=2\x1b\\", background},
        {"placed again", "\x1b_Ga=p,U=1,i=5,c=2,r=2,q=2\x1b\\", Qt::blue},
        {"deleted with its data", "\x1b_Ga=d,d=I,i=5,q=2\x1b\\", background},
    };
    for (const Step& step : steps) {
        waitForFrame(*widget);
        view.feed(step.change);
        view.updateDisplay();
        EXPECT_EQ(shownColorOnceDrawn(*widget, inside, step.shown), step.shown) << step.name;
    }
    view.setUseMetal(false);
}

TEST_F(MetalViewInsideX, KittyTexturesNoFrameShowsGoButForTheLastFewShown) {
    // 2000 × 2000 pixels placed over 250 × 118 cells of 8 × 17, so drawn whole: 16,000,000
    // bytes a texture, four of which fit the 64 MB kept for textures off the screen. Image 1
    // stays on row 0; images 2 … 9 take turns on row 2, each showing its top left cell.
    const auto color = [](int id) { return QColor(20 * id, 255 - 20 * id, 0); };
    const auto send = [&](int id) {
        QImage image(2000, 2000, QImage::Format_ARGB32);
        image.fill(color(id));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        const std::string text = bytes.toBase64().toStdString();
        for (std::size_t at = 0; at < text.size(); at += 4096) {
            view.feed(
                "\x1b_G" +
                (at == 0 ? "a=T,f=100,i=" + std::to_string(id) + ",U=1,c=250,r=118,q=2," : "") +
                (at + 4096 >= text.size() ? "m=0;" : "m=1;") + text.substr(at, 4096) + "\x1b\\");
        }
    };
    const std::string placeholder = "\xf4\x8e\xbb\xae";
    const auto place = [&](int id, int row) {
        view.feed("\x1b[" + std::to_string(row + 1) + ";1H\x1b[38;5;" + std::to_string(id) + "m" +
                  placeholder + "\x1b[0m");
    };
    view.feed("\x1b[?25l");
    send(1);
    place(1, 0);
    ASSERT_NO_THROW(view.setUseMetal(true));
    auto* metal = dynamic_cast<MetalView*>(glWidget());
    ASSERT_NE(metal, nullptr);
    ASSERT_FALSE(showAndGrab(view, *metal).isNull());
    ASSERT_NE(metal->renderer(), nullptr);
    const ImageTextures& textures = metal->renderer()->imageTextures();
    ASSERT_EQ(shownColorOnceDrawn(*metal, QPoint(4, 8), color(1)), color(1));
    for (int id = 2; id <= 9; ++id) {
        waitForFrame(*metal);
        send(id);
        place(id, 2);
        view.updateDisplay();
        ASSERT_EQ(shownColorOnceDrawn(*metal, QPoint(4, 2 * 17 + 8), color(id)), color(id)) << id;
        EXPECT_LE(textures.kittyCount(), 6u) << "two shown, four kept, after image " << id;
    }
    EXPECT_EQ(textures.kittyCount(), 6u);
    // Image 1, shown all along, kept its texture.
    EXPECT_EQ(shownFrame(*metal).pixelColor(QPoint(4, 8)), color(1));
    view.setUseMetal(false);
}

TEST_F(MetalViewInsideX, SelectionChangesReachTheNextFrameWithoutAKeyOrAWheelTurn) {
    view.feed("\x1b[?25lalpha beta\r\ngamma delta\r\nomega");
    ASSERT_NO_THROW(view.setUseMetal(true));
    auto* metal = dynamic_cast<MetalView*>(glWidget());
    ASSERT_NE(metal, nullptr);
    int committed = 0;
    metal->makeFence = [&](const GlFunctions& gl) {
        ++committed;
        return std::make_unique<GlFrameFence>(gl);
    };
    ASSERT_FALSE(showAndGrab(view, *metal).isNull());
    // However slow this machine, two presses on the same cell count as a double click.
    view.pointer().semanticClickCoalescingDelay = 1h;
    const QSizeF cell = view.cellDimension();
    const auto at = [&](int col, int row) {
        return QPointF((col + 0.5) * cell.width(), (row + 0.5) * cell.height());
    };
    const auto mouse = [&](QEvent::Type type, QPointF where) {
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, where, view.mapToGlobal(where), Qt::LeftButton, held,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &event);
    };
    const auto click = [&](QPointF where) {
        mouse(QEvent::MouseButtonPress, where);
        mouse(QEvent::MouseButtonRelease, where);
    };
    const auto doubleClick = [&](QPointF where) {
        click(where);
        mouse(QEvent::MouseButtonDblClick, where);
        mouse(QEvent::MouseButtonRelease, where);
    };
    // Which of the four rows show the selection's colour.
    const QColor selected = view.rowSettings().selectedTextBackgroundColor;
    const auto highlightedRows = [&](const QImage& frame) {
        std::vector<int> rows;
        for (int row = 0; row < 4; ++row) {
            int count = 0;
            for (int y = static_cast<int>(row * cell.height());
                 y < static_cast<int>((row + 1) * cell.height()); ++y)
                for (int x = 0; x < frame.width(); ++x)
                    count += frame.pixelColor(x, y) == selected;
            if (count > 0) rows.push_back(row);
        }
        return rows;
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<int> highlighted;
    };
    const std::vector<Step> steps = {
        {"a drag over alpha",
         [&] {
             mouse(QEvent::MouseButtonPress, at(0, 0));
             mouse(QEvent::MouseMove, at(2, 0));
             mouse(QEvent::MouseMove, at(4, 0));
             mouse(QEvent::MouseButtonRelease, at(4, 0));
         },
         {0}},
        {"a click clears it", [&] { click(at(15, 3)); }, {}},
        {"a double click on delta", [&] { doubleClick(at(8, 1)); }, {1}},
        {"another word by a double click", [&] { doubleClick(at(1, 0)); }, {0}},
        {"a find match",
         [&] { ASSERT_TRUE(view.find().findNext("omega", SearchOptions{}, false)); },
         {2}},
        {"a click clears the match", [&] { click(at(15, 3)); }, {}},
    };
    for (const Step& step : steps) {
        // The frame after the event: the first the widget's loop commits once it has run.
        waitForFrame(*metal);
        const int before = committed;
        step.act();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (committed == before && std::chrono::steady_clock::now() < deadline)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_GT(committed, before) << step.name << ": no frame was drawn";
        EXPECT_EQ(highlightedRows(shownFrame(*metal)), step.highlighted) << step.name;
    }
    view.setUseMetal(false);
}

}  // namespace
}  // namespace corvane::termloom::view
