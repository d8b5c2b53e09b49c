// The row builders: one table per step, its lines in order, the first match wins.
#include <algorithm>

#include "corvane/host/helper_recovery.hpp"
#include "corvane/host/host_words.hpp"
#include "corvane/host/tool_install_hints.hpp"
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

// Turns one SetupInputs snapshot into the rows for the service, iPhone, terminals, local network,
// tools and agents steps. Apart from iPhoneStep, which branches directly, each step function pairs
// conditions with row builders in a constant table and passes it to firstMatch. A condition may
// therefore lean on the earlier ones having failed, and several builders dereference values that
// only their position in the table guarantees, so moving a line can change its meaning. The tools
// and agents steps share the helpers that sort Codex and Claude by readiness. No state is kept
// between calls; the lambdas capture nothing and read only the inputs they are given.
bool registered(const SetupInputs& in) {
    return in.service == ServiceRegistration::enabled;
}
// Ready and connected both count as answering. The unavailable phase has its own lines in the
// service table, and the remaining phases are handled after the lines that require an answer.
bool answering(const SetupInputs& in) {
    return in.connection == ConnectionPhase::ready || in.connection == ConnectionPhase::connected;
}
// Two recovery kinds look the same to the owner: the helper is on its way back, so both lead to
// the starting row. The failed kind is tested separately because it needs a problem row.
bool recoveryRestarts(const SetupInputs& in) {
    return in.helperRecovery.kind == Recovery::restarting ||
           in.helperRecovery.kind == Recovery::refreshingRegistration;
}
// Returns null both when there is no service-identity item and when its state needs no
// preparation, so one null test covers the two cases. A non-null result also gives the caller the
// item's detail text.
const Item* identityNeedingPreparation(const SetupInputs& in) {
    const Item* item = in.item("service-identity");
    return item && (item->state == ReadinessState::actionRequired ||
                    item->state == ReadinessState::unavailable)
               ? item
               : nullptr;
}

// Takes the inputs only to match the other builders' call shape; nothing is read from them. The
// in-progress service rows differ in their summary alone.
SetupStep working(const SetupInputs&, std::string summary) {
    return emptyRow(S::service, St::working, std::move(summary));
}

}  // namespace

