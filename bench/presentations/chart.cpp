// A chart's cost by its number of points: the PNG preview (width 1920) and the PDF export of one
// slide whose chart draws a deck's table file of 10³ to 10⁶ points of one series (parsed before
// the clock starts, as a deck's assets are), for each mark style. Beside each size
// the run keeps the time of the size ten times smaller: the counter "ratio_to_tenth" is this
// size's time over that one's (10 for work that grows with the points, 100 for quadratic work).
// "peak_rss_mb" is the process's peak resident memory so far; run one size alone to read its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

// Seconds per run of each (export, style, points) measured so far in this run.
std::map<std::pair<std::string, int>, std::map<std::size_t, double>> measured;

template <typename Export>
void chartCost(benchmark::State& state, const std::string& kind, Style style, Export run) {
    const auto points = static_cast<std::size_t>(state.range(0));
    const presentations::SlideAssets assets = dayTable(points);
    const core::PresentationSlide slide = chartSlide(style);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto bytes = run(slide, assets);
        if (!bytes) state.SkipWithError("nothing was drawn");
        benchmark::DoNotOptimize(bytes);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    auto& sizes = measured[{kind, static_cast<int>(style)}];
    sizes[points] = seconds;
    if (const auto tenth = sizes.find(points / 10); tenth != sizes.end())
        state.counters["ratio_to_tenth"] = seconds / tenth->second;
    state.counters["peak_rss_mb"] = peakMegabytes();
}

void previewPng(benchmark::State& state, Style style) {
    chartCost(state, "png", style,
              [](const core::PresentationSlide& slide, const presentations::SlideAssets& assets) {
                  return presentations::SlideRendering::png(
                      slide, core::PresentationTheme::technical(), core::PresentationAspect::wide,
                      presentations::everyStep, assets, 1920);
              });
}

void exportPdf(benchmark::State& state, Style style) {
    chartCost(state, "pdf", style,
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

BENCHMARK_CAPTURE(previewPng, bar, Style::bar)->Apply(sizes);
BENCHMARK_CAPTURE(previewPng, line, Style::line)->Apply(sizes);
BENCHMARK_CAPTURE(previewPng, point, Style::point)->Apply(sizes);
BENCHMARK_CAPTURE(previewPng, area, Style::area)->Apply(sizes);
BENCHMARK_CAPTURE(exportPdf, bar, Style::bar)->Apply(sizes);
BENCHMARK_CAPTURE(exportPdf, line, Style::line)->Apply(sizes);
BENCHMARK_CAPTURE(exportPdf, point, Style::point)->Apply(sizes);
BENCHMARK_CAPTURE(exportPdf, area, Style::area)->Apply(sizes);

}  // namespace
