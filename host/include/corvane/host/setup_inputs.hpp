// The planner's one input: a snapshot of everything the setup may look at, taken in one pass on
// the main executor with no suspension, so every field tells the same moment. It copies the home
// model's mirror of the service, what only the caller knows (the login item's state, the agent
// integrations, the coordinator's waiting state), a few user defaults and some facts of the
// running system. Later changes of the sources do not reach it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/agent_integration_status.hpp"
#include "corvane/core/connection_phase.hpp"
#include "corvane/host/helper_recovery.hpp"
#include "corvane/host/setup_vocabulary.hpp"
#include "corvane/host/tool_install_hints.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "corvane/service-protocol/snapshot.hpp"

namespace corvane::host {

class HostHomeModel;

// Whether the app is the active application; the app's windowing layer implements it.
class AppActivity {
  public:
    virtual ~AppActivity() = default;
    virtual bool isActive() const = 0;
    // Tells `observer` each change of the active state on the main executor: false when the app
    // stopped being the active one, true when it became it again.
    [[nodiscard]] virtual Published<bool>::Subscription observe(
        std::function<void(const bool&)> observer) = 0;
};

// The app's active state as a value the windowing layer sets (and tests set as a script).
class AppActivityState final : public AppActivity {
  public:
    explicit AppActivityState(bool active = false) : active_(active) {}
    bool isActive() const override { return active_.value(); }
    void setActive(bool active) {
        if (active_.value() != active) active_.set(active);
    }
    Published<bool>::Subscription observe(std::function<void(const bool&)> observer) override {
        return active_.subscribe(std::move(observer));
    }

  private:
    Published<bool> active_;
};

struct SetupInputs {
    using ReadinessItem = service_protocol::HostAccessReadinessItem;

    ServiceRegistration service = ServiceRegistration::notRegistered;
    bool serviceRestarting = false;
    std::optional<std::string> registrationFailure;
    core::ConnectionPhase connection = core::ConnectionPhase::notConfigured;
    std::string statusSummary;
    std::optional<std::string> statusDetail;
    // Empty while the service reports an inert reason.
    std::vector<ReadinessItem> readiness;
    service_protocol::ScreenSharingState screenSharingState =
        service_protocol::ScreenSharingState::disabled;
    bool screenSharingRequested = false;
    std::int64_t screenSharingSourceCount = 0;
    std::optional<std::int64_t> screenSharingDisplayCount;
    std::optional<std::int64_t> screenSharingWindowCount;
    bool screenSharingCatalogStale = false;
    std::string screenSharingDetail;
    service_protocol::MotionEncodingState motionEncodingState =
        service_protocol::MotionEncodingState::checking;
    std::string motionEncodingDetail;
    service_protocol::RemoteInputState remoteInputState =
        service_protocol::RemoteInputState::disabled;
    bool remoteInputRequested = false;
    std::string remoteInputDetail;
    bool terminalAccessRequested = false;
    service_protocol::ClipboardSharingState clipboardSharingState =
        service_protocol::ClipboardSharingState::disabled;
    bool unattendedTerminalsEnabled = false;
    bool integrationsEnabled = false;
    std::vector<SetupIntegrationStatus> integrations;
    // The owner agreed that Codex runs Corvane's hooks without asking.
    bool codexHooksAllowed = false;
    std::vector<service_protocol::AuthorizedClientSnapshot> clients;
    std::optional<std::string> authenticationClockDetail;
    bool isSavingDegraded = false;
    bool isPreparingAccess = false;
    bool setupCompletedBefore = false;
    HelperRecoveryState helperRecovery;
    std::string homeFolderName;
    bool installedInApplications = false;
    std::set<SetupCapability> initialDefaultsApplied;
    std::set<SetupStepID> deferredSteps;
    // Whether a setup run was under way when the app last ended.
    bool sequenceInProgress = false;
    bool appIsActive = false;
    // The endpoint is `ready`, so the client list tells who is connected.
    bool connectedClientsKnown = false;
    std::optional<std::string> hostFailureDetail;
    bool connectingTooLong = false;
    std::optional<std::string> helperInertReason;
    bool isUpdatingHelper = false;
    std::optional<std::int64_t> runningTerminalSessions;
    std::optional<std::int64_t> terminalsFromEarlierHelper;
    std::optional<SetupStepID> waitingFor;
    bool waitReturned = false;
    std::optional<SetupStepID> busyStep;
    TerminalReloadState terminalReload;
    // Only picks a settings pane's name.
    int osMajorVersion = 0;
    // What the agents' install commands depend on.
    AgentInstallFacts agentInstall;

    // What only the caller knows.
    struct Arguments {
        ServiceRegistration service = ServiceRegistration::notRegistered;
        bool serviceRestarting = false;
        std::optional<std::string> registrationFailure;
        bool integrationsEnabled = false;
        std::vector<core::AgentIntegrationStatus> integrations;
        std::optional<SetupStepID> waitingFor;
        bool waitReturned = false;
        std::optional<SetupStepID> busyStep;
        TerminalReloadState terminalReload;
    };

    // Where the snapshot reads what the home model does not hold; each unset source is the
    // running system's.
    struct Sources {
        std::shared_ptr<UserDefaults> defaults;              // the standard domain
        const AppActivity* appActivity = nullptr;            // none: not active
        std::optional<std::filesystem::path> installPrefix;  // programs::installPrefix()
        std::optional<std::filesystem::path> home;           // files::homeFolder()
        std::optional<bool> interruptedAtLaunch;             // SetupMemory::interruptedAtLaunch()
        std::optional<int> osMajorVersion;                   // uname's release
        std::optional<AgentInstallFacts> agentInstall;       // AgentInstallLookup::current()
    };

    // Takes a snapshot; call it on the main executor. The model is only read.
    static SetupInputs take(HostHomeModel& model, Arguments arguments, const Sources& sources);
    static SetupInputs take(HostHomeModel& model, Arguments arguments) {
        return take(model, std::move(arguments), Sources{});
    }

    // The first readiness item with exactly this id.
    const ReadinessItem* item(std::string_view id) const;

    bool operator==(const SetupInputs&) const = default;
};

// The major number of the running kernel's release ("6.1.0-18-amd64" gives 6); 0 when unknown.
int operatingSystemMajorVersion();

}  // namespace corvane::host