// Works from the outside in: registration first, then updates and restarts, then recovery
// failures, then what an answering helper reports, and last the phases in which it is still coming
// up. A planned interruption is tested before the failures so that it shows as progress, not as a
// problem.
SetupStep serviceStep(const SetupInputs& inputs) {
    // The array size is written out and has to change together with the lines; one line too many
    // does not compile.
    static constexpr std::array<Rule<SetupStep>, 19> table{{
        {[](const SetupInputs& in) {
             // The test is for the presence of a failure text, not its content. Not registered
             // without one means a start has not failed, so the row invites the owner to turn the
             // service on.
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
             // The line above has taken the case without a failure text, so a detail is present
             // here and explains why the start failed.
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = tr("Corvane could not start in the background"),
                              .detail = in.registrationFailure,
                              .actions = {A::tryStartAgain}};
         }},
        {[](const SetupInputs& in) { return in.service == ServiceRegistration::requiresApproval; },
         [](const SetupInputs&) {
             // Registration went through but macOS holds it back, so trying again would not help.
             // The action leads to the login items, where the owner can give approval.
             return SetupStep{.id = S::service,
                              .status = St::actionRequired,
                              .summary = tr("Allow Corvane to run in the background"),
                              .detail = tr("macOS asks you to allow this once."),
                              .actions = {A::openLoginItems},
                              .summaryNamesOnlyTheAction = true};
         }},
        {[](const SetupInputs& in) { return in.service == ServiceRegistration::unavailable; },
         [](const SetupInputs& in) {
             // Same summary and action as a failed registration, but this condition does not look
             // at registrationFailure, so the row may come out without a detail.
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
             // Splits a restart in two: while the connection is unavailable the row says starting,
             // and in any other phase the next line says restarting. Both stand above the failure
             // lines, so a failed recovery reported during a restart stays hidden until
             // serviceRestarting clears.
             return in.serviceRestarting && in.connection == ConnectionPhase::unavailable;
         },
         [](const SetupInputs& in) { return working(in, SetupPlan::startingSummary()); }},
        {[](const SetupInputs& in) { return in.serviceRestarting; },
         [](const SetupInputs& in) { return working(in, tr("Restarting\u2026")); }},
        {[](const SetupInputs& in) { return !answering(in) && recoveryRestarts(in); },
         [](const SetupInputs& in) { return working(in, SetupPlan::startingSummary()); }},
        {[](const SetupInputs& in) {
             // Singles out one failure by comparing its exact text, and must stay above the
             // general failed line, which would otherwise match it too and drop the login items
             // help.
             return in.connection == ConnectionPhase::unavailable &&
                    in.helperRecovery.kind == Recovery::failed &&
                    in.helperRecovery.text == HelperRecovery::reregistrationFailure;
         },
         [](const SetupInputs& in) {
             // Here the recovery text itself is shown, after hostWording has passed over it, and
             // the login items are offered as help beside the retry.
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = SetupPlan::helperFailureSummary(),
                              .detail = std::string(hostWording(in.helperRecovery.text)),
                              .actions = {A::retryConnection},
                              .help = {A::openLoginItems}};
         }},
        {[](const SetupInputs& in) {
             // Takes the failed recoveries with any other text. Both failure lines need an
             // unavailable connection, so a stale failure does not cover a helper that is
             // answering again.
             return in.connection == ConnectionPhase::unavailable &&
                    in.helperRecovery.kind == Recovery::failed;
         },
         [](const SetupInputs&) {
             // The recovery's own text is left out here; the owner gets the reinstall hint
             // instead.
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = SetupPlan::helperFailureSummary(),
                              .detail = SetupPlan::reinstallHint(),
                              .actions = {A::retryConnection}};
         }},
        {[](const SetupInputs& in) { return in.helperInertReason == "appRemoved"; },
         [](const SetupInputs&) {
             // This condition ignores the connection phase, so a helper that still answers but
             // reports appRemoved gets this problem row and not the running one. That is why it
             // stands above the answering lines.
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
             // An answering helper can still report that its host failed. This line, the clock
             // line and the saving line must precede the plain answering line, which would
             // otherwise report running. If several apply, only the first is shown: with a host
             // failure and a clock mismatch together, the row names the host failure.
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = tr("Corvane could not start remote access"),
                              .detail = in.hostFailureDetail,
                              .actions = {A::retryConnection}};
         }},
        {[](const SetupInputs& in) {
             // The presence of the detail is the signal; there is no separate flag for the clock
             // mismatch.
             return answering(in) && in.authenticationClockDetail.has_value();
         },
         [](const SetupInputs& in) {
             // Retrying the connection would not change the stored history, so this problem row
             // offers a reset in place of the retry used by its neighbours.
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = tr("Sign-in history does not match this Mac's clock"),
                              .detail = in.authenticationClockDetail,
                              .actions = {A::resetSignInHistory}};
         }},
        {[](const SetupInputs& in) { return answering(in) && in.isSavingDegraded; },
         [](const SetupInputs&) {
             // Carries no action because the retries run without the owner, although the status
             // still asks for attention.
             return emptyRow(S::service, St::actionRequired,
                             tr("Saving changes fails; Corvane keeps retrying"));
         }},
        {[](const SetupInputs& in) { return answering(in); },
         [](const SetupInputs&) { return emptyRow(S::service, St::complete, tr("Running")); }},
        // Not configured, locked or connecting from here on.
        {[](const SetupInputs& in) {
             // Any helperInertReason blocks this line, not just appRemoved, which was taken
             // earlier. With another reason set, the row falls through to the too-long or starting
             // line even if the identity needs preparation.
             return !in.helperInertReason && identityNeedingPreparation(in) != nullptr;
         },
         [](const SetupInputs& in) {
             // The second lookup needs no null test because the condition made the same lookup on
             // the same inputs just before.
             return SetupStep{.id = S::service,
                              .status = St::actionRequired,
                              .summary = tr("Prepare a secure connection"),
                              .detail = identityNeedingPreparation(in)->detail,
                              .actions = {A::prepareIdentity}};
         }},
        {[](const SetupInputs& in) { return in.connectingTooLong; },
         [](const SetupInputs& in) {
             // The inputs decide when the wait has become too long; no time is measured here.
             // Until then the closing line keeps showing the starting row.
             return SetupStep{.id = S::service,
                              .status = St::problem,
                              .summary = tr("Corvane did not finish starting"),
                              .detail = in.statusDetail,
                              .actions = {A::retryConnection}};
         }},
        {otherwise,
         [](const SetupInputs& in) { return working(in, SetupPlan::startingSummary()); }},
    }};
    // The closing line takes whatever the others leave, so each combination of inputs ends in a
    // row.
    return firstMatch(table, inputs);
}

