// The setup window controller over scripted models: the face it shows, the cadence it asks for,
// what it remembers in the user defaults, and its change handlers.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "corvane/platform/log.hpp"
#include "models_scripted_ports.hpp"
#include "setup_fixture.hpp"

namespace corvane::host::ui {
namespace {

using namespace models_test;
using setup_test::client;
using setup_test::setItem;
using setup_test::upInputs;
using RS = setup_test::ReadinessState;

// Every step done and nothing more to choose: the ready face.
SetupInputs readyMacInputs() {
    // Everything set below is laid over the upInputs() baseline that other tests use bare, so a
    // test can fall back to that baseline to undo the finished steps.
    SetupInputs in = upInputs();
    in.screenSharingRequested = true;
    in.screenSharingState = service_protocol::ScreenSharingState::ready;
    in.screenSharingSourceCount = 1;
    in.motionEncodingState = service_protocol::MotionEncodingState::ready;
    in.clipboardSharingState = service_protocol::ClipboardSharingState::disabled;
    in.initialDefaultsApplied = {SetupCapability::remoteControl, SetupCapability::terminals,
                                 SetupCapability::clipboard};
    for (const char* id : {"local-network", "local-network", "clipboard", "terminal-tool-tmux",
                           "terminal-tool-shell"})
        setItem(in, id, RS::ready);
    return in;
}

// What python3's json module reads under `key` of the defaults file, as one line.
std::string storedByPython(const std::filesystem::path& file, const std::string& key) {
    // Both the path and the key go inside single quotes for the shell, so neither may hold a
    // single quote. A list prints joined by commas and other values print as JSON, so a stored
    // true gives "true" and a key that is absent gives "null".
    const std::string command =
        "python3 -c 'import json,sys; v=json.load(open(sys.argv[1])).get(sys.argv[2]); "
        "print(\",\".join(v) if isinstance(v, list) else json.dumps(v))' '" +
        file.string() + "' '" + key + "'";
    // The deleter closes the pipe on every way out. If popen fails the pointer is null, no deleter
    // runs, the loop is skipped and the result is an empty string.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[512];
    // fgets takes at most 511 characters at a time, so a longer line arrives in pieces that are
    // joined here.
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    // print ends its line with a newline, which would break the exact comparisons in the tests.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Walks ready, setup and back to ready on toolbar presses alone, and checks after each turn that
// the cadence last asked of the models follows the shown face.
TEST(SetupWindowFacesModel, AReadyMacWithTheStepsAskedForShowsTheListWithDone) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = readyMacInputs();
    fixture.models->clientList = {client("a", true)};
    SetupWindowController& window = fixture.window();
    // The state is current as soon as appear() returns: the face is read next with no executor
    // turn between.
    window.appear();
    ASSERT_EQ(window.state().summary.face, SetupFace::ready);
    EXPECT_EQ(window.state().shownFace, SetupFace::ready);
    EXPECT_EQ(fixture.models->cadences.back(), RefreshCadence::normal);
    std::vector<ToolbarItemSpec> toolbar = window.toolbar();
    ASSERT_EQ(toolbar.size(), 2u);
    EXPECT_EQ(toolbar[0].title, "Add iPhone");
    EXPECT_EQ(toolbar[1].title, "Setup…");

    // No model changes here. The window's own memory that the steps were asked for is enough to
    // turn the shown face and speed up the polling.
    window.pressToolbar(ToolbarItemSpec::Item::setupAll);
    EXPECT_EQ(window.state().shownFace, SetupFace::setup);
    EXPECT_EQ(window.state().cadence, RefreshCadence::fast);
    EXPECT_EQ(fixture.models->cadences.back(), RefreshCadence::fast);
    toolbar = window.toolbar();
    ASSERT_EQ(toolbar.size(), 1u);
    EXPECT_EQ(toolbar[0].title, "Done");

    window.pressToolbar(ToolbarItemSpec::Item::done);
    EXPECT_EQ(window.state().shownFace, SetupFace::ready);
    EXPECT_EQ(fixture.models->cadences.back(), RefreshCadence::normal);

    // A run keeps the ready face polling fast.
    fixture.run->scriptedPhase = SetupPhase::running(SetupStepID::localNetwork);
    // changed() only queues the recompute, and runReady() gives it the turn in which it asks for
    // the new cadence.
    fixture.run->changed();
    fixture.executor.runReady();
    EXPECT_EQ(fixture.models->cadences.back(), RefreshCadence::fast);
}

// Takes the window through each visibility and scene phase in turn. Only being hidden, by the
// background phase or by disappear(), slows the cadence, while losing focus does not.
TEST(SetupWindowFacesModel, OnlyAHiddenWindowRefreshesInTheBackground) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = upInputs();
    SetupWindowController& window = fixture.window();
    EXPECT_EQ(window.state().cadence, RefreshCadence::background);  // not shown yet
    window.appear();
    EXPECT_EQ(fixture.models->cadences.back(), RefreshCadence::fast);
    // An inactive window can still be seen, so it keeps the fast cadence.
    window.setScenePhase(ScenePhase::inactive);
    EXPECT_EQ(window.state().cadence, RefreshCadence::fast);
    window.setScenePhase(ScenePhase::background);
    EXPECT_EQ(fixture.models->cadences.back(), RefreshCadence::background);
    window.setScenePhase(ScenePhase::active);
    EXPECT_EQ(fixture.models->cadences.back(), RefreshCadence::fast);
    // The scene phase is still active here, so not being visible is enough by itself to drop to
    // the background cadence.
    window.disappear();
    EXPECT_EQ(fixture.models->cadences.back(), RefreshCadence::background);
    EXPECT_FALSE(window.state().visible);
}

// The four phases enter active twice, once from inactive and once from background, hence two
// refreshes of each kind. The counts cover the whole log, so appear() must add none of its own.
TEST(SetupWindowFacesModel, BecomingActiveRefreshesTheServiceAndTheModelEachTime) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = upInputs();
    SetupWindowController& window = fixture.window();
    window.appear();
    for (ScenePhase phase :
         {ScenePhase::inactive, ScenePhase::active, ScenePhase::background, ScenePhase::active})
        window.setScenePhase(phase);
    EXPECT_EQ(fixture.log.count("refreshService"), 2);
    EXPECT_EQ(fixture.log.count("refresh"), 2);
}

