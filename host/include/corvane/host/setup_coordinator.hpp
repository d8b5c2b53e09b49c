// The setup coordinator drives the guided setup: it runs one task at a time on the main executor,
// does everything through its `SetupEnvironment`, and publishes where the setup stands for the
// setup window. Every wait of a task goes through `pause()`, which ends after one tick of the
// owner wait or earlier when `fireWake()` is called (an app activation, an owner's click, a stop).
//
// A task is one of four kinds: a setup run over the steps, the deferral of one step followed by a
// run from the next, one owner click performed for a step outside a run, or the reload of the
// terminals an earlier service left. Only the task whose generation is still the current one may
// publish how it ended; a stopped or replaced task ends without touching anything.
//
// Tasks and helper tasks (the pause's ticker and the refresher) hold the coordinator weakly and
// take it again after every suspension, so a coroutine frame never runs against a destroyed
// coordinator: its destructor resumes the suspended waiter and cancels the helpers, and each of
// them then ends without touching it. They hold the environment strongly, so an operation of it
// that they await outlives the coordinator.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "corvane/host/setup_environment.hpp"
#include "corvane/host/setup_vocabulary.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/platform/user_defaults.hpp"

namespace corvane::host {

class SetupCoordinator : public std::enable_shared_from_this<SetupCoordinator> {
  public:
    // An owner click handed to the step that waits for it.
    enum class Click { allow, standardFolders, applyChanges, viewOnly };

    // Ends a coordinator task early: `stopped` at a step the run cannot get past, or `cancelled`
    // when the task finds itself cancelled.
    struct Halt : std::exception {
        enum class Kind { stopped, cancelled };
        Kind kind = Kind::cancelled;
        SetupStepID step = SetupStepID::service;  // for `stopped`

        static Halt stopped(SetupStepID at) { return Halt(Kind::stopped, at); }
        static Halt cancelled() { return Halt(Kind::cancelled, SetupStepID::service); }
        const char* what() const noexcept override;

      private:
        Halt(Kind haltKind, SetupStepID at) : kind(haltKind), step(at) {}
    };

    struct Options {
        int maximumWaits = 600;  // one-second polls before a wait gives up
        std::chrono::nanoseconds ownerWait = std::chrono::seconds(600);  // a grant in the settings
        std::chrono::nanoseconds alertWait = std::chrono::milliseconds(1500);  // focus loss
        std::chrono::nanoseconds progressPause = std::chrono::seconds(1);      // between polls
        std::function<MonotonicTime()> now;  // none: the executor's monotonic clock
        // Where the first run's defaults are marked as applied (and read back by `start()`);
        // none: the standard domain.
        std::shared_ptr<UserDefaults> defaults;
    };

    // Tasks hold the coordinator weakly, so it always lives in a shared pointer.
    static std::shared_ptr<SetupCoordinator> make(asio::any_io_executor executor,
                                                  std::shared_ptr<SetupEnvironment> environment,
                                                  Options options);
    static std::shared_ptr<SetupCoordinator> make(asio::any_io_executor executor,
                                                  std::shared_ptr<SetupEnvironment> environment);
    SetupCoordinator(const SetupCoordinator&) = delete;
    SetupCoordinator& operator=(const SetupCoordinator&) = delete;
    ~SetupCoordinator();

    // What the setup window shows.
    Published<SetupPhase>& phase() { return phase_; }
    Published<std::optional<SetupStepID>>& busyStep() { return busyStep_; }
    Published<std::optional<SetupStepError>>& lastError() { return lastError_; }
    Published<bool>& waitReturned() { return waitReturned_; }
    Published<TerminalReloadState>& terminalReload() { return terminalReload_; }

    // Begins a run from the service step ("Get Started", "Try Again"), stopping one that runs
    // first; the features are switched on by default unless the first run already did that.
    void start();
    // Goes on: a new run from the service step when idle or finished, from the stopped step with
    // the last run's defaults when stopped, and a fresh look at the step a run waits at.
    void continueSetup();
    // Puts the step the setup stands at off ("Not Now"): the waiting run defers it and goes on; a
    // run stopped there defers it and begins again from the next step.
    void skipStep();
    // Looks again: the terminal tools when the setup stands at them, and the waiting step.
    void checkAgain();
    // Begins a run from the step an earlier launch's unfinished run last reached.
    void resumeIfInterrupted();
    // Reloads the terminals an earlier service left, outside a run.
    void reloadTerminals();
    // Removes the shown error when it belongs to `step`.
    void clearError(SetupStepID step);

    // Ends the running setup where it stands: the task is cancelled and publishes nothing more,
    // the setup memory shows no run in progress, and the phase becomes `stopped` at its step.
    // Does nothing unless the phase is `running`, `needsUser` or `waitingForUser`.
    void stop();

    // Moves the stop point of a run that waits for the owner to `step`: the run stops, and the
    // next `continueSetup()` begins there. Does nothing while a step works, for the service step,
    // for the step already shown, while the service is not enabled and ready, and while the run is
    // `running`.
    void chooseStep(SetupStepID step);

