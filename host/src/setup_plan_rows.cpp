// The row builders: one table per step, its lines in order, the first match wins.
#include <algorithm>

#include "corvane/host/helper_recovery.hpp"
#include "corvane/host/host_words.hpp"
#include "corvane/terminal/tool_preparation.hpp"
#include "setup_plan_rules.hpp"

// Rows are written with designated initializers that name only the fields a row sets; the
// others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvane::host::setup_rules {

using A = SetupAction::Kind;
using S = SetupStepID;
using St = SetupStatus;
using core::ConnectionPhase;
using service_protocol::ClipboardSharingState;
using service_protocol::MotionEncodingState;
using service_protocol::RemoteInputState;
using service_protocol::ScreenSharingState;
using terminal::TerminalToolRole;
using Recovery = HelperRecoveryState::Kind;

namespace {

bool registered(const SetupInputs& in) {
    return in.service == ServiceRegistration::enabled;
}
bool answering(const SetupInputs& in) {
    return in.connection == ConnectionPhase::ready || in.connection == ConnectionPhase::connected;
}
bool recoveryRestarts(const SetupInputs& in) {
    return in.helperRecovery.kind == Recovery::restarting ||
           in.helperRecovery.kind == Recovery::refreshingRegistration;
}
const Item* identityNeedingPreparation(const SetupInputs& in) {
    const Item* item = in.item("service-identity");
    return item && (item->state == ReadinessState::actionRequired ||
                    item->state == ReadinessState::unavailable)
               ? item
               : nullptr;
}

SetupStep working(const SetupInputs&, std::string summary) {
    return emptyRow(S::service, St::working, std::move(summary));
}

}  // namespace

SetupStep serviceStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 19> table{{
        {[](const SetupInputs& in) {
             return in.service == ServiceRegistration::notRegistered && !in.registrationFailure;
         },
         [](const SetupInputs&) {
             return SetupStep{.id = S::service,
                              .status = St::actionRequired,
                              .summary = tr("Not started"),
                              .actions = {A::turnOnService},
                              .summaryNamesOnlyTheAction = true};
         }},
        {[](const SetupInputs& in) { return in.service == ServiceRegistration::notRegistered; },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = tr("Corvane could not start in the background"),
                              .detail = in.registrationFailure,
                              .actions = {A::tryStartAgain}};
         }},
        {[](const SetupInputs& in) { return in.service == ServiceRegistration::requiresApproval; },
         [](const SetupInputs&) {
             return SetupStep{.id = S::service,
                              .status = St::actionRequired,
                              .summary = tr("Allow Corvane to run in the background"),
                              .detail = tr("macOS asks you to allow this once."),
                              .actions = {A::openLoginItems},
                              .summaryNamesOnlyTheAction = true};
         }},
        {[](const SetupInputs& in) { return in.service == ServiceRegistration::unavailable; },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = tr("Corvane could not start in the background"),
                              .detail = in.registrationFailure,
                              .actions = {A::tryStartAgain}};
         }},
        // The service is enabled from here on.
        {[](const SetupInputs& in) { return registered(in) && in.isUpdatingHelper; },
         [](const SetupInputs& in) { return working(in, SetupPlan::updatingSummary()); }},
        {[](const SetupInputs& in) {
             return in.serviceRestarting && in.connection == ConnectionPhase::unavailable;
         },
         [](const SetupInputs& in) { return working(in, SetupPlan::startingSummary()); }},
        {[](const SetupInputs& in) { return in.serviceRestarting; },
         [](const SetupInputs& in) { return working(in, tr("Restarting\u2026")); }},
        {[](const SetupInputs& in) { return !answering(in) && recoveryRestarts(in); },
         [](const SetupInputs& in) { return working(in, SetupPlan::startingSummary()); }},
        {[](const SetupInputs& in) {
             return in.connection == ConnectionPhase::unavailable &&
                    in.helperRecovery.kind == Recovery::failed &&
                    in.helperRecovery.text == HelperRecovery::reregistrationFailure;
         },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = SetupPlan::helperFailureSummary(),
                              .detail = std::string(hostWording(in.helperRecovery.text)),
                              .actions = {A::retryConnection},
                              .help = {A::openLoginItems}};
         }},
        {[](const SetupInputs& in) {
             return in.connection == ConnectionPhase::unavailable &&
                    in.helperRecovery.kind == Recovery::failed;
         },
         [](const SetupInputs&) {
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = SetupPlan::helperFailureSummary(),
                              .detail = SetupPlan::reinstallHint(),
                              .actions = {A::retryConnection}};
         }},
        {[](const SetupInputs& in) { return in.helperInertReason == "appRemoved"; },
         [](const SetupInputs&) {
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = SetupPlan::helperFailureSummary(),
                              .detail = SetupPlan::reinstallHint(),
                              .actions = {A::retryConnection}};
         }},
        {[](const SetupInputs& in) { return in.connection == ConnectionPhase::unavailable; },
         [](const SetupInputs& in) { return working(in, SetupPlan::startingSummary()); }},
        {[](const SetupInputs& in) { return answering(in) && in.hostFailureDetail.has_value(); },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = tr("Corvane could not start remote access"),
                              .detail = in.hostFailureDetail,
                              .actions = {A::retryConnection}};
         }},
        {[](const SetupInputs& in) {
             return answering(in) && in.authenticationClockDetail.has_value();
         },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = tr("Sign-in history does not match this Mac's clock"),
                              .detail = in.authenticationClockDetail,
                              .actions = {A::resetSignInHistory}};
         }},
        {[](const SetupInputs& in) { return answering(in) && in.isSavingDegraded; },
         [](const SetupInputs&) {
             return emptyRow(S::service, St::actionRequired,
                             tr("Saving changes fails; Corvane keeps retrying"));
         }},
        {[](const SetupInputs& in) { return answering(in); },
         [](const SetupInputs&) { return emptyRow(S::service, St::complete, tr("Running")); }},
        // Not configured, locked or connecting from here on.
        {[](const SetupInputs& in) {
             return !in.helperInertReason && identityNeedingPreparation(in) != nullptr;
         },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::service,
                              .status = St::actionRequired,
                              .summary = tr("Prepare a secure connection"),
                              .detail = identityNeedingPreparation(in)->detail,
                              .actions = {A::prepareIdentity}};
         }},
        {[](const SetupInputs& in) { return in.connectingTooLong; },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = tr("Corvane did not finish starting"),
                              .detail = in.statusDetail,
                              .actions = {A::retryConnection}};
         }},
        {otherwise,
         [](const SetupInputs& in) { return working(in, SetupPlan::startingSummary()); }},
    }};
    return firstMatch(table, inputs);
}

