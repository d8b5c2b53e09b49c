// Saving a terminal's parser and screen: the parser in the middle of a long OSC string (its
// collected bytes travel in the checkpoint) and a full screen of coloured text with scrollback.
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

BENCHMARK(parserInsideLongString)->Arg(4096)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(screenWithScrollback)->Unit(benchmark::kMillisecond);

}  // namespace
