/*
 * Runs the setup as one main task at a time and publishes its progress as a phase. Commands either
 * launch a task for a full run, a single click, a deferral or a terminal reload, or they set a
 * request flag and wake the task that is waiting. Each launch takes a new generation number, and a
 * task checks its number before it writes its ending, so that an outdated one changes nothing.
 * Waiting goes through one wake slot shared by the owner's commands and the helper tasks. The
 * shared fields have no lock, so commands and tasks must not run at the same time.
 */
#include "corvane/host/setup_coordinator.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvane/host/setup_memory.hpp"
#include "corvane/host/setup_plan.hpp"
#include "corvane/platform/actor.hpp"
#include "setup_texts.hpp"

namespace corvane::host {

// Returns literals, so that it can keep its noexcept promise without building a string.
const char* SetupCoordinator::Halt::what() const noexcept {
    return kind == Kind::stopped ? "the setup stopped at a step" : "the setup task was cancelled";
}

// The flag is shared with the task's scope and is set before the handle is cancelled, so code that
// runs because of the cancellation already sees it.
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

// Options without a clock or defaults get the executor's clock and the standard defaults. The
// clock is captured by address and must outlive the coordinator. Its initialiser reads executor_,
// so that member has to be declared ahead of now_.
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
                         })),
      defaults_(options.defaults ? std::move(options.defaults) : UserDefaults::standard()) {}

SetupCoordinator::~SetupCoordinator() {
    // Helpers and tasks see the coordinator gone from here on; what they still wait for ends.
    for (const Job& helper : helpers_)
        helper.cancel();
    // The sleeper resumes when the coordinator no longer exists, which is why pause() asks
    // scope.gone() before it touches a member again.
    if (wakeContinuation_) {
        Gate<std::monostate> waiter = std::move(*wakeContinuation_);
        wakeContinuation_.reset();
        waiter.complete({});
    }
}

// The job shares the scope's flag, so cancelling the job is visible to every holder of that scope,
// whether or not the body is waiting at that moment.
SetupCoordinator::Job SetupCoordinator::spawn(const TaskScope& scope, asio::awaitable<void> body) {
    Job job{scope.cancelled_, std::nullopt};
    job.handle.emplace(Task<void>::spawn(executor_, std::move(body)));
    return job;
}

SetupCoordinator::Job SetupCoordinator::spawnHelper(const TaskScope& scope,
                                                    asio::awaitable<void> body) {
    // Finished helpers are dropped at each start, since a long wait starts helpers again and
    // again. A copy of the new job stays in the list so that the destructor can cancel it.
    std::erase_if(helpers_, [](const Job& helper) { return helper.handle->isFinished(); });
    Job job = spawn(scope, std::move(body));
    helpers_.push_back(job);
    return job;
}

namespace {

// A cancelled coordinator task learns of it from its scope and from the waits that end early; its
// later awaits still run, so that it can end the way its own code says. The body begins only
// after the command that started it has stored its handle: started from another task on the main
// executor, it would otherwise run at once, and could end before the handle is stored.
asio::awaitable<void> runToItsEnd(asio::awaitable<void> body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(body);
}

}  // namespace

void SetupCoordinator::startTask(const TaskScope& scope, asio::awaitable<void> body) {
    // Outdates the ending of whatever task ran before. Callers that pass a number into their body
    // raise it themselves and use launch() instead.
    ++generation_;
    launch(scope, std::move(body));
}

void SetupCoordinator::launch(const TaskScope& scope, asio::awaitable<void> body) {
    task_ = spawn(scope, runToItsEnd(std::move(body)));
}

