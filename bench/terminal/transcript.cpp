// A phone's transcript of one long agent conversation: 100,000 items taken in from 391 segments
// manifests of up to 256 items, read from the start toward newer items, and one change feed that
// appends the last items at the live end. The reference inserts the same (sequence, id) pairs
// into a sorted std::vector, the least a sparse model can do; the ratio counter is our time over
// it. Then the two walks the transcript's controller makes at every rebuild of its rows: the
// retained text bytes and an eviction that keeps every text (the steady state once texts left).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "corvane/terminal/transcript.hpp"

namespace {

using namespace corvane::terminal;

constexpr std::int64_t itemCount = 100'000;
constexpr std::int64_t perManifest = 256;
constexpr std::int64_t manifestCount = 391;
constexpr const char* generation = "0B6E5C2A-9F51-4C8E-B2D3-1A7F4E6C9D01";

TerminalStoredHistoryCursor cursorAt(std::int64_t sequence) {
    return {"S", 1, "conv-1", generation, sequence, 0};
}

TerminalSegmentDescriptor descriptorAt(std::int64_t sequence) {
    TerminalSegmentDescriptor d;
    d.id = "item-" + std::to_string(sequence);
    d.sequence = sequence;
    d.parts = 1;
    d.kind = TerminalSemanticItem::Kind::answer;
    d.version = corvane::Bytes(32, static_cast<std::uint8_t>(sequence));
    return d;
}

struct Replies {
    std::vector<std::pair<TerminalSegmentManifest, TerminalStoredHistoryQuery>> manifests;
};

// Manifests of the items below `liveEnd`, then a feed of the rest.
Replies replies() {
    Replies made;
    const std::int64_t liveEnd = itemCount - 32;
    std::int64_t lower = 1;
    for (std::int64_t index = 0; index < manifestCount; ++index) {
        const std::int64_t upper = std::min(lower + perManifest - 1, liveEnd);
        std::vector<TerminalSegmentDescriptor> items;
        for (std::int64_t sequence = lower; sequence <= upper; ++sequence)
            items.push_back(descriptorAt(sequence));
        const bool last = index + 1 == manifestCount;
        std::optional<TerminalStoredHistoryCursor> newer;
        if (!last) newer = cursorAt(upper);
        TerminalStoredHistoryQuery query(
            TerminalStoredHistoryQuery::Content::segments,
            index == 0 ? std::nullopt : std::optional(cursorAt(lower - 1)));
        query.newer = true;
        made.manifests.emplace_back(TerminalSegmentManifest::make(
                                        cursorAt(0), 5, std::move(items),
                                        index == 0 ? std::nullopt : std::optional(cursorAt(lower)),
                                        newer, false, true, true, lower, upper),
                                    std::move(query));
        lower = upper + 1;
    }
    std::vector<TerminalSegmentDescriptor> added;
    for (std::int64_t sequence = liveEnd + 1; sequence <= itemCount; ++sequence)
        added.push_back(descriptorAt(sequence));
    TerminalStoredHistoryQuery feed(TerminalStoredHistoryQuery::Content::changes, cursorAt(0));
    feed.since = 5;
    made.manifests.emplace_back(
        TerminalSegmentManifest::make(cursorAt(0), 6, std::move(added), std::nullopt, std::nullopt,
                                      false, true, false),
        std::move(feed));
    return made;
}

TerminalTranscript built(const Replies& replies) {
    TerminalTranscript transcript({"H", "S"});
    for (const auto& [manifest, query] : replies.manifests)
        transcript.apply(manifest, query);
    return transcript;
}

double secondsPerSortedInsert(const Replies& replies) {
    constexpr int rounds = 5;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::pair<std::int64_t, std::string>> sorted;
        for (const auto& [manifest, query] : replies.manifests)
            for (const TerminalSegmentDescriptor& d : manifest.items) {
                auto at = std::lower_bound(sorted.begin(), sorted.end(), d.sequence,
                                           [](const auto& entry, std::int64_t sequence) {
                                               return entry.first < sequence;
                                           });
                sorted.emplace(at, d.sequence, d.id);
            }
        benchmark::DoNotOptimize(sorted);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_TranscriptBuild(benchmark::State& state) {
    static const Replies made = replies();
    const double reference = secondsPerSortedInsert(made);
    auto start = std::chrono::steady_clock::now();
    std::size_t items = 0;
    for (auto _ : state) {
        TerminalTranscript transcript = built(made);
        items = transcript.conversations.at(1).items.size();
        benchmark::DoNotOptimize(transcript);
    }
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["items"] = static_cast<double>(items);
    state.counters["ratio_to_sorted_vector"] = ours / reference;
}
BENCHMARK(BM_TranscriptBuild)->Unit(benchmark::kMillisecond);

void BM_TranscriptRebuildWalks(benchmark::State& state) {
    TerminalTranscript transcript = built(replies());
    transcript.evictText({});
    for (auto _ : state) {
        benchmark::DoNotOptimize(transcript.retainedTextBytes());
        transcript.evictText({});
    }
}
BENCHMARK(BM_TranscriptRebuildWalks)->Unit(benchmark::kMillisecond);

}  // namespace
