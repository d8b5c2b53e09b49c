// Everything the setup coordinator does to the service, the desktop and the app's models, and
// everything it reads of them, goes through `SetupEnvironment`; `HostSetupEnvironment` is the
// app's one implementation, over the home model, the background service manager and the agent
// integrations. All of it runs on the main executor; no operation throws.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "corvane/core/agent_integration_status.hpp"
#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/host_home_model.hpp"
#include "corvane/host/setup_inputs.hpp"
#include "corvane/host/setup_memory.hpp"
#include "corvane/host/setup_vocabulary.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/platform/user_defaults.hpp"

namespace corvane::host {

// The privacy settings panes the setup opens.
enum class SetupPermissionPane {
    screenRecording,
    accessibility,
    fullDiskAccess,
    privacyAndSecurity,
    pasteboard,
};
// The pane's anchor in the Privacy & Security settings; none for that pane itself.
std::optional<std::string> paneAnchor(SetupPermissionPane pane);
// The localized sentence shown when the pane could not open.
std::string paneFailureSentence(SetupPermissionPane pane);

// The agent integrations of the settings window: whether they are on, their statuses, and a
// refresh whose progress can be watched.
class HostAgentIntegrationModel {
  public:
    virtual ~HostAgentIntegrationModel() = default;
    virtual bool enabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual std::vector<core::AgentIntegrationStatus> statuses() const = 0;
    // True while a refresh runs.
    virtual Published<bool>& refreshing() = 0;
    // Starts a refresh and returns at once.
    virtual void refresh(bool userInitiated) = 0;
};

class SetupEnvironment {
  public:
    virtual ~SetupEnvironment() = default;

    // A fresh snapshot of what the planner reads, with the coordinator's fields at rest.
    virtual SetupInputs inputs() = 0;
    // The setup memory the coordinator keeps.
    virtual std::set<SetupStepID> deferredSteps() = 0;
    virtual void setDeferredSteps(const std::set<SetupStepID>& steps) = 0;
    virtual bool sequenceInProgress() = 0;
    virtual void setSequenceInProgress(bool inProgress) = 0;
    virtual std::optional<SetupStepID> interruptedStep() = 0;
    virtual void setInterruptedStep(std::optional<SetupStepID> step) = 0;

    // Turns remote access on, when this copy is installed and no change runs, and returns once the
    // registration it started has ended (the service's state then tells how it went).
    virtual asio::awaitable<void> turnOnService() = 0;
    // Applies the capability's first-run default; for the agents also turns the integrations on.
    virtual asio::awaitable<bool> switchOn(SetupCapability capability) = 0;
    // Asks for the step's permission through the service; true when granted.
    virtual asio::awaitable<bool> requestPermission(SetupStepID step) = 0;
    // Opens a privacy pane; false, with its sentence in the model, when it could not open.
    virtual bool openSystemSettings(SetupPermissionPane pane) = 0;
    // True when the app is not, or stops being, the active app within `timeout`; false when the
    // time ran out or the wait was cancelled.
    virtual asio::awaitable<bool> waitForFocusLoss(std::chrono::nanoseconds timeout) = 0;
    // Calls `onActivation` each time the app becomes active, as long as the token lives.
    [[nodiscard]] virtual Published<bool>::Subscription activations(
        std::function<void()> onActivation) = 0;
    // One polling pause while the owner works in the settings.
    virtual asio::awaitable<void> waitForOwner() = 0;
    // Restarts the service and waits until the clients can be managed again.
    virtual asio::awaitable<bool> restartService() = 0;
    // Re-reads the agent integrations and waits until that is done.
    virtual asio::awaitable<void> refreshIntegrations() = 0;
    // Shows the iPhone pairing sheet.
    virtual void presentPairing() = 0;

