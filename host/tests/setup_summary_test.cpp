// The checkmarks, the setup window's summary and its banner, from planned rows.
#include <gtest/gtest.h>

#include "corvane/host/setup_plan.hpp"
#include "setup_fixture.hpp"

// Rows are written with designated initializers that name only the fields a row sets; the
// others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvane::host {
namespace {

using namespace setup_test;
using S = SetupStepID;
using St = SetupStatus;
using A = SetupAction::Kind;
using RS = ReadinessState;
using Tone = SetupSummary::Tone;
using core::ConnectionPhase;

// Every step done: a paired phone, every feature on and working.
SetupInputs everythingReady() {
    // Starts from upInputs and settles what that leaves open. The tests below undo one or two of
    // these inputs at a time, so whatever they then see in the title, banner or count comes from
    // the input they changed.
    SetupInputs in = upInputs();
    in.clients = {client("a", false, 1700000000)};
    in.screenSharingRequested = true;
    in.screenSharingState = service_protocol::ScreenSharingState::ready;
    in.screenSharingSourceCount = 1;
    in.motionEncodingState = service_protocol::MotionEncodingState::ready;
    in.remoteInputRequested = true;
    in.remoteInputState = service_protocol::RemoteInputState::ready;
    in.terminalAccessRequested = true;
    in.clipboardSharingState = service_protocol::ClipboardSharingState::ready;
    for (const char* id : {"local-network", "full-disk-access", "clipboard", "terminal-tool-tmux",
                           "terminal-tool-shell"})
        setItem(in, id, RS::ready);
    return in;
}

// Plans the rows and sums them up from the same inputs, as the summary reads both. The date is
// fixed, so the result does not depend on the clock.
SetupSummary summaryOf(const SetupInputs& in, SetupPhase phase = SetupPhase::idle()) {
    return SetupPlan::summary(SetupPlan::steps(in, fixedDate), in, phase);
}

// The second argument of checkmarks is the set of marks held before. A complete row gains a mark;
// a held mark survives only while its row is pending, and goes once the row has settled on
// something other than complete.
TEST(SetupCheckmarksTest, KeepPendingCheckmarksAndDropSettledOnes) {
    SetupInputs in = upInputs();
    const auto rows = SetupPlan::steps(in, fixedDate);
    // Collected from the rows themselves and not listed by hand. With no marks held before, the
    // result must be exactly the complete rows.
    std::set<SetupStepID> complete;
    for (const SetupStep& row : rows)
        if (row.status == St::complete) complete.insert(row.id);
    EXPECT_EQ(SetupPlan::checkmarks(rows, {}, in), complete);

    // Every planned step counts as marked before, including those whose rows are not complete, so
    // a single mark lost during the restart fails the comparison.
    const std::set<SetupStepID> all(plannedSetupSteps.begin(), plannedSetupSteps.end());
    in.serviceRestarting = true;
    EXPECT_EQ(SetupPlan::checkmarks(SetupPlan::steps(in, fixedDate), all, in), all);

    // The local network row keeps its mark while the service cannot tell, and loses it once
    // refused.
    const auto marked = [](const SetupInputs& inputs) {
        // Only the local network mark is held before, so the answer tells whether that one mark
        // survived.
        return SetupPlan::checkmarks(SetupPlan::steps(inputs, fixedDate), {S::localNetwork}, inputs)
            .contains(S::localNetwork);
    };
    in = upInputs();
    // Shows that the row does not earn the mark by itself; the mark found next can only have been
    // carried over.
    EXPECT_NE(rowOf(in, S::localNetwork).status, St::complete);
    EXPECT_TRUE(marked(in));
    // A manual item is still no answer from the service, so it keeps the mark just as a missing
    // item does. Only actionRequired below counts as a refusal.
    setItem(in, "local-network", RS::manual);
    EXPECT_TRUE(marked(in));
    setItem(in, "local-network", RS::actionRequired);
    EXPECT_FALSE(marked(in));

    // Tools keep theirs until the service has reported tool items.
    in = upInputs();
    // Set before both checks, so that the tmux item is the only input that differs between them.
    setItem(in, "local-network", RS::ready);
    EXPECT_TRUE(
        SetupPlan::checkmarks(SetupPlan::steps(in, fixedDate), {S::tools}, in).contains(S::tools));
    // One reported tool is enough to settle the row: the shell has no item here, and the mark goes
    // all the same.
    setItem(in, "terminal-tool-tmux", RS::actionRequired);
    EXPECT_FALSE(
        SetupPlan::checkmarks(SetupPlan::steps(in, fixedDate), {S::tools}, in).contains(S::tools));

    // Placeholders keep theirs while the service is down; settled rows drop theirs.
    in = upInputs();
    in.connection = ConnectionPhase::connecting;
    // Compares the whole set, so it also fails if a mark that was not held before appears while
    // connecting.
    EXPECT_EQ(SetupPlan::checkmarks(SetupPlan::steps(in, fixedDate), {S::tools, S::agents}, in),
              (std::set<SetupStepID>{S::tools, S::agents}));
    in = upInputs();
    // With the service up the terminals row is no placeholder. It is settled and not complete, so
    // its earlier mark goes.
    EXPECT_FALSE(SetupPlan::checkmarks(SetupPlan::steps(in, fixedDate), {S::terminals}, in)
                     .contains(S::terminals));
    // An id whose row is missing is dropped.
    EXPECT_EQ(SetupPlan::checkmarks({}, all, in), std::set<SetupStepID>{});
}

// Being outside the applications folder outranks the phase: the same card must appear whether
// setup is idle, running, stopped, waiting or finished.
TEST(SetupSummaryTest, AnUninstalledCopyWelcomesInEveryPhase) {
    SetupInputs in = upInputs();
    in.installedInApplications = false;
    for (const SetupPhase& phase :
         {SetupPhase::idle(), SetupPhase::running(S::tools), SetupPhase::stopped(S::tools),
          SetupPhase::needsUser(S::localNetwork), SetupPhase::finished()}) {
        const SetupSummary summary = summaryOf(in, phase);
        EXPECT_EQ(summary.face, SetupFace::welcome);
        EXPECT_EQ(summary.title, "Welcome to Corvane");
        EXPECT_EQ(summary.primary, SetupAction(A::moveToApplications));
        EXPECT_EQ(summary.secondary, std::nullopt);
        EXPECT_EQ(summary.banner, std::nullopt);
        // The total still counts the whole plan, though moving the app is the one thing left to do
        // now. It is taken from plannedSetupSteps so that it follows the plan when a step is
        // added.
        EXPECT_EQ(summary.total, static_cast<std::int64_t>(plannedSetupSteps.size()));
        EXPECT_EQ(summary.remaining, 1);
    }
}

// The phase decides the title and the buttons, while the rows supply the details. The same inputs
// therefore give different cards below.
TEST(SetupSummaryTest, PhasesOfARunAndTheirButtons) {
    SetupInputs in = everythingReady();
    // With every row done the face would be ready even during a run. The unavailable clipboard is
    // what gives the setup face expected here.
    setItem(in, "clipboard", RS::unavailable);
    in.hostFailureDetail.reset();
    SetupSummary summary = summaryOf(in, SetupPhase::running(S::terminals));
    EXPECT_EQ(summary.title, "Setting up\u2026");
    // The detail is that of the running step: terminals are requested, so its row reads On.
    EXPECT_EQ(summary.detail, "On");
    EXPECT_EQ(summary.primary, SetupAction(A::stopSetup));
    EXPECT_EQ(summary.face, SetupFace::setup);

    // Stopped at a deferrable step with a problem step: continue, or put it off.
    setItem(in, "terminal-tool-tmux", RS::unavailable, "Blocked by policy.");
    // The run stopped at one step while the problem lies in another. The title speaks of the
    // problem in tools; the second button concerns the local network step.
    summary = summaryOf(in, SetupPhase::stopped(S::localNetwork));
    EXPECT_EQ(summary.tone, Tone::problem);
    EXPECT_EQ(summary.title, "tmux is blocked");
    // The detail repeats the title. The item's own text, "Blocked by policy.", appears in neither.
    EXPECT_EQ(summary.detail, summary.title);
    EXPECT_EQ(summary.primary, SetupAction(A::continueSetup));
    EXPECT_EQ(summary.secondary, SetupAction(A::skipStep));
    // The hint must describe the step that Not Now would put off, the local network, and not the
    // blocked tmux.
    EXPECT_EQ(summary.secondaryHint, SetupPlan::notNowHint(S::localNetwork));
    // Idle, the problem step's own first action.
    summary = summaryOf(in);
    // No run is under way to continue, so the button acts on the problem directly and there is no
    // step to skip.
    EXPECT_EQ(summary.primary, SetupAction(A::checkAgain));
    EXPECT_EQ(summary.secondary, std::nullopt);

    summary = summaryOf(in, SetupPhase::waitingForUser(S::iPhone));
    EXPECT_EQ(summary.title, "Waiting for you");
    // The iPhone step is one of those that cannot be deferred, so Not Now must not be offered.
    EXPECT_EQ(summary.secondary, std::nullopt);
}

TEST(SetupSummaryTest, RemainingStepsAndTheReadyCard) {
    SetupInputs in = everythingReady();
    // Without a paired phone only the last step is open. It gets a title of its own in place of a
    // count of one.
    in.clients.clear();
    SetupSummary summary = summaryOf(in);
    EXPECT_EQ(summary.title, "Ready to add your iPhone");
    EXPECT_EQ(summary.primary, SetupAction(A::addIPhone));
    EXPECT_EQ(summary.remaining, 1);

    // Terminals off, with no default recorded as applied, counts as an open step. Together with
    // the missing phone that makes two, and the detail names terminals because it comes first in
    // the setup order.
    in.terminalAccessRequested = false;
    summary = summaryOf(in);
    EXPECT_EQ(summary.title, "2 steps remaining");
    EXPECT_EQ(summary.detail, "Turn on terminals and files");
    EXPECT_EQ(summary.primary, SetupAction(A::continueSetup));
    EXPECT_EQ(summary.headline, "Attention needed");

    in = everythingReady();
    in.remoteInputRequested = false;
    in.terminalAccessRequested = false;
    in.clipboardSharingState = service_protocol::ClipboardSharingState::disabled;
    // A feature listed here has had its default applied, so finding it off is a choice and not a
    // step left to do. Without these entries the three features switched off above would count as
    // remaining, as terminals did before.
    in.initialDefaultsApplied = {SetupCapability::remoteControl, SetupCapability::terminals,
                                 SetupCapability::clipboard};
    summary = summaryOf(in, SetupPhase::finished());
    EXPECT_EQ(summary.face, SetupFace::ready);
    EXPECT_EQ(summary.tone, Tone::ready);
    EXPECT_EQ(summary.headline, "This computer is ready");
    // The sentence lists only what can be used now. With three features off, viewing screens is
    // all that is left.
    EXPECT_EQ(summary.detail, "From your iPhone, you can view screens.");
    EXPECT_EQ(summary.banner, std::nullopt);
    EXPECT_EQ(summary.primary, std::nullopt);

    in = everythingReady();
    in.remoteInputRequested = false;
    in.clipboardSharingState = service_protocol::ClipboardSharingState::disabled;
    // Terminals stay on this time. That one feature adds two phrases to the sentence, opening
    // files and running terminals.
    in.initialDefaultsApplied = {SetupCapability::remoteControl, SetupCapability::clipboard};
    EXPECT_EQ(summaryOf(in).detail,
              "From your iPhone, you can view screens, open files and run terminals.");

    // Nothing usable: finish a feature, or choose one.
    in = everythingReady();
    // Screen sharing is requested and its own state is ready, but the encoder is still being
    // checked, so viewing screens is not usable yet. With the other features off, nothing is.
    in.motionEncodingState = service_protocol::MotionEncodingState::checking;
    in.remoteInputRequested = false;
    in.terminalAccessRequested = false;
    in.clipboardSharingState = service_protocol::ClipboardSharingState::disabled;
    in.initialDefaultsApplied = {SetupCapability::remoteControl, SetupCapability::terminals,
                                 SetupCapability::clipboard};
    // View Screens has no step on this system to fix it in: the card offers to choose.
    summary = summaryOf(in);
    EXPECT_EQ(summary.title, "Choose what to use");
    EXPECT_EQ(summary.detail, "Your iPhone is paired. Turn on a feature when you want to use it.");
    EXPECT_EQ(summary.primary, SetupAction(A::reviewSetup));
    in.screenSharingRequested = false;
    // Needed along with the request above: switched off without this entry, screen sharing would
    // be a remaining step and the title would change.
    in.initialDefaultsApplied.insert(SetupCapability::screenSharing);
    summary = summaryOf(in);
    EXPECT_EQ(summary.title, "Choose what to use");
    EXPECT_EQ(summary.primary, SetupAction(A::reviewSetup));
    // Having everything off by choice is neither a problem nor ready, hence the neutral tone.
    EXPECT_EQ(summary.tone, Tone::neutral);
}

// Get Started on a computer whose service already runs: the background step is under way and
// the ready face shows, but its headline does not call the computer ready until setup ended.
TEST(SetupSummaryTest, WhileSetupRunsTheHeadlineIsNotReady) {
    const SetupInputs in = everythingReady();
    // The same inputs give the ready headline once setup has finished, so the headlines below
    // differ because of the phase alone. The rest means nothing if this fails, hence ASSERT.
    ASSERT_EQ(summaryOf(in, SetupPhase::finished()).headline, "This computer is ready");
    const std::pair<SetupPhase, const char*> phases[] = {
        {SetupPhase::running(SetupStepID::service), "Setting up\u2026"},
        {SetupPhase::needsUser(SetupStepID::service), "Needs you"},
        {SetupPhase::waitingForUser(SetupStepID::service), "Waiting for you"},
    };
    for (const auto& [phase, headline] : phases) {
        SCOPED_TRACE(headline);
        const SetupSummary summary = summaryOf(in, phase);
        EXPECT_EQ(summary.face, SetupFace::ready);
        EXPECT_EQ(summary.headline, headline);
        // Headline and title must agree, or the ready face would say two things at once.
        EXPECT_EQ(summary.title, headline);
    }
}

TEST(SetupSummaryTest, TheBannerOnTheReadyFace) {
    SetupInputs in = everythingReady();
    // A setup completed earlier keeps the ready face when the connection is lost; the trouble then
    // shows in the banner instead of sending the user back through the steps.
    in.setupCompletedBefore = true;
    in.connection = ConnectionPhase::unavailable;
    SetupSummary summary = summaryOf(in);
    EXPECT_EQ(summary.face, SetupFace::ready);
    EXPECT_EQ(summary.banner, "Corvane is reconnecting\u2026");
    // Reconnecting is in progress by itself, so the banner shows work and offers no button.
    EXPECT_EQ(summary.primary, std::nullopt);
    EXPECT_TRUE(summary.bannerIsWorking);
    summary = summaryOf(in, SetupPhase::stopped(S::service));
    // After a stop nothing is in progress any more, so the button to go on appears and the banner
    // no longer shows work.
    EXPECT_EQ(summary.primary, SetupAction(A::continueSetup));
    EXPECT_FALSE(summary.bannerIsWorking);
    // A failed recovery replaces the reconnecting text and brings a retry button. Its reason,
    // "Gone.", is not part of the banner.
    in.helperRecovery = HelperRecoveryState::failed("Gone.");
    summary = summaryOf(in);
    EXPECT_EQ(summary.banner, "Corvane can't run in the background");
    EXPECT_EQ(summary.primary, SetupAction(A::retryConnection));

    // Terminals left by an earlier service.
    in = everythingReady();
    in.terminalsFromEarlierHelper = 3;
    // The number is the count the reload ended with. It equals the 3 terminals still left, so
    // another reload would not help and no button is offered.
    in.terminalReload = TerminalReloadState::finished(3);
    summary = summaryOf(in);
    EXPECT_EQ(summary.banner,
              "3 terminals still need attention: reload or end them from your iPhone");
    EXPECT_EQ(summary.detail, *summary.banner);
    EXPECT_EQ(summary.primary, std::nullopt);
    // Now 2 does not match the 3 terminals left, so that result is out of date and reloading is
    // offered again.
    in.terminalReload = TerminalReloadState::finished(2);
    summary = summaryOf(in, SetupPhase::stopped(S::tools));
    EXPECT_EQ(summary.banner, "3 terminals lost folder access when the helper restarted");
    // Reloading the terminals takes precedence over continuing the stopped setup.
    EXPECT_EQ(summary.primary, SetupAction(A::reloadTerminals));
    // A failure is matched by count too: recorded for 2 while 3 are left it is ignored, and
    // recorded for 3 its reason is shown.
    in.terminalReload = TerminalReloadState::failed("Busy.", 2);
    EXPECT_EQ(summaryOf(in).banner, "3 terminals lost folder access when the helper restarted");
    in.terminalReload = TerminalReloadState::failed("Busy.", 3);
    EXPECT_EQ(summaryOf(in).banner, "Terminals were not reloaded: Busy.");
    in.terminalsFromEarlierHelper = 1;
    in.terminalReload = TerminalReloadState::idle();
    EXPECT_EQ(summaryOf(in).banner, "1 terminal lost folder access when the helper restarted");
    in.terminalReload = TerminalReloadState::reloading();
    summary = summaryOf(in);
    EXPECT_EQ(summary.banner, "Reloading terminals\u2026");
    EXPECT_TRUE(summary.bannerIsWorking);

    // A remaining step on the ready face.
    in = everythingReady();
    in.setupCompletedBefore = true;
    setItem(in, "terminal-tool-tmux", RS::unavailable, "Blocked by policy.");
    summary = summaryOf(in);
    EXPECT_EQ(summary.banner, "tmux is blocked");
    // The ready face sends the user to the step to fix it there. The setup face offers the step's
    // own action for the same blocked tmux, which is checkAgain.
    EXPECT_EQ(summary.primary, SetupAction::fixStep(S::tools));

    // Updating: no banner at all.
    in = everythingReady();
    // Two terminals left over would otherwise raise a banner, so its absence shows that the update
    // outranks it.
    in.terminalsFromEarlierHelper = 2;
    in.isUpdatingHelper = true;
    in.setupCompletedBefore = true;
    summary = summaryOf(in, SetupPhase::finished());
    EXPECT_EQ(summary.headline, "Updating Corvane\u2026");
    EXPECT_EQ(summary.title, "Updating Corvane\u2026");
    EXPECT_EQ(summary.detail, "Remote access is back in a moment.");
    EXPECT_EQ(summary.banner, std::nullopt);
    EXPECT_EQ(summary.primary, std::nullopt);
    EXPECT_EQ(summary.tone, Tone::working);
}

TEST(SetupSummaryTest, ReloadConfirmationTexts) {
    // Zero takes the plural; only exactly one takes the singular.
    EXPECT_EQ(SetupPlan::reloadConfirmationTitle(0), "Reload 0 terminals?");
    EXPECT_EQ(SetupPlan::reloadConfirmationTitle(1), "Reload 1 terminal?");
    EXPECT_EQ(SetupPlan::reloadConfirmationTitle(2), "Reload 2 terminals?");
    // For one terminal the verb and the pronoun change with the noun: "needs" and "it", against
    // "need" and "them" for three.
    EXPECT_EQ(SetupPlan::terminalsRemainBanner(1),
              "1 terminal still needs attention: reload or end it from your iPhone");
}

}  // namespace
}  // namespace corvane::host

#pragma GCC diagnostic pop
