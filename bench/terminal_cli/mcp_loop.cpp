// "ping" requests through the whole MCP server loop (reading standard input in chunks, framing,
// the JSON-RPC checks, the reply written to standard output) beside a plain memchr split of the
// same input into lines, in the same run. Each reports lines per second; the loop's counter
// "ratio" is its time over the split's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "corvane/terminal-cli/mcp.hpp"

namespace {

constexpr int linesPerRun = 10000;
double splitSeconds = 0;

const std::string& input() {
    static const std::string text = [] {
        std::string out;
        for (int i = 0; i < linesPerRun; ++i)
            out += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                   R"(,"method":"ping"})"
                   "\n";
        return out;
    }();
    return text;
}

void MemchrSplit(benchmark::State& state) {
    const std::string& text = input();
    const auto start = std::chrono::steady_clock::now();
    std::size_t iterations = 0;
    for (auto _ : state) {
        std::size_t lines = 0;
        for (const char* at = text.data();
             const void* end = std::memchr(at, '\n', text.data() + text.size() - at);
             at = static_cast<const char*>(end) + 1)
            ++lines;
        benchmark::DoNotOptimize(lines);
        ++iterations;
    }
    splitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(iterations);
    state.SetItemsProcessed(static_cast<std::int64_t>(iterations) * linesPerRun);
}
BENCHMARK(MemchrSplit);

void ServerLoop(benchmark::State& state) {
    // Standard input becomes a memory file of the lines, rewound for each run; standard output
    // goes to /dev/null.
    const int file = ::memfd_create("mcp-input", 0);
    const std::string& text = input();
    if (file < 0 || ::write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("no memory file");
        return;
    }
    const int savedInput = ::dup(0);
    const int savedOutput = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(file, 0);
    ::dup2(null, 1);
    const auto start = std::chrono::steady_clock::now();
    std::size_t iterations = 0;
    for (auto _ : state) {
        ::lseek(0, 0, SEEK_SET);
        corvane::terminal_cli::runMCPServer();
        ++iterations;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(iterations);
    ::dup2(savedInput, 0);
    ::dup2(savedOutput, 1);
    ::close(savedInput);
    ::close(savedOutput);
    ::close(null);
    ::close(file);
    state.SetItemsProcessed(static_cast<std::int64_t>(iterations) * linesPerRun);
    if (splitSeconds > 0) state.counters["ratio"] = seconds / splitSeconds;
}
BENCHMARK(ServerLoop);

}  // namespace
