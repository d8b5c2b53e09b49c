// The words the guided setup and the home model share: the ten setup steps, their states, the
// features the first run switches on, the service's registration, how far a setup run has got,
// every button of the setup window, and the rows and headline the planner builds.
//
// Every text is looked up through `localized` with its English text as key; nothing is cached.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

// The features the first setup run switches on by default and the owner can decline.
enum class SetupCapability { screenSharing, remoteControl, terminals, clipboard, agents };

inline constexpr std::array allSetupCapabilities{
    SetupCapability::screenSharing, SetupCapability::remoteControl, SetupCapability::terminals,
    SetupCapability::clipboard, SetupCapability::agents};

// The case name, as stored.
constexpr std::string_view rawValue(SetupCapability capability) {
    constexpr std::array<std::string_view, 5> names{"screenSharing", "remoteControl", "terminals",
                                                    "clipboard", "agents"};
    return names[static_cast<std::size_t>(capability)];
}

constexpr std::optional<SetupCapability> setupCapabilityFromRawValue(std::string_view raw) {
    for (SetupCapability capability : allSetupCapabilities)
        if (rawValue(capability) == raw) return capability;
    return std::nullopt;
}

// The feature's name in texts ("View Screens").
std::string noun(SetupCapability capability);

// The setup steps, in the order the setup presents them.
enum class SetupStepID {
    service,
    screenRecording,
    accessibility,
    terminals,
    localNetwork,
    files,
    clipboard,
    tools,
    agents,
    iPhone
};

inline constexpr std::array allSetupSteps{SetupStepID::service,       SetupStepID::screenRecording,
                                          SetupStepID::accessibility, SetupStepID::terminals,
                                          SetupStepID::localNetwork,  SetupStepID::files,
                                          SetupStepID::clipboard,     SetupStepID::tools,
                                          SetupStepID::agents,        SetupStepID::iPhone};

// The case name, as stored; also the step's id.
constexpr std::string_view rawValue(SetupStepID step) {
    constexpr std::array<std::string_view, 10> names{
        "service", "screenRecording", "accessibility", "terminals", "localNetwork",
        "files",   "clipboard",       "tools",         "agents",    "iPhone"};
    return names[static_cast<std::size_t>(step)];
}

// Exact and case-sensitive.
constexpr std::optional<SetupStepID> setupStepFromRawValue(std::string_view raw) {
    for (SetupStepID step : allSetupSteps)
        if (rawValue(step) == raw) return step;
    return std::nullopt;
}

std::string title(SetupStepID step);
std::string explanation(SetupStepID step);
// Whether the owner may put the step off ("Not Now"): every step but `service` and `iPhone`.
constexpr bool canDefer(SetupStepID step) {
    return step != SetupStepID::service && step != SetupStepID::iPhone;
}

// The state of a step or of a sub-item.
enum class SetupStatus {
    complete,
    actionRequired,
    problem,
    working,
    waiting,
    waitingForUser,
    off,
    recommended,
    unknown
};

inline constexpr std::array allSetupStatuses{
    SetupStatus::complete, SetupStatus::actionRequired, SetupStatus::problem,
    SetupStatus::working,  SetupStatus::waiting,        SetupStatus::waitingForUser,
    SetupStatus::off,      SetupStatus::recommended,    SetupStatus::unknown};

// The short label the setup window shows ("Needs You").
std::string label(SetupStatus status);

// The background service's registration as the setup sees it.
enum class ServiceRegistration { notRegistered, enabled, requiresApproval, unavailable };

// Where the coordinator's setup run stands.
struct SetupPhase {
    enum class Kind { running, needsUser, waitingForUser, stopped, idle, finished };
    Kind kind = Kind::idle;
    std::optional<SetupStepID> step;  // for the first four kinds

    static SetupPhase running(SetupStepID s) { return {Kind::running, s}; }
    static SetupPhase needsUser(SetupStepID s) { return {Kind::needsUser, s}; }
    static SetupPhase waitingForUser(SetupStepID s) { return {Kind::waitingForUser, s}; }
    static SetupPhase stopped(SetupStepID s) { return {Kind::stopped, s}; }
    static SetupPhase idle() { return {Kind::idle, std::nullopt}; }
    static SetupPhase finished() { return {Kind::finished, std::nullopt}; }
    bool operator==(const SetupPhase&) const = default;
};

// Every button and link of the setup window.
struct SetupAction {
    enum class Kind {
        // Carrying a step.
        chooseStep,
        fixStep,
        applyChanges,
        allow,
        openPermissionSettings,
        // Carrying a command, and a URL.
        copyInstallCommand,
        openURL,
        setUpEverything,
        tryStartAgain,
        continueSetup,
        stopSetup,
        moveToApplications,
        turnOnService,
        openLoginItems,
        retryConnection,
        restartService,
        reviewSetup,
        resetSignInHistory,
        prepareIdentity,
        recheckFolders,
        checkAgain,
        reloadTerminals,
        useViewOnly,
        skipStep,
        allowStandardFoldersOnly,
        openPrivacySettings,
        openPasteSettings,
        probeLocalNetwork,
        testScreenSharing,
        revealService,
        revealServiceExecutable,
        refreshIntegrations,
        addFolder,
        addIPhone,
        turnOnScreenSharing,
        turnOnRemoteControl,
        turnOnTerminals,
        turnOnClipboard,
        turnOnIntegrations,
        turnOnUnattended,
    };

