// Printing ASCII output into a screen buffer with scrollback, the path every byte of plain
// terminal output takes.
#include <benchmark/benchmark.h>

#include <string>

#include "corvane/termloom/buffer.hpp"

namespace {

using corvane::termloom::Attribute;
using corvane::termloom::Buffer;
using corvane::termloom::plainAttributeId;

// Times insertAsciiRun() on a 120 × 40 buffer with 1,000 rows of scrollback, counting the cells it
// returns. This function makes the buffer and supplies the scroll callback, which adds a row until
// the ring is full and from then on recycles one. The callback holds a plain pointer to the buffer
// that owns it, which stays valid when the unique_ptr is returned because the buffer itself does
// not move. One benchmark prints whole lines in a plain attribute, the other short runs whose
// colour keeps changing.
std::unique_ptr<Buffer> makeBuffer(std::int64_t cols, std::int64_t rows, std::int64_t scrollback) {
    auto buffer = std::make_unique<Buffer>(cols, rows, 8, scrollback);
    buffer->fillViewportRows();
    buffer->wraparound = true;
    Buffer* b = buffer.get();
    b->scroll = [b](bool isWrapped) {
        auto& lines = b->lines();
        if (lines.count() == lines.maxLength()) {
            lines.recycle(plainAttributeId);
            // A full ring keeps its row count, so yBase stays put and linesTop counts the row that
            // was dropped instead.
            ++b->linesTop;
            lines[lines.count() - 1].setWrapped(isWrapped);
        } else {
            lines.push(b->getBlankLine(plainAttributeId, isWrapped));
            b->setYBase(b->yBase() + 1);
            // The displayed position follows the base, which keeps the view at the bottom.
            b->setYDisp(b->yBase());
        }
    };
    return buffer;
}

// Lines of `lineLength` printable characters, each followed by a new line.
void printLines(benchmark::State& state, const Attribute& attribute) {
    const auto lineLength = static_cast<std::size_t>(state.range(0));
    auto buffer = makeBuffer(120, 40, 1000);
    std::string line;
    for (std::size_t i = 0; i < lineLength; ++i)
        line += static_cast<char>('!' + i % 90);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    std::int64_t cells = 0;
    for (auto _ : state) {
        cells += buffer->insertAsciiRun(bytes, attribute, nullptr);
        buffer->setX(0);
        // Plays the part of a line feed: y moves down until it is 39, the last of 40 rows, and
        // after that every line scrolls.
        if (buffer->y() < buffer->rows() - 1) {
            buffer->setY(buffer->y() + 1);
        } else {
            buffer->scroll(false);
        }
    }
    state.SetItemsProcessed(cells);
    state.counters["cells/s"] =
        benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate);
}

void BM_PrintAsciiLines(benchmark::State& state) {
    printLines(state, Attribute::plain());
}
BENCHMARK(BM_PrintAsciiLines)->Arg(20)->Arg(80)->Arg(400);

// Each run in a new true colour: the attribute table interns once per run and collects when full.
void BM_PrintTrueColourRuns(benchmark::State& state) {
    auto buffer = makeBuffer(120, 40, 1000);
    std::string word = "colour ";
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(word.data()), word.size());
    std::uint32_t n = 0;
    std::int64_t cells = 0;
    for (auto _ : state) {
        Attribute attribute;
        // The three low bytes of n become red, green and blue: n = 258 gives 2, 1, 0. A colour
        // comes back only after 16,777,216 runs.
        attribute.fg = Attribute::Color::trueColor(static_cast<std::uint8_t>(n),
                                                   static_cast<std::uint8_t>(n >> 8),
                                                   static_cast<std::uint8_t>(n >> 16));
        ++n;
        cells += buffer->insertAsciiRun(bytes, attribute, nullptr);
    }
    state.SetItemsProcessed(cells);
    state.counters["cells/s"] =
        benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrintTrueColourRuns);

}  // namespace
