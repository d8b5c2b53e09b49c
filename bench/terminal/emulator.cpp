// The host emulator's bounded checkpoint in its worst case: made at 40 columns (the 50,000-row
// cap), widened to 500 and filled with full rows, so the scrollback is halved several times
// before the checkpoint fits in 32 MiB. Reports the time, the halved scrollback, the bytes and the
// process's peak resident memory before and after the checkpoint, beside the literal halving
// that encodes the whole terminal at every step.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "corvane/terminal/emulator.hpp"

namespace {

using corvane::Bytes;
using corvane::terminal::TerminalEmulator;
using corvane::terminal::TerminalEvent;
using corvane::terminal::TerminalPolicy;
using corvane::terminal::TerminalSize;

double peakResidentMegabytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Made at 40 columns, widened to 500, with 50,000 full rows of history.
std::unique_ptr<TerminalEmulator> widenedFullHistory() {
    auto emulator = std::make_unique<TerminalEmulator>(TerminalSize{40, 24});
    std::uint64_t position = 0;
    emulator->apply({++position, TerminalEvent::Kind::resize, std::nullopt, TerminalSize{500, 24},
                     std::nullopt});
    std::string text;
    const auto chunk = static_cast<std::size_t>(TerminalPolicy::maximumOutputEventBytes);
    for (int row = 0; row < 50'024; ++row) {
        text += "\x1b[3" + std::to_string(row % 8) + "m" +
                std::string(500, static_cast<char>('a' + row % 26)) + "\r\n";
        if (text.size() >= chunk) {
            emulator->apply({++position, TerminalEvent::Kind::output,
                             Bytes(text.begin(), text.begin() + static_cast<long>(chunk)),
                             std::nullopt, std::nullopt});
            text.erase(0, chunk);
        }
    }
    emulator->apply({++position, TerminalEvent::Kind::output, Bytes(text.begin(), text.end()),
                     std::nullopt, std::nullopt});
    return emulator;
}

// The halving done literally, one whole encoding per step: the reference for the one above.
Bytes halvedOneStepAtATime(corvane::termloom::Terminal& terminal, std::size_t limit) {
    Bytes data = terminal.checkpoint();
    while (data.size() > limit && terminal.options().scrollback > 0) {
        terminal.changeScrollback(terminal.options().scrollback / 2);
        Bytes().swap(data);
        data = terminal.checkpoint();
    }
    return data;
}

template <bool literal>
void widenedFullHistoryCheckpoint(benchmark::State& state) {
    double checkpointBytes = 0;
    double scrollback = 0;
    double peakBeforeCheckpoint = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<TerminalEmulator> emulator = widenedFullHistory();
        peakBeforeCheckpoint = peakResidentMegabytes();
        state.ResumeTiming();

        const Bytes data =
            literal ? halvedOneStepAtATime(emulator->terminal(), TerminalPolicy::historyBytes)
                    : emulator->checkpoint(TerminalPolicy::historyBytes);
        checkpointBytes = static_cast<double>(data.size());
        scrollback = static_cast<double>(emulator->terminal().options().scrollback);
    }
    state.counters["checkpoint_bytes"] = checkpointBytes;
    state.counters["scrollback_after"] = scrollback;
    state.counters["peak_resident_MB"] = peakResidentMegabytes();
    state.counters["peak_before_checkpoint_MB"] = peakBeforeCheckpoint;
}
// Ours first: the peak resident memory only grows, so the reference's peak shows after it.
BENCHMARK(widenedFullHistoryCheckpoint<false>)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(widenedFullHistoryCheckpoint<true>)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
