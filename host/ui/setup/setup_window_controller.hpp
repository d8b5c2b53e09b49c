// The setup window without widgets: it holds the window's view state, recomputes the plan from a
// fresh snapshot after every change (coalesced to one recompute per turn of the main executor),
// runs the window's change handlers until nothing changes, dispatches every setup action, and runs
// the pairing cycle and the window's dialogs. The widgets draw the specs it hands out and report
// the owner's input back to it; everything outside (the models, the coordinator, the clipboard,
// the desktop, the move to Applications) is reached through the ports below.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/host_home_model.hpp"
#include "corvane/host/pairing_image.hpp"
#include "corvane/host/setup_coordinator.hpp"
#include "corvane/host/setup_environment.hpp"
#include "corvane/host/setup_inputs.hpp"
#include "corvane/host/setup_plan.hpp"
#include "corvane/host/setup_vocabulary.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "setup/pairing_invitation_model.hpp"
#include "setup/ready_model.hpp"
#include "setup/setup_steps_model.hpp"
#include "setup/welcome_model.hpp"

namespace corvane::host::ui {

// Whether the window's scene is in front, merely inactive, or in the background (minimised or
// not exposed).
enum class ScenePhase { active, inactive, background };

// The setup coordinator as the window drives it.
class SetupRunControl {
  public:
    virtual ~SetupRunControl() = default;

    virtual SetupPhase phase() const = 0;
    virtual std::optional<SetupStepID> busyStep() const = 0;
    virtual std::optional<SetupStepError> lastError() const = 0;
    virtual bool waitReturned() const = 0;
    virtual TerminalReloadState terminalReload() const = 0;
    // Whether a run task exists.
    virtual bool hasTask() const = 0;
    // The `initial` flag of the last run begun.
    virtual bool lastInitial() const = 0;

    virtual void begin(SetupStepID from, bool initial, bool resuming) = 0;
    virtual void stop() = 0;
    virtual void chooseStep(SetupStepID step) = 0;
    virtual void beginDeferral(SetupStepID step) = 0;
    virtual void allow(SetupStepID step) = 0;
    virtual void applyChanges(SetupStepID step) = 0;
    virtual void useViewOnly() = 0;
    virtual void allowStandardFoldersOnly() = 0;
    virtual void checkAgain() = 0;
    virtual void fireWake() = 0;
    // Makes the waiting run put its step off at its next wake.
    virtual void requestSkip() = 0;
    virtual void resumeIfInterrupted() = 0;
    virtual void reloadTerminals() = 0;
    virtual void clearError(SetupStepID step) = 0;

    // Called on the main executor after any published value changed.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

// The app's coordinator behind the port.
std::shared_ptr<SetupRunControl> coordinatorRunControl(
    std::shared_ptr<SetupCoordinator> coordinator);

// What the window reads of, and asks of, the home model, the background service manager and the
// agent integrations. Operations that take time run in tasks of their own and return at once.
class SetupWindowModels {
  public:
    virtual ~SetupWindowModels() = default;

    // A fresh snapshot for the planner, with the coordinator's fields as given.
    virtual SetupInputs inputs(std::optional<SetupStepID> waitingFor, bool waitReturned,
                               std::optional<SetupStepID> busyStep,
                               const TerminalReloadState& terminalReload) = 0;
    virtual std::vector<service_protocol::AuthorizedClientSnapshot> clients() const = 0;
    virtual bool hasPairingInvitation() const = 0;
    virtual bool isUpdatingClients() const = 0;
    virtual bool canManageClients() const = 0;
    virtual bool isSavingDegraded() const = 0;
    virtual std::optional<PairingImage> pairingImage() const = 0;
    virtual std::optional<WallTime> pairingExpiresAt() const = 0;
    virtual std::optional<std::string> connectionAddressSummary() const = 0;
    virtual bool hasAddressChoice() const = 0;
    virtual std::optional<std::string> pairingUnavailableReason() const = 0;
    virtual std::optional<std::string> errorMessage() const = 0;
    virtual void setErrorMessage(std::optional<std::string> message) = 0;
    virtual std::optional<std::string> accessErrorMessage() const = 0;
    virtual void setAccessErrorMessage(std::optional<std::string> message) = 0;
    virtual std::optional<service_protocol::AuthorizedClientSnapshot> clientPendingRevocation()
        const = 0;
    virtual void setClientPendingRevocation(
        std::optional<service_protocol::AuthorizedClientSnapshot> client) = 0;
    virtual std::optional<std::int64_t> terminalsFromEarlierHelper() const = 0;
    virtual void setCadence(RefreshCadence cadence) = 0;
    // What a setup run calls to show the pairing sheet.
    virtual void setPresentPairing(std::function<void()> present) = 0;

