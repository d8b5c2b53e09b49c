// Painting a full 240 × 67 screen of coloured text and one dirty row of it, beside
// QPainter::drawText of the same strings in the same colours and font on the same backgrounds;
// and that screen with 40 × 20 cells of placeholders showing a 2000 × 2000 PNG, beside the same
// cells naming an image that is not stored. Each pass times ours and the reference alternately;
// "ratio" is reference time ÷ ours.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/kitty_placeholder.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;
using namespace corvane::termloom::view;
using Clock = std::chrono::steady_clock;

// Compares the view's repainting with a reference, timing both in each iteration on one QImage.
// The generated screen has two forms: escape-coded bytes that fill the view, and runs of text and
// colour numbers that the reference draws with the view's own palette and cell size. The
// placeholder case instead compares two views with equal text and cells, of which one has been
// sent the image. Views are fed and rendered once before timing starts; then each iteration adds
// one sample per side, and the medians are reported.
constexpr int columns = 240;
constexpr int rows = 67;
// Must divide the column count, since each run is written in full: 240 / 8 makes 30 runs a row.
constexpr int runLength = 8;  // cells per colour run

// The static argc and argv outlive the application, which refers to them, and the platform
// variable is set before the constructor reads it.
QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_termloom_view_paint";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication made(argc, argv);
    return made;
}

// Runs of eight cells, each in one of the 16 palette colours on another, cycling by row.
struct Screen {
    std::string bytes;
    // One list per row, left to right, with the same text and colours as the bytes; the two must
    // stay in step.
    std::vector<std::vector<std::pair<QString, std::pair<int, int>>>> runs;  // text, (fg, bg)
};

Screen colouredScreen() {
    Screen screen;
    const std::string letters = "The quick brown fox jumps over the lazy dog 0123456789";
    for (int row = 0; row < rows; ++row) {
        std::vector<std::pair<QString, std::pair<int, int>>> rowRuns;
        for (int start = 0; start < columns; start += runLength) {
            // Colours move on by one per run and per row, and the background is five further, so
            // it never equals the text's colour. Row 3, column 120 gives (3 + 15) % 16 = 2 on 7.
            const int fg = (row + start / runLength) % 16;
            const int bg = (fg + 5) % 16;
            std::string text;
            for (int i = 0; i < runLength; ++i) {
                // The sentence reads on across runs and repeats after its 54 characters; each row
                // starts seven further in, so row 1 begins with "ck brown".
                text += letters[static_cast<std::size_t>(row * 7 + start + i) % letters.size()];
            }
            screen.bytes +=
                "\x1b[38;5;" + std::to_string(fg) + ";48;5;" + std::to_string(bg) + "m" + text;
            rowRuns.emplace_back(QString::fromStdString(text), std::pair{fg, bg});
        }
        // A line break after the last row would scroll the screen and put the view's rows out of
        // step with the runs.
        if (row + 1 < rows) screen.bytes += "\r\n";
        screen.runs.push_back(std::move(rowRuns));
    }
    return screen;
}

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. Needs at least one value; an even
// count gives the upper of the two middle ones, such as index 25 of 50.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Draws firstRow to lastRow, both included, in the font already set on the painter. The runs'
// colour numbers index the palette, which must hold at least 16 entries.
void paintReference(QPainter& painter, const Screen& screen, const std::vector<QColor>& palette,
                    QSizeF cell, double baselineFromTop, int firstRow, int lastRow) {
    for (int row = firstRow; row <= lastRow; ++row) {
        double x = 0;
        for (const auto& [text, colours] : screen.runs[static_cast<std::size_t>(row)]) {
            const QRectF box(x, row * cell.height(), runLength * cell.width(), cell.height());
            painter.fillRect(box, palette[static_cast<std::size_t>(colours.second)]);
            painter.setPen(palette[static_cast<std::size_t>(colours.first)]);
            // drawText takes the left end of the baseline, not the top of the box, hence the added
            // offset.
            painter.drawText(QPointF(x, row * cell.height() + baselineFromTop), text);
            x += box.width();
        }
    }
}

void paintBeside(benchmark::State& state, int firstRow, int lastRow) {
    application();
    ManualClock clock;
    qt::GuiContext gui(clock);
    TerminalView view(FontSet::match("DejaVu Sans Mono", 14),
                      std::make_shared<ExecutorScheduler>(gui.get_executor()),
                      TerminalOptions{.cols = columns, .rows = rows});
    const QSizeF cell = view.cellDimension();
    // Room for the whole grid: cells of 8 × 17 would make 1920 × 1139.
    view.resize(static_cast<int>(columns * cell.width()), static_cast<int>(rows * cell.height()));
    const Screen screen = colouredScreen();
    view.feed(screen.bytes);
    // Hides the caret, which the reference does not draw.
    view.feed("\x1b[?25l");
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    view.render(&image);  // the widget takes its size
    std::vector<QColor> palette;
    // The reference takes its colours from the terminal, so both sides fill and write in the same
    // ones.
    for (const Color& color : view.getTerminal().ansiColors())
        palette.push_back(toQColor(color));
    QFont font("DejaVu Sans Mono");
    font.setPixelSize(14);
    // The view gives the baseline as a distance from the cell's bottom; with a height of 17 and an
    // offset of 4 it lies 13 below the top.
    const double baselineFromTop = cell.height() - view.baselineOffset();
    // Covers the same rows as the reference, the last included: row 30 alone, at a height of 17,
    // starts at 510 and is 17 high.
    const QRegion region(0, static_cast<int>(firstRow * cell.height()), view.width(),
                         static_cast<int>((lastRow - firstRow + 1) * cell.height()));
    std::vector<double> ours;
    std::vector<double> reference;
    for (auto _ : state) {
        auto start = Clock::now();
        view.render(&image, QPoint(), region);
        ours.push_back(seconds(start));
        start = Clock::now();
        {
            // Ends with its block, before the time is read, so finishing the painter is counted
            // and the image is free for the view's next render.
            QPainter painter(&image);
            painter.setFont(font);
            paintReference(painter, screen, palette, cell, baselineFromTop, firstRow, lastRow);
        }
        reference.push_back(seconds(start));
    }
    state.counters["oursMs"] = median(ours) * 1e3;
    state.counters["referenceMs"] = median(reference) * 1e3;
    state.counters["ratio"] = median(reference) / median(ours);
}

