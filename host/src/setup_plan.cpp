// The order of the rows, the passes over them, the predicates that judge a step done, and the
// shared texts.
#include "corvane/host/setup_plan.hpp"

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "corvane/terminal/tool_preparation.hpp"
#include "setup_plan_rules.hpp"

// Rows are written with designated initializers that name only the fields a row sets; the
// others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvane::host {

using namespace setup_rules;
using A = SetupAction::Kind;
using S = SetupStepID;
using terminal::TerminalToolRole;

namespace setup_rules {

bool hasToolItems(const SetupInputs& inputs) {
    return std::any_of(inputs.readiness.begin(), inputs.readiness.end(),
                       [](const Item& item) { return item.id.starts_with("terminal-tool-"); });
}

// The pointers lead into inputs.readiness, so they must not outlive the snapshot or a change to
// that list.
std::vector<const Item*> folderItems(const SetupInputs& inputs) {
    std::vector<const Item*> folders;
    for (const Item& item : inputs.readiness)
        if (item.id.starts_with("folder-")) folders.push_back(&item);
    return folders;
}

// Strips the project prefix and names the home folder "Home": with homeFolderName "user", "Project
// Folder: user" gives "Home" and "Project Folder: work" gives "work". Titles without the prefix
// come back unchanged, and so are never mapped to "Home".
std::string folderDisplayName(const Item& item, const SetupInputs& inputs) {
    constexpr std::string_view projectPrefix = "Project Folder: ";
    if (!item.title.starts_with(projectPrefix)) return item.title;
    std::string rest = item.title.substr(projectPrefix.size());
    return rest == inputs.homeFolderName ? std::string("Home") : rest;
}

bool isStandardFolderName(std::string_view name) {
    return name == "Home" || name == "Desktop" || name == "Documents" || name == "Downloads";
}

// The fields not named here keep their defaults, so such a row has no actions, help or subitems.
SetupStep emptyRow(SetupStepID id, SetupStatus status, std::string summary) {
    return SetupStep{.id = id, .status = status, .summary = std::move(summary)};
}

}  // namespace setup_rules

