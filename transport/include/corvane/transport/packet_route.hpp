// The way a client reaches a host: the direct local network or the home tunnel. A route turns the
// host text into an IP address, opens the datagram socket that QUIC to the host runs over, and
// dials the TCP connections of uploads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvane/https/stream.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/quic/socket.hpp"

namespace corvane::transport {

class PacketRoute {
  public:
    virtual ~PacketRoute() = default;

    // The numeric IP address (no port) that `host` names on this route. Throws transport::Error
    // with the route's own sentence.
    virtual std::string resolve(std::string_view host) = 0;

    // A datagram socket that reaches `ip` (a result of resolve). Throws transport::Error.
    virtual std::shared_ptr<quic::DatagramSocket> packetConnection(const std::string& ip) = 0;

    // A TCP connection to `host` (as resolve takes it) and `port` within the context. Throws
    // transport::Error with the route's own sentence, or the dial's.
    virtual std::unique_ptr<https::ByteStream> dialTcp(const Context& ctx, std::string_view host,
                                                       std::uint16_t port) = 0;
};

}  // namespace corvane::transport
