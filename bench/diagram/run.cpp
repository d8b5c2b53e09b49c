// One run of the diagram program, as the helper starts it for every diagram: "a -> b", and a
// 60-node diagram fitted to a slide's box, beside the start of a bare Node (`node -e 0`) in the
// same run; the ratio counter is the run's time over Node's. "a -> b" fitted to a slide's box,
// and to a box it does not fit (where every other layout is compiled), beside its plain run:
// "ratio_to_plain" is the fitted run's time over the plain one's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

namespace {

double nodeSeconds = 0;
double plainSeconds = 0;  // "a -> b" without a target

double secondsOf(const std::vector<std::string>& arguments, const std::string& input) {
    corvane::process::RunOptions options;
    options.input = input;
    options.timeout = std::chrono::seconds(120);
    options.maxOutputBytes = 64 << 20;
    auto start = std::chrono::steady_clock::now();
    auto result = corvane::process::run(arguments, options);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.status.succeeded()) throw std::runtime_error("the program failed");
    return seconds;
}

void bareNode(benchmark::State& state) {
    double total = 0;
    for (auto _ : state)
        total += secondsOf({"/usr/bin/node", "-e", "0"}, "");
    nodeSeconds = total / double(state.iterations());
}

double diagramRun(benchmark::State& state, const nlohmann::json& request) {
    const std::string program =
        corvane::programs::programPath(corvane::programs::Program::diagram).string();
    double total = 0;
    for (auto _ : state)
        total += secondsOf({program}, request.dump());
    const double seconds = total / double(state.iterations());
    if (nodeSeconds > 0) state.counters["ratio"] = seconds / nodeSeconds;
    return seconds;
}

void twoShapes(benchmark::State& state) {
    plainSeconds = diagramRun(state, {{"source", "a -> b"}});
}

void twoShapesFitted(benchmark::State& state, double width, double height) {
    const double seconds = diagramRun(
        state, {{"source", "a -> b"}, {"target", {{"width", width}, {"height", height}}}});
    if (plainSeconds > 0) state.counters["ratio_to_plain"] = seconds / plainSeconds;
}

void sixtyShapesFitted(benchmark::State& state) {
    std::string source;
    for (int i = 0; i < 60; ++i)
        source += "n" + std::to_string(i) + " -> n" + std::to_string((i * 7 + 3) % 60) + "\n";
    diagramRun(state, {{"source", source}, {"target", {{"width", 1600}, {"height", 900}}}});
}

}  // namespace

BENCHMARK(bareNode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(twoShapes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(twoShapesFitted, slide, 1600, 900)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(twoShapesFitted, tight, 60, 60)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(sixtyShapesFitted)->Unit(benchmark::kMillisecond)->Iterations(2);
