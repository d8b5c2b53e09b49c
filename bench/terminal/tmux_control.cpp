// The tmux control-mode parser on a stream of "%output" lines (escaped terminal output, in 64 KiB
// chunks as the control client reads them), beside a bare split of the same chunks into lines
// with memchr. The counters give both rates in MB/s and the ratio of parse to split time.
#include <corvane/terminal/tmux_control_parser.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace {

using corvane::ByteView;
using corvane::terminal::TmuxControlParser;
using Clock = std::chrono::steady_clock;

// About 16 MiB of output lines as tmux writes them: printable text with escaped controls.
std::string outputLines() {
    const std::string value =
        "\\033[1;32mcompiling\\033[0m src/terminal/tmux_control.cpp "
        "[ 42%] Building CXX object\\015\\012";
    std::string line = "%output %1 ";
    for (int i = 0; i < 8; ++i)
        line += value;
    line += "\n";
    std::string stream;
    while (stream.size() < 16 * 1024 * 1024)
        stream += line;
    return stream;
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void parseBesideLineSplit(benchmark::State& state) {
    const std::string stream = outputLines();
    const ByteView bytes = corvane::asBytes(stream);
    constexpr std::size_t chunkBytes = 64 * 1024;
    double parseTime = 0, splitTime = 0;
    for (auto _ : state) {
        TmuxControlParser parser;
        auto start = Clock::now();
        for (std::size_t at = 0; at < bytes.size(); at += chunkBytes)
            benchmark::DoNotOptimize(
                parser.feed(bytes.subspan(at, std::min(chunkBytes, bytes.size() - at))));
        const double elapsed = seconds(Clock::now() - start);
        parseTime += elapsed;
        state.SetIterationTime(elapsed);

        start = Clock::now();
        std::size_t lines = 0;
        const char* cursor = stream.data();
        const char* end = stream.data() + stream.size();
        while (const void* found =
                   std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor))) {
            cursor = static_cast<const char*>(found) + 1;
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
        splitTime += seconds(Clock::now() - start);
    }
    const double total =
        static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
    state.counters["parse_MBps"] = total / parseTime / 1e6;
    state.counters["split_MBps"] = total / splitTime / 1e6;
    state.counters["parse_over_split"] = parseTime / splitTime;
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(parseBesideLineSplit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
