// The phone's network path as the connection sees it: tasks that wait until the network is usable,
// and the pure rules that decide, at a path change or a silent spell, whether the connection needs
// nothing, a check, a wait, a reconnect or an upgrade from the home tunnel to the direct route.
// The caller observes the path and reports it here; nothing in this library watches the network.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "corvane/core/wake_signal.hpp"

namespace corvane::core {

// Whether the current path is usable, and the tasks waiting until it is. Not thread-safe: used on
// its executor only.
class NetworkPathReadiness {
  public:
    explicit NetworkPathReadiness(asio::any_io_executor executor) : waiters_(std::move(executor)) {}

    // A change to usable wakes every waiter; a change to unusable wakes nobody.
    void update(bool available);
    bool available() const noexcept { return available_; }
    // Returns once the path is usable; throws std::system_error with operation_aborted when the
    // waiting coroutine is cancelled.
    asio::awaitable<void> wait();
    std::size_t waiterCount() const noexcept { return waiters_.size(); }

  private:
    bool available_ = false;
    WakeSignals waiters_;
};

namespace NetworkRouteRecoveryPolicy {

inline constexpr std::chrono::milliseconds interruptionCoverDelay{1000};
inline constexpr std::chrono::milliseconds retryInterval{500};
inline constexpr int maximumConnectionAttempts = 2;
inline constexpr int requiredConsecutiveHealthProbeFailures = 2;
inline constexpr std::chrono::milliseconds healthProbeQuietWindow{6000};
inline constexpr std::chrono::milliseconds upgradeInputSettleLimit{10000};

// The route the active connection takes; none when no connection is active.
enum class ActiveRoute { localNetwork, homeTunnel };

enum class PathState { unavailable, wifi, nonWiFi };
// None for an unavailable path.
std::optional<bool> wifiAvailable(PathState state);

enum class TransitionAction { none, waitForUsablePath, reconnect };

struct PathChangeAction {
    enum class Kind { verify, none, waitForUsablePath, reconnect };
    Kind kind = Kind::none;
    bool rebindTunnel = false;  // for `verify` only

    static PathChangeAction verify(bool rebindTunnel) { return {Kind::verify, rebindTunnel}; }
    static PathChangeAction none() { return {Kind::none}; }
    static PathChangeAction waitForUsablePath() { return {Kind::waitForUsablePath}; }
    static PathChangeAction reconnect() { return {Kind::reconnect}; }
    bool operator==(const PathChangeAction&) const = default;
};

bool healthProbeNeeded(std::optional<std::chrono::nanoseconds> sinceLastSuccess, bool holdsInput);

// `hostOnLocalSubnet` does not change the result of the next three; only the upgrade uses it.
PathChangeAction pathChangeAction(PathState previousState,
                                  const std::optional<std::string>& previousSignature,
                                  std::optional<bool> previousWiFiAvailable, PathState currentState,
                                  const std::string& currentSignature,
                                  std::optional<ActiveRoute> activeRoute, bool hostOnLocalSubnet);
TransitionAction transitionAction(std::optional<bool> previousWiFiAvailable, PathState currentPath,
                                  std::optional<ActiveRoute> activeRoute, bool hostOnLocalSubnet);
bool shouldReconnect(std::optional<bool> previousWiFiAvailable,
                     std::optional<bool> currentWiFiAvailable,
                     std::optional<ActiveRoute> activeRoute, bool hostOnLocalSubnet);
bool shouldUpgradeToDirect(PathState previousState,
                           const std::optional<std::string>& previousSignature,
                           PathState currentState, const std::string& currentSignature,
                           std::optional<ActiveRoute> activeRoute, bool hostOnLocalSubnet);
bool shouldRecoverUnresponsiveConnection(int consecutiveHealthProbeFailures);

}  // namespace NetworkRouteRecoveryPolicy

}  // namespace corvane::core
