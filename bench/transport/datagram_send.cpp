// Datagrams sent per second over a signed-in client session, each of the payload size both sides
// negotiated at sign-in (the largest a media datagram may be). Sending only queues a datagram and
// drops it under congestion, so the receiving side also counts what arrived: "delivered" is the
// share of the sent datagrams that reached it. From the phone to the host as raw QUIC datagrams;
// from the host to the phone both as motion datagrams of an active motion (the lookup, the checks
// and the hand-off of Server::sendMotionDatagram) and, beside them, as raw datagrams of the same
// size on the same kind of connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "signed_in.hpp"

namespace {

using namespace corvane;
using namespace corvane::transport;

// Counts the datagrams that reach the host on the connection that asked for it.
struct HostCounter {
    std::atomic<std::uint64_t> received{0};
    std::thread reader;

    ~HostCounter() {
        if (reader.joinable()) reader.join();
    }

    ServerRoutes routes() {
        ServerRoutes routes;
        routes.controls["count-datagrams"] = [this](ControlRequest& call) -> std::optional<Bytes> {
            quic::Connection& connection = call.call.connection.quic();
            reader = std::thread([this, &connection] {
                while (connection.receiveDatagram(connection.context()))
                    ++received;
            });
            return toBytes("counting");
        };
        return routes;
    }
};

// The negotiated payload size, after asking the host to count what arrives; 0 (and the benchmark
// skipped) when no datagram payload was negotiated.
std::size_t startCounting(benchmark::State& state, SignedIn& signedIn) {
    const auto payload = static_cast<std::size_t>(signedIn.session->safeDatagramPayload());
    if (payload == 0) {
        state.SkipWithError("no datagram payload was negotiated");
        return 0;
    }
    signedIn.session->exchange(Context::background(),
                               SecureBuffer(asBytes("{\"type\":\"count-datagrams\"}")));
    return payload;
}

void DatagramSend(benchmark::State& state) {
    HostCounter counter;
    SignedIn signedIn(counter.routes());
    const std::size_t payload = startCounting(state, signedIn);
    if (payload == 0) return;
    const Bytes datagram(payload, 0x5a);
    std::int64_t refused = 0;
    for (auto _ : state) {
        if (signedIn.session->connection().sendDatagram(datagram)) ++refused;
    }
    // Let the last ones arrive before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload));
    state.counters["payload_bytes"] = static_cast<double>(payload);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["delivered"] =
        static_cast<double>(counter.received.load()) / static_cast<double>(state.iterations());
    state.counters["delivered_per_second"] = benchmark::Counter(
        static_cast<double>(counter.received.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(DatagramSend)->UseRealTime();

// Sending paced to what the path carries: one datagram, then a short pause, so that the queue
// never overflows and every datagram should arrive.
void DatagramSendPaced(benchmark::State& state) {
    HostCounter counter;
    SignedIn signedIn(counter.routes());
    const std::size_t payload = startCounting(state, signedIn);
    if (payload == 0) return;
    const Bytes datagram(payload, 0x5a);
    for (auto _ : state) {
        signedIn.session->connection().sendDatagram(datagram);
        std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.SetItemsProcessed(state.iterations());
    state.counters["delivered"] =
        static_cast<double>(counter.received.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(DatagramSendPaced)->Arg(20)->Arg(100)->UseRealTime();

// Counts the datagrams that reach the phone; stops reading when destroyed.
struct PhoneCounter {
    explicit PhoneCounter(quic::Connection& connection)
        : reading(withCancel(connection.context())), reader([this, &connection] {
              while (connection.receiveDatagram(reading.context))
                  ++received;
          }) {}
    ~PhoneCounter() {
        reading.cancel();
        reader.join();
    }

    std::atomic<std::uint64_t> received{0};
    ContextAndCancel reading;
    std::thread reader;
};

void reportHostSends(benchmark::State& state, const PhoneCounter& counter, std::size_t payload,
                     std::int64_t refused) {
    // Let the last ones arrive before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload));
    state.counters["payload_bytes"] = static_cast<double>(payload);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["delivered"] =
        static_cast<double>(counter.received.load()) / static_cast<double>(state.iterations());
}

// The host's raw datagram send on its connection to the phone: the reference of the motion send.
void HostDatagramSend(benchmark::State& state) {
    HostEnd hostEnd;
    SignedIn signedIn(hostEnd.routes());
    quic::Connection& hostSide = hostEnd.noteOn(signedIn);
    const auto payload = static_cast<std::size_t>(signedIn.session->safeDatagramPayload());
    if (payload == 0) {
        state.SkipWithError("no datagram payload was negotiated");
        return;
    }
    PhoneCounter counter(signedIn.session->connection());
    const Bytes datagram = motionDatagramOf(payload);
    std::int64_t refused = 0;
    for (auto _ : state) {
        if (hostSide.sendDatagram(datagram)) ++refused;
    }
    reportHostSends(state, counter, payload, refused);
}
BENCHMARK(HostDatagramSend)->UseRealTime();

// Server::sendMotionDatagram of an active motion, datagrams of its largest size.
void MotionDatagramSend(benchmark::State& state) {
    SignedIn signedIn;
    const MotionStream motion = startDisplayMotion(signedIn);
    const auto payload = static_cast<std::size_t>(motion.maximumDatagramBytes);
    PhoneCounter counter(signedIn.session->connection());
    const Bytes datagram = motionDatagramOf(payload);
    std::int64_t refused = 0;
    for (auto _ : state) {
        try {
            signedIn.server->sendMotionDatagram(motion.requestID, datagram);
        } catch (const Error&) {
            ++refused;
        }
    }
    reportHostSends(state, counter, payload, refused);
}
BENCHMARK(MotionDatagramSend)->UseRealTime();

}  // namespace
