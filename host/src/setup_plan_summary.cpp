// The checkmarks of the planned rows, the setup window's headline and card, and its banner.
#include <algorithm>

#include "setup_plan_rules.hpp"

// Rows are written with designated initializers that name only the fields a row sets; the
// others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvane::host {

using namespace setup_rules;
using A = SetupAction::Kind;
using S = SetupStepID;
using St = SetupStatus;
using Tone = SetupSummary::Tone;
using Phase = SetupPhase::Kind;
using core::ConnectionPhase;
using Recovery = HelperRecoveryState::Kind;

namespace {

// Whether a row's state only means that its answer is not settled yet.
bool checkIsPending(const SetupStep& row, const SetupInputs& in) {
    // While the service restarts, whatever a row reports is provisional, so even a problem or off
    // row counts as pending and keeps a checkmark it already had.
    if (in.serviceRestarting) return true;
    // Three statuses are settled answers, two are open, and waiting depends on the tool look-up.
    // The remaining three leave the switch, because a request for action may merely mean that the
    // readiness item behind it has not been decided.
    switch (row.status) {
        case St::complete:
        case St::problem:
        case St::off:
            return false;
        case St::working:
        case St::unknown:
            return true;
        case St::waiting:
            // With the service up, a non-empty readiness list and the tools step not busy, a
            // waiting row is pending just until a "terminal-tool-" item appears. In other
            // conditions there is no evidence yet, so it stays pending.
            if (helperUp(in) && in.busyStep != S::tools && !in.readiness.empty())
                return !hasToolItems(in);
            return true;
        case St::actionRequired:
        case St::waitingForUser:
        case St::recommended:
            break;
    }
    // Without a ready service, a row that asks for something is taken at its word: this returns
    // false and the checkmark goes. The item look-ups below would have no current evaluation to
    // rest on.
    if (!helperUp(in)) return false;
    if (in.busyStep == row.id) return true;
    // What counts as undecided differs by step: a missing item or a manual one for the network and
    // files, an empty list for agents. For example, a files row in actionRequired is pending while
    // "full-disk-access" is absent or manual, but settled once that item is itself actionRequired.
    switch (row.id) {
        case S::screenRecording:
            // The permission must already be granted. Then an open capture test leaves the old
            // checkmark in place, whereas a missing permission removes it.
            return SetupPlan::screenRecordingGranted(in) &&
                   (itemIs(in, "screen-capture-test", ReadinessState::actionRequired) ||
                    itemIs(in, "screen-capture-test", ReadinessState::manual));
        case S::localNetwork:
            return !in.item("local-network") || itemIs(in, "local-network", ReadinessState::manual);
        case S::files:
            return !in.item("full-disk-access") ||
                   itemIs(in, "full-disk-access", ReadinessState::manual);
        case S::tools:
            return in.readiness.empty() || !hasToolItems(in);
        case S::agents:
            return in.integrations.empty();
        // These steps have no separate undecided state here, so a row that asks for something
        // loses its checkmark unless the step is busy, which was handled above.
        case S::service:
        case S::accessibility:
        case S::terminals:
        case S::clipboard:
        case S::iPhone:
            return false;
    }
    return false;
}

// The three predicates below do not overlap, and working, waiting and unknown rows match none of
// them. The counts in the summary can therefore add up to less than the total. An optional step
// counts as remaining when it has a problem or waits for the user, but not when it is merely
// actionRequired.
bool isRemaining(const SetupStep& row) {
    return row.status == St::problem || row.status == St::waitingForUser ||
           (row.status == St::actionRequired && !isOptionalStep(row.id));
}
// Catches the actionRequired rows that isRemaining leaves out. A clipboard row in actionRequired
// raises the recommended count and does not hold back the ready state.
bool isRecommended(const SetupStep& row) {
    return row.status == St::recommended ||
           (row.status == St::actionRequired && isOptionalStep(row.id));
}
// An off row counts as completed here, although checkmarks() gives a new mark to complete rows
// alone.
bool isCompleted(const SetupStep& row) {
    return row.status == St::complete || row.status == St::off;
}

// The returns below fill this by position: text, action, isWorking, isTerminals. An empty action
// is meaningful, since summary() then removes the card's own button. isTerminals is set by
// terminalsBanner() alone and lets summary() treat those banners differently.
struct Banner {
    std::string text;
    std::optional<SetupAction> action;
    bool isWorking = false;
    bool isTerminals = false;
};

std::optional<Banner> terminalsBanner(const SetupInputs& in) {
    if (!helperUp(in)) return std::nullopt;
    // Tested before the count, so progress stays visible even when the number of earlier terminals
    // is absent or zero.
    if (in.terminalReload.kind == TerminalReloadState::Kind::reloading)
        return Banner{SetupPlan::reloadingTerminalsBanner(), std::nullopt, true, true};
    if (!in.terminalsFromEarlierHelper || *in.terminalsFromEarlierHelper < 1) return std::nullopt;
    const std::int64_t n = *in.terminalsFromEarlierHelper;
    // A finished reload that covered at least the n terminals still reported has nothing more to
    // offer, so there is no button. With a reload of 3 and n = 2 this line matches; with n = 4 it
    // does not, and the last return offers a reload again.
    if (in.terminalReload.kind == TerminalReloadState::Kind::finished &&
        in.terminalReload.terminals >= n)
        return Banner{SetupPlan::terminalsRemainBanner(n), std::nullopt, false, true};
    // The failure text is shown just while the count is the one the failure was recorded for. If 3
    // failed and n is now 2, the general message below takes over.
    if (in.terminalReload.kind == TerminalReloadState::Kind::failed &&
        in.terminalReload.terminals == n)
        return Banner{tr("Terminals were not reloaded: %@", {in.terminalReload.message}),
                      A::reloadTerminals, false, true};
    return Banner{SetupPlan::terminalsLostAccessBanner(n), A::reloadTerminals, false, true};
}

// The order is the priority: service failures first, then a lost connection, then the first
// remaining step, and terminals when nothing remains. summary() calls this for the ready face
// outside an update, so a later condition may assume that the earlier ones did not match.
std::optional<Banner> banner(const std::vector<const SetupStep*>& remaining,
                             const SetupInputs& in) {
    const bool enabled = in.service == ServiceRegistration::enabled;
    const bool recoveryRestarts = in.helperRecovery.kind == Recovery::restarting ||
                                  in.helperRecovery.kind == Recovery::refreshingRegistration;
    if (in.service == ServiceRegistration::unavailable ||
        (in.service == ServiceRegistration::notRegistered && in.registrationFailure))
        return Banner{tr("Corvane could not start in the background"), A::tryStartAgain};
    // Looks at the reason without the connection phase, so a removed app is reported even if the
    // endpoint still answers as ready.
    if (enabled && in.helperInertReason == "appRemoved")
        return Banner{SetupPlan::helperFailureSummary(), A::retryConnection};
    // Must come before the next test, which matches the same phase: a failed recovery would
    // otherwise be shown as reconnecting, with no retry button.
    if (enabled && in.connection == ConnectionPhase::unavailable &&
        in.helperRecovery.kind == Recovery::failed)
        return Banner{SetupPlan::helperFailureSummary(), A::retryConnection};
    if (enabled && in.connection == ConnectionPhase::unavailable)
        return Banner{tr("Corvane is reconnecting\u2026"), std::nullopt, true};
    // Covers the phases that are neither ready nor unavailable while a recovery restarts the
    // helper or refreshes its registration.
    if (enabled && in.connection != ConnectionPhase::ready && recoveryRestarts)
        return Banner{tr("Corvane is reconnecting\u2026"), std::nullopt, true};
    if (remaining.empty()) return terminalsBanner(in);
    // Safe to dereference because the empty list returned just above. The list keeps the order of
    // the steps, so the plan's order decides which row the banner names.
    const SetupStep& first = *remaining.front();
    const auto fix = SetupAction::fixStep(first.id);
    if (first.id == S::accessibility && first.status == St::actionRequired)
        return Banner{tr("This computer no longer allows %@", {title(S::accessibility)}), fix};
    if (first.id == S::screenRecording && first.status == St::actionRequired) {
        // The row's whole action list is compared, not just its first entry. A list with one
        // additional action fails both tests and gets the general "no longer allows" text.
        if (first.actions ==
            std::vector<SetupAction>{SetupAction::applyChanges(S::screenRecording)})
            return Banner{tr("Apply the screen-sharing permission to continue"), fix};
        if (first.actions == std::vector<SetupAction>{A::testScreenSharing})
            return Banner{tr("Screen Recording is allowed; test screen sharing"), fix};
        return Banner{tr("This computer no longer allows %@", {title(S::screenRecording)}), fix};
    }
    return Banner{first.summary.empty() ? title(first.id) : first.summary, fix};
}

// Picks the window's face from the service state, then an update, then the connection. The service
// pointer may be null when the plan has no such row, which counts as not working.
SetupFace face(const SetupStep* service, bool anyRemaining, const SetupInputs& in) {
    const bool serviceWorking = service && service->status == St::working;
    switch (in.service) {
        case ServiceRegistration::notRegistered:
            return SetupFace::welcome;
        case ServiceRegistration::unavailable:
            // After an earlier completed setup the ready face is kept, because summary() asks for
            // a banner on that face alone; this is how the start failure and its retry button
            // become visible.
            return in.setupCompletedBefore ? SetupFace::ready : SetupFace::welcome;
        case ServiceRegistration::requiresApproval:
            return SetupFace::setup;
        case ServiceRegistration::enabled:
            break;
    }
    // An update takes the connection down for a while, so it is decided before the phase is looked
    // at. A computer that was set up before keeps its ready face meanwhile.
    if (in.isUpdatingHelper && in.installedInApplications)
        return in.setupCompletedBefore ? SetupFace::ready
               : in.sequenceInProgress ? SetupFace::setup
                                       : SetupFace::welcome;
    if (in.connection == ConnectionPhase::ready) {
        // No paired client means setup, even if setup was completed before.
        if (in.clients.empty()) return SetupFace::setup;
        // The conditional binds more loosely than the || before it: ready if nothing remains or
        // setup was completed before. Remaining steps then appear as a banner on the ready face
        // instead of sending the user back to setup.
        return !anyRemaining || in.setupCompletedBefore ? SetupFace::ready : SetupFace::setup;
    }
    if (in.setupCompletedBefore)
        return serviceWorking || in.connection == ConnectionPhase::unavailable ||
                       in.helperInertReason == "appRemoved"
                   ? SetupFace::ready
                   : SetupFace::setup;
    if (serviceWorking && !in.sequenceInProgress) return SetupFace::welcome;
    return SetupFace::setup;
}

// Either a ready local network or one client with a last-seen time above zero is enough. A client
// that is paired but has lastSeenUnix 0 proves nothing, and an empty list yields false.
bool connectionConfirmed(const SetupInputs& in) {
    return SetupPlan::localNetworkReady(in) ||
           std::any_of(in.clients.begin(), in.clients.end(),
                       [](const auto& client) { return client.lastSeenUnix > 0; });
}

// The order of the pushes is the order in which the uses are listed in the card's sentence. An
// empty result also steers headline() and the card towards choosing or finishing a feature.
std::vector<std::string> availableUses(const SetupInputs& in) {
    std::vector<std::string> uses;
    if (in.service != ServiceRegistration::enabled || in.connection != ConnectionPhase::ready ||
        in.serviceRestarting || in.hostFailureDetail)
        return uses;
    using service_protocol::ClipboardSharingState;
    using service_protocol::MotionEncodingState;
    using service_protocol::RemoteInputState;
    using service_protocol::ScreenSharingState;
    // A request alone is not enough: sharing and encoding must be ready, at least one source must
    // exist and the permission step must be satisfied. Mouse and keyboard sit inside this branch,
    // so they are not offered without a view of the screen.
    const bool screens =
        in.screenSharingRequested && in.screenSharingState == ScreenSharingState::ready &&
        in.screenSharingSourceCount >= 1 && in.motionEncodingState == MotionEncodingState::ready &&
        SetupPlan::isSatisfied(S::screenRecording, in);
    if (screens) {
        uses.push_back(tr("view screens"));
        const auto progress = SetupPlan::controlProgress(in);
        if (in.remoteInputRequested && in.remoteInputState == RemoteInputState::ready &&
            progress.posting && progress.menus)
            uses.push_back(tr("use the mouse and keyboard"));
    }
    if (in.terminalAccessRequested) {
        uses.push_back(tr("open files"));
        // Files need just the request for terminal access, while terminals also need both tmux and
        // the shell to be ready.
        if (itemReady(in, "terminal-tool-tmux") && itemReady(in, "terminal-tool-shell"))
            uses.push_back(tr("run terminals"));
    }
    if (in.clipboardSharingState == ClipboardSharingState::ready && itemReady(in, "clipboard"))
        uses.push_back(tr("copy and paste text"));
    return uses;
}

// The first match wins, from no service down to no feature chosen. The last neutral cards in
// summary() reuse this text as their title, so a change in the order here changes those cards too.
std::string headline(bool anyRemaining, const SetupInputs& in,
                     const std::vector<std::string>& uses) {
    if (in.service != ServiceRegistration::enabled) return tr("Corvane is not available");
    if (in.isUpdatingHelper && in.installedInApplications) return SetupPlan::updatingSummary();
    if (in.connection != ConnectionPhase::ready || in.serviceRestarting)
        return tr("Corvane is not available");
    if (anyRemaining) return tr("Attention needed");
    if (!uses.empty() && connectionConfirmed(in)) return tr("This Mac is ready");
    if (!uses.empty()) return tr("Connect your iPhone");
    if ((in.screenSharingRequested && SetupPlan::isPlanned(S::screenRecording)) ||
        (in.clipboardSharingState != service_protocol::ClipboardSharingState::disabled &&
         SetupPlan::isPlanned(S::clipboard)))
        return tr("Finish setting up a feature");
    return tr("Choose what to use");
}

// The card of rows E1 to E11: tone, symbol, title, detail and primary before the banner folds in.
struct Card {
    Tone tone;
    std::string systemImage;
    std::string title;
    std::string detail;
    std::optional<SetupAction> primary;
};

}  // namespace

