// The device's inner state, shared by its files: one mutex guards all of it.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "corvane/wireguard/device.hpp"
#include "corvane/wireguard/noise.hpp"
#include "corvane/wireguard/replay.hpp"

namespace corvane::wireguard {

struct Peer;

struct Keypair {
    noise::TransportKeys keys;
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;
    std::uint64_t sendCounter = 0;
    ReplayWindow replay;
    MonotonicTime created;
    bool initiator = false;
};

struct Peer {
    PublicKey publicKey{};
    SecretKey presharedKey;  // all zeros when none
    std::optional<Endpoint> endpoint;
    std::uint16_t persistentKeepalive = 0;  // seconds
    std::vector<IpPrefix> allowedIps;

    // The handshake we initiated and await a response to.
    std::optional<noise::Handshake> handshake;
    std::optional<MonotonicTime> lastInitiationSent;
    std::optional<MonotonicTime> attemptsStarted;
    std::chrono::milliseconds retryJitter{0};
    std::optional<Mac> cookie;
    MonotonicTime cookieReceived;
    std::optional<Mac> lastMac1;         // of our last initiation, which a cookie reply answers
    noise::Timestamp latestTimestamp{};  // of the peer's initiations, to refuse replays

    std::unique_ptr<Keypair> current, previous, next;
    std::optional<MonotonicTime> lastKeypairCreated;

    std::deque<SecureBuffer> staged;  // packets waiting for a key pair

    // Timer state.
    std::optional<MonotonicTime> keepaliveDue;     // data received, nothing sent since
    std::optional<MonotonicTime> newHandshakeDue;  // data sent, nothing received since
    std::optional<MonotonicTime> lastSent;         // any authenticated packet

    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::optional<WallTime> lastHandshake;
};

enum class IndexKind { handshake, keypair };
struct IndexEntry {
    Peer* peer = nullptr;
    IndexKind kind = IndexKind::handshake;
};

// Work gathered under the lock and done after it is released: timers to drop (dropping one may
// wait for its callback, which takes the lock) and packets to hand to the interface.
struct Deferred {
    std::vector<ClockTimer> timers;
    std::vector<SecureBuffer> deliveries;
};

struct Device::State {
    State(PacketInterface& packets, DeviceOptions options)
        : packets(packets), options(std::move(options)) {}

    PacketInterface& packets;
    DeviceOptions options;
    mutable std::mutex mutex;

    std::optional<noise::LocalIdentity> identity;
    std::uint16_t listenPort = 0;
    std::map<PublicKey, std::unique_ptr<Peer>> peers;
    std::map<std::uint32_t, IndexEntry> indices;

    std::unique_ptr<DatagramBind> bind;
    std::thread receiver;
    bool isUp = false;
    bool closed = false;

    ClockTimer timer;
    std::optional<MonotonicTime> timerDue;

    MonotonicTime now() const { return options.clock->monotonicNow(); }

    // All of these run with `mutex` held.
    std::uint32_t newIndex(Peer& peer, IndexKind kind);
    void removePeer(const PublicKey& key);
    void dropKeys(Peer& peer);
    void sendDatagram(Peer& peer, ByteView datagram);
    void sendInitiation(Peer& peer, bool isRetry);
    void sendKeepalive(Peer& peer);
    bool sendSealed(Peer& peer, ByteView packet);
    bool usableForSending(const Keypair* keypair) const;
    void flushStaged(Peer& peer);
    void handleDatagram(ByteView datagram, const Endpoint& from, Deferred& deferred);
    void handleInitiation(ByteView message, const Endpoint& from);
    void handleResponse(ByteView message, const Endpoint& from);
    void handleCookieReply(ByteView message);
    void handleData(ByteView message, const Endpoint& from, Deferred& deferred);
    void installKeypair(Peer& peer, std::unique_ptr<Keypair> keypair, bool initiator);

    // Timers (timers.cpp).
    void serviceTimers(Deferred& deferred);
    void schedule(Deferred& deferred);
    void onDataSent(Peer& peer);
    void onDataReceived(Peer& peer);
    void onAuthenticatedReceived(Peer& peer);
    void onAnySent(Peer& peer);

    // Configuration (uapi.cpp).
    bool applyConfiguration(std::string_view text, Deferred& deferred);
    void writeConfiguration(const std::function<void(std::span<std::uint8_t>)>& sink) const;

    void startReceiver(Device::State* self);
};

// Runs `work` with the lock held, then the deferred work without it.
template <typename Work>
auto withLock(Device::State& state, Work&& work) {
    Deferred deferred;
    auto finish = [&] {
        deferred.timers.clear();
        for (auto& packet : deferred.deliveries)
            state.packets.deliverPacket(packet.view());
    };
    if constexpr (std::is_void_v<decltype(work(deferred))>) {
        {
            std::lock_guard lock(state.mutex);
            work(deferred);
            state.schedule(deferred);
        }
        finish();
    } else {
        decltype(work(deferred)) result;
        {
            std::lock_guard lock(state.mutex);
            result = work(deferred);
            state.schedule(deferred);
        }
        finish();
        return result;
    }
}

}  // namespace corvane::wireguard
