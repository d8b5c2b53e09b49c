// The setup run: the steps in their order from a starting step to the end, each settled by its
// stage. Every decision reads a fresh snapshot through the environment; after every suspension
// the stage takes its scope's measure before it touches the coordinator again.
#include <algorithm>
#include <system_error>

#include "corvane/host/setup_coordinator.hpp"
#include "corvane/host/setup_plan.hpp"
#include "corvane/platform/actor.hpp"

namespace corvane::host {
namespace {

using ReadinessState = service_protocol::HostAccessReadinessState;

// Sleeps on the executor's clock; a cancelled sleep just ends early, and the caller's next check
// sees the cancellation.
asio::awaitable<void> sequenceSleep(std::chrono::nanoseconds duration) {
    try {
        co_await sleepFor(duration);
    } catch (const std::system_error&) {
    }
}

bool itemIsReady(const SetupInputs& inputs, std::string_view id) {
    const SetupInputs::ReadinessItem* item = inputs.item(id);
    // An item that is not listed counts as not ready, so serviceStage prepares the identity also
    // when nothing has been reported about it.
    return item && item->state == ReadinessState::ready;
}

}  // namespace

asio::awaitable<void> SetupCoordinator::run(TaskScope scope, SetupStepID start, bool initial,
                                            bool resuming) {
    // The run goes through the planned steps from its own (begin() starts at a planned one).
    auto index = static_cast<std::size_t>(
        std::find(plannedSetupSteps.begin(), plannedSetupSteps.end(), start) -
        plannedSetupSteps.begin());
    // A run resumed at a later step first makes sure the service is up, because the steps after it
    // rely on it. When the start is the service step itself, the loop below does this, so the
    // stage is not run twice.
    if (resuming && start != SetupStepID::service) {
        co_await serviceStage(scope);
        scope.check();
    }
    SetupEnvironment& environment = scope.environment();
    // A start that is not among the planned steps gives an index equal to the size, and the loop
    // body is then not entered at all.
    for (; index < plannedSetupSteps.size(); ++index) {
        const SetupStepID step = plannedSetupSteps[index];
        scope.check();
        // A skip request left from the previous step must not put off this one.
        skipRequested_ = false;
        setBusy(std::nullopt);
        setPhase(SetupPhase::running(step));
        switch (step) {
            case SetupStepID::service:
                co_await serviceStage(scope);
                if (initial && !resuming) {
                    // A first run lets the owner see the service come up before the next step.
                    try {
                        // Calls sleepFor directly, since here an early end has to stop the run,
                        // whereas sequenceSleep would hide it.
                        co_await sleepFor(progressPause_);
                    } catch (const std::system_error&) {
                        throw Halt::cancelled();
                    }
                }
                break;
            case SetupStepID::tools:
                co_await toolsStage(scope);
                break;
            case SetupStepID::agents:
                co_await agentsStage(scope);
                break;
            case SetupStepID::iPhone:
                scope.check();
                // The step shows the pairing code and does not wait for the pairing.
                if (environment.inputs().clients.empty()) environment.presentPairing();
                break;
            default:
                // The remaining steps share one stage, which waits for the owner's click; initial
                // is passed on because it decides whether first-run defaults are applied.
                co_await ownerStage(scope, step, initial);
                break;
        }
    }
    // Covers the last step's suspension, so a run cancelled there does not return as if it had
    // gone through.
    scope.check();
}

// The condition is tested first, so one that already holds returns without a pause and even wins
// over a failed recovery. Callers that pass false for checkBeforeReturning check the scope
// themselves right after, or go on to do so. Giving up is reported against the service step,
// whichever step the run was resumed for.
asio::awaitable<void> SetupCoordinator::pollUntil(TaskScope scope,
                                                  std::function<bool(const SetupInputs&)> condition,
                                                  bool checkBeforeReturning) {
    SetupEnvironment& environment = scope.environment();
    for (int polls = 0;; ++polls) {
        const SetupInputs inputs = environment.inputs();
        if (condition(inputs)) {
            if (checkBeforeReturning) scope.check();
            co_return;
        }
        scope.check();
        // With maximumWaits_ at 2 there are three looks at the inputs with two pauses and two
        // refreshes between them; the third look that fails stops the run.
        if (inputs.helperRecovery.kind == HelperRecoveryState::Kind::failed ||
            polls >= maximumWaits_)
            throw Halt::stopped(SetupStepID::service);
        co_await sequenceSleep(progressPause_);
        if (scope.gone()) throw Halt::cancelled();
        co_await environment.refreshStatus();
        if (scope.gone()) throw Halt::cancelled();
    }
}

// Brings the service from unregistered to connected: registration, approval, first answer,
// identity, full connection. Each part reads the inputs anew and is passed over if its goal is
// already met, so the stage can be repeated on a resumed run.
asio::awaitable<void> SetupCoordinator::serviceStage(TaskScope scope) {
    using core::ConnectionPhase;
    SetupEnvironment& environment = scope.environment();
    scope.check();
    // The result of turning the service on is judged by the state read next: it may now need
    // approval, be enabled, or be neither, which stops the run further down.
    if (environment.inputs().service == ServiceRegistration::notRegistered) {
        co_await environment.turnOnService();
        scope.check();
    }
    if (environment.inputs().service == ServiceRegistration::requiresApproval) {
        scope.check();
        environment.openLoginItems();
        // Waits for the state to change at all, not for success; the test for enabled that follows
        // sorts out the other states.
        co_await pollUntil(
            scope,
            [](const SetupInputs& in) {
                return in.service != ServiceRegistration::requiresApproval;
            },
            false);
        scope.check();
    }
    if (environment.inputs().service != ServiceRegistration::enabled)
        throw Halt::stopped(SetupStepID::service);
    // The service has answered once it is ready, or connecting with its readiness reported.
    co_await pollUntil(
        scope,
        [](const SetupInputs& in) {
            // Connecting is enough at this point because the identity may still have to be
            // prepared before the connection can become ready. The last poll of this stage accepts
            // ready alone.
            return in.connection == ConnectionPhase::ready ||
                   (in.connection == ConnectionPhase::connecting && !in.readiness.empty());
        },
        false);
    scope.check();
    if (!itemIsReady(environment.inputs(), "service-identity")) {
        const bool prepared = co_await environment.prepareIdentity();
        // A stopped run shows no error of its own.
        scope.check();
        if (!prepared) {
            // There is no fixed text here: without a sentence from the environment the run stops
            // with no error set by this stage.
            if (const std::optional<std::string> sentence = environment.takeAccessError())
                setError(SetupStepID::service, *sentence);
            throw Halt::stopped(SetupStepID::service);
        }
    }
    co_await pollUntil(
        scope,
        [](const SetupInputs& in) {
            // The registration is tested again along with the connection, since it may have
            // changed during the suspensions above.
            return in.service == ServiceRegistration::enabled &&
                   in.connection == ConnectionPhase::ready;
        },
        true);
    // A reported host failure stops the run even though the connection is ready.
    if (environment.inputs().hostFailureDetail) throw Halt::stopped(SetupStepID::service);
}

// Keeps asking until the step is satisfied or put off. The inner loop waits for a reason to act,
// perform carries out the click, and an unsettled result leads back to the needsUser phase.
asio::awaitable<void> SetupCoordinator::ownerStage(TaskScope scope, SetupStepID step,
                                                   bool initial) {
    SetupEnvironment& environment = scope.environment();
    const auto settled = [&] {
        return SetupPlan::isSatisfied(step, environment.inputs()) ||
               environment.deferredSteps().contains(step);
    };
    scope.check();
    if (settled()) co_return;
    // The recheck may show that access is already there, in which case the owner is not asked at
    // all.
    if (step == SetupStepID::files) {
        co_await recheckFoldersForFiles(scope);
        if (settled()) co_return;
    }
    for (;;) {
        setPhase(SetupPhase::needsUser(step));
        for (;;) {
            scope.check();
            // A skip is looked at before the result and before a waiting click, so it wins when
            // several arrive together.
            if (skipRequested_) {
                skipRequested_ = false;
                co_await deferStep(scope, step);
                co_return;
            }
            if (SetupPlan::isSatisfied(step, environment.inputs())) {
                clearError(step);
                co_return;
            }
            if (pendingClick_) break;
            clearStaleError();
            co_await pause(scope);
        }
        // Copied and cleared before perform, so a click made while this one is carried out is kept
        // as a new one. grantLoop ends its wait on such a click, and the next turn here picks it
        // up.
        const Click click = *pendingClick_;
        pendingClick_.reset();
        if (co_await perform(scope, click, step, initial) == Outcome::deferred) co_return;
        scope.check();
        if (settled()) co_return;
    }
}

asio::awaitable<void> SetupCoordinator::recheckFoldersForFiles(TaskScope scope) {
    SetupEnvironment& environment = scope.environment();
    scope.check();
    const SetupInputs inputs = environment.inputs();
    const bool preparedFolders =
        std::any_of(inputs.readiness.begin(), inputs.readiness.end(),
                    [](const SetupInputs::ReadinessItem& item) {
                        return std::string_view(item.id).starts_with("folder-");
                    });
    // Rechecking makes sense only if at least one folder item is listed; with full disk access
    // ready it is not needed.
    if (!itemIsReady(inputs, "full-disk-access") && preparedFolders)
        co_await environment.recheckPreparedFolders();
    scope.check();
}

asio::awaitable<void> SetupCoordinator::toolsStage(TaskScope scope) {
    constexpr SetupStepID tools = SetupStepID::tools;
    SetupEnvironment& environment = scope.environment();
    const auto deferred = [&] { return environment.deferredSteps().contains(tools); };
    scope.check();
    if (deferred()) co_return;
    // Set by hand so that the first turn looks for the tools without waiting for an activation.
    toolsRefreshRequested_ = true;
    // Each return of the owner to the app looks for the tools again; the watcher ends with the
    // stage.
    const Published<bool>::Subscription watcher = watchActivations(scope, true);
    scope.check();
    for (;;) {
        if (toolsRefreshRequested_) {
            // Cleared before the refresh, not after it, so a return to the app during the refresh
            // leads to another look instead of being lost.
            toolsRefreshRequested_ = false;
            setPhase(SetupPhase::running(tools));
            clearError(tools);
            setBusy(tools);
            co_await environment.refreshTerminalTools();
            scope.check();
            setBusy(std::nullopt);
            if (const std::optional<std::string> sentence = environment.takeAccessError())
                setError(tools, *sentence);
        }
        if (SetupPlan::isSatisfied(tools, environment.inputs()) || deferred()) co_return;
        setPhase(SetupPhase::needsUser(tools));
        for (;;) {
            scope.check();
            if (skipRequested_) {
                skipRequested_ = false;
                // The tools have no capability, so this adds the step to the deferred set and
                // switches nothing off.
                co_await deferStep(scope, tools);
                co_return;
            }
            if (toolsRefreshRequested_) break;
            if (SetupPlan::isSatisfied(tools, environment.inputs())) co_return;
            if (pendingClick_) {
                // The tools are installed by the owner; a click here only makes the stage look.
                pendingClick_.reset();
                break;
            }
            clearStaleError();
            co_await pause(scope);
        }
    }
}

asio::awaitable<void> SetupCoordinator::agentsStage(TaskScope scope) {
    constexpr SetupStepID agents = SetupStepID::agents;
    SetupEnvironment& environment = scope.environment();
    const auto deferred = [&] { return environment.deferredSteps().contains(agents); };
    scope.check();
    const SetupInputs inputs = environment.inputs();
    // Agents that were set up earlier get their integrations refreshed without a click. If a
    // default is not applied, integrations are off, no provider is ready or the step was put off,
    // the stage goes straight to asking.
    if (inputs.initialDefaultsApplied.contains(SetupCapability::agents) &&
        inputs.integrationsEnabled && SetupPlan::providerReady(inputs) && !deferred()) {
        setPhase(SetupPhase::running(agents));
        setBusy(agents);
        co_await environment.refreshIntegrations();
        scope.check();
        setBusy(std::nullopt);
    }
    for (;;) {
        scope.check();
        if (SetupPlan::isSatisfied(agents, environment.inputs()) || deferred()) co_return;
        setPhase(SetupPhase::needsUser(agents));
        for (;;) {
            scope.check();
            if (skipRequested_) {
                skipRequested_ = false;
                co_await deferStep(scope, agents);
                co_return;
            }
            if (SetupPlan::isSatisfied(agents, environment.inputs())) co_return;
            if (pendingClick_) break;
            clearStaleError();
            co_await pause(scope);
        }
        // The outcome of perform is not needed here: the next turn of the outer loop sees from the
        // inputs and the deferred set whether the step is done, and asks again if it is not.
        const Click click = *pendingClick_;
        pendingClick_.reset();
        // The agents are set up the same way on every run.
        co_await perform(scope, click, agents, false);
    }
}

}  // namespace corvane::host