namespace {

std::string clientDetail(const service_protocol::AuthorizedClientSnapshot& client,
                         const SetupPlan::DateFormatter& formatDate) {
    if (client.connected)
        return client.selectedSourceTitle ? tr("Viewing %@", {*client.selectedSourceTitle})
                                          : tr("Connected");
    if (client.lastSeenUnix > 0) return tr("Last used %@", {formatDate(client.lastSeenUnix)});
    return tr("Not connected yet");
}

std::string iPhoneSummary(const SetupInputs& in) {
    if (!in.screenSharingDisplayCount && !in.screenSharingWindowCount)
        return SetupPlan::clientsSummary(in, false);
    const std::int64_t clients = static_cast<std::int64_t>(in.clients.size());
    std::string summary = clients == 1 ? tr("1 iPhone") : tr("%lld iPhones", {clients});
    if (in.screenSharingDisplayCount)
        summary += " \u00b7 " + SetupPlan::displayCount(*in.screenSharingDisplayCount);
    if (in.screenSharingWindowCount)
        summary += " \u00b7 " + SetupPlan::windowCount(*in.screenSharingWindowCount);
    return summary;
}

}  // namespace

SetupStep iPhoneStep(const SetupInputs& in, const SetupPlan::DateFormatter& formatDate) {
    if (in.clients.empty())
        return SetupStep{.id = S::iPhone,
                         .status = St::actionRequired,
                         .summary = tr("Add your iPhone"),
                         .actions = {A::addIPhone},
                         .summaryNamesOnlyTheAction = true};
    SetupStep row{.id = S::iPhone,
                  .status = St::complete,
                  .summary = iPhoneSummary(in),
                  .actions = {A::addIPhone}};
    for (const auto& client : in.clients)
        row.subitems.push_back(SetupSubitem{.id = client.id,
                                            .title = client.name,
                                            .status = client.connected ? St::complete : St::off,
                                            .detail = clientDetail(client, formatDate)});
    return row;
}

namespace {

std::string grantedSummary(std::optional<std::int64_t> displays,
                           std::optional<std::int64_t> windows) {
    if (!displays && !windows) return tr("Granted");
    std::string counts;
    if (displays) counts = SetupPlan::displayCount(*displays);
    if (windows) counts += (counts.empty() ? "" : " \u00b7 ") + SetupPlan::windowCount(*windows);
    return tr("Granted \u00b7 %@", {counts});
}

// Screen recording is granted and the service no longer asks for the permission.
bool grantedAndAccepted(const SetupInputs& in) {
    return in.screenSharingRequested && SetupPlan::screenRecordingGranted(in) &&
           in.screenSharingState != ScreenSharingState::permissionRequired;
}
bool captureTestPassedOrAbsent(const SetupInputs& in) {
    const Item* test = in.item("screen-capture-test");
    return !test || test->state == ReadinessState::ready;
}
std::optional<std::string> screenRestartNote(const SetupInputs& in) {
    if (anyClientConnected(in) || in.runningTerminalSessions.value_or(0) > 0)
        return SetupPlan::restartConsequence(in, true);
    return std::nullopt;
}

}  // namespace

