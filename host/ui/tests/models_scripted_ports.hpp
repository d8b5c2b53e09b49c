// Fakes of the setup window's ports, for what needs a running service and a desktop: the models
// and the coordinator are scripted values that tests change, and every operation is written
// down in `calls` ("createPairingInvitation", "begin(service, initial)"). A test that changes a
// value calls `changed()`, as the models do on the main executor.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "corvane/platform/test_executor.hpp"
#include "models_test_support.hpp"
#include "setup/setup_window_controller.hpp"

namespace corvane::host::ui::models_test {

// One log is shared by several fakes, so a test can check the order of calls across them, such as
// a stop before a relaunch.
struct CallLog {
    std::vector<std::string> calls;
    // Matches the whole text, arguments included: counting "begin(service)" does not find
    // "begin(service, initial)".
    int count(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
};

// The getters return the public fields and the operations mostly just log their name. Nothing here
// reports a change by itself: a test sets the fields and then calls `changed()`, so it decides
// when the controller hears of it.
class ScriptedSetupWindowModels final : public SetupWindowModels {
  public:
    explicit ScriptedSetupWindowModels(CallLog& log) : log_(log) {}

    // The base for `inputs()`. The clients, the wait, the busy step and the terminal reload set
    // here are overwritten on each call.
    SetupInputs scriptedInputs;
    std::vector<service_protocol::AuthorizedClientSnapshot> clientList;
    bool invitation = false;
    bool updatingClients = false;
    bool manageable = true;
    bool savingDegraded = false;
    std::optional<PairingImage> image;
    std::optional<std::string> error;
    std::optional<std::string> accessError;
    std::optional<service_protocol::AuthorizedClientSnapshot> pendingRevocation;
    std::optional<std::int64_t> earlierTerminals;
    std::vector<RefreshCadence> cadences;  // every assignment
    // Keeps the callback the controller hands over, so that a test can call it as the models
    // would.
    std::function<void()> presentPairing;
    bool fixtureService = false;
    bool changingRemoteAccess = false;
    bool restarting = false;

    // Does nothing until a handler is set; calling an empty `std::function` would throw.
    void changed() {
        if (handler_) handler_();
    }

    // Works on a copy, so the arguments of one call do not leak into the next. The client list
    // comes from `clientList`, the same field that `clients()` returns, which keeps the two views
    // in agreement.
    SetupInputs inputs(std::optional<SetupStepID> waitingFor, bool waitReturned,
                       std::optional<SetupStepID> busyStep,
                       const TerminalReloadState& terminalReload) override {
        SetupInputs in = scriptedInputs;
        in.clients = clientList;
        in.waitingFor = waitingFor;
        in.waitReturned = waitReturned;
        in.busyStep = busyStep;
        in.terminalReload = terminalReload;
        return in;
    }
    std::vector<service_protocol::AuthorizedClientSnapshot> clients() const override {
        return clientList;
    }
    bool hasPairingInvitation() const override { return invitation; }
    bool isUpdatingClients() const override { return updatingClients; }
    bool canManageClients() const override { return manageable; }
    bool isSavingDegraded() const override { return savingDegraded; }
    std::optional<PairingImage> pairingImage() const override { return image; }
    // This and the other getters with a fixed answer describe a pairing with no expiry, address or
    // obstacle; they have no field to script.
    std::optional<WallTime> pairingExpiresAt() const override { return std::nullopt; }
    std::optional<std::string> connectionAddressSummary() const override { return std::nullopt; }
    bool hasAddressChoice() const override { return false; }
    std::optional<std::string> pairingUnavailableReason() const override { return std::nullopt; }
    std::optional<std::string> errorMessage() const override { return error; }
    // Writes the field that `errorMessage()` reads, so a test sees a message being set or cleared
    // without a log entry.
    void setErrorMessage(std::optional<std::string> message) override { error = message; }
    std::optional<std::string> accessErrorMessage() const override { return accessError; }
    void setAccessErrorMessage(std::optional<std::string> message) override {
        accessError = message;
    }
    std::optional<service_protocol::AuthorizedClientSnapshot> clientPendingRevocation()
        const override {
        return pendingRevocation;
    }
    void setClientPendingRevocation(
        std::optional<service_protocol::AuthorizedClientSnapshot> client) override {
        pendingRevocation = client;
    }
    std::optional<std::int64_t> terminalsFromEarlierHelper() const override {
        return earlierTerminals;
    }
    // Appends instead of replacing, so a test can see repeated assignments and their order.
    void setCadence(RefreshCadence cadence) override { cadences.push_back(cadence); }
    void setPresentPairing(std::function<void()> present) override {
        presentPairing = std::move(present);
    }

