/*
 * Decides what the setup window shows and carries out what its user asks for. A model change, a
 * click or a new scene phase leads to recompute, which derives a fresh state from the models, the
 * run coordinator and the flags in view_, lets change handlers react to differences, and then
 * calls onChange. The spec methods read that derived state together with live model values and
 * change nothing. Actions from the faces come in through perform or performFromWelcome, which
 * alter the models, the run or view_ and recompute afterwards. Callbacks that may arrive late hold
 * a weak pointer, so they neither keep the controller alive nor touch a destroyed one.
 */
#include "setup/setup_window_controller.hpp"

#include <algorithm>

#include <asio/post.hpp>

#include "corvane/host/setup_memory.hpp"
#include "corvane/host/setup_plan.hpp"
#include "corvane/platform/log.hpp"

namespace corvane::host::ui {

namespace {

const log::Logger windowLog("net.halberk.corvane.host", "setup-window");

// Change handlers may change what they watch; a plan that keeps changing after this many passes
// is left as it is until the next change.
constexpr int maximumPasses = 4;

// A run that waits for its user still counts as active; idle, stopped and finished do not.
bool isActiveRun(const SetupPhase& phase) {
    using Kind = SetupPhase::Kind;
    return phase.kind == Kind::running || phase.kind == Kind::needsUser ||
           phase.kind == Kind::waitingForUser;
}

// The result points into the given vector, so it is good until that vector is next replaced, as
// derive does with state_.steps. Null means that the plan has no such step.
const SetupStep* findStep(const std::vector<SetupStep>& steps, SetupStepID id) {
    for (const SetupStep& step : steps)
        if (step.id == id) return &step;
    return nullptr;
}

// Returns a copy, so the result stays valid after the list it was found in has gone.
std::optional<service_protocol::AuthorizedClientSnapshot> clientWithID(
    const std::vector<service_protocol::AuthorizedClientSnapshot>& clients, const std::string& id) {
    for (const auto& client : clients)
        if (client.id == id) return client;
    return std::nullopt;
}

}  // namespace

// Construction takes two stages because the handlers need a weak pointer, which cannot be had
// before a shared pointer owns the object. The recompute at the end just records the first look,
// without running change handlers.
std::shared_ptr<SetupWindowController> SetupWindowController::create(Ports ports) {
    auto controller =
        std::shared_ptr<SetupWindowController>(new SetupWindowController(std::move(ports)));
    std::weak_ptr<SetupWindowController> weak = controller;
    // A strong pointer here would form a cycle: the controller holds the models and the
    // coordinator, and they hold this handler.
    auto onModelChange = [weak] {
        if (auto self = weak.lock()) self->scheduleRecompute();
    };
    controller->ports_.models->setChangeHandler(onModelChange);
    controller->coordinator_->setChangeHandler(onModelChange);
    controller->recompute();
    return controller;
}

SetupWindowController::SetupWindowController(Ports ports) : ports_(std::move(ports)) {
    // The defaults must be filled in before the memory store below reads the confirmed checkmarks
    // from them.
    if (!ports_.defaults) ports_.defaults = UserDefaults::standard();
    if (!ports_.formatDate) ports_.formatDate = SetupPlan::lastUsedDate;
    view_.confirmedCheckmarks = SetupMemoryStore(ports_.defaults).confirmedCheckmarks();
    // The window's one coordinator; it lives as long as the window.
    coordinator_ = ports_.makeCoordinator();
}

// ----- recompute -----

bool SetupWindowController::runIsActive() const {
    return isActiveRun(state_.phase);
}

// Empty unless the run is active, even where the phase still names a step, as a stopped phase
// does.
std::optional<SetupStepID> SetupWindowController::activeStep() const {
    return runIsActive() ? state_.phase.step : std::nullopt;
}

// A window out of sight refreshes at the background cadence whatever its face. In sight, welcome
// and steps are fast, while ready is normal and becomes fast during an active run.
RefreshCadence SetupWindowController::refreshCadence(SetupFace face, bool visible) const {
    if (!visible) return RefreshCadence::background;
    if (face != SetupFace::ready) return RefreshCadence::fast;
    return runIsActive() ? RefreshCadence::fast : RefreshCadence::normal;
}

// Rebuilds state_ in order of dependence: inputs, steps, checkmarks, summary, face, cadence. It
// changes neither view_ nor the models, so it can be repeated freely within one recompute.
void SetupWindowController::derive() {
    SetupRunControl& run = *coordinator_;
    // The phase is read once, so the inputs, the summary and the cadence all speak of the same
    // moment of the run.
    const SetupPhase phase = run.phase();
    const std::optional<SetupStepID> waitingFor =
        phase.kind == SetupPhase::Kind::waitingForUser ? phase.step : std::nullopt;
    state_.inputs =
        ports_.models->inputs(waitingFor, run.waitReturned(), run.busyStep(), run.terminalReload());
    state_.steps = SetupPlan::steps(state_.inputs, ports_.formatDate);
    state_.checkmarks =
        SetupPlan::checkmarks(state_.steps, view_.confirmedCheckmarks, state_.inputs);
    // Must be set before refreshCadence is called below, which reads it through runIsActive.
    state_.phase = phase;
    state_.summary = SetupPlan::summary(state_.steps, state_.inputs, phase);
    // showSetup can replace the ready face alone. With a ready summary and the flag set, shownFace
    // is setup while summary.face stays ready, so opening the list does not count as a change of
    // the planner's face.
    state_.shownFace = state_.summary.face == SetupFace::ready && view_.showSetup
                           ? SetupFace::setup
                           : state_.summary.face;
    state_.visible = view_.appeared && scenePhase_ != ScenePhase::background;
    state_.cadence = refreshCadence(state_.shownFace, state_.visible);
    // Cleared first, so that the status belonging to an earlier error does not linger when there
    // is no error or its step is not in the plan.
    state_.errorStepStatus.reset();
    if (const std::optional<SetupStepError> error = run.lastError())
        if (const SetupStep* step = findStep(state_.steps, error->step))
            state_.errorStepStatus = step->status;
}

// The values whose changes set off handlers. The face is the planner's and not the one shown, and
// the derived fields are as fresh as the last derive, so derive has to run first.
SetupWindowController::Watched SetupWindowController::watched() const {
    return {.face = state_.summary.face,
            .cadence = state_.cadence,
            .checkmarks = state_.checkmarks,
            .lastError = coordinator_->lastError(),
            .errorStepStatus = state_.errorStepStatus,
            .activeStep = activeStep(),
            .hasPairingInvitation = ports_.models->hasPairingInvitation(),
            .clientCount = ports_.models->clients().size(),
            .pairingSheetPresented = view_.pairingSheetPresented};
}

// Derives and runs handlers until two looks in a row agree. If a click changes the cadence, pass 1
// sees the difference and runs the handlers, pass 2 finds nothing new, and lastPasses_ becomes 2.
void SetupWindowController::recompute() {
    // A recompute asked for from inside one (a handler's or a view's reaction) runs next turn.
    if (recomputing_) return scheduleRecompute();
    recomputing_ = true;
    int passes = 0;
    bool settled = false;
    while (passes < maximumPasses) {
        ++passes;
        derive();
        const Watched now = watched();
        if (!watched_) {
            watched_ = now;  // the first look: nothing has changed yet
            settled = true;
            break;
        }
        if (now == *watched_) {
            settled = true;
            break;
        }
        const Watched before = *watched_;
        // Stored before the handlers run, so the next pass compares against what they were already
        // told; otherwise the same change would be handled again.
        watched_ = now;
        runHandlers(before, now);
    }
    if (!settled) {
        // The last handlers ran after the last derive, so state_ is brought up to date once more.
        // watched_ is left alone, which lets the next recompute see any remaining difference and
        // handle it.
        derive();
        windowLog.notice("the setup plan still changed after {} passes of change handlers",
                         maximumPasses);
    }
    lastPasses_ = passes;
    recomputing_ = false;
    // Called once per recompute, even when nothing changed, and after recomputing_ is cleared: a
    // recompute asked for from this callback runs directly.
    if (onChange) onChange();
}

// Gathers a burst of changes into one recompute: ten model changes in one turn post a single task.
// The flag has no lock, so calls must come on the main executor's thread.
void SetupWindowController::scheduleRecompute() {
    if (recomputeScheduled_) return;
    recomputeScheduled_ = true;
    std::weak_ptr<SetupWindowController> weak = weak_from_this();
    asio::post(ports_.main, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the recompute, so that changes arising within it can post another one.
        self->recomputeScheduled_ = false;
        self->recompute();
    });
}