SetupStep screenRecordingStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 11> table{{
        {[](const SetupInputs& in) { return SetupPlan::isOffByChoice(S::screenRecording, in); },
         [](const SetupInputs&) {
             return SetupStep{.id = S::screenRecording,
                              .status = St::off,
                              .summary = tr("Off"),
                              .actions = {A::turnOnScreenSharing}};
         }},
        {[](const SetupInputs& in) {
             return in.screenSharingRequested &&
                    itemIs(in, "screen-recording-apply", ReadinessState::actionRequired);
         },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::screenRecording,
                              .status = St::actionRequired,
                              .summary = tr("Permission granted. Apply the change to continue"),
                              .detail = screenRestartNote(in),
                              .actions = {SetupAction::applyChanges(S::screenRecording)},
                              .help = {A::revealService}};
         }},
        {[](const SetupInputs& in) {
             return in.screenSharingRequested && !SetupPlan::screenRecordingGranted(in) &&
                    in.screenSharingState == ScreenSharingState::unavailable;
         },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::screenRecording,
                              .status = St::problem,
                              .summary = tr("Screen sharing is unavailable"),
                              .detail = in.screenSharingDetail,
                              .actions = {A::turnOnScreenSharing}};
         }},
        {[](const SetupInputs& in) {
             return grantedAndAccepted(in) && captureTestPassedOrAbsent(in) &&
                    in.motionEncodingState == MotionEncodingState::unavailable;
         },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::screenRecording,
                              .status = St::problem,
                              .summary = tr("This Mac cannot stream live video"),
                              .detail = in.motionEncodingDetail};
         }},
        {[](const SetupInputs& in) {
             return grantedAndAccepted(in) && captureTestPassedOrAbsent(in) &&
                    !in.screenSharingCatalogStale;
         },
         [](const SetupInputs& in) {
             return emptyRow(
                 S::screenRecording, St::complete,
                 grantedSummary(in.screenSharingDisplayCount, in.screenSharingWindowCount));
         }},
        {[](const SetupInputs& in) {
             return grantedAndAccepted(in) && captureTestPassedOrAbsent(in);
         },
         [](const SetupInputs&) {
             return SetupStep{.id = S::screenRecording,
                              .status = St::problem,
                              .summary = tr("Window discovery stopped; screens still work"),
                              .actions = {A::checkAgain}};
         }},
        {[](const SetupInputs& in) {
             return grantedAndAccepted(in) &&
                    itemIs(in, "screen-capture-test", ReadinessState::unavailable);
         },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::screenRecording,
                              .status = St::problem,
                              .summary = tr("Permission allowed; screen-sharing test failed"),
                              .detail = in.item("screen-capture-test")->detail,
                              .actions = {A::testScreenSharing}};
         }},
        {[](const SetupInputs& in) {
             return grantedAndAccepted(in) &&
                    (itemIs(in, "screen-capture-test", ReadinessState::actionRequired) ||
                     itemIs(in, "screen-capture-test", ReadinessState::manual));
         },
         [](const SetupInputs& in) {
             return SetupStep{
                 .id = S::screenRecording,
                 .status = St::actionRequired,
                 .summary = tr("Permission allowed; test screen sharing"),
                 .detail = in.item("screen-capture-test")->detail,
                 .actions = {A::testScreenSharing},
                 .prompt = tr("macOS may ask once more. Choose Allow while you are at this Mac.")};
         }},
        {[](const SetupInputs& in) {
             return in.waitingFor == S::screenRecording && !in.waitReturned;
         },
         [](const SetupInputs&) {
             return SetupStep{
                 .id = S::screenRecording,
                 .status = St::waitingForUser,
                 .summary =
                     tr("Turn on Corvane in Screen & System Audio Recording, then come back."),
                 .actions = {SetupAction::openPermissionSettings(S::screenRecording)},
                 .showsPermissionDragSource = true};
         }},
        {[](const SetupInputs& in) { return in.waitingFor == S::screenRecording; },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::screenRecording,
                              .status = St::waitingForUser,
                              .summary = tr("Screen Recording access is still unconfirmed"),
                              .detail = tr("If Corvane is already on, apply the change.") + " " +
                                        SetupPlan::restartConsequence(in, false),
                              .actions = {SetupAction::applyChanges(S::screenRecording),
                                          SetupAction::openPermissionSettings(S::screenRecording)},
                              .showsPermissionDragSource = true};
         }},
        {otherwise,
         [](const SetupInputs&) {
             return SetupStep{.id = S::screenRecording,
                              .status = St::actionRequired,
                              .summary = tr("Allow Screen Recording"),
                              .actions = {SetupAction::allow(S::screenRecording)},
                              .prompt = tr("Turn on Corvane in Screen & System Audio Recording."),
                              .showsPermissionDragSource = true,
                              .summaryNamesOnlyTheAction = true};
         }},
    }};
    return firstMatch(table, inputs);
}

namespace {

// Both control items are reported, so each permission is told apart.
bool controlSplit(const SetupInputs& in) {
    return in.item("event-posting") && in.item("application-menus");
}
// Exactly one of the two permissions is granted.
bool controlPartial(const SetupInputs& in) {
    const auto progress = SetupPlan::controlProgress(in);
    return controlSplit(in) && progress.posting != progress.menus;
}
std::string controlAsk(const SetupInputs& in) {
    const auto progress = SetupPlan::controlProgress(in);
    if (controlSplit(in) && progress.posting && !progress.menus)
        return tr("Keyboard and mouse are allowed; application menus are not");
    if (controlSplit(in) && progress.menus && !progress.posting)
        return tr("Application menus are allowed; keyboard and mouse are not");
    return tr("Allow Mouse and Keyboard");
}

}  // namespace

