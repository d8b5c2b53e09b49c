// Cost of the session diagnostics on the media send path: one observed update of a connection's
// sample per datagram, with 1 or 16 connections recorded, and the flush that writes the changed
// samples each second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/transport/diagnostics.hpp"

namespace transport = corvane::transport;

namespace {

struct Folder {
    Folder() {
        std::string name = "/tmp/corvane-bench-diagnostics-XXXXXX";
        if (::mkdtemp(name.data()) != nullptr) path = name;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

}  // namespace

static void ObserveDatagram(benchmark::State& state) {
    Folder folder;
    corvane::ManualClock clock;  // the flush task never runs on its own
    transport::SessionDiagnostics diagnostics(folder.path / "Diagnostics", clock);
    std::vector<int> connections(static_cast<std::size_t>(state.range(0)));
    for (const int& connection : connections)
        diagnostics.connected(&connection, "client");
    for (auto _ : state) {
        diagnostics.observe(&connections.front(), [](transport::DiagnosticSample& sample) {
            ++sample.datagrams;
            sample.datagramBytes += 1200;
        });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(ObserveDatagram)->Arg(1)->Arg(16);

static void FlushChangedSamples(benchmark::State& state) {
    Folder folder;
    corvane::ManualClock clock;
    transport::SessionDiagnostics diagnostics(folder.path / "Diagnostics", clock);
    std::vector<int> connections(static_cast<std::size_t>(state.range(0)));
    for (const int& connection : connections)
        diagnostics.connected(&connection, "client");
    for (auto _ : state) {
        for (const int& connection : connections)
            diagnostics.observe(&connection,
                                [](transport::DiagnosticSample& sample) { ++sample.keys; });
        diagnostics.flush();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * connections.size()));
}
BENCHMARK(FlushChangedSamples)->Arg(1)->Arg(16);
