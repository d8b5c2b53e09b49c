// The setup window's ports over the app's own models and coordinator.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "corvane/host/tool_install_hints.hpp"
#include "setup/setup_window_controller.hpp"

namespace corvane::host::ui {

namespace {

// Each call goes straight to the shared coordinator, and the getters take a published field's
// current value at the moment of the call. The adapter caches nothing, so it can't disagree with
// the coordinator; its own state is the set of subscriptions. Holding a shared_ptr keeps the
// coordinator alive for as long as the window holds this port.
class CoordinatorRunControl final : public SetupRunControl {
  public:
    explicit CoordinatorRunControl(std::shared_ptr<SetupCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}

    SetupPhase phase() const override { return coordinator_->phase().value(); }
    std::optional<SetupStepID> busyStep() const override {
        return coordinator_->busyStep().value();
    }
    std::optional<SetupStepError> lastError() const override {
        return coordinator_->lastError().value();
    }
    bool waitReturned() const override { return coordinator_->waitReturned().value(); }
    TerminalReloadState terminalReload() const override {
        return coordinator_->terminalReload().value();
    }
    bool hasTask() const override { return coordinator_->hasTask(); }
    bool lastInitial() const override { return coordinator_->lastInitial(); }
    void begin(SetupStepID from, bool initial, bool resuming) override {
        coordinator_->begin(from, initial, resuming);
    }
    void stop() override { coordinator_->stop(); }
    void chooseStep(SetupStepID step) override { coordinator_->chooseStep(step); }
    void beginDeferral(SetupStepID step) override { coordinator_->beginDeferral(step); }
    void allow(SetupStepID step) override { coordinator_->allow(step); }
    void applyChanges(SetupStepID step) override { coordinator_->applyChanges(step); }
    void useViewOnly() override { coordinator_->useViewOnly(); }
    void allowStandardFoldersOnly() override { coordinator_->allowStandardFoldersOnly(); }
    void checkAgain() override { coordinator_->checkAgain(); }
    void fireWake() override { coordinator_->fireWake(); }
    void requestSkip() override { coordinator_->requestSkip(); }
    void resumeIfInterrupted() override { coordinator_->resumeIfInterrupted(); }
    void reloadTerminals() override { coordinator_->reloadTerminals(); }
    void clearError(SetupStepID step) override { coordinator_->clearError(step); }

    // The handler gets no value: tell drops the published payload, and the window is expected to
    // read the getters again. Only these five fields call it; hasTask() and lastInitial() are
    // plain queries without a subscription, so a change in them alone is not announced here. The
    // handler must not be empty, since tell calls it without a test.
    void setChangeHandler(std::function<void()> handler) override {
        auto tell = [handler](const auto&) { handler(); };
        // The earlier subscriptions are let go together before the first new one is made. Without
        // this, the fields would be replaced one by one, and the old handler would stay held
        // beside the new one until the last assignment.
        watches_ = {};
        watches_.phase = coordinator_->phase().subscribe(tell);
        watches_.busy = coordinator_->busyStep().subscribe(tell);
        watches_.error = coordinator_->lastError().subscribe(tell);
        watches_.returned = coordinator_->waitReturned().subscribe(tell);
        watches_.reload = coordinator_->terminalReload().subscribe(tell);
    }

  private:
    // One subscription for each published field that the window follows, grouped so that a single
    // assignment resets them all. A new field needs a member here and a subscribe call in
    // setChangeHandler.
    struct Watches {
        Published<SetupPhase>::Subscription phase;
        Published<std::optional<SetupStepID>>::Subscription busy;
        Published<std::optional<SetupStepError>>::Subscription error;
        Published<bool>::Subscription returned;
        Published<TerminalReloadState>::Subscription reload;
    };
    std::shared_ptr<SetupCoordinator> coordinator_;
    // Declared after coordinator_ and so destroyed before it: the subscriptions end while the
    // coordinator is still held.
    Watches watches_;
};

// Joins the home model, the service manager, the agent integrations and the setup environment
// behind one interface. Getters read the current value on each call and setters pass it on, so the
// models stay the single source of truth. Operations that are coroutines go through forget(),
// which returns at once; their results reach the window later as change notices.
class LiveSetupWindowModels final : public SetupWindowModels {
  public:
    LiveSetupWindowModels(asio::any_io_executor main, std::shared_ptr<HostHomeModel> model,
                          std::shared_ptr<BackgroundServiceManager> serviceManager,
                          std::shared_ptr<HostAgentIntegrationModel> integrations,
                          std::shared_ptr<HostSetupEnvironment> environment)
        : main_(std::move(main)),
          model_(std::move(model)),
          serviceManager_(std::move(serviceManager)),
          integrations_(std::move(integrations)),
          environment_(std::move(environment)) {
        // The first lookup starts before the window has given a handler. changed_ already exists
        // by then, because its member initializer runs before this body, but it holds an empty
        // function, so an answer that comes before setChangeHandler notifies nobody.
        lookUpAgentInstall();
    }

