// What the client does with its connection to the Mac when the app comes back to the foreground:
// the pure rule that chooses between probing the parked connection, rebuilding it, or nothing; the
// once-per-return tunnel refresh; and the one resume operation per foreground period. The two
// helpers are used on the main actor only (the executor they are given).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corvane/platform/task.hpp"

namespace corvane::core {

namespace ReturnPlan {

// The route the parked connection used.
enum class Route { direct, tunnel, unknown };

struct Park {
    Route route = Route::unknown;
    std::optional<bool> sameNetwork;  // direct route: still on the network it was on, if known
    bool backOnHostLAN = false;       // the phone is back on the Mac's own local network
    bool operator==(const Park&) const = default;
};

struct Inputs {
    std::optional<Park> park;             // absent when no connection is parked
    bool suspended = false;               // the app was suspended while away
    std::chrono::nanoseconds elapsed{0};  // since the connection was parked
    int allowanceMinutes = 0;             // the user's normalized quick-resume minutes
    std::optional<std::int64_t> hostIdleSeconds;
    bool retainedCredentials = false;
    bool primary = false;  // a rebuild may prompt the user
    bool operator==(const Inputs&) const = default;
};

enum class Reason { notParked, parkExpired, networkChanged, backOnHostLAN, quickResumeOff };

std::string_view rawValue(Reason reason);
// None for any text that is not one of the reasons' raw values.
std::optional<Reason> reasonFromRawValue(std::string_view text);

struct Probe {
    std::chrono::nanoseconds bound;
    bool operator==(const Probe&) const = default;
};
struct Rebuild {
    bool reuseContext = false;
    bool mayPrompt = false;
    Reason reason = Reason::notParked;
    bool operator==(const Rebuild&) const = default;
};
struct Nothing {
    bool operator==(const Nothing&) const = default;
};

using Action = std::variant<Probe, Rebuild, Nothing>;

// "probe within 0.3 seconds", "rebuild (back on the computer's network; retained context; silent)",
// "nothing to resume".
std::string description(const Action& action);

inline constexpr std::chrono::milliseconds directProbeBound{300};
inline constexpr std::chrono::milliseconds tunnelProbeBound{800};

Action decide(const Inputs& inputs);

}  // namespace ReturnPlan

// Refreshes the home tunnel at most once per return to the foreground, however many callers ask.
class TunnelReturnRefresh {
  public:
    using Refresh = std::function<asio::awaitable<void>()>;

    explicit TunnelReturnRefresh(asio::any_io_executor executor);

    void appLeft();
    // Counts a return only after a recorded departure.
    void appReturned();
    // A tunnel started after the return is already fresh.
    void tunnelStarted();
    bool isDue() const { return returnEpoch_ != refreshedEpoch_; }

    // Runs `refresh` when this return has not been refreshed yet; callers during a running refresh
    // of the same return wait for it and share its failure. True only for the call that refreshed.
    // The object must outlive the call.
    asio::awaitable<bool> refreshIfDue(Refresh refresh);

  private:
    struct InFlight {
        std::uint64_t epoch;
        Task<void> task;
    };
    void clearInFlight(std::uint64_t epoch);

    asio::any_io_executor executor_;
    std::uint64_t returnEpoch_ = 0;
    std::uint64_t refreshedEpoch_ = 0;
    bool left_ = false;
    std::optional<InFlight> inFlight_;
};

// Runs at most one resume operation per foreground period and drops it when the app goes to the
// background. Made with `create`: its task holds it weakly.
class ForegroundResumeCoordinator
    : public std::enable_shared_from_this<ForegroundResumeCoordinator> {
  public:
    static std::shared_ptr<ForegroundResumeCoordinator> create(asio::any_io_executor executor);

    void enterForeground();
    // Cancels the current resume, and makes one still waiting never run its operation.
    void enterBackground();
    bool isForeground() const { return isForeground_; }

    // None in the background. Otherwise the period's resume task, started now unless one exists:
    // it waits for `after` (its failure does not matter), then runs `operation` unless it was
    // cancelled or the app has left the foreground since. The task never fails.
    std::optional<Task<void>> resume(std::optional<Task<void>> after,
                                     std::function<void()> operation);

  private:
    explicit ForegroundResumeCoordinator(asio::any_io_executor executor)
        : executor_(std::move(executor)) {}

    static asio::awaitable<void> run(std::weak_ptr<ForegroundResumeCoordinator> weak,
                                     std::shared_ptr<std::optional<Task<void>>> self,
                                     std::optional<Task<void>> after,
                                     std::function<void()> operation, std::uint64_t generation);

    asio::any_io_executor executor_;
    bool isForeground_ = true;
    std::uint64_t generation_ = 0;
    std::optional<Task<void>> task_;
};

}  // namespace corvane::core
