/*
 * Copies the host's state into one plain value, which the setup plan's rules judge instead of the
 * live model. take() reads the model's published values, the stored setup memory and the caller's
 * arguments in a single call that never suspends, and fills each source the caller left out from
 * the running system. Items are looked up by id afterwards, because their titles are reworded on
 * the way in.
 */
#include "corvane/host/setup_inputs.hpp"

#include <sys/utsname.h>

#include <charconv>

#include "corvane/host/adoption.hpp"
#include "corvane/host/host_home_model.hpp"
#include "corvane/host/host_words.hpp"
#include "corvane/host/setup_memory.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::host {

// Reads the leading digits of the kernel release: "6.8.0-45-generic" gives 6, since from_chars
// stops at the first character that is not a digit. The result is 0 when uname fails or the
// release does not start with a number.
int operatingSystemMajorVersion() {
    struct utsname name {};
    if (::uname(&name) != 0) return 0;
    const std::string_view release(name.release);
    int major = 0;
    std::from_chars(release.data(), release.data() + release.size(), major);
    return major;
}

// Takes the arguments by value so that their strings can be moved into the snapshot. The sources
// are optional overrides, which lets a caller fix the folders, the system version or the launch
// flag.
SetupInputs SetupInputs::take(HostHomeModel& model, Arguments arguments, const Sources& sources) {
    // If the expression yields a temporary, binding it to a const reference keeps it alive to the
    // end of the function.
    const auto& defaults = sources.defaults ? sources.defaults : UserDefaults::standard();
    const SetupMemoryStore memory(defaults);
    const std::filesystem::path home = sources.home ? *sources.home : files::homeFolder();
    const std::filesystem::path prefix =
        sources.installPrefix ? *sources.installPrefix : programs::installPrefix();

    SetupInputs inputs;
    inputs.service = arguments.service;
    inputs.serviceRestarting = arguments.serviceRestarting;
    inputs.registrationFailure = std::move(arguments.registrationFailure);
    const core::EndpointStatus& status = model.status.value();
    inputs.connection = status.phase;
    inputs.statusSummary = status.summary;
    inputs.statusDetail = status.detail;
    // With an inert helper the list stays empty, so its last reports are not taken for current
    // ones. item() then finds nothing, and rules that need a ready item fail.
    if (!model.helperInertReason.value()) inputs.readiness = model.accessReadiness.value();
    // The service words its reports for phones too; the window says them in this system's words.
    for (ReadinessItem& item : inputs.readiness) {
        // Only the snapshot's copy is reworded. folderDisplayName() later matches on this title,
        // so the wording and the prefix it expects have to agree.
        item.title = std::string(hostWording(item.title));
        item.detail = std::string(hostWording(item.detail));
    }
    inputs.screenSharingState = model.screenSharingState.value();
    inputs.screenSharingRequested = model.screenSharingRequested.value();
    inputs.screenSharingSourceCount = model.screenSharingSourceCount.value();
    inputs.screenSharingDisplayCount = model.screenSharingDisplayCount.value();
    inputs.screenSharingWindowCount = model.screenSharingWindowCount.value();
    inputs.screenSharingCatalogStale = model.screenSharingCatalogStale.value();
    inputs.screenSharingDetail = model.screenSharingDetail.value();
    inputs.motionEncodingState = model.motionEncodingState.value();
    inputs.motionEncodingDetail = model.motionEncodingDetail.value();
    inputs.remoteInputState = model.remoteInputState.value();
    inputs.remoteInputRequested = model.remoteInputRequested.value();
    inputs.remoteInputDetail = model.remoteInputDetail.value();
    inputs.terminalAccessRequested = model.terminalAccessRequested.value();
    inputs.clipboardSharingState = model.clipboardSharingState.value();
    inputs.unattendedTerminalsEnabled = model.unattendedTerminalsEnabled.value();
    inputs.integrationsEnabled = arguments.integrationsEnabled;
    for (core::AgentIntegrationStatus& integration : arguments.integrations)
        inputs.integrations.push_back({std::move(integration.provider),
                                       std::move(integration.state),
                                       std::move(integration.detail)});
    inputs.codexHooksAllowed = memory.codexHooksAllowed();
    inputs.clients = model.clients.value();
    inputs.authenticationClockDetail = service_protocol::ServiceSnapshot::authenticationClockDetail(
        model.authenticationClockIssue.value());
    inputs.isSavingDegraded = model.isSavingDegraded.value();
    inputs.isPreparingAccess = model.isPreparingAccess.value();
    inputs.setupCompletedBefore = defaults->boolean(setup_keys::completedOnce).value_or(false);
    inputs.helperRecovery = model.helperRecovery().state().value();
    // A trailing slash leaves the last path component empty, so one level is stripped:
    // "/home/user/" becomes "/home/user" and gives "user". For "/" the name stays empty.
    std::filesystem::path homeName = home.lexically_normal();
    if (homeName.filename().empty()) homeName = homeName.parent_path();
    inputs.homeFolderName = homeName.filename().string();
    // An empty prefix means no known install folder, and counts as not installed without asking
    // isInstalled().
    inputs.installedInApplications = !prefix.empty() && isInstalled(prefix, home);
    inputs.initialDefaultsApplied = memory.initialDefaultsApplied();
    inputs.deferredSteps = memory.deferredSteps();
    // Describes how the previous run ended rather than whether a sequence runs now, unless the
    // caller overrides it.
    inputs.sequenceInProgress = sources.interruptedAtLaunch ? *sources.interruptedAtLaunch
                                                            : SetupMemory::interruptedAtLaunch();
    inputs.appIsActive = sources.appActivity && sources.appActivity->isActive();
    // The client list counts as current only while the connection is ready;
    // automaticRestartAllowed() refuses to act without this.
    inputs.connectedClientsKnown = status.phase == core::ConnectionPhase::ready;
    inputs.hostFailureDetail = model.hostFailureDetail.value();
    inputs.connectingTooLong = model.connectingTooLong.value();
    inputs.helperInertReason = model.helperInertReason.value();
    inputs.isUpdatingHelper = model.helperUpdate().isUpdating().value();
    inputs.runningTerminalSessions = model.runningTerminalSessions.value();
    inputs.terminalsFromEarlierHelper = model.terminalsFromEarlierHelper.value();
    inputs.waitingFor = arguments.waitingFor;
    inputs.waitReturned = arguments.waitReturned;
    inputs.busyStep = arguments.busyStep;
    inputs.terminalReload = std::move(arguments.terminalReload);
    inputs.osMajorVersion =
        sources.osMajorVersion ? *sources.osMajorVersion : operatingSystemMajorVersion();
    inputs.agentInstall =
        sources.agentInstall ? *sources.agentInstall : AgentInstallLookup::current();
    return inputs;
}

// Returns the first item with this id, or null. The pointer leads into readiness, so it is valid
// only while this snapshot lives and the list is unchanged.
const SetupInputs::ReadinessItem* SetupInputs::item(std::string_view id) const {
    for (const ReadinessItem& candidate : readiness)
        if (candidate.id == id) return &candidate;
    return nullptr;
}

}  // namespace corvane::host