    SetupInputs inputs(std::optional<SetupStepID> waitingFor, bool waitReturned,
                       std::optional<SetupStepID> busyStep,
                       const TerminalReloadState& terminalReload) override {
        // The environment's snapshot reads the models; the coordinator's fields come from here.
        SetupInputs snapshot = environment_->inputs();
        // Assigned after the snapshot is taken, so the caller's arguments win over whatever the
        // environment put in these four fields.
        snapshot.waitingFor = waitingFor;
        snapshot.waitReturned = waitReturned;
        snapshot.busyStep = busyStep;
        snapshot.terminalReload = terminalReload;
        return snapshot;
    }
    std::vector<service_protocol::AuthorizedClientSnapshot> clients() const override {
        return model_->clients.value();
    }
    bool hasPairingInvitation() const override { return model_->hasPairingInvitation.value(); }
    bool isUpdatingClients() const override { return model_->isUpdatingClients.value(); }
    bool canManageClients() const override { return model_->canManageClients(); }
    bool isSavingDegraded() const override { return model_->isSavingDegraded.value(); }
    std::optional<PairingImage> pairingImage() const override {
        return model_->pairingImage.value();
    }
    std::optional<WallTime> pairingExpiresAt() const override {
        return model_->pairingExpiresAt.value();
    }
    std::optional<std::string> connectionAddressSummary() const override {
        return model_->connectionAddressSummary();
    }
    bool hasAddressChoice() const override { return model_->hasAddressChoice(); }
    std::optional<std::string> pairingUnavailableReason() const override {
        return model_->pairingUnavailableReason();
    }
    std::optional<std::string> errorMessage() const override {
        return model_->errorMessage.value();
    }
    void setErrorMessage(std::optional<std::string> message) override {
        // An equal value is not set again. Repeating the same message, or clearing one that is
        // already absent, therefore publishes nothing and can't start another round of updates.
        if (model_->errorMessage.value() != message) model_->errorMessage.set(std::move(message));
    }
    std::optional<std::string> accessErrorMessage() const override {
        return model_->accessErrorMessage.value();
    }
    void setAccessErrorMessage(std::optional<std::string> message) override {
        // The same guard as in setErrorMessage: two absent messages compare equal, so clearing
        // twice sets the value at most once.
        if (model_->accessErrorMessage.value() != message)
            model_->accessErrorMessage.set(std::move(message));
    }
    std::optional<service_protocol::AuthorizedClientSnapshot> clientPendingRevocation()
        const override {
        return model_->clientPendingRevocation.value();
    }
    void setClientPendingRevocation(
        std::optional<service_protocol::AuthorizedClientSnapshot> client) override {
        // Compares the optionals, not only whether a client is present, so moving from one pending
        // client to a different one is still published.
        if (model_->clientPendingRevocation.value() != client)
            model_->clientPendingRevocation.set(std::move(client));
    }
    std::optional<std::int64_t> terminalsFromEarlierHelper() const override {
        return model_->terminalsFromEarlierHelper.value();
    }
    void setCadence(RefreshCadence cadence) override { model_->setRefreshCadence(cadence); }
    void setPresentPairing(std::function<void()> present) override {
        // The callback is kept in the environment, which liveSetupWindowParts also hands to the
        // coordinator, and not in this object. There is one slot, so a later call replaces the
        // earlier callback. It can outlive this object, so whatever it captures must last as long
        // as the environment or be held weakly.
        environment_->onPresentPairing = std::move(present);
    }

