// Restarts the background service once per app run when it runs another build than the app's,
// or, after more than `inertGrace`, when a service of the right build reports itself inert
// ("notOpenedYet" or "otherCopy"). `isUpdating` is true from that restart until the service
// confirms the build with no inert reason, or until `settleLimit` after the restart returned; it
// keeps the recovery from restarting the service a second time. Everything runs on the main
// executor, whose clock it reads; `observe` and `cancel` never wait.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/platform/task.hpp"

namespace corvane::host {

class HelperUpdate : public std::enable_shared_from_this<HelperUpdate> {
  public:
    struct Operations {
        // The build the service should report; none or empty: the watcher never acts.
        std::optional<std::string> appBuild;
        std::function<asio::awaitable<bool>()> restart;
        std::chrono::nanoseconds inertGrace = std::chrono::seconds(3);
        std::chrono::nanoseconds settleLimit = std::chrono::seconds(20);
    };

    static std::shared_ptr<HelperUpdate> create(asio::any_io_executor main, Operations operations);

    Published<bool>& isUpdating() noexcept { return isUpdating_; }

    // After every snapshot refresh: whether it answered, the service's build and inert reason as
    // the last snapshot left them, and whether a restart may be made now.
    void observe(bool answered, const std::optional<std::string>& build,
                 const std::optional<std::string>& inertReason, bool canRestart);
    // Stops the watcher for good; a restart under way runs to its end and changes nothing.
    void cancel();

  private:
    HelperUpdate(asio::any_io_executor main, Operations operations);
    void settle(bool answered, const std::optional<std::string>& build,
                const std::optional<std::string>& inertReason);
    void start();
    static asio::awaitable<void> runRestart(std::weak_ptr<HelperUpdate> weak);

    asio::any_io_executor main_;
    Operations operations_;
    Published<bool> isUpdating_{false};
    bool spent_ = false;
    std::optional<MonotonicTime> inertSince_;
    bool restartReturned_ = false;
    std::optional<MonotonicTime> returnedAt_;
    std::optional<Task<void>> restartTask_;
};

}  // namespace corvane::host