// Reacts to the differences between two looks. The handlers change view_, the models or the run
// but not state_, so their effects show in the next pass.
void SetupWindowController::runHandlers(const Watched& before, const Watched& after) {
    // 1: the planner's face.
    if (after.face != before.face) {
        // Back at welcome, the flags of an opened list are dropped; a showSetup left set would
        // cover the ready face when the plan reaches it later.
        if (after.face == SetupFace::welcome) {
            view_.showSetup = false;
            view_.inspectedStep.reset();
        }
        recordCompletion();
    }
    // 2: the cadence.
    if (after.cadence != before.cadence) ports_.models->setCadence(after.cadence);
    // 3: the checkmarks.
    if (after.checkmarks != before.checkmarks) storeCheckmarks();
    // 4 before 5, so that an error is never cleared by its own arrival.
    if (after.lastError != before.lastError) view_.errorBaseline = after.errorStepStatus;
    // Suppose an error arrives while its step shows a problem. The baseline becomes problem, and
    // although the status has just changed from empty to problem, it equals the baseline, so the
    // error stays. When the step later turns complete, the status differs from both and the error
    // is cleared.
    if (after.errorStepStatus != before.errorStepStatus && after.lastError &&
        after.errorStepStatus != view_.errorBaseline)
        coordinator_->clearError(after.lastError->step);
    // The steps list follows a run that moves on to a step.
    if (after.activeStep != before.activeStep && after.activeStep) view_.inspectedStep.reset();
    // P1: the invitation lapsed before any iPhone paired.
    if (before.hasPairingInvitation && !after.hasPairingInvitation && view_.pairingSheetPresented &&
        !view_.pairedName)
        view_.pairingExpired = true;
    // P2: an iPhone paired while the sheet was up.
    if (after.clientCount > before.clientCount && view_.pairingSheetPresented &&
        !view_.pairedName) {
        const auto clients = ports_.models->clients();
        // The newcomer is the first client whose id was not there when pairing began.
        auto fresh = std::find_if(clients.begin(), clients.end(), [&](const auto& client) {
            return !view_.pairingBaseline.contains(client.id);
        });
        // The count can rise without a new id: with A and B in the baseline, B may drop out of the
        // list and return, taking the count from 1 to 2. The last client's name is then used.
        if (fresh != clients.end())
            view_.pairedName = fresh->name;
        else if (!clients.empty())
            view_.pairedName = clients.back().name;
        else
            view_.pairedName = "iPhone";
    }
    // P3: the sheet closed with its invitation still open.
    if (before.pairingSheetPresented && !after.pairingSheetPresented &&
        ports_.models->hasPairingInvitation() && !ports_.models->isUpdatingClients())
        ports_.models->cancelPairingInvitation();
}