    void createPairingInvitation() override { model_->createPairingInvitation(); }
    void cancelPairingInvitation() override { model_->cancelPairingInvitation(); }
    void revokePendingClient() override { model_->revokePendingClient(); }
    void resetAuthenticationHistory() override { model_->resetAuthenticationHistory(); }
    void retryService() override { model_->retryService(); }
    void refreshSoon() override { model_->refreshSoon(); }
    // Calling an awaitable function only creates the operation; it does not run until it is
    // spawned. Dropping the forget() here would silently do nothing.
    void refresh() override { forget(model_->refresh()); }
    // prepareIdentity() answers with a bool while forget() takes an operation without a result, so
    // dropAnswer stands between them.
    void prepareIdentity() override { forget(dropAnswer(model_->prepareIdentity())); }
    void recheckPreparedFolders() override { forget(model_->recheckPreparedFolders()); }
    void probeLocalNetwork() override { forget(model_->probeLocalNetwork()); }
    // Starts two independent pieces of work. Neither waits for the other, so the window must cope
    // with either answer coming first.
    void refreshTerminalTools() override {
        forget(model_->refreshTerminalTools());
        lookUpAgentInstall();
    }
    void openPrivacyPane(const std::optional<std::string>& anchor,
                         const std::string& failure) override {
        model_->openPrivacyPane(anchor, failure);
    }
    void revealBackgroundService() override { model_->revealBackgroundService(); }
    void revealBackgroundServiceExecutable() override {
        model_->revealBackgroundServiceExecutable();
    }
    void chooseProjectFolder() override { model_->chooseProjectFolder(); }
    void setScreenSharingEnabled(bool enabled) override {
        model_->setScreenSharingEnabled(enabled);
    }
    void setRemoteInputEnabled(bool enabled) override { model_->setRemoteInputEnabled(enabled); }
    void setTerminalAccessEnabled(bool enabled) override {
        model_->setTerminalAccessEnabled(enabled);
    }
    void setClipboardSharingEnabled(bool enabled) override {
        model_->setClipboardSharingEnabled(enabled);
    }
    void setUnattendedTerminalsEnabled(bool enabled) override {
        model_->setUnattendedTerminalsEnabled(enabled);
    }

    bool serviceIsFixture() const override { return serviceManager_->isFixture(); }
    bool serviceIsChangingRemoteAccess() const override {
        return serviceManager_->isChangingRemoteAccess().value();
    }
    bool serviceIsRestarting() const override { return serviceManager_->isRestarting().value(); }
    void refreshService() override { serviceManager_->refresh(); }
    // The returned value is discarded. The window follows the outcome through the service
    // subscriptions made in setChangeHandler.
    void turnOnRemoteAccess() override { (void)serviceManager_->turnOnRemoteAccess(); }
    void startServiceRestart(bool reportsFailure) override {
        serviceManager_->startRestart(reportsFailure);
    }

    void refreshIntegrations(bool userInitiated) override { integrations_->refresh(userInitiated); }
    void setIntegrationsEnabled(bool enabled) override { integrations_->setEnabled(enabled); }

    // The handler is kept in two places: in changed_, for the install lookup's answer, and as a
    // copy in each of the six subscriptions. A second call replaces all of them. It must not be
    // empty, since tell calls it without a test; only the lookup's callback checks first.
    void setChangeHandler(std::function<void()> handler) override {
        *changed_ = handler;
        auto tell = [handler](const auto&) { handler(); };
        // The home model is followed through its single changes() stream, not field by field, so a
        // new getter over the model needs no subscription of its own if changes() covers its
        // field.
        modelWatch_ = model_->changes().subscribe(tell);
        stateWatch_ = serviceManager_->state().subscribe(tell);
        restartWatch_ = serviceManager_->isRestarting().subscribe(tell);
        changingWatch_ = serviceManager_->isChangingRemoteAccess().subscribe(tell);
        failureWatch_ = serviceManager_->registrationFailure().subscribe(tell);
        integrationsWatch_ = integrations_->refreshing().subscribe(tell);
    }

