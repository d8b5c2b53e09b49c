// One client receive through the controller (registration on the actor, the wait on a pool
// thread, the decoding of the envelope), beside the library's begin and receive exports called
// directly on the benchmark's own thread with the same decoding, so that the difference is the
// hops to the actor and the pool; in the same run and on the same kind of session:
// - a motion datagram of up to 1,200 bytes (the negotiated payload when smaller). Each iteration
//   lets the host send a batch, gives it a moment to arrive, then times the batch's receives
//   alone; "missed" counts receives that found nothing;
// - an 8 MiB lossless tile batch, from the start of the host's send to the batch in the phone's
//   hands; "failed" counts transfers that did not arrive whole.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string_view>
#include <thread>

#include "../transport/signed_in.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/process_state.hpp"

namespace {

using namespace corvane;
using corvane::transport_bridge::decodeOperation;
using corvane::transport_bridge::TransportController;

constexpr std::size_t wantedDatagramBytes = 1200;
constexpr int receiveBatch = 32;  // well below every queue on the way
constexpr std::size_t tileBatchBytes = transport::maximumTileBatchBytes;  // 8 MiB

// A phone session signed in to a real host on loopback, made the client session of the host's
// pin in the library's process state, as a host attempt would make it, with a running motion.
struct WatchingPhone {
    WatchingPhone() : motion(transport::startDisplayMotion(signedIn)) {
        pin = signedIn.server->status().publicKeyPin;
        std::lock_guard lock(transport::state().mutex);
        transport::state().clients[pin].client = signedIn.session;
        transport::state().clients[pin].direct = true;
    }
    ~WatchingPhone() { transport::stopClientSession(pin); }

    transport::SignedIn signedIn;
    transport::MotionStream motion;
    std::string pin;
};

template <class T>
T onController(asio::awaitable<T> operation) {
    return runBlocking(TransportController::shared().executor(), std::move(operation));
}

// ---- Motion datagrams ---------------------------------------------------------------------

template <class Receive>
void receiveDatagrams(benchmark::State& state, Receive receive) {
    WatchingPhone phone;
    const std::size_t size = std::min(
        wantedDatagramBytes,
        static_cast<std::size_t>(std::max<std::int64_t>(0, phone.motion.maximumDatagramBytes)));
    const Bytes datagram = transport::motionDatagramOf(size);
    std::int64_t missed = 0;
    for (auto _ : state) {
        for (int i = 0; i < receiveBatch; ++i)
            phone.signedIn.server->sendMotionDatagram(phone.motion.requestID, datagram);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < receiveBatch; ++i) {
            if (!receive(phone.pin)) ++missed;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * receiveBatch);
    state.SetBytesProcessed(state.iterations() * receiveBatch * static_cast<std::int64_t>(size));
    state.counters["datagram_bytes"] = static_cast<double>(size);
    state.counters["missed"] = static_cast<double>(missed);
}

void BridgeMotionDatagramReceive(benchmark::State& state) {
    receiveDatagrams(state, [](const std::string& pin) {
        std::optional<Bytes> received =
            onController(TransportController::shared().receiveMotionDatagram(pin));
        benchmark::DoNotOptimize(received);
        return received.has_value();
    });
}
BENCHMARK(BridgeMotionDatagramReceive)->UseManualTime();

void ExportMotionDatagramReceive(benchmark::State& state) {
    receiveDatagrams(state, [](const std::string& pin) {
        CorvaneFreeResult(CorvaneBeginClientReceive(pin.c_str(), "frames", "motion-datagram"));
        std::optional<Bytes> received =
            decodeOperation(CorvaneReceiveMotionDatagram(pin.c_str(), "frames")).motionDatagram;
        benchmark::DoNotOptimize(received);
        return received.has_value();
    });
}
BENCHMARK(ExportMotionDatagramReceive)->UseManualTime();

// ---- Lossless tile batches ------------------------------------------------------------------

void writeWord(Bytes& batch, std::size_t at, std::uint64_t word) {
    for (int i = 0; i < 8; ++i)
        batch[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
}

template <class Receive>
void receiveTileBatches(benchmark::State& state, Receive receive) {
    WatchingPhone phone;
    constexpr std::uint64_t epoch = 1;
    const std::uint64_t viewport = transport::benchmarkViewport().generation;
    // The first directive fixes the motion's epoch; tile batches follow it.
    phone.signedIn.server->sendMediaDirective(
        phone.motion.requestID,
        {phone.motion.requestID, 1, viewport, epoch, "hevc-motion", 30, 4000000, 0, "initial"});
    Bytes batch(tileBatchBytes, 0x5a);
    std::copy(transport::losslessTileBatchMagic.begin(), transport::losslessTileBatchMagic.end(),
              batch.begin());
    writeWord(batch, 4, epoch);
    writeWord(batch, 12, viewport);
    std::uint64_t generation = 0;
    std::int64_t failed = 0;
    for (auto _ : state) {
        // Each batch builds on the one before.
        writeWord(batch, 20, generation + 1);
        writeWord(batch, 28, generation);
        ++generation;
        auto sent = std::async(std::launch::async, [&] {
            try {
                phone.signedIn.server->sendLosslessTileBatch(phone.motion.requestID, batch);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
        const std::size_t received = receive(phone.pin);
        if (!sent.get() || received != tileBatchBytes) ++failed;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tileBatchBytes));
    state.counters["failed"] = static_cast<double>(failed);
}

void BridgeTileBatchReceive(benchmark::State& state) {
    receiveTileBatches(state, [](const std::string& pin) {
        std::optional<Bytes> received =
            onController(TransportController::shared().receiveLosslessTileBatch(pin));
        return received ? received->size() : 0;
    });
}
BENCHMARK(BridgeTileBatchReceive)->UseRealTime()->Unit(benchmark::kMillisecond);

void ExportTileBatchReceive(benchmark::State& state) {
    receiveTileBatches(state, [](const std::string& pin) {
        CorvaneFreeResult(CorvaneBeginClientReceive(pin.c_str(), "tiles", "lossless-tile"));
        std::optional<Bytes> received =
            decodeOperation(CorvaneReceiveLosslessTileBatch(pin.c_str(), "tiles")).losslessTiles;
        return received ? received->size() : 0;
    });
}
BENCHMARK(ExportTileBatchReceive)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