SetupStep accessibilityStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 7> table{{
        {[](const SetupInputs& in) { return SetupPlan::isOffByChoice(S::accessibility, in); },
         [](const SetupInputs&) {
             return SetupStep{.id = S::accessibility,
                              .status = St::off,
                              .summary = tr("Off"),
                              .actions = {A::turnOnRemoteControl}};
         }},
        {[](const SetupInputs& in) {
             const auto progress = SetupPlan::controlProgress(in);
             return in.remoteInputRequested && progress.posting && progress.menus;
         },
         [](const SetupInputs&) {
             return emptyRow(S::accessibility, St::complete, tr("Granted"));
         }},
        {[](const SetupInputs& in) {
             return in.remoteInputRequested && in.remoteInputState == RemoteInputState::unavailable;
         },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::accessibility,
                              .status = St::problem,
                              .summary = tr("Mouse and Keyboard is unavailable"),
                              .detail = in.remoteInputDetail,
                              .actions = {A::turnOnRemoteControl}};
         }},
        // The permission is needed from here on.
        {[](const SetupInputs& in) {
             return in.waitingFor == S::accessibility && !in.waitReturned;
         },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::accessibility,
                              .status = St::waitingForUser,
                              .summary = tr("Turn on CorvaneService in %@, then come back.",
                                            {SetupPlan::controlPaneName(in.osMajorVersion)}),
                              .actions = {SetupAction::openPermissionSettings(S::accessibility)},
                              .help = {A::useViewOnly},
                              .showsPermissionDragSource = true};
         }},
        {[](const SetupInputs& in) { return in.waitingFor == S::accessibility; },
         [](const SetupInputs& in) {
             return SetupStep{
                 .id = S::accessibility,
                 .status = St::waitingForUser,
                 .summary = controlPartial(in)
                                ? controlAsk(in)
                                : tr("Mouse and Keyboard access is still unconfirmed"),
                 .detail = tr("Access is still unconfirmed. If CorvaneService is already on, "
                              "apply the change.") +
                           " " + SetupPlan::restartConsequence(in, false),
                 .actions = {SetupAction::applyChanges(S::accessibility),
                             SetupAction::openPermissionSettings(S::accessibility)},
                 .help = {A::useViewOnly},
                 .showsPermissionDragSource = true};
         }},
        {[](const SetupInputs& in) { return controlPartial(in) && in.remoteInputRequested; },
         [](const SetupInputs& in) {
             return SetupStep{
                 .id = S::accessibility,
                 .status = St::actionRequired,
                 .summary = controlAsk(in),
                 .detail = tr("If CorvaneService is already on in System Settings, apply the "
                              "change to check both permissions.") +
                           " " + SetupPlan::restartConsequence(in, false),
                 .actions = {SetupAction::applyChanges(S::accessibility),
                             SetupAction::openPermissionSettings(S::accessibility)},
                 .help = {A::useViewOnly}};
         }},
        {otherwise,
         [](const SetupInputs& in) {
             return SetupStep{.id = S::accessibility,
                              .status = St::actionRequired,
                              .summary = controlAsk(in),
                              .actions = {SetupAction::allow(S::accessibility)},
                              .help = {A::useViewOnly},
                              .prompt = tr("Turn on CorvaneService in %@.",
                                           {SetupPlan::controlPaneName(in.osMajorVersion)}),
                              .summaryNamesOnlyTheAction = !controlPartial(in)};
         }},
    }};
    return firstMatch(table, inputs);
}

SetupStep terminalsStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 3> table{{
        {[](const SetupInputs& in) { return in.terminalAccessRequested; },
         [](const SetupInputs&) { return emptyRow(S::terminals, St::complete, tr("On")); }},
        {[](const SetupInputs& in) { return SetupPlan::isOffByChoice(S::terminals, in); },
         [](const SetupInputs&) {
             return SetupStep{.id = S::terminals,
                              .status = St::off,
                              .summary = tr("Off"),
                              .actions = {A::turnOnTerminals}};
         }},
        {otherwise,
         [](const SetupInputs&) {
             return SetupStep{.id = S::terminals,
                              .status = St::actionRequired,
                              .summary = tr("Turn on terminals and files"),
                              .actions = {SetupAction::allow(S::terminals)},
                              .summaryNamesOnlyTheAction = true};
         }},
    }};
    return firstMatch(table, inputs);
}

SetupStep localNetworkStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 5> table{{
        {SetupPlan::localNetworkReady,
         [](const SetupInputs&) {
             return emptyRow(S::localNetwork, St::complete, tr("Reachable"));
         }},
        {[](const SetupInputs& in) { return in.waitingFor == S::localNetwork; },
         [](const SetupInputs&) {
             return SetupStep{
                 .id = S::localNetwork,
                 .status = St::waitingForUser,
                 .summary = tr("Checking local network access\u2026"),
                 .detail = tr("If macOS asks, choose Allow. If access is off, open Privacy & "
                              "Security > Local Network and turn on CorvaneService."),
                 .actions = {SetupAction::openPermissionSettings(S::localNetwork)}};
         }},
        {[](const SetupInputs& in) {
             return itemIs(in, "local-network", ReadinessState::actionRequired);
         },
         [](const SetupInputs&) {
             return SetupStep{.id = S::localNetwork,
                              .status = St::actionRequired,
                              .summary = tr("Allow Local Network"),
                              .detail = tr("Local network access is not confirmed."),
                              .actions = {SetupAction::allow(S::localNetwork)},
                              .help = {A::probeLocalNetwork},
                              .prompt = tr("If macOS asks, choose Allow."),
                              .summaryNamesOnlyTheAction = true};
         }},
        {[](const SetupInputs& in) {
             return itemIs(in, "local-network", ReadinessState::unavailable);
         },
         [](const SetupInputs&) {
             return SetupStep{.id = S::localNetwork,
                              .status = St::recommended,
                              .summary = tr("No local network right now"),
                              .actions = {SetupAction::allow(S::localNetwork)},
                              .prompt = tr("If macOS asks, choose Allow.")};
         }},
        {otherwise,
         [](const SetupInputs&) {
             return SetupStep{
                 .id = S::localNetwork,
                 .status = St::recommended,
                 .summary = tr("Allow Local Network"),
                 .detail =
                     tr("Check access now so your iPhone can connect over the local network."),
                 .actions = {SetupAction::allow(S::localNetwork)},
                 .prompt = tr("If macOS asks, choose Allow."),
                 .summaryNamesOnlyTheAction = true};
         }},
    }};
    return firstMatch(table, inputs);
}

