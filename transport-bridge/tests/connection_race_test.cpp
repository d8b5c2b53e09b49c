// The connection race run against a real host behind a WireGuard home peer: the coordinator's
// steps are the controller's calls, as the phone app binds them.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "corvane/core/connection_coordinator.hpp"
#include "corvane/platform/task.hpp"
#include "home_tunnel_host.hpp"

namespace corvane::transport_bridge {
namespace {

using namespace std::chrono_literals;
using Route = ConnectionAttemptRoute;
using corvane::core::RaceEvent;
using testing::failureOf;
using testing::runOnController;
namespace peerSide = testing::home;

// The phone's main executor, on which the race runs; it lives until the process ends, as a
// cancelled route's library call may still be unwinding there.
asio::any_io_executor phoneMainExecutor() {
    struct Thread {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread{[this] { context.run(); }};
    };
    static Thread* const thread = new Thread();
    return thread->context.get_executor();
}

// What the phone signs in with: its invitation, its home tunnel, and the one-use signature once
// prepared.
struct PhoneMaterial {
    std::string pairingToken;
    std::string tunnelConfiguration;
    std::string nonce;  // empty until signed
    std::string signature;
};

using Coordinator = core::ConnectionCoordinator<PhoneMaterial, HostAuthenticationResult>;

// Runs a controller call that stops on its stop token as a task of its own, so that cancelling
// the awaiting route returns at once and stops the library's work behind it.
template <class T>
asio::awaitable<T> stoppable(std::function<asio::awaitable<T>(std::stop_token)> call) {
    auto stop = std::make_shared<std::stop_source>();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Task<T> task = Task<T>::spawn(executor, call(stop->get_token()));
    try {
        co_return co_await task.result();
    } catch (const std::system_error& error) {
        if (error.code() == asio::error::operation_aborted) stop->request_stop();
        throw;
    }
}

// The controller's failures as the race ranks them: a sentence the user must act on ends the
// race; a superseded attempt loses quietly.
core::RouteFailure classifyBridgeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TransportBridgeError& failure) {
        if (failure.isSuperseded()) return core::RouteFailure::superseded;
        if (failure.isConnectionTimeout()) return core::RouteFailure::timeout;
        if (!failure.code().empty() &&
            !core::ConnectionFailureClassification::classify(failure.code(), failure.message())
                 .isRetryableRoute()) {
            return core::RouteFailure::terminal;
        }
    } catch (...) {
    }
    return core::RouteFailure::other;
}

class ConnectionRaceTest : public testing::HomeTunnelHost {
  protected:
    void SetUp() override {
        startHomeNetwork();
        if (IsSkipped()) return;
        startHost();
    }

    Coordinator::Operations operations() {
        Coordinator::Operations ops;
        ops.stopTunnel = [] { return bridge().stopTunnel(); };
        ops.hasTunnel = [](const PhoneMaterial& material) {
            return !material.tunnelConfiguration.empty();
        };
        ops.startTunnel = [](const PhoneMaterial& material) {
            return startTunnelFrom(material.tunnelConfiguration);
        };
        ops.awaitTunnelHandshake = [this] { return awaitHandshake(); };
        ops.tunnelHandshakeCompleted = [] { return handshakeCompleted(); };
        ops.releaseTunnel = [this] { return release(); };
        ops.beginAttempt = [this](const PhoneMaterial&, Route route) { return begin(route); };
        ops.awaitDial = [this](Route route) { return dial(route); };
        ops.endAttempt = [this](Route route) { end(route); };
        ops.prepareAuthentication = [this](const PhoneMaterial& material) {
            return sign(material);
        };
        ops.discardAuthentication = [](const PhoneMaterial& material) {
            PhoneMaterial unsigned_ = material;
            unsigned_.nonce.clear();
            unsigned_.signature.clear();
            return unsigned_;
        };
        ops.authenticate = [this](const PhoneMaterial& material, Route route) {
            return signInOver(material, route);
        };
        ops.isAuthenticated = [](const HostAuthenticationResult& result) {
            return result.authenticated;
        };
        ops.classify = classifyBridgeFailure;
        return ops;
    }

