// Importing a 20-page PDF as a deck (every page drawn 1920 pixels wide over white and written
// as a PNG, then deck.md) beside poppler's own pdftoppm drawing the same pages at the same width
// into PNG files, in the same run; the ratio counter is our time over pdftoppm's. pdftoppm runs
// as the program it is, so its time includes starting one process.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/platform/process.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::terminal_cli::PresentationCLI;

constexpr int pageCount = 20;

// A slide-like page of 960 × 540 points: a title band, text lines and a few shapes.
void drawPage(cairo_t* cr, int page) {
    cairo_set_source_rgb(cr, 0.1, 0.2, 0.4);
    cairo_rectangle(cr, 0, 0, 960, 90);
    cairo_fill(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 40);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, 40, 60);
    cairo_show_text(cr, ("Slide " + std::to_string(page)).c_str());
    cairo_set_font_size(cr, 22);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    for (int line = 0; line < 12; ++line) {
        cairo_move_to(cr, 60, 140 + line * 30);
        cairo_show_text(cr, "The quick brown fox jumps over the lazy dog, again and again.");
    }
    for (int shape = 0; shape < 6; ++shape) {
        cairo_set_source_rgba(cr, 0.2 * shape, 0.5, 1 - 0.15 * shape, 0.7);
        cairo_arc(cr, 700 + shape * 35, 300 + (shape % 2) * 60, 40, 0, 6.283);
        cairo_fill(cr);
    }
}

fs::path benchFolder() {
    static const fs::path folder = [] {
        char pattern[] = "/tmp/corvane-bench-import-XXXXXX";
        const fs::path made = ::mkdtemp(pattern);
        cairo_surface_t* surface =
            cairo_pdf_surface_create((made / "slides.pdf").c_str(), 960, 540);
        cairo_t* cr = cairo_create(surface);
        for (int page = 1; page <= pageCount; ++page) {
            drawPage(cr, page);
            cairo_show_page(cr);
        }
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return made;
    }();
    return folder;
}

void importOnce() {
    const fs::path deck = benchFolder() / "deck";
    fs::remove(deck / "deck.md");
    PresentationCLI::writeImportedDeck((benchFolder() / "slides.pdf").string(), deck.string(),
                                       std::nullopt);
}

void pdftoppmOnce() {
    fs::create_directories(benchFolder() / "pdftoppm");
    const auto run = corvane::process::run(
        {"/usr/bin/pdftoppm", "-png", "-scale-to-x", "1920", "-scale-to-y", "-1",
         (benchFolder() / "slides.pdf").string(), (benchFolder() / "pdftoppm/page").string()},
        {});
    if (run.status.exitCode != 0) std::abort();
}

double secondsPerImport(void (*pass)()) {
    constexpr int rounds = 3;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round)
        pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void importTwentyPages(benchmark::State& state) {
    const double reference = secondsPerImport(pdftoppmOnce);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        importOnce();
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["ratio_to_pdftoppm"] = ours / reference;
    state.counters["pdftoppm_seconds"] = reference;
}
BENCHMARK(importTwentyPages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
