#include "corvane/host/setup_environment.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "corvane/host/adoption.hpp"
#include "corvane/host/host_words.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/sync.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

ServiceRegistration registration(BackgroundServiceManager::State state) {
    // There is no default case, so a compiler that warns about unhandled enumerators points out a
    // state added later. A value outside the enumeration falls through to the last return and
    // reads as unavailable.
    switch (state) {
        case BackgroundServiceManager::State::notRegistered:
            return ServiceRegistration::notRegistered;
        case BackgroundServiceManager::State::enabled:
            return ServiceRegistration::enabled;
        case BackgroundServiceManager::State::requiresApproval:
            return ServiceRegistration::requiresApproval;
        case BackgroundServiceManager::State::unavailable:
            return ServiceRegistration::unavailable;
    }
    return ServiceRegistration::unavailable;
}

// Whether the coroutine that awaits this was asked to stop.
asio::awaitable<bool> cancelled() {
    // A nested awaitable shares the cancellation state of the coroutine that awaits it, which is
    // why this helper can answer for its caller.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Sleeps; a cancelled sleep just ends it early.
asio::awaitable<void> sleepThroughCancellation(std::chrono::nanoseconds duration) {
    // Only std::system_error, the type asio throws for an aborted wait, is swallowed; other
    // exceptions still reach the caller.
    try {
        co_await sleepFor(duration);
    } catch (const std::system_error&) {
    }
}

// Returns once `flag` reads false: at once, or at its first change to false.
asio::awaitable<void> awaitFalse(Published<bool>& flag) {
    if (!flag.value()) co_return;
    Gate<bool> cleared;
    // The lambda completes its own copy of the gate, so this relies on copies of a Gate leading to
    // one completion. The subscription is a local of the coroutine and lives until the wait below
    // ends.
    const auto subscription = flag.subscribe([cleared](const bool& value) mutable {
        // The flag may rise and fall again before the waiter resumes; completed() keeps the second
        // fall from completing the gate twice.
        if (!value && !cleared.completed()) cleared.complete(true);
    });
    co_await awaitGate(cleared);
}

}  // namespace

std::optional<std::string> paneAnchor(SetupPermissionPane pane) {
    // Picks the settings anchor for a pane. privacyAndSecurity has none of its own, so it yields
    // nullopt, as does a value outside the enumeration.
    switch (pane) {
        case SetupPermissionPane::screenRecording:
            return "Privacy_ScreenCapture";
        case SetupPermissionPane::accessibility:
            return "Privacy_Accessibility";
        case SetupPermissionPane::fullDiskAccess:
            return "Privacy_AllFiles";
        case SetupPermissionPane::privacyAndSecurity:
            return std::nullopt;
        case SetupPermissionPane::pasteboard:
            return "Privacy_Pasteboard";
    }
    return std::nullopt;
}

std::string paneFailureSentence(SetupPermissionPane pane) {
    switch (pane) {
        case SetupPermissionPane::screenRecording:
            return hostText("This computer's screen recording settings could not be opened.");
        case SetupPermissionPane::accessibility:
            return hostText("This computer's accessibility settings could not be opened.");
        case SetupPermissionPane::fullDiskAccess:
            return hostText("This computer's folder access settings could not be opened.");
        case SetupPermissionPane::privacyAndSecurity:
            return hostText("This computer's privacy settings could not be opened.");
        case SetupPermissionPane::pasteboard:
            return hostText("This computer's clipboard settings could not be opened.");
    }
    return {};
}

// Every option may be left out: the defaults fall back to the standard store, the product folder
// to the install prefix and the home to the user's home folder. appActivity_ has no fallback and
// may stay null, so the methods that use it check first.
HostSetupEnvironment::HostSetupEnvironment(
    std::shared_ptr<HostHomeModel> model, std::shared_ptr<BackgroundServiceManager> serviceManager,
    std::shared_ptr<HostAgentIntegrationModel> integrationModel, Options options)
    : model_(std::move(model)),
      serviceManager_(std::move(serviceManager)),
      integrationModel_(std::move(integrationModel)),
      defaults_(options.defaults ? std::move(options.defaults) : UserDefaults::standard()),
      appActivity_(std::move(options.appActivity)),
      productFolder_(options.productFolder ? std::move(*options.productFolder)
                                           : programs::installPrefix()),
      home_(options.home ? std::move(*options.home) : files::homeFolder()) {}

