// Whole frames of a terminal view drawn by the GPU renderer on a headless GL context (EGL
// surfaceless, llvmpipe here), 240 × 67 cells at about 1920 × 1080 pixels: an unchanged frame,
// one dirty row, a full coloured redraw and a one-line scroll, per row and frame-wide, each
// beside the floor of one bare instanced draw of the same background and glyph records from
// buffers filled once. Then 300 full 80 × 24 screens fed in 64 KiB reads, one frame drawn per
// read, beside alacritty (Debian's, llvmpipe under Xvfb) catting the same stream, its run of an
// empty stream subtracted. Each frame waits for the GPU (a benchmark may; the frame path never
// does); feeding the terminal is not timed in the first four. "ratio" is the reference's time ÷
// ours: above 1 we are faster.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/headless_gl.hpp"
#include "corvane/termloom/view/metal_terminal_renderer.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;
using namespace corvane::termloom::view;
using Clock = std::chrono::steady_clock;

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_termloom_view_gpu_frames";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication made(argc, argv);
    return made;
}

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void finish(const GlFunctions& gl) {
    GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    gl.ClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 60'000'000'000);
    gl.DeleteSync(sync);
}

// `rows` lines of `columns` cells in runs of eight, each run in one of the 16 palette colours
// on another; `variant` shifts the letters and colours, so that two variants differ everywhere.
std::string colouredScreen(int columns, int rows, int variant) {
    const std::string letters = "The quick brown fox jumps over the lazy dog 0123456789";
    std::string bytes = "\x1b[H";
    for (int row = 0; row < rows; ++row) {
        for (int start = 0; start < columns; start += 8) {
            const int fg = (row + start / 8 + variant) % 16;
            bytes +=
                "\x1b[38;5;" + std::to_string(fg) + ";48;5;" + std::to_string((fg + 5) % 16) + "m";
            for (int i = 0; i < 8 && start + i < columns; ++i)
                bytes += letters[static_cast<std::size_t>(row * 7 + start + i + variant) %
                                 letters.size()];
        }
        bytes += "\x1b[0m";
        if (row + 1 < rows) bytes += "\r\n";
    }
    return bytes;
}

// A view of `columns` × `rows` cells and its renderer on a headless context.
struct Scene {
    Scene(int columns, int rows, double fontSize)
        : gui((application(), clock)),
          view(FontSet::match("DejaVu Sans Mono", fontSize),
               std::make_shared<ExecutorScheduler>(gui.get_executor()),
               TerminalOptions{.cols = columns, .rows = rows}),
          context(HeadlessGlContext::create()),
          renderer(context->gl()) {
        const QSizeF cell = view.cellDimension();
        view.resize(static_cast<int>(columns * cell.width()),
                    static_cast<int>(rows * cell.height()));
        view.grab();  // the widget takes its size
        view.feed("\x1b[?25l");
        context->bindFramebuffer(view.width(), view.height());
    }
    // One frame drawn and finished.
    double frame() {
        const auto start = Clock::now();
        renderer.drawFrame(view, 1, true);
        finish(context->gl());
        renderer.bufferPool().recycle(renderer.bufferPool().takeFrameBuffers());
        return seconds(start);
    }

    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
    std::unique_ptr<HeadlessGlContext> context;
    MetalTerminalRenderer renderer;
};

constexpr int wideColumns = 240;
constexpr int wideRows = 67;

Scene& wideScene() {
    // 13.3 points give DejaVu Sans Mono cells 8 points wide: 240 × 67 cells fill about
    // 1920 × 1080.
    static Scene scene(wideColumns, wideRows, 13.3);
    return scene;
}

// The floor: the frame's background and coverage glyph records, in buffers filled once, drawn by
// one instanced draw each.
struct Floor {
    std::unique_ptr<GpuBuffer> backgrounds;
    std::unique_ptr<GpuBuffer> glyphs;
    int backgroundCount = 0;
    int glyphCount = 0;

    explicit Floor(Scene& s) {
        const GlFunctions& gl = s.context->gl();
        s.view.metalBufferingMode = MetalBufferingMode::perFrameAggregated;
        const DrawData data = s.renderer.buildDrawDataPass(s.view, 1, true);
        const FrameDrawData& frame = *data.frame;
        backgroundCount = static_cast<int>(frame.backgroundCells.size());
        glyphCount = static_cast<int>(frame.glyphCellsGray.size());
        backgrounds = GpuBuffer::create(gl, frame.backgroundCells.size() * sizeof(ColorCell));
        backgrounds->write(frame.backgroundCells.data(),
                           frame.backgroundCells.size() * sizeof(ColorCell));
        glyphs = GpuBuffer::create(gl, frame.glyphCellsGray.size() * sizeof(TextCell));
        glyphs->write(frame.glyphCellsGray.data(), frame.glyphCellsGray.size() * sizeof(TextCell));
    }
    double draw(Scene& s) const {
        const GlFunctions& gl = s.context->gl();
        const GpuPrograms& programs = s.renderer.programs();
        const auto width = static_cast<float>(s.view.width());
        const auto height = static_cast<float>(s.view.height());
        const auto start = Clock::now();
        gl.ClearColor(0, 0, 0, 1);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        programs.use(GpuProgram::cellColor, width, height);
        programs.bindRecords(GpuProgram::cellColor, backgrounds->name());
        programs.draw(GpuProgram::cellColor, backgroundCount);
        programs.use(GpuProgram::cellTextGray, width, height);
        gl.BindTexture(GL_TEXTURE_2D, s.renderer.grayscaleAtlas().texture());
        programs.bindRecords(GpuProgram::cellTextGray, glyphs->name());
        programs.draw(GpuProgram::cellTextGray, glyphCount);
        finish(gl);
        return seconds(start);
    }
};