  private:
    // Takes the operation by value so that it lives in this coroutine's own frame. The coroutine
    // starts later than the call, and a reference to the caller's temporary would dangle by then.
    // Being static, it does not depend on this object.
    static asio::awaitable<void> dropAnswer(asio::awaitable<bool> operation) {
        (void)co_await std::move(operation);
    }
    // Runs an operation on the main executor; nothing waits for it or cancels it.
    void forget(asio::awaitable<void> operation) {
        // With the detached token, an exception that escapes the operation is dropped along with
        // its completion. An operation passed here has to report failure through its model, as no
        // caller will see it.
        asio::co_spawn(main_, std::move(operation), asio::detached);
    }
    // What the agents' install commands depend on, looked up again; the window plans anew once
    // it is known.
    void lookUpAgentInstall() {
        // The callback holds the slot weakly, so a lookup still running neither keeps this
        // object's slot alive nor calls into a window that has gone. It refers to the slot and not
        // to a copy of the handler, so a handler set after the lookup began is the one that gets
        // called.
        AgentInstallLookup::refresh(main_, [changed = std::weak_ptr(changed_)] {
            // Two cases end quietly here: lock() gives null once this object is destroyed, and
            // *held is false while no handler has been set.
            if (const auto held = changed.lock(); held && *held) (*held)();
        });
    }

    asio::any_io_executor main_;
    std::shared_ptr<HostHomeModel> model_;
    std::shared_ptr<BackgroundServiceManager> serviceManager_;
    std::shared_ptr<HostAgentIntegrationModel> integrations_;
    std::shared_ptr<HostSetupEnvironment> environment_;
    // Shared only so that the lookup can watch it through a weak_ptr; this member is its lasting
    // owner. It is created in place because the constructor body already uses it.
    std::shared_ptr<std::function<void()>> changed_ = std::make_shared<std::function<void()>>();
    // The subscriptions are declared last and so destroyed first, before this object lets go of
    // the models they watch.
    Published<std::uint64_t>::Subscription modelWatch_;
    Published<BackgroundServiceManager::State>::Subscription stateWatch_;
    Published<bool>::Subscription restartWatch_;
    Published<bool>::Subscription changingWatch_;
    Published<std::optional<std::string>>::Subscription failureWatch_;
    Published<bool>::Subscription integrationsWatch_;
};

}  // namespace

std::shared_ptr<SetupRunControl> coordinatorRunControl(
    std::shared_ptr<SetupCoordinator> coordinator) {
    return std::make_shared<CoordinatorRunControl>(std::move(coordinator));
}

// Builds one environment and shares it between the window's models and every coordinator the
// factory makes, so both sides plan from the same state.
LiveSetupWindowParts liveSetupWindowParts(asio::any_io_executor main,
                                          std::shared_ptr<HostHomeModel> model,
                                          std::shared_ptr<BackgroundServiceManager> serviceManager,
                                          std::shared_ptr<HostAgentIntegrationModel> integrations,
                                          HostSetupEnvironment::Options options) {
    LiveSetupWindowParts parts;
    // Copied out before options is moved into the environment. Moving a shared_ptr leaves the
    // source null, so reading options.defaults afterwards could give the factory nothing.
    const std::shared_ptr<UserDefaults> defaults = options.defaults;
    parts.environment = std::make_shared<HostSetupEnvironment>(model, serviceManager, integrations,
                                                               std::move(options));
    parts.models = std::make_shared<LiveSetupWindowModels>(main, model, serviceManager,
                                                           integrations, parts.environment);
    // Everything is captured by value, so the factory stays usable after the returned parts are
    // taken apart. Each call makes a new coordinator over the same environment and defaults.
    parts.makeCoordinator = [main, environment = parts.environment, defaults] {
        SetupCoordinator::Options coordinatorOptions;
        // This 600 is a count of waits, while ownerWait below is a duration of 600 seconds, or ten
        // minutes. The equal numbers have different units and can be changed separately.
        coordinatorOptions.maximumWaits = 600;
        coordinatorOptions.ownerWait = std::chrono::seconds(600);
        coordinatorOptions.alertWait = std::chrono::milliseconds(1500);
        coordinatorOptions.progressPause = std::chrono::seconds(1);
        // The owner's waits count the time the machine sleeps.
        coordinatorOptions.now = [] { return MonotonicTime(BootClock::now().time_since_epoch()); };
        coordinatorOptions.defaults = defaults;
        return coordinatorRunControl(SetupCoordinator::make(main, environment, coordinatorOptions));
    };
    return parts;
}

}  // namespace corvane::host::ui