namespace {

// The rows before their passes: which builders run depends on where the service stands.
//
// Four steps are left out of this system's plan, because each asks for a grant that only the
// original platform has, so on this system the step could never be done and would stay until
// put off with "Not Now": View Screens (screen recording), Mouse and Keyboard (accessibility and
// posting input), Folder Access (Full Disk Access; here the service reads the user's folders as
// any program of theirs does) and Copy and Paste (pasting from other apps). The service offers
// no screens or input, and Settings shows no switch for them; Copy and Paste stays there, since
// it lets the files a phone shares from its clipboard be saved.
std::vector<SetupStep> builtRows(const SetupInputs& in, const SetupPlan::DateFormatter& date) {
    std::vector<SetupStep> rows;
    // Fills in the other planned steps as waiting rows, so the list keeps its length while the
    // service is not up. The service is skipped because its row has already been added by then.
    const auto placeholders = [&rows] {
        for (SetupStepID step : plannedSetupSteps)
            if (step != S::service) rows.push_back(emptyRow(step, SetupStatus::waiting, ""));
    };
    if (!in.installedInApplications) {
        rows.push_back(SetupStep{.id = S::service,
                                 .status = SetupStatus::actionRequired,
                                 .summary = tr("Move Corvane to the Applications folder"),
                                 .actions = {A::moveToApplications}});
        // Until the app is installed no builder runs, not even the service's: moving the app comes
        // before anything else.
        placeholders();
    } else if (helperUp(in)) {
        // These builders judge the service's reports, so they run only while the helper is up. The
        // order here is the order of the rows on screen.
        rows = {serviceStep(in), terminalsStep(in), localNetworkStep(in),
                toolsStep(in),   agentsStep(in),    iPhoneStep(in, date)};
    } else {
        rows.push_back(serviceStep(in));
        placeholders();
    }
    return rows;
}

// The row of the step whose action runs, first match wins; nothing keeps the built row.
std::optional<SetupStep> busyRow(const SetupInputs& in, const SetupStep& built) {
    const SetupStepID busy = built.id;
    // A restart or a missing helper explains the wait better than the step itself, so both are
    // tested before the texts of single steps.
    if (in.serviceRestarting) return emptyRow(busy, SetupStatus::working, tr("Restarting\u2026"));
    if (!helperUp(in)) return emptyRow(busy, SetupStatus::working, tr("Checking access\u2026"));
    if (busy == S::localNetwork) {
        SetupStep row =
            emptyRow(busy, SetupStatus::working, tr("Checking local network access\u2026"));
        row.prompt = tr("If macOS asks, choose Allow. Corvane continues when access is confirmed.");
        return row;
    }
    if (busy == S::tools)
        return SetupStep{.id = busy,
                         .status = SetupStatus::working,
                         .summary = tr("Checking tools\u2026"),
                         .detail = built.detail,
                         .actions = built.actions,
                         .help = built.help,
                         .subitems = built.subitems};
    if (busy == S::agents)
        return emptyRow(busy, SetupStatus::working, tr("Preparing agents\u2026"));
    return std::nullopt;
}

// Formats a time with ICU and returns an empty string on any failure. A null locale or zone
// selects the system's default, and a zone length of -1 stands for a null-terminated id.
std::string formatMoment(std::int64_t unixSeconds, const char* locale, const UChar* zone,
                         std::int32_t zoneLength) {
    UErrorCode status = U_ZERO_ERROR;
    // udat_open takes the time style before the date style, so this is a short time with a medium
    // date.
    UDateFormat* format =
        udat_open(UDAT_SHORT, UDAT_MEDIUM, locale, zone, zoneLength, nullptr, 0, &status);
    if (U_FAILURE(status)) return {};
    UChar buffer[128];
    // ICU counts in milliseconds: 90 seconds become 90000.0. Text longer than the buffer sets an
    // overflow error, which the check below turns into an empty result.
    const std::int32_t length = udat_format(format, static_cast<UDate>(unixSeconds) * 1000.0,
                                            buffer, std::size(buffer), nullptr, &status);
    // Closed before the status check, so that the formatter is released on failure as well.
    udat_close(format);
    if (U_FAILURE(status)) return {};
    // One UTF-16 unit takes at most three bytes in UTF-8, so a full buffer of 128 units needs 384
    // bytes and fits here.
    char text[512];
    std::int32_t textLength = 0;
    u_strToUTF8(text, sizeof(text), &textLength, buffer, length, &status);
    if (U_FAILURE(status)) return {};
    return std::string(text, static_cast<std::size_t>(textLength));
}

}  // namespace

// The variant for display, in the user's locale and time zone; formatDate() takes both explicitly,
// for a result that does not depend on the system.
std::string SetupPlan::lastUsedDate(std::int64_t unixSeconds) {
    return formatMoment(unixSeconds, nullptr, nullptr, -1);
}

std::string SetupPlan::formatDate(std::int64_t unixSeconds, const char* locale,
                                  const std::string& timeZone) {
    // Widens the id one char at a time, which is right because time zone ids such as
    // "Europe/Paris" are ASCII.
    std::u16string zone(timeZone.begin(), timeZone.end());
    return formatMoment(unixSeconds, locale, reinterpret_cast<const UChar*>(zone.data()),
                        static_cast<std::int32_t>(zone.size()));
}

bool SetupPlan::isPlanned(SetupStepID step) {
    return std::find(plannedSetupSteps.begin(), plannedSetupSteps.end(), step) !=
           plannedSetupSteps.end();
}

// Finds where to continue when a step may be left out of this system's plan: the step itself if it
// is planned, otherwise the next planned one in the order of allSetupSteps. Nothing is returned
// when no planned step follows.
std::optional<SetupStepID> SetupPlan::plannedFrom(SetupStepID step) {
    for (auto at = std::find(allSetupSteps.begin(), allSetupSteps.end(), step);
         at != allSetupSteps.end(); ++at)
        if (isPlanned(*at)) return *at;
    return std::nullopt;
}

