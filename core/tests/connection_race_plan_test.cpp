/*
 * Checks how the order of connection routes is chosen and the IPv4 arithmetic for telling whether
 * a host shares an interface's subnet. The routing policy turns profile, local network, path state
 * and last winner into a RacePlan, which the tests compare mostly through its description. The
 * subnet tests are independent of the plans and work on address strings.
 */
#include "corvane/core/connection_race_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::core::connection_race_plan_test {
namespace {

using namespace std::chrono_literals;
using ConnectionRoutingPolicy::LocalNetwork;
using NetworkRouteRecoveryPolicy::PathState;
using Route = ConnectionAttemptRoute;

TEST(ConnectionAttemptRouteTest, NamesEachRouteAndKeepsTheWireValues) {
    EXPECT_EQ(description(Route::direct), "direct");
    EXPECT_EQ(description(Route::tunnel), "tunnel");
    EXPECT_EQ(other(Route::direct), Route::tunnel);
    EXPECT_EQ(other(Route::tunnel), Route::direct);
    // The wire's tunnel flag and the library's attempt calls take the route as this int.
    EXPECT_EQ(static_cast<int>(Route::direct), 0);
    EXPECT_EQ(static_cast<int>(Route::tunnel), 1);
}

// A second route equal to the lead is dropped, so a route is not raced against itself and routes()
// holds one entry. Equality includes the head start: the same two routes with 1s and 2s are
// different plans.
TEST(RacePlanTest, DropsASecondEqualToTheLeadAndDescribesItself) {
    const RacePlan alone(Route::tunnel, Route::tunnel, 1s);
    EXPECT_EQ(alone.second, std::nullopt);
    EXPECT_EQ(alone.description(), "tunnel alone");
    EXPECT_EQ(alone.routes(), std::vector<Route>{Route::tunnel});
    const RacePlan race(Route::direct, Route::tunnel, 1s);
    EXPECT_EQ(race.description(), "direct vs tunnel");
    EXPECT_EQ(race.routes(), (std::vector<Route>{Route::direct, Route::tunnel}));
    EXPECT_NE(race, alone);
    EXPECT_NE(race, RacePlan(Route::direct, Route::tunnel, 2s));
}

// Without a profile the plan is direct alone, even if tunnel won last time. With one, the last
// winner leads regardless of the network: tunnel goes first although the host is on the local
// subnet. When there is no Wi-Fi address and no history, only a path known to be nonWiFi puts
// tunnel first.
TEST(ConnectionRoutingPolicyTest, ChoosesTheLeadFromProfileHistoryAndNetwork) {
    struct Case {
        bool profile;
        LocalNetwork local;
        std::optional<PathState> path;
        std::optional<Route> lastWinner;
        const char* plan;
    };
    const Case cases[] = {
        {false, LocalNetwork::otherNetwork, PathState::nonWiFi, Route::tunnel, "direct alone"},
        {true, LocalNetwork::hostSubnet, PathState::wifi, Route::tunnel, "tunnel vs direct"},
        {true, LocalNetwork::otherNetwork, PathState::wifi, Route::direct, "direct vs tunnel"},
        {true, LocalNetwork::hostSubnet, std::nullopt, std::nullopt, "direct vs tunnel"},
        {true, LocalNetwork::otherNetwork, PathState::wifi, std::nullopt, "tunnel vs direct"},
        {true, LocalNetwork::noWiFiAddress, PathState::nonWiFi, std::nullopt, "tunnel vs direct"},
        {true, LocalNetwork::noWiFiAddress, PathState::wifi, std::nullopt, "direct vs tunnel"},
        {true, LocalNetwork::noWiFiAddress, std::nullopt, std::nullopt, "direct vs tunnel"},
    };
    for (const Case& c : cases) {
        const RacePlan plan =
            ConnectionRoutingPolicy::racePlan(c.profile, c.local, c.path, c.lastWinner);
        EXPECT_EQ(plan.description(), c.plan) << ConnectionRoutingPolicy::rawValue(c.local);
        // The head start is set in each plan, including the one that has no second route to delay.
        EXPECT_EQ(plan.headStart, ConnectionRoutingPolicy::raceHeadStart);
    }
    EXPECT_EQ(ConnectionRoutingPolicy::raceHeadStart, 250ms);

    using ConnectionRoutingPolicy::leadWithoutHistory;
    // Being on the host's subnet outweighs the path state, so direct leads even when the path is
    // nonWiFi.
    EXPECT_EQ(leadWithoutHistory(LocalNetwork::hostSubnet, PathState::nonWiFi), Route::direct);
    EXPECT_EQ(leadWithoutHistory(LocalNetwork::otherNetwork, PathState::wifi), Route::direct);
    EXPECT_EQ(leadWithoutHistory(LocalNetwork::otherNetwork, PathState::nonWiFi), Route::tunnel);
    EXPECT_EQ(leadWithoutHistory(LocalNetwork::noWiFiAddress, std::nullopt), Route::direct);
}

TEST(ConnectionRoutingPolicyTest, LocalNetworkRawValuesRoundTripExactly) {
    for (LocalNetwork local :
         {LocalNetwork::hostSubnet, LocalNetwork::otherNetwork, LocalNetwork::noWiFiAddress}) {
        EXPECT_EQ(ConnectionRoutingPolicy::localNetworkFromRawValue(
                      ConnectionRoutingPolicy::rawValue(local)),
                  local);
    }
    EXPECT_EQ(ConnectionRoutingPolicy::rawValue(LocalNetwork::hostSubnet), "computer's subnet");
    // Lookup is case-sensitive: one capital letter gives no value instead of a nearest match.
    EXPECT_EQ(ConnectionRoutingPolicy::localNetworkFromRawValue("Computer's subnet"), std::nullopt);
}

TEST(IPv4SubnetTest, ParsesFourDecimalPartsOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"192.168.1.20", 0xC0A80114u}, {"+10.0.0.1", 0x0A000001u},
        {"10.0.0.-0", 0x0A000000u},    {"0.0.0.0", 0u},
        {"10.0.0", std::nullopt},      {"10.0.0.0.1", std::nullopt},
        {"10..0.1", std::nullopt},     {"10.0.0.256", std::nullopt},
        {" 10.0.0.1", std::nullopt},   {"10.0.0.-1", std::nullopt},
        {"10.0.0.+", std::nullopt},    {"10.0.0.1 ", std::nullopt},
        {"10.0.0.0x1", std::nullopt},  {"", std::nullopt},
        {"10.0.0.", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IPv4Subnet::parse(c.text), c.value) << "‹" << c.text << "›";
}

TEST(IPv4SubnetTest, ContainsNeedsAMaskAndARoutableInterface) {
    struct Case {
        const char* host;
        const char* interface;
        const char* mask;
        bool contained;
    };
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.5", "255.255.255.0", true},
        {"192.168.2.20", "192.168.1.5", "255.255.255.0", false},
        {"192.168.1.5", "192.168.1.5", "0.0.0.0", false},
        {"127.0.0.2", "127.0.0.1", "255.0.0.0", false},
        {"169.254.3.9", "169.254.3.4", "255.255.0.0", false},
        {"192.168.1.20", "192.168.1.5", "255.255.255", false},
        {"10.1.2.3", "10.200.0.1", "255.0.0.0", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IPv4Subnet::contains(c.host, c.interface, c.mask), c.contained)
            << c.host << " in " << c.interface << "/" << c.mask;
    }
}

}  // namespace
}  // namespace corvane::core::connection_race_plan_test
