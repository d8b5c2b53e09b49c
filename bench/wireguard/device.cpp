// The cost of one complete handshake (both sides' message work) and the throughput of two
// devices carrying packets over UDP on the loopback interface.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "corvane/wireguard/device.hpp"
#include "corvane/wireguard/noise.hpp"

namespace {

using namespace corvane;
using namespace corvane::wireguard;

noise::LocalIdentity makeIdentity() {
    noise::LocalIdentity identity;
    identity.privateKey = generatePrivateKey();
    identity.publicKey = publicKeyOf(identity.privateKey);
    return identity;
}

void BM_Handshake(benchmark::State& state) {
    auto initiator = makeIdentity();
    auto responder = makeIdentity();
    // Both sides are given this same psk, as the response is only accepted when they agree on it.
    SecretKey psk;
    for (auto _ : state) {
        // Fresh in each iteration: it carries the initiator's state from createInitiation to
        // consumeResponse.
        noise::Handshake sent;
        auto initiation = noise::createInitiation(sent, initiator, responder.publicKey, 1,
                                                  systemClock().wallNow());
        // Must come before checkMac1, which checks the message against the same responder key.
        noise::writeMacs(*initiation, responder.publicKey, std::nullopt);
        bool valid = noise::checkMac1(*initiation, responder.publicKey);
        auto received = noise::consumeInitiation(*initiation, responder);
        noise::TransportKeys keys;
        auto response = noise::createResponse(*received, psk, 2, keys);
        auto done = noise::consumeResponse(sent, *response, initiator, psk);
        // Nothing else reads these results, so this keeps the compiler from dropping the work
        // behind them.
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(done);
    }
}
BENCHMARK(BM_Handshake);

// The device reports packets through deliverPacket while the benchmark thread sleeps in waitFor;
// the mutex guards the count between them.
class CountingInterface final : public PacketInterface {
  public:
    void deliverPacket(ByteView) override {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Takes a running total since construction, not a number of further packets. A total already
    // reached returns at once, and there is no timeout, so every awaited packet has to arrive.
    void waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
};

// Fills in only the header's version and length byte, total length and addresses; the rest stays
// zero. The size must be at least 20, as bytes 12 to 19 are written, and at most 65,535 to fit the
// length field.
Bytes ipv4Packet(std::size_t size) {
    Bytes packet(size);
    packet[0] = 0x45;
    // Big-endian length: 1420 is 0x058C, stored as 0x05 and 0x8C.
    packet[2] = static_cast<std::uint8_t>(size >> 8);
    packet[3] = static_cast<std::uint8_t>(size);
    // Source, then destination. The source must lie in the receiver's allowed_ip and the
    // destination in the sender's, or the packet is not carried.
    const std::uint8_t addresses[] = {192, 0, 2, 2, 192, 0, 2, 1};
    std::memcpy(&packet[12], addresses, sizeof addresses);
    return packet;
}

void BM_LoopbackThroughput(benchmark::State& state) {
    auto a = makeIdentity();
    auto b = makeIdentity();
    // Declared before the devices, so they are destroyed after them.
    CountingInterface ignored, received;
    Device sender(ignored), receiver(received);
    receiver.configure(asBytes("private_key=" + hexEncode(b.privateKey.view()) + "\npublic_key=" +
                               hexEncode(a.publicKey) + "\nallowed_ip=192.0.2.2/32\n"));
    // Comes up first because the sender's endpoint needs its listening port.
    receiver.up();
    sender.configure(asBytes("private_key=" + hexEncode(a.privateKey.view()) +
                             "\npublic_key=" + hexEncode(b.publicKey) +
                             "\nendpoint=127.0.0.1:" + std::to_string(receiver.listenPort()) +
                             "\nallowed_ip=192.0.2.1/32\n"));
    sender.up();
    Bytes packet = ipv4Packet(static_cast<std::size_t>(state.range(0)));
    // The first packet sets off the handshake; waiting for its arrival keeps that cost out of the
    // timed loop.
    sender.sendPacket(packet);
    received.waitFor(1);
    // Starts at 1 for that first packet, so the bursts wait for totals of 33, 65 and so on.
    std::size_t delivered = 1;
    constexpr std::size_t burst = 32;  // small enough that the socket buffer never drops one
    for (auto _ : state) {
        for (std::size_t i = 0; i < burst; ++i)
            sender.sendPacket(packet);
        delivered += burst;
        received.waitFor(delivered);
    }
    // Counts inner packet bytes without the tunnel's overhead: 10 iterations at 1420 give 10 * 32
    // * 1420 = 454,400.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst * packet.size()));
}
BENCHMARK(BM_LoopbackThroughput)->Arg(64)->Arg(1420)->UseRealTime();

}  // namespace