bool SetupPlan::isOffered(const SetupAction& action) {
    // Buttons that open a pane of the original platform's settings, or that answer one of the
    // grants of the steps left out: this system has nothing for them to do.
    switch (action.kind) {
        case A::openPermissionSettings:
        case A::openLoginItems:
        case A::openPrivacySettings:
        case A::openPasteSettings:
        case A::allowStandardFoldersOnly:
        case A::revealServiceExecutable:
        case A::testScreenSharing:
        case A::useViewOnly:
            return false;
        // A new kind of action is offered unless it is added to the list above.
        default:
            return true;
    }
}

// Builds the rows, then adjusts them in an order that matters. Actions this system lacks go first,
// because that can leave a row with nothing to press; the deferral comes next, since a row that
// only recommends needs no button; then the fallback button is added. The busy row is swapped in
// last, so that none of these passes touches it.
std::vector<SetupStep> SetupPlan::steps(const SetupInputs& in, const DateFormatter& formatDate) {
    std::vector<SetupStep> rows = builtRows(in, formatDate);
    const auto notOffered = [](const SetupAction& action) { return !isOffered(action); };
    for (SetupStep& row : rows) {
        std::erase_if(row.actions, notOffered);
        std::erase_if(row.help, notOffered);
        // The subitem itself stays in the row and only loses its button.
        for (SetupSubitem& item : row.subitems)
            if (item.action && !isOffered(*item.action)) item.action.reset();
        // A deferred optional step that asks for the owner only recommends.
        if (in.deferredSteps.contains(row.id) && isOptionalStep(row.id) &&
            row.status == SetupStatus::actionRequired && in.busyStep != row.id)
            row.status = SetupStatus::recommended;
        // A row that needs the owner always offers something to press.
        if ((row.status == SetupStatus::actionRequired || row.status == SetupStatus::problem) &&
            row.actions.empty() && row.help.empty())
            row.actions = {A::checkAgain};
    }
    // The service is left out because serviceStep() words its own progress.
    if (in.busyStep && *in.busyStep != S::service)
        for (SetupStep& row : rows)
            if (row.id == *in.busyStep)
                if (auto replaced = busyRow(in, row)) row = std::move(*replaced);
    return rows;
}

// The readiness item decides when there is one, even against the sharing state; the state is only
// the fallback.
bool SetupPlan::screenRecordingGranted(const SetupInputs& in) {
    if (const Item* item = in.item("screen-recording")) return item->state == ReadinessState::ready;
    return in.screenSharingState == service_protocol::ScreenSharingState::ready;
}

// Tells a capability the owner switched off from one that setup has not turned on yet. Being off
// is a choice only if its initial default was applied before or setup was completed once: with
// terminalAccessRequested, the applied default and setupCompletedBefore all false, the terminals
// step is still open, not declined.
bool SetupPlan::isOffByChoice(SetupStepID step, const SetupInputs& in) {
    const bool hadItsChance = [&] {
        switch (step) {
            case S::screenRecording:
                return applied(in, SetupCapability::screenSharing);
            case S::accessibility:
                return applied(in, SetupCapability::remoteControl);
            case S::terminals:
                return applied(in, SetupCapability::terminals);
            case S::clipboard:
                return applied(in, SetupCapability::clipboard);
            default:
                return false;
        }
    }() || in.setupCompletedBefore;
    switch (step) {
        case S::screenRecording:
            return !in.screenSharingRequested && hadItsChance;
        case S::accessibility:
            return !in.remoteInputRequested && hadItsChance;
        case S::terminals:
            return !in.terminalAccessRequested && hadItsChance;
        case S::clipboard:
            return in.clipboardSharingState == service_protocol::ClipboardSharingState::disabled &&
                   hadItsChance;
        // The other steps have no switch of this sort, so they are never off by choice, even after
        // a completed setup.
        default:
            return false;
    }
}

// Judges two parts separately. Posting falls back to the remote input state when its item is
// missing, while a missing menus item counts as done, so a service that does not report it cannot
// block the step.
SetupPlan::ControlProgress SetupPlan::controlProgress(const SetupInputs& in) {
    ControlProgress progress;
    progress.posting = in.item("event-posting")
                           ? itemReady(in, "event-posting")
                           : in.remoteInputState == service_protocol::RemoteInputState::ready;
    progress.menus = in.item("application-menus") ? itemReady(in, "application-menus") : true;
    return progress;
}

