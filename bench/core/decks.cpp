// Parsing and validating decks: one of 512 KiB (the largest the deck library reads) in which
// every slide carries the same title, so every id after the first is derived with a suffix, and
// a 40-slide deck with a chart, a table, a picture and notes on every slide. Beside each, the
// reference splits the same text into lines and nothing more; the ratio counter is our time over
// that reference's, both measured in this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/presentation_deck.hpp"

namespace {

namespace core = corvane::core;

constexpr std::size_t largestDeckBytes = 524288;

std::string sameTitleDeck() {
    std::string text = "---\ndeck: 1\ntitle: Same\n---\n\n";
    while (text.size() < largestDeckBytes - 64)
        text += "# Same title\n\nA line of slide text.\n\n---\n\n";
    text += "# Same title\n";
    return text;
}

std::string fortySlideDeck() {
    std::string text = "---\ndeck: 1\ntitle: Quarterly review\ntheme: technical\n---\n\n";
    for (int i = 0; i < 40; ++i) {
        if (i != 0) text += "\n---\n\n";
        text += "<!-- layout: image-left; image: assets/p" + std::to_string(i) + ".png -->\n";
        text += "# Results " + std::to_string(i) + "\n\n- growth\n- margin\n\n. . .\n\n";
        text +=
            "```chart\n{\"type\":\"line\",\"data\":\"data/q.csv\",\"x\":\"q\",\"y\":[\"v\"]}\n"
            "```\n\n```table\n{\"data\":\"data/q.csv\"}\n```\n\n";
        text += "::: notes\nMention the margin first.\n:::\n";
    }
    return text;
}

core::PresentationTheme benchTheme() {
    core::PresentationTheme theme;
    theme.name = "technical";
    core::PresentationTheme::Layout content;
    content.slots = {"main"};
    theme.layouts["content"] = content;
    core::PresentationTheme::Layout imageLeft;
    imageLeft.slots = {"main"};
    imageLeft.image.emplace();
    imageLeft.image->placement = "leading";
    theme.layouts["image-left"] = imageLeft;
    return theme;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

double secondsPerSplit(const std::string& text) {
    constexpr int rounds = 200;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        benchmark::DoNotOptimize(splitLines(text));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void parseAndValidate(benchmark::State& state, const std::string& text) {
    const core::PresentationTheme theme = benchTheme();
    const std::map<std::string, std::string> assets;
    const double reference = secondsPerSplit(text);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        core::PresentationDeck deck = core::PresentationDeck::parse(text);
        benchmark::DoNotOptimize(deck.validate(theme, assets));
    }
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
    state.counters["ratio_to_line_split"] = ours / reference;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void largestDeckWithOneTitle(benchmark::State& state) {
    static const std::string text = sameTitleDeck();
    parseAndValidate(state, text);
}
BENCHMARK(largestDeckWithOneTitle)->Unit(benchmark::kMillisecond);

void fortySlides(benchmark::State& state) {
    static const std::string text = fortySlideDeck();
    parseAndValidate(state, text);
}
BENCHMARK(fortySlides)->Unit(benchmark::kMicrosecond);

void lineSplitOfTheLargestDeck(benchmark::State& state) {
    static const std::string text = sameTitleDeck();
    for (auto _ : state)
        benchmark::DoNotOptimize(splitLines(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(lineSplitOfTheLargestDeck)->Unit(benchmark::kMicrosecond);

}  // namespace