// Reads state_, so a derive must come first. Completion needs the ready face, no remaining steps
// and at least one client; once stored as true it is not written again here.
void SetupWindowController::recordCompletion() {
    if (state_.summary.face != SetupFace::ready || state_.summary.remaining != 0 ||
        state_.inputs.clients.empty())
        return;
    if (!ports_.defaults->boolean(setup_keys::completedOnce).value_or(false))
        ports_.defaults->set(setup_keys::completedOnce, true);
}

// The checkmarks go into view_ as well as into the store, because the next derive starts from the
// copy in view_.
void SetupWindowController::storeCheckmarks() {
    if (view_.confirmedCheckmarks != state_.checkmarks)
        view_.confirmedCheckmarks = state_.checkmarks;
    SetupMemoryStore(ports_.defaults).setConfirmedCheckmarks(state_.checkmarks);
}

// ----- appearance -----

void SetupWindowController::appear() {
    // The first look in create() runs no handlers, so a plan that was ready from the start would
    // not be recorded by them. That is why the cadence, the completion and, the first time, the
    // checkmarks are dealt with directly here before the recompute.
    std::weak_ptr<SetupWindowController> weak = weak_from_this();
    ports_.models->setPresentPairing([weak] {
        if (auto self = weak.lock()) self->beginPairing();
    });
    // Read before the flag is set further down, so the checkmarks are stored on the first
    // appearance and after that when they change.
    const bool first = !view_.checkedInterruption;
    view_.appeared = true;
    derive();
    ports_.models->setCadence(
        refreshCadence(state_.shownFace, scenePhase_ != ScenePhase::background));
    recordCompletion();
    if (first) storeCheckmarks();
    if (!view_.checkedInterruption) {
        // Set before the call, so an interrupted run is resumed once per controller, not each time
        // the window is shown again.
        view_.checkedInterruption = true;
        coordinator_->resumeIfInterrupted();
    }
    recompute();
}