    // Races "direct vs tunnel" as the phone does on the Mac's network.
    Coordinator::Outcome race() {
        const core::RacePlan plan = core::ConnectionRoutingPolicy::racePlan(
            true, core::ConnectionRoutingPolicy::LocalNetwork::hostSubnet, std::nullopt,
            std::nullopt);
        EXPECT_EQ(plan.description(), "direct vs tunnel");
        PhoneMaterial material{invitation(), peer_->configuration(), {}, {}};
        const Coordinator coordinator(phoneMainExecutor(), operations());
        return runBlocking(phoneMainExecutor(),
                           coordinator.connect(std::move(material), plan, false, false,
                                               [this](const RaceEvent& event) { observe(event); }));
    }

    // Waits for the library calls that end the attempts.
    void awaitEndings() {
        runBlocking(phoneMainExecutor(),
                    [](const ConnectionRaceTest* self) -> asio::awaitable<void> {
                        for (const Task<void>& ending : self->endings_)
                            co_await ending.result();
                    }(this));
    }

    std::vector<RaceEvent> events() const {
        std::lock_guard lock(eventsMutex_);
        return events_;
    }

    std::string directAddress_ = peerSide::peerDirectAddress;
    // Holds the direct dial's wait until the tunnel has joined the race.
    bool holdDirectUntilTheTunnelJoins_ = false;
    // Completed to let the tunnel route wait for its handshake; until then it waits here.
    Gate<bool> tunnelMayShake_;
    std::atomic<int> releases_{0};
    // Attempts ended, by route.
    std::atomic<int> directEnds_{0};
    std::atomic<int> tunnelEnds_{0};

  private:
    void observe(const RaceEvent& event) {
        if (event.kind == RaceEvent::Kind::secondStarted) tunnelJoined_.complete(true);
        std::lock_guard lock(eventsMutex_);
        events_.push_back(event);
    }

    static asio::awaitable<core::TunnelStart> startTunnelFrom(std::string configuration) {
        if ((co_await bridge().tunnelStatus()).running) co_return core::TunnelStart::joined;
        const TunnelTransportStatus started =
            co_await bridge().startTunnel(SecureBuffer(asBytes(configuration)));
        co_return started.running ? core::TunnelStart::fresh : core::TunnelStart::notRunning;
    }

    asio::awaitable<bool> awaitHandshake() {
        co_await awaitGate(tunnelMayShake_);
        co_return co_await TransportController::blocking(QualityOfService::utility,
                                                         [this] { return handshake(); });
    }

    static asio::awaitable<bool> handshakeCompleted() {
        co_return (co_await bridge().tunnelStatus()).handshakeCompleted;
    }

    asio::awaitable<void> release() {
        try {
            co_await bridge().stopTunnel();
        } catch (...) {
        }
        ++releases_;
    }

    asio::awaitable<void> begin(Route route) {
        const std::string host =
            route == Route::direct ? directAddress_ : std::string(peerSide::peerTunnelAddress);
        attempts_[route] =
            co_await bridge().beginHostAttempt(host, port_, pin_, route, route == Route::direct);
    }

    asio::awaitable<void> dial(Route route) {
        if (route == Route::direct && holdDirectUntilTheTunnelJoins_)
            co_await awaitGate(tunnelJoined_);
        const HostAttempt attempt = attempts_.at(route);
        std::function<asio::awaitable<void>(std::stop_token)> call = [attempt](std::stop_token t) {
            return bridge().awaitDial(attempt, std::move(t));
        };
        co_await stoppable(std::move(call));
    }

    void end(Route route) {
        ++(route == Route::direct ? directEnds_ : tunnelEnds_);
        endings_.push_back(
            Task<void>::spawn(phoneMainExecutor(), bridge().cancel(attempts_.at(route))));
    }

    asio::awaitable<PhoneMaterial> sign(PhoneMaterial material) {
        const transport::AuthenticateRequest request =
            json::decode<transport::AuthenticateRequest>(phone_.request(
                pin_, transport::test::nonceAt(transport::test::unixMs()), material.pairingToken));
        material.nonce = std::string(request.nonce.view());
        material.signature = std::string(request.signature.view());
        co_return material;
    }

