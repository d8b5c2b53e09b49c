// The device's two sides: the datagram transport that carries encrypted messages to peers, and
// the packet interface that takes the decrypted IP packets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "corvane/platform/bytes.hpp"
#include "corvane/wireguard/address.hpp"

namespace corvane::wireguard {

class DatagramBind {
  public:
    virtual ~DatagramBind() = default;
    // Sends one datagram; false when the system refused it.
    virtual bool send(ByteView datagram, const Endpoint& to) = 0;
    // Waits for one datagram and stores it in `buffer` (resized to fit); false once the bind is
    // closed.
    virtual bool receive(Bytes& buffer, Endpoint& from) = 0;
    // Ends a waiting `receive` and every later one. Safe to call from another thread.
    virtual void close() = 0;
    virtual std::uint16_t port() const = 0;
};

// Opens a bind on a port (0: the system's choice).
using BindFactory = std::function<std::unique_ptr<DatagramBind>(std::uint16_t port)>;

// A dual-stack UDP socket on every local address; throws std::system_error when it cannot open.
std::unique_ptr<DatagramBind> openUdpBind(std::uint16_t port);

// Receives the IP packets that peers sent, decrypted and checked against their allowed IPs.
class PacketInterface {
  public:
    virtual ~PacketInterface() = default;
    // Called on the device's receive thread without any device lock held, so it may call back
    // into the device.
    virtual void deliverPacket(ByteView packet) = 0;
};

}  // namespace corvane::wireguard