namespace {
bool clipboardBlocked(const SetupInputs& in) {
    return itemIs(in, "clipboard", ReadinessState::unavailable);
}
}  // namespace

SetupStep clipboardStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 6> table{{
        {[](const SetupInputs& in) { return SetupPlan::isOffByChoice(S::clipboard, in); },
         [](const SetupInputs&) {
             return SetupStep{.id = S::clipboard,
                              .status = St::off,
                              .summary = tr("Off"),
                              .actions = {A::turnOnClipboard}};
         }},
        {[](const SetupInputs& in) {
             return in.clipboardSharingState != ClipboardSharingState::disabled &&
                    itemReady(in, "clipboard");
         },
         [](const SetupInputs&) { return emptyRow(S::clipboard, St::complete, tr("Allowed")); }},
        {[](const SetupInputs& in) {
             return in.waitingFor == S::clipboard && !clipboardBlocked(in);
         },
         [](const SetupInputs&) {
             return SetupStep{
                 .id = S::clipboard,
                 .status = St::waitingForUser,
                 .summary = tr("Set CorvaneService to Allow in Paste from Other Apps."),
                 .actions = {SetupAction::allow(S::clipboard)},
                 .help = {A::openPasteSettings},
                 .prompt = tr("If CorvaneService is missing, copy some text in another app, then "
                              "choose Allow Clipboard again. macOS asks next.")};
         }},
        {[](const SetupInputs& in) { return in.waitingFor == S::clipboard; },
         [](const SetupInputs&) {
             return SetupStep{
                 .id = S::clipboard,
                 .status = St::waitingForUser,
                 .summary = tr("Set CorvaneService to Allow in Paste from Other Apps."),
                 .actions = {SetupAction::openPermissionSettings(S::clipboard)}};
         }},
        {[](const SetupInputs& in) { return !clipboardBlocked(in); },
         [](const SetupInputs&) {
             return SetupStep{
                 .id = S::clipboard,
                 .status = St::actionRequired,
                 .summary = tr("Allow Clipboard"),
                 .actions = {SetupAction::allow(S::clipboard)},
                 .help = {A::openPasteSettings},
                 .prompt = tr("macOS asks next. Choose Allow, then set CorvaneService to Allow "
                              "in Paste from Other Apps. No question? Copy any text first and "
                              "click again."),
                 .summaryNamesOnlyTheAction = true};
         }},
        {otherwise,
         [](const SetupInputs&) {
             return SetupStep{.id = S::clipboard,
                              .status = St::actionRequired,
                              .summary = tr("Allow Clipboard"),
                              .detail = tr("Paste from Other Apps blocks Corvane."),
                              .actions = {SetupAction::allow(S::clipboard)},
                              .help = {A::openPasteSettings},
                              .prompt = tr("System Settings opens next. Set CorvaneService to "
                                           "Allow in Paste from Other Apps."),
                              .summaryNamesOnlyTheAction = true};
         }},
    }};
    return firstMatch(table, inputs);
}

namespace {

std::string fullDiskAccessPrompt() {
    return tr("Turn on Corvane or CorvaneService in Full Disk Access, whichever the list shows.");
}
std::vector<SetupAction> standardFolderHelp() {
    return {A::allowStandardFoldersOnly, A::addFolder, A::revealServiceExecutable};
}
bool fullDiskAccessIs(const SetupInputs& in, ReadinessState state) {
    return itemIs(in, "full-disk-access", state);
}

// One sub-item per project folder (every folder item not named as a standard folder).
std::vector<SetupSubitem> projectFolders(const SetupInputs& in) {
    std::vector<SetupSubitem> subitems;
    for (const Item* item : folderItems(in)) {
        std::string name = folderDisplayName(*item, in);
        if (isStandardFolderName(name)) continue;
        SetupSubitem subitem{.id = item->id, .title = std::move(name)};
        switch (item->state) {
            case ReadinessState::ready:
                subitem.status = St::complete;
                break;
            case ReadinessState::actionRequired:
            case ReadinessState::unavailable:
                subitem.status = St::actionRequired;
                subitem.detail = item->detail;
                subitem.action = A::recheckFolders;
                break;
            case ReadinessState::manual:
                subitem.status = St::unknown;
                break;
        }
        subitems.push_back(std::move(subitem));
    }
    return subitems;
}

// "macOS did not allow Desktop and Downloads." for the standard folders macOS refused.
std::optional<std::string> refusalNote(const SetupInputs& in) {
    std::vector<std::string> refused;
    for (const Item* item : folderItems(in)) {
        std::string name = folderDisplayName(*item, in);
        if (isStandardFolderName(name) && (item->state == ReadinessState::actionRequired ||
                                           item->state == ReadinessState::unavailable))
            refused.push_back(std::move(name));
    }
    if (refused.empty()) return std::nullopt;
    return tr("macOS did not allow %@.", {SetupPlan::naturalList(refused)});
}

}  // namespace