// Nothing but the appearance is reset here: the inspected step, an open sheet and pending
// confirmations are kept for the next time the window is shown.
void SetupWindowController::disappear() {
    view_.appeared = false;
    ports_.models->setCadence(RefreshCadence::background);
    recompute();
}

void SetupWindowController::setScenePhase(ScenePhase phase) {
    // The view reports its phase after many window events, such as each exposure, and repeats must
    // not set off refreshes.
    if (phase == scenePhase_) return;
    scenePhase_ = phase;
    // Coming to the front reads the service and the models again, since both may have changed
    // while the user was in another application.
    if (phase == ScenePhase::active) {
        ports_.models->refreshService();
        ports_.models->refresh();
    }
    recompute();
}

// ----- the faces -----

SetupStepsInputs SetupWindowController::stepsInputs() const {
    SetupStepsInputs in;
    in.steps = state_.steps;
    in.checkmarks = state_.checkmarks;
    in.summary = state_.summary;
    in.activeStep = activeStep();
    in.isActive = runIsActive();
    // Counts as reconnecting unless the service is enabled and the connection is ready; an enabled
    // service with a connection still being made is not enough.
    in.reconnecting = !(state_.inputs.service == ServiceRegistration::enabled &&
                        state_.inputs.connection == core::ConnectionPhase::ready);
    in.busyStep = coordinator_->busyStep();
    in.lastError = coordinator_->lastError();
    in.inspectedStep = view_.inspectedStep;
    std::weak_ptr<const SetupWindowController> weak = weak_from_this();
    in.isEnabled = [weak](const SetupAction& action) {
        auto self = weak.lock();
        // A spec may outlive the controller. Its actions then count as enabled, instead of the
        // callback reaching into a destroyed object.
        return !self || self->isEnabled(action);
    };
    return in;
}

// Adding an iPhone is the one action that gets disabled here. It needs client management to be
// possible, saving not to be degraded and no client update under way.
bool SetupWindowController::isEnabled(const SetupAction& action) const {
    if (action.kind != SetupAction::Kind::addIPhone) return true;
    const SetupWindowModels& models = *ports_.models;
    return models.canManageClients() && !models.isSavingDegraded() && !models.isUpdatingClients();
}

SetupStepsSpec SetupWindowController::stepsSpec() const {
    return setupStepsSpec(stepsInputs());
}

WelcomeSpec SetupWindowController::welcomeSpec() const {
    WelcomeInputs in;
    in.summary = state_.summary;
    if (const SetupStep* service = findStep(state_.steps, SetupStepID::service))
        in.service = *service;
    in.errorMessage = ports_.models->accessErrorMessage();
    in.setupCompletedBefore = state_.inputs.setupCompletedBefore;
    // The qualification is needed: inside this class the plain name finds the member function, not
    // the free one that takes inputs.
    return ui::welcomeSpec(in);
}

ReadySpec SetupWindowController::readySpec() const {
    ReadyInputs in;
    in.summary = state_.summary;
    if (const SetupStep* iPhone = findStep(state_.steps, SetupStepID::iPhone))
        in.clients = iPhone->subitems;
    in.hasProblem = std::any_of(state_.steps.begin(), state_.steps.end(), [](const SetupStep& s) {
        return s.status == SetupStatus::problem;
    });
    in.selectedClientID = view_.selectedClientID;
    const auto clients = ports_.models->clients();
    // The list is captured by value, so the spec looks fingerprints up in the clients as they were
    // when it was made.
    in.fingerprint = [clients](const std::string& id) -> std::optional<std::string> {
        if (auto client = clientWithID(clients, id)) return client->fingerprint;
        return std::nullopt;
    };
    const SetupWindowModels& models = *ports_.models;
    // During a client update revoking is off, but the list still counts as reachable, so the two
    // flags can differ.
    in.canRevoke = models.canManageClients() && !models.isUpdatingClients();
    in.isReachable = models.canManageClients();
    return ui::readySpec(in);
}

