// The planner's rows: their order, the passes over them, and the row tables of each step.
#include "corvane/host/setup_plan.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "corvane/host/helper_recovery.hpp"
#include "corvane/host/host_words.hpp"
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
using core::ConnectionPhase;
using Actions = std::vector<SetupAction>;

// The tests start from upInputs, change the few facts a case is about, and compare what SetupPlan
// derives from them: whole rows, the answers of its predicates, and its texts. The inputs are a
// plain value and the plan is worked out anew on each call, so a test can change them step by
// step. rowOf plans all the steps and picks one, so the passes over the list, such as waiting,
// deferral, the busy override and the Check Again fallback, act on single rows too. Many cases set
// several facts at once to pin which one wins.
TEST(SetupPlanOrderTest, AnUninstalledCopyOnlyAsksToMoveWhateverElseHolds) {
    SetupInputs in = upInputs();
    in.installedInApplications = false;
    // Each of these facts would matter to an installed copy; here none of them may change a row.
    in.screenSharingRequested = true;
    in.clients = {client("a", true)};
    in.deferredSteps = {S::tools};
    const auto rows = SetupPlan::steps(in, fixedDate);
    // Stops the test on a wrong size, because the rows are indexed below.
    ASSERT_EQ(rows.size(), plannedSetupSteps.size());
    EXPECT_EQ(rows[0], (SetupStep{.id = S::service,
                                  .status = St::actionRequired,
                                  .summary = "Move Corvane to the Applications folder",
                                  .actions = {A::moveToApplications}}));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, plannedSetupSteps[i]);
        // Compares whole rows, so a waiting row must carry no summary, detail, actions or
        // sub-items.
        EXPECT_EQ(rows[i], (SetupStep{.id = plannedSetupSteps[i], .status = St::waiting}));
    }
    // A busy step reads as checking while the service is not up.
    in.service = ServiceRegistration::notRegistered;
    in.busyStep = S::tools;
    // Index 3 is tools, after service, terminals and local network. The copy is still not
    // installed, so the busy step wins over the waiting that the other feature rows show.
    EXPECT_EQ(
        SetupPlan::steps(in, fixedDate)[3],
        (SetupStep{.id = S::tools, .status = St::working, .summary = "Checking access\u2026"}));
}

// The steps that ask for grants only the original platform has are left out, and so are the
// buttons that would open its settings panes: a step this system cannot settle would stay until
// put off.
TEST(SetupPlanOrderTest, ThisSystemPlansNoStepItCannotSettle) {
    SetupInputs in = upInputs();
    // Screen sharing and control are requested and the clipboard is unavailable, facts that belong
    // to steps left out here. None of them may bring its row back.
    in.screenSharingRequested = true;
    in.remoteInputRequested = true;
    in.clipboardSharingState = service_protocol::ClipboardSharingState::unavailable;
    std::vector<S> ids;
    for (const SetupStep& row : SetupPlan::steps(in, fixedDate)) {
        ids.push_back(row.id);
        // Both button lists are checked, since an action that cannot be offered could also reach
        // the owner through the help.
        for (const SetupAction& action : row.actions)
            EXPECT_TRUE(SetupPlan::isOffered(action)) << row.id << " " << action;
        for (const SetupAction& action : row.help)
            EXPECT_TRUE(SetupPlan::isOffered(action)) << row.id << " " << action;
    }
    EXPECT_EQ(ids, (std::vector<S>{S::service, S::terminals, S::localNetwork, S::tools, S::agents,
                                   S::iPhone}));
    // A run or a choice that names a step left out goes on at the next planned one.
    EXPECT_EQ(SetupPlan::plannedFrom(S::screenRecording), S::terminals);
    // Files and clipboard both go on at tools and not at local network, so in the full order of
    // steps they come after local network.
    EXPECT_EQ(SetupPlan::plannedFrom(S::files), S::tools);
    EXPECT_EQ(SetupPlan::plannedFrom(S::clipboard), S::tools);
    EXPECT_EQ(SetupPlan::plannedFrom(S::iPhone), S::iPhone);
    // The service's unit masked in systemd: nothing to open, so the row offers to look again.
    in.service = ServiceRegistration::requiresApproval;
    // The row still needs the owner, but has no settings pane to open, which leaves Check Again as
    // its only button.
    EXPECT_EQ(rowOf(in, S::service).actions, Actions{A::checkAgain});
}

TEST(SetupPlanOrderTest, FeatureRowsWaitUntilTheServiceIsUp) {
    SetupInputs in = upInputs();
    // An enabled service is not enough: while it is still connecting, the feature rows have to
    // wait.
    in.connection = ConnectionPhase::connecting;
    const auto rows = SetupPlan::steps(in, fixedDate);
    EXPECT_EQ(rows[0].summary, "Starting Corvane\u2026");
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].status, St::waiting);
    in.connection = ConnectionPhase::ready;
    // Every row is evaluated; the agents row waits only for an agent tool.
    for (const SetupStep& row : SetupPlan::steps(in, fixedDate))
        if (row.id != S::agents) {
            // Only the status is checked, because these inputs hold no readiness items and the
            // rows differ in what they ask for.
            EXPECT_NE(row.status, St::waiting) << row.id;
        }
}