namespace {

// Covers the phases in which a run has work or a wait open; isAtRest names those from which a new
// task may start. The code that stops a run relies on a phase under way carrying a step.
bool isUnderWay(const SetupPhase& phase) {
    using Kind = SetupPhase::Kind;
    return phase.kind == Kind::running || phase.kind == Kind::needsUser ||
           phase.kind == Kind::waitingForUser;
}

bool waitsForOwner(const SetupPhase& phase) {
    using Kind = SetupPhase::Kind;
    return phase.kind == Kind::needsUser || phase.kind == Kind::waitingForUser;
}

bool isAtRest(const SetupPhase& phase) {
    using Kind = SetupPhase::Kind;
    return phase.kind == Kind::stopped || phase.kind == Kind::idle || phase.kind == Kind::finished;
}

// The planned status of `step` in `inputs`; none when the plan has no such row.
std::optional<SetupStatus> plannedStatus(const SetupInputs& inputs, SetupStepID step) {
    for (const SetupStep& row : SetupPlan::steps(inputs))
        if (row.id == step) return row.status;
    return std::nullopt;
}

}  // namespace

// `initial` is remembered for later continuations of this run. `resuming` also marks the step busy
// at once, before the task has begun.
void SetupCoordinator::begin(SetupStepID step, bool initial, bool resuming) {
    // A step this system does not plan (one remembered or chosen earlier) begins at the next one
    // it does; the last step is always planned.
    const SetupStepID from = SetupPlan::plannedFrom(step).value_or(plannedSetupSteps.back());
    const std::int64_t runGeneration = ++generation_;
    // Clicks, skips and wakes left from an earlier run must not reach the new one.
    resetSignals();
    lastInitial_ = initial;
    // Comes before setPhase, which records the step as the interrupted one only while this flag is
    // set.
    if (!environment_->sequenceInProgress()) environment_->setSequenceInProgress(true);
    setPhase(SetupPhase::running(from));
    if (resuming) setBusy(from);
    const TaskScope scope = newScope();
    launch(scope, runTask(scope, runGeneration, from, initial, resuming));
}

asio::awaitable<void> SetupCoordinator::runTask(TaskScope scope, std::int64_t runGeneration,
                                                SetupStepID from, bool initial, bool resuming) {
    if (scope.gone()) co_return;
    std::optional<SetupStepID> stoppedAt;
    bool unexpected = false;
    try {
        co_await run(scope, from, initial, resuming);
    } catch (const Halt& halt) {
        // A stop names its step. Every other exception, a cancellation included, is treated as
        // unexpected, which matters only if the run is still the current one.
        if (halt.kind == Halt::Kind::stopped)
            stoppedAt = halt.step;
        else
            unexpected = true;
    } catch (...) {
        unexpected = true;
    }
    // After stop() or a newer launch the state belongs to someone else, so an outdated run leaves
    // without writing anything.
    if (!stillCurrent(scope, runGeneration)) co_return;
    // A run that fails in a way its steps do not foresee stops where it stands, so the setup
    // can be started again instead of refusing every command for good.
    if (unexpected) stoppedAt = phase_.value().step.value_or(from);
    // Cleared before the phase changes, because commands at rest refuse to start while a task is
    // held.
    task_.reset();
    setBusy(std::nullopt);
    waitReturned_.setWhenChanged(false);
    // Both records are cleared before setPhase. With the flag still set, a stopped phase would
    // store its step again as interrupted.
    if (environment_->sequenceInProgress()) environment_->setSequenceInProgress(false);
    environment_->setInterruptedStep(std::nullopt);
    setPhase(stoppedAt ? SetupPhase::stopped(*stoppedAt) : SetupPhase::finished());
}

// Defers one step in a task of its own and then carries on with the run. It does not set the
// sequence flag; begin() does that for the steps that follow.
void SetupCoordinator::beginDeferral(SetupStepID step) {
    if (task_) return;
    const std::int64_t runGeneration = ++generation_;
    resetSignals();
    setPhase(SetupPhase::running(step));
    const TaskScope scope = newScope();
    launch(scope, deferralTask(scope, runGeneration, step));
}

