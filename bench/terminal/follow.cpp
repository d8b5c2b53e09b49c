// The follow stream's costs: framing a record of output events (and the plain property list
// alone, its reference), rebuilding the scroll-back index over 26,214 rows of 80 columns, and a
// full repair of a device that shares only the oldest block, with the process's peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/platform/plist_records.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/history_index.hpp"

namespace {

using namespace corvane::terminal;

// The two history benchmarks pass this to benchEmulator, but their rows counter reports the
// emulator's own historyRowCount.
constexpr std::int64_t benchHistoryRows = 26'214;

// Builds 200 events at positions 1 to 200, each a short coloured command line with its own target
// number. The encode, plain and decode benchmarks all start from this record, so their times
// compare.
TerminalFollowRecord outputRecord() {
    TerminalFollowRecord record;
    record.targetEpoch = "epoch";
    record.targetPosition = 1;
    std::vector<TerminalEvent> events;
    for (std::uint64_t i = 0; i < 200; ++i) {
        TerminalEvent event;
        event.position = i + 1;
        std::string text =
            "\x1b[32m$\x1b[m make -j8 target_" + std::to_string(i) + " && ./run --verbose\r\n";
        event.data = corvane::toBytes(text);
        events.push_back(event);
    }
    record.events = events;
    return record;
}

// An emulator holding `rows` scroll-back rows of 80 columns.
std::unique_ptr<TerminalEmulator> benchEmulator(std::int64_t rows) {
    auto emulator = std::make_unique<TerminalEmulator>(TerminalSize{80, 24});
    std::string output;
    for (std::int64_t i = 0; i < rows + 23; ++i) {
        std::string line = "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[m ";
        // Seven bytes are added at a time, so a line can pass 90 and is then cut back. For i = 0
        // the prefix is 10 bytes, twelve words make 94, and the cut leaves 90, escape sequences
        // counted.
        while (line.size() < 90)
            line += "output ";
        line.resize(90);
        output += line + "\r\n";
        // Each line adds 92 bytes with its line ending, so a batch goes out after 653 lines, at
        // 60,076 bytes. The next event takes the emulator's position plus one.
        if (output.size() > 60'000) {
            emulator->apply({emulator->position() + 1, TerminalEvent::Kind::output,
                             corvane::toBytes(output), std::nullopt, std::nullopt});
            output.clear();
        }
    }
    // Sends the lines left below the threshold; without this the newest rows would be missing.
    emulator->apply({emulator->position() + 1, TerminalEvent::Kind::output,
                     corvane::toBytes(output), std::nullopt, std::nullopt});
    return emulator;
}

void FollowFrameEncode(benchmark::State& state) {
    TerminalFollowRecord record = outputRecord();
    std::size_t bytes = 0;
    for (auto _ : state) {
        corvane::Bytes frame = TerminalFollowCodec::encode(record);
        bytes = frame.size();
        benchmark::DoNotOptimize(frame);
    }
    state.counters["frameBytes"] = static_cast<double>(bytes);
}
BENCHMARK(FollowFrameEncode);

void FollowPlainPropertyList(benchmark::State& state) {
    TerminalFollowRecord record = outputRecord();
    for (auto _ : state)
        benchmark::DoNotOptimize(corvane::plist::encodeRecord(record));
}
BENCHMARK(FollowPlainPropertyList);

// The frame is encoded once before the loop, so only decoding is timed.
void FollowFrameDecode(benchmark::State& state) {
    corvane::Bytes frame = TerminalFollowCodec::encode(outputRecord());
    for (auto _ : state)
        benchmark::DoNotOptimize(TerminalFollowCodec::decode(frame));
}
BENCHMARK(FollowFrameDecode);

// Every iteration builds a new index from the same emulator, which is filled outside the timing.
void HistoryIndexRebuild(benchmark::State& state) {
    auto emulator = benchEmulator(benchHistoryRows);
    for (auto _ : state)
        benchmark::DoNotOptimize(HistoryIndex(*emulator, "epoch"));
    state.counters["rows"] = static_cast<double>(emulator->historyRowCount());
}
BENCHMARK(HistoryIndexRebuild)->Unit(benchmark::kMillisecond);

void HistoryFullRepair(benchmark::State& state) {
    auto emulator = benchEmulator(benchHistoryRows);
    HistoryIndex index(*emulator, "epoch");
    // Packs a single hash as the device's tail; front() needs the index to hold at least one
    // block.
    corvane::Bytes tail = TerminalHistoryBlocks::pack({index.blocks.front().hash});
    // Read after the emulator and index exist, so their memory is already in the baseline.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::size_t payloadBytes = 0;
    for (auto _ : state) {
        HistoryRepair repair = repairRecords(*emulator, "epoch", tail, &index);
        // Reset on each pass, so the counter gives the bytes of one repair and not the sum of
        // three.
        payloadBytes = 0;
        for (const auto& payload : repair.payloads)
            payloadBytes += payload.size();
        benchmark::DoNotOptimize(repair);
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    state.counters["rows"] = static_cast<double>(emulator->historyRowCount());
    state.counters["payloadBytes"] = static_cast<double>(payloadBytes);
    state.counters["peakRssKiB"] = static_cast<double>(after.ru_maxrss);
    // ru_maxrss is a high-water mark for the whole process, in KiB on Linux. The growth is
    // therefore zero when the repairs stay below a peak reached earlier, even one left by a
    // previous benchmark.
    state.counters["peakGrowthKiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss);
}
BENCHMARK(HistoryFullRepair)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