TEST(SetupWindowFacesModel, TurningToTheWelcomeFaceClearsTheStepsAskedFor) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = readyMacInputs();
    SetupWindowController& window = fixture.window();
    window.appear();
    window.pressToolbar(ToolbarItemSpec::Item::setupAll);
    window.inspect(SetupStepID::localNetwork);
    // Checked before the face turns, as the clearing below would prove nothing if the steps had
    // not been asked for.
    ASSERT_TRUE(window.view().showSetup);

    // A copy outside Applications puts the welcome face ahead of the setup list the user had
    // opened.
    fixture.models->scriptedInputs.installedInApplications = false;
    fixture.modelsChanged();
    EXPECT_EQ(window.state().shownFace, SetupFace::welcome);
    EXPECT_FALSE(window.view().showSetup);
    EXPECT_EQ(window.view().inspectedStep, std::nullopt);
    EXPECT_TRUE(window.toolbar().empty());
}

// The window keeps the status the step had when its error arrived and clears the error once the
// status differs from that one. A status that changes together with the error therefore belongs to
// the error.
TEST(SetupWindowFacesModel, AnErrorStaysThroughItsOwnArrivalAndGoesWithTheNextStatusChange) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = upInputs();
    SetupWindowController& window = fixture.window();
    window.appear();
    // Reads the window's current steps at each call, so the same lambda serves before and after a
    // change. It gives unknown if the plan has no such step.
    const auto localNetworkStatus = [&] {
        for (const SetupStep& step : window.state().steps)
            if (step.id == SetupStepID::localNetwork) return step.status;
        return SetupStatus::unknown;
    };
    const SetupStatus before = localNetworkStatus();

    // The error and its step's new status arrive in one update.
    fixture.run->error = SetupStepError{SetupStepID::localNetwork, "Access was denied"};
    setItem(fixture.models->scriptedInputs, "local-network", RS::ready);
    fixture.modelsChanged();
    // Without a real change of status in this update, the check that nothing was cleared would
    // pass for the wrong reason.
    ASSERT_NE(localNetworkStatus(), before);
    EXPECT_EQ(fixture.log.count("clearError(localNetwork)"), 0);
    EXPECT_TRUE(window.state().errorStepStatus);

    // An unrelated change leaves it; the step's next change clears it.
    fixture.models->clientList = {client("a", false)};
    fixture.modelsChanged();
    EXPECT_EQ(fixture.log.count("clearError(localNetwork)"), 0);
    // Going back to the first inputs is a change too: the status need only differ from the one
    // kept with the error, not be a better one.
    fixture.models->scriptedInputs = upInputs();
    fixture.modelsChanged();
    EXPECT_EQ(fixture.log.count("clearError(localNetwork)"), 1);
    EXPECT_FALSE(fixture.run->error);
}

