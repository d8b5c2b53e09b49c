// IP addresses, prefixes and UDP endpoints in their usual text forms, parsed strictly (no zones,
// no shortened IPv4 forms, no white space).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::wireguard {

class IpAddress {
  public:
    enum class Family : std::uint8_t { v4, v6 };

    IpAddress() = default;
    static std::optional<IpAddress> parse(std::string_view text);
    static IpAddress v4(std::array<std::uint8_t, 4> bytes);
    static IpAddress v6(std::array<std::uint8_t, 16> bytes);

    Family family() const noexcept { return family_; }
    bool isV4() const noexcept { return family_ == Family::v4; }
    // 4 bytes for IPv4, 16 for IPv6.
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return isV4() ? 4 : 16; }
    bool isUnspecified() const noexcept;
    // An IPv6 address of the form ::ffff:a.b.c.d.
    bool isV4Mapped() const noexcept;
    // The plain IPv4 address of an IPv4-mapped one; any other address unchanged.
    IpAddress unmapped() const noexcept;
    std::string toString() const;

    bool operator==(const IpAddress&) const = default;

  private:
    Family family_ = Family::v4;
    std::array<std::uint8_t, 16> bytes_{};
};

// An address and a prefix length, host bits kept as written.
struct IpPrefix {
    IpAddress address;
    int length = 0;

    // "address/length"; the slash and the length are required.
    static std::optional<IpPrefix> parse(std::string_view text);
    bool contains(const IpAddress& candidate) const noexcept;
    std::string toString() const;
    bool operator==(const IpPrefix&) const = default;
};

// Splits "host:port" or "[ipv6-host]:port" into host and port text; no value when the form does
// not fit (no colon, an unbracketed host with a colon, text after the closing bracket).
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text);

// A numeric UDP endpoint.
class Endpoint {
  public:
    Endpoint() = default;
    Endpoint(IpAddress address, std::uint16_t port) : address_(address), port_(port) {}
    // "a.b.c.d:port" or "[v6]:port" with a port of 1 to 65535.
    static std::optional<Endpoint> parse(std::string_view text);
    static std::optional<Endpoint> fromSockaddr(const sockaddr* address, socklen_t length);

    const IpAddress& address() const noexcept { return address_; }
    std::uint16_t port() const noexcept { return port_; }
    // An IPv6 socket address (IPv4 as mapped), for dual-stack sockets.
    sockaddr_in6 toSockaddr6() const noexcept;
    std::string toString() const;
    bool operator==(const Endpoint&) const = default;

  private:
    IpAddress address_;
    std::uint16_t port_ = 0;
};

}  // namespace corvane::wireguard