    asio::awaitable<HostAuthenticationResult> signInOver(PhoneMaterial material, Route route) {
        const HostAttempt attempt = attempts_.at(route);
        std::function<asio::awaitable<HostAuthenticationResult>(std::stop_token)> call =
            [this, attempt, material](std::stop_token t) {
                return bridge().authenticate(attempt, material.pairingToken, phone_.clientID,
                                             "Anna", phone_.publicKey, material.nonce,
                                             material.signature, "", "1.0", std::int64_t{1} << 32,
                                             std::move(t));
            };
        co_return co_await stoppable(std::move(call));
    }

    // Touched on the phone's main executor only.
    std::map<Route, HostAttempt> attempts_;
    std::vector<Task<void>> endings_;
    Gate<bool> tunnelJoined_;
    mutable std::mutex eventsMutex_;
    std::vector<RaceEvent> events_;
};

const RaceEvent* eventOf(const std::vector<RaceEvent>& events, RaceEvent::Kind kind) {
    for (const RaceEvent& event : events) {
        if (event.kind == kind) return &event;
    }
    return nullptr;
}

TEST_F(ConnectionRaceTest, DirectWinsAndTheTunnelItStartedIsReleased) {
    // The tunnel joins, starts the tunnel and then waits before its handshake, so that direct
    // wins while the tunnel is up.
    holdDirectUntilTheTunnelJoins_ = true;
    const Coordinator::Outcome outcome = race();
    EXPECT_EQ(outcome.route, Route::direct);
    EXPECT_TRUE(outcome.authentication.authenticated);
    EXPECT_TRUE(outcome.authentication.registered) << "paired with the invitation";
    EXPECT_TRUE(outcome.material.nonce.empty()) << "the used signature is discarded";

    const std::vector<RaceEvent> seen = events();
    const RaceEvent* second = eventOf(seen, RaceEvent::Kind::secondStarted);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->route, Route::tunnel);
    EXPECT_FALSE(second->leadFailed);
    EXPECT_GE(second->after, 250ms);
    const RaceEvent* won = eventOf(seen, RaceEvent::Kind::won);
    ASSERT_NE(won, nullptr);
    EXPECT_EQ(won->loser.kind, core::RaceLoser::Kind::cancelled);

    // The cancelled tunnel route gives up the tunnel as it finishes.
    ASSERT_TRUE(peerSide::eventually([this] { return releases_ == 1; }, 30s));
    awaitEndings();
    EXPECT_FALSE(runOnController(bridge().tunnelStatus()).running);
    EXPECT_EQ(directEnds_, 1);
    EXPECT_EQ(tunnelEnds_, 0) << "the tunnel route never began an attempt";
    EXPECT_EQ(failureOf(beginDirect()), "A Corvane client session is already running");
}

TEST_F(ConnectionRaceTest, WithDirectUnreachableTheTunnelWinsAndDirectsAttemptEndsOnce) {
    directAddress_ = "10.77.0.3";  // nothing answers there on the direct leg
    tunnelMayShake_.complete(true);
    const Coordinator::Outcome outcome = race();
    EXPECT_EQ(outcome.route, Route::tunnel);
    EXPECT_TRUE(outcome.authentication.registered);

    const std::vector<RaceEvent> seen = events();
    const RaceEvent* won = eventOf(seen, RaceEvent::Kind::won);
    ASSERT_NE(won, nullptr);
    // Cancelled when the tunnel won, or failed first if the direct leg reported no route.
    EXPECT_TRUE(won->loser.kind == core::RaceLoser::Kind::cancelled ||
                won->loser.kind == core::RaceLoser::Kind::failed);

    ASSERT_TRUE(peerSide::eventually([this] { return directEnds_ > 0; }, 30s));
    awaitEndings();
    EXPECT_EQ(directEnds_, 1);
    EXPECT_EQ(tunnelEnds_, 1);
    EXPECT_EQ(releases_, 0) << "the winning tunnel is kept";
    EXPECT_TRUE(runOnController(bridge().tunnelStatus()).running);
    EXPECT_EQ(failureOf(beginTunnel()), "A Corvane client session is already running");
}

}  // namespace
}  // namespace corvane::transport_bridge