void BM_PaintFullScreen(benchmark::State& state) {
    paintBeside(state, 0, rows - 1);
}
void BM_PaintDirtyRow(benchmark::State& state) {
    // The same row as first and last gives a region one cell high.
    paintBeside(state, 30, 30);
}

// A 2000 × 2000 PNG of a colour gradient, as a chunked Kitty transmission stored under `id` with
// a virtual placement of 40 × 20 cells.
std::string placeholderImage(std::uint32_t id) {
    QImage picture(2000, 2000, QImage::Format_ARGB32);
    // Each channel wraps at 256: pixel (300, 10) becomes (44, 10, 54).
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const std::string text = bytes.toBase64().toStdString();
    std::string stream;
    // Chunks of 4,096 characters, a multiple of four, so each is whole base64 groups.
    for (std::size_t at = 0; at < text.size(); at += 4096) {
        stream += "\x1b_G";
        if (at == 0) stream += "a=T,f=100,U=1,c=40,r=20,q=2,i=" + std::to_string(id) + ",";
        // The last chunk is the one that reaches the end: of 10,000 characters, the third starts
        // at 8,192, carries 1,808 and gets m=0. An exact multiple leaves no empty chunk behind.
        stream += at + 4096 >= text.size() ? "m=0;" : "m=1;";
        stream += text.substr(at, 4096) + "\x1b\\";
    }
    return stream;
}

// 40 × 20 placeholder cells of image `id` from the top left corner.
std::string placeholderCells(std::uint32_t id) {
    const auto utf8 = [](char32_t scalar) { return QString::fromUcs4(&scalar, 1).toStdString(); };
    const std::string placeholder = utf8(0x10EEEE);
    // The foreground colour carries the image id as a palette index, so the id must fit in 1 to
    // 255.
    std::string cells = "\x1b[H\x1b[38;5;" + std::to_string(id) + "m";
    for (std::size_t row = 0; row < 20; ++row) {
        // Only the first cell of a row carries diacritics, for its row and for column 0; the bare
        // cells after it continue that row, one column further each. Cursor rows count from 1,
        // hence the + 1.
        cells += "\x1b[" + std::to_string(row + 1) + ";1H" + placeholder +
                 utf8(KittyPlaceholder::diacritics[row]) + utf8(KittyPlaceholder::diacritics[0]);
        for (int col = 1; col < 40; ++col)
            cells += placeholder;
    }
    return cells + "\x1b[0m";
}

void BM_PaintPlaceholder(benchmark::State& state) {
    application();
    ManualClock clock;
    qt::GuiContext gui(clock);
    // Both views come from here and differ only in the stored image, so the difference in time is
    // the cost of showing it.
    const auto makeView = [&](bool stored) {
        auto view =
            std::make_unique<TerminalView>(FontSet::match("DejaVu Sans Mono", 14),
                                           std::make_shared<ExecutorScheduler>(gui.get_executor()),
                                           TerminalOptions{.cols = columns, .rows = rows});
        const QSizeF cell = view->cellDimension();
        view->resize(static_cast<int>(columns * cell.width()),
                     static_cast<int>(rows * cell.height()));
        view->feed(colouredScreen().bytes);
        view->feed("\x1b[?25l");
        if (stored) view->feed(placeholderImage(42));
        view->feed(placeholderCells(42));
        return view;
    };
    const auto withImage = makeView(true);
    const auto without = makeView(false);
    QImage image(withImage->size(), QImage::Format_ARGB32_Premultiplied);
    withImage->render(&image);
    without->render(&image);
    // The untimed render above must have decoded the image exactly once; otherwise the loop would
    // time something else.
    if (withImage->placeholderDecodes() != 1) {
        state.SkipWithError("the placeholder image was not drawn");
        return;
    }
    std::vector<double> ours;
    std::vector<double> reference;
    for (auto _ : state) {
        auto start = Clock::now();
        withImage->render(&image);
        ours.push_back(seconds(start));
        start = Clock::now();
        without->render(&image);
        reference.push_back(seconds(start));
    }
    state.counters["withImageMs"] = median(ours) * 1e3;
    state.counters["withoutMs"] = median(reference) * 1e3;
    // Below 1 when the image costs time: 2 ms without and 4 ms with it give 0.5.
    state.counters["ratio"] = median(reference) / median(ours);
    // Read after the loop, so a value above 1 shows that timed renders decoded the image again.
    state.counters["decodes"] = static_cast<double>(withImage->placeholderDecodes());
}

// Fixed counts set the number of samples behind each median: 15, 50 and 40.
BENCHMARK(BM_PaintFullScreen)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_PaintDirtyRow)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_PaintPlaceholder)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