TEST(SetupPlanOrderTest, DeferralFallbackAndBusyPasses) {
    SetupInputs in = upInputs();
    setItem(in, "terminal-tool-tmux", RS::actionRequired);
    // One optional step and one that is not, deferred together, so the same input shows both
    // outcomes.
    in.deferredSteps = {S::tools, S::terminals};
    // The tools ask for tmux and are deferred: only recommended.
    EXPECT_EQ(rowOf(in, S::tools).status, St::recommended);
    // Deferral lowers the status from actionRequired to recommended and leaves the summary as it
    // was.
    EXPECT_EQ(rowOf(in, S::tools).summary, "Install the software needed to run terminals");
    // Terminals is no optional step: deferring it changes nothing.
    EXPECT_EQ(rowOf(in, S::terminals).status, St::actionRequired);
    // While its action runs the row keeps asking (no override exists for it).
    in.busyStep = S::terminals;
    EXPECT_EQ(rowOf(in, S::terminals).status, St::actionRequired);

    // A row that needs the owner, built without actions, gets Check Again.
    in = upInputs();
    // The service is up and ready here, so the failing save is the only thing that asks for the
    // owner.
    in.isSavingDegraded = true;
    const SetupStep saving = rowOf(in, S::service);
    EXPECT_EQ(saving.summary, "Saving changes fails; Corvane keeps retrying");
    EXPECT_EQ(saving.actions, Actions{A::checkAgain});
    // The fallback goes into the actions and must not be repeated in the help.
    EXPECT_TRUE(saving.help.empty());
}