SetupStep filesStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 7> table{{
        {[](const SetupInputs& in) { return fullDiskAccessIs(in, ReadinessState::ready); },
         [](const SetupInputs&) {
             return emptyRow(S::files, St::complete, tr("Full Disk Access"));
         }},
        {[](const SetupInputs& in) { return in.isPreparingAccess && in.busyStep == S::files; },
         [](const SetupInputs&) { return emptyRow(S::files, St::working, tr("Preparing\u2026")); }},
        {[](const SetupInputs& in) {
             return in.waitingFor == S::files && fullDiskAccessIs(in, ReadinessState::manual);
         },
         [](const SetupInputs& in) {
             return SetupStep{
                 .id = S::files,
                 .status = St::waitingForUser,
                 .summary =
                     tr("Turn on Corvane or CorvaneService in Full Disk Access, then come back."),
                 .detail = tr("Corvane cannot verify Full Disk Access on this Mac. You can allow "
                              "only Desktop, Documents and Downloads instead, or choose Not Now."),
                 .actions = {A::allowStandardFoldersOnly},
                 .help = {SetupAction::openPermissionSettings(S::files),
                          SetupAction::applyChanges(S::files), A::revealServiceExecutable},
                 .subitems = projectFolders(in),
                 .showsPermissionDragSource = true};
         }},
        {[](const SetupInputs& in) {
             return in.waitingFor == S::files && in.waitReturned &&
                    !SetupPlan::automaticRestartAllowed(in);
         },
         [](const SetupInputs& in) {
             return SetupStep{
                 .id = S::files,
                 .status = St::waitingForUser,
                 .summary = tr("Full Disk Access is still unconfirmed"),
                 .detail = tr("If Corvane or CorvaneService is already on, apply the change.") +
                           " " + SetupPlan::restartConsequence(in, false),
                 .actions = {SetupAction::applyChanges(S::files),
                             SetupAction::openPermissionSettings(S::files)},
                 .help = {A::allowStandardFoldersOnly, A::revealServiceExecutable},
                 .subitems = projectFolders(in),
                 .showsPermissionDragSource = true};
         }},
        {[](const SetupInputs& in) { return in.waitingFor == S::files; },
         [](const SetupInputs& in) {
             return SetupStep{
                 .id = S::files,
                 .status = St::waitingForUser,
                 .summary =
                     tr("Turn on Corvane or CorvaneService in Full Disk Access, then come back."),
                 .detail = in.waitReturned
                               ? std::optional<std::string>(SetupPlan::permissionNotConfirmedHint())
                               : std::nullopt,
                 .actions = {SetupAction::openPermissionSettings(S::files)},
                 .help = {A::allowStandardFoldersOnly, SetupAction::applyChanges(S::files),
                          A::revealServiceExecutable},
                 .subitems = projectFolders(in),
                 .showsPermissionDragSource = true};
         }},
        {SetupPlan::standardFoldersReady,
         [](const SetupInputs& in) {
             return SetupStep{.id = S::files,
                              .status = St::recommended,
                              .summary = tr("Desktop, Documents and Downloads"),
                              .actions = {SetupAction::allow(S::files)},
                              .help = standardFolderHelp(),
                              .subitems = projectFolders(in),
                              .prompt = fullDiskAccessPrompt()};
         }},
        {otherwise,
         [](const SetupInputs& in) {
             return SetupStep{.id = S::files,
                              .status = St::recommended,
                              .summary = tr("Allow Full Disk Access"),
                              .detail = refusalNote(in),
                              .actions = {SetupAction::allow(S::files)},
                              .help = standardFolderHelp(),
                              .subitems = projectFolders(in),
                              .prompt = fullDiskAccessPrompt(),
                              .summaryNamesOnlyTheAction = true};
         }},
    }};
    return firstMatch(table, inputs);
}

