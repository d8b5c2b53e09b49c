// The transcript controller's frame rebuild: a 2,000-item transcript at 80 columns, all of it in
// the window, rebuilt after the text of one item changed (every other item from the layout's
// cache), beside the same window laid out cold by a controller whose layout has seen nothing.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <string>
#include <vector>

#include "corvane/terminal/transcript_controller.hpp"

namespace {

using namespace corvane;
using namespace corvane::terminal;
using Controller = TerminalTranscriptController;

constexpr std::int64_t itemCount = 2000;
constexpr std::int64_t changedSequence = 1000;
const TerminalDocumentIdentity benchOwner{"H", "S"};
const TerminalStoredHistoryCursor benchSource{
    "S", 1, "conv-1", "6B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D", 0, 0};

template <typename T>
T runOn(asio::io_context& context, asio::awaitable<T> operation) {
    auto result = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.restart();
    context.run();
    return result.get();
}

TerminalSegmentDescriptor benchDescriptor(std::int64_t sequence, std::uint8_t version) {
    TerminalSegmentDescriptor d;
    d.id = "item-" + std::to_string(sequence);
    d.sequence = sequence;
    d.parts = 1;
    d.kind =
        sequence % 2 == 0 ? TerminalSemanticItem::Kind::prompt : TerminalSemanticItem::Kind::answer;
    d.version = Bytes(32, version);
    return d;
}

std::vector<TerminalStoredHistoryPiece> benchText(const TerminalSegmentDescriptor& d) {
    const std::string text = "Item " + std::to_string(d.sequence) +
                             ": some **bold** words and `code`, then a longer sentence that "
                             "wraps past the end of one row of the view.";
    return {TerminalStoredHistoryPiece::transcriptPart(
        d.sequence, 0, 1, TerminalSemanticItem(d.id, d.kind, text), false, d.version, 0, {})};
}

// A controller holding the whole transcript, its texts loaded, not yet given a width.
std::unique_ptr<Controller> loadedController(asio::io_context& context) {
    auto controller =
        std::make_unique<Controller>(context.get_executor(), benchOwner,
                                     TerminalDetail::conversation, std::nullopt, false, 10'000);
    TerminalTranscript::StoredRun run;
    run.source = benchSource;
    run.intervals.push_back(
        {1, itemCount, TerminalTranscript::Edge::closed(), TerminalTranscript::Edge::closed()});
    for (std::int64_t sequence = 1; sequence <= itemCount; ++sequence)
        run.descriptors.push_back(benchDescriptor(sequence, 1));
    run.revision = 1;
    runOn(context, controller->restore(std::vector{run}));
    for (const TerminalSegmentDescriptor& d : run.descriptors)
        runOn(context, controller->restore(benchText(d), {"conv-1", d.id}));
    return controller;
}

void BM_RebuildAfterOneChangedItem(benchmark::State& state) {
    asio::io_context context;
    std::unique_ptr<Controller> controller = loadedController(context);
    runOn(context, controller->setGeometry(80, 40));
    std::uint8_t version = 2;
    for (auto _ : state) {
        // A new version of one item arrives (its old text is still shown), then its text.
        state.PauseTiming();
        TerminalTranscript::StoredRun changed;
        changed.source = benchSource;
        changed.intervals.push_back({changedSequence, changedSequence, std::nullopt, std::nullopt});
        const TerminalSegmentDescriptor d = benchDescriptor(changedSequence, version++);
        changed.descriptors.push_back(d);
        changed.revision = 1;
        runOn(context, controller->restore(std::vector{changed}));
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            runOn(context, controller->restore(benchText(d), {"conv-1", d.id})));
    }
    const auto frame = runOn(context, controller->frame());
    state.counters["rows"] = static_cast<double>(frame ? frame->rows.size() : 0);
}
BENCHMARK(BM_RebuildAfterOneChangedItem)->Unit(benchmark::kMillisecond);

// The reference: the same window built by a controller whose layout cache is empty.
void BM_RebuildReferenceCold(benchmark::State& state) {
    asio::io_context context;
    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Controller> controller = loadedController(context);
        state.ResumeTiming();
        runOn(context, controller->setGeometry(80, 40));
        state.PauseTiming();
        const auto frame = runOn(context, controller->frame());
        rows = frame ? frame->rows.size() : 0;
        controller.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RebuildReferenceCold)->Unit(benchmark::kMillisecond);

}  // namespace
