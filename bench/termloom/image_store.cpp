// Storing 100,000 one-pixel Kitty images, 34,464 past the store's count limit, so that every one
// of the last stores evicts the least recently used image: the time of each block of 10,000
// stores beside the first block's, which is the reference (no eviction there). "ratio" is the
// last block's time ÷ the first's; a store whose cost grows with the count shows above 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;
using Clock = std::chrono::steady_clock;

constexpr int imageCount = 100'000;
constexpr int blockSize = 10'000;

struct QuietDelegate : TerminalDelegate {
    void send(Terminal&, ByteView) override {}
};

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_StoreOnePixelImages(benchmark::State& state) {
    // One block's stream per block, made before the clock runs: transmit-only, quiet, under
    // fresh ids.
    std::vector<std::string> blocks;
    for (int first = 1; first <= imageCount; first += blockSize) {
        std::string block;
        for (int id = first; id < first + blockSize; ++id)
            block += "\x1b_Ga=t,q=2,f=32,s=1,v=1,i=" + std::to_string(id) + ";AAAAAA==\x1b\\";
        blocks.push_back(std::move(block));
    }
    auto delegate = std::make_shared<QuietDelegate>();
    std::vector<double> firstBlock;
    std::vector<double> lastBlock;
    std::vector<double> total;
    for (auto _ : state) {
        Terminal terminal(delegate, TerminalOptions{});
        std::vector<double> times;
        for (const std::string& block : blocks) {
            const auto start = Clock::now();
            terminal.feed(std::string_view(block));
            times.push_back(seconds(start));
        }
        const auto& images = terminal.kittyGraphicsState.imagesById;
        if (images.size() != KittyGraphicsState::maxImages || !images.contains(imageCount) ||
            images.contains(imageCount - KittyGraphicsState::maxImages)) {
            state.SkipWithError("the store did not keep the newest images");
            return;
        }
        firstBlock.push_back(times.front());
        lastBlock.push_back(times.back());
        double sum = 0;
        for (double t : times)
            sum += t;
        total.push_back(sum);
    }
    state.counters["first10kMs"] = median(firstBlock) * 1e3;
    state.counters["last10kMs"] = median(lastBlock) * 1e3;
    state.counters["allS"] = median(total);
    state.counters["ratio"] = median(lastBlock) / median(firstBlock);
}
BENCHMARK(BM_StoreOnePixelImages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