enum class Change { none, oneRow, everyRow, scroll };

void frameBeside(benchmark::State& state, Change change) {
    Scene& s = wideScene();
    s.view.feed(colouredScreen(wideColumns, wideRows, 0));
    const Floor floor(s);
    s.view.metalBufferingMode = state.range(0) == 0 ? MetalBufferingMode::perRowPersistent
                                                    : MetalBufferingMode::perFrameAggregated;
    s.frame();
    std::vector<double> ours;
    std::vector<double> reference;
    int variant = 0;
    for (auto _ : state) {
        ++variant;
        switch (change) {
            case Change::none:
                break;
            case Change::oneRow:
                s.view.feed("\x1b[31;1H" + std::string(variant % 2 ? "changed" : "CHANGED"));
                break;
            case Change::everyRow:
                s.view.feed(colouredScreen(wideColumns, wideRows, variant % 2));
                break;
            case Change::scroll:
                s.view.feed("\x1b[" + std::to_string(wideRows) + ";1H\r\nline " +
                            std::to_string(variant));
                break;
        }
        const double a = s.frame();
        ours.push_back(a);
        state.SetIterationTime(a);
        reference.push_back(floor.draw(s));
    }
    state.counters["oursMs"] = median(ours) * 1e3;
    state.counters["floorMs"] = median(reference) * 1e3;
    state.counters["ratio"] = median(reference) / median(ours);
    state.counters["widthPx"] = s.view.width();
    state.counters["heightPx"] = s.view.height();
}

void BM_GpuUnchangedFrame(benchmark::State& state) {
    frameBeside(state, Change::none);
}
void BM_GpuDirtyRow(benchmark::State& state) {
    frameBeside(state, Change::oneRow);
}
void BM_GpuFullRedraw(benchmark::State& state) {
    frameBeside(state, Change::everyRow);
}
void BM_GpuOneLineScroll(benchmark::State& state) {
    frameBeside(state, Change::scroll);
}
// Argument 0: per row; 1: frame-wide.
BENCHMARK(BM_GpuUnchangedFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpuDirtyRow)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpuFullRedraw)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpuOneLineScroll)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- 300 screens of 80 × 24

constexpr int streamFrames = 300;
constexpr std::size_t readSize = 64 * 1024;

std::string screensStream() {
    std::string stream;
    for (int i = 0; i < streamFrames; ++i)
        stream += colouredScreen(80, 24, i);
    return stream;
}

// An X server of its own on a free display number; stopped with the object.
struct XServer {
    pid_t pid = -1;
    std::string display;

    XServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                   "1280x800x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buffer[32] = {};
        const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
        close(fds[0]);
        if (n > 0) display = ":" + std::string(buffer, static_cast<std::size_t>(n - 1));
    }
    ~XServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Seconds alacritty takes to start, cat `file` and exit; negative when it cannot run.
double alacrittyCat(const std::string& display, const std::string& file) {
    const std::string command =
        "DISPLAY=" + display +
        " LIBGL_ALWAYS_SOFTWARE=1 alacritty -o window.dimensions.columns=80 -o "
        "window.dimensions.lines=24 -e cat " +
        file + " >/dev/null 2>&1";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    return status == 0 ? seconds(start) : -1;
}

void BM_Gpu300Screens(benchmark::State& state) {
    static Scene scene(80, 24, 14);
    const std::string stream = screensStream();
    const std::string file = "/tmp/bench-gpu-screens-" + std::to_string(getpid()) + ".txt";
    std::ofstream(file, std::ios::binary) << stream;
    const std::string empty = file + ".empty";
    std::ofstream(empty, std::ios::binary).flush();
    XServer server;
    std::vector<double> ours;
    std::vector<double> reference;
    std::vector<double> framesOnly;
    for (auto _ : state) {
        const auto start = Clock::now();
        double drawing = 0;
        for (std::size_t at = 0; at < stream.size(); at += readSize) {
            scene.view.feed(std::string_view(stream).substr(at, readSize));
            drawing += scene.frame();
        }
        const double a = seconds(start);
        ours.push_back(a);
        framesOnly.push_back(drawing);
        state.SetIterationTime(a);
        if (!server.display.empty()) {
            const double full = alacrittyCat(server.display, file);
            const double bare = alacrittyCat(server.display, empty);
            if (full > 0 && bare > 0) reference.push_back(full - bare);
        }
    }
    std::remove(file.c_str());
    std::remove(empty.c_str());
    state.counters["oursMs"] = median(ours) * 1e3;
    state.counters["oursFramesMs"] = median(framesOnly) * 1e3;
    state.counters["reads"] = static_cast<double>((stream.size() + readSize - 1) / readSize);
    if (reference.empty()) {
        state.SetLabel("alacritty could not run under Xvfb");
        return;
    }
    state.counters["alacrittyMs"] = median(reference) * 1e3;
    state.counters["ratio"] = median(reference) / median(ours);
}
BENCHMARK(BM_Gpu300Screens)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