// A connected client proves that the local network works, even if its item is missing or not ready
// yet.
bool SetupPlan::localNetworkReady(const SetupInputs& in) {
    return itemReady(in, "local-network") || anyClientConnected(in);
}

// Needs each reported standard folder to be ready and at least one of them to be other than Home.
// Home alone gives false; Home and Documents, both ready, give true; adding a Desktop that is not
// ready gives false again. Other project folders are ignored.
bool SetupPlan::standardFoldersReady(const SetupInputs& in) {
    bool namedFolder = false;
    for (const Item* item : folderItems(in)) {
        const std::string name = folderDisplayName(*item, in);
        if (!isStandardFolderName(name)) continue;
        if (item->state != ReadinessState::ready) return false;
        if (name != "Home") namedFolder = true;
    }
    return namedFolder;
}

namespace {
bool toolReady(const SetupInputs& in, TerminalToolRole role) {
    // A tool that is not reported counts as not ready.
    const Item* item = toolItem(in, role);
    return item && item->state == ReadinessState::ready;
}
}  // namespace

// One of the two agents is enough; agentsSetUp() later skips the one that is missing.
bool SetupPlan::providerReady(const SetupInputs& in) {
    return toolReady(in, TerminalToolRole::codex) || toolReady(in, TerminalToolRole::claude);
}

// Checks only the agents whose tool is ready, and each of those needs its integration installed.
// With neither tool ready the loop skips both and the answer is true, so isSatisfied() asks
// providerReady() first.
bool SetupPlan::agentsSetUp(const SetupInputs& in) {
    if (!in.unattendedTerminalsEnabled) return false;
    for (TerminalToolRole role : {TerminalToolRole::codex, TerminalToolRole::claude}) {
        if (!toolReady(in, role)) continue;
        const SetupIntegrationStatus* integration = integrationOf(in, role);
        // "Needs session reload" counts as installed: the integration is in place, and only
        // running sessions have yet to pick it up.
        if (!integration ||
            (integration->state != "Installed" && integration->state != "Needs session reload"))
            return false;
    }
    return true;
}

bool SetupPlan::codexReady(const SetupInputs& in) {
    return toolReady(in, TerminalToolRole::codex);
}

// Decides how far the owner's agreement to the Codex hooks has come. The tests run from the
// outside in: no usable Codex, hooks already installed, no Codex integration to attach them to, no
// agreement yet, and finally agreed but not installed. Any other hook state, or no report at all
// after the agreement, reads as notAsked.
SetupPlan::CodexHookTrust SetupPlan::codexHookTrust(const SetupInputs& in) {
    if (!in.integrationsEnabled || !codexReady(in)) return CodexHookTrust::notAsked;
    const SetupIntegrationStatus* hooks = nullptr;
    for (const SetupIntegrationStatus& integration : in.integrations)
        if (integration.provider == "codex-hooks") hooks = &integration;
    // Installed hooks count as trusted before codexHooksAllowed is read, so hooks set up by other
    // means do not bring the question back.
    if (hooks && hooks->state == "Installed") return CodexHookTrust::trusted;
    const SetupIntegrationStatus* codex = integrationOf(in, TerminalToolRole::codex);
    if (!codex || (codex->state != "Installed" && codex->state != "Needs session reload"))
        return CodexHookTrust::notAsked;
    if (!in.codexHooksAllowed) return CodexHookTrust::awaitingAgreement;
    if (hooks && hooks->state == "Not installed") return CodexHookTrust::needsReview;
    return CodexHookTrust::notAsked;
}

bool SetupPlan::hasIntegrationConflict(const SetupInputs& in) {
    return std::any_of(in.integrations.begin(), in.integrations.end(),
                       [](const SetupIntegrationStatus& i) { return i.state == "Conflict"; });
}

// Allows a restart without asking only when it is known to disturb nobody. An unknown count of
// terminals or a client list that may be out of date refuses it, just as a running terminal or a
// connected client does.
bool SetupPlan::automaticRestartAllowed(const SetupInputs& in) {
    return in.connectedClientsKnown && !anyClientConnected(in) && in.runningTerminalSessions &&
           *in.runningTerminalSessions == 0;
}

