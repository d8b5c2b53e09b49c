/*
 * Tries to bring back a service that is enabled but cannot be reached, and publishes how far it
 * has got in state_. observe() measures the outage from one call to the next and needs to be
 * called repeatedly, since no timer runs here; it starts at most one automatic restart per outage
 * and later reports failure. retry() is the explicit way: probe, restart, probe, register anew,
 * probe. Both share generation_, which forget() raises so that a suspended coroutine can tell that
 * its stretch has ended.
 */
#include "corvane/host/helper_recovery.hpp"

#include <exception>
#include <system_error>

#include "corvane/platform/actor.hpp"

namespace corvane::host {

using RecoveryKind = HelperRecoveryState::Kind;

std::shared_ptr<HelperRecovery> HelperRecovery::create(asio::any_io_executor main,
                                                       Operations operations) {
    return std::shared_ptr<HelperRecovery>(
        new HelperRecovery(std::move(main), std::move(operations)));
}

HelperRecovery::HelperRecovery(asio::any_io_executor main, Operations operations)
    : main_(std::move(main)), operations_(std::move(operations)) {}

// Ends the current stretch without touching state_, which the callers set themselves. Coroutines
// that took the old generation number no longer match after the increment.
void HelperRecovery::forget() {
    ++generation_;
    if (attempt_) attempt_->cancel();
    attempt_.reset();
    unreachableSince_.reset();
    restartStarted_ = false;
}

void HelperRecovery::reset() {
    forget();
    state_.setWhenChanged({});
}

void HelperRecovery::observe(bool serviceEnabled, bool connectionReady,
                             std::optional<std::string> error) {
    if (!serviceEnabled || connectionReady) {
        reset();
        return;
    }
    const MonotonicTime now = executorClock(main_).monotonicNow();
    // The first unreachable observation fixes the start and later ones keep it. With restartAfter
    // at 10 s, calls at 0, 5 and 12 s give 0, 5 and 12 s elapsed, and the third one starts the
    // restart.
    const MonotonicTime start = unreachableSince_.value_or(now);
    unreachableSince_ = start;
    // A running explicit retry owns the state.
    if (explicitRetry_) return;
    const auto elapsed = now - start;
    if (operations_.enabled && !attempt_ && !restartStarted_ &&
        elapsed >= operations_.restartAfter) {
        // Stays set after the attempt has ended, until forget() clears it; otherwise a restart
        // that did not help would be repeated at the next observation.
        restartStarted_ = true;
        state_.setWhenChanged({RecoveryKind::restarting, {}});
        startAutomaticRestart();
    }
    // Not an else branch: when a long gap between calls passes both limits, the state goes to
    // restarting and then straight to failed, while the restart still runs.
    if (elapsed >= operations_.failAfter)
        state_.setWhenChanged(HelperRecoveryState::failed(error.value_or(unknownError)));
}

void HelperRecovery::startAutomaticRestart() {
    attempt_ = Task<void>::spawn(
        main_, automaticRestart(weak_from_this(), operations_.restart, generation_));
}

asio::awaitable<void> HelperRecovery::automaticRestart(
    std::weak_ptr<HelperRecovery> weak, std::function<asio::awaitable<bool>()> restart,
    std::uint64_t generation) {
    try {
        // Its answer decides nothing: the next fetches or the failure timer do.
        co_await restart();
    } catch (const std::exception&) {
    }
    // A stale task must not clear a newer one.
    if (auto self = weak.lock(); self && self->generation_ == generation) self->attempt_.reset();
}

// forget() comes first, so that a running automatic attempt is cancelled and retryStages() reads
// the new generation number.
asio::awaitable<void> HelperRecovery::retry(Probe probe) {
    const auto self = shared_from_this();
    forget();
    state_.setWhenChanged({});
    explicitRetry_ = true;
    try {
        co_await retryStages(std::move(probe));
    } catch (const std::exception&) {
        // A cancelled retry ends where it was.
    }
    explicitRetry_ = false;
}

asio::awaitable<void> HelperRecovery::retryStages(Probe probe) {
    const std::uint64_t generation = generation_;
    std::optional<std::string> first = co_await probe();
    if (!first) co_return;
    // Where restarts are not enabled, the text of the first probe is the final answer.
    if (!operations_.enabled) {
        state_.setWhenChanged(HelperRecoveryState::failed(*first));
        co_return;
    }
    // The number changes during the probe when, for example, observe() sees the connection ready
    // and calls reset(). Going on would restart a service that works again.
    if (generation_ != generation) co_return;
    state_.setWhenChanged({RecoveryKind::restarting, {}});
    co_await operations_.restart();

    std::string lastText = *first;
    // No value means the stretch is over and the state belongs to someone else; false means still
    // unreachable, with the newest probe text in lastText.
    std::optional<bool> healthy = co_await probeStage(probe, generation, lastText);
    if (!healthy) co_return;
    if (*healthy) {
        state_.setWhenChanged({});
        co_return;
    }
    state_.setWhenChanged({RecoveryKind::refreshingRegistration, {}});
    bool refreshFailed = false;
    try {
        co_await operations_.refreshRegistration();
    } catch (const std::exception&) {
        refreshFailed = true;
    }
    if (refreshFailed) {
        // Its own text is not shown, and not at all once a newer stretch has begun.
        if (generation_ == generation)
            state_.setWhenChanged(HelperRecoveryState::failed(reregistrationFailure));
        co_return;
    }
    healthy = co_await probeStage(probe, generation, lastText);
    if (!healthy) co_return;
    state_.setWhenChanged(*healthy ? HelperRecoveryState{} : HelperRecoveryState::failed(lastText));
}

// Pauses between probes but not after the last: settleAttempts of 3 gives up to three probes and
// two pauses. With 0 it returns false and leaves lastText as it was.
asio::awaitable<std::optional<bool>> HelperRecovery::probeStage(const Probe& probe,
                                                                std::uint64_t generation,
                                                                std::string& lastText) {
    for (int attempt = 1; attempt <= operations_.settleAttempts; ++attempt) {
        if (generation_ != generation) co_return std::nullopt;
        std::optional<std::string> text = co_await probe();
        if (!text) co_return true;
        lastText = *text;
        if (attempt == operations_.settleAttempts) break;
        try {
            co_await sleepFor(operations_.settleInterval);
        } catch (const std::system_error&) {
            // A pause cut short by cancellation simply ends early.
        }
    }
    co_return false;
}

}  // namespace corvane::host