asio::awaitable<void> SetupCoordinator::deferralTask(TaskScope scope, std::int64_t runGeneration,
                                                     SetupStepID step) {
    if (scope.gone()) co_return;
    bool failed = false;
    try {
        co_await deferStep(scope, step);
    } catch (...) {
        failed = true;
    }
    if (!stillCurrent(scope, runGeneration)) co_return;
    task_.reset();
    setBusy(std::nullopt);
    if (failed) {
        setPhase(SetupPhase::stopped(step));
        co_return;
    }
    // Looks for the first planned step after this one; `step` must be in allSetupSteps. With steps
    // A, B, C and B not planned, deferring A leads to C. Deferring C finds nothing further and
    // finishes the setup.
    const auto at = std::find(allSetupSteps.begin(), allSetupSteps.end(), step);
    const std::optional<SetupStepID> next =
        at + 1 == allSetupSteps.end() ? std::nullopt : SetupPlan::plannedFrom(*(at + 1));
    // begin() takes its own generation number and task, so this coroutine has nothing left to do
    // after it.
    if (!next)
        setPhase(SetupPhase::finished());
    else
        begin(*next, lastInitial_, false);
}

// Performs one click outside a full run. The step is marked busy straight away, so further clicks
// are refused until the work clears the mark.
void SetupCoordinator::beginAlone(Click click, SetupStepID step) {
    if (task_) return;
    const std::int64_t runGeneration = ++generation_;
    resetSignals();
    setBusy(step);
    setPhase(SetupPhase::running(step));
    const TaskScope scope = newScope();
    launch(scope, aloneTask(scope, runGeneration, click, step));
}

asio::awaitable<void> SetupCoordinator::aloneTask(TaskScope scope, std::int64_t runGeneration,
                                                  Click click, SetupStepID step) {
    if (scope.gone()) co_return;
    try {
        pendingClick_.reset();
        co_await perform(scope, click, step, false);
        // A click that arrived meanwhile is performed for the same step.
        while (!scope.cancelled() && pendingClick_) {
            // Copied and cleared before the work starts, so that a click arriving during it is
            // kept for the next round.
            const Click next = *pendingClick_;
            pendingClick_.reset();
            co_await perform(scope, next, step, false);
        }
    } catch (...) {
    }
    // Success and failure both end in idle, because a single click neither finishes nor stops the
    // setup as a whole.
    if (!stillCurrent(scope, runGeneration)) co_return;
    task_.reset();
    setBusy(std::nullopt);
    waitReturned_.setWhenChanged(false);
    setPhase(SetupPhase::idle());
}

// Reports through terminalReload_ and leaves the phase at rest while task_ is held. That is why
// the commands that start work test task_ as well as the phase.
void SetupCoordinator::reloadTerminals() {
    if (task_ || !isAtRest(phase_.value()) ||
        terminalReload_.value().kind == TerminalReloadState::Kind::reloading)
        return;
    const std::int64_t runGeneration = ++generation_;
    setTerminalReload(TerminalReloadState::reloading());
    const TaskScope scope = newScope();
    launch(scope, reloadTask(scope, runGeneration));
}

asio::awaitable<void> SetupCoordinator::reloadTask(TaskScope scope, std::int64_t runGeneration) {
    if (scope.gone()) co_return;
    std::optional<TerminalReloadState> ending;
    try {
        ending = co_await reloadTerminalsFromEarlierHelper(scope);
    } catch (...) {
    }
    // Also guards the lines below, which use the scope's environment.
    if (!stillCurrent(scope, runGeneration)) co_return;
    task_.reset();
    // A reload that fails unforeseen reports that the service did not answer, rather than
    // showing "Reloading terminals…" for good.
    if (!ending)
        ending = TerminalReloadState::failed(
            tr("Corvane did not respond."),
            scope.environment().inputs().terminalsFromEarlierHelper.value_or(0));
    setTerminalReload(*ending);
}

