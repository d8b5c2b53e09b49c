// The client rules on their heavier inputs: the window occlusion test with 8 and 64 overlays,
// the pointer prediction with 64 pending movements, and building the keyboard map of the "us"
// layout beside compiling its keymap alone (the reference: the map's 512 translations are the
// difference). The map benchmark's ratio counter is its time over the compile's in this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "corvane/core/keyboard_layout_map.hpp"
#include "corvane/core/pointer_policy.hpp"
#include "corvane/core/screen_pacing_policy.hpp"

namespace {

namespace core = corvane::core;
using corvane::geometry::Rect;

// Overlays in a grid of columns that together cover the window, so every overlay is used.
std::vector<Rect> coveringOverlays(int count) {
    std::vector<Rect> overlays;
    const double width = 1920.0 / count;
    for (int i = 0; i < count; ++i)
        overlays.emplace_back(i * width, 0, width, 1080);
    return overlays;
}

void occlusion(benchmark::State& state) {
    const Rect window(0, 0, 1920, 1080);
    const auto overlays = coveringOverlays(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(core::WindowCaptureOcclusionPolicy::isCovered(window, overlays));
}
BENCHMARK(occlusion)->Arg(8)->Arg(64);

void prediction(benchmark::State& state) {
    core::RemotePointerPredictionQueue queue({0.5, 0.5});
    for (std::uint64_t i = 0; i < 64; ++i)
        queue.updatePending(i, {(i % 2 ? 0.01 : -0.01), 0.005});
    for (auto _ : state)
        benchmark::DoNotOptimize(queue.predictedPosition());
}
BENCHMARK(prediction);

double keymapCompileSeconds = 0;

void keymapCompile(benchmark::State& state) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            core::XkbKeyboardInputSources::compiledKeymap("pc105", "us", "", ""));
    keymapCompileSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
}
BENCHMARK(keymapCompile);

void keyboardMapBuild(benchmark::State& state) {
    const std::string keymap =
        core::XkbKeyboardInputSources::compiledKeymap("pc105", "us", "", "").value();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(core::KeyboardLayoutMap::make(keymap, "us"));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    if (keymapCompileSeconds > 0) state.counters["ratio"] = seconds / keymapCompileSeconds;
}
BENCHMARK(keyboardMapBuild);

}  // namespace