std::vector<ToolbarItemSpec> SetupWindowController::toolbar() const {
    using Item = ToolbarItemSpec::Item;
    if (state_.shownFace == SetupFace::ready) {
        return {
            {.item = Item::addIPhone,
             .title = hostText("Add iPhone"),
             .symbol = "plus",
             .tooltip = ports_.models->pairingImage() ? hostText("Show Pairing Invitation")
                                                      : hostText("Add iPhone"),
             .enabled = isEnabled(SetupAction(SetupAction::Kind::addIPhone))},
            {.item = Item::setupAll,
             .title = hostText("Setup…"),
             .symbol = "checklist",
             .tooltip = hostText("Show every setup step"),
             .enabled = true},
        };
    }
    // Done merely clears showSetup, so it is offered just when that flag is set; a steps face
    // chosen by the plan alone has nothing for it to undo.
    if (state_.shownFace == SetupFace::setup && view_.showSetup)
        return {{.item = Item::done,
                 .title = hostText("Done"),
                 .symbol = "",
                 .tooltip = "",
                 .enabled = true}};
    return {};
}

void SetupWindowController::pressToolbar(ToolbarItemSpec::Item item) {
    switch (item) {
        case ToolbarItemSpec::Item::addIPhone:
            beginPairing();
            break;
        case ToolbarItemSpec::Item::setupAll:
            // Without an inspected step, the list opens at the step it picks itself and not at one
            // left from an earlier visit.
            view_.inspectedStep.reset();
            view_.showSetup = true;
            break;
        case ToolbarItemSpec::Item::done:
            view_.showSetup = false;
            break;
    }
    recompute();
}

void SetupWindowController::inspect(std::optional<SetupStepID> step) {
    view_.inspectedStep = step;
    recompute();
}

void SetupWindowController::selectClient(std::optional<std::string> id) {
    view_.selectedClientID = std::move(id);
    recompute();
}

// The selected id can belong to a client that has since gone from the list; the result is then
// empty, as it is without a selection.
std::optional<service_protocol::AuthorizedClientSnapshot> SetupWindowController::selectedClient()
    const {
    if (!view_.selectedClientID) return std::nullopt;
    return clientWithID(ports_.models->clients(), *view_.selectedClientID);
}

// Revokes nothing yet: the client is marked as pending, which makes dialogs() ask for
// confirmation, and answerRevoke does the rest. An id that is no longer listed has no effect
// beyond the recompute.
void SetupWindowController::revoke(const std::string& clientID) {
    if (auto client = clientWithID(ports_.models->clients(), clientID))
        ports_.models->setClientPendingRevocation(std::move(client));
    recompute();
}

void SetupWindowController::revokeSelected() {
    if (auto client = selectedClient())
        ports_.models->setClientPendingRevocation(std::move(client));
    recompute();
}

// ----- the pairing cycle -----

void SetupWindowController::beginPairing() {
    // Starts a new round: the outcome of the last one is dropped, and the ids known now become the
    // baseline that tells a newcomer apart. The baseline must be complete before an invitation is
    // made, or a client that pairs quickly could be taken for an old one.
    view_.pairingExpired = false;
    view_.pairedName.reset();
    view_.pairingBaseline.clear();
    for (const auto& client : ports_.models->clients())
        view_.pairingBaseline.insert(client.id);
    view_.pairingSheetPresented = true;
    // An invitation that is still open is shown again instead of being replaced.
    if (!ports_.models->hasPairingInvitation()) ports_.models->createPairingInvitation();
    recompute();
}

PairingSheetSpec SetupWindowController::pairingSheetSpec() const {
    const SetupWindowModels& models = *ports_.models;
    PairingSheetInputs in;
    in.hasImage = models.pairingImage().has_value();
    in.expiresAt = models.pairingExpiresAt();
    in.isWorking = models.isUpdatingClients();
    in.expired = view_.pairingExpired;
    in.pairedName = view_.pairedName;
    in.connectionAddress = models.connectionAddressSummary();
    in.canChangeAddress = models.hasAddressChoice();
    in.unavailableReason = models.pairingUnavailableReason();
    return ui::pairingSheetSpec(in);
}

void SetupWindowController::renewPairing() {
    // The expiry handler sets this flag but does not clear it, so a renewed invitation would
    // otherwise still be shown as expired. The baseline stays, as this is the same round.
    view_.pairingExpired = false;
    ports_.models->createPairingInvitation();
    recompute();
}

void SetupWindowController::cancelPairingSheet() {
    // The invitation is withdrawn at once, but the sheet is marked closed before the recompute, so
    // the expiry handler does not mistake the withdrawal for a lapse.
    if (ports_.models->hasPairingInvitation()) ports_.models->cancelPairingInvitation();
    view_.pairingSheetPresented = false;
    recompute();
}