    // Like the home model, a request on the client list holds `isUpdatingClients` at once.
    void createPairingInvitation() override {
        record("createPairingInvitation");
        // Stays set until the test clears it, which stands for the answer arriving. `invitation`
        // is left alone, so the test also decides whether an invitation then exists.
        updatingClients = true;
    }
    void cancelPairingInvitation() override {
        record("cancelPairingInvitation");
        // Cancelling counts as a request as well and holds the same flag; the invitation does not
        // disappear until the test removes it.
        updatingClients = true;
    }
    void revokePendingClient() override { record("revokePendingClient"); }
    void resetAuthenticationHistory() override { record("resetAuthenticationHistory"); }
    void retryService() override { record("retryService"); }
    void refreshSoon() override { record("refreshSoon"); }
    void refresh() override { record("refresh"); }
    void prepareIdentity() override { record("prepareIdentity"); }
    void recheckPreparedFolders() override { record("recheckPreparedFolders"); }
    void probeLocalNetwork() override { record("probeLocalNetwork"); }
    void refreshTerminalTools() override { record("refreshTerminalTools"); }
    // Logs both arguments, with "-" for a missing anchor: no anchor and the failure text "Failed"
    // give "openPrivacyPane(-, Failed)".
    void openPrivacyPane(const std::optional<std::string>& anchor,
                         const std::string& failure) override {
        record("openPrivacyPane(" + anchor.value_or("-") + ", " + failure + ")");
    }
    void revealBackgroundService() override { record("revealBackgroundService"); }
    void revealBackgroundServiceExecutable() override {
        record("revealBackgroundServiceExecutable");
    }
    void chooseProjectFolder() override { record("chooseProjectFolder"); }
    // The log entry of these switches has no on or off in it, just that the switch was used.
    void setScreenSharingEnabled(bool) override { record("setScreenSharingEnabled"); }
    void setRemoteInputEnabled(bool) override { record("setRemoteInputEnabled"); }
    void setTerminalAccessEnabled(bool) override { record("setTerminalAccessEnabled"); }
    void setClipboardSharingEnabled(bool) override { record("setClipboardSharingEnabled"); }
    void setUnattendedTerminalsEnabled(bool) override { record("setUnattendedTerminalsEnabled"); }

    bool serviceIsFixture() const override { return fixtureService; }
    bool serviceIsChangingRemoteAccess() const override { return changingRemoteAccess; }
    bool serviceIsRestarting() const override { return restarting; }
    void refreshService() override { record("refreshService"); }
    void turnOnRemoteAccess() override { record("turnOnRemoteAccess"); }
    // Here the argument is part of the text, so a test can tell a restart that reports its failure
    // from a silent one.
    void startServiceRestart(bool reportsFailure) override {
        record(std::string("startServiceRestart(") + (reportsFailure ? "true" : "false") + ")");
    }
    void refreshIntegrations(bool userInitiated) override {
        record(std::string("refreshIntegrations(") + (userInitiated ? "true" : "false") + ")");
    }
    void setIntegrationsEnabled(bool) override { record("setIntegrationsEnabled"); }

    // Holds one handler: a later one replaces it, and an empty one turns `changed()` into a no-op.
    void setChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

  private:
    void record(std::string call) { log_.calls.push_back(std::move(call)); }

    // A reference, so the log must outlive this object.
    CallLog& log_;
    std::function<void()> handler_;
};

// Stands in for the coordinator. `begin` and `stop` move the scripted task and phase so that the
// controller reads a consistent state afterwards; the other operations, apart from `clearError`,
// are just logged. As with the models, the test calls `changed()` to announce a change.
class ScriptedRunControl final : public SetupRunControl {
  public:
    explicit ScriptedRunControl(CallLog& log) : log_(log) {}

