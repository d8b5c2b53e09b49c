// One 8 MiB lossless tile batch from the host to the phone, sent with Server::sendLosslessTileBatch
// on an active motion and taken whole from the session's tile queue, and beside it a plain 8 MiB
// unidirectional stream that the host opens and the phone reads to its end, on the same kind of
// connection. An iteration is one whole transfer, from the start of the send to the last byte in
// the phone's hands.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <future>

#include "signed_in.hpp"

namespace {

using namespace corvane;
using namespace corvane::transport;

constexpr std::size_t batchBytes = maximumTileBatchBytes;  // 8 MiB

void writeWord(Bytes& batch, std::size_t at, std::uint64_t word) {
    for (int i = 0; i < 8; ++i)
        batch[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
}

void PlainUniStream(benchmark::State& state) {
    HostEnd hostEnd;
    SignedIn signedIn(hostEnd.routes());
    quic::Connection& hostSide = hostEnd.noteOn(signedIn);
    const Bytes payload(batchBytes, 0x5a);
    std::int64_t failed = 0;
    for (auto _ : state) {
        auto sent = std::async(std::launch::async, [&] {
            auto stream = hostSide.openUniStream(Context::background());
            return stream && !(*stream)->write(Context::background(), payload) &&
                   !(*stream)->closeWrite();
        });
        bool whole = false;
        if (auto stream = signedIn.session->connection().acceptUniStream(Context::background())) {
            auto received = (*stream)->readAll(Context::background(), batchBytes);
            whole = received && received->size() == batchBytes;
        }
        if (!sent.get() || !whole) ++failed;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(batchBytes));
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(PlainUniStream)->UseRealTime()->Unit(benchmark::kMillisecond);

void LosslessTileBatch(benchmark::State& state) {
    SignedIn signedIn;
    const MotionStream motion = startDisplayMotion(signedIn);
    constexpr std::uint64_t epoch = 1;
    const std::uint64_t viewport = benchmarkViewport().generation;
    // The first directive fixes the motion's epoch; tile batches follow it.
    signedIn.server->sendMediaDirective(
        motion.requestID,
        {motion.requestID, 1, viewport, epoch, "hevc-motion", 30, 4000000, 0, "initial"});
    Bytes batch(batchBytes, 0x5a);
    std::copy(losslessTileBatchMagic.begin(), losslessTileBatchMagic.end(), batch.begin());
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
                signedIn.server->sendLosslessTileBatch(motion.requestID, batch);
                return true;
            } catch (const Error&) {
                return false;
            }
        });
        const Bytes received = signedIn.session->receiveLosslessTileBatch(Context::background());
        if (!sent.get() || received.size() != batchBytes) ++failed;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(batchBytes));
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(LosslessTileBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