// Judges whether a step needs nothing more from the owner. A capability that is off still counts
// as done once its default was applied or setup was completed before, so a deliberate "off" does
// not bring the step back; one that is on must have its access confirmed.
bool SetupPlan::isSatisfied(SetupStepID step, const SetupInputs& in) {
    switch (step) {
        case S::service:
        // These two are not judged here; they never hold up a caller that asks for unfinished
        // steps.
        case S::iPhone:
            return true;
        case S::screenRecording:
            if (!in.screenSharingRequested)
                return applied(in, SetupCapability::screenSharing) || in.setupCompletedBefore;
            // The grant alone does not suffice: the sharing state must not ask for permission, no
            // pending apply step may remain, and a capture test must have passed if one is
            // reported.
            return screenRecordingGranted(in) &&
                   in.screenSharingState !=
                       service_protocol::ScreenSharingState::permissionRequired &&
                   !itemIs(in, "screen-recording-apply", ReadinessState::actionRequired) &&
                   (!in.item("screen-capture-test") || itemReady(in, "screen-capture-test"));
        case S::accessibility: {
            if (!in.remoteInputRequested)
                return applied(in, SetupCapability::remoteControl) || in.setupCompletedBefore;
            const ControlProgress progress = controlProgress(in);
            return progress.posting && progress.menus;
        }
        case S::terminals:
            return in.terminalAccessRequested || applied(in, SetupCapability::terminals) ||
                   in.setupCompletedBefore;
        case S::localNetwork:
            return localNetworkReady(in);
        case S::files:
            return itemReady(in, "full-disk-access") || standardFoldersReady(in);
        case S::clipboard:
            if (in.clipboardSharingState == service_protocol::ClipboardSharingState::disabled)
                return applied(in, SetupCapability::clipboard) || in.setupCompletedBefore;
            return itemReady(in, "clipboard");
        case S::tools:
            // Only tmux is required. A missing Codex or Claude leaves the tools step done and is
            // handled by the agents step.
            return toolReady(in, TerminalToolRole::tmux);
        case S::agents:
            // With no agent tool ready, or with integrations switched off, there is nothing to set
            // up, so the step does not block.
            if (!providerReady(in) || !in.integrationsEnabled) return true;
            // Either the applied default or finished integrations will do, but a conflict or an
            // unanswered question about the Codex hooks keeps the step open. needsReview does not.
            return (applied(in, SetupCapability::agents) || agentsSetUp(in)) &&
                   !hasIntegrationConflict(in) &&
                   codexHookTrust(in) != CodexHookTrust::awaitingAgreement;
    }
    return false;
}

std::string SetupPlan::startingSummary() {
    return tr("Starting Corvane\u2026");
}
std::string SetupPlan::updatingSummary() {
    return tr("Updating Corvane\u2026");
}
std::string SetupPlan::updatingDetail() {
    return tr("Remote access is back in a moment.");
}
std::string SetupPlan::helperFailureSummary() {
    return tr("Corvane can't run in the background");
}
std::string SetupPlan::reinstallHint() {
    return tr("If this keeps happening, reinstall Corvane from the download.");
}
std::string SetupPlan::permissionNotConfirmedHint() {
    return tr(
        "Corvane has not confirmed access yet. Check the permission in this computer's settings.");
}
std::string SetupPlan::reloadingTerminalsBanner() {
    return tr("Reloading terminals\u2026");
}
std::string SetupPlan::reloadConfirmationMessage() {
    return tr(
        "Their agents restart and resume their conversations; whatever they are doing right "
        "now is interrupted. Shell terminals are not reloaded.");
}
std::string SetupPlan::reloadConfirmationTitle(std::int64_t terminals) {
    return terminals == 1 ? tr("Reload 1 terminal?") : tr("Reload %lld terminals?", {terminals});
}
std::string SetupPlan::terminalsRemainBanner(std::int64_t terminals) {
    return terminals == 1
               ? tr("1 terminal still needs attention: reload or end it from your iPhone")
               : tr("%lld terminals still need attention: reload or end them from your iPhone",
                    {terminals});
}
std::string SetupPlan::terminalsLostAccessBanner(std::int64_t terminals) {
    return terminals == 1
               ? tr("1 terminal lost folder access when the helper restarted")
               : tr("%lld terminals lost folder access when the helper restarted", {terminals});
}

