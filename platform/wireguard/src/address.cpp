/*
 * Converts IP addresses, prefixes and UDP endpoints between text, socket structures and values.
 * Parsing works from the outside in: the prefix and endpoint parsers split their text, then pass
 * the pieces to IpAddress::parse and parseDecimal, and a failure at any step gives no value.
 * Socket addresses use the IPv4-mapped IPv6 form: toSockaddr6 wraps an IPv4 address in it and
 * fromSockaddr unwraps it, so a sender seen through a dual-stack socket equals the same IPv4
 * endpoint parsed from text.
 */
#include "corvane/wireguard/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/core.h>

namespace corvane::wireguard {

namespace {

constexpr std::array<std::uint8_t, 12> v4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr std::size_t maxAddressText = INET6_ADDRSTRLEN;

// A decimal number without sign, leading "+" or white space.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned max) {
    // Five digits suffice for the largest port, 65535, and cannot overflow unsigned. Leading zeros
    // pass within that length.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first non-digit, so without the end check "80x" would read
    // as 80.
    if (error != std::errc{} || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // Using >= keeps one byte for the terminator, which inet_pton needs and a string_view does not
    // promise.
    if (text.empty() || text.size() >= maxAddressText) return std::nullopt;
    char buffer[maxAddressText];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    IpAddress address;
    if (text.find(':') == std::string_view::npos) {
        address.family_ = Family::v4;
        if (inet_pton(AF_INET, buffer, address.bytes_.data()) != 1) return std::nullopt;
    } else {
        address.family_ = Family::v6;
        if (inet_pton(AF_INET6, buffer, address.bytes_.data()) != 1) return std::nullopt;
    }
    return address;
}

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) {
    IpAddress address;
    // The other twelve bytes stay zero. The defaulted == compares all sixteen, so leftovers there
    // would make equal IPv4 addresses differ.
    std::copy(bytes.begin(), bytes.end(), address.bytes_.begin());
    return address;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
    IpAddress address;
    address.family_ = Family::v6;
    address.bytes_ = bytes;
    return address;
}

bool IpAddress::isUnspecified() const noexcept {
    return std::all_of(bytes_.begin(), bytes_.begin() + size(), [](auto b) { return b == 0; });
}

bool IpAddress::isV4Mapped() const noexcept {
    return !isV4() && std::equal(v4MappedPrefix.begin(), v4MappedPrefix.end(), bytes_.begin());
}

IpAddress IpAddress::unmapped() const noexcept {
    if (!isV4Mapped()) return *this;
    return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddress::toString() const {
    char buffer[maxAddressText];
    inet_ntop(isV4() ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto address = IpAddress::parse(text.substr(0, slash));
    if (!address) return std::nullopt;
    // The address comes first because its family sets the limit: 64 is valid for IPv6 but refused
    // for IPv4.
    auto length = parseDecimal(text.substr(slash + 1), address->isV4() ? 32 : 128);
    if (!length) return std::nullopt;
    return IpPrefix{*address, static_cast<int>(*length)};
}

bool IpPrefix::contains(const IpAddress& candidate) const noexcept {
    // An IPv4-mapped candidate is IPv6 here and never matches an IPv4 prefix, so unmap it first.
    if (candidate.family() != address.family()) return false;
    int whole = length / 8;
    if (std::memcmp(candidate.data(), address.data(), static_cast<std::size_t>(whole)) != 0) {
        return false;
    }
    int rest = length % 8;
    // Needed for full-length prefixes as well: for an IPv6 /128, whole is 16, and the read below
    // would pass the end of the array. Length 0 also ends here, matching every address of the
    // family.
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (candidate.data()[whole] & mask) == (address.data()[whole] & mask);
}

std::string IpPrefix::toString() const {
    return address.toString() + "/" + std::to_string(length);
}

std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text) {
    // The last colon is the separator, since a bracketed IPv6 host has colons of its own. "[::1]"
    // without a port splits inside the brackets and fails the closing bracket check.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    } else if (host.find_first_of(":[]") != std::string_view::npos) {
        return std::nullopt;
    }
    // Both views point into the caller's text and must not outlive it. Only the shape has been
    // checked: either part may be empty, and the host may be a name.
    return std::pair{host, port};
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    auto parts = splitHostPort(text);
    if (!parts) return std::nullopt;
    auto address = IpAddress::parse(parts->first);
    auto port = parseDecimal(parts->second, 65535);
    if (!address || !port || *port == 0) return std::nullopt;
    // A bracketed host must be IPv6 and an unbracketed one IPv4.
    bool bracketed = text.front() == '[';
    if (bracketed == address->isV4()) return std::nullopt;
    return Endpoint{*address, static_cast<std::uint16_t>(*port)};
}

std::optional<Endpoint> Endpoint::fromSockaddr(const sockaddr* address, socklen_t length) {
    // The length is checked before copying, so a short structure is never read past its end.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        std::array<std::uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &in.sin_addr, 4);
        return Endpoint{IpAddress::v4(bytes), ntohs(in.sin_port)};
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return Endpoint{IpAddress::v6(bytes).unmapped(), ntohs(in6.sin6_port)};
    }
    return std::nullopt;
}

sockaddr_in6 Endpoint::toSockaddr6() const noexcept {
    // Flow information and scope stay zero, as an Endpoint carries neither.
    sockaddr_in6 out{};
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(port_);
    // Address bytes are already in network order and are copied as they are; only the port needs
    // swapping.
    if (address_.isV4()) {
        std::memcpy(&out.sin6_addr, v4MappedPrefix.data(), 12);
        std::memcpy(reinterpret_cast<std::uint8_t*>(&out.sin6_addr) + 12, address_.data(), 4);
    } else {
        std::memcpy(&out.sin6_addr, address_.data(), 16);
    }
    return out;
}

std::string Endpoint::toString() const {
    if (address_.isV4()) return fmt::format("{}:{}", address_.toString(), port_);
    // The brackets keep the port apart from the address's colons and let Endpoint::parse read the
    // text back.
    return fmt::format("[{}]:{}", address_.toString(), port_);
}

}  // namespace corvane::wireguard
