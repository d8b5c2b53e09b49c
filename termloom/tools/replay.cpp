// termloom-replay ROWS COLS FILE [--png OUT [--scale N] [--focused] [--gpu]]: feeds the file's
// bytes to a fresh terminal of that size (replies discarded) and prints the visible screen, ROWS
// lines, each right-trimmed. With --png it instead draws the final screen through the desktop
// view on Qt's offscreen platform, at N device pixels per point (1 to 4, default 1), into the PNG
// file OUT; the view draws as unfocused unless --focused. With --gpu the view's GPU renderer
// draws it, on a headless OpenGL context.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/terminal.hpp"
#include "corvane/termloom/view/headless_gl.hpp"
#include "corvane/termloom/view/metal_terminal_renderer.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace {

struct DiscardingDelegate : corvane::termloom::TerminalDelegate {
    void send(corvane::termloom::Terminal&, corvane::ByteView) override {}
};

bool parseSize(const char* text, long limit, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && out >= 1 && out <= limit;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: termloom-replay ROWS COLS FILE [--png OUT [--scale N] [--focused] [--gpu]] "
        "(sizes 1-1000, scale 1-4)\n");
    return 2;
}

// The view's frame drawn by its GPU renderer; a null image when there is no OpenGL 3.3 core.
QImage drawWithGpu(corvane::termloom::view::TerminalView& terminalView, long scale) {
    using namespace corvane::termloom::view;
    const auto context = HeadlessGlContext::create();
    if (!context) return {};
    context->bindFramebuffer(static_cast<int>(scale * terminalView.width()),
                             static_cast<int>(scale * terminalView.height()));
    MetalTerminalRenderer renderer(context->gl());
    renderer.drawFrame(terminalView, static_cast<double>(scale), true);
    return context->readFramebuffer();
}

int drawPng(const std::string& bytes, long rows, long cols, const char* out, long scale,
            bool focused, bool gpu) {
    using namespace corvane::termloom;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_SCALE_FACTOR", QByteArray::number(static_cast<int>(scale)));
    int argc = 1;
    char name[] = "termloom-replay";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    corvane::qt::GuiContext gui;
    TerminalOptions options;
    options.rows = rows;
    options.cols = cols;
    view::TerminalView terminalView(view::FontSet::match("DejaVu Sans Mono", 14),
                                    std::make_shared<ExecutorScheduler>(gui.get_executor()),
                                    options);
    const QSizeF cell = terminalView.cellDimension();
    terminalView.resize(static_cast<int>(cols * cell.width()),
                        static_cast<int>(rows * cell.height()));
    terminalView.grab();  // the widget takes its size before the bytes arrive
    terminalView.setHasFocus(focused);
    terminalView.feed(bytes);
    terminalView.updateDisplay();
    const QImage image = gpu ? drawWithGpu(terminalView, scale) : terminalView.grab().toImage();
    if (image.isNull()) {
        std::fprintf(stderr, "termloom-replay: no OpenGL 3.3 core context\n");
        return 1;
    }
    if (!image.save(out, "PNG")) {
        std::fprintf(stderr, "termloom-replay: cannot write %s\n", out);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long rows = 0;
    long cols = 0;
    if (argc < 4 || argc > 10 || !parseSize(argv[1], 1000, rows) ||
        !parseSize(argv[2], 1000, cols)) {
        return usage();
    }
    const char* png = nullptr;
    long scale = 1;
    bool scaled = false;
    bool focused = false;
    bool gpu = false;
    for (int i = 4; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--png") == 0 && !png && hasValue) {
            png = argv[++i];
        } else if (std::strcmp(argv[i], "--scale") == 0 && png && !scaled && hasValue &&
                   parseSize(argv[i + 1], 4, scale)) {
            scaled = true;
            ++i;
        } else if (std::strcmp(argv[i], "--focused") == 0 && png && !focused) {
            focused = true;
        } else if (std::strcmp(argv[i], "--gpu") == 0 && png && !gpu) {
            gpu = true;
        } else {
            return usage();
        }
    }
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "termloom-replay: cannot read %s\n", argv[3]);
        return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (png && gpu) {
        // The software OpenGL driver's libraries take thread-local storage that LeakSanitizer's
        // exit-time scan misreads now and then (as the heap happens to lie) and crashes on:
        // once the drawing is written, the program ends without that scan.
        const int status = drawPng(bytes, rows, cols, png, scale, focused, gpu);
        std::fflush(nullptr);
        std::_Exit(status);
    }
    if (png) return drawPng(bytes, rows, cols, png, scale, focused, gpu);
    auto delegate = std::make_shared<DiscardingDelegate>();
    corvane::termloom::TerminalOptions options;
    options.rows = rows;
    options.cols = cols;
    corvane::termloom::Terminal terminal(delegate, options);
    terminal.feed(bytes);
    for (const std::string& line : terminal.screenText())
        std::printf("%s\n", line.c_str());
    return 0;
}
