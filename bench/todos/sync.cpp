// The host's todo work: a summary page of 10,000 records cut to the byte limit (by the
// incremental length beside the literal rule, which encodes the whole trial reply after every
// added item), a record's revision, and a commit with its save to a list file.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "corvane/platform/test_executor.hpp"
#include "corvane/todos/sync_endpoint.hpp"

namespace todos = corvane::todos;

namespace {

const corvane::WallTime captureTime{std::chrono::seconds{1'700'000'000}};

// A store in memory holding `count` captured records.
struct TodoBenchList {
    std::optional<corvane::Bytes> saved;
    todos::TodoStore store{
        "Mac", std::nullopt, [this] { return saved; },
        [this](corvane::ByteView bytes) { saved = corvane::Bytes(bytes.begin(), bytes.end()); }};
    explicit TodoBenchList(int count) {
        todos::TodoReplica replica(std::nullopt, "Bench");
        for (int i = 0; i < count; ++i)
            replica.capture("todo number " + std::to_string(i) + " with a/slash",
                            "ID-" + std::to_string(100000 + i), captureTime);
        store.merge(replica.records());
    }
};

todos::TodoSyncReply incrementalPage(corvane::TestExecutor& test,
                                     todos::TodoSyncEndpoint& endpoint) {
    todos::TodoSyncCommand summary;
    auto reply = asio::co_spawn(test.executor(), endpoint.handle(summary), asio::use_future);
    test.runReady();
    return reply.get();
}

todos::TodoSyncReply literalPage(const todos::TodoStore& store, const std::string& generation,
                                 std::size_t limit) {
    const auto& records = store.currentRecords();
    auto reply = todos::TodoSyncReply::make(std::nullopt, generation, store.listID());
    for (std::size_t i = 0; i < records.size(); ++i) {
        todos::TodoSyncReply trial = reply;
        trial.summaries.push_back({records[i].id, records[i].revision()});
        trial.next = i + 1 < records.size() ? std::optional(records[i].id) : std::nullopt;
        if (corvane::json::encode(trial, todos::canonicalJson).size() > limit) break;
        reply = std::move(trial);
    }
    return reply;
}

constexpr int pageRecords = 10'000;

}  // namespace

static void SummaryPageIncremental(benchmark::State& state) {
    TodoBenchList list(pageRecords);
    corvane::TestExecutor test;
    todos::TodoSyncEndpoint endpoint(list.store);
    for (auto _ : state)
        benchmark::DoNotOptimize(incrementalPage(test, endpoint).summaries.size());
    state.SetItemsProcessed(state.iterations() * pageRecords);
}
BENCHMARK(SummaryPageIncremental)->Unit(benchmark::kMillisecond);

// Both ways once, side by side, on the same page (the literal rule alone takes tens of seconds):
// "literal_per_incremental" is how many times longer the literal rule takes.
static void SummaryPageRatio(benchmark::State& state) {
    TodoBenchList list(pageRecords);
    corvane::TestExecutor test;
    todos::TodoSyncEndpoint endpoint(list.store);
    double incrementalMs = 0;
    double literalMs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto ours = incrementalPage(test, endpoint);
        auto middle = std::chrono::steady_clock::now();
        auto reference =
            literalPage(list.store, endpoint.generation(), todos::TodoWire::maximumBytes);
        auto end = std::chrono::steady_clock::now();
        if (ours.summaries != reference.summaries || ours.next != reference.next) std::abort();
        incrementalMs = std::chrono::duration<double, std::milli>(middle - start).count();
        literalMs = std::chrono::duration<double, std::milli>(end - middle).count();
    }
    state.counters["incremental_ms"] = incrementalMs;
    state.counters["literal_ms"] = literalMs;
    state.counters["literal_per_incremental"] = literalMs / incrementalMs;
}
BENCHMARK(SummaryPageRatio)->Unit(benchmark::kMillisecond)->Iterations(1);

static void Revision(benchmark::State& state) {
    TodoBenchList list(1);
    const todos::TodoRecord& record = list.store.currentRecords().front();
    for (auto _ : state)
        benchmark::DoNotOptimize(record.revision());
}
BENCHMARK(Revision);

// One effective edit of a list of 1,000 records: the commit encodes the list and saves it
// (temporary file, two fsyncs, rename).
static void CommitWithSave(benchmark::State& state) {
    char folder[] = "/tmp/corvane-todo-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    {
        todos::TodoStore store(std::filesystem::path(folder) / "todos.json", "Bench");
        todos::TodoReplica replica(std::nullopt, "Bench");
        for (int i = 0; i < 1000; ++i)
            replica.capture("todo " + std::to_string(i), "ID-" + std::to_string(1000 + i),
                            captureTime);
        store.merge(replica.records());
        std::int64_t priority = 0;
        for (auto _ : state) {
            priority = (priority + 1) % 3;
            store.edit("ID-1500",
                       {{todos::TodoField::priority, todos::TodoValue::number(priority)}});
        }
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(CommitWithSave)->Unit(benchmark::kMicrosecond);