    Kind kind = Kind::checkAgain;
    std::optional<SetupStepID> step;  // for the five step-carrying kinds
    std::string text;                 // the command of copyInstallCommand, the URL of openURL
    std::string tool;                 // the tool copyInstallCommand installs, as its title names it

    // A plain action (one that carries nothing); implicit, so lists of actions can name kinds.
    SetupAction(Kind plain) : kind(plain) {}

    static SetupAction chooseStep(SetupStepID s) { return {Kind::chooseStep, s}; }
    static SetupAction fixStep(SetupStepID s) { return {Kind::fixStep, s}; }
    static SetupAction applyChanges(SetupStepID s) { return {Kind::applyChanges, s}; }
    static SetupAction allow(SetupStepID s) { return {Kind::allow, s}; }
    static SetupAction openPermissionSettings(SetupStepID s) {
        return {Kind::openPermissionSettings, s};
    }
    static SetupAction copyInstallCommand(std::string command, std::string tool) {
        SetupAction action(Kind::copyInstallCommand, std::move(command));
        action.tool = std::move(tool);
        return action;
    }
    static SetupAction openURL(std::string url) { return {Kind::openURL, std::move(url)}; }

    std::string title() const;
    // "openURL:" + URL, "copyInstallCommand:" + command, else the case name with the step in
    // parentheses for the step-carrying kinds: "chooseStep(files)".
    std::string id() const;
    bool operator==(const SetupAction&) const = default;

  private:
    SetupAction(Kind k, SetupStepID s) : kind(k), step(s) {}
    SetupAction(Kind k, std::string t) : kind(k), text(std::move(t)) {}
};

// The case name.
std::string_view kindName(SetupAction::Kind kind);

struct SetupSubitem {
    std::string id;
    std::string title;
    SetupStatus status = SetupStatus::unknown;
    std::optional<std::string> detail;
    std::optional<SetupAction> action;
    bool operator==(const SetupSubitem&) const = default;
};

// One row of the setup list.
struct SetupStep {
    SetupStepID id = SetupStepID::service;
    SetupStatus status = SetupStatus::waiting;
    std::string summary;
    std::optional<std::string> detail;
    std::vector<SetupAction> actions;
    std::vector<SetupAction> help;
    std::vector<SetupSubitem> subitems;
    std::optional<std::string> prompt;
    // The row offers the app as a drag source for a permission list.
    bool showsPermissionDragSource = false;
    // The summary only names the action its button offers.
    bool summaryNamesOnlyTheAction = false;
    bool operator==(const SetupStep&) const = default;
};

// Which screen the setup window shows.
enum class SetupFace { welcome, setup, ready };

// The headline of the setup window.
struct SetupSummary {
    enum class Tone { setup, working, problem, attention, readyForIPhone, neutral, ready };

    SetupFace face = SetupFace::setup;
    std::string headline;
    std::optional<std::string> banner;
    Tone tone = Tone::setup;
    std::string systemImage;
    std::string title;
    std::string detail;
    std::optional<SetupAction> primary;
    std::optional<SetupAction> secondary;
    std::int64_t remaining = 0;
    std::int64_t recommended = 0;
    std::int64_t completed = 0;
    std::int64_t total = 0;
    bool bannerIsWorking = false;
    std::optional<std::string> secondaryHint;
    bool operator==(const SetupSummary&) const = default;
};

// The last failed action of a step.
struct SetupStepError {
    SetupStepID step = SetupStepID::service;
    std::string message;
    bool operator==(const SetupStepError&) const = default;
};

// One agent integration as the agents step shows it.
struct SetupIntegrationStatus {
    std::string provider;
    std::string state;
    std::string detail;
    bool operator==(const SetupIntegrationStatus&) const = default;
};

// Progress of reloading the terminals an earlier service left behind.
struct TerminalReloadState {
    enum class Kind { idle, reloading, finished, failed };
    Kind kind = Kind::idle;
    std::int64_t terminals = 0;  // `finished`: still left; `failed`: still left
    std::string message;         // `failed`: why

    static TerminalReloadState idle() { return {}; }
    static TerminalReloadState reloading() { return {Kind::reloading, 0, {}}; }
    static TerminalReloadState finished(std::int64_t remaining) {
        return {Kind::finished, remaining, {}};
    }
    static TerminalReloadState failed(std::string message, std::int64_t terminals) {
        return {Kind::failed, terminals, std::move(message)};
    }
    bool operator==(const TerminalReloadState&) const = default;
};

// Readable test failures.
std::ostream& operator<<(std::ostream& out, SetupStepID step);
std::ostream& operator<<(std::ostream& out, SetupStatus status);
std::ostream& operator<<(std::ostream& out, const SetupAction& action);

}  // namespace corvane::host
