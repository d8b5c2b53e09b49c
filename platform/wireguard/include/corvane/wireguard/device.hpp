// A userspace WireGuard device: peers configured through the cross-platform configuration
// protocol, the handshake as initiator and responder, transport keys with counters and a replay
// window, and the protocol's timers, over a replaceable datagram bind. Keys live only inside the
// device and are zeroed when released. Nothing here logs a key or configuration text.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/wireguard/constants.hpp"
#include "corvane/wireguard/crypto.hpp"
#include "corvane/wireguard/transport.hpp"

namespace corvane::wireguard {

struct DeviceOptions {
    const Clock* clock = &systemClock();
    BindFactory openBind = openUdpBind;
    int mtu = defaultMtu;  // the largest plaintext packet; padding never exceeds it
};

class Device {
  public:
    // `packets` must outlive the device.
    explicit Device(PacketInterface& packets, DeviceOptions options = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Applies configuration-protocol "set" lines; false (an errno-style refusal) when a line is
    // malformed, unknown or over a limit. Lines before the refused one stay applied.
    bool configure(ByteView text);
    // Writes the "get" text, one whole line per call of `sink`; `sink` may overwrite the chunk,
    // and the device zeroes it afterwards either way.
    void writeConfiguration(const std::function<void(std::span<std::uint8_t>)>& sink) const;

    // Opens the datagram bind and starts receiving; false when the bind cannot open.
    bool up();
    // Stops timers and receiving, and zeroes every key. Later calls do nothing.
    void close();

    bool hasPeer(const PublicKey& publicKey) const;
    // Sends a handshake initiation to the peer now, as a fresh attempt rather than a retry;
    // false when there is no such peer.
    bool initiateHandshake(const PublicKey& publicKey);
    // Replaces the datagram bind with a new one; false (the old one kept) when it cannot open.
    // Peers learn the new socket from the next packet, so a caller usually follows it with
    // `sendKeepalives`.
    bool rebind();
    // Sends a keepalive to every peer that has a current key pair.
    void sendKeepalives();
    // Encrypts an IP packet to the peer whose allowed IPs hold its destination; false when no
    // peer does or the packet is malformed or over the MTU. Without a key pair the packet waits
    // for the handshake this starts.
    bool sendPacket(ByteView packet);

    std::uint16_t listenPort() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace corvane::wireguard