asio::awaitable<TerminalReloadState> SetupCoordinator::reloadTerminalsFromEarlierHelper(
    TaskScope scope) {
    scope.check();
    SetupEnvironment& environment = scope.environment();
    const bool reloaded = co_await environment.reloadTerminalsFromEarlierHelper();
    // The scope is checked again because it may have been cancelled during the await. The count is
    // read afterwards, so it tells what is left: with three terminals before and one after, a
    // successful reload reports finished(1).
    scope.check();
    const std::int64_t remaining = environment.inputs().terminalsFromEarlierHelper.value_or(0);
    if (reloaded) co_return TerminalReloadState::finished(remaining);
    co_return TerminalReloadState::failed(
        environment.takeAccessError().value_or(tr("Corvane did not respond.")), remaining);
}

// Starts over from the service step even in the middle of a run. stop() releases the run's task,
// so one still held afterwards belongs to something else, such as a terminal reload, and is left
// alone.
void SetupCoordinator::start() {
    if (isUnderWay(phase_.value())) stop();
    if (task_) return;
    begin(SetupStepID::service, !SetupMemory::initialSetupApplied(*defaults_), false);
}

// From idle or finished this begins anew, not as an initial run. From stopped it repeats that step
// with the earlier run's `initial` value, and a waiting run is merely woken. While a step is
// running, the call does nothing.
void SetupCoordinator::continueSetup() {
    using Kind = SetupPhase::Kind;
    const SetupPhase current = phase_.value();
    if ((current.kind == Kind::idle || current.kind == Kind::finished) && !task_)
        begin(SetupStepID::service, false, false);
    else if (current.kind == Kind::stopped && !task_)
        begin(*current.step, lastInitial_, false);
    else if (waitsForOwner(current))
        fireWake();
}

void SetupCoordinator::skipStep() {
    const SetupPhase current = phase_.value();
    if (!current.step || !canDefer(*current.step)) return;
    if (waitsForOwner(current)) {
        // Set before the wake, so that the waiting run finds the request when it looks. A stopped
        // setup has no task to read the flag, so it gets a deferral task instead.
        skipRequested_ = true;
        fireWake();
    } else if (current.kind == SetupPhase::Kind::stopped && !task_) {
        beginDeferral(*current.step);
    }
}

void SetupCoordinator::checkAgain() {
    const SetupPhase current = phase_.value();
    // Recorded in any phase at the tools step, even when no wait is open to be woken.
    if (current.step == SetupStepID::tools) toolsRefreshRequested_ = true;
    if (waitsForOwner(current)) fireWake();
}

// The sequence flag is cleared by stop() and by a run's own ending. Found set while nothing runs,
// it means that a run never reached either, so the setup resumes at the recorded step, or at the
// service step if none was recorded.
void SetupCoordinator::resumeIfInterrupted() {
    if (phase_.value() != SetupPhase::idle() || task_ || !environment_->sequenceInProgress())
        return;
    const SetupInputs inputs = environment_->inputs();
    const std::optional<SetupStepID> interrupted = environment_->interruptedStep();
    const SetupStepID from = interrupted.value_or(SetupStepID::service);
    // Counts as a first setup only if the agents' defaults were never applied and no setup was
    // completed before.
    const bool initial = !inputs.initialDefaultsApplied.contains(SetupCapability::agents) &&
                         !inputs.setupCompletedBefore;
    begin(from, initial, true);
}

void SetupCoordinator::clearError(SetupStepID step) {
    if (lastError_.value() && lastError_.value()->step == step) lastError_.set(std::nullopt);
}

void SetupCoordinator::setError(SetupStepID step, const std::string& message) {
    const SetupStepError error{step, message};
    if (lastError_.value() != error) lastError_.set(error);
    // Remembers how the plan rated the step when the error arose, also when the message is
    // unchanged. clearStaleError compares against this.
    errorStatus_ = plannedStatus(environment_->inputs(), step);
}

void SetupCoordinator::clearStaleError() {
    if (!lastError_.value()) return;
    // The error stays while the step's planned status is the same as when it was set. It goes once
    // the status differs, which includes the step dropping out of the plan.
    if (plannedStatus(environment_->inputs(), lastError_.value()->step) != errorStatus_)
        lastError_.set(std::nullopt);
}