TEST(SetupPlanOrderTest, BusyOverridesReplaceTheRowOfTheRunningAction) {
    const auto withTools = [] {
        SetupInputs in = upInputs();
        setItem(in, "terminal-tool-tmux", RS::actionRequired);
        return in;
    };
    const struct {
        const char* name;
        // A function type, because some cases pass the plain function upInputs and one a lambda
        // that changes its result.
        std::function<SetupInputs()> inputs;
        S busy;
        SetupStep expected;
    } cases[] = {
        {"restarting",
         [] {
             SetupInputs in = upInputs();
             // This is what gives the busy terminals row its text. Without a restart under way a
             // busy terminals step keeps its own row, as the deferral test shows.
             in.serviceRestarting = true;
             return in;
         },
         S::terminals,
         {.id = S::terminals, .status = St::working, .summary = "Restarting\u2026"}},
        {"local network",
         upInputs,
         S::localNetwork,
         {.id = S::localNetwork,
          .status = St::working,
          .summary = "Checking local network access\u2026",
          .prompt = "Corvane continues when access is confirmed."}},
        {"agents",
         upInputs,
         S::agents,
         {.id = S::agents, .status = St::working, .summary = "Preparing agents\u2026"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SetupInputs in = testCase.inputs();
        in.busyStep = testCase.busy;
        // The whole row is compared, so an override must also clear the actions, sub-items and
        // help of the row it replaces.
        EXPECT_EQ(rowOf(in, testCase.busy), testCase.expected);
    }

    // Tools keep what the row was built with.
    SetupInputs in = withTools();
    // Taken before the step is marked busy, so that the two rows differ by the busy step alone.
    const SetupStep built = rowOf(in, S::tools);
    in.busyStep = S::tools;
    const SetupStep busy = rowOf(in, S::tools);
    EXPECT_EQ(busy.status, St::working);
    EXPECT_EQ(busy.summary, "Checking tools\u2026");
    EXPECT_EQ(busy.subitems, built.subitems);
    EXPECT_EQ(busy.help, built.help);
    // Without this the comparison of sub-items above would also hold for two empty lists.
    EXPECT_FALSE(busy.subitems.empty());
    // A busy service row is never replaced.
    in = upInputs();
    in.busyStep = S::service;
    // The text comes from the service row itself, which reports a restart whether or not the step
    // is busy.
    in.serviceRestarting = true;
    EXPECT_EQ(rowOf(in, S::service).summary, "Restarting\u2026");
    EXPECT_EQ(rowOf(in, S::service).status, St::working);
}

TEST(SetupPlanPredicatesTest, StandardFoldersNeedANamedFolderAndAllReady) {
    SetupInputs in = upInputs();
    // The title carries the inputs' homeFolderName, "ada". The home folder alone, even when ready,
    // is not enough.
    setItem(in, "folder-home", RS::ready, "", "Project Folder: ada");
    EXPECT_FALSE(SetupPlan::standardFoldersReady(in));
    setItem(in, "folder-desktop", RS::ready, "", "Desktop");
    EXPECT_TRUE(SetupPlan::standardFoldersReady(in));
    // No title is passed, so setItem keeps the old one. The desktop is still ready, but one
    // standard folder that is not makes the answer false.
    setItem(in, "folder-home", RS::manual);
    EXPECT_FALSE(SetupPlan::standardFoldersReady(in));
    setItem(in, "folder-home", RS::ready);
    // Another project folder that is unavailable does not count against the standard folders.
    setItem(in, "folder-site", RS::unavailable, "", "Project Folder: site");
    EXPECT_TRUE(SetupPlan::standardFoldersReady(in));
    EXPECT_TRUE(SetupPlan::isSatisfied(S::files, in));
}

TEST(SetupPlanPredicatesTest, SatisfiedStepsFollowTheSharedRules) {
    SetupInputs in = upInputs();
    // Without any readiness items nothing is known of the tools, and unknown is not satisfied.
    EXPECT_FALSE(SetupPlan::isSatisfied(S::tools, in));
    EXPECT_TRUE(SetupPlan::isSatisfied(S::agents, in));  // no agent tool ready
    EXPECT_TRUE(SetupPlan::isSatisfied(S::service, in));
    EXPECT_FALSE(SetupPlan::isSatisfied(S::screenRecording, in));
    in.initialDefaultsApplied = {SetupCapability::screenSharing};
    // An applied default satisfies a step, even though screen sharing is not requested in these
    // inputs.
    EXPECT_TRUE(SetupPlan::isSatisfied(S::screenRecording, in));
    setItem(in, "terminal-tool-tmux", RS::ready);
    setItem(in, "terminal-tool-codex", RS::ready);
    in.integrationsEnabled = true;
    EXPECT_FALSE(SetupPlan::isSatisfied(S::agents, in));  // unattended off
    in.unattendedTerminalsEnabled = true;
    // "Needs session reload" counts as connected: once the hooks are agreed to below, this same
    // status satisfies the step.
    in.integrations = {{"codex", "Needs session reload", ""}};
    EXPECT_FALSE(SetupPlan::isSatisfied(S::agents, in));  // Codex's hooks not agreed to
    in.codexHooksAllowed = true;
    EXPECT_TRUE(SetupPlan::isSatisfied(S::agents, in));
    // Claude has no readiness item here, yet its conflict alone is enough to leave the agents step
    // unsatisfied.
    in.integrations.push_back({"claude", "Conflict", ""});
    EXPECT_FALSE(SetupPlan::isSatisfied(S::agents, in));
    // tmux and one agent are enough for the tools, and trouble with an integration does not reach
    // back to them.
    EXPECT_TRUE(SetupPlan::isSatisfied(S::tools, in));
}

TEST(SetupPlanTextsTest, ListsCountsAndRestartConsequences) {
    EXPECT_EQ(SetupPlan::naturalList({}), "");
    EXPECT_EQ(SetupPlan::naturalList({"Codex"}), "Codex");
    EXPECT_EQ(SetupPlan::naturalList({"Codex", "Claude"}), "Codex and Claude");
    // Commas separate all but the last two names, and no comma stands before the "and".
    EXPECT_EQ(SetupPlan::naturalList({"A", "B", "C"}), "A, B and C");
    EXPECT_EQ(SetupPlan::displayCount(1), "1 display");
    // Zero takes the plural; only a count of one drops the "s".
    EXPECT_EQ(SetupPlan::displayCount(0), "0 displays");
    EXPECT_EQ(SetupPlan::windowCount(14), "14 windows");
    EXPECT_EQ(SetupPlan::controlPaneName(26), "Accessibility");
    // The pane's name changes with major version 27; 26 is the last with the old one.
    EXPECT_EQ(SetupPlan::controlPaneName(27), "Device Control and Data Access");
    SetupInputs in = upInputs();
    // The second argument chooses the opening: true gives a sentence that names the restart
    // itself, false one that begins with "This" and follows other text. With no running terminals
    // the part about them is left out.
    EXPECT_EQ(SetupPlan::restartConsequence(in, true),
              "Restarting briefly disconnects any connected iPhone.");
    in.runningTerminalSessions = 1;
    EXPECT_EQ(SetupPlan::restartConsequence(in, false),
              "This briefly disconnects any connected iPhone, and the running terminal loses this "
              "computer's folder access until it is reloaded.");
    in.runningTerminalSessions = 3;
    // The number is named only from two terminals on, and the verb and pronoun change with it:
    // "loses ... until it is", "lose ... until they are".
    EXPECT_EQ(SetupPlan::restartConsequence(in, false),
              "This briefly disconnects any connected iPhone, and the 3 running terminals lose "
              "this computer's folder access until they are reloaded.");
    // Terminals has a hint that names what stays off; tools gets the general one.
    EXPECT_EQ(SetupPlan::notNowHint(S::terminals),
              "Leaves Terminals and Files off. Turn them on later here or in Settings.");
    EXPECT_EQ(SetupPlan::notNowHint(S::tools),
              "Skips this step. You can set it up later from this list.");
}

TEST(SetupPlanRowsTest, TheBackgroundRowTable) {
    using Recovery = HelperRecoveryState;
    // Each case starts from a service that is up and ready, so its lambda states everything that
    // differs from that.
    const auto with = [](std::function<void(SetupInputs&)> change) {
        SetupInputs in = upInputs();
        change(in);
        return in;
    };
    const struct {
        const char* name;
        // Built once with the table and not shared, so no case can affect the next.
        SetupInputs in;
        St status;
        std::string summary;
        std::optional<std::string> detail;
        Actions actions;
        Actions help;
    } cases[] = {
        {"not registered",
         with([](auto& in) { in.service = ServiceRegistration::notRegistered; }),
         St::actionRequired,
         "Not started",
         std::nullopt,
         {A::turnOnService},
         {}},
        {"refused registration",
         with([](auto& in) {
             in.service = ServiceRegistration::notRegistered;
             // The same unregistered service as in the case before; the failure text turns the
             // request to start it into a problem and becomes its detail.
             in.registrationFailure = "No.";
         }),
         St::problem,
         "Corvane could not start in the background",
         "No.",
         {A::tryStartAgain},
         {}},
        {"approval",
         with([](auto& in) { in.service = ServiceRegistration::requiresApproval; }),
         St::actionRequired,
         "Allow Corvane to run in the background",
         "Its systemd unit is masked. Unmask it with systemctl --user unmask, then check again.",
         {A::checkAgain},
         {}},
        {"unavailable",
         with([](auto& in) { in.service = ServiceRegistration::unavailable; }),
         St::problem,
         "Corvane could not start in the background",
         std::nullopt,
         {A::tryStartAgain},
         {}},
        {"updating",
         with([](auto& in) { in.isUpdatingHelper = true; }),
         St::working,
         "Updating Corvane\u2026",
         std::nullopt,
         {},
         {}},
        {"restarting offline",
         with([](auto& in) {
             // A restart reads as "Starting" while the endpoint is unavailable and as "Restarting"
             // while it is still ready, as the next case shows.
             in.serviceRestarting = true;
             in.connection = ConnectionPhase::unavailable;
         }),
         St::working,
         "Starting Corvane\u2026",
         std::nullopt,
         {},
         {}},
        {"restarting",
         with([](auto& in) { in.serviceRestarting = true; }),
         St::working,
         "Restarting\u2026",
         std::nullopt,
         {},
         {}},
        {"recovery restarts",
         with([](auto& in) {
             in.connection = ConnectionPhase::locked;
             // A recovery still at work shows as starting, without a button, so the owner is not
             // asked to step in yet.
             in.helperRecovery = {Recovery::Kind::refreshingRegistration, ""};
         }),
         St::working,
         "Starting Corvane\u2026",
         std::nullopt,
         {},
         {}},
        {"re-registration failed",
         with([](auto& in) {
             in.connection = ConnectionPhase::unavailable;
             // This one failure text is known to the planner and keeps its wording as the detail.
             // Any other text, like "Gone." in the next case, gives way to the advice to
             // reinstall.
             in.helperRecovery = Recovery::failed(HelperRecovery::reregistrationFailure);
         }),
         St::problem,
         "Corvane can't run in the background",
         std::string(hostWording(HelperRecovery::reregistrationFailure)),
         {A::retryConnection},
         {}},
        {"recovery failed",
         with([](auto& in) {
             in.connection = ConnectionPhase::unavailable;
             in.helperRecovery = Recovery::failed("Gone.");
         }),
         St::problem,
         "Corvane can't run in the background",
         "If this keeps happening, reinstall Corvane from the download.",
         {A::retryConnection},
         {}},
        {"app removed while ready",
         with([](auto& in) { in.helperInertReason = "appRemoved"; }),
         St::problem,
         "Corvane can't run in the background",
         "If this keeps happening, reinstall Corvane from the download.",
         {A::retryConnection},
         {}},
        {"offline",
         with([](auto& in) { in.connection = ConnectionPhase::unavailable; }),
         St::working,
         "Starting Corvane\u2026",
         std::nullopt,
         {},
         {}},
        {"host failed",
         with([](auto& in) { in.hostFailureDetail = "Port taken."; }),
         St::problem,
         "Corvane could not start remote access",
         "Port taken.",
         {A::retryConnection},
         {}},
        {"clock",
         with([](auto& in) {
             // The connection is up and would read as "Running", but the sign-in clock is told
             // first.
             in.connection = ConnectionPhase::connected;
             in.authenticationClockDetail = "Behind.";
         }),
         St::problem,
         "Sign-in history does not match this computer's clock",
         "Behind.",
         {A::resetSignInHistory},
         {}},
        {"saving degraded",
         with([](auto& in) { in.isSavingDegraded = true; }),
         St::actionRequired,
         "Saving changes fails; Corvane keeps retrying",
         std::nullopt,
         {A::checkAgain},
         {}},
        {"connected",
         with([](auto& in) { in.connection = ConnectionPhase::connected; }),
         St::complete,
         "Running",
         std::nullopt,
         {},
         {}},
        {"identity",
         with([](auto& in) {
             in.connection = ConnectionPhase::connecting;
             // Only an unavailable identity asks to be prepared. The two cases below use manual,
             // with which the row goes on to how long the start has taken.
             setItem(in, "service-identity", RS::unavailable, "Identity missing.");
         }),
         St::actionRequired,
         "Prepare a secure connection",
         "Identity missing.",
         {A::prepareIdentity},
         {}},
        {"too long",
         with([](auto& in) {
             in.connection = ConnectionPhase::connecting;
             setItem(in, "service-identity", RS::manual);
             // The flag alone separates this problem from the plain "Starting" of the next case;
             // the status detail is shown only here.
             in.connectingTooLong = true;
             in.statusDetail = "Still waiting.";
         }),
         St::problem,
         "Corvane did not finish starting",
         "Still waiting.",
         {A::retryConnection},
         {}},
        {"starting",
         with([](auto& in) {
             in.connection = ConnectionPhase::connecting;
             setItem(in, "service-identity", RS::manual);
         }),
         St::working,
         "Starting Corvane\u2026",
         std::nullopt,
         {},
         {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const SetupStep row = rowOf(testCase.in, S::service);
        // Field by field, so a failure names the part that differs. Sub-items, prompt and
        // summaryNamesOnlyTheAction are not compared.
        EXPECT_EQ(row.status, testCase.status);
        EXPECT_EQ(row.summary, testCase.summary);
        EXPECT_EQ(row.detail, testCase.detail);
        EXPECT_EQ(row.actions, testCase.actions);
        EXPECT_EQ(row.help, testCase.help);
    }
}

TEST(SetupPlanRowsTest, TheIPhoneRowListsClientsWithTheirUse) {
    SetupInputs in = upInputs();
    EXPECT_EQ(rowOf(in, S::iPhone).summary, "Add your iPhone");
    // With no clients the summary is nothing but the request, and the row says so with this flag.
    EXPECT_TRUE(rowOf(in, S::iPhone).summaryNamesOnlyTheAction);
    // Only "b" was ever seen: a last use of 0 reads as "Not connected yet", while 1700000000
    // becomes "Last used @1700000000".
    in.clients = {client("a", false), client("b", false, 1700000000), client("c", false)};
    SetupStep row = rowOf(in, S::iPhone);
    EXPECT_EQ(row.status, St::complete);
    // As long as nobody is connected the summary tells authorized from connected and leaves out
    // displays and windows.
    EXPECT_EQ(row.summary, "3 authorized \u00b7 0 connected");
    EXPECT_EQ(row.actions, Actions{A::addIPhone});
    ASSERT_EQ(row.subitems.size(), 3u);
    EXPECT_EQ(
        row.subitems[0],
        (SetupSubitem{
            .id = "a", .title = "iPhone a", .status = St::off, .detail = "Not connected yet"}));
    EXPECT_EQ(row.subitems[1].detail, "Last used @1700000000");

    in.clients = {client("a", true), client("b", false)};
    in.clients[0].selectedSourceTitle = "Built-in Display";
    in.screenSharingDisplayCount = 1;
    in.screenSharingWindowCount = 7;
    row = rowOf(in, S::iPhone);
    // One connected client switches the summary to what is shared. The two iPhones are all the
    // authorized ones, not just the connected one.
    EXPECT_EQ(row.summary, "2 iPhones \u00b7 1 display \u00b7 7 windows");
    EXPECT_EQ(row.subitems[0].status, St::complete);
    EXPECT_EQ(row.subitems[0].detail, "Viewing Built-in Display");
    // Without a source title the detail of a connected client falls back to the bare "Connected".
    in.clients[0].selectedSourceTitle.reset();
    EXPECT_EQ(rowOf(in, S::iPhone).subitems[0].detail, "Connected");
    // Names from the service pass through as they are, markup and all.
    in.clients[1].name = "<b>Ada</b> & %@ %lld";
    EXPECT_EQ(rowOf(in, S::iPhone).subitems[1].title, "<b>Ada</b> & %@ %lld");
    in.clients[0].selectedSourceTitle = "%@ <i>Display</i>";
    EXPECT_EQ(rowOf(in, S::iPhone).subitems[0].detail, "Viewing %@ <i>Display</i>");
    // The flag asks for the authorized and connected counts, although a connected client gives the
    // row itself its other summary.
    EXPECT_EQ(SetupPlan::clientsSummary(in, true), "2 iPhones authorized \u00b7 1 connected");
}

TEST(SetupPlanRowsTest, LastUsedDatesUseTheLocalesMediumDateAndShortTime) {
    // Locale and zone are given, so the text is fixed: 1700000000 is 22:13:20 UTC, shown as 10:13
    // PM without the seconds. The character before PM is a narrow no-break space, and an ordinary
    // space would not match.
    const std::string date = SetupPlan::formatDate(1700000000, "en_US", "UTC");
    EXPECT_EQ(date, "Nov 14, 2023, 10:13\u202fPM");
    // This call uses the machine's own locale and zone, so nothing more than a text being there
    // can be checked.
    EXPECT_FALSE(SetupPlan::lastUsedDate(1700000000).empty());
}

TEST(SetupPlanRowsTest, TheLocalNetworkRow) {
    SetupInputs in = upInputs();
    // No network is only recommended to be put right, so it does not hold up the setup.
    setItem(in, "local-network", RS::unavailable);
    EXPECT_EQ(rowOf(in, S::localNetwork).status, St::recommended);
    EXPECT_EQ(rowOf(in, S::localNetwork).summary, "No local network right now");
    // The item is still unavailable, but a connected client proves that the computer can be
    // reached, and that counts for more.
    in.clients = {client("a", true)};
    EXPECT_EQ(rowOf(in, S::localNetwork).summary, "Reachable");
}

TEST(SetupPlanRowsTest, TheTerminalAppsRow) {
    SetupInputs in = upInputs();
    EXPECT_EQ(rowOf(in, S::tools).summary, "Check terminal tools");
    EXPECT_TRUE(rowOf(in, S::tools).subitems.empty());
    // Still no tool items: the flag alone turns the request to check into a check that is running.
    in.isPreparingAccess = true;
    EXPECT_EQ(rowOf(in, S::tools).summary, "Checking\u2026");

    in = upInputs();
    setItem(in, "terminal-tool-tmux", RS::actionRequired);
    SetupStep row = rowOf(in, S::tools);
    EXPECT_EQ(row.summary, "Install the software needed to run terminals");
    EXPECT_EQ(row.help, Actions{A::checkAgain});
    // The sub-item's id is the readiness id without "terminal-tool-". The command stands in the
    // detail and in the copy action, and the two must be the same.
    EXPECT_EQ(row.subitems.at(0),
              (SetupSubitem{
                  .id = "tmux",
                  .title = "tmux (terminal support)",
                  .status = St::actionRequired,
                  .detail = "Run in a terminal: sudo apt-get install tmux",
                  .action = SetupAction::copyInstallCommand("sudo apt-get install tmux", "tmux")}));

    // Neither agent installed: both commands, Codex first, each copied by a button of its own.
    in = upInputs();
    setItem(in, "terminal-tool-tmux", RS::ready);
    setItem(in, "terminal-tool-shell", RS::ready);
    setItem(in, "terminal-tool-codex", RS::actionRequired);
    setItem(in, "terminal-tool-claude", RS::actionRequired);
    setItem(in, "terminal-tool-ripgrep", RS::actionRequired);
    row = rowOf(in, S::tools);
    // tmux and the shell are ready, so terminals can run. Missing agents only lower the row to
    // recommended.
    EXPECT_EQ(row.status, St::recommended);
    EXPECT_EQ(row.summary, "Install Codex or Claude for agent sessions");
    // Nothing is said of npm in these inputs, so the command installs it first, and && keeps the
    // second part from running if that fails. The package versions are pinned here and again in
    // the next test, so both change with the planner's.
    const std::string codex =
        "sudo apt-get install npm && sudo npm install --global @openai/codex@0.177.3";
    const std::string claude =
        "sudo apt-get install npm && sudo npm install --global @anthropic-ai/claude-code@2.1.348";
    EXPECT_EQ(row.detail, "Run in a terminal: " + codex + " or " + claude);
    EXPECT_EQ(row.actions, (Actions{SetupAction::copyInstallCommand(codex, "Codex"),
                                    SetupAction::copyInstallCommand(claude, "Claude")}));
    EXPECT_EQ(row.help, Actions{A::checkAgain});
    // Five items give four sub-items, tmux, Codex, Claude and ripgrep: a login shell that is ready
    // has none of its own.
    ASSERT_EQ(row.subitems.size(), 4u);
    EXPECT_EQ(row.subitems[3].id, "ripgrep");
    EXPECT_EQ(row.subitems[3].status, St::recommended);
    EXPECT_EQ(row.subitems[3].action,
              SetupAction::copyInstallCommand("sudo apt-get install ripgrep", "ripgrep"));

    // One agent is enough to complete the row. Claude, still missing, turns from something to
    // install into an optional extra that is off.
    setItem(in, "terminal-tool-codex", RS::ready);
    row = rowOf(in, S::tools);
    EXPECT_EQ(row.status, St::complete);
    EXPECT_EQ(row.summary, "Ready to run Codex");
    EXPECT_EQ(row.help, Actions{A::checkAgain});
    EXPECT_EQ(row.subitems[1].detail, "Run \u201ccodex\u201d once in a terminal to sign in");
    EXPECT_EQ(row.subitems[2].title, "Claude \u00b7 optional");
    EXPECT_EQ(row.subitems[2].status, St::off);

    // A blocked shell outranks the ready agent, because no terminal could start without it.
    setItem(in, "terminal-tool-shell", RS::unavailable, "No shell.");
    EXPECT_EQ(rowOf(in, S::tools).summary, "Login shell is blocked");
    // A blocked tmux outranks the shell, which is still blocked here. Manual counts as blocked,
    // while actionRequired above meant that tmux had yet to be installed.
    setItem(in, "terminal-tool-tmux", RS::manual, "Quarantined.");
    EXPECT_EQ(rowOf(in, S::tools).summary, "tmux is blocked");
    EXPECT_EQ(rowOf(in, S::tools).subitems[0].status, St::problem);
}

// The agents' commands as this computer can run them: through the npm it has, and, for an agent
// the dependency step installed off the search path, the link that puts it there, said with where
// it lies.
TEST(SetupPlanRowsTest, TheTerminalAppsRowOffersWhatThisComputerCanRun) {
    SetupInputs in = upInputs();
    setItem(in, "terminal-tool-tmux", RS::ready);
    setItem(in, "terminal-tool-shell", RS::ready);
    setItem(in, "terminal-tool-codex", RS::actionRequired);
    setItem(in, "terminal-tool-claude", RS::actionRequired);
    // npm is present, so the commands lose their apt-get part but keep sudo.
    in.agentInstall.npm = AgentInstallFacts::Npm::administratorOnly;
    SetupStep row = rowOf(in, S::tools);
    const std::string codex = "sudo npm install --global @openai/codex@0.177.3";
    const std::string claude = "sudo npm install --global @anthropic-ai/claude-code@2.1.348";
    EXPECT_EQ(row.detail, "Run in a terminal: " + codex + " or " + claude);
    EXPECT_EQ(row.actions, (Actions{SetupAction::copyInstallCommand(codex, "Codex"),
                                    SetupAction::copyInstallCommand(claude, "Claude")}));

    // npm changes together with the two paths, and no npm command appears below: an agent already
    // on the disk is linked and not installed again.
    in.agentInstall.npm = AgentInstallFacts::Npm::ownPrefix;
    in.agentInstall.codex = "/usr/local/lib/corvane-agent-clis/bin/codex";
    in.agentInstall.claude = "/usr/local/lib/corvane-agent-clis/bin/claude";
    row = rowOf(in, S::tools);
    const std::string linkCodex =
        "sudo ln -s /usr/local/lib/corvane-agent-clis/bin/codex /usr/local/bin/codex";
    const std::string linkClaude =
        "sudo ln -s /usr/local/lib/corvane-agent-clis/bin/claude /usr/local/bin/claude";
    EXPECT_EQ(row.actions, (Actions{SetupAction::copyInstallCommand(linkCodex, "Codex"),
                                    SetupAction::copyInstallCommand(linkClaude, "Claude")}));
    // tmux, Codex and Claude; no ripgrep item was set in this test.
    ASSERT_EQ(row.subitems.size(), 3u);
    // The folder named is the agent's path without its file name, while the link command that
    // follows needs the full path.
    EXPECT_EQ(row.subitems[1].detail,
              "Codex is installed in /usr/local/lib/corvane-agent-clis/bin, where a login shell "
              "does not look for it. To use it, run in a terminal: " +
                  linkCodex);
    EXPECT_EQ(row.subitems[1].action, SetupAction::copyInstallCommand(linkCodex, "Codex"));
}

TEST(SetupPlanRowsTest, TheCodexAndClaudeRow) {
    SetupInputs in = upInputs();
    in.integrationsEnabled = false;
    // Without an agent tool the row waits, even though the integrations are off. Only with the
    // tools ready does it read "Off".
    EXPECT_EQ(rowOf(in, S::agents), (SetupStep{.id = S::agents, .status = St::waiting}));
    setItem(in, "terminal-tool-codex", RS::ready);
    setItem(in, "terminal-tool-claude", RS::ready);
    EXPECT_EQ(rowOf(in, S::agents).summary, "Off");

    in.integrationsEnabled = true;
    // The conflict is there from now on, but it is told last: the first setup comes before it,
    // then the unattended terminals, and only when both are settled does the conflict show.
    in.integrations = {{"codex", "Conflict", "Existing user-owned entry was preserved."}};
    SetupStep row = rowOf(in, S::agents);
    EXPECT_EQ(row.summary, "Set up Codex and Claude");
    EXPECT_EQ(row.actions, Actions{SetupAction::allow(S::agents)});

    in.initialDefaultsApplied = {SetupCapability::agents};
    row = rowOf(in, S::agents);
    EXPECT_EQ(row.status, St::off);
    EXPECT_EQ(row.summary, "Codex and Claude ask for approval on this computer");
    EXPECT_EQ(row.actions, Actions{A::turnOnUnattended});

    in.unattendedTerminalsEnabled = true;
    row = rowOf(in, S::agents);
    // The integration's own message becomes the summary, and the planner adds the detail on how to
    // resolve it.
    EXPECT_EQ(row.summary, "Existing user-owned entry was preserved.");
    EXPECT_EQ(row.detail,
              "Corvane left your own configuration in place. Remove or rename the existing "
              "\u201ccorvane\u201d entry in ~/.codex/config.toml (Codex) or ~/.claude.json "
              "(Claude), then Refresh.");

    in.integrations = {{"codex", "Needs session reload", ""}, {"claude", "Disabled", ""}};
    // Codex needs only a reload and counts as connected, so the summary names Claude alone. This
    // comes before any question about Codex's hooks, which are not agreed to here.
    EXPECT_EQ(rowOf(in, S::agents).summary, "Set up Claude");
    in.integrations = {{"codex", "Needs session reload", ""},
                       {"codex-hooks", "Installed", "Codex runs Corvane's hooks without asking."},
                       {"claude", "Needs session reload", ""}};
    row = rowOf(in, S::agents);
    EXPECT_EQ(row.status, St::complete);
    EXPECT_EQ(row.summary, "Can reach your iPhone");
    EXPECT_EQ(row.detail, "Reload running Codex and Claude sessions to use the phone tools.");
}

TEST(SetupPlanRowsTest, ConnectingCodexAsksToLetItRunCorvanesHooks) {
    // Used twice: joined to the setup text before the first connect, and alone as the detail when
    // only the hooks are left to agree to.
    const std::string consent =
        "Connecting also lets Codex run Corvane's hook commands (corvane-terminal) at each turn, "
        "and Corvane's own tools, without asking; Codex runs trusted hooks outside its sandbox.";
    // The tests pass this in as the message of the codex-hooks status and expect it back unchanged
    // as the row's detail.
    const std::string review =
        "Codex asks you once to trust Corvane's hooks. In the first Codex terminal choose Review "
        "hooks and trust Corvane's five hooks; without them the phone cannot show Codex's turns "
        "or type your answers into it.";
    const std::string setUpDetail =
        "Installs Corvane's phone tools for new sessions. Codex and Claude then run without "
        "approval prompts on this computer.";

    // Before the first connect the step says what connecting Codex lets it do.
    SetupInputs in = upInputs();
    in.integrationsEnabled = true;
    // Claude alone first: with no Codex to connect, the detail must not mention its hooks.
    setItem(in, "terminal-tool-claude", RS::ready);
    EXPECT_EQ(rowOf(in, S::agents).detail, setUpDetail);
    setItem(in, "terminal-tool-codex", RS::ready);
    SetupStep row = rowOf(in, S::agents);
    // Codex is named first although its item was added after Claude's, so the order does not come
    // from the readiness list.
    EXPECT_EQ(row.summary, "Set up Codex and Claude");
    EXPECT_EQ(row.detail, setUpDetail + " " + consent);
    EXPECT_EQ(row.actions, Actions{SetupAction::allow(S::agents)});

    // Once connected, by the step or by an earlier version.
    in.initialDefaultsApplied = {SetupCapability::agents};
    in.unattendedTerminalsEnabled = true;
    using Statuses = std::vector<SetupIntegrationStatus>;
    const Statuses connected{{"codex", "Installed", ""}, {"claude", "Installed", ""}};
    auto with = [&](std::optional<SetupIntegrationStatus> hooks) {
        Statuses statuses = connected;
        // The hooks' status goes between codex and claude. Without a value it is left out, which
        // stands for statuses that say nothing of the hooks.
        if (hooks) statuses.insert(statuses.begin() + 1, *hooks);
        return statuses;
    };
    const SetupIntegrationStatus trusted{"codex-hooks", "Installed",
                                         "Codex runs Corvane's hooks without asking."};
    const SetupIntegrationStatus notRecorded{"codex-hooks", "Not installed", review};
    // Asks with the same Allow action as the first setup, so agreeing to the hooks later takes the
    // same path as connecting.
    const SetupStep asked{.id = S::agents,
                          .status = St::actionRequired,
                          .summary = "Let Codex run Corvane's hooks",
                          .detail = consent,
                          .actions = {SetupAction::allow(S::agents)},
                          .summaryNamesOnlyTheAction = true};
    // Only recommended: the owner has agreed, and what is left is done inside Codex. The button
    // therefore just refreshes the statuses.
    const SetupStep toReview{.id = S::agents,
                             .status = St::recommended,
                             .summary = "Corvane could not record Codex's trust of its hooks",
                             .detail = review,
                             .actions = {A::refreshIntegrations}};
    const SetupStep done{
        .id = S::agents, .status = St::complete, .summary = "Can reach your iPhone"};
    struct Case {
        const char* name;
        bool allowed;
        Statuses integrations;
        SetupStep row;
        // Kept apart from the row because the two can differ: the row that recommends the trust
        // review counts as satisfied all the same.
        bool satisfied;
    };
    // Agreement and status are crossed. Hooks reported as trusted are enough without agreement,
    // agreement is enough without a status, and only when both are missing is the owner asked.
    // Agreement beside "Not installed" gives the review row.
    const Case cases[] = {
        {"not agreed to", false, with(std::nullopt), asked, false},
        {"trusted in Codex's own review", false, with(trusted), done, true},
        {"agreed and recorded", true, with(trusted), done, true},
        {"agreed, not recorded", true, with(notRecorded), toReview, true},
        {"agreed, only inspected", true, with(std::nullopt), done, true},
    };
    for (const Case& c : cases) {
        // The inputs are shared by the cases, so each one sets both fields it depends on.
        in.codexHooksAllowed = c.allowed;
        in.integrations = c.integrations;
        EXPECT_EQ(rowOf(in, S::agents), c.row) << c.name;
        EXPECT_EQ(SetupPlan::isSatisfied(S::agents, in), c.satisfied) << c.name;
    }

    // A registration in conflict is told first.
    in.codexHooksAllowed = false;
    // The hooks are not agreed to either, so two things are open; the conflict has to be settled
    // before the consent is asked for.
    in.integrations = {{"codex", "Conflict", "Configuration was preserved."},
                       {"claude", "Installed", ""}};
    EXPECT_EQ(rowOf(in, S::agents).summary, "Configuration was preserved.");

    // Without Codex nothing is asked of it.
    setItem(in, "terminal-tool-codex", RS::actionRequired);
    in.codexHooksAllowed = false;
    in.integrations = {{"codex", "Not installed", ""}, {"claude", "Installed", ""}};
    EXPECT_EQ(rowOf(in, S::agents), done);
    EXPECT_TRUE(SetupPlan::isSatisfied(S::agents, in));
}

}  // namespace
}  // namespace corvane::host

#pragma GCC diagnostic pop