// Collects what the home model does not hold, the service state and the integrations, and leaves
// the rest to SetupInputs::take(). The fields about a running step, such as waitingFor and
// busyStep, are not filled in here and keep their defaults.
SetupInputs HostSetupEnvironment::inputs() {
    SetupInputs::Arguments arguments;
    arguments.service = registration(serviceManager_->state().value());
    arguments.serviceRestarting = serviceManager_->isRestarting().value();
    arguments.registrationFailure = serviceManager_->registrationFailure().value();
    arguments.integrationsEnabled = integrationModel_->enabled();
    arguments.integrations = integrationModel_->statuses();
    // interruptedAtLaunch, osMajorVersion and agentInstall stay unset, so take() looks them up
    // itself.
    SetupInputs::Sources sources;
    sources.defaults = defaults_;
    sources.appActivity = appActivity_.get();
    sources.installPrefix = productFolder_;
    sources.home = home_;
    return SetupInputs::take(*model_, std::move(arguments), sources);
}

// This getter and the five accessors after it keep no copy in this class; each call asks memory().
std::set<SetupStepID> HostSetupEnvironment::deferredSteps() {
    return memory().deferredSteps();
}
void HostSetupEnvironment::setDeferredSteps(const std::set<SetupStepID>& steps) {
    memory().setDeferredSteps(steps);
}
// The snapshot's field of the same name does not come from here: take() uses the value SetupMemory
// read once in this process, so a later write does not alter it.
bool HostSetupEnvironment::sequenceInProgress() {
    return memory().sequenceInProgress();
}
void HostSetupEnvironment::setSequenceInProgress(bool inProgress) {
    memory().setSequenceInProgress(inProgress);
}
std::optional<SetupStepID> HostSetupEnvironment::interruptedStep() {
    return memory().interruptedStep();
}
void HostSetupEnvironment::setInterruptedStep(std::optional<SetupStepID> step) {
    memory().setInterruptedStep(step);
}

// Does nothing for a copy that is not installed, during another change or restart of the service,
// or for a fixture. It reports neither success nor failure; the caller finds them in the service
// state and registrationFailure of the next inputs().
asio::awaitable<void> HostSetupEnvironment::turnOnService() {
    if (!isInstalled(productFolder_, home_)) co_return;
    if (serviceManager_->isChangingRemoteAccess().value() ||
        serviceManager_->isRestarting().value() || serviceManager_->isFixture())
        co_return;
    // The registration runs off the main executor; the caller reads its outcome once it ended.
    const Task<void> registration = serviceManager_->turnOnRemoteAccess();
    try {
        co_await registration.result();
    } catch (const std::exception&) {
        // Cancelled while waiting: the registration goes on without the caller.
    }
}

asio::awaitable<bool> HostSetupEnvironment::switchOn(SetupCapability capability) {
    const bool granted = co_await model_->enableInitialDefault(capability);
    // The agents capability has a second switch in the integration model. It follows only a
    // granted default, and is left alone when already on.
    if (granted && capability == SetupCapability::agents && !integrationModel_->enabled())
        integrationModel_->setEnabled(true);
    co_return granted;
}

asio::awaitable<bool> HostSetupEnvironment::requestPermission(SetupStepID step) {
    switch (step) {
        case SetupStepID::screenRecording:
            co_return co_await model_->requestScreenRecordingAccess();
        case SetupStepID::accessibility:
            co_return co_await model_->requestAccessibilityAccess();
        case SetupStepID::clipboard:
            co_return co_await model_->requestClipboardAccess();
        // The remaining steps have no permission request, so they report false without asking the
        // model.
        default:
            co_return false;
    }
}

bool HostSetupEnvironment::openSystemSettings(SetupPermissionPane pane) {
    return model_->openPrivacyPane(paneAnchor(pane), paneFailureSentence(pane));
}

asio::awaitable<bool> HostSetupEnvironment::waitForFocusLoss(std::chrono::nanoseconds timeout) {
    // With no activity source, or with the app already in the background, there is no focus left
    // to lose, so the wait succeeds at once.
    if (!appActivity_ || !appActivity_->isActive()) co_return true;
    Gate<bool> resigned;
    const auto subscription = appActivity_->observe([resigned](const bool& active) mutable {
        if (!active && !resigned.completed()) resigned.complete(true);
    });
    try {
        co_return co_await withTimeout(awaitGate(resigned), timeout);
    } catch (const std::system_error&) {
        // The time ran out, or the caller was cancelled.
        co_return false;
    }
}

// Without an activity source the subscription returned is an empty one and the callback never
// runs. The observer holds the callback itself rather than this object, so it does not depend on
// this object's lifetime.
Published<bool>::Subscription HostSetupEnvironment::activations(
    std::function<void()> onActivation) {
    if (!appActivity_) return {};
    return appActivity_->observe([onActivation = std::move(onActivation)](const bool& active) {
        if (active) onActivation();
    });
}

