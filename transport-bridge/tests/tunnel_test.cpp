/*
 * Tests the tunnel calls of the controller in three settings: with no tunnel running, against a
 * table of fake exports, and against a peer and a host that the fixtures start. runOnController
 * delivers the result of a call, while failureOf gives the message of the error it ends with. The
 * fixture tests depend on order: home network, then host, then tunnel, then a handshake before
 * anything is sent through the tunnel. One test apart from these checks the wiping of secret
 * arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "../src/secret_c_string.hpp"
#include "fake_exports.hpp"
#include "home_tunnel_host.hpp"

namespace corvane::transport_bridge {
namespace {

using testing::failureOf;
using testing::runOnController;

TransportController& tunnelBridge() {
    return TransportController::shared();
}

TEST(TunnelWithoutATunnelTest, StatusIsAllOffAndWhatNeedsTheTunnelIsRefused) {
    EXPECT_EQ(runOnController(tunnelBridge().tunnelStatus()), TunnelTransportStatus{});
    // Stopping a tunnel that is not running counts as success, so callers need not ask for the
    // status first.
    runOnController(tunnelBridge().stopTunnel());
    EXPECT_EQ(failureOf(tunnelBridge().probe("192.0.2.1", 4433, "pin", "token")),
              "The home tunnel is not running");
    EXPECT_EQ(failureOf(tunnelBridge().beginHostAttempt("192.0.2.1", 4433, "pin",
                                                        ConnectionAttemptRoute::tunnel, false)),
              "The home tunnel is not running");
    // The direct route does not need the tunnel, so this call gets past that refusal and fails on
    // its own arguments instead. The port is 0 here.
    EXPECT_EQ(failureOf(tunnelBridge().beginHostAttempt("10.0.0.1", 0, "pin",
                                                        ConnectionAttemptRoute::direct, true)),
              "The connection attempt is invalid");
    EXPECT_EQ(failureOf(tunnelBridge().promoteClientSession("pin")),
              "No upgraded connection to the computer is waiting");
    EXPECT_EQ(failureOf(tunnelBridge().beginHostUpgrade("10.0.0.1", 4433, "pin")),
              "A Corvane client session is not running");
    // Neither throws when there is nothing to discard or to wait for.
    runOnController(tunnelBridge().discardStandbySession("pin"));
    runOnController(tunnelBridge().awaitRetiredClientSession("pin"));
}

// Pairing tokens, nonces and signatures cross as C strings of the bridge's own, and the copies the
// bridge was handed are wiped at once.
TEST(SecretArgumentTest, TheCStringHoldsTheTextAndTheOriginalIsWiped) {
    // The lengths are 0, 5 and 96. The last is too long for the buffer that common std::string
    // implementations keep inside the object, so text on the heap is covered as well.
    for (const std::string& text : {std::string(), std::string("short"), std::string(96, 's')}) {
        std::string handed = text;
        const SecretCString secret(handed);
        EXPECT_EQ(std::string(secret.c_str()), text);
        // The original keeps its length and only its characters change: "short" becomes five NUL
        // characters, not an empty string.
        EXPECT_EQ(handed, std::string(text.size(), '\0'));
    }
}

// The library always sends the member these calls need; without it they fail as invalid.
TEST(TunnelEnvelopeTest, ASuccessWithoutItsMemberIsAnInvalidResponse) {
    testing::FakeTransportExports fake;
    // The unary plus turns the lambda, which captures nothing, into a plain function pointer of
    // the kind the table holds.
    auto bare = +[] { return testing::FakeTransportExports::result(R"({"ok":true})"); };
    fake.table.tunnelStatus = bare;
    fake.table.startTunnel = [](const std::uint8_t*, std::int32_t) {
        return testing::FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.probeHost = [](const char*, std::int32_t, const char*, const char*) {
        return testing::FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.beginHostAttempt = [](const char*, std::int32_t, const char*, std::int32_t,
                                     std::int32_t) {
        return testing::FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.beginHostUpgrade = [](const char*, std::int32_t, const char*) {
        return testing::FakeTransportExports::result(R"({"ok":true})");
    };
    // Takes the expected message from the error itself, so a change of wording does not break this
    // test.
    const std::string invalid = TransportBridgeError::invalidResponse().what();
    EXPECT_EQ(failureOf(tunnelBridge().tunnelStatus()), invalid);
    // The fakes ignore their arguments, but the values still have to pass the checks made before
    // an export is called. That is why the port below is 1: the first test shows an attempt with
    // port 0 failing with a different message.
    EXPECT_EQ(failureOf(tunnelBridge().startTunnel(SecureBuffer())), invalid);
    EXPECT_EQ(failureOf(tunnelBridge().probe("h", 1, "pin", "")), invalid);
    EXPECT_EQ(failureOf(tunnelBridge().beginHostAttempt("h", 1, "pin",
                                                        ConnectionAttemptRoute::tunnel, false)),
              invalid);
    EXPECT_EQ(failureOf(tunnelBridge().beginHostUpgrade("h", 1, "pin")), invalid);
    // Each response that a fake handed out must be released again, also when the call ends in an
    // error. The equal counts would reveal a leak on that path.
    EXPECT_EQ(testing::FakeTransportExports::released(),
              testing::FakeTransportExports::handedOut());
}

// Runs the home network on a clock that the test moves by hand, so the age of a handshake can
// change without waiting.
class HomeTunnelTest : public testing::HomeTunnelHost {
  protected:
    void SetUp() override {
        startHomeNetwork(&clock_);
        // A skip inside startHomeNetwork returns only from that function, so SetUp has to leave by
        // itself or it would start a host without a network.
        if (IsSkipped()) return;
        startHost();
    }

    // Starts at the real time. As a member of the derived class it is destroyed before the base
    // destructor runs, so the base must be done with the pointer by then.
    ManualClock clock_{std::chrono::system_clock::now()};
};

TEST_F(HomeTunnelTest, StartHandshakeRebindAndASecondStart) {
    const std::string text = peer_->configuration();
    // Starting only brings the tunnel up. It is running at once, while the handshake is still open
    // until handshake() below.
    const TunnelTransportStatus started =
        runOnController(bridge().startTunnel(SecureBuffer(asBytes(text))));
    EXPECT_TRUE(started.running);
    EXPECT_FALSE(started.handshakeCompleted);
    EXPECT_EQ(failureOf(bridge().startTunnel(SecureBuffer(asBytes(text)))),
              "The home tunnel is already running");

    ASSERT_TRUE(handshake(&clock_)) << "no handshake with the peer";
    const TunnelTransportStatus shaken = runOnController(bridge().tunnelStatus());
    EXPECT_TRUE(shaken.running);
    // Must be set here, because the comparison after the rebind would also hold if both times were
    // missing.
    ASSERT_TRUE(shaken.lastHandshakeUnix);
    EXPECT_GT(shaken.receivedBytes, 0u);
    EXPECT_GT(shaken.transmittedBytes, 0u);

    // A handshake from before the rebind no longer counts, though it is still reported.
    clock_.advance(std::chrono::seconds(6));
    // The clock has to move before this call, so that the rebind falls clearly later than the
    // handshake, by 6 seconds.
    runOnController(bridge().rebindTunnel());
    const TunnelTransportStatus rebound = runOnController(bridge().tunnelStatus());
    EXPECT_TRUE(rebound.running);
    EXPECT_FALSE(rebound.handshakeCompleted);
    EXPECT_EQ(rebound.lastHandshakeUnix, shaken.lastHandshakeUnix);

    runOnController(bridge().stopTunnel());
    // Stopping clears the byte counters and the handshake time too, not just the running flag.
    EXPECT_EQ(runOnController(bridge().tunnelStatus()), TunnelTransportStatus{});
}

// Uses no manual clock and also starts the tunnel in SetUp, so its test begins at the handshake.
class HomeTunnelProbeTest : public testing::HomeTunnelHost {
  protected:
    void SetUp() override {
        startHomeNetwork();
        if (IsSkipped()) return;
        startHost();
        startTunnel();
    }
};

TEST_F(HomeTunnelProbeTest, TheInvitationsTokenIsAuthenticatedAndAnEmptyOneIsRefused) {
    ASSERT_TRUE(handshake()) << "no handshake with the peer";
    const std::string token = invitation();

    const HostProbeResult accepted =
        runOnController(bridge().probe(testing::home::peerTunnelAddress, port_, pin_, token));
    EXPECT_TRUE(accepted.authenticated);
    EXPECT_GT(accepted.serverUnix, 0);
    // Address, port and pin are the same as in the accepted probe, so only the token can account
    // for the refusal.
    EXPECT_EQ(failureOf(bridge().probe(testing::home::peerTunnelAddress, port_, pin_, "")),
              "The computer did not accept the pairing code. Create a new one on the computer and "
              "scan it "
              "again.");
}

}  // namespace
}  // namespace corvane::transport_bridge
