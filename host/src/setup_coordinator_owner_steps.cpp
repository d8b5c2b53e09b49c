// The owner steps: one click carried out for one step (asking for a permission, switching a
// feature on, preparing the standard folders, restarting the service so a grant takes effect,
// remote control off), the wait for a grant in the settings, and putting a step off. As in the
// sequence, every suspension is followed by the scope's check before the coordinator is touched.
#include <system_error>

#include "corvane/host/setup_coordinator.hpp"
#include "corvane/host/setup_memory.hpp"
#include "corvane/host/setup_plan.hpp"
#include "corvane/platform/actor.hpp"
#include "setup_texts.hpp"

namespace corvane::host {
namespace {

using ReadinessState = service_protocol::HostAccessReadinessState;

// Sleeps on the executor's clock; a sleep that ends early is ignored.
asio::awaitable<void> ownerStepSleep(std::chrono::nanoseconds duration) {
    try {
        // Only std::system_error is swallowed; other exceptions pass on. Since an early end looks
        // just like a full sleep to the caller, the caller has to ask the scope itself, as
        // restartToApply does with gone() right after.
        co_await sleepFor(duration);
    } catch (const std::system_error&) {
    }
}

bool itemIn(const SetupInputs& inputs, std::string_view id, ReadinessState state) {
    // An item the inputs do not list gives false for whichever state is asked, so false can mean
    // "missing" as well as "in another state". That is why grantLoop looks for the
    // screen-recording item itself before it relies on this.
    const SetupInputs::ReadinessItem* item = inputs.item(id);
    return item && item->state == state;
}

// The screen capture test exists and has not passed.
bool screenTestPending(const SetupInputs& inputs) {
    // A missing test counts as not pending. Without that item, Allow does not run testScreen, and
    // grantLoop does not leave early to have the test run.
    const SetupInputs::ReadinessItem* test = inputs.item("screen-capture-test");
    return test && test->state != ReadinessState::ready;
}

// The feature a step switches on with its Allow and off when it is put off.
std::optional<SetupCapability> stepCapability(SetupStepID step) {
    // A nullopt makes deferStep record the step in the deferred set instead of switching a feature
    // off. The agents step has a capability but is not mapped here, so putting it off leaves that
    // feature as it is; ownClick picks the capability for it.
    switch (step) {
        case SetupStepID::screenRecording:
            return SetupCapability::screenSharing;
        case SetupStepID::accessibility:
            return SetupCapability::remoteControl;
        case SetupStepID::terminals:
            return SetupCapability::terminals;
        case SetupStepID::clipboard:
            return SetupCapability::clipboard;
        default:
            return std::nullopt;
    }
}

// The settings pane a step's grant is made in. The local network has none here: the firewall
// that may stand between the phone and this computer is not a settings pane.
std::optional<SetupPermissionPane> stepPane(SetupStepID step) {
    // For the remaining steps the nullopt makes openPane return false without setting an error.
    switch (step) {
        case SetupStepID::screenRecording:
            return SetupPermissionPane::screenRecording;
        case SetupStepID::accessibility:
            return SetupPermissionPane::accessibility;
        case SetupStepID::files:
            return SetupPermissionPane::fullDiskAccess;
        case SetupStepID::clipboard:
            return SetupPermissionPane::pasteboard;
        default:
            return std::nullopt;
    }
}

// A grant of these steps reaches the service only when it restarts.
bool grantNeedsRestart(SetupStepID step) {
    return step == SetupStepID::screenRecording || step == SetupStepID::accessibility ||
           step == SetupStepID::files;
}

}  // namespace

// The returned subscription has to be held for as long as activations matter. The callback keeps a
// weak pointer, so it does not keep the coordinator alive, and it sets its flag before fireWake so
// that whoever wakes finds the reason already there.
Published<bool>::Subscription SetupCoordinator::watchActivations(const TaskScope& scope,
                                                                 bool forTools) {
    return scope.environment().activations(
        [owner = weak_from_this(), cancelled = scope.cancelled_, forTools] {
            const std::shared_ptr<SetupCoordinator> coordinator = owner.lock();
            // Both tests are needed: the coordinator may be gone, or it may live on while this
            // scope has been cancelled. In the second case a late activation must not set a flag
            // that a newer run would read.
            if (!coordinator || *cancelled) return;
            if (forTools)
                coordinator->toolsRefreshRequested_ = true;
            else
                coordinator->activationSeen_ = true;
            coordinator->fireWake();
        });
}

// Looks at what is requested, not at whether it works: a feature that is switched on but lacks its
// permission is not off. For the clipboard only the disabled state counts as off, so every other
// state counts as on.
bool SetupCoordinator::isOff(SetupCapability capability) {
    const SetupInputs inputs = environment_->inputs();
    switch (capability) {
        case SetupCapability::screenSharing:
            return !inputs.screenSharingRequested;
        case SetupCapability::remoteControl:
            return !inputs.remoteInputRequested;
        case SetupCapability::terminals:
            return !inputs.terminalAccessRequested;
        case SetupCapability::clipboard:
            return inputs.clipboardSharingState ==
                   service_protocol::ClipboardSharingState::disabled;
        case SetupCapability::agents:
            return !inputs.unattendedTerminalsEnabled;
    }
    return false;
}

void SetupCoordinator::markApplied(SetupCapability capability) {
    const std::string key = SetupMemoryStore::defaultKey(capability);
    // The key is written just when it does not already hold true, so calling this again for the
    // same capability changes nothing.
    if (defaults_->boolean(key) != true) defaults_->set(key, true);
}

void SetupCoordinator::fail(SetupStepID step, const std::string& fixed) {
    // The environment's own sentence wins over the fixed text, so this belongs after the operation
    // that failed, when that sentence can describe it.
    setError(step, environment_->takeAccessError().value_or(fixed));
}

// False means either that the step has no pane or that the pane did not open; an error is set in
// the second case alone. The first call in request ends the click on false, while the later
// callers ignore the result and wait anyway, since the error tells the owner to open the settings
// by hand.
bool SetupCoordinator::openPane(SetupStepID step) {
    const std::optional<SetupPermissionPane> pane = stepPane(step);
    if (!pane) return false;
    if (environment_->openSystemSettings(*pane)) return true;
    fail(step, tr("This computer's settings could not be opened. Open them yourself, then check "
                  "%@.",
                  {title(step)}));
    return false;
}

// Carries out the click first and then, if the step still needs a grant, waits for it. The busy
// mark covers the click's own work and is taken away before the wait begins. Outcome::finished
// does not mean the step is satisfied: ownerStage reads the inputs again and asks once more if it
// is not.
asio::awaitable<SetupCoordinator::Outcome> SetupCoordinator::perform(TaskScope scope, Click click,
                                                                     SetupStepID step,
                                                                     bool initial) {
    SetupEnvironment& environment = scope.environment();
    clearError(step);
    // A click on a step that was put off takes it back. If it stayed in the set, settled() in
    // ownerStage would accept the step as put off although the owner has just acted on it. The set
    // is stored again only if something was removed.
    if (std::set<SetupStepID> deferred = environment.deferredSteps(); deferred.erase(step) > 0)
        environment.setDeferredSteps(deferred);
    setPhase(SetupPhase::running(step));
    // Reset before subscribing, so that an earlier return to the app does not count. The watcher
    // is a local of this coroutine and therefore lasts through waitForGrant; an activation seen
    // while the click is still being carried out is kept for the grant loop.
    activationSeen_ = false;
    const Published<bool>::Subscription watcher = watchActivations(scope, false);
    setBusy(step);
    Next next = Next::finished;
    try {
        switch (click) {
            case Click::allow:
                next = co_await request(scope, step, initial);
                break;
            case Click::standardFolders: {
                scope.check();
                const bool prepared = co_await environment.prepareStandardFolders();
                scope.check();
                if (!prepared) fail(step, tr("Corvane could not prepare these folders."));
                break;
            }
            case Click::applyChanges:
                // Passing true skips both the one-restart-per-step limit and the plan's say on
                // automatic restarts. The result is not used, because the fresh inputs on the next
                // line decide whether a wait is still needed.
                co_await restartToApply(scope, step, true);
                next = SetupPlan::isSatisfied(step, environment.inputs()) ? Next::finished
                                                                          : Next::awaitGrant;
                break;
            case Click::viewOnly: {
                scope.check();
                // The feature is marked as applied only after it was really switched off, so a
                // failure leaves the first-run default as it was. Either way next stays finished
                // and there is no grant to wait for.
                const bool off =
                    co_await environment.disableForSetup(SetupCapability::remoteControl);
                scope.check();
                if (off)
                    markApplied(SetupCapability::remoteControl);
                else
                    fail(step, tr("Corvane could not turn off Mouse and Keyboard. Try again."));
                break;
            }
        }
    } catch (...) {
        // After a cancellation the busy mark may already belong to another run, so it is cleared
        // only while this scope still holds. The same condition guards the normal way out below.
        if (!scope.cancelled()) setBusy(std::nullopt);
        throw;
    }
    if (!scope.cancelled()) setBusy(std::nullopt);
    if (next != Next::awaitGrant) co_return Outcome::finished;
    co_return co_await waitForGrant(scope, step, click == Click::applyChanges);
}

// Works in a fixed order: settings pane, first-run default, the system's own request, then a look
// at the result. Each part can end the click early. Next::awaitGrant sends perform into
// waitForGrant; Next::finished hands the step back to its stage.
asio::awaitable<SetupCoordinator::Next> SetupCoordinator::request(TaskScope scope, SetupStepID step,
                                                                  bool initial) {
    using S = SetupStepID;
    SetupEnvironment& environment = scope.environment();
    if (step == S::service || step == S::terminals || step == S::tools || step == S::agents ||
        step == S::iPhone)
        co_return co_await ownClick(scope, step);

    // The settings pane first, for the two permissions that need it in any case.
    bool paneOpened = false;
    bool openFirst = false;
    if (step == S::screenRecording) {
        const SetupInputs inputs = environment.inputs();
        // With the grant in place the click means "run the test", provided no restart is
        // outstanding. If the apply item still requires action, control falls through to the
        // switch at the end, which restarts the service instead of testing against the old state.
        if (SetupPlan::screenRecordingGranted(inputs)) {
            if (!itemIn(inputs, "screen-recording-apply", ReadinessState::actionRequired) &&
                screenTestPending(inputs)) {
                co_await testScreen(scope);
                co_return Next::finished;
            }
        } else {
            openFirst = true;
        }
    } else if (step == S::accessibility) {
        const SetupPlan::ControlProgress progress =
            SetupPlan::controlProgress(environment.inputs());
        // Both parts are required: with posting granted and menus missing, for example, the pane
        // is still opened first.
        openFirst = !(progress.posting && progress.menus);
    }
    // A feature the owner has switched off does not get its pane opened. Where the pane was tried
    // and failed, the error is already set, so the click ends without switching anything on.
    if (openFirst && !SetupPlan::isOffByChoice(step, environment.inputs())) {
        scope.check();
        if (!openPane(step)) co_return Next::finished;
        paneOpened = true;
    }

    // The feature's first-run default.
    if (const std::optional<SetupCapability> capability = stepCapability(step)) {
        const SetupInputs inputs = environment.inputs();
        // The default is applied once per capability, and only in a first run or while setup has
        // not been completed before. With initial false and setupCompletedBefore true the block is
        // skipped, so a feature that is off stays off. A feature found already on is marked too,
        // so that switching it off later is taken as a choice.
        if (!inputs.initialDefaultsApplied.contains(*capability) &&
            (initial || !inputs.setupCompletedBefore)) {
            if (isOff(*capability)) {
                scope.check();
                const bool on = co_await environment.switchOn(*capability);
                scope.check();
                if (!on) {
                    fail(step, tr("Corvane could not switch this on. Try again."));
                    co_return Next::finished;
                }
            } else {
                scope.check();
            }
            markApplied(*capability);
        }
    }
    if (SetupPlan::isOffByChoice(step, environment.inputs())) co_return Next::finished;

    scope.check();
    if (step == S::localNetwork)
        co_await environment.probeLocalNetwork();
    else if (step == S::clipboard)
        co_await environment.requestPermission(S::clipboard);
    scope.check();
    // An error from the probe or the request is looked for before the satisfied test, so it is
    // shown even if the inputs would already pass the step.
    if (const std::optional<std::string> sentence = environment.takeAccessError()) {
        setError(step, *sentence);
        co_return Next::finished;
    }
    const SetupInputs inputs = environment.inputs();
    if (SetupPlan::isSatisfied(step, inputs)) co_return Next::finished;

    switch (step) {
        case S::screenRecording:
            // Here the grant exists and the service merely has not picked it up, so waiting for
            // the owner would not help. The restart is tried, and the stage judges the outcome
            // from fresh inputs.
            if (itemIn(inputs, "screen-recording-apply", ReadinessState::actionRequired)) {
                co_await restartToApply(scope, S::screenRecording, false);
                co_return Next::finished;
            }
            if (!paneOpened) openPane(step);
            co_return Next::awaitGrant;
        case S::accessibility:
            if (!paneOpened) openPane(step);
            co_return Next::awaitGrant;
        case S::files:
            openPane(step);
            co_return Next::awaitGrant;
        case S::localNetwork:
            // Only an item that asks for action is worth waiting on. In any other unsatisfied
            // state the stage shows the step to the owner again.
            co_return itemIn(inputs, "local-network", ReadinessState::actionRequired)
                ? Next::awaitGrant
                : Next::finished;
        case S::clipboard: {
            // An activation seen by now means the owner has already left and come back, so the
            // grant loop can judge the result at once. The flag is tested again after the focus
            // wait because the return may happen during it; opening the pane then would send the
            // owner away a second time.
            if (activationSeen_) co_return Next::awaitGrant;
            // The permission prompt takes the focus; when nothing did, the pane is the way.
            const bool focusLost = co_await environment.waitForFocusLoss(alertWait_);
            scope.check();
            if (!focusLost && !activationSeen_) openPane(step);
            co_return Next::awaitGrant;
        }
        default:
            co_return Next::finished;
    }
}

asio::awaitable<void> SetupCoordinator::testScreen(TaskScope scope) {
    SetupEnvironment& environment = scope.environment();
    const bool passed = co_await environment.testScreenSharing();
    scope.check();
    if (passed) co_return;
    // Read after the test so that the item's detail belongs to this attempt. The message comes
    // from the environment if it has one, then from the item, then from the fixed text.
    const SetupInputs inputs = environment.inputs();
    const SetupInputs::ReadinessItem* test = inputs.item("screen-capture-test");
    fail(SetupStepID::screenRecording,
         test ? test->detail
              : tr("Screen sharing could not be tested. Try Test Screen Sharing again."));
}

asio::awaitable<SetupCoordinator::Next> SetupCoordinator::ownClick(TaskScope scope,
                                                                   SetupStepID step) {
    SetupEnvironment& environment = scope.environment();
    // The service, tools and phone steps have nothing to carry out on Allow, so their click ends
    // here without an effect.
    if (step != SetupStepID::terminals && step != SetupStepID::agents) co_return Next::finished;
    const SetupCapability capability =
        step == SetupStepID::agents ? SetupCapability::agents : SetupCapability::terminals;
    // Unlike request, this does not ask whether the run is a first one: a default not yet applied
    // is applied on any run. Once it is marked, a click no longer switches the feature on.
    if (!environment.inputs().initialDefaultsApplied.contains(capability)) {
        if (isOff(capability)) {
            scope.check();
            const bool on = co_await environment.switchOn(capability);
            scope.check();
            if (!on) {
                fail(step, step == SetupStepID::agents
                               ? tr("Corvane could not set up the agents. Try again.")
                               : tr("Corvane could not switch this on. Try again."));
                co_return Next::finished;
            }
        }
        markApplied(capability);
    }
    if (step == SetupStepID::agents && environment.inputs().integrationsEnabled) {
        // The step said before this click that connecting lets Codex run Corvane's hooks
        // without asking: the click agrees to it wherever Codex is there.
        if (SetupPlan::codexReady(environment.inputs()))
            SetupMemoryStore(defaults_).setCodexHooksAllowed(true);
        co_await environment.refreshIntegrations();
        scope.check();
        if (const std::optional<std::string> sentence = environment.takeAccessError())
            setError(SetupStepID::agents, *sentence);
    }
    co_return Next::finished;
}

// A step without a capability is remembered in the deferred set; one with a capability is put off
// by switching it off and is not added to that set. Returning normally means the step was put off,
// which is why grantLoop can report Outcome::deferred right after.
asio::awaitable<void> SetupCoordinator::deferStep(TaskScope scope, SetupStepID step) {
    SetupEnvironment& environment = scope.environment();
    scope.check();
    clearError(step);
    const std::optional<SetupCapability> capability = stepCapability(step);
    if (!capability) {
        std::set<SetupStepID> deferred = environment.deferredSteps();
        deferred.insert(step);
        environment.setDeferredSteps(deferred);
        co_return;
    }
    // These four are put off by switching their feature off; marked as applied, the first run
    // does not switch it back on, and the plan sees it as off by choice.
    if (isOff(*capability)) {
        markApplied(*capability);
        co_return;
    }
    setBusy(step);
    const bool off = co_await environment.disableForSetup(*capability);
    // Done before the check, which may throw; otherwise the step could stay marked busy after this
    // coroutine has ended.
    if (!scope.cancelled()) setBusy(std::nullopt);
    scope.check();
    // A feature that could not be switched off is not treated as put off: it stays unmarked and
    // the whole run stops at this step.
    if (!off) {
        fail(step, tr("Corvane could not switch this off. Try again."));
        throw Halt::stopped(step);
    }
    markApplied(*capability);
}

// True means the service was seen enabled and connected again. False covers a restart that was not
// allowed, one that failed and one that did not come back in time, so callers read the inputs
// rather than tell these apart.
asio::awaitable<bool> SetupCoordinator::restartToApply(TaskScope scope, SetupStepID step,
                                                       bool explicitlyRequested) {
    SetupEnvironment& environment = scope.environment();
    if (!explicitlyRequested &&
        (restarted_.contains(step) || !SetupPlan::automaticRestartAllowed(environment.inputs())))
        co_return false;
    // Recorded before the attempt, whatever its result, and for explicit restarts as well. A step
    // therefore gets at most one automatic restart, and none after the owner has asked for one,
    // which keeps the grant loop from restarting on every return.
    restarted_.insert(step);
    scope.check();
    setBusy(step);
    const bool restarted = co_await environment.restartService();
    scope.check();
    bool back = false;
    if (!restarted) {
        fail(step, tr("Corvane could not restart in the background."));
    } else {
        // Waits for the service to come back; neither a failed recovery nor the end of the polls
        // is shown as an error.
        for (int polls = 0;; ++polls) {
            const SetupInputs inputs = environment.inputs();
            if (inputs.service == ServiceRegistration::enabled &&
                inputs.connection == core::ConnectionPhase::ready) {
                scope.check();
                back = true;
                break;
            }
            scope.check();
            // The inputs are looked at before the limit is tested. With maximumWaits_ at 3, polls
            // runs 0, 1, 2, 3: four looks with three pauses between them, then the loop ends with
            // back still false.
            if (inputs.helperRecovery.kind == HelperRecoveryState::Kind::failed ||
                polls >= maximumWaits_)
                break;
            co_await ownerStepSleep(progressPause_);
            if (scope.gone()) throw Halt::cancelled();
            co_await environment.refreshStatus();
            if (scope.gone()) throw Halt::cancelled();
        }
    }
    if (!scope.cancelled()) setBusy(std::nullopt);
    co_return back;
}

asio::awaitable<SetupCoordinator::Outcome> SetupCoordinator::waitForGrant(TaskScope scope,
                                                                          SetupStepID step,
                                                                          bool returned) {
    setPhase(SetupPhase::waitingForUser(step));
    waitReturned_.setWhenChanged(returned);
    // Skip and reopen requests from before the wait are dropped. activationSeen_ and pendingClick_
    // are left alone on purpose of the loop's logic: a return or a click that came during the
    // request is handled in its first turn.
    skipRequested_ = false;
    reopenRequested_ = false;
    Outcome outcome = Outcome::finished;
    try {
        outcome = co_await grantLoop(scope, step);
    } catch (...) {
        if (!scope.cancelled()) waitReturned_.setWhenChanged(false);
        throw;
    }
    if (!scope.cancelled()) waitReturned_.setWhenChanged(false);
    co_return outcome;
}

// Each turn handles a skip, then a return of the owner, then the result, then a new click, and
// only then pauses. Most exits report finished even without the grant, leaving it to ownerStage to
// show the step again.
asio::awaitable<SetupCoordinator::Outcome> SetupCoordinator::grantLoop(TaskScope scope,
                                                                       SetupStepID step) {
    SetupEnvironment& environment = scope.environment();
    const MonotonicTime started = now_();
    const auto satisfied = [&] { return SetupPlan::isSatisfied(step, environment.inputs()); };
    for (;;) {
        scope.check();
        if (skipRequested_) {
            skipRequested_ = false;
            // The request is already cleared, so for a step that cannot be put off it is simply
            // dropped and the wait goes on.
            if (canDefer(step)) {
                co_await deferStep(scope, step);
                co_return Outcome::deferred;
            }
        }
        if (activationSeen_) {
            // The owner came back from the settings.
            activationSeen_ = false;
            // The restart comes first because these grants may not show in the inputs without it.
            // Only if the step is still unsatisfied afterwards is the owner shown as having
            // returned without success.
            if (!satisfied()) {
                if (grantNeedsRestart(step)) co_await restartToApply(scope, step, false);
                waitReturned_.setWhenChanged(!satisfied());
            }
        }
        if (satisfied()) co_return Outcome::finished;
        const SetupInputs inputs = environment.inputs();
        if (step == SetupStepID::screenRecording) {
            // When the inputs carry no screen-recording item, the overall sharing state stands in
            // for it.
            const bool granted =
                inputs.item("screen-recording")
                    ? itemIn(inputs, "screen-recording", ReadinessState::ready)
                    : inputs.screenSharingState == service_protocol::ScreenSharingState::ready;
            // Granted but not yet tested: the next Allow runs the test.
            if (granted &&
                !itemIn(inputs, "screen-recording-apply", ReadinessState::actionRequired) &&
                screenTestPending(inputs))
                co_return Outcome::finished;
        }
        if (pendingClick_) co_return Outcome::finished;  // the caller performs it
        if (step == SetupStepID::screenRecording &&
            itemIn(inputs, "screen-recording-apply", ReadinessState::actionRequired)) {
            // Ends the wait whether or not the restart took place, so a refused or failed restart
            // brings the step back to the owner instead of being tried on each turn.
            co_await restartToApply(scope, SetupStepID::screenRecording, false);
            co_return Outcome::finished;
        }
        if (reopenRequested_) {
            reopenRequested_ = false;
            scope.check();
            openPane(step);
            setBusy(std::nullopt);
        }
        // Measured from the start of the loop and not renewed by a return. With a wait of five
        // minutes, an owner who comes back without the grant at minute four still has one minute
        // left. The limit is noticed at the next turn, not during a pause.
        if (now_() - started >= ownerWait_) co_return Outcome::finished;
        clearStaleError();
        co_await pause(scope);
        scope.check();
        // Probes again after each pause so the next turn judges a recent result. A waiting skip or
        // click goes first, since the probe would only delay it.
        if (step == SetupStepID::localNetwork && !skipRequested_ && !pendingClick_) {
            co_await environment.probeLocalNetwork();
            if (scope.gone()) throw Halt::cancelled();
        }
    }
}

}  // namespace corvane::host