asio::awaitable<void> HostSetupEnvironment::waitForOwner() {
    const std::chrono::nanoseconds pause =
        std::max<std::chrono::nanoseconds>(model_->refreshIntervals().of(model_->cadence()), 1s);
    co_await sleepThroughCancellation(pause);
    serviceManager_->refresh();
    co_await model_->refreshIfOlderThan(pause - 300ms);
}

// Restarts the service and returns true only once the model reports a ready connection with no
// host failure. The end of the restart alone is not enough, so up to restartPasses checks follow,
// each after a pause of one second.
asio::awaitable<bool> HostSetupEnvironment::restartService() {
    // awaitFalse() returns at once if the flag reads false, so this depends on startRestart()
    // having raised isRestarting() before it returns.
    serviceManager_->startRestart(true);
    try {
        co_await awaitFalse(serviceManager_->isRestarting());
    } catch (const std::system_error&) {
        co_return false;
    }
    if (co_await cancelled()) co_return false;
    for (int pass = 0; pass < restartPasses; ++pass) {
        co_await sleepThroughCancellation(1s);
        serviceManager_->refresh();
        const std::optional<BootTime> last = model_->lastRefreshFinished();
        // A refresh that finished less than 700 ms ago is recent enough to judge: one that ended
        // 300 ms ago is reused, one that ended 900 ms ago is repeated. With no finished refresh
        // yet, one is run.
        if (!last || model_->now() - *last >= 700ms) co_await model_->refresh();
        if (model_->status.value().phase == core::ConnectionPhase::ready &&
            !model_->hostFailureDetail.value())
            co_return true;
        if (co_await cancelled()) co_return false;
    }
    co_return false;
}

asio::awaitable<void> HostSetupEnvironment::refreshIntegrations() {
    // As with a restart, the wait below only has something to wait for if this call has already
    // raised refreshing().
    integrationModel_->refresh(false);
    try {
        co_await awaitFalse(integrationModel_->refreshing());
    } catch (const std::system_error&) {
    }
}

void HostSetupEnvironment::presentPairing() {
    onPresentPairing();
}

// This method and the six forwarders after it are not coroutines: they hand back the model's own
// awaitable, and the caller's co_await drives it directly.
asio::awaitable<bool> HostSetupEnvironment::prepareIdentity() {
    return model_->prepareIdentity();
}
asio::awaitable<bool> HostSetupEnvironment::testScreenSharing() {
    return model_->testScreenSharing();
}
asio::awaitable<bool> HostSetupEnvironment::prepareStandardFolders() {
    return model_->prepareStandardFolders();
}
asio::awaitable<bool> HostSetupEnvironment::reloadTerminalsFromEarlierHelper() {
    return model_->reloadTerminalsFromEarlierHelper();
}
asio::awaitable<bool> HostSetupEnvironment::disableForSetup(SetupCapability capability) {
    return model_->disableForSetup(capability);
}
asio::awaitable<void> HostSetupEnvironment::probeLocalNetwork() {
    return model_->probeLocalNetwork();
}
asio::awaitable<void> HostSetupEnvironment::recheckPreparedFolders() {
    return model_->recheckPreparedFolders();
}
asio::awaitable<void> HostSetupEnvironment::refreshTerminalTools() {
    return model_->refreshTerminalTools();
}

void HostSetupEnvironment::openLoginItems() {
    // A fixture must not open the real settings of the computer.
    if (serviceManager_->isFixture()) return;
    LoginItemControls::openLoginItems();
}

std::optional<std::string> HostSetupEnvironment::takeAccessError() {
    return model_->takeAccessError();
}

asio::awaitable<void> HostSetupEnvironment::refreshStatus() {
    serviceManager_->refresh();
    co_await model_->refreshIfOlderThan(700ms);
}

// Ends with a refresh that starts after this call. One already running may have read the state
// before the caller's change, so it is waited out, whether it succeeds or fails, and a new one
// follows.
asio::awaitable<void> HostSetupEnvironment::refreshNow() {
    serviceManager_->refresh();
    while (const std::optional<Task<void>> running = model_->snapshotRefresh()) {
        try {
            co_await running->result();
        } catch (const std::exception&) {
        }
        // Goes once through the executor so that other handlers can run before snapshotRefresh()
        // is read again; otherwise a finished task that is still reported could keep this loop
        // spinning.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_await model_->refresh();
}

}  // namespace corvane::host
