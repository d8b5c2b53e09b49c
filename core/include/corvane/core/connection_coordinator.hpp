// One connection attempt to the Mac as a race between the routes of a plan. The lead route starts
// at once; the second joins when the lead has used its head start of network time without result,
// or at once when the lead fails. The first route whose authentication is proven wins and the
// other is cancelled; without a winner the most telling failure is thrown. A race that failed
// after starting the tunnel afresh, with the tunnel timing out, may run once more on the tunnel
// alone.
//
// The coordinator does no network work: every step is an operation the caller injects. Everything
// runs on the executor given at construction (the caller's main executor); the only state touched
// elsewhere is the race's cancellation record, under its own mutex. Times count on the boot
// reading, which goes on while the machine sleeps.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane/core/connection_failure.hpp"
#include "corvane/core/connection_race_plan.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/task.hpp"

namespace corvane::core {

// What starting the home tunnel did.
enum class TunnelStart { fresh, joined, notRunning };

// How the route that did not win ended.
struct RaceLoser {
    enum class Kind { failed, alone, notStarted, cancelled };
    Kind kind = Kind::alone;
    std::exception_ptr error;  // for `failed`
};

// A progress report of a race.
struct RaceEvent {
    enum class Kind { started, secondStarted, won, failed, retrying };
    Kind kind = Kind::started;
    std::optional<RacePlan> plan;                                   // started
    ConnectionAttemptRoute route = ConnectionAttemptRoute::direct;  // secondStarted, won
    bool leadFailed = false;                                        // secondStarted
    std::chrono::nanoseconds after{0};  // since the race was created: secondStarted, won, failed
    RaceLoser loser;                    // won
    std::vector<RecordedRouteFailure> failures;  // failed, in the order they happened
};

// The cancellation of a race, shared with the calling coroutine's cancellation: goes from not
// cancelled to cancelled once. Thread-safe; task handles are cancelled outside the mutex.
class RaceCancellation {
  public:
    // Cancels `task` at once when the race is already cancelled, else keeps it.
    void add(const Task<void>& task);
    // Cancels every kept task; true only for the first call.
    bool cancelAll();
    bool cancelled() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Task<void>> tasks_;
    bool cancelled_ = false;
};

namespace detail {

[[noreturn]] void throwRaceCancelled();
bool callerCancelled(const asio::cancellation_state& state);

}  // namespace detail

template <typename Material, typename Authentication>
class ConnectionCoordinator {
  public:
    using Route = ConnectionAttemptRoute;

    // The injected steps, all called on the coordinator's executor.
    struct Operations {
        // Stops the app-local tunnel; its failure is ignored.
        std::function<asio::awaitable<void>()> stopTunnel;
        // Whether the material allows a tunnel at all.
        std::function<bool(const Material&)> hasTunnel;
        std::function<asio::awaitable<TunnelStart>(const Material&)> startTunnel;
        // Optional: true when the tunnel's handshake with the Mac completed.
        std::function<asio::awaitable<bool>()> awaitTunnelHandshake;
        std::function<asio::awaitable<bool>()> tunnelHandshakeCompleted;
        // Gives up this race's use of the tunnel; must not fail.
        std::function<asio::awaitable<void>()> releaseTunnel;
        std::function<asio::awaitable<void>(const Material&, Route)> beginAttempt;
        std::function<asio::awaitable<void>(Route)> awaitDial;
        // Once for every successful beginAttempt, before the attempt returns or throws.
        std::function<void(Route)> endAttempt;
        // Signed material, ready for one authentication.
        std::function<asio::awaitable<Material>(const Material&)> prepareAuthentication;
        // The material without its signature.
        std::function<Material(const Material&)> discardAuthentication;
        std::function<asio::awaitable<Authentication>(const Material&, Route)> authenticate;
        std::function<bool(const Authentication&)> isAuthenticated;
        std::function<RouteFailure(const std::exception_ptr&)> classify;
    };

