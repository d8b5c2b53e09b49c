#include "corvane/host/setup_coordinator.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>

#include "corvane/platform/actor.hpp"

namespace corvane::host {

const char* SetupCoordinator::Halt::what() const noexcept {
    return kind == Kind::stopped ? "the setup stopped at a step" : "the setup task was cancelled";
}

void SetupCoordinator::Job::cancel() const {
    *cancelled = true;
    if (handle) handle->cancel();
}

std::shared_ptr<SetupCoordinator> SetupCoordinator::make(
    asio::any_io_executor executor, std::shared_ptr<SetupEnvironment> environment,
    Options options) {
    return std::shared_ptr<SetupCoordinator>(
        new SetupCoordinator(std::move(executor), std::move(environment), std::move(options)));
}

std::shared_ptr<SetupCoordinator> SetupCoordinator::make(
    asio::any_io_executor executor, std::shared_ptr<SetupEnvironment> environment) {
    return make(std::move(executor), std::move(environment), Options{});
}

SetupCoordinator::SetupCoordinator(asio::any_io_executor executor,
                                   std::shared_ptr<SetupEnvironment> environment, Options options)
    : executor_(std::move(executor)),
      environment_(std::move(environment)),
      maximumWaits_(options.maximumWaits),
      ownerWait_(options.ownerWait),
      alertWait_(options.alertWait),
      progressPause_(options.progressPause),
      now_(options.now ? std::move(options.now)
                       : std::function<MonotonicTime()>([clock = &executorClock(executor_)] {
                             return clock->monotonicNow();
                         })) {}

SetupCoordinator::~SetupCoordinator() {
    // Helpers and tasks see the coordinator gone from here on; what they still wait for ends.
    for (const Job& helper : helpers_)
        helper.cancel();
    if (wakeContinuation_) {
        Gate<std::monostate> waiter = std::move(*wakeContinuation_);
        wakeContinuation_.reset();
        waiter.complete({});
    }
}

SetupCoordinator::Job SetupCoordinator::spawn(const TaskScope& scope, asio::awaitable<void> body) {
    Job job{scope.cancelled_, std::nullopt};
    job.handle.emplace(Task<void>::spawn(executor_, std::move(body)));
    return job;
}

SetupCoordinator::Job SetupCoordinator::spawnHelper(const TaskScope& scope,
                                                    asio::awaitable<void> body) {
    std::erase_if(helpers_, [](const Job& helper) { return helper.handle->isFinished(); });
    Job job = spawn(scope, std::move(body));
    helpers_.push_back(job);
    return job;
}

namespace {

// A cancelled coordinator task learns of it from its scope and from the waits that end early; its
// later awaits still run, so that it can end the way its own code says.
asio::awaitable<void> runToItsEnd(asio::awaitable<void> body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(body);
}

}  // namespace

void SetupCoordinator::startTask(const TaskScope& scope, asio::awaitable<void> body) {
    ++generation_;
    task_ = spawn(scope, runToItsEnd(std::move(body)));
}

void SetupCoordinator::stop() {
    using Kind = SetupPhase::Kind;
    const SetupPhase current = phase_.value();
    if (current.kind != Kind::running && current.kind != Kind::needsUser &&
        current.kind != Kind::waitingForUser)
        return;
    if (task_) task_->cancel();
    task_.reset();
    ++generation_;
    fireWake();
    busyStep_.setWhenChanged(std::nullopt);
    waitReturned_.setWhenChanged(false);
    if (environment_->sequenceInProgress()) environment_->setSequenceInProgress(false);
    environment_->setInterruptedStep(std::nullopt);
    setPhase(SetupPhase::stopped(*current.step));
}

void SetupCoordinator::chooseStep(SetupStepID step) {
    using Kind = SetupPhase::Kind;
    const SetupPhase current = phase_.value();
    if (current.kind != Kind::running && current.kind != Kind::needsUser &&
        current.kind != Kind::waitingForUser)
        return;
    if (busyStep_.value() || step == SetupStepID::service || step == current.step) return;
    const SetupInputs inputs = environment_->inputs();
    if (inputs.service != ServiceRegistration::enabled ||
        inputs.connection != core::ConnectionPhase::ready)
        return;
    if (current.kind == Kind::running) return;
    stop();
    setPhase(SetupPhase::stopped(step));
}

void SetupCoordinator::allow(SetupStepID step) {
    switch (step) {
        case SetupStepID::screenRecording:
        case SetupStepID::accessibility:
        case SetupStepID::terminals:
        case SetupStepID::localNetwork:
        case SetupStepID::files:
        case SetupStepID::clipboard:
        case SetupStepID::agents:
            break;
        default:
            return;
    }
    if (busyStep_.value()) return;
    ownerClick(Click::allow, step);
}

void SetupCoordinator::ownerClick(Click click, SetupStepID step) {
    using Kind = SetupPhase::Kind;
    const SetupPhase current = phase_.value();
    if (current.kind == Kind::needsUser && current.step == step) {
        setBusy(step);
        if (click == Click::allow) restarted_.erase(step);
        pendingClick_ = click;
        fireWake();
    } else if (current.kind == Kind::waitingForUser && current.step == step) {
        setBusy(step);
        if (click == Click::allow && step != SetupStepID::clipboard) {
            // Allow again while the settings are awaited opens them again.
            restarted_.erase(step);
            reopenRequested_ = true;
        } else {
            pendingClick_ = click;
        }
        fireWake();
    }
    // A click while the run works, or at another step, is dropped. Performing a click alone,
    // outside a run, needs the owner steps; until they exist such a click is dropped too.
}

void SetupCoordinator::setPhase(const SetupPhase& next) {
    phase_.setWhenChanged(next);
    if (next.step && environment_->sequenceInProgress() &&
        environment_->interruptedStep() != next.step)
        environment_->setInterruptedStep(next.step);
}

void SetupCoordinator::resetSignals() {
    wakePending_ = false;
    skipRequested_ = false;
    reopenRequested_ = false;
    activationSeen_ = false;
    toolsRefreshRequested_ = false;
    pendingClick_.reset();
    restarted_.clear();
}

void SetupCoordinator::fireWake() {
    if (wakeContinuation_) {
        // Taken out first, so that a wake following at once cannot resume it a second time.
        Gate<std::monostate> waiter = std::move(*wakeContinuation_);
        wakeContinuation_.reset();
        waiter.complete({});
    } else {
        wakePending_ = true;
    }
}

asio::awaitable<void> SetupCoordinator::sleepUntilWake(TaskScope scope) {
    if (scope.cancelled()) co_return;
    if (wakePending_) {
        wakePending_ = false;
        co_return;
    }
    if (wakeContinuation_) {
        Gate<std::monostate> older = std::move(*wakeContinuation_);
        wakeContinuation_.reset();
        older.complete({});
    }
    Gate<std::monostate> waiter;
    wakeContinuation_ = waiter;
    try {
        co_await awaitGate(waiter);
    } catch (const std::system_error&) {
        // The task was cancelled while it slept. A wake that comes later must not be spent on
        // this abandoned waiter.
        if (!scope.gone() && wakeContinuation_ == waiter) wakeContinuation_.reset();
    }
}

asio::awaitable<void> SetupCoordinator::pause(TaskScope scope) {
    if (scope.cancelled()) co_return;
    if (wakePending_) {
        wakePending_ = false;
        if (!ownerRequestWaiting()) co_await refreshUntilAction(scope);
        co_return;
    }
    tickFinished_ = false;
    const TaskScope tickerScope = newScope();
    const Job ticker = spawnHelper(tickerScope, tick(tickerScope, environment_));
    co_await sleepUntilWake(scope);
    if (scope.gone()) co_return;
    ticker.cancel();  // a tick still running sees this when it ends and wakes nobody
    if (!scope.cancelled() && !tickFinished_ && !ownerRequestWaiting())
        co_await refreshUntilAction(scope);
}

asio::awaitable<void> SetupCoordinator::refreshUntilAction(TaskScope scope) {
    if (scope.cancelled()) co_return;
    const TaskScope refresherScope = newScope();
    const Job refresher = spawnHelper(refresherScope, refresh(refresherScope, environment_));
    co_await sleepUntilWake(scope);
    if (scope.gone()) co_return;
    refresher.cancel();
}

asio::awaitable<void> SetupCoordinator::tick(TaskScope scope,
                                             std::shared_ptr<SetupEnvironment> environment) {
    try {
        co_await environment->waitForOwner();
    } catch (const std::system_error&) {
        co_return;  // cancelled
    }
    if (scope.cancelled()) co_return;
    SetupCoordinator* coordinator = scope.coordinator();
    coordinator->tickFinished_ = true;
    coordinator->fireWake();
}

asio::awaitable<void> SetupCoordinator::refresh(TaskScope scope,
                                                std::shared_ptr<SetupEnvironment> environment) {
    try {
        co_await environment->refreshNow();
    } catch (const std::system_error&) {
        co_return;  // cancelled
    }
    if (scope.cancelled()) co_return;
    scope.coordinator()->fireWake();
}

}  // namespace corvane::host
