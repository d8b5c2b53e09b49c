// The dispatcher of setup actions: what each action asks of the coordinator, the models and the
// desktop, in the coordinator's phase at the time.
#include <gtest/gtest.h>

#include "corvane/host/setup_memory.hpp"
#include "models_scripted_ports.hpp"
#include "setup_fixture.hpp"

namespace corvane::host::ui {
namespace {

using namespace models_test;
using S = SetupStepID;

// Names the phase in failure traces: the kind, then the step's raw value in brackets when there is
// one. The array is indexed by the enum's number, so its order must match the declaration of the
// kinds; a kind added there without a name here would read past the end.
std::string describe(const SetupPhase& phase) {
    constexpr const char* kinds[] = {"running", "needsUser", "waitingForUser",
                                     "stopped", "idle",      "finished"};
    std::string text = kinds[static_cast<int>(phase.kind)];
    if (phase.step) text += "(" + std::string(rawValue(*phase.step)) + ")";
    return text;
}

// Runs each row on a fresh window and compares the full list of calls in order. An empty list is a
// result too: the action is dropped in that state.
TEST(SetupDispatchModel, EachActionMakesItsCallsInThePhaseAtHand) {
    struct Case {
        SetupAction action;
        SetupPhase phase;
        // Whether a run's task is still alive, set apart from the phase because the phase alone
        // does not decide. Continuing from stopped(tools) begins again at the tools without a
        // task, and makes no call while one remains.
        bool task;
        std::vector<std::string> calls;
        // Stored in the defaults before the window acts. It turns "begin(service, initial)" into
        // "begin(service)" for an action from the setup window, but not for one from the welcome
        // face.
        bool initialApplied = false;
        bool fromWelcome = false;
        std::optional<S> inspected = std::nullopt;
        // Whether the run that stopped was a first run. Continuing keeps that quality, hence
        // "begin(tools, initial)".
        bool lastInitial = false;
    };
    const SetupAction everything(Kind::setUpEverything);
    // The skip rows show how much the state matters. A run waiting at the files gets "requestSkip"
    // before "fireWake", so the request is in place when the run wakes. With the run stopped and
    // no task left, the clipboard is deferred through a call of its own. The service step is not
    // skipped even then, and a step that is running is left alone.
    const std::vector<Case> cases{
        // Starting from the beginning stops a run first; only a first run applies the defaults.
        {everything, SetupPhase::running(S::files), true, {"stop", "begin(service, initial)"}},
        {everything, SetupPhase::idle(), false, {"begin(service)"}, true},
        {SetupAction(Kind::tryStartAgain), SetupPhase::stopped(S::files), true, {}},
        // The welcome face's own rule stops nothing and always asks for a first run.
        {everything, SetupPhase::idle(), false, {"begin(service, initial)"}, true, true},
        {everything, SetupPhase::running(S::files), true, {}, false, true},
        {SetupAction(Kind::stopSetup), SetupPhase::running(S::files), true, {"stop"}, false, true},
        // Continuing.
        {SetupAction(Kind::continueSetup), SetupPhase::running(S::files), true, {}},
        {SetupAction(Kind::continueSetup), SetupPhase::needsUser(S::files), true, {"fireWake"}},
        {SetupAction(Kind::continueSetup),
         SetupPhase::stopped(S::tools),
         false,
         {"begin(tools, initial)"},
         false,
         false,
         std::nullopt,
         true},
        {SetupAction(Kind::continueSetup), SetupPhase::stopped(S::tools), true, {}},
        {SetupAction(Kind::continueSetup), SetupPhase::finished(), false, {"begin(service)"}},
        // Turning the service on.
        {SetupAction(Kind::turnOnService), SetupPhase::idle(), false, {"turnOnRemoteAccess"}},
        // Checking again during a run (the other cases:
        // CheckAgainLooksAtTheToolsWhereverItIsAsked).
        {SetupAction(Kind::checkAgain), SetupPhase::needsUser(S::tools), true, {"checkAgain"}},
        // Skipping.
        {SetupAction(Kind::skipStep),
         SetupPhase::waitingForUser(S::files),
         true,
         {"requestSkip", "fireWake"}},
        {SetupAction(Kind::skipStep), SetupPhase::needsUser(S::iPhone), true, {}},
        {SetupAction(Kind::skipStep),
         SetupPhase::stopped(S::clipboard),
         false,
         {"beginDeferral(clipboard)"}},
        {SetupAction(Kind::skipStep), SetupPhase::stopped(S::clipboard), true, {}},
        {SetupAction(Kind::skipStep), SetupPhase::running(S::clipboard), true, {}},
        {SetupAction(Kind::skipStep), SetupPhase::stopped(S::service), false, {}},
        // Plain hand-overs.
        {SetupAction::openPermissionSettings(S::accessibility),
         SetupPhase::idle(),
         false,
         {"allow(accessibility)"}},
        {SetupAction(Kind::testScreenSharing),
         SetupPhase::idle(),
         false,
         {"allow(screenRecording)"}},
        {SetupAction(Kind::retryConnection),
         SetupPhase::idle(),
         false,
         {"refreshService", "retryService"}},
        {SetupAction(Kind::restartService),
         SetupPhase::idle(),
         false,
         {"startServiceRestart(true)"}},
        {SetupAction(Kind::openLoginItems), SetupPhase::idle(), false, {"openLoginItems"}},
        {SetupAction(Kind::openPasteSettings),
         SetupPhase::idle(),
         false,
         {"openPrivacyPane(Privacy_Pasteboard, This computer's clipboard settings could not be "
          "opened.)"}},
        {SetupAction::openURL("https://example.com/help"),
         SetupPhase::idle(),
         false,
         {"openURL(https://example.com/help)"}},
        {SetupAction(Kind::refreshIntegrations),
         SetupPhase::idle(),
         false,
         {"refreshIntegrations(true)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.id() + " in " + describe(c.phase) +
                     (c.fromWelcome ? " from the welcome face" : ""));
        WindowFixture fixture;
        // The inputs, defaults and phase are all set before the window is asked for, so it starts
        // out in the state of the row.
        fixture.models->scriptedInputs = setup_test::upInputs();
        if (c.initialApplied) fixture.defaults->set(setup_keys::initialSetupApplied, true);
        fixture.run->scriptedPhase = c.phase;
        fixture.run->task = c.task;
        fixture.run->initialOfLastRun = c.lastInitial;
        SetupWindowController& window = fixture.window();
        window.inspect(c.inspected);
        // Setting up the window and opening a step may make calls of their own; clearing here
        // leaves those of the action alone.
        fixture.log.calls.clear();
        if (c.fromWelcome)
            window.performFromWelcome(c.action);
        else
            window.perform(c.action);
        // Compares whole lists, so an extra call, a missing one or a changed order all fail.
        EXPECT_EQ(fixture.log.calls, c.calls);
    }
}

// Outside a run, Check Again looks up the terminal tools when their row is the open one, whether
// the owner opened it or the list did (the first step that asks for something), and whenever a
// tool is missing, from whichever step it is pressed; otherwise it reads the service again.
TEST(SetupDispatchModel, CheckAgainLooksAtTheToolsWhereverItIsAsked) {
    struct Case {
        const char* name;
        bool agentsMissing;
        SetupPhase phase;
        std::optional<S> inspected;
        std::vector<std::string> calls;
    };
    // Two questions decide the calls: is the tools row open, and is a tool missing? With the row
    // open the tools alone are looked up. With the iPhone row open and agents missing, the service
    // is read first and then the tools. With nothing missing and the row closed, "refreshSoon"
    // takes the place of the lookup.
    const Case cases[] = {
        {"tools ready, nothing opened",
         false,
         SetupPhase::idle(),
         std::nullopt,
         {"refreshService", "refreshSoon"}},
        {"tools ready, their row opened",
         false,
         SetupPhase::stopped(S::files),
         S::tools,
         {"refreshTerminalTools"}},
        {"agents missing, the list opens their row",
         true,
         SetupPhase::idle(),
         std::nullopt,
         {"refreshTerminalTools"}},
        {"agents missing, another step opened",
         true,
         SetupPhase::idle(),
         S::iPhone,
         {"refreshService", "refreshTerminalTools"}},
        {"agents missing, stopped elsewhere",
         true,
         SetupPhase::stopped(S::files),
         S::files,
         {"refreshService", "refreshTerminalTools"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowFixture fixture;
        // Terminals on and a phone paired and seen: the tools are the first step left to do.
        SetupInputs in = setup_test::upInputs();
        in.terminalAccessRequested = true;
        using RS = service_protocol::HostAccessReadinessState;
        // These two stay ready in all the cases, so a missing tool here means the agents below and
        // nothing else.
        for (const char* id : {"terminal-tool-tmux", "terminal-tool-shell"})
            setup_test::setItem(in, id, RS::ready);
        for (const char* id : {"terminal-tool-codex", "terminal-tool-claude"})
            setup_test::setItem(in, id, c.agentsMissing ? RS::actionRequired : RS::ready);
        fixture.models->scriptedInputs = in;
        fixture.models->clientList = {setup_test::client("a", true, 1'700'000'000)};
        fixture.run->scriptedPhase = c.phase;
        SetupWindowController& window = fixture.window();
        window.inspect(c.inspected);
        // Confirms that the list did open the tools row by itself. Without this check, a change to
        // the order of steps would show up as a puzzling difference in the calls.
        if (!c.inspected && c.agentsMissing) ASSERT_EQ(window.stepsSpec().current, S::tools);
        fixture.log.calls.clear();
        window.perform(SetupAction(Kind::checkAgain));
        EXPECT_EQ(fixture.log.calls, c.calls);
    }
}

// The phase is a running one for both actions, so the row closes whether or not the action has a
// run to start.
TEST(SetupDispatchModel, StartingOrContinuingClosesTheRowTheOwnerOpened) {
    for (SetupAction action :
         {SetupAction(Kind::setUpEverything), SetupAction(Kind::continueSetup)}) {
        WindowFixture fixture;
        fixture.models->scriptedInputs = setup_test::upInputs();
        fixture.run->scriptedPhase = SetupPhase::running(S::files);
        SetupWindowController& window = fixture.window();
        // Opens a row other than the step being run, so a row that stayed open would show in the
        // result.
        window.inspect(S::tools);
        window.perform(action);
        EXPECT_EQ(window.view().inspectedStep, std::nullopt) << action.id();
    }
}

TEST(SetupDispatchModel, PreconditionsTurnActionsIntoNothing) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = setup_test::upInputs();
    SetupWindowController& window = fixture.window();
    fixture.log.calls.clear();
    // Each obstacle to turning the service on is set and lifted before the next, so each has to
    // block the action by itself: not installed, restarting, then the fixture service.
    fixture.mover->installed = false;
    window.perform(SetupAction(Kind::turnOnService));
    fixture.mover->installed = true;
    fixture.models->restarting = true;
    window.perform(SetupAction(Kind::turnOnService));
    fixture.models->restarting = false;
    // This one stays set. It also stops opening the login items, an action that makes its call
    // from the same idle phase when nothing stands in the way.
    fixture.models->fixtureService = true;
    window.perform(SetupAction(Kind::turnOnService));
    window.perform(SetupAction(Kind::openLoginItems));
    EXPECT_EQ(fixture.log.calls, std::vector<std::string>{});

    // An unknown count and a count of zero are treated alike: with no terminals known to need a
    // reload, there is nothing to confirm.
    for (std::optional<std::int64_t> count :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
        fixture.models->earlierTerminals = count;
        window.perform(SetupAction(Kind::reloadTerminals));
        EXPECT_FALSE(window.view().reloadConfirmation);
    }
    fixture.models->earlierTerminals = 2;
    window.perform(SetupAction(Kind::reloadTerminals));
    // The confirmation holds the count itself, and the title is worded from it: 2 becomes "Reload
    // 2 terminals?".
    EXPECT_EQ(window.view().reloadConfirmation, 2);
    EXPECT_EQ(window.dialogs().reload->title, "Reload 2 terminals?");
    window.answerReload(true);
    // The log holds this one entry, so asking for the reload called nothing; the call waited for
    // the owner's yes.
    EXPECT_EQ(fixture.log.calls, std::vector<std::string>{"reloadTerminals"});
    EXPECT_FALSE(window.dialogs().reload);
}

TEST(SetupDispatchModel, TheViewStateActionsOpenTheirStepsAndDialogs) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = setup_test::upInputs();
    SetupWindowController& window = fixture.window();
    // Brings up the setup list as well as opening the step, so the action also works from a view
    // where the list is hidden.
    window.perform(SetupAction::fixStep(S::tools));
    EXPECT_TRUE(window.view().showSetup);
    EXPECT_EQ(window.view().inspectedStep, S::tools);
    // The first feature step this system plans.
    window.perform(SetupAction(Kind::reviewSetup));
    EXPECT_EQ(window.view().inspectedStep, S::terminals);
    window.perform(SetupAction(Kind::resetSignInHistory));
    EXPECT_EQ(window.dialogs().reset->title, "Reset this computer's sign-in history?");
    // A no clears the pending question without a call. The question is then asked afresh, and the
    // count of one below comes from the yes alone.
    window.answerReset(false);
    EXPECT_FALSE(window.view().resetPending);
    EXPECT_EQ(fixture.log.count("resetAuthenticationHistory"), 0);
    window.perform(SetupAction(Kind::resetSignInHistory));
    window.answerReset(true);
    EXPECT_FALSE(window.dialogs().reset);
    EXPECT_EQ(fixture.log.count("resetAuthenticationHistory"), 1);

    // Choosing the step the run stopped at opens it; another step changes nothing here.
    fixture.run->scriptedPhase = SetupPhase::stopped(S::files);
    // Closes the row left open by the earlier actions, so the step seen next was opened by the
    // choice itself.
    window.inspect(std::nullopt);
    window.perform(SetupAction::chooseStep(S::files));
    EXPECT_EQ(window.view().inspectedStep, S::files);
    window.inspect(std::nullopt);
    window.perform(SetupAction::chooseStep(S::tools));
    EXPECT_EQ(window.view().inspectedStep, std::nullopt);
    // The choice of another step is handed to the run, which the log shows, while the view stays
    // closed.
    EXPECT_EQ(fixture.log.count("chooseStep(tools)"), 1);
}

TEST(SetupDispatchModel, ACopiedCommandReachesTheClipboardUnchanged) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = setup_test::upInputs();
    fixture.window().perform(SetupAction::copyInstallCommand("sudo apt-get install tmux", "tmux"));
    // The second argument, "tmux", does not reach the clipboard, and the command is written once.
    EXPECT_EQ(fixture.clipboard->texts, std::vector<std::string>{"sudo apt-get install tmux"});
}

TEST(SetupDispatchModel, RefreshingIntegrationsTakesTheAgentsOutOfTheDeferredStepsOnly) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = setup_test::upInputs();
    // Built on the same defaults as the window, so it reads back what the window stores.
    SetupMemoryStore memory(fixture.defaults);
    memory.setDeferredSteps({S::agents, S::clipboard});
    fixture.window().perform(SetupAction(Kind::refreshIntegrations));
    EXPECT_EQ(memory.deferredSteps(), std::set<SetupStepID>{S::clipboard});
    // The agents are no longer deferred this time. The stored set stays as it is, and the
    // integrations are still looked up again.
    fixture.window().perform(SetupAction(Kind::refreshIntegrations));
    EXPECT_EQ(memory.deferredSteps(), std::set<SetupStepID>{S::clipboard});
    EXPECT_EQ(fixture.log.count("refreshIntegrations(true)"), 2);
}

// The mover keeps its callbacks, so the test decides when a copy or an opening finishes and how.
// The flag in the view spans both stages: it is set by the first press and cleared by a failure at
// either one.
TEST(SetupDispatchModel, OneMoveAtATimeUntilItFailsOrTheCopyCannotBeOpened) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = setup_test::upInputs();
    SetupWindowController& window = fixture.window();
    const SetupAction move(Kind::moveToApplications);
    window.perform(move);
    // Pressed again while the first copy is unfinished; the count stays at one because the flag
    // turns the second press away.
    window.perform(move);
    EXPECT_EQ(fixture.log.count("moveToApplications"), 1);
    EXPECT_TRUE(window.view().movingToApplications);

    // A failed copy: its sentence is shown and the button works again.
    const std::string copyFailed =
        "Corvane could not be copied to /Applications. The installed "
        "version was left as it was.";
    // A string passed to the callback is a failure, and a path is the place of the finished copy.
    // That is why the success further down builds a path explicitly.
    fixture.mover->pendingMoves.at(0)(copyFailed);
    EXPECT_EQ(fixture.models->accessError, copyFailed);
    EXPECT_FALSE(window.view().movingToApplications);
    window.perform(move);
    EXPECT_EQ(fixture.log.count("moveToApplications"), 2);

    // A copy in place: the flag stays while it opens, so no second move replaces it.
    fixture.mover->pendingMoves.at(1)(std::filesystem::path("/Applications/Corvane"));
    // The relaunch follows from the callback directly, using the path it was given.
    EXPECT_EQ(fixture.log.count("relaunch(/Applications/Corvane)"), 1);
    EXPECT_TRUE(window.view().movingToApplications);
    window.perform(move);
    EXPECT_EQ(fixture.log.count("moveToApplications"), 2);
    const std::string notOpened =
        "Corvane was copied to Applications but could not be opened. "
        "Open it from the Applications folder.";
    // The copy succeeded but the opening did not, so this app is still the one running. Its
    // sentence is shown and the flag is cleared, as after a failed copy.
    fixture.mover->pendingOpenings.at(0)(notOpened);
    EXPECT_EQ(fixture.models->accessError, notOpened);
    EXPECT_FALSE(window.view().movingToApplications);
}

}  // namespace
}  // namespace corvane::host::ui
