// The memory a large Kitty image costs the view, beside the image's own size: a 10000 × 7500
// RGBA image (300 MB) sent directly (f=32) and zlib-compressed (o=z), the largest image allowed
// (10000 × 10000 RGBA, 400 MB, above the store's default budget, so shown from the bytes the
// store evicts at once), and a 5000 × 5000 PNG (100 MB decoded), each transmitted and displayed
// (a=T) in 4,096-character chunks as a program writes them, into a view on the offscreen platform.
// The peak resident size is read from /proc/self/status (VmHWM, reset through /proc/self/clear_refs
// before the transfer) and reported above the resident size before it; "ratio" is that peak ÷ the
// image's decoded size. Run one case per process (--benchmark_filter) for figures untouched by the
// others' heap.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;
using namespace corvane::termloom::view;

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_termloom_view_image_memory";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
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

Bytes pixels(int width, int height) {
    Bytes rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 13));
    return rgba;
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
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 80);
    const std::string stream = chunked(Bytes(png.begin(), png.end()), "a=T,q=2,i=1,f=100,C=1");
    state.counters["pngMB"] = static_cast<double>(png.size()) / 1e6;
    measure(state, stream, 4.0 * width * height);
}

BENCHMARK(BM_DirectRgba)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LargestDirectRgba)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CompressedRgba)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Png)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
