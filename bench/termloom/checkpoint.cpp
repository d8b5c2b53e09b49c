// Saving a terminal's parser and screen: the parser in the middle of a long OSC string (its
// collected bytes travel in the checkpoint) and a full screen of coloured text with scrollback.
// Whole terminals at 80 by 24 with 1,000 and with 26,214 coloured history rows: the checkpoint
// (encode time, its size in the `bytes` counter), its restore into a terminal that has restored
// it before, the first restore in a new process (this program started again with
// --first-restore, the checkpoint on its standard input; the median of five, wall clock and CPU
// time in `cpu_ms`), and a full
// checkpoint composed from a working state and the saved rows. No other engine here saves its
// state, so these report time and size without a reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

using corvane::termloom::Terminal;

struct DiscardingDelegate : corvane::termloom::TerminalDelegate {
    void send(Terminal&, corvane::ByteView) override {}
};

std::unique_ptr<Terminal> makeTerminal(const std::shared_ptr<DiscardingDelegate>& delegate) {
    corvane::termloom::TerminalOptions options;
    options.cols = 120;
    options.rows = 40;
    options.scrollback = 1000;
    return std::make_unique<Terminal>(delegate, options);
}

void parserInsideLongString(benchmark::State& state) {
    auto delegate = std::make_shared<DiscardingDelegate>();
    auto terminal = makeTerminal(delegate);
    const auto pending = static_cast<std::size_t>(state.range(0));
    terminal->feed("\x1b]2;" + std::string(pending, 'A'));
    for (auto _ : state) {
        auto bytes = terminal->parser().checkpointState().toPropertyList();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pending));
}

void screenWithScrollback(benchmark::State& state) {
    auto delegate = std::make_shared<DiscardingDelegate>();
    auto terminal = makeTerminal(delegate);
    std::string text;
    for (int line = 0; line < 1040; ++line)
        text += "\x1b[3" + std::to_string(line % 8) + "mline " + std::to_string(line) +
                " \x1b[1mbold\x1b[0m " + std::string(90, 'x') + "\r\n";
    terminal->feed(text);
    for (auto _ : state) {
        auto saved = terminal->normalBuffer().checkpointState(0);
        benchmark::DoNotOptimize(saved.lines.data());
    }
}

constexpr std::int64_t fewHistoryRows = 1'000;
constexpr std::int64_t manyHistoryRows = 26'214;
constexpr int firstRestoreProcesses = 5;
constexpr std::string_view firstRestoreArgument = "--first-restore";

// 80 by 24 with `historyRows` rows of history, every row in several colours.
std::unique_ptr<Terminal> makeColouredTerminal(const std::shared_ptr<DiscardingDelegate>& delegate,
                                               std::int64_t historyRows) {
    corvane::termloom::TerminalOptions options;
    options.cols = 80;
    options.rows = 24;
    options.scrollback = historyRows;
    auto terminal = std::make_unique<Terminal>(delegate, options);
    std::string text;
    for (std::int64_t line = 0; line < historyRows + 24; ++line)
        text += "\x1b[3" + std::to_string(line % 8) + "mline " + std::to_string(line) +
                " \x1b[1;4" + std::to_string((line + 3) % 8) + "mbold\x1b[0m \x1b[38;2;" +
                std::to_string(line % 256) + ";40;90m" + std::string(60, 'x') + "\x1b[0m\r\n";
    terminal->feed(text);
    return terminal;
}

void terminalCheckpoint(benchmark::State& state) {
    auto delegate = std::make_shared<DiscardingDelegate>();
    auto terminal = makeColouredTerminal(delegate, state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto saved = terminal->checkpoint();
        bytes = saved.size();
        benchmark::DoNotOptimize(saved.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void terminalRestore(benchmark::State& state) {
    auto delegate = std::make_shared<DiscardingDelegate>();
    const auto saved = makeColouredTerminal(delegate, state.range(0))->checkpoint();
    Terminal target(delegate, corvane::termloom::TerminalOptions{});
    target.restoreCheckpoint(saved);
    for (auto _ : state) {
        target.restoreCheckpoint(saved);
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(saved.size());
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The child's side: restores the checkpoint on standard input once and prints the wall-clock
// and the CPU seconds it took.
int restoreOnceFromStandardInput() {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const corvane::Bytes saved = corvane::toBytes(text);
    auto delegate = std::make_shared<DiscardingDelegate>();
    Terminal target(delegate, corvane::termloom::TerminalOptions{});
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadSeconds();
    target.restoreCheckpoint(saved);
    const double cpu = threadSeconds() - cpuStart;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    std::printf("%.6f %.6f\n", wall.count(), cpu);
    return 0;
}

void terminalFirstRestoreInProcess(benchmark::State& state) {
    auto delegate = std::make_shared<DiscardingDelegate>();
    const auto saved = makeColouredTerminal(delegate, state.range(0))->checkpoint();
    corvane::process::RunOptions options;
    options.environment = corvane::process::currentEnvironment();
    options.input = std::string(saved.begin(), saved.end());
    options.timeout = std::chrono::minutes(2);
    std::vector<double> wall;
    std::vector<double> cpu;
    for (auto _ : state) {
        for (int i = 0; i < firstRestoreProcesses; ++i) {
            auto result = corvane::process::run(
                {"/proc/self/exe", std::string(firstRestoreArgument)}, options);
            double wallSeconds = 0;
            double cpuSeconds = 0;
            if (!result.status.succeeded() ||
                std::sscanf(result.output.c_str(), "%lf %lf", &wallSeconds, &cpuSeconds) != 2) {
                state.SkipWithError(
                    ("the restoring process failed: " + result.errorOutput).c_str());
                return;
            }
            wall.push_back(wallSeconds);
            cpu.push_back(cpuSeconds);
        }
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        state.SetIterationTime(wall[wall.size() / 2]);
    }
    state.counters["cpu_ms"] = cpu[cpu.size() / 2] * 1e3;
    state.counters["bytes"] = static_cast<double>(saved.size());
}

void composeFromHistoryRows(benchmark::State& state) {
    auto delegate = std::make_shared<DiscardingDelegate>();
    auto terminal = makeColouredTerminal(delegate, manyHistoryRows);
    const auto working = terminal->workingStateCheckpoint();
    const auto rows = terminal->historyRows();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto composed = Terminal::composeCheckpoint(working, rows);
        bytes = composed.size();
        benchmark::DoNotOptimize(composed.data());
    }
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(terminalCheckpoint)
    ->Arg(fewHistoryRows)
    ->Arg(manyHistoryRows)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(terminalRestore)
    ->Arg(fewHistoryRows)
    ->Arg(manyHistoryRows)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(terminalFirstRestoreInProcess)
    ->Arg(fewHistoryRows)
    ->Arg(manyHistoryRows)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(composeFromHistoryRows)->Unit(benchmark::kMillisecond);
BENCHMARK(parserInsideLongString)->Arg(4096)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(screenWithScrollback)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && argv[1] == firstRestoreArgument) return restoreOnceFromStandardInput();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