    struct Outcome {
        Material material;  // the winner's, its used authentication discarded
        Authentication authentication;
        Route route;
    };

    using Observer = std::function<void(const RaceEvent&)>;

    ConnectionCoordinator(asio::any_io_executor executor, Operations operations)
        : executor_(std::move(executor)), operations_(std::move(operations)) {}

    // Runs the race (and at most one tunnel-only retry). Cancelling the calling coroutine cancels
    // the race and throws the cancellation error once its started routes have finished.
    asio::awaitable<Outcome> connect(Material material, RacePlan plan, bool signatureFirst,
                                     bool retryOnTimeout, Observer observe) const {
        auto race = std::make_shared<RouteRace>(executor_, operations_, material, plan, observe);
        std::exception_ptr failure;
        try {
            co_return co_await race->run(signatureFirst);
        } catch (...) {
            failure = std::current_exception();
        }
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (detail::callerCancelled(state)) detail::throwRaceCancelled();
        if (retryOnTimeout && race->tunnelTimedOutOnAFreshTunnel() && !race->signatureFailure) {
            RaceEvent retrying;
            retrying.kind = RaceEvent::Kind::retrying;
            observe(retrying);
            auto retry = std::make_shared<RouteRace>(
                executor_, operations_, race->acceptedMaterial.value_or(material),
                RacePlan(Route::tunnel, std::nullopt, ConnectionRoutingPolicy::raceHeadStart),
                observe);
            co_return co_await retry->run(false);
        }
        std::rethrow_exception(failure);
    }

  private:
    class RouteRace : public std::enable_shared_from_this<RouteRace> {
      public:
        RouteRace(asio::any_io_executor executor, Operations operations, Material material,
                  RacePlan plan, Observer observe)
            : executor_(std::move(executor)),
              operations_(std::move(operations)),
              material_(std::move(material)),
              plan_(std::move(plan)),
              observe_(std::move(observe)),
              began_(now()) {}

        ~RouteRace() {
            if (headStartTimer_) headStartTimer_->cancel();
            if (firstSignature_) firstSignature_->cancel();
        }

        std::exception_ptr signatureFailure;
        std::optional<Material> acceptedMaterial;

        bool tunnelTimedOutOnAFreshTunnel() const {
            if (tunnelStart_ != TunnelStart::fresh) return false;
            for (const RecordedRouteFailure& recorded : failures_) {
                if (recorded.route == Route::tunnel && recorded.failure == RouteFailure::timeout)
                    return true;
            }
            return false;
        }