    SetupPhase scriptedPhase = SetupPhase::idle();
    std::optional<SetupStepID> busy;
    std::optional<SetupStepError> error;
    bool task = false;
    // Set by `begin` and kept through `stop`, so it still describes the last run once that has
    // ended.
    bool initialOfLastRun = false;
    // When set, called by `clearError` in place of clearing.
    std::function<void(SetupStepID)> onClearError;

    void changed() {
        if (handler_) handler_();
    }

    SetupPhase phase() const override { return scriptedPhase; }
    std::optional<SetupStepID> busyStep() const override { return busy; }
    std::optional<SetupStepError> lastError() const override { return error; }
    bool waitReturned() const override { return false; }
    TerminalReloadState terminalReload() const override { return {}; }
    bool hasTask() const override { return task; }
    bool lastInitial() const override { return initialOfLastRun; }

    // A begun run has a task and runs at its step; a stopped one has none.
    void begin(SetupStepID from, bool initial, bool resuming) override {
        record("begin(" + std::string(rawValue(from)) + (initial ? ", initial" : "") +
               (resuming ? ", resuming" : "") + ")");
        task = true;
        initialOfLastRun = initial;
        scriptedPhase = SetupPhase::running(from);
    }
    void stop() override {
        record("stop");
        task = false;
        // The stopped phase remembers the step the run was at. A phase without a step stays as it
        // is, since there is nothing to stop at.
        if (scriptedPhase.step) scriptedPhase = SetupPhase::stopped(*scriptedPhase.step);
    }
    void chooseStep(SetupStepID step) override { record(withStep("chooseStep", step)); }
    void beginDeferral(SetupStepID step) override { record(withStep("beginDeferral", step)); }
    void allow(SetupStepID step) override { record(withStep("allow", step)); }
    void applyChanges(SetupStepID step) override { record(withStep("applyChanges", step)); }
    void useViewOnly() override { record("useViewOnly"); }
    void allowStandardFoldersOnly() override { record("allowStandardFoldersOnly"); }
    void checkAgain() override { record("checkAgain"); }
    void fireWake() override { record("fireWake"); }
    void requestSkip() override { record("requestSkip"); }
    void resumeIfInterrupted() override { record("resumeIfInterrupted"); }
    void reloadTerminals() override { record("reloadTerminals"); }
    // The call is logged in either case. Without the callback, an error is cleared if it belongs
    // to the given step, and an error of another step stays.
    void clearError(SetupStepID step) override {
        record(withStep("clearError", step));
        if (onClearError)
            onClearError(step);
        else if (error && error->step == step)
            error.reset();
    }
    void setChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

  private:
    // Gives the form "name(step)" shared by the operations that take a step.
    static std::string withStep(const std::string& name, SetupStepID step) {
        return name + "(" + std::string(rawValue(step)) + ")";
    }
    void record(std::string call) { log_.calls.push_back(std::move(call)); }

    CallLog& log_;
    std::function<void()> handler_;
};

// Texts are kept in its own list and not in the shared log, so their order against other calls is
// not recorded.
class RecordingClipboard final : public SetupClipboard {
  public:
    std::vector<std::string> texts;
    void replaceWithPlainText(const std::string& text) override { texts.push_back(text); }
};

// Logs what would be opened and opens nothing, so tests leave the desktop alone.
class RecordingDesktop final : public SetupDesktop {
  public:
    explicit RecordingDesktop(CallLog& log) : log_(log) {}
    void openURL(const std::string& url) override { log_.calls.push_back("openURL(" + url + ")"); }
    void openLoginItems() override { log_.calls.push_back("openLoginItems"); }
    void openSettings() override { log_.calls.push_back("openSettings"); }

  private:
    CallLog& log_;
};

// The move as a script: the test ends each copy and each opening when it wants.
class ScriptedMover final : public ApplicationMover {
  public:
    explicit ScriptedMover(CallLog& log) : log_(log) {}

    bool installed = true;
    // Callbacks in the order of the calls. The test runs one to end that copy with the outcome it
    // wants; until then the move is still going on.
    std::vector<std::function<void(Outcome)>> pendingMoves;
    std::vector<std::function<void(std::string)>> pendingOpenings;

