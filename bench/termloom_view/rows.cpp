// Building the attributed rows of a full 240 × 67 coloured screen, beside building the same
// strings as QStrings with QTextLayout format ranges (Qt's own attributed text), which is what
// QPainter::drawText of those strings starts from. "ratio" is reference time ÷ ours.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTextLayout>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;
using namespace corvane::termloom::view;
using Clock = std::chrono::steady_clock;

// The width must stay a multiple of runLength, since the fill loop writes whole runs: 240 / 8
// gives exactly 30 runs a row.
constexpr int columns = 240;
constexpr int rows = 67;
constexpr int runLength = 8;

// QApplication keeps references to argc and argv, so they are static and outlive it. The platform
// variable has to be set before the constructor reads it; offscreen lets the benchmark run without
// a display.
QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_termloom_view_rows";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication made(argc, argv);
    return made;
}

// Takes a copy, so the caller's samples keep their order. Needs at least one value; of an even
// count it picks the upper middle, index 100 of 200.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_BuildRows(benchmark::State& state) {
    application();
    ManualClock clock;
    qt::GuiContext gui(clock);
    TerminalView view(FontSet::match("DejaVu Sans Mono", 14),
                      std::make_shared<ExecutorScheduler>(gui.get_executor()),
                      TerminalOptions{.cols = columns, .rows = rows});
    const std::string letters = "The quick brown fox jumps over the lazy dog 0123456789";
    std::string bytes;
    // Per row: its runs as (text, foreground, background).
    std::vector<std::vector<std::tuple<QString, QColor, QColor>>> expected;
    const std::vector<Color>& palette = view.getTerminal().ansiColors();
    for (int row = 0; row < rows; ++row) {
        auto& runs = expected.emplace_back();
        for (int start = 0; start < columns; start += runLength) {
            // Neighbouring runs always differ in colour, so equal attributes never join two of
            // them. Row 3, start 104 is run 13: (3 + 13) % 16 gives foreground 0 and background 5.
            const int fg = (row + start / runLength) % 16;
            const int bg = (fg + 5) % 16;
            std::string text;
            for (int i = 0; i < runLength; ++i)
                text += letters[static_cast<std::size_t>(row * 7 + start + i) % letters.size()];
            // Each run sets both colours by palette index, so no reset is needed between runs.
            bytes += "\x1b[38;5;" + std::to_string(fg) + ";48;5;" + std::to_string(bg) + "m" + text;
            runs.emplace_back(QString::fromStdString(text), toQColor(palette[fg]),
                              toQColor(palette[bg]));
        }
        // A line break after the last row would scroll the full screen by one.
        if (row + 1 < rows) bytes += "\r\n";
    }
    // Feeding happens before the loop, so parsing the escape sequences is not timed.
    view.feed(bytes);
    Buffer& buffer = view.getTerminal().buffer();
    std::vector<double> ours;
    std::vector<double> reference;
    std::size_t segments = 0;
    // Both builds are timed in every iteration, so a slow spell of the machine tends to touch
    // both.
    for (auto _ : state) {
        auto start = Clock::now();
        for (int row = 0; row < rows; ++row) {
            ViewLineInfo info = view.buildAttributedString(row, buffer.lines()[row], columns);
            segments += info.segments.size();
            benchmark::DoNotOptimize(info);
        }
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        start = Clock::now();
        for (const auto& runs : expected) {
            QString text;
            QList<QTextLayout::FormatRange> formats;
            for (const auto& [piece, foreground, background] : runs) {
                QTextLayout::FormatRange range;
                // The range starts where the text ends so far, so this must come before the
                // append: the third run starts at 16.
                range.start = static_cast<int>(text.size());
                range.length = static_cast<int>(piece.size());
                range.format.setForeground(foreground);
                range.format.setBackground(background);
                formats.push_back(range);
                text += piece;
            }
            benchmark::DoNotOptimize(text);
            benchmark::DoNotOptimize(formats);
        }
        reference.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["rowsPerSecond"] = rows / median(ours);
    state.counters["referenceRowsPerSecond"] = rows / median(reference);
    // Above 1 means our rows are built faster than the reference.
    state.counters["ratio"] = median(reference) / median(ours);
    if (segments == 0) state.SkipWithError("no rows built");
}

BENCHMARK(BM_BuildRows)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