namespace {

constexpr std::array agentRoles{TerminalToolRole::codex, TerminalToolRole::claude};

bool toolIs(const SetupInputs& in, TerminalToolRole role, ReadinessState state) {
    const Item* item = toolItem(in, role);
    return item && item->state == state;
}
bool toolReady(const SetupInputs& in, TerminalToolRole role) {
    return toolIs(in, role, ReadinessState::ready);
}
bool providerNeedsSetup(const SetupInputs& in, TerminalToolRole role) {
    const SetupIntegrationStatus* integration = integrationOf(in, role);
    return !integration || integration->state == "Not installed" ||
           integration->state == "Disabled";
}
std::optional<std::string> installCommand(TerminalToolRole role) {
    switch (role) {
        case TerminalToolRole::tmux:
            return "brew install tmux";
        case TerminalToolRole::shell:
            return std::nullopt;
        case TerminalToolRole::codex:
            return "brew install --cask codex";
        case TerminalToolRole::claude:
            return "brew install --cask claude-code";
        case TerminalToolRole::ripgrep:
            return "brew install ripgrep";
        case TerminalToolRole::git:
            return "brew install git";
    }
    return std::nullopt;
}

std::vector<TerminalToolRole> agentsWhere(const SetupInputs& in,
                                          bool (*holds)(const SetupInputs&, TerminalToolRole)) {
    std::vector<TerminalToolRole> roles;
    for (TerminalToolRole role : agentRoles)
        if (holds(in, role)) roles.push_back(role);
    return roles;
}
std::vector<TerminalToolRole> readyProviders(const SetupInputs& in) {
    return agentsWhere(in, toolReady);
}
std::vector<TerminalToolRole> missingProviders(const SetupInputs& in) {
    return agentsWhere(in, [](const SetupInputs& i, TerminalToolRole role) {
        return toolIs(i, role, ReadinessState::actionRequired);
    });
}
std::vector<TerminalToolRole> blockedProviders(const SetupInputs& in) {
    return agentsWhere(in, [](const SetupInputs& i, TerminalToolRole role) {
        return toolIs(i, role, ReadinessState::unavailable);
    });
}
std::vector<std::string> titles(const std::vector<TerminalToolRole>& roles) {
    std::vector<std::string> names;
    for (TerminalToolRole role : roles)
        names.push_back(terminal::title(role));
    return names;
}

bool homebrewMissing(const SetupInputs& in) {
    return in.homebrewKnown && !in.homebrewPath;
}

std::optional<std::string> installDetail(const std::vector<std::string>& commands,
                                         const SetupInputs& in) {
    if (commands.empty()) return std::nullopt;
    std::string joined = commands.front();
    for (std::size_t i = 1; i < commands.size(); ++i)
        joined += tr(" or ") + commands[i];
    std::string detail = tr("Run in Terminal: %@", {joined});
    if (homebrewMissing(in))
        detail = tr("Install Homebrew from %@ first.", {homebrewHost()}) + " " + detail;
    return detail;
}

std::vector<SetupAction> toolHelp(const SetupInputs& in) {
    if (homebrewMissing(in))
        return {SetupAction::openURL(std::string(ToolInstallHints::homebrewURL)), A::checkAgain};
    return {A::checkAgain};
}

SetupSubitem toolSubitem(const SetupInputs& in, TerminalToolRole role,
                         const std::vector<TerminalToolRole>& ready) {
    const bool isAgent = role == TerminalToolRole::codex || role == TerminalToolRole::claude;
    const bool optional =
        isAgent && !ready.empty() && std::find(ready.begin(), ready.end(), role) == ready.end();
    SetupSubitem subitem{.id = std::string(json::rawText(role))};
    if (role == TerminalToolRole::tmux)
        subitem.title = tr("tmux (terminal support)");
    else if (optional)
        subitem.title = tr("%@ \u00b7 optional", {terminal::title(role)});
    else
        subitem.title = terminal::title(role);

    const Item* item = toolItem(in, role);
    if (item && item->state == ReadinessState::ready) {
        subitem.status = St::complete;
        if (providerNeedsSetup(in, role)) subitem.detail = ToolInstallHints::signInHint(role);
    } else if (item && (item->state == ReadinessState::unavailable ||
                        item->state == ReadinessState::manual)) {
        subitem.status = optional                         ? St::off
                         : role == TerminalToolRole::tmux ? St::problem
                                                          : St::recommended;
        subitem.detail = item->detail;
    } else {
        subitem.status = optional                         ? St::off
                         : role == TerminalToolRole::tmux ? St::actionRequired
                                                          : St::recommended;
        if (const auto command = installCommand(role)) {
            subitem.detail = installDetail({*command}, in);
            subitem.action = SetupAction::copyInstallCommand(*command);
        } else if (item) {
            subitem.detail = item->detail;
        }
    }
    return subitem;
}

std::vector<SetupSubitem> toolSubitems(const SetupInputs& in) {
    std::vector<TerminalToolRole> listed{TerminalToolRole::tmux, TerminalToolRole::codex,
                                         TerminalToolRole::claude};
    for (TerminalToolRole extra : {TerminalToolRole::ripgrep, TerminalToolRole::git}) {
        const Item* item = toolItem(in, extra);
        if (item && item->state != ReadinessState::ready) listed.push_back(extra);
    }
    const auto ready = readyProviders(in);
    std::vector<SetupSubitem> subitems;
    for (TerminalToolRole role : listed)
        subitems.push_back(toolSubitem(in, role, ready));
    return subitems;
}

SetupStep toolRow(const SetupInputs& in, SetupStatus status, std::string summary,
                  std::optional<std::string> detail, std::vector<SetupAction> actions,
                  std::vector<SetupAction> help) {
    return SetupStep{.id = S::tools,
                     .status = status,
                     .summary = std::move(summary),
                     .detail = std::move(detail),
                     .actions = std::move(actions),
                     .help = std::move(help),
                     .subitems = toolSubitems(in)};
}

std::string blocked(TerminalToolRole role) {
    return tr("%@ is blocked", {terminal::title(role)});
}

}  // namespace

