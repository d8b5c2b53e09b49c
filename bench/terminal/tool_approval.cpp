// Approving a tool reads and hashes its file twice through one descriptor. This times approving
// Claude Code's program (a few hundred megabytes) beside sha256sum reading the same file once, in
// the same run; the counters give both times and their ratio (approval / sha256sum, about 2 when
// hashing runs as fast as sha256sum's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "corvane/platform/process.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::terminal::TerminalToolPreparation;

constexpr const char* claudeProgram =
    "/usr/local/lib/corvane-agent-clis/node_modules/@anthropic-ai/claude-code-linux-x64/claude";

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void approveBesideSha256sum(benchmark::State& state) {
    if (!std::filesystem::is_regular_file(claudeProgram)) {
        state.SkipWithError("Claude Code's program is not installed");
        return;
    }
    double approving = 0;
    double reference = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(TerminalToolPreparation::approve(claudeProgram));
        const auto approved = Clock::now();
        corvane::process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        options.timeout = std::chrono::minutes(2);
        const auto result = corvane::process::run({"/usr/bin/sha256sum", claudeProgram}, options);
        if (!result.status.succeeded()) std::abort();
        const auto summed = Clock::now();
        approving += seconds(approved - start);
        reference += seconds(summed - approved);
        state.SetIterationTime(seconds(approved - start));
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["approve_s"] = approving / runs;
    state.counters["sha256sum_s"] = reference / runs;
    state.counters["ratio"] = approving / reference;
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(claudeProgram)) / 1e6;
}

}  // namespace

BENCHMARK(approveBesideSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
