/*
 * Lets coroutines wait for a usable network path and decides what a path change means for a
 * running connection. NetworkPathReadiness keeps one flag and a set of wake signals: update sets
 * the flag and fires the waiters, and wait reads the flag again after each wake. The policy
 * functions hold no state; they compare the earlier and current path with the active route and
 * return an action or a yes or no.
 */
#include "corvane/core/connection_network_path.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <system_error>

namespace corvane::core {

namespace {

bool isCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throwCancelled() {
    throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
}

}  // namespace

void NetworkPathReadiness::update(bool available) {
    // A repeated report changes nothing, so waiters are fired only when the path goes from
    // unavailable to available.
    if (available == available_) return;
    available_ = available;
    if (available) waiters_.fire();
}

asio::awaitable<void> NetworkPathReadiness::wait() {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cancellation)) throwCancelled();
    if (available_) co_return;
    // A fire that comes before the signal's wait starts stays pending on it, so none is lost.
    const std::shared_ptr<WakeSignal> signal = waiters_.add();
    // A wake is only a hint, since the path may be lost again before this coroutine resumes; it
    // then keeps waiting on the same signal. Cancellation is tested first and wins even if the
    // path is available.
    for (;;) {
        co_await signal->wait();
        if (isCancelled(cancellation)) {
            waiters_.remove(signal);
            throwCancelled();
        }
        if (available_) {
            waiters_.remove(signal);
            co_return;
        }
    }
}

namespace NetworkRouteRecoveryPolicy {

std::optional<bool> wifiAvailable(PathState state) {
    switch (state) {
        case PathState::unavailable:
            return std::nullopt;
        case PathState::wifi:
            return true;
        case PathState::nonWiFi:
            return false;
    }
    return std::nullopt;
}

// Held input or a missing earlier success forces a probe. Otherwise one is due once the quiet
// window has fully passed, the exact boundary included.
bool healthProbeNeeded(std::optional<std::chrono::nanoseconds> sinceLastSuccess, bool holdsInput) {
    if (holdsInput || !sinceLastSuccess) return true;
    return *sinceLastSuccess >= healthProbeQuietWindow;
}

PathChangeAction pathChangeAction(PathState previousState,
                                  const std::optional<std::string>& previousSignature,
                                  std::optional<bool> previousWiFiAvailable, PathState currentState,
                                  const std::string& currentSignature,
                                  std::optional<ActiveRoute> activeRoute, bool) {
    if (!activeRoute) return PathChangeAction::none();
    if (currentState == PathState::unavailable) return PathChangeAction::waitForUsablePath();
    // An unknown earlier Wi-Fi state counts as available, so a local connection that finds itself
    // off Wi-Fi reconnects. If Wi-Fi was already known to be absent, the signature comparison
    // below decides.
    if (currentState == PathState::nonWiFi && *activeRoute == ActiveRoute::localNetwork &&
        previousWiFiAvailable.value_or(true)) {
        return PathChangeAction::reconnect();
    }
    // A missing earlier signature counts as unchanged. Coming back from an unavailable path still
    // leads to a check, even under the same signature.
    const bool sameSignature = !previousSignature || *previousSignature == currentSignature;
    if (sameSignature && previousState != PathState::unavailable) return PathChangeAction::none();
    return PathChangeAction::verify(*activeRoute == ActiveRoute::homeTunnel);
}

// Looks at the kind of path only, without signatures, so a move between two Wi-Fi networks yields
// none here while pathChangeAction would ask for verification.
TransitionAction transitionAction(std::optional<bool> previousWiFiAvailable, PathState currentPath,
                                  std::optional<ActiveRoute> activeRoute, bool) {
    if (!activeRoute) return TransitionAction::none;
    switch (currentPath) {
        case PathState::unavailable:
            return TransitionAction::waitForUsablePath;
        case PathState::wifi:
            return TransitionAction::none;
        case PathState::nonWiFi:
            if (*activeRoute == ActiveRoute::homeTunnel) return TransitionAction::none;
            return previousWiFiAvailable.value_or(true) ? TransitionAction::reconnect
                                                        : TransitionAction::none;
    }
    return TransitionAction::none;
}

bool shouldReconnect(std::optional<bool> previousWiFiAvailable,
                     std::optional<bool> currentWiFiAvailable,
                     std::optional<ActiveRoute> activeRoute, bool) {
    // An empty optional equals neither true nor false, so an unknown Wi-Fi state on either side
    // means no reconnect, unlike the functions above that assume earlier Wi-Fi.
    return previousWiFiAvailable == true && currentWiFiAvailable == false &&
           activeRoute == ActiveRoute::localNetwork;
}

bool shouldUpgradeToDirect(PathState previousState,
                           const std::optional<std::string>& previousSignature,
                           PathState currentState, const std::string& currentSignature,
                           std::optional<ActiveRoute> activeRoute, bool hostOnLocalSubnet) {
    if (activeRoute != ActiveRoute::homeTunnel || currentState != PathState::wifi ||
        !hostOnLocalSubnet) {
        return false;
    }
    // Something must have changed for an upgrade to be worthwhile: Wi-Fi with signature A followed
    // by Wi-Fi with B gives true, A followed by A gives false. A missing earlier signature counts
    // as a change here, the reverse of pathChangeAction.
    return previousState != PathState::wifi || !previousSignature ||
           *previousSignature != currentSignature;
}

bool shouldRecoverUnresponsiveConnection(int consecutiveHealthProbeFailures) {
    return consecutiveHealthProbeFailures >= requiredConsecutiveHealthProbeFailures;
}

}  // namespace NetworkRouteRecoveryPolicy

}  // namespace corvane::core
