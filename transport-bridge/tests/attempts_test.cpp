/*
 * Runs connection attempts through the controller against a home network, tunnel and host that the
 * fixture sets up. An attempt is begun for a route, its dial awaited and then signed in, and the
 * attempt returned by the begin is handed to each later step. Sessions are then promoted,
 * discarded or stopped, and many checks use the exact refusal text to tell which state the library
 * is in. CountedAttemptCalls puts forwarding entries into the library's table, so that a test can
 * see whether the bridge called the library at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <string>

#include "fake_exports.hpp"
#include "home_tunnel_host.hpp"

namespace corvane::transport_bridge {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::runOnController;
namespace peerSide = testing::home;

// The library's table with the attempt calls counted, and the dial wait reported once it is
// inside the library.
struct CountedAttemptCalls {
    // The counts are static because the table entries are lambdas without captures and cannot
    // reach an instance. They are atomic because a dial may be counted on one thread while the
    // test polls on another.
    static std::atomic<int>& dials() {
        static std::atomic<int> count{0};
        return count;
    }
    static std::atomic<int>& signIns() {
        static std::atomic<int> count{0};
        return count;
    }
    static std::atomic<int>& cancels() {
        static std::atomic<int> count{0};
        return count;
    }

    // The counts outlive the object, so each construction zeroes them before it replaces the
    // entries. Two instances alive at once would share and reset the same counts.
    CountedAttemptCalls() {
        dials() = 0;
        signIns() = 0;
        cancels() = 0;
        exports.table.awaitHostAttemptDial = [](std::uint64_t token) {
            // Counted before the forwarded call: the cancellation test waits for this count while
            // the dial is still pending, and counting after the return would leave it at 0.
            ++dials();
            return CorvaneAwaitHostAttemptDial(token);
        };
        exports.table.authenticateHostAttemptWithResumption =
            [](std::uint64_t token, const char* pairingToken, const char* clientID,
               const char* clientName, const char* publicKey, const char* nonce,
               const char* signature, const char* resumptionID, std::int32_t debugBypass,
               const char* clientVersion, std::int32_t compatibility) {
                ++signIns();
                return CorvaneAuthenticateHostAttemptWithResumption(
                    token, pairingToken, clientID, clientName, publicKey, nonce, signature,
                    resumptionID, debugBypass, clientVersion, compatibility);
            };
        exports.table.cancelHostAttempt = [](std::uint64_t token) {
            ++cancels();
            CorvaneCancelHostAttempt(token);
        };
    }

    // Built before the constructor body runs, which is why the body can already write to its
    // table.
    testing::FakeTransportExports exports;
};

class HostAttemptsTest : public testing::HomeTunnelHost {
  protected:
    void SetUp() override {
        startHomeNetwork();
        // A skip raised inside startHomeNetwork() returns from that function alone, so SetUp has
        // to check for it before it starts a host.
        if (IsSkipped()) return;
        startHost();
    }
};

TEST_F(HostAttemptsTest, ADirectAttemptSignsInAndTheTunnelRivalIsSuperseded) {
    startTunnel();
    ASSERT_TRUE(handshake()) << "no handshake with the peer";
    const std::string token = invitation();

    const HostAttempt direct = runOnController(beginDirect());
    EXPECT_EQ(direct.route, ConnectionAttemptRoute::direct);
    EXPECT_NE(direct.token, 0u);
    // Each route has one place: a second direct attempt is refused while the first is open, yet a
    // tunnel attempt is accepted beside it under a number of its own.
    EXPECT_EQ(failureOf(beginDirect()),
              "A direct connection attempt to the computer is already running");
    const HostAttempt tunnel = runOnController(beginTunnel());
    EXPECT_EQ(tunnel.route, ConnectionAttemptRoute::tunnel);
    EXPECT_NE(tunnel.token, direct.token);
    // Both dials finish before either sign-in, so the tunnel attempt below fails because its rival
    // won and not because it never connected.
    runOnController(bridge().awaitDial(direct));
    runOnController(bridge().awaitDial(tunnel));

    // Signed in with a compatibility above the C int range: the host admits only the clamped
    // maximum, so a wrapped value would have been refused as too old.
    const HostAuthenticationResult signedIn = runOnController(signIn(direct, token));
    EXPECT_TRUE(signedIn.authenticated);
    EXPECT_TRUE(signedIn.registered);
    // Caught by type instead of through failureOf, because the check is on the kind of error and
    // not on its text. ADD_FAILURE lets the rest of the test run.
    try {
        runOnController(signIn(tunnel, token));
        ADD_FAILURE() << "the tunnel attempt signed in as well";
    } catch (const TransportBridgeError& error) {
        EXPECT_TRUE(error.isSuperseded()) << error.what();
    }

    // The same call was refused above because an attempt was running; now the winner has become a
    // session, and the reason changes with it.
    EXPECT_EQ(failureOf(beginDirect()), "A Corvane client session is already running");
    EXPECT_EQ(failureOf(bridge().beginHostUpgrade(peerSide::peerDirectAddress, port_, pin_)),
              "The session already reaches the computer directly");
    // A consumed number is gone: cancelling it changes nothing, signing in with it fails.
    runOnController(bridge().cancel(direct));
    EXPECT_EQ(failureOf(signIn(direct)), "Host authentication was canceled");
}

TEST_F(HostAttemptsTest, CancellingTheWaitingTaskEndsTheAttemptAndFreesItsRoute) {
    // Nothing answers at this address of the direct leg, so the dial waits.
    const char* silent = "10.77.0.3";
    const HostAttempt waiting = runOnController(
        bridge().beginHostAttempt(silent, port_, pin_, ConnectionAttemptRoute::direct, false));
    CountedAttemptCalls calls;
    std::stop_source task;
    // The lambda refers to `waiting` and `task`. Both are declared before the future, whose
    // destructor waits for the thread, so they outlive its use of them.
    auto dial = std::async(std::launch::async,
                           [&] { runOnController(bridge().awaitDial(waiting, task.get_token())); });
    // A stop requested before the dial is inside the library would take the path of the next test,
    // where the library is not called.
    ASSERT_TRUE(peerSide::eventually([] { return CountedAttemptCalls::dials() == 1; }));
    task.request_stop();
    EXPECT_THROW(dial.get(), TransportCancellation);
    EXPECT_EQ(CountedAttemptCalls::cancels(), 1);

    // The slot is free at once.
    const HostAttempt next = runOnController(
        bridge().beginHostAttempt(silent, port_, pin_, ConnectionAttemptRoute::direct, false));
    // A freed route does not mean a reused number: the new attempt gets a higher one, so the old
    // token cannot name it.
    EXPECT_GT(next.token, waiting.token);
    runOnController(bridge().cancel(next));
}

TEST_F(HostAttemptsTest, AnAlreadyCancelledTaskMakesNoLibraryCall) {
    const HostAttempt attempt = runOnController(beginDirect());
    CountedAttemptCalls calls;
    std::stop_source task;
    // Requested before either call, so both must notice the stop on entry, before they touch the
    // library.
    task.request_stop();
    EXPECT_THROW(runOnController(bridge().awaitDial(attempt, task.get_token())),
                 TransportCancellation);
    EXPECT_THROW(runOnController(signIn(attempt, "", task.get_token())), TransportCancellation);
    EXPECT_EQ(CountedAttemptCalls::dials(), 0);
    EXPECT_EQ(CountedAttemptCalls::signIns(), 0);
    // No cancel reaches the library either, which leaves the attempt open; the test therefore ends
    // it itself below, after the counts are checked.
    EXPECT_EQ(CountedAttemptCalls::cancels(), 0);
    runOnController(bridge().cancel(attempt));
}

TEST_F(HostAttemptsTest, AnUpgradeWaitsAsTheStandbyUntilPromotedOrDiscarded) {
    startTunnel();
    ASSERT_TRUE(handshake()) << "no handshake with the peer";
    const HostAttempt overTunnel = runOnController(beginTunnel());
    ASSERT_TRUE(runOnController(signIn(overTunnel, invitation())).registered);

    // Brings one direct connection up to the signed-in standby beside the tunnel session. It signs
    // in without an invitation, as this phone was registered over the tunnel just before. It runs
    // twice, to show that a discard leaves room for another.
    auto upgradeToStandby = [&] {
        const HostAttempt upgrade =
            runOnController(bridge().beginHostUpgrade(peerSide::peerDirectAddress, port_, pin_));
        EXPECT_EQ(upgrade.route, ConnectionAttemptRoute::direct);
        runOnController(bridge().awaitDial(upgrade));
        EXPECT_TRUE(runOnController(signIn(upgrade)).authenticated);
    };
    upgradeToStandby();
    // The finished upgrade still holds the place while it waits as the standby, so a further one
    // is refused until a promote or discard.
    EXPECT_EQ(failureOf(bridge().beginHostUpgrade(peerSide::peerDirectAddress, port_, pin_)),
              "An upgrade of this session is already running");
    // Discarding closes the standby alone: the tunnel session can be upgraded again.
    runOnController(bridge().discardStandbySession(pin_));
    upgradeToStandby();

    // Promotion makes the standby the session, and only then is there a retired one to wait for.
    // Afterwards no standby is left, so a second promotion fails, and a new upgrade is refused
    // because the session is already direct.
    runOnController(bridge().promoteClientSession(pin_));
    runOnController(bridge().awaitRetiredClientSession(pin_));
    EXPECT_EQ(failureOf(bridge().promoteClientSession(pin_)),
              "No upgraded connection to the computer is waiting");
    EXPECT_EQ(failureOf(bridge().beginHostUpgrade(peerSide::peerDirectAddress, port_, pin_)),
              "The session already reaches the computer directly");
    // The direct session outlives the tunnel.
    runOnController(bridge().stopTunnel());
    // The refusal serves as the probe here: it is given only while a session is alive, so the
    // direct one has survived the tunnel's stop.
    EXPECT_EQ(failureOf(beginDirect()), "A Corvane client session is already running");
}

}  // namespace
}  // namespace corvane::transport_bridge