// The check comes first, so that a cancelled run cannot overwrite what stop() wrote. A skip meant
// for the previous step is dropped here and does not carry over to this one.
void SetupCoordinator::advance(const TaskScope& scope, SetupStepID step) {
    scope.check();
    skipRequested_ = false;
    setBusy(std::nullopt);
    setPhase(SetupPhase::running(step));
}

void SetupCoordinator::stop() {
    const SetupPhase current = phase_.value();
    if (!isUnderWay(current)) return;
    if (task_) task_->cancel();
    task_.reset();
    // From here on the cancelled task fails its generation test and leaves the ending to this
    // function.
    ++generation_;
    // Releases the sleeper. If none is there, the wake stays pending until the next run or click
    // resets the signals.
    fireWake();
    busyStep_.setWhenChanged(std::nullopt);
    waitReturned_.setWhenChanged(false);
    if (environment_->sequenceInProgress()) environment_->setSequenceInProgress(false);
    environment_->setInterruptedStep(std::nullopt);
    // Uses the phase copied at the top, so the setup stops at the step that was under way when the
    // call came.
    setPhase(SetupPhase::stopped(*current.step));
}

void SetupCoordinator::chooseStep(SetupStepID step) {
    const SetupPhase current = phase_.value();
    if (!isUnderWay(current)) return;
    if (busyStep_.value() || step == SetupStepID::service || step == current.step) return;
    const SetupInputs inputs = environment_->inputs();
    // The other steps can be chosen only once the service is enabled and its connection is ready.
    if (inputs.service != ServiceRegistration::enabled ||
        inputs.connection != core::ConnectionPhase::ready)
        return;
    if (current.kind == SetupPhase::Kind::running) return;
    stop();
    // stop() has just left the phase at the old step. Replacing it with the chosen one makes
    // continueSetup() begin there; nothing starts by itself.
    setPhase(SetupPhase::stopped(step));
}

// Steps outside this list have nothing to allow, and the call is ignored. So is a click while any
// step is busy, which absorbs a double click.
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

void SetupCoordinator::applyChanges(SetupStepID step) {
    if (step != SetupStepID::screenRecording && step != SetupStepID::accessibility &&
        step != SetupStepID::files)
        return;
    if (busyStep_.value()) return;
    ownerClick(Click::applyChanges, step);
}

// Unlike allow(), this takes no step: the choice exists for accessibility alone and is ignored
// while another step is being worked on.
void SetupCoordinator::useViewOnly() {
    if (busyStep_.value()) return;
    ownerClick(Click::viewOnly, SetupStepID::accessibility);
}

void SetupCoordinator::allowStandardFoldersOnly() {
    if (busyStep_.value()) return;
    ownerClick(Click::standardFolders, SetupStepID::files);
}

// Hands the click to the run if that run waits at the same step, or starts a task for it alone if
// the setup is at rest. The request is stored before the wake, because the waiting code reads it
// once it resumes.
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
        // Clipboard is left out of reopening: its Allow is stored as a click and performed again.
        if (click == Click::allow && step != SetupStepID::clipboard) {
            // Allow again while the settings are awaited opens them again.
            restarted_.erase(step);
            reopenRequested_ = true;
        } else {
            pendingClick_ = click;
        }
        fireWake();
    } else if (isAtRest(current) && !task_) {
        beginAlone(click, step);
    }
    // A click while the run works, or while it waits at another step, is dropped.
}

void SetupCoordinator::setPhase(const SetupPhase& next) {
    phase_.setWhenChanged(next);
    // During a sequence the current step is recorded with each phase, so that a setup cut short
    // can resume there. Phases without a step leave the record as it is, and an equal step is not
    // written again.
    if (next.step && environment_->sequenceInProgress() &&
        environment_->interruptedStep() != next.step)
        environment_->setInterruptedStep(next.step);
}

