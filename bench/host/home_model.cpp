// One poll's work of the home model when nothing changed: decoding a snapshot with 20 paired
// phones and applying it, which compares every mirror and the pairing payload and renders
// nothing. The reference is one QR render of that snapshot's payload, the work the payload
// comparison saves on every poll; the ratio counter is the poll's time over the render's.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <string>

#include "corvane/core/pairing_invitation_url.hpp"
#include "corvane/host/host_home_model.hpp"
#include "corvane/platform/json.hpp"

namespace {

namespace host = corvane::host;
using corvane::service_protocol::ServiceSnapshot;

ServiceSnapshot pollSnapshot() {
    ServiceSnapshot snapshot;
    snapshot.phase = corvane::service_protocol::ServicePhase::ready;
    snapshot.summary = "Ready";
    snapshot.host = "192.168.1.20";
    snapshot.port = 47815;
    snapshot.publicKeyPin = std::string(43, 'P');
    snapshot.pairingToken = std::string(43, 'T');
    snapshot.invitationExpiresUnix = 1'800'000'000;
    for (int i = 0; i < 20; ++i)
        snapshot.clients.push_back({"client-" + std::to_string(i), "iPhone " + std::to_string(i),
                                    std::string(64, 'f'), 1'700'000'000 + i, 1'700'000'100 + i,
                                    i % 2 == 0, std::nullopt});
    snapshot.screenSharingDetail = "Screen sharing is off.";
    snapshot.motionEncodingDetail = "Ready.";
    snapshot.remoteInputDetail = "Remote input is off.";
    snapshot.clipboardSharingDetail = "Ready.";
    return snapshot;
}

double renderSeconds = 0;

void qrRender(benchmark::State& state) {
    const ServiceSnapshot snapshot = pollSnapshot();
    const std::string payload = corvane::core::pairingInvitationUrl(
        {*snapshot.host, static_cast<std::uint16_t>(*snapshot.port), *snapshot.publicKeyPin,
         *snapshot.pairingToken});
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(host::pairingQrCode(payload));
    renderSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
}
BENCHMARK(qrRender);

void unchangedPoll(benchmark::State& state) {
    asio::io_context io;
    host::HostHomeModel::Options options;
    options.startMonitoring = false;
    // Never touched: an unchanged poll reads no identity.
    options.keychain = corvane::core::HostIdentityStore(
        "bench", "bench", corvane::core::HostIdentityStore::Operations::fileStore("/nonexistent"));
    const auto model = host::HostHomeModel::create(io.get_executor(), std::move(options));
    const std::string text = corvane::json::encode(pollSnapshot());
    model->apply(corvane::json::decode<ServiceSnapshot>(text));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        model->apply(corvane::json::decode<ServiceSnapshot>(text));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    if (renderSeconds > 0) state.counters["ratio_to_qr_render"] = seconds / renderSeconds;
}
BENCHMARK(unchangedPoll);

}  // namespace
