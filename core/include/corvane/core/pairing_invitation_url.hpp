// The pairing invitation as the URL a phone scans:
// corvane://pair?version=1&host=…&port=…&pin=…&token=…
// The one writer of it (the background service prints it and the host app turns it into a QR
// code), and the phone's parser, which keeps what it accepted as a HostPairingConfiguration.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/core/secret.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

struct PairingInvitationFields {
    std::string_view host;  // the address the phone dials
    std::uint16_t port = 0;
    std::string_view publicKeyPin;
    std::string_view token;  // the open invitation's secret token
};

// The five query items "version", "host", "port", "pin", "token", in that order. Every value is
// percent-encoded beyond what the query syntax allows: "&", "=" and "+" are allowed there but would
// split or change the items, so they are encoded too.
std::string pairingInvitationUrl(const PairingInvitationFields& invitation);

// An invitation or a stored pairing the phone refuses; what() is the sentence to show.
class HostPairingConfigurationError : public std::runtime_error {
  public:
    enum class Kind {
        invalidPayload,
        unsupportedVersion,
        invalidHost,
        invalidPort,
        invalidCredential,
    };
    explicit HostPairingConfigurationError(Kind kind);
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

// What may be shown or logged of a pairing: no credential, 12 characters of the pin.
struct HostPairingRedactedSummary {
    std::optional<std::string> displayName;
    std::string host;
    std::uint16_t port = 0;
    std::string publicKeyFingerprint;

    bool operator==(const HostPairingRedactedSummary&) const = default;
    static constexpr auto jsonFields() {
        using S = HostPairingRedactedSummary;
        return std::tuple{json::field("displayName", &S::displayName),
                          json::field("host", &S::host), json::field("port", &S::port),
                          json::field("publicKeyFingerprint", &S::publicKeyFingerprint)};
    }
};

// An accepted invitation: the Mac's private address and port, its public-key pin and the open
// invitation's token, all as the invitation wrote them.
class HostPairingConfiguration {
  public:
    // The invitation is at most this many bytes of UTF-8.
    static constexpr std::size_t maximumPayloadBytes = 2048;
    // Characters of the pin the summary shows.
    static constexpr std::size_t fingerprintCharacters = 12;

    // Parses an invitation URL; throws HostPairingConfigurationError for the first check it
    // fails.
    explicit HostPairingConfiguration(std::string_view qrPayload);

    // Reads the stored form {"host", "port", "publicKeyPin", "pairingToken"}: a missing or
    // mistyped key throws json::DecodeError, a value that fails the invitation's checks
    // invalidCredential.
    static HostPairingConfiguration fromStoredJson(std::string_view text);
    // The stored form. It holds the token: never log it.
    SecretText storedJson() const;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    const std::string& publicKeyPin() const { return publicKeyPin_; }
    const SecretText& pairingToken() const { return pairingToken_; }
    const HostPairingRedactedSummary& redactedSummary() const { return summary_; }

    // "HostPairingConfiguration(host: <host>:<port>, pin: <12 pin characters>)".
    std::string debugDescription() const;

    bool operator==(const HostPairingConfiguration&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const HostPairingConfiguration& c) {
        return out << c.debugDescription();
    }

  private:
    HostPairingConfiguration(std::string host, std::uint16_t port, std::string publicKeyPin,
                             SecretText pairingToken);
    // The address rule of the "host" item: a literal IPv4 address in 10/8, 172.16/12 or
    // 192.168/16, or an IPv6 address in fc00::/7; never a host name.
    static bool isPrivateAddress(std::string_view text);

    std::string host_;
    std::uint16_t port_ = 0;
    std::string publicKeyPin_;
    SecretText pairingToken_;
    HostPairingRedactedSummary summary_;
};

}  // namespace corvane::core
