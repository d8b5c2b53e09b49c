// Reaches the coordinator's private waiting operations and signals, as its own tasks would.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "corvane/host/setup_coordinator.hpp"
#include "corvane/platform/actor.hpp"

namespace corvane::host {

struct SetupCoordinatorTestAccess {
    using Click = SetupCoordinator::Click;

    // Starts a coordinator task that pauses `pauses` times and counts the pauses that returned;
    // it records whether it ended with the coordinator still there.
    static void startPausing(SetupCoordinator& coordinator, int pauses,
                             std::shared_ptr<int> returned, std::shared_ptr<bool> endedWithout) {
        const auto scope = coordinator.newScope();
        coordinator.startTask(scope, pauseLoop(scope, pauses, returned, endedWithout));
    }
    // Starts a task that sleeps until woken `sleeps` times, counting the sleeps that returned.
    static void startSleeping(SetupCoordinator& coordinator, int sleeps,
                              std::shared_ptr<int> returned) {
        const auto scope = coordinator.newScope();
        coordinator.startTask(scope, sleepLoop(scope, sleeps, returned));
    }
    // Starts a task that waits for `gate` (a wait that ends quietly when cancelled, as the
    // environment's do) and then pauses once.
    static void startPausingAfter(SetupCoordinator& coordinator, Gate<std::monostate> gate,
                                  std::shared_ptr<int> returned) {
        const auto scope = coordinator.newScope();
        coordinator.startTask(scope, pauseAfter(scope, gate, returned));
    }

    static bool wakePending(const SetupCoordinator& coordinator) {
        return coordinator.wakePending_;
    }
    static void setPhase(SetupCoordinator& coordinator, const SetupPhase& phase) {
        coordinator.setPhase(phase);
    }
    static void setClick(SetupCoordinator& coordinator, Click click) {
        coordinator.pendingClick_ = click;
    }
    static void setSkip(SetupCoordinator& coordinator) { coordinator.skipRequested_ = true; }
    static void setReopen(SetupCoordinator& coordinator) { coordinator.reopenRequested_ = true; }
    static std::optional<Click> pendingClick(const SetupCoordinator& coordinator) {
        return coordinator.pendingClick_;
    }
    static bool reopenRequested(const SetupCoordinator& coordinator) {
        return coordinator.reopenRequested_;
    }
    static void setError(SetupCoordinator& coordinator, SetupStepID step, const std::string& text) {
        coordinator.setError(step, text);
    }
    static void clearStaleError(SetupCoordinator& coordinator) { coordinator.clearStaleError(); }
    static bool hasTask(const SetupCoordinator& coordinator) {
        return coordinator.task_.has_value();
    }

  private:
    static asio::awaitable<void> pauseLoop(SetupCoordinator::TaskScope scope, int pauses,
                                           std::shared_ptr<int> returned,
                                           std::shared_ptr<bool> endedWithout) {
        for (int i = 0; i < pauses; ++i) {
            co_await scope.coordinator()->pause(scope);
            if (scope.gone()) {
                *endedWithout = true;
                co_return;
            }
            ++*returned;
        }
    }
    static asio::awaitable<void> sleepLoop(SetupCoordinator::TaskScope scope, int sleeps,
                                           std::shared_ptr<int> returned) {
        for (int i = 0; i < sleeps; ++i) {
            co_await scope.coordinator()->sleepUntilWake(scope);
            if (scope.gone()) co_return;
            ++*returned;
        }
    }
    static asio::awaitable<void> pauseAfter(SetupCoordinator::TaskScope scope,
                                            Gate<std::monostate> gate,
                                            std::shared_ptr<int> returned) {
        try {
            co_await awaitGate(gate);
        } catch (const std::system_error&) {
        }
        if (scope.gone()) co_return;
        co_await scope.coordinator()->pause(scope);
        if (scope.gone()) co_return;
        ++*returned;
    }
};

}  // namespace corvane::host
