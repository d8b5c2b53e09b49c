// The home tunnel against a real WireGuard peer (wireguard-go in namespaces made here, see
// transport/tarnwick/tests/home_peer.hpp): TCP throughput through the tunnel, and the time from a
// handshake request to a completed handshake. Needs root; skips otherwise.
#include <benchmark/benchmark.h>

#include <thread>

#include "../../transport/tarnwick/tests/home_peer.hpp"
#include "corvane/transport/tarnwick/tunnel.hpp"

namespace {

using namespace corvane;
using namespace corvane::transport::tarnwick;
using namespace corvane::transport::tarnwick::testing;

// One peer for the whole run; nullptr (with the reason) where it cannot run.
HomePeer* homePeer(benchmark::State& state) {
    static std::optional<std::string> why = HomePeer::unavailable();
    static std::unique_ptr<HomePeer> peer = why ? nullptr : std::make_unique<HomePeer>();
    if (!peer) state.SkipWithError(why->c_str());
    return peer.get();
}

std::shared_ptr<Session> startSession(HomePeer& peer) {
    Bytes text = toBytes(peer.configuration());
    SessionOptions options;
    options.openBind = peer.bindFactory();
    return Session::start(text, options);
}

bool waitForHandshake(Session& session) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!session.status().handshakeCompleted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Sends `state.range(0)` bytes to the peer's TCP sink and waits for its count of what arrived.
void BM_TunnelTcpThroughput(benchmark::State& state) {
    HomePeer* peer = homePeer(state);
    if (!peer) return;
    auto session = startSession(*peer);
    session->initiate();
    if (!waitForHandshake(*session)) return state.SkipWithError("no handshake");
    Bytes chunk(64 * 1024, 0x5a);
    const auto total = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(60));
        auto connection = session->dialTcp(ctx, peerTunnelAddress, tcpSinkPort);
        for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
            if (connection->write(ctx, chunk)) return state.SkipWithError("write failed");
        }
        (void)connection->closeWrite(ctx);
        Bytes answer(32);
        std::string count;
        while (auto length = connection->read(ctx, answer)) {
            if (*length == 0) break;
            count += asText(ByteView(answer.data(), *length));
        }
        if (count != std::to_string(total)) return state.SkipWithError("the sink lost bytes");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_TunnelTcpThroughput)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh tunnel per iteration (the device sends one initiation per rekey timeout); only the
// handshake itself is timed. Iterations are paced below the peer's limits on initiations per
// second, which would otherwise drop them.
void BM_TunnelHandshake(benchmark::State& state) {
    HomePeer* peer = homePeer(state);
    if (!peer) return;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto session = startSession(*peer);
        state.ResumeTiming();
        session->initiate();
        if (!waitForHandshake(*session)) return state.SkipWithError("no handshake");
        state.PauseTiming();
        session->close();
        session.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TunnelHandshake)->Iterations(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