    // The owner's buttons of a step. Each is handed to the run waiting at that step, or, when no
    // task runs and the setup is stopped, idle or finished, performed for that step alone. Each
    // does nothing while a step works.
    // Allow (Turn On, Set Up) of the permissions, folders, clipboard and agents.
    void allow(SetupStepID step);
    // Apply Changes: restarts the service so a grant takes effect (screens, control, folders).
    void applyChanges(SetupStepID step);
    // Use View Only: remote control off.
    void useViewOnly();
    // Allow only Desktop, Documents and Downloads.
    void allowStandardFoldersOnly();

    // Wakes the suspended wait, or, when nothing waits, makes the next one return at once.
    void fireWake();

    // The setup window's own run control: a run from `from` (a resumed one marks its step busy
    // at once), the deferral of a stopped step, whether a task exists, the `initial` flag of the
    // last run begun, and the skip a waiting run takes at its next wake.
    void begin(SetupStepID from, bool initial, bool resuming);
    void beginDeferral(SetupStepID step);
    bool hasTask() const noexcept { return task_.has_value(); }
    bool lastInitial() const noexcept { return lastInitial_; }
    void requestSkip() noexcept { skipRequested_ = true; }

    // Counts started tasks and stops; only a task that still sees its own count may publish.
    std::int64_t generation() const noexcept { return generation_; }

  private:
    friend struct SetupCoordinatorTestAccess;

    // What a click's action asks for next.
    enum class Next { finished, awaitGrant };
    // How a performed click ended: the step's work is over for now, or the step was put off.
    enum class Outcome { finished, deferred };

    // A coroutine's hold on the coordinator: weak, plus the flag of the task it runs in, which is
    // set the moment that task is cancelled (the task handle's cancellation reaches the body only
    // at its next wait). `gone()` must be checked after every suspension before the coordinator
    // is touched.
    class TaskScope {
      public:
        TaskScope(std::weak_ptr<SetupCoordinator> owner, std::shared_ptr<bool> cancelled,
                  std::shared_ptr<SetupEnvironment> environment)
            : owner_(std::move(owner)),
              cancelled_(std::move(cancelled)),
              environment_(std::move(environment)) {}
        bool gone() const { return owner_.expired(); }
        bool cancelled() const { return gone() || *cancelled_; }
        // Null once the coordinator is gone. A plain pointer, so that no strong hold outlives the
        // statement and keeps the coordinator alive across a suspension.
        SetupCoordinator* coordinator() const { return owner_.lock().get(); }
        // Usable after the coordinator is gone.
        SetupEnvironment& environment() const { return *environment_; }
        // Throws `Halt::cancelled()` when the task was cancelled or the coordinator is gone.
        void check() const {
            if (cancelled()) throw Halt::cancelled();
        }

      private:
        friend class SetupCoordinator;
        std::weak_ptr<SetupCoordinator> owner_;
        std::shared_ptr<bool> cancelled_;
        std::shared_ptr<SetupEnvironment> environment_;
    };

    // A spawned task with its cancellation flag.
    struct Job {
        std::shared_ptr<bool> cancelled;
        std::optional<Task<void>> handle;
        void cancel() const;
    };

    SetupCoordinator(asio::any_io_executor executor, std::shared_ptr<SetupEnvironment> environment,
                     Options options);

    TaskScope newScope() {
        return TaskScope(weak_from_this(), std::make_shared<bool>(false), environment_);
    }
    Job spawn(const TaskScope& scope, asio::awaitable<void> body);
    // A ticker or refresher; kept until it ends so that the destructor can cancel it.
    Job spawnHelper(const TaskScope& scope, asio::awaitable<void> body);

    // Starts `body` as the one coordinator task: a new generation, the handle in `task_`
    // (replacing, not cancelling, an earlier one).
    void startTask(const TaskScope& scope, asio::awaitable<void> body);
    // Stores `body` as the one coordinator task, for a generation already counted.
    void launch(const TaskScope& scope, asio::awaitable<void> body);

    // The four kinds of task (`begin` and `beginDeferral` above): they publish their start, run,
    // and publish their ending when they are still the current task.
    void beginAlone(Click click, SetupStepID step);
    asio::awaitable<void> runTask(TaskScope scope, std::int64_t runGeneration, SetupStepID from,
                                  bool initial, bool resuming);
    asio::awaitable<void> deferralTask(TaskScope scope, std::int64_t runGeneration,
                                       SetupStepID step);
    asio::awaitable<void> aloneTask(TaskScope scope, std::int64_t runGeneration, Click click,
                                    SetupStepID step);
    asio::awaitable<void> reloadTask(TaskScope scope, std::int64_t runGeneration);
    // True when the task of `runGeneration` may publish its ending.
    bool stillCurrent(const TaskScope& scope, std::int64_t runGeneration) const {
        return !scope.cancelled() && generation_ == runGeneration;
    }

