// A chart's cost by its number of points: the PNG preview (width 1920) and the PDF export of one
// slide whose chart draws a deck's table file of 10³ to 10⁶ points of one series (parsed before
// the clock starts, as a deck's assets are), for each mark style, and points of noisy values
// too, which fall anywhere on the plot (the bar and line rows of the same size are their
// reference). Beside each size the run keeps the time of the size ten times smaller: the counter
// "ratio_to_tenth" is this size's time over that one's (10 for work that grows with the points,
// 100 for quadratic work). "peak_rss_mb" is the process's peak resident memory while the case
// draws, the table included: the peak is reset (/proc/self/clear_refs) once the table is made and
// what earlier cases freed has gone back to the system, so each row reads its own.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "corvane/platform/bytes.hpp"
#include "corvane/presentations/slide_assets.hpp"
#include "corvane/presentations/slide_rendering.hpp"

namespace {

namespace core = corvane::core;
namespace presentations = corvane::presentations;
using Style = core::PresentationChart::Style;

// A deck's table file of one value per day: a slow triangle wave with a fast saw on it.
presentations::SlideAssets dayTable(std::size_t points) {
    std::string csv = "day,load\n";
    for (std::size_t i = 0; i < points; ++i) {
        const long wave = std::labs(static_cast<long>(i % 2000) - 1000) / 20;
        char row[64];
        std::snprintf(row, sizeof row, "d%07zu,%ld\n", i, 10 + wave + static_cast<long>(i % 17));
        csv += row;
    }
    return presentations::SlideAssets::fromFiles(
        {{"days.csv", corvane::Bytes(csv.begin(), csv.end())}}, {});
}

// A deck's table file of one value per day, anywhere from 0 to 1000, from a fixed generator.
presentations::SlideAssets noisyTable(std::size_t points) {
    std::string csv = "day,load\n";
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < points; ++i) {
        state = state * 1664525u + 1013904223u;
        char row[64];
        std::snprintf(row, sizeof row, "d%07zu,%u\n", i, (state >> 8) % 1001);
        csv += row;
    }
    return presentations::SlideAssets::fromFiles(
        {{"days.csv", corvane::Bytes(csv.begin(), csv.end())}}, {});
}

core::PresentationSlide chartSlide(Style style) {
    core::PresentationChart chart;
    chart.style = style;
    chart.title = "Load by day";
    chart.dataFile = "days.csv";
    core::PresentationBlock block;
    block.kind = std::move(chart);
    core::PresentationSlide slide;
    slide.id = "dense";
    slide.title = "Load";
    slide.blocks.push_back(std::move(block));
    return slide;
}

// The process's peak resident size since the last reset, in megabytes; negative when unknown.
double peakMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;  // in kB
    }
    return -1;
}

bool resetPeak() {
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

// Seconds per run of each (export, style, points) measured so far in this run.
std::map<std::pair<std::string, int>, std::map<std::size_t, double>> measured;

template <typename Export>
void chartCost(benchmark::State& state, const std::string& kind, Style style, bool noisy,
               Export run) {
    const auto points = static_cast<std::size_t>(state.range(0));
    const presentations::SlideAssets assets = noisy ? noisyTable(points) : dayTable(points);
    const core::PresentationSlide slide = chartSlide(style);
    if (!resetPeak()) {
        state.SkipWithError("the peak resident size cannot be reset");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto bytes = run(slide, assets);
        if (!bytes) state.SkipWithError("nothing was drawn");
        benchmark::DoNotOptimize(bytes);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    auto& sizes = measured[{kind + (noisy ? " noisy" : ""), static_cast<int>(style)}];
    sizes[points] = seconds;
    if (const auto tenth = sizes.find(points / 10); tenth != sizes.end())
        state.counters["ratio_to_tenth"] = seconds / tenth->second;
    state.counters["peak_rss_mb"] = peakMegabytes();
}

void previewPng(benchmark::State& state, Style style, bool noisy) {
    chartCost(state, "png", style, noisy,
              [](const core::PresentationSlide& slide, const presentations::SlideAssets& assets) {
                  return presentations::SlideRendering::png(
                      slide, core::PresentationTheme::technical(), core::PresentationAspect::wide,
                      presentations::everyStep, assets, 1920);
              });
}

void exportPdf(benchmark::State& state, Style style, bool noisy) {
    chartCost(state, "pdf", style, noisy,
              [](const core::PresentationSlide& slide, const presentations::SlideAssets& assets) {
                  core::PresentationDeck deck =
                      core::PresentationDeck::parse("---\ndeck: 1\n---\n");
                  deck.slides = {slide};
                  return presentations::SlideRendering::pdf(
                      deck, core::PresentationTheme::technical(), assets);
              });
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->RangeMultiplier(10)->Range(1'000, 1'000'000)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(previewPng, bar, Style::bar, false)->Apply(sizes);
BENCHMARK_CAPTURE(previewPng, line, Style::line, false)->Apply(sizes);
BENCHMARK_CAPTURE(previewPng, point, Style::point, false)->Apply(sizes);
BENCHMARK_CAPTURE(previewPng, noisy_point, Style::point, true)->Apply(sizes);
BENCHMARK_CAPTURE(previewPng, area, Style::area, false)->Apply(sizes);
BENCHMARK_CAPTURE(exportPdf, bar, Style::bar, false)->Apply(sizes);
BENCHMARK_CAPTURE(exportPdf, line, Style::line, false)->Apply(sizes);
BENCHMARK_CAPTURE(exportPdf, point, Style::point, false)->Apply(sizes);
BENCHMARK_CAPTURE(exportPdf, noisy_point, Style::point, true)->Apply(sizes);
BENCHMARK_CAPTURE(exportPdf, area, Style::area, false)->Apply(sizes);

}  // namespace