namespace {

// Picks one phrase per phone, with the present ahead of the past: a connected phone shows what it
// views and its last use is ignored. A client with a selected source titled Notes reads "Viewing
// Notes"; without a title it reads "Connected".
std::string clientDetail(const service_protocol::AuthorizedClientSnapshot& client,
                         const SetupPlan::DateFormatter& formatDate) {
    if (client.connected)
        return client.selectedSourceTitle ? tr("Viewing %@", {*client.selectedSourceTitle})
                                          : tr("Connected");
    // Zero or a negative time means no use has been recorded, and the text then says so without
    // calling formatDate.
    if (client.lastSeenUnix > 0) return tr("Last used %@", {formatDate(client.lastSeenUnix)});
    return tr("Not connected yet");
}

// Builds the text from the number of phones plus whichever sharing counts are present. With two
// clients, a display count and no window count, the result is "2 iPhones", a middle dot and the
// display text. A count that is present but zero is still appended.
std::string iPhoneSummary(const SetupInputs& in) {
    // Only when both counts are absent does the wording come from SetupPlan. With one of them
    // present, the code below skips the other.
    if (!in.screenSharingDisplayCount && !in.screenSharingWindowCount)
        return SetupPlan::clientsSummary(in, false);
    // The signed 64-bit type matches the %lld placeholder. The count is at least one here, since
    // iPhoneStep returns early for an empty list, so the plural form starts at two.
    const std::int64_t clients = static_cast<std::int64_t>(in.clients.size());
    std::string summary = clients == 1 ? tr("1 iPhone") : tr("%lld iPhones", {clients});
    if (in.screenSharingDisplayCount)
        summary += " \u00b7 " + SetupPlan::displayCount(*in.screenSharingDisplayCount);
    if (in.screenSharingWindowCount)
        summary += " \u00b7 " + SetupPlan::windowCount(*in.screenSharingWindowCount);
    return summary;
}

}  // namespace

// Written as plain branches because the rules in a table receive only the inputs, which leaves no
// way to hand formatDate to a builder.
SetupStep iPhoneStep(const SetupInputs& in, const SetupPlan::DateFormatter& formatDate) {
    if (in.clients.empty())
        return SetupStep{.id = S::iPhone,
                         .status = St::actionRequired,
                         .summary = tr("Add your iPhone"),
                         .actions = {A::addIPhone},
                         .summaryNamesOnlyTheAction = true};
    // One known phone makes the step complete, connected or not. Adding another stays available as
    // an action.
    SetupStep row{.id = S::iPhone,
                  .status = St::complete,
                  .summary = iPhoneSummary(in),
                  .actions = {A::addIPhone}};
    // Keeps the order of the clients and gives each its own subitem. A disconnected phone is
    // marked off, which leaves the status of the row itself untouched.
    for (const auto& client : in.clients)
        row.subitems.push_back(SetupSubitem{.id = client.id,
                                            .title = client.name,
                                            .status = client.connected ? St::complete : St::off,
                                            .detail = clientDetail(client, formatDate)});
    return row;
}