    // The sequence: the steps from `start` to the end, each by its stage.
    asio::awaitable<void> run(TaskScope scope, SetupStepID start, bool initial, bool resuming);
    asio::awaitable<void> serviceStage(TaskScope scope);
    // Polls once a progress pause until `condition` holds on a fresh snapshot; stops the run at
    // the service step after a failed recovery or `maximumWaits` polls.
    asio::awaitable<void> pollUntil(TaskScope scope,
                                    std::function<bool(const SetupInputs&)> condition,
                                    bool checkBeforeReturning);
    asio::awaitable<void> ownerStage(TaskScope scope, SetupStepID step, bool initial);
    asio::awaitable<void> recheckFoldersForFiles(TaskScope scope);
    asio::awaitable<void> toolsStage(TaskScope scope);
    asio::awaitable<void> agentsStage(TaskScope scope);
    asio::awaitable<TerminalReloadState> reloadTerminalsFromEarlierHelper(TaskScope scope);

    // The owner steps.
    asio::awaitable<Outcome> perform(TaskScope scope, Click click, SetupStepID step, bool initial);
    asio::awaitable<Next> request(TaskScope scope, SetupStepID step, bool initial);
    asio::awaitable<Next> ownClick(TaskScope scope, SetupStepID step);
    asio::awaitable<void> testScreen(TaskScope scope);
    asio::awaitable<Outcome> waitForGrant(TaskScope scope, SetupStepID step, bool returned);
    asio::awaitable<Outcome> grantLoop(TaskScope scope, SetupStepID step);
    asio::awaitable<void> deferStep(TaskScope scope, SetupStepID step);
    asio::awaitable<bool> restartToApply(TaskScope scope, SetupStepID step,
                                         bool explicitlyRequested);
    // Opens the step's settings pane; false, with the step's error set, when it did not open.
    bool openPane(SetupStepID step);
    // Whether the capability's feature is off now.
    bool isOff(SetupCapability capability);
    // Marks the capability's first-run default as applied, so it is never switched on again.
    void markApplied(SetupCapability capability);
    // Sets the step's error: the pending access error when there is one, else `fixed`.
    void fail(SetupStepID step, const std::string& fixed);
    // Watches the app's activations while the task of `scope` runs: each one sets
    // `toolsRefreshRequested` (for the tools stage) or `activationSeen` (for a click), and wakes.
    [[nodiscard]] Published<bool>::Subscription watchActivations(const TaskScope& scope,
                                                                 bool forTools);

    // One wait of the calling loop: after a tick, after a wake (then, unless an owner request
    // waits, a refresh of the service's state first), or at once when the task is cancelled.
    asio::awaitable<void> pause(TaskScope scope);
    asio::awaitable<void> sleepUntilWake(TaskScope scope);
    asio::awaitable<void> refreshUntilAction(TaskScope scope);
    static asio::awaitable<void> tick(TaskScope scope,
                                      std::shared_ptr<SetupEnvironment> environment);
    static asio::awaitable<void> refresh(TaskScope scope,
                                         std::shared_ptr<SetupEnvironment> environment);
    bool ownerRequestWaiting() const {
        return pendingClick_.has_value() || skipRequested_ || reopenRequested_;
    }

    // The owner's click `click` on `step`, handed to the run when the run waits at that step.
    void ownerClick(Click click, SetupStepID step);

    void setPhase(const SetupPhase& next);
    void setBusy(std::optional<SetupStepID> step) { busyStep_.setWhenChanged(step); }
    void setError(SetupStepID step, const std::string& message);
    // Removes the shown error once its step's planned status has moved since it was set.
    void clearStaleError();
    // Moves a resumed run back to `step`.
    void advance(const TaskScope& scope, SetupStepID step);
    void setTerminalReload(const TerminalReloadState& next) {
        terminalReload_.setWhenChanged(next);
    }
    void resetSignals();

    asio::any_io_executor executor_;
    Published<SetupPhase> phase_{SetupPhase::idle()};
    Published<std::optional<SetupStepID>> busyStep_;
    Published<std::optional<SetupStepError>> lastError_;
    Published<bool> waitReturned_{false};
    Published<TerminalReloadState> terminalReload_;
    const std::shared_ptr<SetupEnvironment> environment_;
    const int maximumWaits_;
    const std::chrono::nanoseconds ownerWait_;
    const std::chrono::nanoseconds alertWait_;
    const std::chrono::nanoseconds progressPause_;
    const std::function<MonotonicTime()> now_;
    const std::shared_ptr<UserDefaults> defaults_;
    std::optional<Job> task_;
    std::int64_t generation_ = 0;
    std::optional<Gate<std::monostate>> wakeContinuation_;
    bool wakePending_ = false;
    bool tickFinished_ = false;
    bool skipRequested_ = false;
    std::optional<Click> pendingClick_;
    bool reopenRequested_ = false;
    bool activationSeen_ = false;
    bool toolsRefreshRequested_ = false;
    std::set<SetupStepID> restarted_;
    bool lastInitial_ = false;
    std::optional<SetupStatus> errorStatus_;
    std::vector<Job> helpers_;
};

}  // namespace corvane::host
