#include "corvane/core/pairing_invitation_url.hpp"

#include <gtest/gtest.h>

#include "corvane/core/connection_phase.hpp"

namespace corvane::core {
namespace {

TEST(PairingInvitationUrlTest, HoldsTheFiveItemsInOrderWithSeparatorsEncoded) {
    EXPECT_EQ(pairingInvitationUrl({"192.168.1.20", 47815, "pin_-A", "a&b"}),
              "corvane://pair?version=1&host=192.168.1.20&port=47815&pin=pin_-A&token=a%26b");
    EXPECT_EQ(pairingInvitationUrl({"fd00::1", 1, "p=+", "t k"}),
              "corvane://pair?version=1&host=fd00::1&port=1&pin=p%3D%2B&token=t%20k");
}

TEST(ConnectionPhaseTest, RawValuesAreTheCaseNamesAndDisplayNamesAreNot) {
    const std::vector<std::tuple<ConnectionPhase, std::string, std::string>> phases = {
        {ConnectionPhase::notConfigured, "notConfigured", "Not configured"},
        {ConnectionPhase::locked, "locked", "Locked"},
        {ConnectionPhase::ready, "ready", "Ready"},
        {ConnectionPhase::connecting, "connecting", "Connecting"},
        {ConnectionPhase::connected, "connected", "Connected"},
        {ConnectionPhase::unavailable, "unavailable", "Unavailable"},
    };
    for (const auto& [phase, raw, display] : phases) {
        EXPECT_EQ(rawValue(phase), raw);
        EXPECT_EQ(connectionPhaseFromRawValue(raw), phase);
        EXPECT_EQ(displayName(phase), display);
    }
    EXPECT_EQ(connectionPhaseFromRawValue("Connected"), std::nullopt);
    EXPECT_EQ((EndpointStatus{ConnectionPhase::ready, "Ready", std::nullopt}),
              (EndpointStatus{ConnectionPhase::ready, "Ready"}));
}

}  // namespace
}  // namespace corvane::core
