// Reading a full scrollback back: a search for a term that is not there (every row read, as a
// search that misses does), and a link lookup under a position in the middle of a logical line
// that runs through the whole scrollback (the lookup reads only the rows around it).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corvane/termloom/search.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

using namespace corvane::termloom;

constexpr int kCols = 120;
constexpr int kRows = 40;

struct DiscardingDelegate : TerminalDelegate {
    void send(Terminal&, corvane::ByteView) override {}
};

// A terminal whose scrollback holds `lines` rows of compiler-style output.
std::unique_ptr<Terminal> filledTerminal(std::int64_t lines, const std::string& row,
                                         const char* separator) {
    TerminalOptions options;
    options.cols = kCols;
    options.rows = kRows;
    options.scrollback = lines;
    auto terminal = std::make_unique<Terminal>(std::make_shared<DiscardingDelegate>(), options);
    std::string chunk;
    for (std::int64_t i = 0; i < lines + kRows; ++i) {
        chunk += row;
        chunk += separator;
    }
    terminal->feed(chunk);
    return terminal;
}

void BM_SearchThatMisses(benchmark::State& state, SearchOptions options) {
    auto terminal =
        filledTerminal(state.range(0),
                       "src/engine/terminal_print.cpp:118:9: warning: unused variable 'x'", "\r\n");
    SearchService search(*terminal);
    const std::string term = options.regex ? "fatal [a-z]+ error" : "fatal error";
    for (auto _ : state) {
        search.invalidate();  // every iteration reads the rows again, not the line cache
        benchmark::DoNotOptimize(search.findNext(term, options));
    }
    state.SetItemsProcessed(state.iterations() * terminal->buffer().lines().count());
}
BENCHMARK_CAPTURE(BM_SearchThatMisses, plain, SearchOptions{})->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(BM_SearchThatMisses, wholeWord, SearchOptions{.wholeWord = true})->Arg(10000);
BENCHMARK_CAPTURE(BM_SearchThatMisses, regex, SearchOptions{.regex = true})->Arg(10000);

// One logical line through 10,000 soft-wrapped rows that the path pattern matches everywhere.
void BM_ImplicitLinkOnAVeryLongLine(benchmark::State& state) {
    std::string row;
    while (row.size() < kCols)
        row += "a.b/";
    row.resize(kCols);
    auto terminal = filledTerminal(10000, row, "");
    const std::int64_t middle = terminal->buffer().lines().count() / 2;
    for (auto _ : state)
        benchmark::DoNotOptimize(terminal->linkMatch(LinkLookupLocation::buffer({60, middle}),
                                                     LinkLookupMode::explicitAndImplicit));
}
BENCHMARK(BM_ImplicitLinkOnAVeryLongLine)->Unit(benchmark::kMicrosecond);

}  // namespace