// Compares the defaults file with the window's own checkmarks, then opens a second window on the
// same file to see that they are read back.
TEST(SetupWindowMemoryModel, CheckmarksAreStoredSortedAtTheFirstAppearanceAndOnEveryChange) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = readyMacInputs();
    SetupWindowController& window = fixture.window();
    window.appear();
    std::vector<std::string> expected;
    for (SetupStepID step : window.state().checkmarks)
        expected.emplace_back(rawValue(step));
    // With fewer than two marks the stored order could not be told from an unsorted one.
    ASSERT_GE(expected.size(), 2u);
    std::sort(expected.begin(), expected.end());
    // Builds the form storedByPython() prints for a list: two marks "a" and "b" become "a,b", with
    // no comma in front.
    std::string joined;
    for (const std::string& raw : expected)
        joined += (joined.empty() ? "" : ",") + raw;
    const std::filesystem::path file = fixture.folder / "defaults.json";
    EXPECT_EQ(storedByPython(file, "setupConfirmedCheckmarks"), joined);
    EXPECT_EQ(window.view().confirmedCheckmarks, window.state().checkmarks);

    // A new window reads what the last one confirmed.
    WindowFixture second;
    // The defaults must be replaced before window() is first called, so that the controller starts
    // from this file. The inputs are the bare upInputs(), and the window never appears, so the
    // marks can only have come from the file.
    second.defaults = UserDefaults::file(file);
    second.models->scriptedInputs = upInputs();
    EXPECT_EQ(second.window().view().confirmedCheckmarks, window.state().checkmarks);
}

TEST(SetupWindowMemoryModel, CompletionIsRecordedOnlyWhenReadyWithNothingLeftAndAPairedIPhone) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = readyMacInputs();
    SetupWindowController& window = fixture.window();
    window.appear();
    // Without a paired iPhone the plan is not done.
    const std::filesystem::path file = fixture.folder / "defaults.json";
    // "null" means the key has not been written at all, which is different from a stored false.
    EXPECT_EQ(storedByPython(file, "setupCompletedOnce"), "null");

    fixture.models->clientList = {client("a", true)};
    fixture.modelsChanged();  // the face turns ready
    ASSERT_EQ(window.state().summary.face, SetupFace::ready);
    ASSERT_EQ(window.state().summary.remaining, 0);
    EXPECT_EQ(storedByPython(file, "setupCompletedOnce"), "true");

    // Once set it stays, whatever the face.
    fixture.models->scriptedInputs.installedInApplications = false;
    fixture.modelsChanged();
    EXPECT_EQ(window.state().summary.face, SetupFace::welcome);
    EXPECT_EQ(storedByPython(file, "setupCompletedOnce"), "true");
}

// Appears twice with a disappearance between. The memory that the check was made must outlast the
// hiding, or a second look could resume a run again.
TEST(SetupWindowLifecycleModel, TheInterruptedRunIsLookedForAtTheFirstAppearanceOnly) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = upInputs();
    SetupWindowController& window = fixture.window();
    window.appear();
    window.disappear();
    window.appear();
    EXPECT_EQ(fixture.log.count("resumeIfInterrupted"), 1);
    EXPECT_TRUE(window.view().checkedInterruption);
    EXPECT_EQ(fixture.coordinatorsMade, 1);
    // The appearance hands a setup run the way to the pairing sheet.
    ASSERT_TRUE(fixture.models->presentPairing);
    fixture.models->presentPairing();
    EXPECT_TRUE(window.view().pairingSheetPresented);
}

// Three notices from two ports must share one queued recompute.
TEST(SetupWindowLifecycleModel, ChangesInOneTurnCoalesceIntoOneRecompute) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = upInputs();
    SetupWindowController& window = fixture.window();
    window.appear();
    // Taken after the appearance, so that only redraws caused by the three notices are counted.
    const int before = fixture.redraws;
    fixture.models->changed();
    fixture.run->changed();
    fixture.models->changed();
    EXPECT_EQ(fixture.redraws, before);  // nothing until the executor's turn
    // runReady() returns how many tasks it ran, so 1 shows that the later notices queued nothing
    // more.
    EXPECT_EQ(fixture.executor.runReady(), 1u);
    EXPECT_EQ(fixture.redraws, before + 1);
    EXPECT_EQ(window.lastPasses(), 1);
}

