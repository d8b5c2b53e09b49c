// The memory a large Kitty image costs the view, beside the image's own size: a 10000 × 7500
// RGBA image (300 MB) sent directly (f=32) and zlib-compressed (o=z), the largest image allowed
// (10000 × 10000 RGBA, 400 MB, above the store's default budget, so shown from the bytes the
// store evicts at once), and a 5000 × 5000 PNG (100 MB decoded), each transmitted and displayed
// (a=T) in 4,096-character chunks as a program writes them, into a view on the offscreen platform.
// The peak resident size is read from /proc/self/status (VmHWM, reset through /proc/self/clear_refs
// before the transfer) and reported above the resident size before it; "ratio" is that peak ÷ the
// image's decoded size. Run one case per process (--benchmark_filter) for figures untouched by the
// others' heap.
//
// Beside them, 120 distinct 2000 × 2000 PNG images (16 MB each decoded), each placed virtually
// (U=1) and shown in turn in the same cell through a Unicode placeholder, each painted before the
// next arrives, on the QPainter path (offscreen) and the GPU widget's (xcb: run that case alone
// under xvfb-run). "firstMB" is the view's resident size once the first image is shown, "endMB"
// once the last is, "growthMB" their difference: what the view keeps of images no longer shown;
// "liveGrowthMB" the same difference once the allocator has given its free blocks back.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;
using namespace corvane::termloom::view;

// The first call's platform holds for the whole process.
QApplication& application(const char* platform = "offscreen") {
    static int argc = 1;
    static char name[] = "bench_termloom_view_image_memory";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", platform);
    static QApplication made(argc, argv);
    return made;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::int64_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

// The resident size once the allocator has given back the free blocks it keeps: what is live.
std::int64_t liveBytes() {
    malloc_trim(0);
    return statusBytes("VmRSS");
}

Bytes pixels(int width, int height) {
    Bytes rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 13));
    return rgba;
}

Bytes pngOf(const QImage& image, int quality = -1) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", quality);
    return Bytes(png.begin(), png.end());
}

std::string chunked(const Bytes& data, const std::string& keys) {
    const std::string text = base64Encode(data);
    std::string stream;
    stream.reserve(text.size() + text.size() / 4096 * 16 + keys.size() + 16);
    for (std::size_t at = 0; at < text.size(); at += 4096) {
        stream += "\x1b_G";
        if (at == 0) stream += keys + ",";
        stream += at + 4096 >= text.size() ? "m=0;" : "m=1;";
        stream.append(text, at, 4096);
        stream += "\x1b\\";
    }
    return stream;
}