    // Calls passed on to the home model and the service manager.
    virtual asio::awaitable<bool> prepareIdentity() = 0;
    virtual asio::awaitable<bool> testScreenSharing() = 0;
    virtual asio::awaitable<bool> prepareStandardFolders() = 0;
    virtual asio::awaitable<bool> reloadTerminalsFromEarlierHelper() = 0;
    virtual asio::awaitable<bool> disableForSetup(SetupCapability capability) = 0;
    virtual asio::awaitable<void> probeLocalNetwork() = 0;
    virtual asio::awaitable<void> recheckPreparedFolders() = 0;
    virtual asio::awaitable<void> refreshTerminalTools() = 0;
    virtual void openLoginItems() = 0;
    // The model's access error, which is cleared when there was one.
    virtual std::optional<std::string> takeAccessError() = 0;
    // The login item's state, then a model refresh unless the last one is under 0.7 s old.
    virtual asio::awaitable<void> refreshStatus() = 0;
    // The login item's state, then a model refresh after the one under way.
    virtual asio::awaitable<void> refreshNow() = 0;
};

class HostSetupEnvironment final : public SetupEnvironment {
  public:
    struct Options {
        std::shared_ptr<UserDefaults> defaults;              // the standard domain
        std::shared_ptr<AppActivity> appActivity;            // none: never active
        std::optional<std::filesystem::path> productFolder;  // programs::installPrefix()
        std::optional<std::filesystem::path> home;           // files::homeFolder()
    };

    HostSetupEnvironment(std::shared_ptr<HostHomeModel> model,
                         std::shared_ptr<BackgroundServiceManager> serviceManager,
                         std::shared_ptr<HostAgentIntegrationModel> integrationModel,
                         Options options);

    // Shows the pairing sheet; does nothing until the setup window sets it.
    std::function<void()> onPresentPairing = [] {};

    SetupInputs inputs() override;
    std::set<SetupStepID> deferredSteps() override;
    void setDeferredSteps(const std::set<SetupStepID>& steps) override;
    bool sequenceInProgress() override;
    void setSequenceInProgress(bool inProgress) override;
    std::optional<SetupStepID> interruptedStep() override;
    void setInterruptedStep(std::optional<SetupStepID> step) override;

    asio::awaitable<void> turnOnService() override;
    asio::awaitable<bool> switchOn(SetupCapability capability) override;
    asio::awaitable<bool> requestPermission(SetupStepID step) override;
    bool openSystemSettings(SetupPermissionPane pane) override;
    asio::awaitable<bool> waitForFocusLoss(std::chrono::nanoseconds timeout) override;
    Published<bool>::Subscription activations(std::function<void()> onActivation) override;
    asio::awaitable<void> waitForOwner() override;
    asio::awaitable<bool> restartService() override;
    asio::awaitable<void> refreshIntegrations() override;
    void presentPairing() override;

    asio::awaitable<bool> prepareIdentity() override;
    asio::awaitable<bool> testScreenSharing() override;
    asio::awaitable<bool> prepareStandardFolders() override;
    asio::awaitable<bool> reloadTerminalsFromEarlierHelper() override;
    asio::awaitable<bool> disableForSetup(SetupCapability capability) override;
    asio::awaitable<void> probeLocalNetwork() override;
    asio::awaitable<void> recheckPreparedFolders() override;
    asio::awaitable<void> refreshTerminalTools() override;
    void openLoginItems() override;
    std::optional<std::string> takeAccessError() override;
    asio::awaitable<void> refreshStatus() override;
    asio::awaitable<void> refreshNow() override;

    // The passes `restartService` makes, each a second after the last, before it gives up.
    static constexpr int restartPasses = 30;

  private:
    SetupMemoryStore memory() const { return SetupMemoryStore(defaults_); }

    std::shared_ptr<HostHomeModel> model_;
    std::shared_ptr<BackgroundServiceManager> serviceManager_;
    std::shared_ptr<HostAgentIntegrationModel> integrationModel_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<AppActivity> appActivity_;
    std::filesystem::path productFolder_;
    std::filesystem::path home_;
};

}  // namespace corvane::host