    bool isInstalled() const override { return installed; }
    // Does not change `installed`; a test that lets the move succeed sets that itself if it
    // matters.
    void moveToApplications(std::function<void(Outcome)> done) override {
        log_.calls.push_back("moveToApplications");
        pendingMoves.push_back(std::move(done));
    }
    // The parameter hides the member of the same name: the path logged is the one passed in. The
    // stored callback reports a failure alone, so an opening that works is simply never answered.
    void relaunch(const std::filesystem::path& installed,
                  std::function<void(std::string)> onFailure) override {
        log_.calls.push_back("relaunch(" + installed.string() + ")");
        pendingOpenings.push_back(std::move(onFailure));
    }

  private:
    CallLog& log_;
};

// A window over the fakes, its executor on a manual clock and its user defaults in a file of
// its own.
struct WindowFixture {
    // Members are built in the order they are declared, so `log` exists before the fakes that keep
    // a reference to it. The process id and a counter make the folder unique, as in
    // "corvane-setup-window-4711-1", so tests running side by side do not share defaults.
    WindowFixture()
        : folder(std::filesystem::temp_directory_path() /
                 ("corvane-setup-window-" + std::to_string(::getpid()) + "-" +
                  std::to_string(nextFolder()))),
          models(std::make_shared<ScriptedSetupWindowModels>(log)),
          run(std::make_shared<ScriptedRunControl>(log)),
          clipboard(std::make_shared<RecordingClipboard>()),
          mover(std::make_shared<ScriptedMover>(log)) {
        // The folder comes first, as the defaults file lies inside it.
        std::filesystem::create_directories(folder);
        defaults = UserDefaults::file(folder / "defaults.json");
    }
    // Lets go of the controller before its folder is deleted. The error code overload keeps a
    // failed removal from throwing out of the destructor.
    ~WindowFixture() {
        controller.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Builds the controller on first use and returns the same one afterwards. A test can therefore
    // script the models, the run and the defaults before the window first reads them.
    SetupWindowController& window() {
        if (!controller) {
            SetupWindowController::Ports ports;
            ports.main = executor.executor();
            ports.models = models;
            // Hands out the same `run` each time, so a test keeps its hold on the coordinator, and
            // the counter shows how often one was asked for. The lambda keeps `this`, so the
            // fixture must not be moved or copied once the window exists.
            ports.makeCoordinator = [this] {
                ++coordinatorsMade;
                return run;
            };
            ports.clipboard = clipboard;
            // Has no member of its own; tests see its work through the shared log.
            ports.desktop = std::make_shared<RecordingDesktop>(log);
            ports.mover = mover;
            ports.defaults = defaults;
            ports.formatDate = [](std::int64_t seconds) { return "@" + std::to_string(seconds); };
            controller = SetupWindowController::create(std::move(ports));
            // Set after `create`, so `redraws` starts with the first change after the window is
            // built.
            controller->onChange = [this] { ++redraws; };
        }
        return *controller;
    }

    // A change of the models or the coordinator, seen on the executor's next turn.
    void modelsChanged() {
        // Reaches a handler if one has been set, so `window()` normally comes first. Running the
        // executor then carries out the work queued there before the test goes on.
        models->changed();
        executor.runReady();
    }

    // The counter is shared by all fixtures of the process and starts at 1.
    static int nextFolder() {
        static int next = 0;
        return ++next;
    }

    // Declared first and so destroyed last, after the members that may still refer to it. Keep
    // `log` above the fakes for the same reason.
    TestExecutor executor;
    std::filesystem::path folder;
    CallLog log;
    std::shared_ptr<ScriptedSetupWindowModels> models;
    std::shared_ptr<ScriptedRunControl> run;
    std::shared_ptr<RecordingClipboard> clipboard;
    std::shared_ptr<ScriptedMover> mover;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<SetupWindowController> controller;
    // Goes up each time the controller asks for a coordinator, not when the fixture creates `run`.
    int coordinatorsMade = 0;
    int redraws = 0;
};

}  // namespace corvane::host::ui::models_test