        asio::awaitable<Outcome> run(bool signatureFirst) {
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (detail::callerCancelled(state)) detail::throwRaceCancelled();
            RaceEvent started;
            started.plan = plan_;
            observe_(started);
            startFirstSignature();
            if (signatureFirst) {
                bool aborted = false;
                try {
                    (void)co_await firstSignature_->result();
                } catch (...) {
                    if (!detail::callerCancelled(state)) throw;
                    aborted = true;
                }
                if (aborted) {
                    callerCancelledRace();
                    detail::throwRaceCancelled();
                }
            }
            if (detail::callerCancelled(state)) {
                callerCancelledRace();
                detail::throwRaceCancelled();
            }
            start(plan_.lead);
            resumeHeadStart();
            // Once cancelled, the waits below must still suspend until the routes have finished.
            const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
            co_await asio::this_coro::throw_if_cancelled(false);
            while (!isDecided()) {
                Gate<bool> woken;
                waiter_ = woken;
                try {
                    co_await awaitGate(woken);
                } catch (const std::system_error&) {
                    // The calling coroutine was cancelled: cancel the routes and wait for them.
                    waiter_.reset();
                    callerCancelledRace();
                }
            }
            co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
            cancelHeadStartTimer();
            const std::chrono::nanoseconds after = now() - began_;
            if (winner_) {
                RaceEvent won;
                won.kind = RaceEvent::Kind::won;
                won.route = winner_->route;
                won.after = after;
                won.loser = loserState();
                for (auto& [route, task] : racers_) {
                    if (route != winner_->route) task.cancel();
                }
                observe_(won);
                co_return *winner_;
            }
            for (auto& [route, task] : racers_)
                task.cancel();
            if (!terminal_ && !cancellation_->cancelled() && firstSignature_) {
                std::optional<Material> signedMaterial;
                try {
                    signedMaterial = co_await firstSignature_->result();
                } catch (...) {
                    const std::exception_ptr error = std::current_exception();
                    if (detail::callerCancelled(state))
                        callerCancelledRace();
                    else if (!isCancellationError(error))
                        signatureFailure = error;
                }
                if (signedMaterial && !acceptedMaterial)
                    acceptedMaterial = operations_.discardAuthentication(*signedMaterial);
            }
            if (firstSignature_) firstSignature_->cancel();
            if (cancellation_->cancelled() || detail::callerCancelled(state))
                detail::throwRaceCancelled();
            RaceEvent failed;
            failed.kind = RaceEvent::Kind::failed;
            failed.after = after;
            failed.failures = failures_;
            observe_(failed);
            if (terminal_) std::rethrow_exception(terminal_);
            if (signatureFailure) std::rethrow_exception(signatureFailure);
            const auto telling = mostTellingFailureIndex(failures_, plan_.lead);
            if (telling) std::rethrow_exception(failures_[*telling].error);
            throw ConnectionCoordinatorError(ConnectionCoordinatorError::Kind::handshakeNotProven);
        }

      private:
        BootTime now() const { return executorClock(executor_).bootNow(); }

        void callerCancelledRace() {
            if (cancellation_->cancelAll()) raceCancelled();
        }

        void raceCancelled() {
            cancelHeadStartTimer();
            if (firstSignature_) firstSignature_->cancel();
            wake();
        }

        void wake() {
            if (!waiter_) return;
            Gate<bool> woken = std::move(*waiter_);
            waiter_.reset();
            woken.complete(true);
        }

        void cancelHeadStartTimer() {
            ++headStartGeneration_;  // a timer already due finds itself stale
            if (headStartTimer_) headStartTimer_->cancel();
            headStartTimer_.reset();
        }

        bool isDecided() const {
            if (winner_ || terminal_) return true;
            for (const auto& [route, task] : racers_) {
                if (!finished_.contains(route)) return false;
            }
            if (cancellation_->cancelled() || !plan_.second) return true;
            return racers_.contains(*plan_.second);
        }

        RaceLoser loserState() const {
            if (!plan_.second) return {RaceLoser::Kind::alone, nullptr};
            const Route loser = winner_->route == plan_.lead ? *plan_.second : plan_.lead;
            if (!racers_.contains(loser)) return {RaceLoser::Kind::notStarted, nullptr};
            for (const RecordedRouteFailure& recorded : failures_) {
                if (recorded.route != loser) continue;
                if (recorded.failure == RouteFailure::superseded)
                    return {RaceLoser::Kind::cancelled, nullptr};
                return {RaceLoser::Kind::failed, recorded.error};
            }
            return {RaceLoser::Kind::cancelled, nullptr};
        }

        void start(Route route) {
            if (racers_.contains(route) || cancellation_->cancelled()) return;
            Task<void> task =
                Task<void>::spawn(executor_, routeTask(this->weak_from_this(), route));
            racers_.emplace(route, task);
            cancellation_->add(task);
        }

        // Holds the race while it runs, so the race outlives its return while routes finish. It
        // begins once `start` has stored its handle (a spawn may run the body at once).
        static asio::awaitable<void> routeTask(std::weak_ptr<RouteRace> weak, Route route) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            const std::shared_ptr<RouteRace> self = weak.lock();
            if (self) co_await self->runRacer(route);
        }

        bool routeCancelled(Route route) const { return racers_.at(route).isCancelled(); }

