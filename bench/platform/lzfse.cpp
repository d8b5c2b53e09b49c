// LZFSE encoding and decoding in MB/s of uncompressed bytes, beside zlib at level 6 on the same
// inputs: terminal output (prompts, coloured listings, build lines, progress bars), zeros and
// random bytes, a frame's length of terminal output, and sets of item-sized prose and terminal
// output as the agent history index stores them. Each reports the compression ratio (input
// bytes per stream byte), and each LZFSE row how many times faster than zlib it ran, zlib timed on
// the same input just before it. Every LZFSE stream is decoded and compared once before it is
// timed.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "corvane/platform/lzfse.hpp"
#include "corvane/platform/process.hpp"

namespace {

constexpr std::size_t kInputBytes = 4 << 20;
constexpr std::size_t kFrameBytes = 600;

corvane::Bytes terminalOutput(std::size_t bytes = kInputBytes, std::uint32_t seed = 42) {
    std::mt19937 generator(seed);
    const std::vector<std::string> words = {"src",     "build",  "main.cpp",    "README.md",
                                            "warning", "error",  "Makefile",    "libcorvane.a",
                                            "tests",   "config", "node_modules"};
    auto word = [&] { return words[generator() % words.size()]; };
    std::string text;
    while (text.size() < bytes) {
        switch (generator() % 4) {
            case 0:
                text +=
                    "\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/work/" + word() + "\x1b[0m$ ls -la\r\n";
                break;
            case 1:
                text += "-rw-r--r--  1 user staff " + std::to_string(generator() % 100000) +
                        " Dec 17 04:" + std::to_string(10 + generator() % 50) + " \x1b[0;36m" +
                        word() + "\x1b[0m\r\n";
                break;
            case 2:
                text += "[" + std::to_string(generator() % 100) + "%] Building CXX object " +
                        word() + "/" + word() + ".o\r\n";
                break;
            default:
                text += "\r\x1b[K" + std::string(generator() % 60, '#') + " " +
                        std::to_string(generator() % 1000) + " KiB/s";
                break;
        }
    }
    text.resize(bytes);
    return corvane::toBytes(text);
}

// Prose of an agent's conversation: sentences of common words, the few most common ones far more
// often, with file names, code spans and list items among them.
corvane::Bytes prose(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 generator(seed);
    const std::vector<std::string> words = {
        "the",     "to",       "and",     "a",       "of",      "is",       "in",      "it",
        "that",    "this",     "for",     "you",     "with",    "I",        "be",      "on",
        "can",     "not",      "we",      "file",    "test",    "function", "should",  "will",
        "when",    "then",     "error",   "change",  "code",    "now",      "let",     "me",
        "check",   "which",    "from",    "value",   "if",      "each",     "so",      "are",
        "run",     "build",    "returns", "because", "but",     "the",      "output",  "line",
        "add",     "instead",  "look",    "there",   "issue",   "fix",      "update",  "read",
        "call",    "case",     "still",   "new",     "first",   "passes",   "fails",   "branch",
        "commit",  "before",   "after",   "into",    "make",    "sure",     "here",    "what",
        "how",     "only",     "also",    "works",   "missing", "config",   "request", "handler",
        "session", "terminal", "history", "index",   "query",   "result",   "string",  "buffer",
        "limit",   "size",     "bytes",   "parser",  "stream",  "thread",   "lock",    "timeout",
        "retry",   "socket",   "server",  "client",  "option",  "flag",     "default", "argument",
        "module"};
    const std::vector<std::string> names = {"`src/main.cpp`", "`parseHeader()`", "`README.md`",
                                            "`--verbose`",    "`std::vector`",   "`npm test`",
                                            "`config.json`",  "`nullptr`"};
    auto word = [&] {
        // Of two draws the smaller: early words come up far more often.
        const std::size_t a = generator() % words.size();
        const std::size_t b = generator() % words.size();
        return words[std::min(a, b)];
    };
    std::string text;
    while (text.size() < bytes) {
        if (generator() % 6 == 0) text += "\n- ";
        const std::size_t length = 6 + generator() % 14;
        for (std::size_t i = 0; i < length; ++i) {
            std::string next = generator() % 12 == 0 ? names[generator() % names.size()] : word();
            if (i == 0) next[0] = char(std::toupper(static_cast<unsigned char>(next[0])));
            text += next;
            text += i + 1 == length ? (generator() % 5 == 0 ? ":\n" : ". ") : " ";
        }
    }
    text.resize(bytes);
    return corvane::toBytes(text);
}

corvane::Bytes randomBytes() {
    std::mt19937 generator(7);
    corvane::Bytes bytes(kInputBytes);
    for (auto& b : bytes)
        b = std::uint8_t(generator());
    return bytes;
}

const corvane::Bytes& input(int which) {
    static const std::vector<corvane::Bytes> inputs = [] {
        std::vector<corvane::Bytes> made = {terminalOutput(), corvane::Bytes(kInputBytes, 0),
                                            randomBytes()};
        // The start of the terminal output, as long as the follow frame of one typed key.
        made.emplace_back(made[0].begin(), made[0].begin() + kFrameBytes);
        return made;
    }();
    return inputs[std::size_t(which)];
}

// Item-sized inputs, as the agent history index compresses one per item: many different ones
// of each shape, all encoded in every iteration, so that no row runs on one input held in cache.
struct ItemShape {
    std::size_t bytes;
    bool terminal;  // terminal output, else prose
};
constexpr std::array<ItemShape, 5> kItemShapes = {{
    {300, false},   // a prompt
    {1500, false},  // an answer
    {4000, true},   // a tool's output
    {8192, false},  // a long answer's piece
    {8192, true},   // a long tool output's piece
}};
constexpr std::size_t kItemsPerShape = 128;

const std::vector<corvane::Bytes>& items(int shape) {
    static const std::vector<std::vector<corvane::Bytes>> made = [] {
        std::vector<std::vector<corvane::Bytes>> all;
        for (const ItemShape& s : kItemShapes) {
            std::vector<corvane::Bytes>& set = all.emplace_back();
            for (std::uint32_t seed = 1; seed <= kItemsPerShape; ++seed)
                set.push_back(s.terminal ? terminalOutput(s.bytes, seed) : prose(s.bytes, seed));
        }
        return all;
    }();
    return made[std::size_t(shape)];
}

std::size_t totalBytes(const std::vector<corvane::Bytes>& set) {
    std::size_t total = 0;
    for (const corvane::Bytes& b : set)
        total += b.size();
    return total;
}

corvane::Bytes zlibEncode(const corvane::Bytes& in) {
    uLongf size = compressBound(in.size());
    corvane::Bytes out(size);
    if (compress2(out.data(), &size, in.data(), in.size(), 6) != Z_OK) std::abort();
    out.resize(size);
    return out;
}

void report(benchmark::State& state, std::size_t inputBytes, std::size_t streamBytes) {
    state.SetBytesProcessed(std::int64_t(state.iterations() * inputBytes));
    state.counters["ratio"] = double(inputBytes) / double(streamBytes);
}

// Mean seconds per call of `work` over a few calls.
template <typename Work>
double secondsPerCall(Work work, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Times the benchmark's loop and prints how many times faster than zlib's `reference` one
// call of it runs, both measured in this run.
template <typename Work>
void timeAgainstZlib(benchmark::State& state, double referenceSeconds, Work work) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        work();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["times_zlib6"] = referenceSeconds * double(state.iterations()) / seconds;
}

// The stream of `in`, checked by the decoder, which refuses anything the format does not allow.
corvane::Bytes checkedLzfseEncode(const corvane::Bytes& in) {
    corvane::Bytes stream = corvane::lzfse::encode(in);
    if (corvane::lzfse::decode(stream, in.size()) != in) std::abort();
    return stream;
}

void lzfseEncode(benchmark::State& state) {
    const corvane::Bytes& in = input(int(state.range(0)));
    const std::size_t streamBytes = checkedLzfseEncode(in).size();
    const double zlibSeconds = secondsPerCall([&] { benchmark::DoNotOptimize(zlibEncode(in)); }, 3);
    timeAgainstZlib(state, zlibSeconds, [&] {
        corvane::Bytes stream = corvane::lzfse::encode(in);
        benchmark::DoNotOptimize(stream.data());
    });
    report(state, in.size(), streamBytes);
}

void lzfseDecode(benchmark::State& state) {
    const corvane::Bytes& in = input(int(state.range(0)));
    const corvane::Bytes stream = checkedLzfseEncode(in);
    const corvane::Bytes zlibStream = zlibEncode(in);
    const double zlibSeconds = secondsPerCall(
        [&] {
            corvane::Bytes out(in.size());
            uLongf size = out.size();
            if (uncompress(out.data(), &size, zlibStream.data(), zlibStream.size()) != Z_OK)
                std::abort();
            benchmark::DoNotOptimize(out.data());
        },
        10);
    timeAgainstZlib(state, zlibSeconds, [&] {
        corvane::Bytes out = corvane::lzfse::decode(stream, in.size());
        benchmark::DoNotOptimize(out.data());
    });
    report(state, in.size(), stream.size());
}

// Every item of a shape encoded once per iteration; the ratio is of all the items' bytes to all
// their streams' bytes.
void lzfseEncodeItems(benchmark::State& state) {
    const std::vector<corvane::Bytes>& set = items(int(state.range(0)));
    std::size_t streamBytes = 0;
    for (const corvane::Bytes& in : set)
        streamBytes += checkedLzfseEncode(in).size();
    const double zlibSeconds = secondsPerCall(
        [&] {
            for (const corvane::Bytes& in : set)
                benchmark::DoNotOptimize(zlibEncode(in));
        },
        3);
    timeAgainstZlib(state, zlibSeconds, [&] {
        for (const corvane::Bytes& in : set) {
            corvane::Bytes stream = corvane::lzfse::encode(in);
            benchmark::DoNotOptimize(stream.data());
        }
    });
    report(state, totalBytes(set), streamBytes);
}

void zlibEncode6Items(benchmark::State& state) {
    const std::vector<corvane::Bytes>& set = items(int(state.range(0)));
    std::size_t streamBytes = 0;
    for (auto _ : state) {
        streamBytes = 0;
        for (const corvane::Bytes& in : set) {
            corvane::Bytes stream = zlibEncode(in);
            streamBytes += stream.size();
            benchmark::DoNotOptimize(stream.data());
        }
    }
    report(state, totalBytes(set), streamBytes);
}

void zlibEncode6(benchmark::State& state) {
    const corvane::Bytes& in = input(int(state.range(0)));
    std::size_t streamBytes = 0;
    for (auto _ : state) {
        corvane::Bytes stream = zlibEncode(in);
        streamBytes = stream.size();
        benchmark::DoNotOptimize(stream.data());
    }
    report(state, in.size(), streamBytes);
}

void zlibDecode6(benchmark::State& state) {
    const corvane::Bytes& in = input(int(state.range(0)));
    const corvane::Bytes stream = zlibEncode(in);
    corvane::Bytes out(in.size());
    for (auto _ : state) {
        uLongf size = out.size();
        if (uncompress(out.data(), &size, stream.data(), stream.size()) != Z_OK) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    report(state, in.size(), stream.size());
}

// lzfse-tool encoding a 24 MiB terminal log through its standard input and output, as a person
// checks a stream by hand, beside the in-process encoder on the same bytes: `times_in_process` is
// the tool's time over the encoder's, both measured in this run.
void lzfseToolEncode(benchmark::State& state) {
    const corvane::Bytes log = terminalOutput(24 << 20);
    const double encoderSeconds =
        secondsPerCall([&] { benchmark::DoNotOptimize(corvane::lzfse::encode(log)); }, 3);
    corvane::process::RunOptions options;
    options.input = std::string(log.begin(), log.end());
    options.maxOutputBytes = corvane::lzfse::encodeBound(log.size());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const corvane::process::RunResult tool =
            corvane::process::run({CORVANE_LZFSE_TOOL, "-encode"}, options);
        if (!tool.status.succeeded() || tool.outputTruncated) std::abort();
        benchmark::DoNotOptimize(tool.output.data());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(std::int64_t(state.iterations() * log.size()));
    state.counters["times_in_process"] = seconds / double(state.iterations()) / encoderSeconds;
}

// Argument: 0 terminal output, 1 zeros, 2 random bytes.
BENCHMARK(lzfseEncode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(zlibEncode6)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(lzfseDecode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(zlibDecode6)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(lzfseEncode)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(zlibEncode6)->Arg(3)->Unit(benchmark::kMicrosecond);
// Argument: the item shape, 0 prompts of 300 bytes to 4 long tool outputs of 8 KiB.
BENCHMARK(lzfseEncodeItems)
    ->DenseRange(0, int(kItemShapes.size()) - 1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(zlibEncode6Items)
    ->DenseRange(0, int(kItemShapes.size()) - 1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(lzfseToolEncode)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
