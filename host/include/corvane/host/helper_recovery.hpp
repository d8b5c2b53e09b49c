// Turns the stream of failed snapshot fetches into decisions about the background service: one
// automatic restart after `restartAfter` of a stretch of failures, a failure shown after
// `failAfter`, and the owner's explicit retry, which escalates in a fixed order (restart, probe,
// register again, probe). It never talks to the service itself: the restart, the registration
// refresh and the probe are handed to it, and time comes from its executor's clock. Everything
// runs on the main executor; `observe`, `reset` never wait.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/platform/task.hpp"

namespace corvane::host {

struct HelperRecoveryState {
    enum class Kind { idle, restarting, refreshingRegistration, failed };
    Kind kind = Kind::idle;
    std::string text;  // for `failed`: what the views show
    bool operator==(const HelperRecoveryState&) const = default;
    static HelperRecoveryState failed(std::string text) { return {Kind::failed, std::move(text)}; }
};

class HelperRecovery : public std::enable_shared_from_this<HelperRecovery> {
  public:
    struct Operations {
        std::function<asio::awaitable<bool>()> restart;
        std::function<asio::awaitable<void>()> refreshRegistration;  // throws when it fails
        std::chrono::nanoseconds restartAfter = std::chrono::seconds(5);
        std::chrono::nanoseconds failAfter = std::chrono::seconds(20);
        std::chrono::nanoseconds settleInterval = std::chrono::seconds(1);
        int settleAttempts = 5;
        // False: it never restarts the service and never registers it again.
        bool enabled = true;
    };
    // The probe of an explicit retry: nothing when the service answered and is healthy, else why
    // not.
    using Probe = std::function<asio::awaitable<std::optional<std::string>>()>;

    static inline const std::string unknownError = "Corvane did not respond. Try again.";
    static inline const std::string reregistrationFailure =
        "macOS could not allow Corvane to run in the background. Turn Corvane on in Login Items "
        "& Extensions.";

    static std::shared_ptr<HelperRecovery> create(asio::any_io_executor main,
                                                  Operations operations);

    Published<HelperRecoveryState>& state() noexcept { return state_; }

    // After a failed fetch: `serviceEnabled` only when the login item is enabled and no update
    // restarts the service; `error` the failure's sentence.
    void observe(bool serviceEnabled, bool connectionReady, std::optional<std::string> error);
    // The owner's explicit retry; returns when it has ended, never fails.
    asio::awaitable<void> retry(Probe probe);
    // Ends the current stretch and shows nothing.
    void reset();

  private:
    HelperRecovery(asio::any_io_executor main, Operations operations);
    void forget();
    void startAutomaticRestart();
    static asio::awaitable<void> automaticRestart(std::weak_ptr<HelperRecovery> weak,
                                                  std::function<asio::awaitable<bool>()> restart,
                                                  std::uint64_t generation);
    asio::awaitable<void> retryStages(Probe probe);
    // One stage of probes; true when one found the service healthy, nullopt when it went stale.
    asio::awaitable<std::optional<bool>> probeStage(const Probe& probe, std::uint64_t generation,
                                                    std::string& lastText);

    asio::any_io_executor main_;
    Operations operations_;
    Published<HelperRecoveryState> state_;
    std::optional<MonotonicTime> unreachableSince_;
    bool restartStarted_ = false;
    std::optional<Task<void>> attempt_;
    bool explicitRetry_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace corvane::host
