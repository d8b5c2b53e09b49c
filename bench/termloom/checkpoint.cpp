// Saving a terminal's parser and screen: the parser in the middle of a long OSC string (its
// collected bytes travel in the checkpoint) and a full screen of coloured text with scrollback.
// Whole terminals: a checkpoint and its restore at 80 by 24 with 26,214 coloured history rows,
// and a full checkpoint composed from a working state and 26,214 saved rows. No other engine
// here saves its state, so these report time and size without a reference.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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

constexpr int historyRows = 26'214;

// 80 by 24 with 26,214 rows of history, every row in several colours.
std::unique_ptr<Terminal> makeColouredTerminal(
    const std::shared_ptr<DiscardingDelegate>& delegate) {
    corvane::termloom::TerminalOptions options;
    options.cols = 80;
    options.rows = 24;
    options.scrollback = historyRows;
    auto terminal = std::make_unique<Terminal>(delegate, options);
    std::string text;
    for (int line = 0; line < historyRows + 24; ++line)
        text += "\x1b[3" + std::to_string(line % 8) + "mline " + std::to_string(line) +
                " \x1b[1;4" + std::to_string((line + 3) % 8) + "mbold\x1b[0m \x1b[38;2;" +
                std::to_string(line % 256) + ";40;90m" + std::string(60, 'x') + "\x1b[0m\r\n";
    terminal->feed(text);
    return terminal;
}

void terminalCheckpoint(benchmark::State& state) {
    auto delegate = std::make_shared<DiscardingDelegate>();
    auto terminal = makeColouredTerminal(delegate);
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
    const auto saved = makeColouredTerminal(delegate)->checkpoint();
    Terminal target(delegate, corvane::termloom::TerminalOptions{});
    for (auto _ : state) {
        target.restoreCheckpoint(saved);
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(saved.size());
}

void composeFromHistoryRows(benchmark::State& state) {
    auto delegate = std::make_shared<DiscardingDelegate>();
    auto terminal = makeColouredTerminal(delegate);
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

BENCHMARK(terminalCheckpoint)->Unit(benchmark::kMillisecond);
BENCHMARK(terminalRestore)->Unit(benchmark::kMillisecond);
BENCHMARK(composeFromHistoryRows)->Unit(benchmark::kMillisecond);
BENCHMARK(parserInsideLongString)->Arg(4096)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(screenWithScrollback)->Unit(benchmark::kMillisecond);

}  // namespace
