// An idle notification sync through the client session against the real host on loopback (the
// phone paired, Terminals and Files on, nothing to report and nothing waiting), beside the
// reference: a control request of the same size echoed through the session's exchange, as in
// control_round_trip.cpp. Both open a stream, send the request and read the whole reply; the sync
// also looks up the phone, its device record and the delivery table and answers its state. The
// sync reports `ratio_to_reference` (its median over the echo's median).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/transport/delivery_sync.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "signed_in.hpp"

namespace {

using namespace corvane;
using namespace corvane::transport;

double medianOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

template <typename Work>
double microsecondsOf(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

struct SyncingHost {
    SyncingHost() : signedIn(echoRoutes(), options(folder())) {
        signedIn.server->withIdentity([](IdentityKeeper& keeper) {
            AuthorizedClient phone;
            phone.id = "benchmark-client";
            phone.name = "Benchmark";
            keeper.record().clients.push_back(phone);
            keeper.raiseRevision();
        });
        signedIn.server->setTerminalsAvailable(true);
    }
    ~SyncingHost() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    static ServerRoutes echoRoutes() {
        ServerRoutes routes;
        routes.controls["echo"] = [](ControlRequest& call) -> std::optional<Bytes> {
            return Bytes(call.bytes.begin(), call.bytes.end());
        };
        return routes;
    }
    std::string folder() {
        std::string name = "/tmp/corvane-bench-sync-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = name;
        return name;
    }
    static ServerOptions options(const std::string& root) {
        ServerOptions options;
        options.deliveryDirectory = root + "/Deliveries";
        return options;
    }

    std::string root;
    SignedIn signedIn;
};

void IdleNotificationSync(benchmark::State& state) {
    SyncingHost host;
    ClientSession& session = *host.signedIn.session;
    const NotificationResult first = session.exchangeNotifications(Context::background(), {});
    if (!first.error.empty()) {
        state.SkipWithError(first.error.c_str());
        return;
    }
    const std::string echo = "{\"type\":\"echo\",\"pad\":\"" +
                             std::string(json::encode(NotificationExchange{}).size(), 'x') + "\"}";
    std::vector<double> reference;
    for (int round = 0; round < 200; ++round)
        reference.push_back(microsecondsOf([&] {
            benchmark::DoNotOptimize(
                session.exchange(Context::background(), SecureBuffer(asBytes(echo))).size());
        }));
    std::vector<double> ours;
    for (auto _ : state)
        ours.push_back(microsecondsOf([&] {
            benchmark::DoNotOptimize(
                session.exchangeNotifications(Context::background(), {}).revision);
        }));
    state.counters["median_us"] = medianOf(ours);
    state.counters["reference_median_us"] = medianOf(reference);
    state.counters["ratio_to_reference"] = medianOf(ours) / medianOf(reference);
}
BENCHMARK(IdleNotificationSync)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