SetupStep toolsStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 8> table{{
        {[](const SetupInputs& in) { return !hasToolItems(in) && in.isPreparingAccess; },
         [](const SetupInputs&) { return emptyRow(S::tools, St::working, tr("Checking\u2026")); }},
        {[](const SetupInputs& in) { return !hasToolItems(in); },
         [](const SetupInputs&) {
             return SetupStep{.id = S::tools,
                              .status = St::actionRequired,
                              .summary = tr("Check terminal tools"),
                              .actions = {A::checkAgain}};
         }},
        {[](const SetupInputs& in) {
             return !toolItem(in, TerminalToolRole::tmux) ||
                    toolIs(in, TerminalToolRole::tmux, ReadinessState::actionRequired);
         },
         [](const SetupInputs& in) {
             return toolRow(in, St::actionRequired,
                            tr("Install the software needed to run terminals"), std::nullopt, {},
                            toolHelp(in));
         }},
        {[](const SetupInputs& in) { return !toolReady(in, TerminalToolRole::tmux); },
         [](const SetupInputs& in) {
             return toolRow(in, St::problem, blocked(TerminalToolRole::tmux),
                            toolItem(in, TerminalToolRole::tmux)->detail, {A::checkAgain}, {});
         }},
        {[](const SetupInputs& in) {
             return toolItem(in, TerminalToolRole::shell) &&
                    !toolReady(in, TerminalToolRole::shell);
         },
         [](const SetupInputs& in) {
             return toolRow(in, St::problem, blocked(TerminalToolRole::shell),
                            toolItem(in, TerminalToolRole::shell)->detail, {A::checkAgain}, {});
         }},
        {[](const SetupInputs& in) {
             return readyProviders(in).empty() && !blockedProviders(in).empty();
         },
         [](const SetupInputs& in) {
             const TerminalToolRole first = blockedProviders(in).front();
             return toolRow(in, St::recommended, blocked(first), toolItem(in, first)->detail,
                            {A::checkAgain}, {});
         }},
        {[](const SetupInputs& in) { return readyProviders(in).empty(); },
         [](const SetupInputs& in) {
             std::vector<std::string> commands;
             std::vector<SetupAction> copies;
             for (TerminalToolRole role : missingProviders(in)) {
                 commands.push_back(*installCommand(role));
                 copies.push_back(SetupAction::copyInstallCommand(*installCommand(role)));
             }
             return toolRow(in, St::recommended, tr("Install Codex or Claude for agent sessions"),
                            installDetail(commands, in), std::move(copies), toolHelp(in));
         }},
        {otherwise,
         [](const SetupInputs& in) {
             return toolRow(
                 in, St::complete,
                 tr("Ready to run %@", {SetupPlan::naturalList(titles(readyProviders(in)))}),
                 std::nullopt, {}, {A::checkAgain});
         }},
    }};
    return firstMatch(table, inputs);
}

namespace {

std::string agentsSetupDetail() {
    return tr(
        "Installs Corvane's phone tools for new sessions. Codex and Claude then run without "
        "approval prompts on this Mac.");
}
std::string conflictRemedy() {
    return tr(
        "Corvane left your own configuration in place. Remove or rename the existing "
        "\u201ccorvane\u201d entry in ~/.codex/config.toml (Codex) or ~/.claude.json "
        "(Claude), then Refresh.");
}
const SetupIntegrationStatus* firstConflict(const SetupInputs& in) {
    for (const SetupIntegrationStatus& integration : in.integrations)
        if (integration.state == "Conflict") return &integration;
    return nullptr;
}
std::vector<TerminalToolRole> providersNeedingSetup(const SetupInputs& in) {
    std::vector<TerminalToolRole> roles;
    for (TerminalToolRole role : readyProviders(in))
        if (providerNeedsSetup(in, role)) roles.push_back(role);
    return roles;
}
std::optional<std::string> reloadNote(const SetupInputs& in) {
    std::vector<TerminalToolRole> reload;
    for (TerminalToolRole role : readyProviders(in)) {
        const SetupIntegrationStatus* integration = integrationOf(in, role);
        if (integration && integration->state == "Needs session reload") reload.push_back(role);
    }
    if (reload.empty()) return std::nullopt;
    return tr("Reload running %@ sessions to use the phone tools.",
              {SetupPlan::naturalList(titles(reload))});
}

}  // namespace

SetupStep agentsStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 7> table{{
        {[](const SetupInputs& in) { return readyProviders(in).empty(); },
         [](const SetupInputs&) { return emptyRow(S::agents, St::waiting, ""); }},
        {[](const SetupInputs& in) { return !in.integrationsEnabled; },
         [](const SetupInputs&) {
             return SetupStep{.id = S::agents,
                              .status = St::off,
                              .summary = tr("Off"),
                              .actions = {A::turnOnIntegrations}};
         }},
        {[](const SetupInputs& in) {
             return !applied(in, SetupCapability::agents) && !SetupPlan::agentsSetUp(in);
         },
         [](const SetupInputs& in) {
             return SetupStep{
                 .id = S::agents,
                 .status = St::actionRequired,
                 .summary = tr("Set up %@", {SetupPlan::naturalList(titles(readyProviders(in)))}),
                 .detail = agentsSetupDetail(),
                 .actions = {SetupAction::allow(S::agents)},
                 .summaryNamesOnlyTheAction = true};
         }},
        {[](const SetupInputs& in) { return !in.unattendedTerminalsEnabled; },
         [](const SetupInputs&) {
             return SetupStep{.id = S::agents,
                              .status = St::off,
                              .summary = tr("Codex and Claude ask for approval on this Mac"),
                              .actions = {A::turnOnUnattended}};
         }},
        {[](const SetupInputs& in) { return firstConflict(in) != nullptr; },
         [](const SetupInputs& in) {
             return SetupStep{.id = S::agents,
                              .status = St::actionRequired,
                              .summary = firstConflict(in)->detail,
                              .detail = conflictRemedy(),
                              .actions = {A::refreshIntegrations}};
         }},
        {[](const SetupInputs& in) { return !providersNeedingSetup(in).empty(); },
         [](const SetupInputs& in) {
             return SetupStep{
                 .id = S::agents,
                 .status = St::actionRequired,
                 .summary =
                     tr("Set up %@", {SetupPlan::naturalList(titles(providersNeedingSetup(in)))}),
                 .actions = {A::refreshIntegrations},
                 .summaryNamesOnlyTheAction = true};
         }},
        {otherwise,
         [](const SetupInputs& in) {
             return SetupStep{.id = S::agents,
                              .status = St::complete,
                              .summary = tr("Can reach your iPhone"),
                              .detail = reloadNote(in)};
         }},
    }};
    return firstMatch(table, inputs);
}

}  // namespace corvane::host::setup_rules

#pragma GCC diagnostic pop