// Leaves the invitation to the sheet-closed handler in runHandlers, which cancels it if it is
// still open and no client update is under way.
void SetupWindowController::dismissPairingSheet() {
    view_.pairingSheetPresented = false;
    recompute();
}

// ----- dialogs -----

SetupDialogs SetupWindowController::dialogs() const {
    using Role = DialogButtonSpec::Role;
    // Dialogs are derived from pending values, not kept as objects: a dialog is wanted for as long
    // as its value is set, and the answer methods close it by clearing that value. Several can be
    // wanted at the same time.
    const SetupWindowModels& models = *ports_.models;
    SetupDialogs dialogs;
    if (const auto message = models.errorMessage())
        dialogs.alert = DialogSpec{.title = hostText("Couldn’t Update Corvane"),
                                   .message = *message,
                                   .buttons = {{hostText("OK"), Role::none}}};
    if (const auto pending = models.clientPendingRevocation())
        dialogs.revoke = DialogSpec{
            .title = hostText("Revoke access for %@?", pending->name),
            .message = hostText(
                "Its current connection will close immediately. Add it again to restore access."),
            .buttons = {{hostText("Revoke Access"), Role::destructive},
                        {hostText("Cancel"), Role::cancel}}};
    if (view_.resetPending)
        dialogs.reset = DialogSpec{
            .title = hostText("Reset this Mac's sign-in history?"),
            .message = hostText("Do this only after correcting the date and time. Authorized "
                                "iPhones keep their access."),
            .buttons = {{hostText("Reset Sign-in History"), Role::destructive},
                        {hostText("Cancel"), Role::cancel}}};
    if (view_.reloadConfirmation)
        dialogs.reload = DialogSpec{
            .title = SetupPlan::reloadConfirmationTitle(*view_.reloadConfirmation),
            .message = SetupPlan::reloadConfirmationMessage(),
            .buttons = {{hostText("Reload"), Role::none}, {hostText("Cancel"), Role::cancel}}};
    return dialogs;
}

void SetupWindowController::answerAlert() {
    ports_.models->setErrorMessage(std::nullopt);
    recompute();
}

void SetupWindowController::answerRevoke(bool confirmed) {
    // The call takes no client and works on the pending one, so the pending client must not be
    // cleared until afterwards.
    if (confirmed) ports_.models->revokePendingClient();
    ports_.models->setClientPendingRevocation(std::nullopt);
    recompute();
}

void SetupWindowController::answerReset(bool confirmed) {
    if (confirmed) ports_.models->resetAuthenticationHistory();
    view_.resetPending = false;
    recompute();
}

void SetupWindowController::answerReload(bool confirmed) {
    if (confirmed) coordinator_->reloadTerminals();
    view_.reloadConfirmation.reset();
    recompute();
}

// ----- the dispatcher -----

void SetupWindowController::performFromWelcome(const SetupAction& action) {
    // Welcome treats setUpEverything differently from perform: it begins a run marked as initial
    // and leaves an existing one going, whereas perform stops an active run and asks the stored
    // memory whether to mark the new one as initial.
    if (action.kind != SetupAction::Kind::setUpEverything) return perform(action);
    view_.inspectedStep.reset();
    if (!coordinator_->hasTask()) coordinator_->begin(SetupStepID::service, true, false);
    recompute();
}

void SetupWindowController::startFromTheBeginning() {
    view_.inspectedStep.reset();
    if (isActiveRun(coordinator_->phase())) coordinator_->stop();
    // Checked after the stop, so a new run is not begun on top of one whose task is still there.
    if (!coordinator_->hasTask())
        coordinator_->begin(SetupStepID::service,
                            !SetupMemory::initialSetupApplied(*ports_.defaults), false);
}

void SetupWindowController::continueSetup() {
    using Kind = SetupPhase::Kind;
    // What continuing means depends on the phase: a waiting run is woken, a stopped one begins
    // again at its step, and an idle or finished one starts from the service step as a run that is
    // not initial. A running one needs nothing.
    view_.inspectedStep.reset();
    const SetupPhase phase = coordinator_->phase();
    switch (phase.kind) {
        case Kind::running:
            break;
        case Kind::needsUser:
        case Kind::waitingForUser:
            coordinator_->fireWake();
            break;
        case Kind::stopped:
            // lastInitial carries over whether the stopped run was an initial one. The phase must
            // name its step here, since it is dereferenced unchecked.
            if (!coordinator_->hasTask())
                coordinator_->begin(*phase.step, coordinator_->lastInitial(), false);
            break;
        case Kind::idle:
        case Kind::finished:
            if (!coordinator_->hasTask()) coordinator_->begin(SetupStepID::service, false, false);
            break;
    }
}

