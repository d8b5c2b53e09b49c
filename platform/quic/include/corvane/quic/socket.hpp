// Datagram sockets that QUIC runs over: an interface, so that a connection can be carried by any
// packet route (a kernel UDP socket here, a userspace tunnel elsewhere), and the kernel UDP socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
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

// One slot of a batch receive: the caller's buffer, and what arrived in it: one datagram, or,
// when segmentSize is set, several of one sender that the kernel coalesced, each segmentSize
// bytes but the last, which may be shorter.
struct ReceivedDatagram {
    std::span<std::uint8_t> buffer;
    std::size_t length = 0;  // truncated to the buffer
    SocketAddress from;
    std::size_t segmentSize = 0;  // 0: one datagram
};

// A datagram socket. Every method may be called from any thread; receive may block in one thread
// while sendTo and close are called from others.
class DatagramSocket {
  public:
    virtual ~DatagramSocket() = default;

    // A descriptor that polls readable when receiveAvailable has datagrams, so that an event loop
    // can wait on it; -1 when datagrams come only through the blocking receive().
    virtual int pollDescriptor() const { return -1; }
    // Takes datagrams that have already arrived, without blocking, into the slots of `batch`
    // (buffers set by the caller); returns how many were filled, 0 when none waits. Only for a
    // socket with a poll descriptor; once called, the socket is read only this way, since a slot
    // may hold coalesced datagrams that receive() could not tell apart.
    virtual Result<std::size_t> receiveAvailable(std::span<ReceivedDatagram>) {
        return std::size_t{0};
    }
    // Sends `packets` as datagrams of `segmentSize` bytes each, the last one possibly shorter,
    // all to `to`: one system call where the system allows it.
    virtual Error sendSegments(ByteView packets, std::size_t segmentSize, const SocketAddress& to) {
        for (std::size_t at = 0; at < packets.size(); at += segmentSize) {
            if (Error error =
                    sendTo(packets.subspan(at, std::min(segmentSize, packets.size() - at)), to)) {
                return error;
            }
        }
        return {};
    }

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
    int pollDescriptor() const override { return descriptor_; }
    // recvmmsg, with datagrams coalesced by the kernel (UDP generic receive offload) where it
    // does so.
    Result<std::size_t> receiveAvailable(std::span<ReceivedDatagram> batch) override;
    // UDP generic segmentation offload when the kernel takes it, else sendmmsg.
    Error sendSegments(ByteView packets, std::size_t segmentSize, const SocketAddress& to) override;

  private:
    UdpSocket(int descriptor, int wakeDescriptor, SocketAddress local);
    // A dual-stack IPv6 socket reaches IPv4 peers through their mapped form.
    SocketAddress targetFor(const SocketAddress& to) const;
    Error sendEach(ByteView packets, std::size_t segmentSize, const SocketAddress& target);

    int descriptor_;
    int wakeDescriptor_;  // eventfd that close() signals
    std::atomic<bool> closed_{false};
    std::atomic<bool> segmentationOffload_{true};   // off once the kernel refused it
    std::atomic<bool> receiveOffloadAsked_{false};  // by the first receiveAvailable
    SocketAddress local_;
};

}  // namespace corvane::quic