// `kept`: whether the store keeps the image after showing it.
void measure(benchmark::State& state, const std::string& stream, double imageBytes,
             bool kept = true) {
    application();
    ManualClock clock;
    qt::GuiContext gui(clock);
    double peak = 0;
    bool shown = false;
    for (auto _ : state) {
        TerminalView view(FontSet::match("DejaVu Sans Mono", 14),
                          std::make_shared<ExecutorScheduler>(gui.get_executor()),
                          TerminalOptions{.cols = 80, .rows = 24});
        view.resize(640, 408);
        view.grab();
        // What earlier cases freed goes back to the system, so that it does not count as idle
        // memory the transfer then reuses unseen.
        malloc_trim(0);
        const std::int64_t idle = statusBytes("VmRSS");
        if (!resetPeak()) {
            state.SkipWithError("the peak resident size cannot be reset");
            return;
        }
        // As a program's output arrives: 64 KiB at a time.
        for (std::size_t at = 0; at < stream.size(); at += 65'536)
            view.feed(std::string_view(stream).substr(at, 65'536));
        peak = static_cast<double>(statusBytes("VmHWM") - idle);
        shown = view.getTerminal().kittyGraphicsState.imagesById.contains(1) == kept &&
                !view.getTerminal().buffer().lines()[0].images().empty();
    }
    if (!shown) {
        state.SkipWithError("the image was not shown, or not stored as the budget says");
        return;
    }
    state.counters["imageMB"] = imageBytes / 1e6;
    state.counters["peakAboveIdleMB"] = peak / 1e6;
    state.counters["ratio"] = peak / imageBytes;
}

void BM_DirectRgba(benchmark::State& state) {
    constexpr int width = 10'000;
    constexpr int height = 7'500;
    const std::string stream =
        chunked(pixels(width, height), "a=T,q=2,i=1,f=32,s=10000,v=7500,C=1");
    measure(state, stream, 4.0 * width * height);
}

void BM_LargestDirectRgba(benchmark::State& state) {
    constexpr int width = 10'000;
    constexpr int height = 10'000;
    const std::string stream =
        chunked(pixels(width, height), "a=T,q=2,i=1,f=32,s=10000,v=10000,C=1");
    measure(state, stream, 4.0 * width * height, false);
}

void BM_CompressedRgba(benchmark::State& state) {
    constexpr int width = 10'000;
    constexpr int height = 7'500;
    const Bytes raw = pixels(width, height);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 1);
    packed.resize(size);
    const std::string stream = chunked(packed, "a=T,q=2,i=1,f=32,o=z,s=10000,v=7500,C=1");
    measure(state, stream, 4.0 * width * height);
}

void BM_Png(benchmark::State& state) {
    constexpr int width = 5'000;
    constexpr int height = 5'000;
    const Bytes raw = pixels(width, height);
    const QImage image(raw.data(), width, height, width * 4, QImage::Format_RGBA8888);
    const Bytes png = pngOf(image, 80);
    const std::string stream = chunked(png, "a=T,q=2,i=1,f=100,C=1");
    state.counters["pngMB"] = static_cast<double>(png.size()) / 1e6;
    measure(state, stream, 4.0 * width * height);
}

constexpr int placeholderImages = 120;

QColor colorOf(int id) {
    return QColor(2 * id, 255 - 2 * id, 0);
}

// Images 1 … 120 in turn in the top-left cell: each sent, placed virtually and written as a
// placeholder cell whose colour names its id; `shownAfterPaint(id)` paints the view and says
// whether that cell shows image `id`'s colour.
void showInTurn(benchmark::State& state, TerminalView& view,
                const std::function<bool(int)>& shownAfterPaint) {
    // Every stream is made before the first reading, so that only the view's memory counts.
    std::vector<std::string> streams;
    for (int id = 1; id <= placeholderImages; ++id) {
        QImage image(2000, 2000, QImage::Format_ARGB32);
        image.fill(colorOf(id));
        streams.push_back(
            chunked(pngOf(image), "a=T,f=100,i=" + std::to_string(id) + ",U=1,c=1,r=1,q=2"));
    }
    std::int64_t first = 0;
    std::int64_t firstLive = 0;
    for (auto _ : state) {
        for (int id = 1; id <= placeholderImages; ++id) {
            view.feed(streams[static_cast<std::size_t>(id - 1)]);
            view.feed("\x1b[H\x1b[38;5;" + std::to_string(id) + "m\xf4\x8e\xbb\xae\x1b[0m");
            if (!shownAfterPaint(id)) {
                const std::string error = "image " + std::to_string(id) + " was not shown";
                state.SkipWithError(error.c_str());
                return;
            }
            if (id == 1) {
                first = statusBytes("VmRSS");
                firstLive = liveBytes();
            }
        }
    }
    const std::int64_t end = statusBytes("VmRSS");
    state.counters["firstMB"] = static_cast<double>(first) / 1e6;
    state.counters["endMB"] = static_cast<double>(end) / 1e6;
    state.counters["growthMB"] = static_cast<double>(end - first) / 1e6;
    state.counters["liveGrowthMB"] = static_cast<double>(liveBytes() - firstLive) / 1e6;
}

// The picture fitted into its cell of 8 × 17: 8 × 8 points from y 4.5.
constexpr int shownX = 4;
constexpr int shownY = 8;

// An 80 × 24 view without a caret, whose top-left cell shows the images.
struct PlaceholderScreen {
    PlaceholderScreen() {
        view.resize(640, 408);
        view.feed("\x1b[?25l");
    }
    qt::GuiContext gui;
    TerminalView view{FontSet::match("DejaVu Sans Mono", 14),
                      std::make_shared<ExecutorScheduler>(gui.get_executor()),
                      TerminalOptions{.cols = 80, .rows = 24}};
};

void BM_PlaceholdersShownInTurn(benchmark::State& state) {
    application();
    PlaceholderScreen screen;
    TerminalView& view = screen.view;
    showInTurn(state, view, [&](int id) {
        return view.grab().toImage().pixelColor(shownX, shownY) == colorOf(id);
    });
}

// The GPU widget's last frame at one point, read back without drawing.
QColor shownPixel(QOpenGLWidget& widget, int x, int y) {
    widget.makeCurrent();
    std::uint8_t rgba[4] = {};
    QOpenGLFunctions* gl = widget.context()->functions();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, widget.defaultFramebufferObject());
    const int height = widget.height() * static_cast<int>(widget.devicePixelRatio());
    gl->glReadPixels(x, height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    widget.doneCurrent();
    return QColor(rgba[0], rgba[1], rgba[2]);
}

void BM_PlaceholdersShownInTurnGpu(benchmark::State& state) {
    application("xcb");
    if (QGuiApplication::platformName() != "xcb") {
        state.SkipWithError("the GPU widget needs an X server: run this case alone under xvfb-run");
        return;
    }
    PlaceholderScreen screen;
    TerminalView& view = screen.view;
    view.setUseMetal(true);
    auto* widget = view.findChild<QOpenGLWidget*>();
    if (widget == nullptr) {
        state.SkipWithError("the view made no GPU widget");
        return;
    }
    view.show();
    // Qt's events run until the frame shows the image, or for at most 20 s.
    showInTurn(state, view, [&](int id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            view.updateDisplay();
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            if (widget->isValid() && shownPixel(*widget, shownX, shownY) == colorOf(id))
                return true;
        }
        return false;
    });
}

BENCHMARK(BM_DirectRgba)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LargestDirectRgba)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CompressedRgba)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Png)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PlaceholdersShownInTurn)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PlaceholdersShownInTurnGpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
