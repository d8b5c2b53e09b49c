// Every sentence the home tunnel shows a person, in this computer's words: the failures its
// session reports through the transport's exports. The configuration reader's own failures are
// not here: the session gives the person its one refusal for every one of them.
#pragma once

#include <string_view>

namespace corvane::transport::tarnwick {

// ---- Starting, running and resolving through the tunnel.
inline constexpr std::string_view errConfigurationRejected = "WireGuard configuration rejected";
inline constexpr std::string_view errEndpointUnresolved =
    "WireGuard endpoint hostname could not be resolved";
inline constexpr std::string_view errStackUnavailable = "userspace network stack could not start";
inline constexpr std::string_view errDeviceRejected = "WireGuard device rejected its configuration";
inline constexpr std::string_view errTransportNotStarted =
    "WireGuard UDP transport could not start";
inline constexpr std::string_view errPeerMissing = "WireGuard peer is not configured";
inline constexpr std::string_view errTransportNotReplaced =
    "WireGuard UDP transport could not be replaced";
inline constexpr std::string_view errStatusUnavailable = "WireGuard status unavailable";
inline constexpr std::string_view errNotResolved =
    "host could not be resolved through the private stack";
inline constexpr std::string_view errNoUsableAddress = "host resolution returned no usable address";
inline constexpr std::string_view errNoMatchingAddress =
    "the tunnel has no address matching the host";
inline constexpr std::string_view errTunnelClosed = "the tunnel is closed";

}  // namespace corvane::transport::tarnwick
