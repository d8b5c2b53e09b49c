// One recompute of the setup window (a fresh snapshot, the plan, the change handlers and the
// handlers' diff) for ten steps and five paired iPhones, one of which changes its connection each
// time so every recompute finds a change, beside the reference: the planner's steps, checkmarks
// and summary alone on the same snapshot. The recompute's ratio counter is its time over the
// planner's in this run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "models_scripted_ports.hpp"
#include "setup_fixture.hpp"

namespace {

using namespace corvane::host;
using namespace corvane::host::ui;

double plannerSeconds = 0;

SetupInputs fiveClients() {
    SetupInputs in = setup_test::upInputs();
    for (int i = 0; i < 5; ++i)
        in.clients.push_back(setup_test::client("client-" + std::to_string(i), i % 2 == 0));
    return in;
}

std::string fixedDate(std::int64_t seconds) {
    return "@" + std::to_string(seconds);
}

void plannerAlone(benchmark::State& state) {
    SetupInputs in = fiveClients();
    const std::set<SetupStepID> previous;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        in.clients[0].connected = !in.clients[0].connected;
        const std::vector<SetupStep> steps = SetupPlan::steps(in, fixedDate);
        benchmark::DoNotOptimize(SetupPlan::checkmarks(steps, previous, in));
        benchmark::DoNotOptimize(SetupPlan::summary(steps, in, SetupPhase::idle()));
    }
    plannerSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
}
BENCHMARK(plannerAlone);

void windowRecompute(benchmark::State& state) {
    models_test::WindowFixture fixture;
    fixture.defaults = corvane::UserDefaults::inMemory();
    const SetupInputs in = fiveClients();
    fixture.models->scriptedInputs = in;
    fixture.models->clientList = in.clients;
    SetupWindowController& window = fixture.window();
    window.appear();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        fixture.models->clientList[0].connected = !fixture.models->clientList[0].connected;
        window.recompute();
        benchmark::DoNotOptimize(window.state().summary);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    if (plannerSeconds > 0) state.counters["ratio"] = seconds / plannerSeconds;
}
BENCHMARK(windowRecompute);

}  // namespace
