// Listing a deck library of 50 decks, each of 10 slides with a picture, a data file and a
// drawing; 5 of them draw slowly (20 s) or fail, through a fake renderer that answers the others
// one fixed PDF at once. A list answers from the summaries kept since the last build of each
// deck, and so does the first list of a library started anew over the same folder, and a list
// while a slow deck is drawn anew in the background. Beside them, the reference builds every deck
// again as each list did before summaries were kept (the slow drawings answered at once there, or
// it would take minutes), and the parse and validation of the 50 texts alone; the ratio counters
// are our time over the references', all in this run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_library.hpp"

namespace {

namespace core = corvane::core;
namespace fs = std::filesystem;

constexpr int deckCount = 50;
// Decks 0, 10, 20, …: those whose drawings are slow (even) or fail (odd).
constexpr int heavyEvery = 10;
constexpr auto slowDrawing = std::chrono::seconds(20);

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
        const std::string drawing = number % heavyEvery != 0         ? "a -> b"
                                    : (number / heavyEvery) % 2 == 0 ? "slow"
                                                                     : "fails";
        text += "```d2\n" + drawing + ": " + std::to_string(i) +
                "\n```\n\n::: notes\nMargin first.\n:::\n";
    }
    return text;
}

void writeBenchFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A fake renderer: every drawing is the same PDF, answered without waiting, except that a
// "slow" one takes 20 s while `slow` is set and a "fails" one answers a problem.
class FixedPdfRenderer : public core::PresentationRendering {
  public:
    explicit FixedPdfRenderer(fs::path pdf) : pdf_(std::move(pdf)) {}
    asio::awaitable<core::PresentationRenderResult> renderDrawing(
        std::string source, fs::path, std::map<std::string, std::string>,
        std::optional<core::PresentationArea>, core::PresentationDrawingRank) override {
        if (source.starts_with("fails"))
            co_return core::PresentationRenderResult{std::nullopt, std::nullopt, {{1, 1, "no"}}};
        // Cut short once `slow` is cleared, so that a bench need not wait its builds out.
        const auto start = std::chrono::steady_clock::now();
        while (slow && source.starts_with("slow") &&
               std::chrono::steady_clock::now() - start < slowDrawing) {
            asio::steady_timer wait(co_await asio::this_coro::executor,
                                    std::chrono::milliseconds(100));
            co_await wait.async_wait(asio::use_awaitable);
        }
        co_return core::PresentationRenderResult{pdf_, 20, {}};
    }
    asio::awaitable<core::PresentationRenderResult> renderPicture(
        fs::path, core::PresentationDrawingRank) override {
        co_return core::PresentationRenderResult{pdf_, std::nullopt, {}};
    }
    std::atomic<bool> slow = false;

  private:
    fs::path pdf_;
};

struct BenchLibrary {
    BenchLibrary() : work(asio::make_work_guard(context)), runner([this] { context.run(); }) {
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        writeBenchFile(root / "fixed.pdf", "%PDF-1.4 fixed");
        renderer = std::make_shared<FixedPdfRenderer>(root / "fixed.pdf");
        restart();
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
        builds();
    }
    // A library object started anew over the same folder.
    void restart() {
        library.reset();
        library = std::make_unique<core::PresentationLibrary>(context.get_executor(),
                                                              root / "Library", renderer, pool);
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
    // Waits for the builds that lists and registrations started.
    void builds() { asio::co_spawn(context, library->builds(), asio::use_future).get(); }

    fs::path root;
    corvane::ElasticThreadPool pool;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread runner;
    std::shared_ptr<FixedPdfRenderer> renderer;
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

BenchLibrary& benchLibrary() {
    static BenchLibrary bench;
    return bench;
}

double secondsPerList(benchmark::State& state, const std::function<void()>& list) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        list();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations());
}

// Every deck built again: what each list cost before summaries were kept.
double secondsPerBuildingList(BenchLibrary& bench) {
    constexpr int rounds = 3;
    bench.renderer->slow = false;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        fs::remove(bench.root / "Library" / "summaries.json");
        bench.restart();
        benchmark::DoNotOptimize(bench.list());
        bench.builds();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void listOfFiftyDecks(benchmark::State& state) {
    BenchLibrary& bench = benchLibrary();
    bench.list();  // every summary kept
    const double reference = secondsPerParseAndValidate(bench.texts);
    const double building = secondsPerBuildingList(bench);
    bench.renderer->slow = true;  // a drawing done again would take 20 s
    const double ours = secondsPerList(state, [&] { benchmark::DoNotOptimize(bench.list()); });
    state.counters["ratio_to_parse_and_validate"] = ours / reference;
    state.counters["ratio_to_building_every_deck"] = ours / building;
}
BENCHMARK(listOfFiftyDecks)->Unit(benchmark::kMillisecond);

void firstListAfterARestart(benchmark::State& state) {
    BenchLibrary& bench = benchLibrary();
    bench.list();
    const double building = secondsPerBuildingList(bench);
    bench.renderer->slow = true;
    const double ours = secondsPerList(state, [&] {
        bench.restart();
        benchmark::DoNotOptimize(bench.list());
    });
    state.counters["ratio_to_building_every_deck"] = ours / building;
}
BENCHMARK(firstListAfterARestart)->Unit(benchmark::kMillisecond);

void listWhileASlowDeckIsDrawn(benchmark::State& state) {
    BenchLibrary& bench = benchLibrary();
    bench.list();
    const double reference = secondsPerParseAndValidate(bench.texts);
    bench.renderer->slow = true;
    // Deck 0's drawings take 20 s: the first list starts its build, and each list answers the
    // summary built before while it runs.
    writeBenchFile(bench.root / "deck-0" / "deck.md", bench.texts[0] + "\n# More\n");
    const double ours = secondsPerList(state, [&] { benchmark::DoNotOptimize(bench.list()); });
    state.counters["ratio_to_parse_and_validate"] = ours / reference;
    bench.renderer->slow = false;
    bench.builds();
}
BENCHMARK(listWhileASlowDeckIsDrawn)->Unit(benchmark::kMillisecond);

void parseAndValidateFiftyDecks(benchmark::State& state) {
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
BENCHMARK(parseAndValidateFiftyDecks)->Unit(benchmark::kMillisecond);

}  // namespace
