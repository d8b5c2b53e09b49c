// The home tunnel inside the process: a userspace WireGuard device that encrypts over an ordinary
// UDP socket, and a userspace TCP/IP stack as the tunnel's network interface. A running tunnel is a
// Session; the client reaches its Mac through it as a packet route (QUIC over a UDP socket inside
// the tunnel, names resolved by the tunnel's own name servers).
//
// The session keeps no private or preshared key: those live only inside the device. Every
// operation may be called from any thread, also after `close`, when they fail with their sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/netstack/stack.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/transport/packet_route.hpp"
#include "corvane/transport/tarnwick/sentences.hpp"
#include "corvane/transport/tarnwick/wgconfig.hpp"
#include "corvane/wireguard/transport.hpp"

namespace corvane::wireguard {
class Device;
}

namespace corvane::transport::tarnwick {

// The longest the endpoint's host name may take to resolve when the tunnel starts.
inline constexpr std::chrono::seconds endpointResolveLimit{10};
// The longest one name lookup through the tunnel may take; resolve() itself has no context.
inline constexpr std::chrono::seconds tunnelResolveLimit{5};

// The tunnel's state as the exports report it.
struct Status {
    bool running = false;
    bool handshakeCompleted = false;
    std::int64_t lastHandshakeUnix = 0;  // 0: none yet
    std::uint64_t receivedBytes = 0;
    std::uint64_t transmittedBytes = 0;

    bool operator==(const Status&) const = default;
    static constexpr auto jsonFields() {
        using S = Status;
        return std::tuple{json::field("running", &S::running),
                          json::field("handshakeCompleted", &S::handshakeCompleted),
                          json::field("lastHandshakeUnix", &S::lastHandshakeUnix, json::omitEmpty),
                          json::field("receivedBytes", &S::receivedBytes),
                          json::field("transmittedBytes", &S::transmittedBytes)};
    }
};

// A byte sink for the device's configuration-protocol "get" text that keeps only the handshake
// time and the byte counts. Each chunk is read on its own and then overwritten with zeros, since
// the text carries the private key.
class StatusWriter {
  public:
    explicit StatusWriter(Status& status) : status_(status) {}
    // Never fails; the whole chunk counts as consumed.
    std::size_t write(std::span<std::uint8_t> chunk) noexcept;

  private:
    Status& status_;
};

struct SessionOptions {
    // The system UDP socket the device encrypts over (tests open it in a network namespace).
    wireguard::BindFactory openBind = wireguard::openUdpBind;
    // The device's clock: handshake times, protocol timers.
    const Clock* clock = &systemClock();
    EndpointResolver resolveEndpoint = systemLookup;
    std::chrono::milliseconds resolveLimit = tunnelResolveLimit;
};

class Session final : public PacketRoute {
  public:
    // Parses the configuration text, overwriting it with zeros whatever the outcome, and brings
    // the tunnel up without waiting for a handshake. Throws Error with one of the sentences above;
    // a failed start leaves nothing running.
    static std::shared_ptr<Session> start(std::span<std::uint8_t> configuration,
                                          SessionOptions options = {});
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends a handshake initiation to the peer now.
    void initiate();
    // Moves the device to a new UDP socket (after a network change) and sends a keepalive to the
    // peer at once, so that it learns the new address.
    void rebind();
    // Stops the tunnel; only the first call does anything, and a concurrent caller waits for it.
    void close();
    Status status() const;

    // An address literal as it is, or a name through the tunnel's name servers (bounded by the
    // options' resolveLimit).
    std::string resolve(std::string_view host) override;
    // A UDP socket inside the tunnel, on the tunnel's first address of `ip`'s family.
    std::shared_ptr<quic::DatagramSocket> packetConnection(const std::string& ip) override;
    // A TCP connection through the tunnel to `host` (a literal or a name) within the context.
    std::unique_ptr<https::ByteStream> dialTcp(const Context& ctx, std::string_view host,
                                               std::uint16_t port) override;

    struct Wiring;

  private:
    Session(std::shared_ptr<Wiring> wiring, std::shared_ptr<netstack::Stack> stack,
            std::vector<IpAddress> localAddresses, Key peerKey);
    std::shared_ptr<netstack::Stack> currentStack() const;

    std::shared_ptr<Wiring> wiring_;  // the device and its link to the stack
    mutable std::mutex stackMutex_;
    std::shared_ptr<netstack::Stack> stack_;  // released by close
    std::vector<IpAddress> localAddresses_;
    Key peerKey_;
    Once closeOnce_;
};

}  // namespace corvane::transport::tarnwick
