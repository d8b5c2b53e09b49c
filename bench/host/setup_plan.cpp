// The setup window's work on each redraw: a fresh inputs snapshot of the home model, the ten
// rows and the summary. The reference plans the rows and the summary from one fixed snapshot;
// what a fresh snapshot adds is copying the model and reading the user defaults, which come
// from the defaults cache while the file is unchanged. A third run takes each snapshot through
// a new domain, so the file is read and parsed every time, to show what the cache saves. The
// ratio counters are each run's time over the reference's.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>

#include "corvane/host/host_home_model.hpp"
#include "corvane/host/setup_inputs.hpp"
#include "corvane/host/setup_memory.hpp"
#include "corvane/host/setup_plan.hpp"
#include "corvane/platform/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = corvane::host;
namespace protocol = corvane::service_protocol;
using protocol::HostAccessReadinessState;

// Each benchmark's model gets this same state, so the three runs plan from equal data: a ready
// service, four phones of which the first alone has its flag set, screen sharing requested but
// unavailable, and terminals on with two sessions.
protocol::ServiceSnapshot linuxSnapshot() {
    protocol::ServiceSnapshot snapshot;
    snapshot.phase = protocol::ServicePhase::ready;
    snapshot.summary = "Corvane is ready.";
    for (int i = 0; i < 4; ++i)
        snapshot.clients.push_back({"client-" + std::to_string(i), "iPhone " + std::to_string(i),
                                    std::string(64, 'f'), 1'700'000'000, 0, i == 0, std::nullopt});
    snapshot.screenSharingState = protocol::ScreenSharingState::unavailable;
    snapshot.screenSharingRequested = true;
    snapshot.screenSharingDetail = "Screen sharing is not available on this computer yet.";
    snapshot.motionEncodingState = protocol::MotionEncodingState::unavailable;
    snapshot.terminalAccessRequested = true;
    snapshot.unattendedTerminalsEnabled = true;
    snapshot.runningTerminalSessions = 2;
    std::vector<protocol::HostAccessReadinessItem> items;
    // Nine items whose id doubles as their label; with the project folder added below, the list
    // holds ten, and they are all ready.
    for (const char* id : {"service-identity", "full-disk-access", "local-network",
                           "terminal-tool-tmux", "terminal-tool-shell", "terminal-tool-codex",
                           "terminal-tool-claude", "terminal-tool-ripgrep", "terminal-tool-git"})
        items.push_back({id, id, HostAccessReadinessState::ready, "No grant is needed."});
    items.push_back({"folder-site", "Project Folder: site", HostAccessReadinessState::ready, ""});
    snapshot.accessReadiness = std::move(items);
    return snapshot;
}

// The world a benchmark plans in: a temporary defaults file, a home model holding one applied
// snapshot, and the sources and arguments of SetupInputs::take. Each benchmark function builds its
// own before reading the clock, so this cost stays out of the seconds it computes.
struct Setup {
    Setup() {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char name[] = "/tmp/corvane-bench-setup-XXXXXX";
        folder = ::mkdtemp(name);
        defaultsPath = folder / "defaults.json";
        // The file has to exist before freshSnapshotWithoutCache opens it afresh on each round,
        // and its content stays the same for the whole run.
        corvane::files::writeFileAtomically(
            defaultsPath, R"({"initialSetupApplied":true,"setupDeferredSteps":["clipboard"],)"
                          R"("setupCompletedOnce":true,"agentIntegrationsDisabled":false})");
        host::HostHomeModel::Options options;
        // With monitoring off, the model's state comes from the apply call below, made by hand.
        options.startMonitoring = false;
        options.keychain = corvane::core::HostIdentityStore(
            "bench", "bench",
            corvane::core::HostIdentityStore::Operations::fileStore("/nonexistent"));
        model = host::HostHomeModel::create(io.get_executor(), std::move(options));
        model->apply(linuxSnapshot());
        // This one domain serves each take in freshSnapshot, which is what lets its cache carry
        // over from one iteration to the next.
        sources.defaults = corvane::UserDefaults::file(defaultsPath);
        // Fixed paths and versions instead of this machine's, so that these inputs are the same
        // wherever the bench runs.
        sources.installPrefix = fs::path("/opt/Corvane");
        sources.home = fs::path("/home/ada");
        sources.interruptedAtLaunch = false;
        sources.osMajorVersion = 6;
        arguments.service = host::ServiceRegistration::enabled;
        arguments.integrationsEnabled = true;
        arguments.integrations = {{"codex", "Installed", "Registered."},
                                  {"claude", "Needs session reload", "Registered."}};
    }
    ~Setup() { fs::remove_all(folder); }

    // The work common to the three runs. The summary is computed from the rows just planned, so
    // the two calls cannot be swapped.
    host::SetupSummary plan(const host::SetupInputs& inputs) const {
        const auto rows = host::SetupPlan::steps(inputs);
        return host::SetupPlan::summary(rows, inputs, host::SetupPhase::idle());
    }

    // Declared before the model, which is built on its executor: members are destroyed in reverse
    // order, so the context outlives this reference to the model.
    asio::io_context io;
    fs::path folder;
    fs::path defaultsPath;
    std::shared_ptr<host::HostHomeModel> model;
    host::SetupInputs::Sources sources;
    host::SetupInputs::Arguments arguments;
};

// Written by fixedSnapshot and read by the two runs registered after it. It stays 0 when a filter
// leaves fixedSnapshot out, and those runs then report no ratio.
double referenceSeconds = 0;

// Reads the clock itself, so call it right after the loop, when the iteration count is also final:
// 0.5 s over 1,000 iterations gives 0.0005.
double secondsPerIteration(std::chrono::steady_clock::time_point start,
                           const benchmark::State& state) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations());
}

void fixedSnapshot(benchmark::State& state) {
    Setup setup;
    // Taken once, ahead of the clock, so the loop times planning alone.
    const host::SetupInputs inputs =
        host::SetupInputs::take(*setup.model, setup.arguments, setup.sources);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.plan(inputs));
    // The library may call this function several times with growing iteration counts; the last
    // call's value is the one that remains.
    referenceSeconds = secondsPerIteration(start, state);
}
BENCHMARK(fixedSnapshot);

void freshSnapshot(benchmark::State& state) {
    Setup setup;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            setup.plan(host::SetupInputs::take(*setup.model, setup.arguments, setup.sources)));
    // A ratio of 1.5 would mean that taking the snapshot adds half of the planning time.
    if (referenceSeconds > 0)
        state.counters["ratio_to_fixed"] = secondsPerIteration(start, state) / referenceSeconds;
}
BENCHMARK(freshSnapshot);

void freshSnapshotWithoutCache(benchmark::State& state) {
    Setup setup;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Replaced inside the timed loop, so the ratio also includes making the new domain and
        // dropping the previous one.
        setup.sources.defaults = corvane::UserDefaults::file(setup.defaultsPath);
        benchmark::DoNotOptimize(
            setup.plan(host::SetupInputs::take(*setup.model, setup.arguments, setup.sources)));
    }
    if (referenceSeconds > 0)
        state.counters["ratio_to_fixed"] = secondsPerIteration(start, state) / referenceSeconds;
}
BENCHMARK(freshSnapshotWithoutCache);

}  // namespace