        asio::awaitable<void> runRacer(Route route) {
            bool setUpTunnel = false;
            try {
                Outcome outcome = co_await racer(route, setUpTunnel);
                if (!winner_ && !terminal_) winner_ = std::move(outcome);
            } catch (...) {
                const std::exception_ptr error = std::current_exception();
                if (!routeCancelled(route)) {
                    const RouteFailure failure = operations_.classify(error);
                    failures_.push_back({route, failure, error});
                    if (failure == RouteFailure::terminal && !terminal_) terminal_ = error;
                }
            }
            if (route == plan_.lead) {
                pauseHeadStart();
                if (!winner_ && !terminal_ && !routeCancelled(route)) startSecond(true);
            }
            if (setUpTunnel && (!winner_ || winner_->route != Route::tunnel)) {
                // A cancelled route gives the tunnel up too: in a cancelled task a co_await
                // would otherwise throw before the release runs.
                co_await asio::this_coro::throw_if_cancelled(false);
                try {
                    co_await operations_.releaseTunnel();
                } catch (...) {
                }
            }
            finished_.insert(route);
            wake();
        }

        void checkCancelled(Route route) const {
            if (routeCancelled(route)) detail::throwRaceCancelled();
        }

        asio::awaitable<void> stopTunnelIgnoringFailure() {
            try {
                co_await operations_.stopTunnel();
            } catch (...) {
            }
        }

        asio::awaitable<TunnelStart> startTunnel() {
            const TunnelStart started = co_await operations_.startTunnel(material_);
            if (started == TunnelStart::notRunning)
                throw ConnectionCoordinatorError(
                    ConnectionCoordinatorError::Kind::tunnelDidNotStart);
            co_return started;
        }

        // One route's attempt: the tunnel steps on the tunnel route, then dial, signature and
        // authentication, ending the connection attempt on every way out once it began.
        asio::awaitable<Outcome> racer(Route route, bool& setUpTunnel) {
            if (route == Route::tunnel) {
                if (!operations_.hasTunnel(material_))
                    throw ConnectionCoordinatorError(
                        ConnectionCoordinatorError::Kind::hostUnreachableWithoutTunnel);
                co_await stopTunnelIgnoringFailure();
                checkCancelled(route);
                setUpTunnel = true;
                tunnelStart_ = co_await startTunnel();
                checkCancelled(route);
                if (operations_.awaitTunnelHandshake) {
                    const bool shook = co_await operations_.awaitTunnelHandshake();
                    checkCancelled(route);
                    if (!shook) {
                        co_await stopTunnelIgnoringFailure();
                        checkCancelled(route);
                        if (co_await startTunnel() == TunnelStart::fresh)
                            tunnelStart_ = TunnelStart::fresh;
                        checkCancelled(route);
                        (void)co_await operations_.awaitTunnelHandshake();
                        checkCancelled(route);
                    }
                }
            }
            co_await operations_.beginAttempt(material_, route);
            struct EndAttempt {
                const Operations& operations;
                Route route;
                ~EndAttempt() { operations.endAttempt(route); }
            } endAttempt{operations_, route};

            co_await operations_.awaitDial(route);
            checkCancelled(route);
            const bool lead = route == plan_.lead;
            if (lead) pauseHeadStart();
            const Material signedMaterial = co_await signature();
            checkCancelled(route);
            if (lead) resumeHeadStart();
            std::optional<Authentication> authentication;
            std::exception_ptr failure;
            try {
                authentication = co_await operations_.authenticate(signedMaterial, route);
            } catch (...) {
                failure = std::current_exception();
            }
            Material material = operations_.discardAuthentication(signedMaterial);
            if (failure) std::rethrow_exception(failure);
            checkCancelled(route);
            if (!operations_.isAuthenticated(*authentication))
                throw ConnectionCoordinatorError(
                    ConnectionCoordinatorError::Kind::handshakeNotProven);
            if (route == Route::tunnel) {
                if (!co_await operations_.tunnelHandshakeCompleted())
                    throw ConnectionCoordinatorError(
                        ConnectionCoordinatorError::Kind::handshakeNotProven);
                checkCancelled(route);
            }
            co_return Outcome{std::move(material), std::move(*authentication), route};
        }

