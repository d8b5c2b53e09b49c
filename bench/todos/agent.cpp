// The agents' list page of 10,000 todos cut to 1 MiB: the item-by-item length beside the
// literal rule, which encodes the whole candidate reply after every added item.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "corvane/platform/uuid.hpp"
#include "corvane/todos/agent.hpp"

namespace todos = corvane::todos;

namespace {

const corvane::WallTime agentBenchCaptureTime{std::chrono::seconds{1'767'621'807}};
constexpr int agentPageTodos = 10'000;

// A store in memory holding `count` todos with a due time, as agents create them.
struct AgentBenchList {
    std::optional<corvane::Bytes> saved;
    todos::TodoStore store{
        "Mac", std::nullopt, [this] { return saved; },
        [this](corvane::ByteView bytes) { saved = corvane::Bytes(bytes.begin(), bytes.end()); }};
    explicit AgentBenchList(int count) {
        todos::TodoReplica replica(std::nullopt, "MCP");
        for (int i = 0; i < count; ++i) {
            const std::string id = corvane::Uuid::random().text();
            replica.capture("todo number " + std::to_string(i) + " with a/slash", id,
                            agentBenchCaptureTime);
            replica.edit(
                id, {{todos::TodoField::due, todos::TodoValue::number(1'772'357'400'000 + i)}});
        }
        store.merge(replica.records());
    }
};

todos::TodoAgentReply literalPage(const todos::TodoStore& store, const std::string& generation,
                                  std::size_t limit) {
    const auto& records = store.currentRecords();
    todos::TodoAgentReply reply;
    reply.generation = generation;
    for (std::size_t i = 0; i < records.size(); ++i) {
        todos::TodoAgentReply candidate = reply;
        candidate.items.push_back(todos::TodoItem::of(records[i]));
        candidate.next = i + 1 < records.size() ? std::optional(records[i].id) : std::nullopt;
        if (corvane::json::encode(candidate, todos::canonicalJson).size() > limit) break;
        reply = std::move(candidate);
    }
    return reply;
}

const todos::TodoAgentCommand listCommand{.action = todos::TodoAgentAction::list};

}  // namespace

static void AgentListPageIncremental(benchmark::State& state) {
    AgentBenchList list(agentPageTodos);
    todos::TodoAgent agent(list.store, todos::TodoWire::maximumBytes);
    std::size_t items = 0;
    for (auto _ : state) {
        items = agent.handle(listCommand).items.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(AgentListPageIncremental)->Unit(benchmark::kMillisecond);

// Both ways once, side by side, on the same page (the literal rule alone takes tens of seconds):
// "literal_per_incremental" is how many times longer the literal rule takes.
static void AgentListPageRatio(benchmark::State& state) {
    AgentBenchList list(agentPageTodos);
    todos::TodoAgent agent(list.store, todos::TodoWire::maximumBytes);
    double incrementalMs = 0;
    double literalMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const todos::TodoAgentReply ours = agent.handle(listCommand);
        const auto middle = std::chrono::steady_clock::now();
        const todos::TodoAgentReply reference =
            literalPage(list.store, agent.generation(), todos::TodoWire::maximumBytes);
        const auto end = std::chrono::steady_clock::now();
        if (ours != reference) std::abort();
        incrementalMs = std::chrono::duration<double, std::milli>(middle - start).count();
        literalMs = std::chrono::duration<double, std::milli>(end - middle).count();
    }
    state.counters["incremental_ms"] = incrementalMs;
    state.counters["literal_ms"] = literalMs;
    state.counters["literal_per_incremental"] = literalMs / incrementalMs;
}
BENCHMARK(AgentListPageRatio)->Unit(benchmark::kMillisecond)->Iterations(1);