// A complete row gets a mark; a pending row can keep an earlier one but cannot gain one. This
// stops marks from flickering while checks run. A step missing from the rows loses its mark, since
// the result starts empty.
std::set<SetupStepID> SetupPlan::checkmarks(const std::vector<SetupStep>& steps,
                                            const std::set<SetupStepID>& previous,
                                            const SetupInputs& inputs) {
    std::set<SetupStepID> marked;
    for (const SetupStep& row : steps)
        if (row.status == St::complete ||
            (previous.contains(row.id) && checkIsPending(row, inputs)))
            marked.insert(row.id);
    return marked;
}

// Counts the rows first, then settles face and banner, then the card. The early returns through
// direct() keep the counts and face already stored in the result, so those must be set before
// them.
SetupSummary SetupPlan::summary(const std::vector<SetupStep>& steps, const SetupInputs& in,
                                const SetupPhase& phase) {
    // Holds pointers into the caller's steps, which must stay unchanged until this call returns.
    // Row order is preserved, and front() is used as the next thing to do.
    std::vector<const SetupStep*> remaining;
    SetupSummary result;
    const SetupStep* service = nullptr;
    for (const SetupStep& row : steps) {
        if (isRemaining(row)) remaining.push_back(&row);
        if (isRecommended(row)) ++result.recommended;
        if (isCompleted(row)) ++result.completed;
        if (row.id == S::service && !service) service = &row;
    }
    result.remaining = static_cast<std::int64_t>(remaining.size());
    result.total = static_cast<std::int64_t>(steps.size());
    const std::vector<std::string> uses = availableUses(in);
    result.headline = headline(!remaining.empty(), in, uses);

    const SetupFace computedFace = face(service, !remaining.empty(), in);
    const bool underWay = phase.kind == Phase::running || phase.kind == Phase::needsUser ||
                          phase.kind == Phase::waitingForUser;
    std::optional<Banner> chosen;
    if (underWay) {
        // During the background step the computed face stays, while other steps show the setup
        // face. No banner is chosen in this branch, so the card's stop button is not replaced.
        result.face = phase.step == S::service ? computedFace : SetupFace::setup;
    } else {
        result.face = computedFace;
        const bool updating = in.isUpdatingHelper && in.service == ServiceRegistration::enabled &&
                              in.installedInApplications;
        if (computedFace == SetupFace::ready && !updating) chosen = banner(remaining, in);
    }
    // Not now is offered just where setup has halted or waits at a deferrable step. The test of
    // phase.step must precede the dereference, as a phase may carry no step.
    if ((phase.kind == Phase::needsUser || phase.kind == Phase::waitingForUser ||
         phase.kind == Phase::stopped) &&
        phase.step && canDefer(*phase.step)) {
        result.secondary = A::skipStep;
        result.secondaryHint = notNowHint(*phase.step);
    }
    const auto stepSummary = [&steps](std::optional<SetupStepID> id) {
        // An empty optional compares unequal to each id, so a phase without a step yields an empty
        // text.
        for (const SetupStep& row : steps)
            if (row.id == id) return row.summary;
        return std::string();
    };
    // Writes the card fields into the shared result and returns a copy of it, leaving the fields
    // set earlier untouched.
    const auto direct = [&](Tone tone, std::string image, std::string title, std::string detail,
                            std::optional<SetupAction> primary) {
        result.tone = tone;
        result.systemImage = std::move(image);
        result.title = std::move(title);
        result.detail = std::move(detail);
        result.primary = std::move(primary);
        return result;
    };

    // Outranks the phase and each card. The skip button set above is cleared so that moving the
    // app is the one action left, and the chosen banner has not been copied into the result yet.
    if (!in.installedInApplications) {
        result.face = SetupFace::welcome;
        result.secondary.reset();
        result.secondaryHint.reset();
        return direct(Tone::setup, "macbook.and.iphone", tr("Welcome to Corvane"),
                      tr("Move Corvane to the Applications folder to continue."),
                      A::moveToApplications);
    }
    // While setup runs, the headline is the card's title: a face that shows it (the ready face
    // while the background step runs) does not call the computer ready before setup ended.
    const auto underWayCard = [&](Tone tone, std::string image, std::string title) {
        // Must be copied before the next statement moves the title away.
        result.headline = title;
        return direct(tone, std::move(image), std::move(title), stepSummary(phase.step),
                      A::stopSetup);
    };
    if (phase.kind == Phase::running) {
        result.secondary.reset();
        result.secondaryHint.reset();
        return underWayCard(Tone::working, "progress.indicator", tr("Setting up\u2026"));
    }
    if (phase.kind == Phase::needsUser)
        return underWayCard(Tone::attention, "exclamationmark.circle.fill", tr("Needs you"));
    if (phase.kind == Phase::waitingForUser)
        return underWayCard(Tone::working, "person.wave.2", tr("Waiting for you"));

    const auto firstWith = [&steps](SetupStatus status) -> const SetupStep* {
        for (const SetupStep& row : steps)
            if (row.status == status) return &row;
        return nullptr;
    };
    // The first matching case wins. Running, needsUser and waitingForUser have returned by now, so
    // this serves an idle or stopped setup. Testing the update and working rows first keeps
    // passing states from being reported as faults.
    const Card card = [&]() -> Card {
        if (in.isUpdatingHelper && in.service == ServiceRegistration::enabled)
            return {Tone::working, "progress.indicator", updatingSummary(), updatingDetail(),
                    std::nullopt};
        if (const SetupStep* working = firstWith(St::working))
            return {Tone::working, "progress.indicator", tr("Setting up\u2026"), working->summary,
                    std::nullopt};
        if (service && service->status == St::actionRequired &&
            (in.service == ServiceRegistration::notRegistered ||
             in.service == ServiceRegistration::requiresApproval))
            return {Tone::setup, "macbook.and.iphone", tr("Set up Corvane on this Mac"),
                    tr("Choose what you want to use, then connect your iPhone."),
                    A::setUpEverything};
        // A problem goes ahead of other remaining rows, even earlier ones. With accessibility in
        // actionRequired and files in problem, this card is about files. A problem row without
        // actions gives no button.
        if (const SetupStep* problem = firstWith(St::problem))
            return {Tone::problem, "xmark.circle.fill", problem->summary, problem->summary,
                    problem->actions.empty()
                        ? std::nullopt
                        : std::optional<SetupAction>(problem->actions.front())};
        // Problems have been handled above, so a lone iPhone row here is merely awaiting pairing
        // and gets the pairing card instead of "1 step remaining".
        if (remaining.size() == 1 && remaining.front()->id == S::iPhone)
            return {Tone::readyForIPhone, "qrcode", tr("Ready to add your iPhone"),
                    tr("Scan the pairing code with Corvane on the iPhone."), A::addIPhone};
        if (!remaining.empty()) {
            const SetupStep& first = *remaining.front();
            return {Tone::attention, "exclamationmark.circle.fill",
                    remaining.size() == 1
                        ? tr("1 step remaining")
                        : tr("%lld steps remaining", {static_cast<std::int64_t>(remaining.size())}),
                    first.summary.empty() ? title(first.id) : first.summary, A::continueSetup};
        }
        // A terminals banner takes over the detail line too, so the card does not promise working
        // terminals beside a message about them.
        if (!uses.empty() && connectionConfirmed(in))
            return {Tone::ready, "checkmark.circle.fill", tr("This Mac is ready"),
                    chosen && chosen->isTerminals
                        ? chosen->text
                        : tr("From your iPhone, you can %@.", {naturalList(uses)}),
                    std::nullopt};
        // Nothing remains and some use is available, but no connection is confirmed, so the
        // headline reused here is "Connect your iPhone".
        if (!uses.empty())
            return {Tone::neutral, "iphone", result.headline,
                    tr("Open Corvane on your iPhone to connect it. If it cannot connect, check "
                       "Local Connection in Setup."),
                    std::nullopt};
        // A feature whose step is planned can be fixed there.
        if (in.screenSharingRequested && SetupPlan::isPlanned(S::screenRecording))
            return {
                Tone::neutral, "iphone", result.headline,
                tr("Your iPhone is paired. %@ is not working yet.", {title(S::screenRecording)}),
                SetupAction::fixStep(S::screenRecording)};
        // Comes after screen recording, so when both features are unfinished the card leads to the
        // screen step first.
        if (in.clipboardSharingState != service_protocol::ClipboardSharingState::disabled &&
            SetupPlan::isPlanned(S::clipboard))
            return {Tone::neutral, "iphone", result.headline,
                    tr("Your iPhone is paired. %@ is not working yet.", {title(S::clipboard)}),
                    SetupAction::fixStep(S::clipboard)};
        return {Tone::neutral, "iphone", result.headline,
                tr("Your iPhone is paired. Turn on a feature when you want to use it."),
                A::reviewSetup};
    }();

    std::optional<SetupAction> primary = card.primary;
    // The banner's action replaces the card's even when it is empty: a reconnecting banner leaves
    // no button.
    if (chosen) {
        result.banner = chosen->text;
        primary = chosen->action;
    }
    // After a stopped setup, continuing outranks the banner's action, except that a terminals
    // banner keeps its own action or lack of one.
    if (phase.kind == Phase::stopped && !(chosen && chosen->isTerminals))
        primary = A::continueSetup;
    // Evaluated after the final choice of button, because progress is shown just when there is
    // none. A reconnecting banner after a stopped setup has the continue button, so this is false;
    // a terminals reload has none, so it is true.
    result.bannerIsWorking = chosen && chosen->isWorking && !primary;
    return direct(card.tone, card.systemImage, card.title, card.detail, primary);
}

}  // namespace corvane::host

#pragma GCC diagnostic pop
