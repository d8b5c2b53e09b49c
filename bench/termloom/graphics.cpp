// Inline-image throughput beside references on the same input: an 8 MiB RGBA Kitty
// transmission fed in 4,096-byte chunks beside a bare base64 decode of its text; the placeholder
// decoder over a 200 × 60 screen of cells beside a plain scan of the same cells, with the
// allocations of a pass counted; and the Sixel decoder beside libsixel's sixel_decode_raw.
// Each pass times ours and the reference alternately; "ratio" is reference time ÷ ours.
#include <benchmark/benchmark.h>
#include <sixel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/kitty_placeholder.hpp"
#include "corvane/termloom/sixel.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

// Counts calls to the replaced operator new in the whole program, so only the difference between
// two readings means anything. BM_PlaceholderDecoder takes that difference around its decoding
// loop.
std::atomic<std::int64_t> allocations{0};

}  // namespace

// Replaces the global allocation function, so strings and vectors that use the standard allocator
// are counted too; direct malloc calls are not. Relaxed order is enough because the counter guards
// no other data.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace corvane;
using namespace corvane::termloom;
using Clock = std::chrono::steady_clock;

struct QuietDelegate : TerminalDelegate {
    void send(Terminal&, ByteView) override {}
};

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty; with
// an even count the upper middle value is taken, index 2 of four.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Both rates divide the same megabytes, so the size cancels out of the ratio: 2 ms for ours
// against 4 ms for the reference gives 2, and above 1 ours is faster.
void report(benchmark::State& state, std::vector<double>& ours, std::vector<double>& reference,
            double megabytes) {
    const double o = median(ours);
    const double r = median(reference);
    state.counters["oursMBps"] = megabytes / o;
    state.counters["referenceMBps"] = megabytes / r;
    state.counters["ratio"] = r / o;
}

void BM_KittyTransmission(benchmark::State& state) {
    constexpr int width = 2048;
    constexpr int height = 1024;  // 8 MiB of RGBA
    Bytes pixels(static_cast<std::size_t>(width) * height * 4);
    // The cast keeps the low eight bits. The second term shifts the pattern by one every 4,096
    // bytes, so successive blocks differ.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
    const std::string text = base64Encode(pixels);
    std::string stream;
    // A multiple of four, so every chunk but the last holds whole base64 groups. The 8,388,608
    // pixel bytes become 11,184,812 characters with padding: 2,730 full chunks and a last one of
    // 2,732.
    constexpr std::size_t chunk = 4096;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        const bool first = at == 0;
        // Using >= also marks a final chunk that is exactly full, so m=0 always ends the
        // transmission.
        const bool last = at + chunk >= text.size();
        stream += "\x1b_G";
        // Only the first chunk describes the image; the later ones continue it with the m key
        // alone. q=2 suppresses replies and a=t stores without displaying.
        if (first)
            stream += "a=t,q=2,i=1,f=32,s=" + std::to_string(width) +
                      ",v=" + std::to_string(height) + ",";
        stream += last ? "m=0;" : "m=1;";
        stream += text.substr(at, chunk);
        stream += "\x1b\\";
    }
    auto delegate = std::make_shared<QuietDelegate>();
    std::vector<double> ours;
    std::vector<double> reference;
    for (auto _ : state) {
        // A new terminal for each pass keeps the image of the previous pass out of the store; it
        // is built before the clock starts.
        TerminalOptions options;
        Terminal terminal(delegate, options);
        auto start = Clock::now();
        terminal.feed(std::string_view(stream));
        ours.push_back(seconds(start));
        // Id 1 is the i=1 of the first chunk. Without this check a refused transmission would be
        // reported as a fast one.
        if (!terminal.kittyGraphicsState.imagesById.contains(1)) {
            state.SkipWithError("the image was not stored");
            return;
        }
        start = Clock::now();
        auto decoded = base64Decode(text);
        reference.push_back(seconds(start));
        benchmark::DoNotOptimize(decoded);
    }
    report(state, ours, reference, static_cast<double>(stream.size()) / 1e6);
}
BENCHMARK(BM_KittyTransmission)->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_PlaceholderDecoder(benchmark::State& state) {
    // A 200 × 60 screen: a quarter of the cells are placeholders (with diacritics on the first
    // of each run), the rest ordinary text.
    constexpr int cols = 200;
    constexpr int rows = 60;
    std::vector<std::u32string> cells;
    std::vector<Attribute> attributes;
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            Attribute attribute;
            if (col % 4 == 0) {
                attribute.fg = AttributeColor::trueColor(0, 0, static_cast<std::uint8_t>(row));
                // Columns 0, 40, 80, 120 and 160 carry a row and a column diacritic; the other 45
                // placeholders of a row are bare. The row number indexes the diacritics table, so
                // rows must not exceed its length.
                cells.push_back(col % 40 == 0 ? std::u32string{KittyPlaceholder::character,
                                                               KittyPlaceholder::diacritics[row],
                                                               KittyPlaceholder::diacritics[0]}
                                              : std::u32string{KittyPlaceholder::character});
            } else {
                cells.push_back(std::u32string{static_cast<char32_t>('a' + col % 26)});
            }
            attributes.push_back(attribute);
        }
    std::vector<double> ours;
    std::vector<double> reference;
    std::int64_t allocated = 0;
    std::int64_t passes = 0;
    for (auto _ : state) {
        const std::int64_t before = allocations.load();
        auto start = Clock::now();
        std::int64_t found = 0;
        for (int row = 0; row < rows; ++row) {
            // Both start afresh on each row, so nothing is inherited across a row boundary. Within
            // a row they keep the last decoded placeholder past ordinary text. The pointer stays
            // valid because attributes no longer grows.
            std::optional<KittyPlaceholderCell> previous;
            const Attribute* previousAttribute = nullptr;
            for (int col = 0; col < cols; ++col) {
                const std::size_t i = static_cast<std::size_t>(row * cols + col);
                auto cell = KittyPlaceholderDecoder::decode(cells[i], attributes[i], row, col,
                                                            previous, previousAttribute);
                if (cell) {
                    previous = cell;
                    previousAttribute = &attributes[i];
                    found += cell->imageId;
                }
            }
        }
        const double elapsed = seconds(start);
        // Read before the push_back below, whose growth would otherwise count as the decoder's
        // allocation.
        allocated += allocations.load() - before;
        ours.push_back(elapsed);
        ++passes;
        benchmark::DoNotOptimize(found);
        // The plain scan: the first scalar of each cell against the placeholder.
        start = Clock::now();
        std::int64_t plain = 0;
        // Reading the first scalar needs non-empty cells, which the filling loop guarantees.
        for (std::size_t i = 0; i < cells.size(); ++i)
            plain += cells[i][0] == KittyPlaceholder::character ? attributes[i].fg.blue : 0;
        reference.push_back(seconds(start));
        benchmark::DoNotOptimize(plain);
    }
    const double megacells = cols * rows / 1e6;
    state.counters["oursMcellsps"] = megacells / median(ours);
    state.counters["referenceMcellsps"] = megacells / median(reference);
    state.counters["ratio"] = median(reference) / median(ours);
    // A mean over all passes, unlike the medians above.
    state.counters["allocationsPerPass"] =
        static_cast<double>(allocated) / static_cast<double>(passes);
}
BENCHMARK(BM_PlaceholderDecoder)->Unit(benchmark::kMicrosecond);

