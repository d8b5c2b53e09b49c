// Output bytes through the whole engine (parser, decoding, printing, scrolling), in MB/s.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corvane/termloom/terminal.hpp"

namespace {

using corvane::termloom::Terminal;

struct DiscardingDelegate : corvane::termloom::TerminalDelegate {
    void send(Terminal&, corvane::ByteView) override {}
};

void feed(benchmark::State& state, const std::string& chunk) {
    auto delegate = std::make_shared<DiscardingDelegate>();
    corvane::termloom::TerminalOptions options;
    options.cols = 120;
    options.rows = 40;
    options.scrollback = 1000;
    Terminal terminal(delegate, options);
    for (auto _ : state)
        terminal.feed(chunk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

std::string repeated(const std::string& line, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += line;
    return text;
}

void plainAscii(benchmark::State& state) {
    feed(state, repeated("src/module/file.cpp:120:7: compiling object files for the target\r\n",
                         64 * 1024));
}

void mixedUtf8(benchmark::State& state) {
    feed(state, repeated("naïve café 中文字符 e\xcc\x81 \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa done\r\n",
                         64 * 1024));
}

BENCHMARK(plainAscii);
BENCHMARK(mixedUtf8);

}  // namespace