    // The home model's operations.
    virtual void createPairingInvitation() = 0;
    virtual void cancelPairingInvitation() = 0;
    virtual void revokePendingClient() = 0;
    virtual void resetAuthenticationHistory() = 0;
    virtual void retryService() = 0;
    virtual void refreshSoon() = 0;
    virtual void refresh() = 0;
    virtual void prepareIdentity() = 0;
    virtual void recheckPreparedFolders() = 0;
    virtual void probeLocalNetwork() = 0;
    virtual void refreshTerminalTools() = 0;
    virtual void openPrivacyPane(const std::optional<std::string>& anchor,
                                 const std::string& failure) = 0;
    virtual void revealBackgroundService() = 0;
    virtual void revealBackgroundServiceExecutable() = 0;
    virtual void chooseProjectFolder() = 0;
    virtual void setScreenSharingEnabled(bool enabled) = 0;
    virtual void setRemoteInputEnabled(bool enabled) = 0;
    virtual void setTerminalAccessEnabled(bool enabled) = 0;
    virtual void setClipboardSharingEnabled(bool enabled) = 0;
    virtual void setUnattendedTerminalsEnabled(bool enabled) = 0;

    // The background service manager's.
    virtual bool serviceIsFixture() const = 0;
    virtual bool serviceIsChangingRemoteAccess() const = 0;
    virtual bool serviceIsRestarting() const = 0;
    virtual void refreshService() = 0;
    virtual void turnOnRemoteAccess() = 0;
    virtual void startServiceRestart(bool reportsFailure) = 0;

    // The agent integrations'.
    virtual void refreshIntegrations(bool userInitiated) = 0;
    virtual void setIntegrationsEnabled(bool enabled) = 0;

    // Called on the main executor after any published value of the models changed.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

// The general clipboard: replaces everything on it with one plain text.
class SetupClipboard {
  public:
    virtual ~SetupClipboard() = default;
    virtual void replaceWithPlainText(const std::string& text) = 0;
};

// The desktop's services: an address opened by its default handler (the answer is not looked
// at), the login items' settings, and the app's settings window.
class SetupDesktop {
  public:
    virtual ~SetupDesktop() = default;
    virtual void openURL(const std::string& url) = 0;
    virtual void openLoginItems() = 0;
    virtual void openSettings() = 0;
};

// The app's move into an Applications folder.
class ApplicationMover {
  public:
    using Outcome = std::variant<std::filesystem::path, std::string>;  // installed copy or sentence

    virtual ~ApplicationMover() = default;
    // Whether the running copy lies in an Applications folder.
    virtual bool isInstalled() const = 0;
    // Copies the app off the main executor, then calls `done` on it.
    virtual void moveToApplications(std::function<void(Outcome)> done) = 0;
    // Opens the installed copy, which ends this process; `onFailure` gets the sentence on the main
    // executor when it cannot be opened.
    virtual void relaunch(const std::filesystem::path& installed,
                          std::function<void(std::string)> onFailure) = 0;
};

struct ToolbarItemSpec {
    enum class Item { addIPhone, setupAll, done };
    Item item = Item::done;
    std::string title;
    std::string symbol;
    std::string tooltip;
    bool enabled = true;
    bool operator==(const ToolbarItemSpec&) const = default;
};

struct DialogButtonSpec {
    enum class Role { none, destructive, cancel };
    std::string title;
    Role role = Role::none;
    bool operator==(const DialogButtonSpec&) const = default;
};

struct DialogSpec {
    std::string title;
    std::string message;
    std::vector<DialogButtonSpec> buttons;
    bool operator==(const DialogSpec&) const = default;
};

// The alert and the three confirmations; each is shown while it is set.
struct SetupDialogs {
    std::optional<DialogSpec> alert;
    std::optional<DialogSpec> revoke;
    std::optional<DialogSpec> reset;
    std::optional<DialogSpec> reload;
    bool operator==(const SetupDialogs&) const = default;
};

// The values derived on every recompute.
struct SetupWindowState {
    SetupInputs inputs;
    std::vector<SetupStep> steps;
    std::set<SetupStepID> checkmarks;
    SetupPhase phase;
    SetupSummary summary;
    SetupFace shownFace = SetupFace::welcome;
    bool visible = false;
    RefreshCadence cadence = RefreshCadence::background;
    std::optional<SetupStatus> errorStepStatus;
};

// The window's own state, kept across recomputes and appearances.
struct SetupViewState {
    std::optional<std::string> selectedClientID;
    bool pairingSheetPresented = false;
    bool showSetup = false;
    std::optional<SetupStepID> inspectedStep;
    bool resetPending = false;
    std::optional<std::int64_t> reloadConfirmation;
    bool movingToApplications = false;
    bool pairingExpired = false;
    std::optional<std::string> pairedName;
    std::set<std::string> pairingBaseline;
    bool appeared = false;
    bool checkedInterruption = false;
    std::optional<SetupStatus> errorBaseline;
    std::set<SetupStepID> confirmedCheckmarks;
};

class SetupWindowController : public std::enable_shared_from_this<SetupWindowController> {
  public:
    struct Ports {
        asio::any_io_executor main;
        std::shared_ptr<SetupWindowModels> models;
        // Makes the window's one coordinator, at the first recompute.
        std::function<std::shared_ptr<SetupRunControl>()> makeCoordinator;
        std::shared_ptr<SetupClipboard> clipboard;
        std::shared_ptr<SetupDesktop> desktop;
        std::shared_ptr<ApplicationMover> mover;
        // The standard domain unless set.
        std::shared_ptr<UserDefaults> defaults;
        // The plan's date texts; the locale's unless set.
        SetupPlan::DateFormatter formatDate;
    };