// A 600 × 360 image of 64 colours, each band a mix of repeats and single sixels.
std::string sixelImage() {
    std::string out = "\"1;1;600;360";
    // Registers are defined as RGB percentages, and % 101 keeps each within 0 to 100: register 40
    // becomes 19, 78, 36.
    for (int c = 0; c < 64; ++c)
        out += "#" + std::to_string(c) + ";2;" + std::to_string(c * 3 % 101) + ";" +
               std::to_string(c * 7 % 101) + ";" + std::to_string(c * 11 % 101);
    // A band is six pixels high, so 60 bands make the 360 rows.
    for (int band = 0; band < 60; ++band) {
        for (int layer = 0; layer < 4; ++layer) {
            // The four layers of a band use registers 16 apart: band 59 draws with 59, 11, 27 and
            // 43.
            out += "#" + std::to_string((band + layer * 16) % 64);
            for (int x = 0; x < 600;) {
                // Runs are 1 to 9 columns, cut at the right edge. In band 0, layer 0, x = 0 gives
                // a single "?", then x = 1 gives "!8@" and moves on to x = 9.
                const int run = std::min(1 + (x * 7 + band + layer) % 9, 600 - x);
                const char sixel = static_cast<char>(0x3F + ((x + band * 3 + layer) % 64));
                // A repeat takes three characters for these lengths, so it saves space only from
                // four columns on.
                if (run > 3)
                    out += "!" + std::to_string(run) + sixel;
                else
                    out.append(static_cast<std::size_t>(run), sixel);
                x += run;
            }
            // "$" returns to the start of the same band for the next layer; "-" below moves down
            // to the next band.
            out += "$";
        }
        out += "-";
    }
    return out;
}

void BM_SixelDecode(benchmark::State& state) {
    std::string data = sixelImage();
    const std::vector<Color> defaults(16);
    sixel_allocator_t* allocator = nullptr;
    // Null functions select libsixel's defaults, malloc and its relatives.
    sixel_allocator_new(&allocator, nullptr, nullptr, nullptr, nullptr);
    std::vector<double> ours;
    std::vector<double> reference;
    for (auto _ : state) {
        auto start = Clock::now();
        auto bitmap = decodeSixel(asBytes(data), defaults);
        ours.push_back(seconds(start));
        if (!bitmap || bitmap->width != 600 || bitmap->height != 360) {
            state.SkipWithError("the image did not decode to 600 x 360");
            return;
        }
        unsigned char* pixels = nullptr;
        unsigned char* palette = nullptr;
        int width = 0;
        int height = 0;
        int colors = 0;
        start = Clock::now();
        sixel_decode_raw(reinterpret_cast<unsigned char*>(data.data()),
                         static_cast<int>(data.size()), &pixels, &width, &height, &palette, &colors,
                         allocator);
        reference.push_back(seconds(start));
        // The decoder allocates both buffers through this allocator and leaves them to the caller,
        // so they go back to it on each pass, after the clock has been read.
        sixel_allocator_free(allocator, pixels);
        sixel_allocator_free(allocator, palette);
    }
    sixel_allocator_unref(allocator);
    // The rates count megabytes of sixel text, not of decoded pixels.
    report(state, ours, reference, static_cast<double>(data.size()) / 1e6);
}
BENCHMARK(BM_SixelDecode)->Unit(benchmark::kMillisecond);

}  // namespace