// Leaves wakeContinuation_ alone, since that belongs to a sleeper and not to a request.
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
        // With nobody asleep the wake is kept for the next sleeper. It is a flag and not a count,
        // so several early wakes end just one sleep.
        wakePending_ = true;
    }
}

asio::awaitable<void> SetupCoordinator::sleepUntilWake(TaskScope scope) {
    if (scope.cancelled()) co_return;
    // Uses up a wake that came before the sleep, which would otherwise be missed.
    if (wakePending_) {
        wakePending_ = false;
        co_return;
    }
    // There is room for one sleeper, so an older one is released before its place is taken;
    // overwritten, it would never be woken.
    if (wakeContinuation_) {
        Gate<std::monostate> older = std::move(*wakeContinuation_);
        wakeContinuation_.reset();
        older.complete({});
    }
    Gate<std::monostate> waiter;
    // The slot and the local are copies of one gate, so completing the stored copy ends the await
    // below.
    wakeContinuation_ = waiter;
    try {
        co_await awaitGate(waiter);
    } catch (const std::system_error&) {
        // The task was cancelled while it slept. A wake that comes later must not be spent on
        // this abandoned waiter.
        if (!scope.gone() && wakeContinuation_ == waiter) wakeContinuation_.reset();
    }
}

// Waits for the owner or for the environment's regular wait to end, whichever comes first. A wake
// from elsewhere that brings no click to perform leads to an immediate refresh, so that the caller
// continues with fresh state.
asio::awaitable<void> SetupCoordinator::pause(TaskScope scope) {
    if (scope.cancelled()) co_return;
    if (wakePending_) {
        wakePending_ = false;
        // A waiting owner request goes first and is not held up by a refresh.
        if (!ownerRequestWaiting()) co_await refreshUntilAction(scope);
        co_return;
    }
    // Reset before the ticker starts, so that the test below speaks of this tick and not an
    // earlier one.
    tickFinished_ = false;
    // A scope of its own lets the ticker be cancelled without cancelling the run that waits for
    // it.
    const TaskScope tickerScope = newScope();
    const Job ticker = spawnHelper(tickerScope, tick(tickerScope, environment_));
    co_await sleepUntilWake(scope);
    if (scope.gone()) co_return;
    ticker.cancel();  // a tick still running sees this when it ends and wakes nobody
    // If the tick ended the sleep, tickFinished_ is true and no refresh follows. If checkAgain()
    // ended it, the flag is still false and the state is refreshed now.
    if (!scope.cancelled() && !tickFinished_ && !ownerRequestWaiting())
        co_await refreshUntilAction(scope);
}

// The end of the refresh and an action by the owner use the same wake, so the owner need not wait
// for a slow refresh. Cancelling the refresher afterwards keeps a late one from waking the next
// sleep.
asio::awaitable<void> SetupCoordinator::refreshUntilAction(TaskScope scope) {
    if (scope.cancelled()) co_return;
    const TaskScope refresherScope = newScope();
    const Job refresher = spawnHelper(refresherScope, refresh(refresherScope, environment_));
    co_await sleepUntilWake(scope);
    if (scope.gone()) co_return;
    refresher.cancel();
}

// Holds the environment by shared pointer, since the wait can outlast the coordinator.
asio::awaitable<void> SetupCoordinator::tick(TaskScope scope,
                                             std::shared_ptr<SetupEnvironment> environment) {
    try {
        co_await environment->waitForOwner();
    } catch (const std::system_error&) {
        co_return;  // cancelled
    }
    // The destructor cancels every helper, so this test also guards the coordinator pointer taken
    // next.
    if (scope.cancelled()) co_return;
    SetupCoordinator* coordinator = scope.coordinator();
    // Set before the wake, because pause() reads it to learn what ended the sleep.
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
    // As in tick(), the coordinator is reached only after this test. tickFinished_ stays
    // untouched, since nobody asks it after a refresh.
    if (scope.cancelled()) co_return;
    scope.coordinator()->fireWake();
}

}  // namespace corvane::host
