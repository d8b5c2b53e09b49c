// Storing 100,000 one-pixel Kitty images, 34,464 past the store's count limit, so that every one
// of the last stores evicts an image: transmitted only, each shown through a virtual placement
// (U=1), each placed with a placement id, and each placed without one. The placements go through
// the engine's own strip layout, as a view lays them out, on a delegate with a cell size; the
// cursor stays (C=1), so placed strips pile up on one row as far as a row keeps them.
//
// The time of each block of 10,000 stores is taken; the first block is the reference (no
// eviction there). "lateRatio" is the time per image of images 60,001-100,000 over that of the
// first 10,000, "ratio" the last block's time over the first's: a store whose cost grows with
// the count or with the placements shows above 1. Counters are medians of the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvane/termloom/image_strips.hpp"
#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;
using Clock = std::chrono::steady_clock;

constexpr int imageCount = 100'000;
constexpr int blockSize = 10'000;
// The images from here on count as late: 60,001 to 100,000.
constexpr int lateFrom = 60'001;

enum class Placing { none, virtualPlacement, withId, withoutId };

// Lays placements out in strips of 10 × 20 pixel cells, as a view does, with bare strips.
struct StripDelegate : TerminalDelegate {
    struct Strip : KittyPlacementImage {};
    void send(Terminal&, ByteView) override {}
    std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override {
        return CellPixelSize{10, 20};
    }
    void createImageFromBitmap(Terminal& terminal, ByteView, int width, int height) override {
        const ImageStripGeometry geometry{10, 20, 800, 480, 1};
        const ImageStripRequests requests = bitmapStripRequests(terminal, width, geometry);
        const ImageStripSource source{static_cast<double>(width), static_cast<double>(height),
                                      std::pair<std::int64_t, std::int64_t>{width, height}};
        const ImageStripLayout layout = layoutImageStrips(
            source, requests.width, requests.height, requests.preserveAspectRatio, geometry, true);
        insertImageStrips(terminal, source, layout, geometry,
                          [](const ImageStripRequest&) { return std::make_shared<Strip>(); });
    }
};

std::string command(Placing placing, int id) {
    const std::string image = "q=2,f=32,s=1,v=1,i=" + std::to_string(id);
    switch (placing) {
        case Placing::none:
            return "\x1b_Ga=t," + image + ";AAAAAA==\x1b\\";
        case Placing::virtualPlacement:
            return "\x1b_Ga=T,U=1,c=1,r=1," + image + ";AAAAAA==\x1b\\";
        case Placing::withId:
            return "\x1b_Ga=T,C=1,p=1," + image + ";AAAAAA==\x1b\\";
        case Placing::withoutId:
            return "\x1b_Ga=T,C=1," + image + ";AAAAAA==\x1b\\";
    }
    return {};
}

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What the store must hold at the end. Placements past the record limit are refused, so where
// every image is placed, the first 65,536 keep their records and each later image, used by
// nothing, is the one evicted; otherwise the newest stay.
bool keptTheRightImages(Terminal& terminal, Placing placing) {
    const auto& state = terminal.kittyGraphicsState;
    const auto& images = state.imagesById;
    if (images.size() != KittyGraphicsState::maxImages) return false;
    if (placing == Placing::virtualPlacement || placing == Placing::withId)
        return images.contains(1) && !images.contains(imageCount) &&
               state.placementsByKey.size() == KittyGraphicsState::maxPlacements;
    return images.contains(imageCount) &&
           !images.contains(imageCount - static_cast<int>(KittyGraphicsState::maxImages));
}

void BM_StoreOnePixelImages(benchmark::State& state, Placing placing) {
    // One stream per block, made before the clock runs, under fresh ids.
    std::vector<std::string> blocks;
    for (int first = 1; first <= imageCount; first += blockSize) {
        std::string block;
        for (int id = first; id < first + blockSize; ++id)
            block += command(placing, id);
        blocks.push_back(std::move(block));
    }
    auto delegate = std::make_shared<StripDelegate>();
    std::vector<double> firstBlock;
    std::vector<double> lastBlock;
    std::vector<double> late;
    std::vector<double> total;
    for (auto _ : state) {
        Terminal terminal(delegate, TerminalOptions{});
        std::vector<double> times;
        for (const std::string& block : blocks) {
            const auto start = Clock::now();
            terminal.feed(std::string_view(block));
            times.push_back(seconds(start));
        }
        if (!keptTheRightImages(terminal, placing)) {
            state.SkipWithError("the store did not keep the images it should");
            return;
        }
        firstBlock.push_back(times.front());
        lastBlock.push_back(times.back());
        double lateSum = 0;
        for (std::size_t block = (lateFrom - 1) / blockSize; block < times.size(); ++block)
            lateSum += times[block];
        late.push_back(lateSum);
        double sum = 0;
        for (double t : times)
            sum += t;
        total.push_back(sum);
    }
    const double firstPerImage = median(firstBlock) / blockSize;
    const double latePerImage = median(late) / (imageCount - lateFrom + 1);
    state.counters["first10kMs"] = median(firstBlock) * 1e3;
    state.counters["last10kMs"] = median(lastBlock) * 1e3;
    state.counters["lateUsPerImage"] = latePerImage * 1e6;
    state.counters["allS"] = median(total);
    state.counters["ratio"] = median(lastBlock) / median(firstBlock);
    state.counters["lateRatio"] = latePerImage / firstPerImage;
}
BENCHMARK_CAPTURE(BM_StoreOnePixelImages, transmitOnly, Placing::none)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_StoreOnePixelImages, virtualPlacements, Placing::virtualPlacement)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_StoreOnePixelImages, placementsWithId, Placing::withId)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_StoreOnePixelImages, placementsWithoutId, Placing::withoutId)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
