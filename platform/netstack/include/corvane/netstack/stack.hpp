// A userspace TCP/IP stack for one tunnel: a network interface with the tunnel's addresses and
// MTU whose outgoing IP packets go to a sink (the tunnel device encrypts them) and which takes the
// device's decrypted packets as input; UDP sockets usable as QUIC's datagram socket; TCP dialling
// and listening; and a resolver over the tunnel's name servers.
//
// The underlying stack is one per process, so only one Stack may exist at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/quic/error.hpp"
#include "corvane/quic/socket.hpp"

namespace corvane::netstack {

using quic::Error;
using quic::ErrorKind;
using quic::Result;
using quic::SocketAddress;

inline constexpr std::size_t minMtu = 576;
inline constexpr std::size_t maxMtu = 65535;

struct StackOptions {
    std::vector<std::string> localAddresses;  // numeric; at most one IPv4 and six IPv6
    std::vector<std::string> dnsServers;      // numeric; asked in order on port 53
    std::size_t mtu = 1420;
    // Receives every outgoing IP packet. Called with the stack's lock held: it must not call back
    // into the stack, and should not block for long.
    std::function<void(ByteView packet)> output;
    // The longest one resolve() may take, whatever its context allows.
    std::chrono::milliseconds resolveTimeout{5000};
};

// A TCP connection of the stack. Methods may be called from any thread; one reader and one
// writer may run at once.
class TcpConnection {
  public:
    struct State;
    explicit TcpConnection(std::shared_ptr<State> state);
    ~TcpConnection();  // closes
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Reads what is available (at least one byte), waiting for data; 0 at the end of the stream.
    Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer);
    // Waits until every byte is queued for sending.
    Error write(const Context& ctx, ByteView data);
    // Ends the sending side (FIN) after the data written so far.
    Error closeWrite();
    // Closes both directions and wakes blocked calls. Idempotent.
    void close();
    // A deadline for later and pending reads and writes (deadlineExceeded); nullopt removes it.
    void setDeadline(std::optional<MonotonicTime> deadline);

    SocketAddress localAddress() const;
    SocketAddress remoteAddress() const;

  private:
    std::shared_ptr<State> state_;
};

class TcpListener {
  public:
    struct State;
    explicit TcpListener(std::shared_ptr<State> state);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    Result<std::unique_ptr<TcpConnection>> accept(const Context& ctx);
    void close();
    std::uint16_t port() const;

  private:
    std::shared_ptr<State> state_;
};

class Stack {
  public:
    // Brings the interface up. Fails on an invalid address, name server or MTU, a missing
    // output, or while another Stack exists.
    static Result<std::unique_ptr<Stack>> create(StackOptions options);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Takes one incoming IP packet (IPv4 or IPv6). Anything that is not one is dropped. Must not
    // be called from inside `output`, nor once the Stack is being destroyed.
    void deliver(ByteView packet);

    // A UDP socket bound to `local` (an unspecified address takes any of the interface's; port 0
    // lets the stack choose). It is a datagram socket that QUIC can run over.
    Result<std::shared_ptr<quic::DatagramSocket>> openUdp(const SocketAddress& local);
    // The interface's first address of the family of `remote`, for binding a socket that reaches
    // it.
    std::optional<std::string> localAddressFor(const SocketAddress& remote) const;

    // Connects to `remote`, within the context's time.
    Result<std::unique_ptr<TcpConnection>> dialTcp(const Context& ctx, const SocketAddress& remote);
    // Resolves `host` (a name or an address literal) through the tunnel's name servers and tries
    // its addresses in order, all within the context's time.
    Result<std::unique_ptr<TcpConnection>> dialTcp(const Context& ctx, std::string_view host,
                                                   std::uint16_t port);
    Result<std::unique_ptr<TcpListener>> listenTcp(std::uint16_t port);

    // The addresses of `name` (A answers first, then AAAA) from the first name server that gives
    // an answer; an address literal is returned as it is. Bounded by resolveTimeout.
    Result<std::vector<std::string>> resolve(const Context& ctx, std::string_view name);

    std::size_t mtu() const;

    struct Impl;

  private:
    explicit Stack(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::netstack
