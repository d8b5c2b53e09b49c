// The conversion of a D2 drawing's SVG into a PDF, as the service makes it: rsvg-convert on the SVG
// rewritten for conversion (drawing_svg.hpp) under the service's address-space limit, beside
// rsvg-convert on D2's own SVG with no limit, in the same run. The drawing is the 200-shape
// source `n{i} -> n{(i*7+3)%200}`. Each run reports its time and the child's peak resident size
// ("peak_MiB"); the service's rows report their time and peak over plain rsvg-convert's.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/service/diagram_renderer.hpp"
#include "corvane/service/drawing_svg.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Converted {
    double seconds = 0;
    double peakMiB = 0;
};
Converted plain;

// D2's SVG of the 200-shape diagram, drawn once by the diagram program.
const std::string& drawnSvg() {
    static const std::string svg = [] {
        std::string source;
        for (int i = 0; i < 200; ++i)
            source += "n" + std::to_string(i) + " -> n" + std::to_string((i * 7 + 3) % 200) + "\n";
        corvane::process::RunOptions options;
        options.input = nlohmann::json{{"source", source}}.dump();
        options.timeout = std::chrono::seconds(120);
        options.maxOutputBytes = 64 << 20;
        const auto result = corvane::process::run(
            {corvane::programs::programPath(corvane::programs::Program::diagram).string()},
            options);
        return nlohmann::json::parse(result.output).at("svg").get<std::string>();
    }();
    return svg;
}

// rsvg-convert from `svg` to a PDF in `folder`, with the service's arguments (the SVG from a file
// rather than standard input); with `limit`, under that address-space limit.
Converted convert(const std::string& svg, const fs::path& folder, std::optional<rlim_t> limit) {
    const fs::path input = folder / "drawing.svg";
    const fs::path output = folder / "drawing.pdf";
    std::ofstream(input, std::ios::binary) << svg;
    std::vector<std::string> arguments = {
        "/usr/bin/rsvg-convert", "--format=pdf", "--dpi-x=72", "--dpi-y=72", "--output",
        output.string(),         input.string()};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("rsvg-convert did not start");
    if (limit) {
        const rlimit space{*limit, *limit};
        ::prlimit(pid, RLIMIT_AS, &space, nullptr);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Converted converted{
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
        double(usage.ru_maxrss) / 1024};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("rsvg-convert failed");
    return converted;
}

void report(benchmark::State& state, const Converted& converted) {
    state.counters["peak_MiB"] = converted.peakMiB;
    state.counters["seconds"] = converted.seconds;
    if (plain.seconds > 0 && &converted != &plain) {
        state.counters["time_ratio"] = converted.seconds / plain.seconds;
        state.counters["peak_ratio"] = converted.peakMiB / plain.peakMiB;
    }
}

void plainRsvgConvert(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / "bench-conversion-plain";
    fs::create_directories(folder);
    const std::string& svg = drawnSvg();
    for (auto _ : state)
        plain = convert(svg, folder, std::nullopt);
    report(state, plain);
    fs::remove_all(folder);
}

void serviceConversion(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / "bench-conversion-service";
    fs::create_directories(folder);
    Converted converted;
    for (auto _ : state) {
        // The rewriting is part of the service's conversion.
        const auto start = std::chrono::steady_clock::now();
        const std::string svg = corvane::service::svgForConversion(drawnSvg());
        const double rewriting =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        converted = convert(svg, folder, corvane::service::DiagramRenderer::conversionAddressSpace);
        converted.seconds += rewriting;
    }
    report(state, converted);
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(plainRsvgConvert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(serviceConversion)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