// Says what putting the step off means. Steps tied to a switch name what stays off, while the
// others only say that the step is skipped.
std::string SetupPlan::notNowHint(SetupStepID step) {
    const auto leaves = [](SetupCapability capability) {
        return tr("Leaves %@ off. Turn it on later here or in Settings.", {noun(capability)});
    };
    switch (step) {
        case S::screenRecording:
            return leaves(SetupCapability::screenSharing);
        case S::accessibility:
            return leaves(SetupCapability::remoteControl);
        case S::clipboard:
            return leaves(SetupCapability::clipboard);
        case S::terminals:
            return tr("Leaves Terminals and Files off. Turn them on later here or in Settings.");
        case S::files:
            return tr(
                "Skips this step. Protected folders may still need your answer on this "
                "computer later.");
        case S::agents:
            return tr(
                "Skips this step. Nothing is installed or changed for Codex and Claude "
                "until you set them up here.");
        case S::service:
        case S::localNetwork:
        case S::tools:
        case S::iPhone:
            return tr("Skips this step. You can set it up later from this list.");
    }
    return {};
}

// Joins with commas and a final "and": one item comes back as it is, two give "A and B", three
// give "A, B and C". The loop stops before the last item, which follows the "and".
std::string SetupPlan::naturalList(const std::vector<std::string>& items) {
    if (items.empty()) return {};
    if (items.size() == 1) return items.front();
    std::string text;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += items[i];
    }
    return text + tr(" and ") + items.back();
}

// Explains what a restart interrupts. restarting chooses between a sentence that names the restart
// and one that starts with "This", for use after text that already mentions it. An unknown number
// of terminals is treated as 0, so only the disconnected iPhone is mentioned.
std::string SetupPlan::restartConsequence(const SetupInputs& in, bool restarting) {
    const std::int64_t running = in.runningTerminalSessions.value_or(0);
    if (running <= 0)
        return restarting ? tr("Restarting briefly disconnects any connected iPhone.")
                          : tr("This briefly disconnects any connected iPhone.");
    if (running == 1)
        return restarting ? tr("Restarting briefly disconnects any connected iPhone, and the "
                               "running terminal loses this Mac's folder access until it is "
                               "reloaded.")
                          : tr("This briefly disconnects any connected iPhone, and the running "
                               "terminal loses this Mac's folder access until it is reloaded.");
    return restarting ? tr("Restarting briefly disconnects any connected iPhone, and the %lld "
                           "running terminals lose this Mac's folder access until they are "
                           "reloaded.",
                           {running})
                      : tr("This briefly disconnects any connected iPhone, and the %lld running "
                           "terminals lose this Mac's folder access until they are reloaded.",
                           {running});
}

std::string SetupPlan::displayCount(std::int64_t displays) {
    return displays == 1 ? tr("1 display") : tr("%lld displays", {displays});
}
std::string SetupPlan::windowCount(std::int64_t windows) {
    return windows == 1 ? tr("1 window") : tr("%lld windows", {windows});
}
std::string SetupPlan::controlPaneName(int osMajorVersion) {
    return osMajorVersion < 27 ? tr("Accessibility") : tr("Device Control and Data Access");
}

// With namingIPhones false the bare numbers serve any count, as in "1 authorized · 0 connected".
// Otherwise a single client gets its own singular text, which takes only the connected count as an
// argument.
std::string SetupPlan::clientsSummary(const SetupInputs& in, bool namingIPhones) {
    const std::int64_t clients = static_cast<std::int64_t>(in.clients.size());
    const std::int64_t connected = std::count_if(in.clients.begin(), in.clients.end(),
                                                 [](const auto& c) { return c.connected; });
    if (!namingIPhones) return tr("%lld authorized \u00b7 %lld connected", {clients, connected});
    if (clients == 1) return tr("1 iPhone authorized \u00b7 %lld connected", {connected});
    return tr("%lld iPhones authorized \u00b7 %lld connected", {clients, connected});
}

}  // namespace corvane::host

#pragma GCC diagnostic pop
