// The transcript's text path. Markdown: 1 MiB of unclosed markers and backticks scanned, beside
// one plain pass over the same UTF-16 units. Wrapping: characters per second of `wrap`, beside
// feeding the same bytes to a bare terminal. Layout: the rows of a 2,000-item transcript at 80
// columns after one item changed (the rest from the cache), beside the same items laid out cold.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/transcript_layout.hpp"
#include "corvane/terminal/transcript_markdown.hpp"

namespace {

using namespace corvane;
using namespace corvane::terminal;

std::string unclosedMarkup() {
    const std::string pattern = "a *b _c `d **e __f ``g ***h ";
    std::string text;
    while (text.size() < (1u << 20))
        text += pattern;
    return text;
}

void BM_MarkdownUnclosed(benchmark::State& state) {
    const std::string text = unclosedMarkup();
    for (auto _ : state)
        benchmark::DoNotOptimize(TerminalTranscriptMarkdown::scan(text, {}));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownUnclosed);

// The reference: the same text made into UTF-16 units and read once.
void BM_MarkdownReferencePlainPass(benchmark::State& state) {
    const std::string text = unclosedMarkup();
    for (auto _ : state) {
        const std::u16string units = utf8::utf16Units(text);
        std::size_t marks = 0;
        for (char16_t unit : units)
            marks += unit == u'*' || unit == u'_' || unit == u'`';
        benchmark::DoNotOptimize(marks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownReferencePlainPass);

std::string prose() {
    std::string text;
    for (int line = 0; line < 200; ++line)
        text += "The quick brown fox jumps over the lazy dog, then naps in the warm sun. " +
                std::to_string(line) + "\n";
    return text;
}

void BM_Wrap(benchmark::State& state) {
    const std::string text = prose();
    TerminalEmulator engine(TerminalSize{80, 24});
    for (auto _ : state) {
        engine.terminal().feed(std::string_view("\x1b[0m\x1b[H\x1b[2J\x1b[3J"));
        benchmark::DoNotOptimize(TerminalTranscriptLayout::wrap(text, 80, &engine, true));
    }
    state.counters["characters/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * text.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Wrap);

// The reference: the same lines fed to a bare terminal, nothing read back.
void BM_WrapReferenceBareFeed(benchmark::State& state) {
    std::string bytes = prose();
    std::string fed;
    for (char c : bytes) {
        if (c == '\n') fed += '\r';
        fed += c;
    }
    TerminalEmulator engine(TerminalSize{80, 24});
    for (auto _ : state) {
        engine.terminal().feed(std::string_view("\x1b[0m\x1b[H\x1b[2J\x1b[3J"));
        engine.terminal().feed(std::string_view(fed));
    }
    state.counters["characters/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * bytes.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WrapReferenceBareFeed);

std::vector<TerminalTranscript::Item> transcriptItems() {
    std::vector<TerminalTranscript::Item> items;
    for (int index = 0; index < 2000; ++index) {
        TerminalTranscript::Item item;
        item.id = {"c", "item-" + std::to_string(index)};
        item.descriptor.id = item.id.item;
        item.descriptor.kind = index % 2 == 0 ? TerminalSemanticItem::Kind::prompt
                                              : TerminalSemanticItem::Kind::answer;
        item.descriptor.parts = 1;
        item.text = "Item " + std::to_string(index) + ": some **bold** words and `code`, " +
                    "then a longer sentence that wraps past the end of one row of the view.";
        item.textVersion = Bytes(32, 1);
        items.push_back(std::move(item));
    }
    return items;
}

void BM_LayoutAfterOneChange(benchmark::State& state) {
    auto items = transcriptItems();
    TerminalTranscriptLayout layout(24000);
    for (const auto& item : items)
        layout.rows(item, TerminalDetail::conversation, 80);
    std::uint8_t version = 2;
    for (auto _ : state) {
        items[1000].textVersion = Bytes(32, version++);
        std::size_t rows = 0;
        for (const auto& item : items)
            rows += layout.rows(item, TerminalDetail::conversation, 80).size();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_LayoutAfterOneChange);

// The reference: the same window laid out with an empty cache.
void BM_LayoutReferenceCold(benchmark::State& state) {
    const auto items = transcriptItems();
    for (auto _ : state) {
        TerminalTranscriptLayout layout(24000);
        std::size_t rows = 0;
        for (const auto& item : items)
            rows += layout.rows(item, TerminalDetail::conversation, 80).size();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_LayoutReferenceCold)->Unit(benchmark::kMillisecond);

}  // namespace