void SetupWindowController::checkAgain() {
    // An active run does its own checking; the refreshes below are for when there is none.
    if (isActiveRun(coordinator_->phase())) return coordinator_->checkAgain();
    // The terminal tools are looked up again when their row is the open one, whether the owner
    // opened it or the list did, and whenever a tool is still missing: a Check Again elsewhere
    // (another step's row, the card's) looks at this computer again, the tools included.
    const SetupStep* tools = findStep(state_.steps, SetupStepID::tools);
    const bool toolsOpen = currentStep(stepsInputs()) == SetupStepID::tools;
    // A plan without a tools step counts as not missing any.
    const bool toolsMissing = tools && tools->status != SetupStatus::complete;
    // With the tools row open, just the tools are looked up. With it closed, the service is
    // refreshed first, followed by the tools if any is missing, or by refreshSoon if the tools
    // step is complete.
    if (toolsOpen) return ports_.models->refreshTerminalTools();
    ports_.models->refreshService();
    if (toolsMissing) return ports_.models->refreshTerminalTools();
    ports_.models->refreshSoon();
}

void SetupWindowController::skipStep() {
    using Kind = SetupPhase::Kind;
    const SetupPhase phase = coordinator_->phase();
    // A phase without a step, or a step that may not be deferred, leaves everything as it is.
    if (!phase.step || !canDefer(*phase.step)) return;
    if (phase.kind == Kind::needsUser || phase.kind == Kind::waitingForUser) {
        // The request must be in place before the wake, so that the woken run finds it and does
        // not simply carry on waiting.
        coordinator_->requestSkip();
        coordinator_->fireWake();
    } else if (phase.kind == Kind::stopped && !coordinator_->hasTask()) {
        // A stopped run has nothing to wake, so the deferral gets a run of its own, provided that
        // no task is left.
        coordinator_->beginDeferral(*phase.step);
    }
}

void SetupWindowController::moveToApplications() {
    if (view_.movingToApplications) return;  // a move is under way
    view_.movingToApplications = true;
    std::weak_ptr<SetupWindowController> weak = weak_from_this();
    ports_.mover->moveToApplications([weak](ApplicationMover::Outcome outcome) {
        auto self = weak.lock();
        if (!self) return;
        // The outcome holds either a sentence saying what failed or the path of the installed
        // copy. A failure goes to the access error, which the welcome face shows, and allows
        // another try.
        if (auto* failure = std::get_if<std::string>(&outcome)) {
            self->ports_.models->setAccessErrorMessage(*failure);
            self->view_.movingToApplications = false;
            self->recompute();
            return;
        }
        // The flag stays set while the installed copy opens: a second move now would replace
        // the copy being opened. Only a failed opening makes the button usable again.
        self->ports_.mover->relaunch(std::get<std::filesystem::path>(outcome),
                                     [weak](std::string sentence) {
                                         auto again = weak.lock();
                                         if (!again) return;
                                         again->ports_.models->setAccessErrorMessage(sentence);
                                         again->view_.movingToApplications = false;
                                         again->recompute();
                                     });
    });
}

// Takes one step out of the stored set and writes the rest back; if the step is not deferred,
// nothing is written.
void SetupWindowController::clearDeferral(SetupStepID step) {
    SetupMemoryStore memory(ports_.defaults);
    if (!memory.deferredSteps().contains(step)) return;
    std::set<SetupStepID> rest = memory.deferredSteps();
    rest.erase(step);
    memory.setDeferredSteps(rest);
}