// Tells three cases apart: requested, switched off by choice, and not decided. A request is tested
// first, so it wins over a recorded choice.
SetupStep terminalsStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 3> table{{
        {[](const SetupInputs& in) { return in.terminalAccessRequested; },
         [](const SetupInputs&) { return emptyRow(S::terminals, St::complete, tr("On")); }},
        {[](const SetupInputs& in) { return SetupPlan::isOffByChoice(S::terminals, in); },
         [](const SetupInputs&) {
             // A deliberate off is not presented as an open task: the status is off, and the
             // action simply turns terminals back on.
             return SetupStep{.id = S::terminals,
                              .status = St::off,
                              .summary = tr("Off"),
                              .actions = {A::turnOnTerminals}};
         }},
        {otherwise,
         [](const SetupInputs&) {
             // Without a request or a choice the step counts as open, and its action is the allow
             // action for this step, not the direct switch used above.
             return SetupStep{.id = S::terminals,
                              .status = St::actionRequired,
                              .summary = tr("Turn on terminals and files"),
                              .actions = {SetupAction::allow(S::terminals)},
                              .summaryNamesOnlyTheAction = true};
         }},
    }};
    return firstMatch(table, inputs);
}

// Readiness is tested first, then a check in progress, then what the local-network item reports. A
// ready network is therefore shown as reachable even if waitingFor still names this step.
SetupStep localNetworkStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 5> table{{
        {SetupPlan::localNetworkReady,
         [](const SetupInputs&) {
             // The condition of this line is SetupPlan's own readiness function, passed in
             // directly, so the row and other users of that function agree on what ready means.
             return emptyRow(S::localNetwork, St::complete, tr("Reachable"));
         }},
        {[](const SetupInputs& in) { return in.waitingFor == S::localNetwork; },
         [](const SetupInputs&) {
             // Stands above the item states because the item can still say actionRequired while
             // the check runs; without this order the row would go on asking for permission
             // instead of explaining the wait.
             return SetupStep{
                 .id = S::localNetwork,
                 .status = St::waitingForUser,
                 .summary = tr("Checking local network access\u2026"),
                 .detail = tr("If macOS asks, choose Allow. If access is off, open Privacy & "
                              "Security > Local Network and turn on CorvaneService."),
                 .actions = {SetupAction::openPermissionSettings(S::localNetwork)}};
         }},
        {[](const SetupInputs& in) {
             // The item has to report actionRequired itself. A network that is merely unchecked
             // goes to the last line, which has the same summary but a weaker status.
             return itemIs(in, "local-network", ReadinessState::actionRequired);
         },
         [](const SetupInputs&) {
             // The probe is offered as help so that the owner can repeat the check without going
             // through the allow action again.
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
             // A missing network is not a refused permission, so this is a recommendation and the
             // summary describes the network, not the access.
             return SetupStep{.id = S::localNetwork,
                              .status = St::recommended,
                              .summary = tr("No local network right now"),
                              .actions = {SetupAction::allow(S::localNetwork)},
                              .prompt = tr("If macOS asks, choose Allow.")};
         }},
        {otherwise,
         [](const SetupInputs&) {
             // Takes what the four lines above leave: not ready, not being waited for, and neither
             // actionRequired nor unavailable. The detail therefore proposes a check and does not
             // claim that access is denied.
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

// This order carries through to every list built by agentsWhere: the names in summaries, the
// install commands, and which blocked agent is named first. Codex comes before Claude in all of
// them.
constexpr std::array agentRoles{TerminalToolRole::codex, TerminalToolRole::claude};

// A tool without an item matches no state. Not being ready can thus mean that the item is absent,
// and code that needs the item's detail has to rule that out first.
bool toolIs(const SetupInputs& in, TerminalToolRole role, ReadinessState state) {
    const Item* item = toolItem(in, role);
    return item && item->state == state;
}
bool toolReady(const SetupInputs& in, TerminalToolRole role) {
    return toolIs(in, role, ReadinessState::ready);
}
// A missing integration entry counts the same as "Not installed" or "Disabled". Other states,
// among them "Conflict" and "Needs session reload", do not count as needing setup and have their
// own handling in the agents step. The comparison is on the exact text.
bool providerNeedsSetup(const SetupInputs& in, TerminalToolRole role) {
    const SetupIntegrationStatus* integration = integrationOf(in, role);
    return !integration || integration->state == "Not installed" ||
           integration->state == "Disabled";
}
// Filters the agent roles and keeps their order. The predicate is a plain function pointer, so it
// may be a function or a lambda without captures.
std::vector<TerminalToolRole> agentsWhere(const SetupInputs& in,
                                          bool (*holds)(const SetupInputs&, TerminalToolRole)) {
    std::vector<TerminalToolRole> roles;
    for (TerminalToolRole role : agentRoles)
        if (holds(in, role)) roles.push_back(role);
    return roles;
}
// The ready, missing and blocked lists cannot overlap, since an item has one state. An agent
// without an item, or in the manual state, is in none of them, so three empty lists are possible.
std::vector<TerminalToolRole> readyProviders(const SetupInputs& in) {
    return agentsWhere(in, toolReady);
}
// Missing means reported as actionRequired. An agent with no item at all is not included, and no
// install command is collected for it in the summary row.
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

// Joins the alternatives into one sentence: commands a and b give "Run in Terminal: a or b". An
// empty list returns no detail, which also keeps front from being called on an empty vector.
std::optional<std::string> installDetail(const std::vector<std::string>& commands) {
    if (commands.empty()) return std::nullopt;
    std::string joined = commands.front();
    for (std::size_t i = 1; i < commands.size(); ++i)
        joined += tr(" or ") + commands[i];
    return tr("Run in Terminal: %@", {joined});
}

// Combines the tool's own state with what the other agent can do. The caller passes the ready list
// in, so all subitems of a row are judged against the same one.
SetupSubitem toolSubitem(const SetupInputs& in, TerminalToolRole role,
                         const std::vector<TerminalToolRole>& ready) {
    const bool isAgent = role == TerminalToolRole::codex || role == TerminalToolRole::claude;
    // An agent is optional when it is not ready but the other one is. With Claude ready and Codex
    // missing, Codex is labelled optional and shown as off; with neither ready, both are
    // recommended. Other tools are not optional, whatever the list holds.
    const bool optional =
        isAgent && !ready.empty() && std::find(ready.begin(), ready.end(), role) == ready.end();
    SetupSubitem subitem{.id = std::string(json::rawText(role))};
    if (role == TerminalToolRole::tmux)
        subitem.title = tr("tmux (terminal support)");
    else if (optional)
        subitem.title = tr("%@ \u00b7 optional", {terminal::title(role)});
    else
        subitem.title = terminal::title(role);

    // The item may be null. Such a tool passes the first two branches and lands in the last one,
    // where it is treated like one that needs installing.
    const Item* item = toolItem(in, role);
    if (item && item->state == ReadinessState::ready) {
        subitem.status = St::complete;
        // The sign-in hint appears only while the integration still needs setup, and only for
        // roles that have one. Once the integration is in place, a ready tool has no detail.
        if (providerNeedsSetup(in, role))
            if (const auto hint = ToolInstallHints::signInHint(role)) subitem.detail = tr(*hint);
    } else if (item && (item->state == ReadinessState::unavailable ||
                        item->state == ReadinessState::manual)) {
        // In these states the item's own explanation is shown and no install command is offered.
        // The grading runs from off for an optional agent to a problem for tmux, with a
        // recommendation for the rest.
        subitem.status = optional                         ? St::off
                         : role == TerminalToolRole::tmux ? St::problem
                                                          : St::recommended;
        subitem.detail = item->detail;
    } else {
        // Same grading as above except for tmux, which is actionRequired here because the owner
        // has something to do rather than a fault to look into.
        subitem.status = optional                         ? St::off
                         : role == TerminalToolRole::tmux ? St::actionRequired
                                                          : St::recommended;
        if (const auto command = ToolInstallHints::installCommand(role, in.agentInstall)) {
            // Separates a program that exists outside the login shell's search path from one that
            // is not installed. For a program at /opt/x/codex the text names /opt/x, and the
            // command then serves to make it usable. Either way the same command goes into the
            // copy action below.
            if (const auto program = ToolInstallHints::programOffSearchPath(role, in.agentInstall))
                subitem.detail =
                    tr("%@ is installed in %@, where a login shell does not look "
                       "for it. To use it, run in a terminal: %@",
                       {terminal::title(role), program->parent_path().string(), *command});
            else
                subitem.detail = installDetail({*command});
            subitem.action = SetupAction::copyInstallCommand(*command, terminal::title(role));
        } else if (item) {
            // With no install command known, the item's explanation is all there is to show;
            // without an item the subitem has no detail.
            subitem.detail = item->detail;
        }
    }
    return subitem;
}

// Tmux and both agents are listed even when they have no item. The shell is left out and shows up
// only through the row's own summary when it is blocked.
std::vector<SetupSubitem> toolSubitems(const SetupInputs& in) {
    std::vector<TerminalToolRole> listed{TerminalToolRole::tmux, TerminalToolRole::codex,
                                         TerminalToolRole::claude};
    for (TerminalToolRole extra : {TerminalToolRole::ripgrep, TerminalToolRole::git}) {
        const Item* item = toolItem(in, extra);
        // Extras appear only when they were reported and are not ready, so a working ripgrep or
        // git adds no line and an unreported one is not presented as missing.
        if (item && item->state != ReadinessState::ready) listed.push_back(extra);
    }
    const auto ready = readyProviders(in);
    std::vector<SetupSubitem> subitems;
    for (TerminalToolRole role : listed)
        subitems.push_back(toolSubitem(in, role, ready));
    return subitems;
}

// Adds the subitems to every row built after tool items exist. The first two lines of the tools
// table build their rows without it, because there is nothing to list yet.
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

// Tmux and the shell come before the agents because terminals depend on them. Trouble with those
// two asks for action or is a problem, while having no agent is only a recommendation.
SetupStep toolsStep(const SetupInputs& inputs) {
    static constexpr std::array<Rule<SetupStep>, 8> table{{
        {[](const SetupInputs& in) { return !hasToolItems(in) && in.isPreparingAccess; },
         [](const SetupInputs&) { return emptyRow(S::tools, St::working, tr("Checking\u2026")); }},
        {[](const SetupInputs& in) { return !hasToolItems(in); },
         [](const SetupInputs&) {
             // Nothing has been checked and no check is running, since the line above takes the
             // running case. Checking is therefore the main action here, whereas the installation
             // rows offer it as help.
             return SetupStep{.id = S::tools,
                              .status = St::actionRequired,
                              .summary = tr("Check terminal tools"),
                              .actions = {A::checkAgain}};
         }},
        {[](const SetupInputs& in) {
             // A missing tmux item counts as not installed. This also guarantees the item for the
             // next line, which reads its detail without a null test.
             return !toolItem(in, TerminalToolRole::tmux) ||
                    toolIs(in, TerminalToolRole::tmux, ReadinessState::actionRequired);
         },
         [](const SetupInputs& in) {
             // The action list is empty because the command to copy sits on the tmux subitem.
             return toolRow(in, St::actionRequired,
                            tr("Install the software needed to run terminals"), std::nullopt, {},
                            {A::checkAgain});
         }},
        {[](const SetupInputs& in) { return !toolReady(in, TerminalToolRole::tmux); },
         [](const SetupInputs& in) {
             // By now tmux has an item that is neither ready nor actionRequired, so installing is
             // not the answer and the item's detail explains the block.
             return toolRow(in, St::problem, blocked(TerminalToolRole::tmux),
                            toolItem(in, TerminalToolRole::tmux)->detail, {A::checkAgain}, {});
         }},
        {[](const SetupInputs& in) {
             // Unlike tmux, a shell without an item is passed over silently. Once it has one, any
             // state other than ready blocks the step.
             return toolItem(in, TerminalToolRole::shell) &&
                    !toolReady(in, TerminalToolRole::shell);
         },
         [](const SetupInputs& in) {
             return toolRow(in, St::problem, blocked(TerminalToolRole::shell),
                            toolItem(in, TerminalToolRole::shell)->detail, {A::checkAgain}, {});
         }},
        {[](const SetupInputs& in) {
             // A blocked agent matters only while no agent is ready. With Codex ready and Claude
             // unavailable, the step still completes and Claude's subitem carries the detail.
             return readyProviders(in).empty() && !blockedProviders(in).empty();
         },
         [](const SetupInputs& in) {
             // The condition ensures the list is not empty, and a role is in it only if it has an
             // item, so both the first element and the item's detail can be read. If both agents
             // are blocked, Codex is named.
             const TerminalToolRole first = blockedProviders(in).front();
             return toolRow(in, St::recommended, blocked(first), toolItem(in, first)->detail,
                            {A::checkAgain}, {});
         }},
        {[](const SetupInputs& in) { return readyProviders(in).empty(); },
         [](const SetupInputs& in) {
             std::vector<std::string> commands;
             std::vector<SetupAction> copies;
             // Commands and copy actions are filled in step, so they appear in the same order. If
             // no agent is reported as missing, both stay empty and the row has neither a detail
             // nor actions, only the check as help.
             for (TerminalToolRole role : missingProviders(in)) {
                 const std::string command =
                     *ToolInstallHints::installCommand(role, in.agentInstall);
                 commands.push_back(command);
                 copies.push_back(SetupAction::copyInstallCommand(command, terminal::title(role)));
             }
             return toolRow(in, St::recommended, tr("Install Codex or Claude for agent sessions"),
                            installDetail(commands), std::move(copies), {A::checkAgain});
         }},
        {otherwise,
         [](const SetupInputs& in) {
             // At least one agent is ready here, so the list of names is not empty. The names
             // cover only the ready agents, and the other one appears as an optional subitem.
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
// What connecting Codex agrees to, said before the owner confirms.
std::string codexHooksConsent() {
    // The same words appear in the first setup and in the later row that asks about hooks alone,
    // so the owner agrees to one text on either path.
    return tr(
        "Connecting also lets Codex run Corvane's hook commands (corvane-terminal) at each turn, "
        "and Corvane's own tools, without asking; Codex runs trusted hooks outside its sandbox.");
}
// The hook consent is added only when Codex is ready, so an owner who has only Claude is not asked
// about hooks that do not concern them.
std::string connectDetail(const SetupInputs& in) {
    if (!SetupPlan::codexReady(in)) return agentsSetupDetail();
    return agentsSetupDetail() + " " + codexHooksConsent();
}
// The hooks have an entry of their own under the provider name codex-hooks, apart from the entry
// for Codex itself. No entry means no detail.
std::optional<std::string> codexHooksDetail(const SetupInputs& in) {
    for (const SetupIntegrationStatus& integration : in.integrations)
        if (integration.provider == "codex-hooks") return integration.detail;
    return std::nullopt;
}
std::string conflictRemedy() {
    return tr(
        "Corvane left your own configuration in place. Remove or rename the existing "
        "\u201ccorvane\u201d entry in ~/.codex/config.toml (Codex) or ~/.claude.json "
        "(Claude), then Refresh.");
}
// Searches all integrations, not only those of ready agents, and returns the first conflict in
// list order. The pointer refers into the inputs and is valid only as long as they are.
const SetupIntegrationStatus* firstConflict(const SetupInputs& in) {
    for (const SetupIntegrationStatus& integration : in.integrations)
        if (integration.state == "Conflict") return &integration;
    return nullptr;
}
// Restricts the question to ready agents: one that is not installed has nothing to connect yet and
// is left to the tools step.
std::vector<TerminalToolRole> providersNeedingSetup(const SetupInputs& in) {
    std::vector<TerminalToolRole> roles;
    for (TerminalToolRole role : readyProviders(in))
        if (providerNeedsSetup(in, role)) roles.push_back(role);
    return roles;
}
// Names only ready agents whose integration waits for a reload. With none, the completed row stays
// without a detail.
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

// Follows the path to a working connection: an agent to connect, integrations switched on, the
// first agreement, unattended use, and then the faults that can appear after setup. Later lines
// count on at least one ready agent, because the first line takes the case without any.
SetupStep agentsStep(const SetupInputs& inputs) {
    using Trust = SetupPlan::CodexHookTrust;
    static constexpr std::array<Rule<SetupStep>, 9> table{{
        {[](const SetupInputs& in) { return readyProviders(in).empty(); },
         [](const SetupInputs&) { return emptyRow(S::agents, St::waiting, ""); }},
        {[](const SetupInputs& in) { return !in.integrationsEnabled; },
         [](const SetupInputs&) {
             // Sits above the setup line so that an owner who has integrations switched off is not
             // asked to set up agents.
             return SetupStep{.id = S::agents,
                              .status = St::off,
                              .summary = tr("Off"),
                              .actions = {A::turnOnIntegrations}};
         }},
        {[](const SetupInputs& in) {
             // The first agreement is asked for only if it was not applied and the agents are not
             // already set up. Either one is enough to move on to the lines below.
             return !applied(in, SetupCapability::agents) && !SetupPlan::agentsSetUp(in);
         },
         [](const SetupInputs& in) {
             // The row names every ready agent, because this single action covers them together,
             // and its detail states what the owner agrees to.
             return SetupStep{
                 .id = S::agents,
                 .status = St::actionRequired,
                 .summary = tr("Set up %@", {SetupPlan::naturalList(titles(readyProviders(in)))}),
                 .detail = connectDetail(in),
                 .actions = {SetupAction::allow(S::agents)},
                 .summaryNamesOnlyTheAction = true};
         }},
        {[](const SetupInputs& in) { return !in.unattendedTerminalsEnabled; },
         [](const SetupInputs&) {
             // While unattended use is off, this row stands in front of the conflict, setup and
             // hook lines, so their states are not shown until it is turned on.
             return SetupStep{.id = S::agents,
                              .status = St::off,
                              .summary = tr("Codex and Claude ask for approval on this Mac"),
                              .actions = {A::turnOnUnattended}};
         }},
        {[](const SetupInputs& in) { return firstConflict(in) != nullptr; },
         [](const SetupInputs& in) {
             // The conflict's own detail becomes the summary, and the remedy goes underneath. The
             // remedy ends by asking for a refresh, which is the action offered here.
             return SetupStep{.id = S::agents,
                              .status = St::actionRequired,
                              .summary = firstConflict(in)->detail,
                              .detail = conflictRemedy(),
                              .actions = {A::refreshIntegrations}};
         }},
        {[](const SetupInputs& in) { return !providersNeedingSetup(in).empty(); },
         [](const SetupInputs& in) {
             // Reached after the first setup, for instance when Codex is connected and Claude
             // becomes ready later: the row then reads "Set up Claude" and leaves Codex out. It
             // refreshes the integrations instead of asking for the agreement again.
             return SetupStep{
                 .id = S::agents,
                 .status = St::actionRequired,
                 .summary =
                     tr("Set up %@", {SetupPlan::naturalList(titles(providersNeedingSetup(in)))}),
                 .actions = {A::refreshIntegrations},
                 .summaryNamesOnlyTheAction = true};
         }},
        {[](const SetupInputs& in) {
             return SetupPlan::codexHookTrust(in) == Trust::awaitingAgreement;
         },
         [](const SetupInputs&) {
             // Uses the allow action, not a refresh, because the hooks wait for the owner's
             // consent and the detail spells out its terms.
             return SetupStep{.id = S::agents,
                              .status = St::actionRequired,
                              .summary = tr("Let Codex run Corvane's hooks"),
                              .detail = codexHooksConsent(),
                              .actions = {SetupAction::allow(S::agents)},
                              .summaryNamesOnlyTheAction = true};
         }},
        {[](const SetupInputs& in) { return SetupPlan::codexHookTrust(in) == Trust::needsReview; },
         [](const SetupInputs& in) {
             // Only a recommendation, with a refresh as the way to try again. The detail comes
             // from the codex-hooks entry and is absent if there is none.
             return SetupStep{.id = S::agents,
                              .status = St::recommended,
                              .summary = tr("Corvane could not record Codex's trust of its hooks"),
                              .detail = codexHooksDetail(in),
                              .actions = {A::refreshIntegrations}};
         }},
        {otherwise,
         [](const SetupInputs& in) {
             // Sessions that need a reload do not hold the step back: it is complete, and the note
             // is added as a detail.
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