    static std::shared_ptr<SetupWindowController> create(Ports ports);
    SetupWindowController(const SetupWindowController&) = delete;
    SetupWindowController& operator=(const SetupWindowController&) = delete;

    // Called after every recompute that the views must draw.
    std::function<void()> onChange;

    // The derived values of the last recompute, and the view state.
    const SetupWindowState& state() const { return state_; }
    const SetupViewState& view() const { return view_; }
    SetupRunControl& coordinator() { return *coordinator_; }
    // Passes of change handlers the last recompute needed (1 when nothing changed).
    int lastPasses() const { return lastPasses_; }

    // The faces' specs for the last recompute.
    SetupStepsSpec stepsSpec() const;
    WelcomeSpec welcomeSpec() const;
    ReadySpec readySpec() const;
    std::vector<ToolbarItemSpec> toolbar() const;
    PairingSheetSpec pairingSheetSpec() const;
    std::optional<PairingImage> pairingImage() const { return ports_.models->pairingImage(); }
    SetupDialogs dialogs() const;

    // Recomputes now and runs the change handlers until nothing changes (at most four passes).
    void recompute();
    // Asks for one recompute on the main executor's next turn; repeated asks before it runs
    // coalesce.
    void scheduleRecompute();

    // The window shown and hidden, and its scene's phase.
    void appear();
    void disappear();
    void setScenePhase(ScenePhase phase);

    // The dispatcher of every setup action, and the welcome face's own handler.
    void perform(const SetupAction& action);
    void performFromWelcome(const SetupAction& action);
    bool isEnabled(const SetupAction& action) const;

    // The owner's input on the faces.
    void inspect(std::optional<SetupStepID> step);  // a row header, or "Back to …" with none
    void pressToolbar(ToolbarItemSpec::Item item);
    void selectClient(std::optional<std::string> id);
    void revoke(const std::string& clientID);
    void revokeSelected();
    // The selected client of the model's list; none when unset or gone.
    std::optional<service_protocol::AuthorizedClientSnapshot> selectedClient() const;

    // The pairing cycle.
    void beginPairing();
    void renewPairing();
    void cancelPairingSheet();   // "Cancel Invitation" and "Done"
    void dismissPairingSheet();  // closed by other means

    // The dialogs' answers; each closes its dialog.
    void answerAlert();
    void answerRevoke(bool confirmed);
    void answerReset(bool confirmed);
    void answerReload(bool confirmed);

  private:
    explicit SetupWindowController(Ports ports);

    // The values the change handlers watch.
    struct Watched {
        SetupFace face = SetupFace::welcome;
        RefreshCadence cadence = RefreshCadence::background;
        std::set<SetupStepID> checkmarks;
        std::optional<SetupStepError> lastError;
        std::optional<SetupStatus> errorStepStatus;
        std::optional<SetupStepID> activeStep;
        bool hasPairingInvitation = false;
        std::size_t clientCount = 0;
        bool pairingSheetPresented = false;
        bool operator==(const Watched&) const = default;
    };

    void derive();
    Watched watched() const;
    void runHandlers(const Watched& before, const Watched& after);
    void recordCompletion();
    void storeCheckmarks();
    RefreshCadence refreshCadence(SetupFace face, bool visible) const;
    bool runIsActive() const;
    std::optional<SetupStepID> activeStep() const;
    SetupStepsInputs stepsInputs() const;
    void startFromTheBeginning();
    void continueSetup();
    void checkAgain();
    void skipStep();
    void moveToApplications();
    void clearDeferral(SetupStepID step);
    void changed();

    Ports ports_;
    std::shared_ptr<SetupRunControl> coordinator_;
    SetupWindowState state_;
    SetupViewState view_;
    ScenePhase scenePhase_ = ScenePhase::active;
    std::optional<Watched> watched_;
    bool recomputeScheduled_ = false;
    bool recomputing_ = false;
    int lastPasses_ = 0;
};

// The app's ports over its models: the home model, the background service manager and the agent
// integrations, with the coordinator made once over an environment of the three (600 waits, 600 s
// for the owner, 1.5 s for an alert, 1 s between steps, timed by the boot clock).
struct LiveSetupWindowParts {
    std::shared_ptr<SetupWindowModels> models;
    std::shared_ptr<HostSetupEnvironment> environment;
    std::function<std::shared_ptr<SetupRunControl>()> makeCoordinator;
};
LiveSetupWindowParts liveSetupWindowParts(asio::any_io_executor main,
                                          std::shared_ptr<HostHomeModel> model,
                                          std::shared_ptr<BackgroundServiceManager> serviceManager,
                                          std::shared_ptr<HostAgentIntegrationModel> integrations,
                                          HostSetupEnvironment::Options options);

}  // namespace corvane::host::ui
