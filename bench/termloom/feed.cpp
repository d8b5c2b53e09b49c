// Output bytes through the whole engine (parser, decoding, printing, scrolling), in MB/s, and
// the same inputs through libvterm's screen layer at the same size, for comparison. Both keep
// the full screen state (cells, attributes, cursor); libvterm drops scrolled-off rows while
// this engine keeps 1000 rows of scrollback.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <memory>
#include <string>

#include "corvane/termloom/terminal.hpp"

namespace {

using corvane::termloom::Terminal;

constexpr int kCols = 120;
constexpr int kRows = 40;
constexpr std::size_t kChunkBytes = 64 * 1024;

struct DiscardingDelegate : corvane::termloom::TerminalDelegate {
    void send(Terminal&, corvane::ByteView) override {}
};

std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += unit;
    return text;
}

void feedEngine(benchmark::State& state, const std::string& chunk) {
    auto delegate = std::make_shared<DiscardingDelegate>();
    corvane::termloom::TerminalOptions options;
    options.cols = kCols;
    options.rows = kRows;
    options.scrollback = 1000;
    Terminal terminal(delegate, options);
    for (auto _ : state)
        terminal.feed(chunk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

void feedVterm(benchmark::State& state, const std::string& chunk) {
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    for (auto _ : state) {
        vterm_input_write(vt, chunk.data(), chunk.size());
        vterm_screen_flush_damage(screen);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
    vterm_free(vt);
}

// ---- inputs

const std::string& plainAscii() {
    static const std::string text = repeated(
        "src/module/file.cpp:120:7: compiling object files for the target\r\n", kChunkBytes);
    return text;
}

// Diagnostics as a compiler colours them: bold locations, red and magenta severities, a green
// caret line, 256-colour notes.
const std::string& colouredCompiler() {
    static const std::string text = repeated(
        "\x1b[01m\x1b[Ksrc/termloom/terminal_print.cpp:412:23:\x1b[m\x1b[K \x1b[01;31m\x1b[Kerror: "
        "\x1b[m\x1b[Kno matching function for call to '\x1b[01m\x1b[KinsertCell(int&)\x1b[m\x1b[K'"
        "\r\n  412 |     \x1b[01;31m\x1b[KinsertCell(width)\x1b[m\x1b[K;\r\n      |     "
        "\x1b[01;32m\x1b[K^~~~~~~~~~~~~~~~\x1b[m\x1b[K\r\n\x1b[01m\x1b[Ksrc/termloom/buffer.cpp:"
        "88:5:\x1b[m\x1b[K \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[Kunused variable '\x1b[01m\x1b[K"
        "line\x1b[m\x1b[K' [\x1b[01;35m\x1b[K-Wunused-variable\x1b[m\x1b[K]\r\n\x1b[38;5;244m"
        "note: candidate expects 2 arguments, 1 provided\x1b[0m\r\n",
        kChunkBytes);
    return text;
}

// A full-screen program redrawing: every row addressed, colour changes within rows, erase to
// the end of the row, a status line in reverse video and scattered single-cell updates.
const std::string& cursorRedraw() {
    static const std::string text = [] {
        std::string frame;
        for (int row = 1; row <= kRows; ++row) {
            frame += "\x1b[" + std::to_string(row) + ";1H";
            frame += "\x1b[38;5;" + std::to_string(16 + row * 5 % 216) + "m" +
                     std::to_string(1000 + row) + " \x1b[39m";
            frame += "\x1b[1mkey\x1b[22m = \x1b[32m\"value of row " + std::to_string(row) +
                     "\"\x1b[0m; \x1b[48;2;30;30;" + std::to_string(row * 6) + "m  \x1b[49m";
            frame += "\x1b[K";
        }
        frame += "\x1b[" + std::to_string(kRows) + ";1H\x1b[7m NORMAL  file.cpp  [+]  " +
                 std::string(60, ' ') + "\x1b[27m";
        for (int i = 0; i < 40; ++i) {
            frame += "\x1b[" + std::to_string(1 + i * 7 % kRows) + ";" +
                     std::to_string(1 + i * 13 % kCols) + "H\x1b[33m*\x1b[m";
        }
        return repeated(frame, kChunkBytes);
    }();
    return text;
}

void engineAscii(benchmark::State& state) {
    feedEngine(state, plainAscii());
}
void vtermAscii(benchmark::State& state) {
    feedVterm(state, plainAscii());
}
void engineCompiler(benchmark::State& state) {
    feedEngine(state, colouredCompiler());
}
void vtermCompiler(benchmark::State& state) {
    feedVterm(state, colouredCompiler());
}
void engineRedraw(benchmark::State& state) {
    feedEngine(state, cursorRedraw());
}
void vtermRedraw(benchmark::State& state) {
    feedVterm(state, cursorRedraw());
}

void engineMixedUtf8(benchmark::State& state) {
    feedEngine(state,
               repeated("naïve café 中文字符 e\xcc\x81 \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa done\r\n",
                        kChunkBytes));
}

// Hostile output: combining marks without end, all joining the one cell before them.
void engineCombiningFlood(benchmark::State& state) {
    feedEngine(state, "e" + repeated("\xcc\x81", kChunkBytes));
}

BENCHMARK(engineAscii);
BENCHMARK(vtermAscii);
BENCHMARK(engineCompiler);
BENCHMARK(vtermCompiler);
BENCHMARK(engineRedraw);
BENCHMARK(vtermRedraw);
BENCHMARK(engineMixedUtf8);
BENCHMARK(engineCombiningFlood);

}  // namespace