        // The first signature is prepared once, from a copy of the operations and material.
        static asio::awaitable<Material> prepareFirst(Operations operations, Material material) {
            co_return co_await operations.prepareAuthentication(material);
        }

        Task<Material> startFirstSignature() {
            if (!firstSignature_)
                firstSignature_ =
                    Task<Material>::spawn(executor_, prepareFirst(operations_, material_));
            return *firstSignature_;
        }

        // The first route that asks takes the first signature; a later one signs afresh.
        asio::awaitable<Material> signature() {
            const Task<Material> first = startFirstSignature();
            Material signedMaterial = co_await first.result();
            if (!acceptedMaterial)
                acceptedMaterial = operations_.discardAuthentication(signedMaterial);
            if (!firstSignatureTaken_) {
                firstSignatureTaken_ = true;
                co_return signedMaterial;
            }
            const Material accepted = *acceptedMaterial;
            co_return co_await operations_.prepareAuthentication(accepted);
        }

        void resumeHeadStart() {
            if (!plan_.second || racers_.contains(*plan_.second) ||
                finished_.contains(plan_.lead) || winner_) {
                return;
            }
            const BootTime counting = now();
            leadCountingSince_ = counting;
            const std::chrono::nanoseconds remaining =
                std::max(plan_.headStart - leadNetworkTime_, std::chrono::nanoseconds::zero());
            cancelHeadStartTimer();
            headStartTimer_ = Task<void>::spawn(
                executor_, headStartRunsOut(this->weak_from_this(), headStartGeneration_,
                                            timeAfter(counting, remaining)));
        }

        static asio::awaitable<void> headStartRunsOut(std::weak_ptr<RouteRace> weak,
                                                      long generation, BootTime deadline) {
            try {
                co_await sleepUntil(deadline);
            } catch (const std::system_error&) {
            }
            const std::shared_ptr<RouteRace> self = weak.lock();
            if (self && self->headStartGeneration_ == generation) self->startSecond(false);
        }

        void pauseHeadStart() {
            if (leadCountingSince_) {
                leadNetworkTime_ += now() - *leadCountingSince_;
                leadCountingSince_.reset();
            }
            cancelHeadStartTimer();
        }

        void startSecond(bool leadFailed) {
            if (!plan_.second || racers_.contains(*plan_.second) || winner_ || terminal_ ||
                cancellation_->cancelled()) {
                return;
            }
            cancelHeadStartTimer();
            RaceEvent second;
            second.kind = RaceEvent::Kind::secondStarted;
            second.route = *plan_.second;
            second.leadFailed = leadFailed;
            second.after = now() - began_;
            observe_(second);
            start(*plan_.second);
        }

        asio::any_io_executor executor_;
        Operations operations_;
        Material material_;
        RacePlan plan_;
        Observer observe_;
        BootTime began_;
        std::shared_ptr<RaceCancellation> cancellation_ = std::make_shared<RaceCancellation>();
        std::map<Route, Task<void>> racers_;
        std::set<Route> finished_;
        std::vector<RecordedRouteFailure> failures_;
        std::optional<Outcome> winner_;
        std::exception_ptr terminal_;
        std::optional<Gate<bool>> waiter_;
        std::optional<TunnelStart> tunnelStart_;
        std::optional<Task<Material>> firstSignature_;
        bool firstSignatureTaken_ = false;
        std::chrono::nanoseconds leadNetworkTime_{0};
        std::optional<BootTime> leadCountingSince_;
        std::optional<Task<void>> headStartTimer_;
        long headStartGeneration_ = 0;
    };

    asio::any_io_executor executor_;
    Operations operations_;
};

}  // namespace corvane::core
