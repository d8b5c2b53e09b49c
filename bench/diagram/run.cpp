// One run of the diagram program, as the helper starts it for every diagram: "a -> b", and a
// 60-node diagram fitted to a slide's box, beside the start of a bare Node (`node -e 0`) in the
// same run; the ratio counter is the run's time over Node's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

namespace {

double nodeSeconds = 0;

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

void diagramRun(benchmark::State& state, const nlohmann::json& request) {
    const std::string program =
        corvane::programs::programPath(corvane::programs::Program::diagram).string();
    double total = 0;
    for (auto _ : state)
        total += secondsOf({program}, request.dump());
    if (nodeSeconds > 0) state.counters["ratio"] = total / double(state.iterations()) / nodeSeconds;
}

void twoShapes(benchmark::State& state) {
    diagramRun(state, {{"source", "a -> b"}});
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
BENCHMARK(sixtyShapesFitted)->Unit(benchmark::kMillisecond)->Iterations(2);
