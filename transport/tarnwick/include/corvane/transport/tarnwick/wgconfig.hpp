// The home tunnel's WireGuard configuration: a strict reader of the configuration-file subset that
// a single-peer client tunnel needs (one "interface" and one "peer" section), endpoint resolution
// to one numeric address, and the device's configuration-protocol "set" text.
//
// Keys are secrets: they never appear in errors or logs, `clearSecrets` overwrites them, and a
// Config overwrites them when it is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/wireguard/address.hpp"

namespace corvane::transport::tarnwick {

using wireguard::IpAddress;
using wireguard::IpPrefix;
using Key = std::array<std::uint8_t, 32>;

// A refusal; `what()` is one fixed sentence that carries no part of the text but a line number.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Answers a host name's addresses of the families `network` names ("ip" for both).
using EndpointResolver = std::function<std::vector<IpAddress>(
    const Context& context, std::string_view network, std::string_view host)>;

// The system's resolver, bounded by the context: throws when the lookup fails or the context ends.
std::vector<IpAddress> systemLookup(const Context& context, std::string_view network,
                                    std::string_view host);

inline constexpr std::size_t maxConfigurationSize = 32768;  // bytes
inline constexpr int defaultMtu = 1280;
inline constexpr int maxMtu = 1420;

struct Config {
    std::vector<IpAddress> localAddresses;
    std::vector<IpAddress> dnsServers;
    int mtu = defaultMtu;
    Key privateKey{};
    Key peerPublicKey{};
    std::optional<Key> presharedKey;
    std::vector<IpPrefix> allowedIPs;
    std::string endpoint;         // "host:port"; numeric after resolveEndpoint
    std::uint16_t keepalive = 0;  // seconds; 0 means none

    Config() = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    Config(Config&&) = default;
    Config& operator=(Config&&) = default;
    ~Config() { clearSecrets(); }

    // Reads and checks the whole text; throws ConfigError with the first problem. The text is
    // left as it was.
    static Config parse(ByteView text);

    // Replaces `endpoint` by one numeric address and port, asking the system's resolver within
    // the context's time for a host name. Throws ConfigError.
    void resolveEndpoint(const Context& context);
    void resolveEndpoint(const Context& context, const EndpointResolver& resolver);

    // The configuration-protocol "set" text. It holds the keys in hexadecimal.
    SecureBuffer uapi() const;

    // Overwrites the three keys with zeros; a preshared key stays present, all zeros.
    void clearSecrets() noexcept;
};

}  // namespace corvane::transport::tarnwick
