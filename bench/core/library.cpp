// Listing a deck library of 40 decks, each of 10 slides with a picture, a data file and a
// drawing, with the digest cache warm and a fake renderer that answers one fixed PDF at once:
// every list reads every deck, checks its files, draws and validates it. Beside it, the reference
// parses and validates the same 40 texts alone; the ratio counter is our time over the
// reference's, both measured in this run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_library.hpp"

namespace {

namespace core = corvane::core;
namespace fs = std::filesystem;

constexpr int deckCount = 40;

std::string benchDeckText(int number) {
    std::string text =
        "---\ndeck: 1\ntitle: Deck " + std::to_string(number) + "\ntheme: technical\n---\n\n";
    for (int i = 0; i < 10; ++i) {
        if (i != 0) text += "\n---\n\n";
        text += "<!-- layout: image-left; image: assets/p.png -->\n# Results " + std::to_string(i) +
                "\n\n- growth\n- margin\n\n";
        text +=
            "```chart\n{\"type\":\"line\",\"data\":\"data/"
            "q.csv\",\"x\":\"q\",\"y\":[\"v\"]}\n```\n\n";
        text += "```d2\na -> b: " + std::to_string(i) + "\n```\n\n::: notes\nMargin first.\n:::\n";
    }
    return text;
}

void writeBenchFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A fake renderer: every drawing is the same PDF, answered without waiting.
class FixedPdfRenderer : public core::PresentationRendering {
  public:
    explicit FixedPdfRenderer(fs::path pdf) : pdf_(std::move(pdf)) {}
    asio::awaitable<core::PresentationRenderResult> renderDrawing(
        std::string, fs::path, std::map<std::string, std::string>,
        std::optional<core::PresentationArea>) override {
        co_return core::PresentationRenderResult{pdf_, 20, {}};
    }
    asio::awaitable<core::PresentationRenderResult> renderPicture(fs::path) override {
        co_return core::PresentationRenderResult{pdf_, std::nullopt, {}};
    }

  private:
    fs::path pdf_;
};

struct BenchLibrary {
    BenchLibrary() : work(asio::make_work_guard(context)), runner([this] { context.run(); }) {
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        writeBenchFile(root / "fixed.pdf", "%PDF-1.4 fixed");
        library = std::make_unique<core::PresentationLibrary>(
            context.get_executor(), root / "Library",
            std::make_shared<FixedPdfRenderer>(root / "fixed.pdf"), pool);
        for (int i = 0; i < deckCount; ++i) {
            const fs::path folder = root / ("deck-" + std::to_string(i));
            texts.push_back(benchDeckText(i));
            writeBenchFile(folder / "deck.md", texts.back());
            writeBenchFile(folder / "assets" / "p.png", std::string(64 * 1024, 'p'));
            writeBenchFile(folder / "data" / "q.csv", "q,v\nQ1,1\nQ2,2\nQ3,3\n");
            asio::co_spawn(context,
                           library->registerDeck(folder.string(), std::nullopt, std::nullopt),
                           asio::use_future)
                .get();
        }
    }
    ~BenchLibrary() {
        library.reset();
        work.reset();
        runner.join();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::vector<core::PresentationDeckSummary> list() {
        return asio::co_spawn(context, library->list(), asio::use_future).get();
    }

    fs::path root;
    corvane::ElasticThreadPool pool;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread runner;
    std::unique_ptr<core::PresentationLibrary> library;
    std::vector<std::string> texts;
};

double secondsPerParseAndValidate(const std::vector<std::string>& texts) {
    const core::PresentationTheme& theme = core::PresentationTheme::technical();
    const std::map<std::string, std::string> assets = {{"assets/p.png", std::string(64, 'a')},
                                                       {"data/q.csv", std::string(64, 'b')}};
    constexpr int rounds = 20;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (const std::string& text : texts) {
            core::PresentationDeck deck = core::PresentationDeck::parse(text);
            benchmark::DoNotOptimize(deck.validate(theme, assets));
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void listOfFortyDecks(benchmark::State& state) {
    static BenchLibrary bench;
    bench.list();  // the digest cache and the snapshots are warm
    const double reference = secondsPerParseAndValidate(bench.texts);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.list());
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["ratio_to_parse_and_validate"] = ours / reference;
}
BENCHMARK(listOfFortyDecks)->Unit(benchmark::kMillisecond);

void parseAndValidateFortyDecks(benchmark::State& state) {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (int i = 0; i < deckCount; ++i)
            out.push_back(benchDeckText(i));
        return out;
    }();
    const core::PresentationTheme& theme = core::PresentationTheme::technical();
    const std::map<std::string, std::string> assets;
    for (auto _ : state) {
        for (const std::string& text : texts) {
            core::PresentationDeck deck = core::PresentationDeck::parse(text);
            benchmark::DoNotOptimize(deck.validate(theme, assets));
        }
    }
}
BENCHMARK(parseAndValidateFortyDecks)->Unit(benchmark::kMillisecond);

}  // namespace
