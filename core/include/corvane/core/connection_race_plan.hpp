// The two routes to the Mac and the plan of a race between them: which route leads, which may
// join, and how long the lead runs alone; the rules that choose a plan from what the phone knows,
// and the IPv4 subnet test that tells whether the Mac is on the phone's own network.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/connection_network_path.hpp"

namespace corvane::core {

// The two ways of reaching a host. The values are those of the wire's tunnel flag and of the
// transport library's attempt calls.
enum class ConnectionAttemptRoute : int { direct = 0, tunnel = 1 };

// "direct" or "tunnel".
std::string_view description(ConnectionAttemptRoute route);

// The route that is not `route`.
constexpr ConnectionAttemptRoute other(ConnectionAttemptRoute route) {
    return route == ConnectionAttemptRoute::direct ? ConnectionAttemptRoute::tunnel
                                                   : ConnectionAttemptRoute::direct;
}

struct RacePlan {
    ConnectionAttemptRoute lead = ConnectionAttemptRoute::direct;
    std::optional<ConnectionAttemptRoute> second;  // never equal to `lead`
    std::chrono::nanoseconds headStart{0};         // lead network time before the second joins

    // A `second` equal to `lead` is dropped.
    RacePlan(ConnectionAttemptRoute lead, std::optional<ConnectionAttemptRoute> second,
             std::chrono::nanoseconds headStart);

    // The lead, then the second if any.
    std::vector<ConnectionAttemptRoute> routes() const;
    // "direct vs tunnel", "tunnel alone".
    std::string description() const;

    bool operator==(const RacePlan&) const = default;
};

namespace ConnectionRoutingPolicy {

inline constexpr std::chrono::milliseconds raceHeadStart{250};

// Where the phone is relative to the Mac.
enum class LocalNetwork { hostSubnet, otherNetwork, noWiFiAddress };
// "computer's subnet", "another network", "no Wi-Fi address".
std::string_view rawValue(LocalNetwork local);
std::optional<LocalNetwork> localNetworkFromRawValue(std::string_view raw);

RacePlan racePlan(bool hasTunnelProfile, LocalNetwork local,
                  std::optional<NetworkRouteRecoveryPolicy::PathState> path,
                  std::optional<ConnectionAttemptRoute> lastWinner);
ConnectionAttemptRoute leadWithoutHistory(
    LocalNetwork local, std::optional<NetworkRouteRecoveryPolicy::PathState> path);

}  // namespace ConnectionRoutingPolicy

namespace IPv4Subnet {

// A dotted IPv4 address, most significant part first; none unless four decimal parts of 0-255
// ("+10" and "-0" read as numbers, as the standard integer parse reads them).
std::optional<std::uint32_t> parse(std::string_view text);
// True when all three parse, the mask is not zero, host and interface agree under the mask, and
// the interface is neither loopback (127/8) nor link-local (169.254/16).
bool contains(std::string_view host, std::string_view interface, std::string_view mask);

}  // namespace IPv4Subnet

}  // namespace corvane::core
