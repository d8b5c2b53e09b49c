// Our host behind a real WireGuard home peer (wireguard-go in namespaces the test makes), for the
// bridge's connecting side. The host is started with the library's start export on a thread
// inside the peer's namespace, so its socket is made there, and is then driven through the
// controller. The phone's tunnel opens its socket in our side's namespace; the phone reaches the
// host through the tunnel at the peer's tunnel address or, for direct attempts and upgrades, at
// the peer's private address, dialled from our side's namespace.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>

#include "../../transport/tarnwick/tests/home_peer.hpp"
#include "../../transport/tests/test_client.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport/host_attempts.hpp"
#include "corvane/transport/tarnwick/tunnel.hpp"
#include "corvane/transport/tunnel_exports.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge::testing {

namespace home = transport::tarnwick::testing;

// The least client compatibility the host admits: a phone's value that did not reach it
// clamped would be refused as too old.
inline constexpr std::int64_t hostMinimumCompatibility = std::numeric_limits<std::int32_t>::max();

class HomeTunnelHost : public ::testing::Test {
  protected:
    static TransportController& bridge() { return TransportController::shared(); }

    // `tunnelClock`: the tunnel's handshake timers and freshness follow it when given.
    void startHomeNetwork(ManualClock* tunnelClock = nullptr) {
        if (auto why = home::HomePeer::unavailable()) GTEST_SKIP() << *why;
        peer_.emplace();
        savedAttempts_ = transport::attemptOperations();
        transport::tunnelOperations().startTunnelSession =
            [this, tunnelClock](std::span<std::uint8_t> copy) {
                transport::tarnwick::SessionOptions options;
                options.openBind = peer_->bindFactory();
                if (tunnelClock) options.clock = tunnelClock;
                return transport::tarnwick::Session::start(copy, options);
            };
        if (tunnelClock) {
            transport::tunnelOperations().tunnelNow = [tunnelClock] {
                return tunnelClock->wallNow();
            };
        }
        transport::DialHostConnection standardDial = savedAttempts_.dialHostConnection;
        transport::attemptOperations().dialHostConnection =
            [this, standardDial](const Context& ctx, transport::AttemptRoute route,
                                 const std::shared_ptr<transport::PacketRoute>& tunnel,
                                 const std::string& host, std::uint16_t port,
                                 const std::string& pin, bool localNetwork) {
                ++dialsRunning_;
                struct Finished {
                    std::atomic<int>& running;
                    ~Finished() { --running; }
                } finished{dialsRunning_};
                if (route == transport::AttemptRoute::tunnel)
                    return standardDial(ctx, route, tunnel, host, port, pin, localNetwork);
                return home::inNamespace(peer_->ourNamespace(), [&] {
                    return standardDial(ctx, route, tunnel, host, port, pin, localNetwork);
                });
            };
    }

    void startHost() {
        SecureBuffer identity = runOnController(bridge().generateHostIdentity());
        const HostTransportStatus started = home::inNamespace(peer_->peerNamespace(), [&] {
            return requireMember(std::move(
                decodeOperation(
                    CorvaneStartHost(identity.data(), static_cast<std::int32_t>(identity.size()), 0,
                                     0, nullptr, "test",
                                     static_cast<std::int32_t>(hostMinimumCompatibility)))
                    .host));
        });
        pin_ = started.publicKeyPin;
        port_ = static_cast<std::uint16_t>(started.port);
        // The host app stores every new identity revision, which lets a pairing sign-in finish.
        saver_ = std::async(std::launch::async, [this] {
            using namespace std::chrono_literals;
            while (!stopSaving_) {
                const std::uint64_t revision =
                    runOnController(bridge().hostStatus()).identityRevision;
                runOnController(bridge().acknowledgeHostIdentity(revision, true));
                runOnController(bridge().waitForHostStatusChange(100ms));
            }
        });
    }

    void startTunnel() {
        const std::string text = peer_->configuration();
        runOnController(bridge().startTunnel(SecureBuffer(asBytes(text))));
    }

    void TearDown() override {
        if (!peer_) return;
        runOnController(bridge().stopTunnel());
        if (!pin_.empty()) {
            decodeOperation(CorvaneStopClientSession(pin_.c_str()));
            stopSaving_ = true;
            saver_.get();
            runOnController(bridge().stopHost());
        }
        // A cancelled or superseded attempt's dial may still be unwinding in this fixture's hook.
        EXPECT_TRUE(
            home::eventually([this] { return dialsRunning_ == 0; }, std::chrono::seconds(30)));
        transport::tunnelOperations() = transport::defaultTunnelOperations();
        transport::attemptOperations() = savedAttempts_;
        peer_.reset();
    }

    // A new invitation's pairing token.
    std::string invitation() {
        return *runOnController(bridge().createPairingInvitation()).invitationToken;
    }

    // Signs in over `attempt` with a freshly signed request of the test's phone.
    asio::awaitable<HostAuthenticationResult> signIn(HostAttempt attempt,
                                                     const std::string& pairingToken = {},
                                                     std::stop_token task = {}) {
        transport::AuthenticateRequest request =
            json::decode<transport::AuthenticateRequest>(phone_.request(
                pin_, transport::test::nonceAt(transport::test::unixMs()), pairingToken));
        return bridge().authenticate(attempt, pairingToken, request.clientID, request.clientName,
                                     request.publicKey, std::string(request.nonce.view()),
                                     std::string(request.signature.view()), "", "1.0",
                                     std::int64_t{1} << 32, std::move(task));
    }

    asio::awaitable<HostAttempt> beginDirect() {
        return bridge().beginHostAttempt(home::peerDirectAddress, port_, pin_,
                                         ConnectionAttemptRoute::direct, true);
    }
    asio::awaitable<HostAttempt> beginTunnel() {
        return bridge().beginHostAttempt(home::peerTunnelAddress, port_, pin_,
                                         ConnectionAttemptRoute::tunnel, false);
    }

    // Asks for handshakes until the status shows one (a lost datagram is retried here).
    bool handshake(ManualClock* tunnelClock = nullptr) {
        using namespace std::chrono_literals;
        for (int attempt = 0; attempt < 3; ++attempt) {
            runOnController(bridge().initiateTunnelHandshake());
            if (home::eventually(
                    [&] { return runOnController(bridge().tunnelStatus()).handshakeCompleted; },
                    3s))
                return true;
            if (tunnelClock) tunnelClock->advance(6s);  // past the limit on repeated initiations
        }
        return false;
    }

    std::optional<home::HomePeer> peer_;
    std::string pin_;
    std::uint16_t port_ = 0;
    transport::test::TestPhone phone_;

  private:
    transport::AttemptOperations savedAttempts_;
    std::atomic<bool> stopSaving_{false};
    std::atomic<int> dialsRunning_{0};
    std::future<void> saver_;
};

}  // namespace corvane::transport_bridge::testing
