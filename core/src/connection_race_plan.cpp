/*
 * Chooses which route leads a connection race and which one runs against it, and tests whether a
 * host lies in an interface's IPv4 subnet. racePlan weighs the tunnel profile first, then the last
 * winner, then the network, and returns a plan that carries the head start. The lookups and subnet
 * calculations keep no state.
 */
#include "corvane/core/connection_race_plan.hpp"

#include <array>
#include <charconv>

namespace corvane::core {

std::string_view description(ConnectionAttemptRoute route) {
    return route == ConnectionAttemptRoute::direct ? "direct" : "tunnel";
}

RacePlan::RacePlan(ConnectionAttemptRoute lead, std::optional<ConnectionAttemptRoute> second,
                   std::chrono::nanoseconds headStart)
    : lead(lead), second(second == lead ? std::nullopt : second), headStart(headStart) {}

std::vector<ConnectionAttemptRoute> RacePlan::routes() const {
    std::vector<ConnectionAttemptRoute> all{lead};
    if (second) all.push_back(*second);
    return all;
}

std::string RacePlan::description() const {
    std::string text(core::description(lead));
    if (second) {
        text += " vs ";
        text += core::description(*second);
    } else {
        text += " alone";
    }
    return text;
}

namespace ConnectionRoutingPolicy {

namespace {

// rawValue indexes this table by the enumerator's number, so the row order must match the
// enumerators.
constexpr std::array<std::pair<LocalNetwork, std::string_view>, 3> localNetworkNames{{
    {LocalNetwork::hostSubnet, "computer's subnet"},
    {LocalNetwork::otherNetwork, "another network"},
    {LocalNetwork::noWiFiAddress, "no Wi-Fi address"},
}};

using NetworkRouteRecoveryPolicy::PathState;

}  // namespace

std::string_view rawValue(LocalNetwork local) {
    return localNetworkNames[static_cast<std::size_t>(local)].second;
}

std::optional<LocalNetwork> localNetworkFromRawValue(std::string_view raw) {
    for (const auto& [local, name] : localNetworkNames) {
        if (name == raw) return local;
    }
    return std::nullopt;
}

RacePlan racePlan(bool hasTunnelProfile, LocalNetwork local, std::optional<PathState> path,
                  std::optional<ConnectionAttemptRoute> lastWinner) {
    using Route = ConnectionAttemptRoute;
    // Without a tunnel profile the last winner is ignored, so an earlier tunnel win cannot select
    // a route that is not set up.
    if (!hasTunnelProfile) return RacePlan(Route::direct, std::nullopt, raceHeadStart);
    if (lastWinner) return RacePlan(*lastWinner, other(*lastWinner), raceHeadStart);
    Route lead = Route::direct;
    switch (local) {
        case LocalNetwork::hostSubnet:
            lead = Route::direct;
            break;
        case LocalNetwork::otherNetwork:
            lead = Route::tunnel;
            break;
        case LocalNetwork::noWiFiAddress:
            // Only a path known to be off Wi-Fi makes the tunnel lead; an unknown path, like an
            // unavailable one, leads with the direct route.
            lead = path == PathState::nonWiFi ? Route::tunnel : Route::direct;
            break;
    }
    return RacePlan(lead, other(lead), raceHeadStart);
}

// For another network the path decides here, whereas racePlan leads with the tunnel whatever the
// path. On Wi-Fi the two therefore differ: direct here, tunnel there.
ConnectionAttemptRoute leadWithoutHistory(LocalNetwork local, std::optional<PathState> path) {
    if (local == LocalNetwork::hostSubnet) return ConnectionAttemptRoute::direct;
    return path == PathState::nonWiFi ? ConnectionAttemptRoute::tunnel
                                      : ConnectionAttemptRoute::direct;
}

}  // namespace ConnectionRoutingPolicy

namespace IPv4Subnet {

namespace {

// One part: decimal digits, after an optional "+"; "-" only before a value of zero.
std::optional<std::uint32_t> parsePart(std::string_view part) {
    bool negative = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
        negative = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end check refuses trailing characters such as "12a", and a number too large for the type
    // comes back as an error. from_chars takes no plus sign, which is why the sign was removed
    // above; "+7" gives 7, "-0" gives 0 and "-1" is refused.
    if (error != std::errc{} || end != part.data() + part.size() || value > 255) {
        return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint32_t> parse(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        const std::optional<std::uint32_t> part = parsePart(text.substr(0, dot));
        // An empty part fails here, which rules out empty text, doubled dots and a trailing dot.
        // Counting before the shift refuses a fifth part before it can push the first out of the
        // address.
        if (!part || ++parts > 4) return std::nullopt;
        address = (address << 8) | *part;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (parts != 4) return std::nullopt;
    return address;
}

bool contains(std::string_view host, std::string_view interface, std::string_view mask) {
    const auto hostAddress = parse(host);
    const auto interfaceAddress = parse(interface);
    const auto maskValue = parse(mask);
    // A zero mask would make any two addresses match, so it counts as no subnet.
    if (!hostAddress || !interfaceAddress || !maskValue || *maskValue == 0) return false;
    if ((*hostAddress & *maskValue) != (*interfaceAddress & *maskValue)) return false;
    if ((*interfaceAddress >> 24) == 127) return false;
    // Loopback and link-local (169.254) interfaces are refused even when the masked addresses
    // agree.
    return (*interfaceAddress >> 16) != ((169u << 8) | 254u);
}

}  // namespace IPv4Subnet

}  // namespace corvane::core
