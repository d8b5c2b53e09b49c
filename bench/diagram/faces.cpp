// One compile in the D2 package, in one Node process started before the clock: a 20-shape
// diagram of Latin-1 labels with its text measured by the whole faces (the reference) and by the
// faces cut to Latin-1, which the measurer gives such diagrams. "ratio_to_whole" is the cut
// compile's time over the whole one's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/diagram/measurer.hpp"
#include "corvane/diagram/measuring_faces.hpp"
#include "corvane/diagram/render.hpp"

namespace {

namespace diagram = corvane::diagram;
using Files = std::vector<std::pair<std::string, std::string>>;

double wholeSeconds = 0;

diagram::TextMeasurer& measurer() {
    static diagram::Deadline deadline{std::chrono::steady_clock::now() + std::chrono::hours(1)};
    static diagram::TextMeasurer started(diagram::driverPath(), deadline);
    return started;
}

Files twentyShapes() {
    std::string source;
    for (int i = 0; i < 20; ++i)
        source += "n" + std::to_string(i) + ": \"Stage " + std::to_string(i) + " état\"\n";
    for (int i = 0; i < 20; ++i)
        source += "n" + std::to_string(i) + " -> n" + std::to_string((i * 7 + 3) % 20) + "\n";
    return {{"index", source}};
}

double compileSeconds(benchmark::State& state, bool cut) {
    const Files files = twentyShapes();
    diagram::TextMeasurer& started = measurer();
    const diagram::FaceSet& faces = cut ? started.faces().forFiles(files) : started.faces().whole();
    if (cut && &faces == &started.faces().whole()) throw std::logic_error("the faces are whole");
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        diagram::Compiled compiled = started.compileWith(files, {}, faces);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!compiled.summary) throw std::runtime_error(compiled.error);
    }
    return total / double(state.iterations());
}

void wholeFaces(benchmark::State& state) {
    wholeSeconds = compileSeconds(state, false);
}

void cutFaces(benchmark::State& state) {
    const double seconds = compileSeconds(state, true);
    if (wholeSeconds > 0) state.counters["ratio_to_whole"] = seconds / wholeSeconds;
}

}  // namespace

BENCHMARK(wholeFaces)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(cutFaces)->Unit(benchmark::kMillisecond)->Iterations(5);
