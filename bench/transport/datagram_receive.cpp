// The phone's receive of one motion datagram of up to 1,200 bytes (the negotiated payload when
// that is smaller): through the exports the app calls for each one (CorvaneBeginClientReceive,
// CorvaneReceiveMotionDatagram, CorvaneFreeResult: the registry, the session's motion queue and the
// envelope with the bytes in base64), and beside it the raw QUIC receiveDatagram of the same
// datagrams. Each iteration lets the host send a batch, gives it a moment to arrive, then times
// the batch's receives alone; "missed" counts receives that found nothing (a datagram lost on
// the way), which would spoil the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/process_state.hpp"
#include "signed_in.hpp"

namespace {

using namespace corvane;
using namespace corvane::transport;

constexpr std::size_t wantedDatagramBytes = 1200;
// Well below every queue on the way (the sender's 64, the receiver's 128).
constexpr int receiveBatch = 32;

std::size_t receivedSize(std::int64_t safePayload) {
    return std::min(wantedDatagramBytes,
                    static_cast<std::size_t>(std::max<std::int64_t>(0, safePayload)));
}

// Sends one batch and waits for it to arrive.
template <class Send>
void sendBatch(Send send) {
    for (int i = 0; i < receiveBatch; ++i)
        send();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void report(benchmark::State& state, std::size_t size, std::int64_t missed) {
    state.SetItemsProcessed(state.iterations() * receiveBatch);
    state.SetBytesProcessed(state.iterations() * receiveBatch * static_cast<std::int64_t>(size));
    state.counters["datagram_bytes"] = static_cast<double>(size);
    state.counters["missed"] = static_cast<double>(missed);
}

void RawDatagramReceive(benchmark::State& state) {
    HostEnd hostEnd;
    SignedIn signedIn(hostEnd.routes());
    quic::Connection& hostSide = hostEnd.noteOn(signedIn);
    const std::size_t size = receivedSize(signedIn.session->safeDatagramPayload());
    if (size < minimumMotionDatagramBytes) {
        state.SkipWithError("no datagram payload was negotiated");
        return;
    }
    const Bytes datagram = motionDatagramOf(size);
    quic::Connection& phone = signedIn.session->connection();
    std::int64_t missed = 0;
    for (auto _ : state) {
        sendBatch([&] { hostSide.sendDatagram(datagram); });
        const auto start = std::chrono::steady_clock::now();
        ContextAndCancel limit = withTimeout(Context::background(), std::chrono::seconds(1));
        for (int i = 0; i < receiveBatch; ++i) {
            auto received = phone.receiveDatagram(limit.context);
            if (!received) ++missed;
            benchmark::DoNotOptimize(received);
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, size, missed);
}
BENCHMARK(RawDatagramReceive)->UseManualTime();

void ExportMotionDatagramReceive(benchmark::State& state) {
    SignedIn signedIn;
    const MotionStream motion = startDisplayMotion(signedIn);
    const std::size_t size = receivedSize(motion.maximumDatagramBytes);
    const std::string pin = signedIn.server->status().publicKeyPin;
    {
        std::lock_guard lock(transport::state().mutex);
        transport::state().clients[pin].client = signedIn.session;
        transport::state().clients[pin].direct = true;
    }
    const Bytes datagram = motionDatagramOf(size);
    std::int64_t missed = 0;
    for (auto _ : state) {
        sendBatch([&] { signedIn.server->sendMotionDatagram(motion.requestID, datagram); });
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < receiveBatch; ++i) {
            CorvaneFreeResult(CorvaneBeginClientReceive(pin.c_str(), "frames", "motion-datagram"));
            char* received = CorvaneReceiveMotionDatagram(pin.c_str(), "frames");
            if (std::string_view(received).find("\"motionDatagram\"") == std::string_view::npos)
                ++missed;
            CorvaneFreeResult(received);
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    stopClientSession(pin);
    report(state, size, missed);
}
BENCHMARK(ExportMotionDatagramReceive)->UseManualTime();

}  // namespace