void SetupWindowController::perform(const SetupAction& action) {
    using Kind = SetupAction::Kind;
    // Most cases fall through to the recompute at the end, so they need not ask for one. Cases
    // that dereference action.step, such as applyChanges and allow, rely on the sender having
    // filled it in.
    SetupWindowModels& models = *ports_.models;
    SetupRunControl& run = *coordinator_;
    switch (action.kind) {
        case Kind::chooseStep:
            run.chooseStep(*action.step);
            // The row is opened just when choosing the step left the run stopped at it; in other
            // phases the inspected step stays as it was.
            if (run.phase() == SetupPhase::stopped(*action.step)) view_.inspectedStep = action.step;
            break;
        case Kind::fixStep:
            // From the ready face the flag is needed as well as the step, or the steps list would
            // not be shown.
            view_.showSetup = true;
            view_.inspectedStep = action.step;
            break;
        case Kind::applyChanges:
            run.applyChanges(*action.step);
            break;
        case Kind::allow:
        case Kind::openPermissionSettings:
            run.allow(*action.step);
            break;
        case Kind::copyInstallCommand:
            ports_.clipboard->replaceWithPlainText(action.text);
            break;
        case Kind::openURL:
            ports_.desktop->openURL(action.text);
            break;
        case Kind::setUpEverything:
        case Kind::tryStartAgain:
            startFromTheBeginning();
            break;
        case Kind::continueSetup:
            continueSetup();
            break;
        case Kind::stopSetup:
            run.stop();
            break;
        case Kind::moveToApplications:
            moveToApplications();
            break;
        case Kind::turnOnService:
            // The button may be pressed while an earlier change is still going on, so the press is
            // ignored during a remote access change or a restart, and also when the application is
            // not installed.
            if (ports_.mover->isInstalled() && !models.serviceIsChangingRemoteAccess() &&
                !models.serviceIsRestarting() && !models.serviceIsFixture())
                models.turnOnRemoteAccess();
            break;
        case Kind::openLoginItems:
            if (!models.serviceIsFixture()) ports_.desktop->openLoginItems();
            break;
        case Kind::retryConnection:
            models.refreshService();
            models.retryService();
            break;
        case Kind::restartService:
            models.startServiceRestart(true);
            break;
        case Kind::reviewSetup:
            view_.showSetup = true;
            // The first feature step this system plans.
            view_.inspectedStep = plannedSetupSteps[1];
            break;
        case Kind::resetSignInHistory:
            // Merely raises the question; the history is reset in answerReset once the user
            // confirms.
            view_.resetPending = true;
            break;
        case Kind::prepareIdentity:
            models.prepareIdentity();
            break;
        case Kind::recheckFolders:
            models.recheckPreparedFolders();
            break;
        case Kind::checkAgain:
            checkAgain();
            break;
        case Kind::reloadTerminals:
            // An unknown count or zero asks nothing. With a count of 3, reloadConfirmation becomes
            // 3, the dialog's title is made from it, and the reload waits for answerReload.
            if (const auto count = models.terminalsFromEarlierHelper(); count && *count >= 1)
                view_.reloadConfirmation = *count;
            break;
        case Kind::useViewOnly:
            run.useViewOnly();
            break;
        case Kind::skipStep:
            skipStep();
            break;
        case Kind::allowStandardFoldersOnly:
            run.allowStandardFoldersOnly();
            break;
        case Kind::openPrivacySettings:
            models.openPrivacyPane(
                std::nullopt, hostText("This computer's privacy settings could not be opened."));
            break;
        case Kind::openPasteSettings:
            models.openPrivacyPane(
                "Privacy_Pasteboard",
                hostText("This computer's clipboard settings could not be opened."));
            break;
        case Kind::probeLocalNetwork:
            models.probeLocalNetwork();
            break;
        case Kind::testScreenSharing:
            // The test goes through the same call as the permission, with the step fixed here, so
            // this action needs no step of its own.
            run.allow(SetupStepID::screenRecording);
            break;
        case Kind::revealService:
            models.revealBackgroundService();
            break;
        case Kind::revealServiceExecutable:
            models.revealBackgroundServiceExecutable();
            break;
        case Kind::refreshIntegrations:
            // Looking for integrations again takes back an earlier decision to skip the agents
            // step, and does so before the refresh begins.
            clearDeferral(SetupStepID::agents);
            models.refreshIntegrations(true);
            break;
        case Kind::addFolder:
            models.chooseProjectFolder();
            break;
        case Kind::addIPhone:
            return beginPairing();  // recomputes itself
        case Kind::turnOnScreenSharing:
            models.setScreenSharingEnabled(true);
            break;
        case Kind::turnOnRemoteControl:
            models.setRemoteInputEnabled(true);
            break;
        case Kind::turnOnTerminals:
            models.setTerminalAccessEnabled(true);
            break;
        case Kind::turnOnClipboard:
            models.setClipboardSharingEnabled(true);
            break;
        case Kind::turnOnIntegrations:
            models.setIntegrationsEnabled(true);
            break;
        case Kind::turnOnUnattended:
            models.setUnattendedTerminalsEnabled(true);
            break;
    }
    recompute();
}

}  // namespace corvane::host::ui
