// Datagram sockets that QUIC runs over: an interface, so that a connection can be carried by any
// packet route (a kernel UDP socket here, a userspace tunnel elsewhere), and the kernel UDP socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/quic/error.hpp"

namespace corvane::quic {

// An IPv4 or IPv6 address with a port. IPv4-mapped IPv6 addresses compare equal to their IPv4
// form only after normalized().
class SocketAddress {
  public:
    SocketAddress();
    // Parses a numeric IPv4 or IPv6 address; no name resolution.
    static Result<SocketAddress> parse(std::string_view ip, std::uint16_t port);
    static SocketAddress fromSockaddr(const sockaddr* address, socklen_t length);

    bool isIPv4() const { return storage_.ss_family == AF_INET; }
    bool isIPv6() const { return storage_.ss_family == AF_INET6; }
    std::uint16_t port() const;
    std::string ip() const;
    std::string toString() const;  // "1.2.3.4:5" or "[::1]:5"
    // An IPv4-mapped IPv6 address as plain IPv4; anything else unchanged.
    SocketAddress normalized() const;

    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage_); }
    socklen_t size() const { return length_; }
    void setSize(socklen_t length) { length_ = length; }

    bool operator==(const SocketAddress& other) const;

  private:
    sockaddr_storage storage_;
    socklen_t length_ = 0;
};

// A datagram socket. Every method may be called from any thread; receive may block in one thread
// while sendTo and close are called from others.
class DatagramSocket {
  public:
    virtual ~DatagramSocket() = default;

    // Sends one datagram. A full send buffer may drop it (QUIC retransmits); only a failure that
    // makes the socket unusable is an error.
    virtual Error sendTo(ByteView datagram, const SocketAddress& to) = 0;
    // Blocks until a datagram arrives and returns its length (truncated to the buffer), with the
    // sender in `from`. After close() it returns an error of kind socket.
    virtual Result<std::size_t> receive(std::span<std::uint8_t> buffer, SocketAddress& from) = 0;
    // Closes the socket and wakes a blocked receive. Safe to call more than once.
    virtual void close() = 0;
    virtual SocketAddress localAddress() const = 0;
};

// A kernel UDP socket.
class UdpSocket final : public DatagramSocket {
  public:
    // Binds to `address`. An IPv6 unspecified address with dualStack true also takes IPv4
    // (IPV6_V6ONLY off). Port 0 lets the system choose; localAddress() reports it.
    static Result<std::shared_ptr<UdpSocket>> bind(const SocketAddress& address,
                                                   bool dualStack = false);
    // A socket of the target's family on any local address and port.
    static Result<std::shared_ptr<UdpSocket>> forTarget(const SocketAddress& target);

    ~UdpSocket() override;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    Error sendTo(ByteView datagram, const SocketAddress& to) override;
    Result<std::size_t> receive(std::span<std::uint8_t> buffer, SocketAddress& from) override;
    void close() override;
    SocketAddress localAddress() const override { return local_; }

  private:
    UdpSocket(int descriptor, int wakeDescriptor, SocketAddress local);

    int descriptor_;
    int wakeDescriptor_;  // eventfd that close() signals
    std::atomic<bool> closed_{false};
    SocketAddress local_;
};

}  // namespace corvane::quic