TEST(SetupWindowLifecycleModel, APortCallingBackDuringTheHandlersIsRecomputedNextTurn) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = upInputs();
    SetupWindowController& window = fixture.window();
    window.appear();
    fixture.run->error = SetupStepError{SetupStepID::localNetwork, "Access was denied"};
    // The error settles at its first status before the callback is installed, so the clearing can
    // only come from the next change.
    fixture.modelsChanged();
    // Clearing the error calls back into the window while its handlers run.
    fixture.run->onClearError = [&](SetupStepID) { window.inspect(SetupStepID::tools); };
    setItem(fixture.models->scriptedInputs, "local-network", RS::ready);
    const int before = fixture.redraws;
    fixture.models->changed();
    // The first task sees the new status and clears the error, and the callback's inspect() queues
    // the second instead of recomputing inside the first. Each task redraws once.
    EXPECT_EQ(fixture.executor.runReady(), 2u);  // the change, then the call-back's recompute
    EXPECT_EQ(fixture.redraws, before + 2);
    EXPECT_EQ(window.stepsSpec().current, SetupStepID::tools);
}

TEST(SetupWindowLifecycleModel, ARunMovingToAStepTakesTheListBackFromTheOwnersChoice) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = upInputs();
    SetupWindowController& window = fixture.window();
    window.appear();
    fixture.run->scriptedPhase = SetupPhase::needsUser(SetupStepID::terminals);
    fixture.run->changed();
    fixture.executor.runReady();
    // While the run stays at terminals the owner's choice wins. It is the move to another step,
    // tools, that drops the choice.
    window.inspect(SetupStepID::localNetwork);
    EXPECT_EQ(window.stepsSpec().current, SetupStepID::localNetwork);

    fixture.run->scriptedPhase = SetupPhase::needsUser(SetupStepID::tools);
    fixture.run->changed();
    fixture.executor.runReady();
    EXPECT_EQ(window.view().inspectedStep, std::nullopt);
    EXPECT_EQ(window.stepsSpec().current, SetupStepID::tools);
    // The first pass notices the new step and clears inspectedStep, and the second computes the
    // plan without it and finds nothing more to change.
    EXPECT_EQ(window.lastPasses(), 2);  // the handlers' own change settles in the next pass
}

// Builds a plan that cannot settle, since each clearing of the error changes the status again, and
// checks that the window gives up at its limit and says so in the log.
TEST(SetupWindowLifecycleModel, HandlersThatKeepChangingThePlanStopAfterFourPasses) {
    WindowFixture fixture;
    fixture.models->scriptedInputs = upInputs();
    SetupWindowController& window = fixture.window();
    window.appear();
    // Works out the step's status straight from inputs, without a window, so the three statuses
    // can be compared before the test relies on them.
    const auto localNetworkWith = [](RS state, core::ConnectionPhase connection) {
        SetupInputs in = upInputs();
        in.connection = connection;
        setItem(in, "local-network", state);
        return setup_test::rowOf(in, SetupStepID::localNetwork).status;
    };
    const SetupStatus arrival = localNetworkWith(RS::ready, core::ConnectionPhase::connecting);
    const SetupStatus granted = localNetworkWith(RS::ready, core::ConnectionPhase::ready);
    const SetupStatus asked = localNetworkWith(RS::actionRequired, core::ConnectionPhase::ready);
    // All three must differ. If either later status equalled the arrival one, that pass would have
    // nothing to clear and the plan would settle early.
    ASSERT_NE(arrival, granted);
    ASSERT_NE(arrival, asked);
    ASSERT_NE(granted, asked);

    // The error arrives at one status; every clearing moves the step to another status that is
    // not the error's, so each pass asks to clear again.
    fixture.models->scriptedInputs.connection = core::ConnectionPhase::connecting;
    setItem(fixture.models->scriptedInputs, "local-network", RS::ready);
    fixture.run->error = SetupStepError{SetupStepID::localNetwork, "Access was denied"};
    fixture.modelsChanged();
    // With the connection ready from here on, the step can only be granted or asked and never
    // returns to the status kept with the error.
    fixture.models->scriptedInputs.connection = core::ConnectionPhase::ready;
    bool toggle = false;
    fixture.run->onClearError = [&](SetupStepID) {
        // The change below starts from actionRequired. The first clearing then sets ready, the
        // second actionRequired, and so on, so a pass never finds the status the last one saw.
        toggle = !toggle;
        setItem(fixture.models->scriptedInputs, "local-network",
                toggle ? RS::ready : RS::actionRequired);
    };
    // Made before the change, so that the message logged during its passes is captured.
    log::CaptureSink capture;
    setItem(fixture.models->scriptedInputs, "local-network", RS::actionRequired);
    fixture.modelsChanged();
    EXPECT_EQ(window.lastPasses(), 4);
    const auto entries = capture.entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const log::Entry& entry) {
        return entry.message.find("after 4 passes") != std::string::npos;
    }));
}

}  // namespace
}  // namespace corvane::host::ui
