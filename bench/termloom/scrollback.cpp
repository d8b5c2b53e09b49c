// Scrolling a full buffer: every row of the scrollback is recycled once per iteration.
#include <benchmark/benchmark.h>

#include "corvane/termloom/buffer.hpp"

namespace {

using corvane::termloom::Buffer;
using corvane::termloom::plainAttributeId;

void BM_FullScrollbackRotation(benchmark::State& state) {
    const std::int64_t scrollback = state.range(0);
    Buffer buffer(80, 24, 8, scrollback);
    buffer.fillViewportRows();
    auto& lines = buffer.lines();
    while (lines.count() < lines.maxLength())
        lines.push(buffer.getBlankLine(plainAttributeId));
    for (std::int64_t i = 0; i < lines.count(); ++i)
        lines[i].fill(lines[i][0]);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < lines.maxLength(); ++i)
            lines.recycle(plainAttributeId);
        benchmark::DoNotOptimize(lines[0]);
    }
    state.SetItemsProcessed(state.iterations() * lines.maxLength());
}
BENCHMARK(BM_FullScrollbackRotation)->Arg(1000)->Arg(10000);

// Inserting a row in the middle of a full ring (a scroll region that does not start at the top).
void BM_SpliceIntoFullRing(benchmark::State& state) {
    Buffer buffer(80, 24, 8, 1000);
    auto& lines = buffer.lines();
    while (lines.count() < lines.maxLength())
        lines.push(buffer.getBlankLine(plainAttributeId));
    auto row = buffer.getBlankLine(plainAttributeId);
    for (auto _ : state) {
        lines.splice(lines.count() - 20, 1, {row}, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpliceIntoFullRing);

}  // namespace
