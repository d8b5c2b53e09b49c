// The owner steps over the scripted environment: an Allow that asks for a permission, the pane
// that opens when nothing else does, "Not Now", restarts that apply a grant, the grant wait and
// its end; every wait on the manual clock.
#include "setup_run_fixture.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using enum SetupStepID;
using service_protocol::ClipboardSharingState;

class SetupOwnerStepsTest : public SetupRunFixture {
  protected:
    // A first run that halts at `step`, every other step settled.
    void haltAt(SetupStepID step) {
        everythingSettled();
        switch (step) {
            case screenRecording:
                inputs().screenSharingRequested = true;
                break;
            case files:
                setItem("full-disk-access", ReadinessState::actionRequired);
                break;
            case clipboard:
                inputs().clipboardSharingState = ClipboardSharingState::permissionRequired;
                break;
            default:
                FAIL() << "no such halt";
        }
        coordinator->start();
        test.runReady();
        test.advance(1s);
        ASSERT_EQ(phase(), SetupPhase::needsUser(step));
    }
};

TEST_F(SetupOwnerStepsTest, AClipboardAllowOpensItsPaneOnlyWhenNothingTookTheFocus) {
    for (const bool promptShown : {false, true}) {
        SCOPED_TRACE(promptShown ? "the prompt took the focus" : "nothing took it");
        environment = std::make_shared<ScriptedSetupEnvironment>();
        makeCoordinator();
        haltAt(clipboard);
        if (promptShown) environment->script["waitForFocusLoss"] = [] { return true; };
        coordinator->allow(clipboard);
        test.runReady();
        EXPECT_EQ(environment->count("requestPermission(clipboard)"), 1);
        EXPECT_EQ(environment->defaults->boolean("initialDefault.clipboard"), true);
        if (!promptShown) {
            test.advance(1499ms);
            EXPECT_EQ(environment->count("openSystemSettings(pasteboard)"), 0);
            test.advance(1ms);
        }
        EXPECT_EQ(environment->count("openSystemSettings(pasteboard)"), promptShown ? 0 : 1);
        EXPECT_EQ(phase(), SetupPhase::waitingForUser(clipboard));
        EXPECT_EQ(coordinator->busyStep().value(), std::nullopt);
    }
}

TEST_F(SetupOwnerStepsTest, NotNowSwitchesTheFeatureOffAndTheRunGoesOn) {
    struct Case {
        const char* name;
        bool switchedOff;
        std::optional<std::string> accessError;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"switched off", true, std::nullopt, std::nullopt},
        {"refused", false, std::nullopt, "Corvane could not switch this off. Try again."},
        {"refused with a reason", false, "Another preparation is still running.",
         "Another preparation is still running."},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        environment = std::make_shared<ScriptedSetupEnvironment>();
        phases.clear();
        makeCoordinator();
        haltAt(clipboard);
        environment->script["disableForSetup(clipboard)"] = [&] {
            environment->accessError = each.accessError;
            return each.switchedOff;
        };
        coordinator->skipStep();
        test.runReady();
        EXPECT_EQ(environment->count("disableForSetup(clipboard)"), 1);
        // Put off by switching it off, not by the deferred steps.
        EXPECT_TRUE(environment->memory.deferredSteps().empty());
        EXPECT_EQ(environment->defaults->boolean("initialDefault.clipboard"),
                  each.switchedOff ? std::optional(true) : std::nullopt);
        EXPECT_EQ(published(SetupPhase::running(tools)), each.switchedOff);
        EXPECT_EQ(phase(),
                  each.switchedOff ? SetupPhase::finished() : SetupPhase::stopped(clipboard));
        EXPECT_EQ(
            coordinator->lastError().value(),
            each.shown ? std::optional(SetupStepError{clipboard, *each.shown}) : std::nullopt);
    }
}

TEST_F(SetupOwnerStepsTest, AnAutomaticRestartWaitsForIdlePhonesAndTerminals) {
    struct Case {
        const char* name;
        bool phoneConnected;
        std::int64_t terminals;
        int restarts;
    };
    const Case cases[] = {
        {"nobody disturbed", false, 0, 1},
        {"a phone connected", true, 0, 0},
        {"a terminal running", false, 1, 0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        environment = std::make_shared<ScriptedSetupEnvironment>();
        makeCoordinator();
        haltAt(screenRecording);
        coordinator->allow(screenRecording);
        test.runReady();
        ASSERT_EQ(phase(), SetupPhase::waitingForUser(screenRecording));
        EXPECT_EQ(environment->count("openSystemSettings(screenRecording)"), 1);
        inputs().clients = {setup_test::client("a", each.phoneConnected)};
        inputs().runningTerminalSessions = each.terminals;

        // The owner comes back without the grant: the service restarts when nobody is disturbed,
        // and the wait shows that the owner came back.
        environment->activate();
        test.runReady();
        EXPECT_EQ(environment->count("restartService"), each.restarts);
        EXPECT_TRUE(coordinator->waitReturned().value());
        EXPECT_EQ(phase(), SetupPhase::waitingForUser(screenRecording));

        // Apply Changes restarts whoever is connected.
        coordinator->applyChanges(screenRecording);
        test.runReady();
        EXPECT_EQ(environment->count("restartService"), each.restarts + 1);
        EXPECT_EQ(phase(), SetupPhase::waitingForUser(screenRecording));
        EXPECT_TRUE(coordinator->waitReturned().value());
        coordinator->stop();
        EXPECT_FALSE(coordinator->waitReturned().value());
    }
}

TEST_F(SetupOwnerStepsTest, AnAllowForGrantedScreensRunsTheCaptureTestInsteadOfAPane) {
    struct Case {
        const char* name;
        bool passes;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"passes", true, std::nullopt},
        {"fails", false, "No display could be captured."},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        environment = std::make_shared<ScriptedSetupEnvironment>();
        makeCoordinator();
        haltAt(screenRecording);
        setItem("screen-recording", ReadinessState::ready);
        setItem("screen-capture-test", ReadinessState::actionRequired,
                "No display could be captured.");
        environment->script["testScreenSharing"] = [&] {
            if (each.passes) setItem("screen-capture-test", ReadinessState::ready);
            return each.passes;
        };
        coordinator->allow(screenRecording);
        test.runReady();
        EXPECT_EQ(environment->count("testScreenSharing"), 1);
        EXPECT_EQ(environment->count("openSystemSettings(screenRecording)"), 0);
        EXPECT_EQ(coordinator->lastError().value(),
                  each.shown ? std::optional(SetupStepError{screenRecording, *each.shown})
                             : std::nullopt);
        // Never waited for a grant.
        EXPECT_FALSE(published(SetupPhase::waitingForUser(screenRecording)));
        EXPECT_EQ(phase(),
                  each.passes ? SetupPhase::finished() : SetupPhase::needsUser(screenRecording));
    }
}

TEST_F(SetupOwnerStepsTest, AnAllowForGrantedControlSwitchesItOnWithoutAPane) {
    serviceUp();
    setItem("event-posting", ReadinessState::ready);
    setItem("application-menus", ReadinessState::ready);
    environment->script["switchOn(remoteControl)"] = [this] {
        inputs().remoteInputRequested = true;
        return true;
    };
    coordinator->allow(accessibility);  // outside a run, before the setup was ever completed
    test.runReady();
    EXPECT_EQ(environment->count("switchOn(remoteControl)"), 1);
    EXPECT_EQ(environment->count("openSystemSettings(accessibility)"), 0);
    EXPECT_EQ(environment->defaults->boolean("initialDefault.remoteControl"), true);
    EXPECT_FALSE(published(SetupPhase::waitingForUser(accessibility)));
    EXPECT_EQ(phase(), SetupPhase::idle());
}

TEST_F(SetupOwnerStepsTest, AGrantWaitWithNothingHappeningEndsAfterTheOwnerWait) {
    serviceUp();
    coordinator->allow(files);  // outside a run
    test.runReady();
    EXPECT_EQ(environment->count("openSystemSettings(fullDiskAccess)"), 1);
    EXPECT_EQ(phase(), SetupPhase::waitingForUser(files));
    test.advance(599s);
    EXPECT_EQ(phase(), SetupPhase::waitingForUser(files));
    test.advance(1s);
    EXPECT_EQ(phase(), SetupPhase::idle());
    EXPECT_EQ(coordinator->busyStep().value(), std::nullopt);
}

TEST_F(SetupOwnerStepsTest, AnAllowDuringTheGrantWaitOpensThePaneAgain) {
    haltAt(files);
    coordinator->allow(files);
    test.runReady();
    ASSERT_EQ(phase(), SetupPhase::waitingForUser(files));
    coordinator->allow(files);
    EXPECT_EQ(coordinator->busyStep().value(), files);
    test.runReady();
    EXPECT_EQ(environment->count("openSystemSettings(fullDiskAccess)"), 2);
    EXPECT_EQ(coordinator->busyStep().value(), std::nullopt);
    EXPECT_EQ(environment->count("refreshNow"), 0);  // an owner request is not a refresh

    // The grant arrives: the step is settled and the run goes on to the end.
    setItem("full-disk-access", ReadinessState::ready);
    test.advance(1s);
    EXPECT_EQ(phase(), SetupPhase::finished());
}

TEST_F(SetupOwnerStepsTest, APaneThatCannotOpenSaysWhereToFindIt) {
    for (const bool pendingSentence : {false, true}) {
        SCOPED_TRACE(pendingSentence ? "the model's sentence" : "the fixed sentence");
        environment = std::make_shared<ScriptedSetupEnvironment>();
        makeCoordinator();
        serviceUp();
        environment->script["openSystemSettings(fullDiskAccess)"] = [&] {
            if (pendingSentence) environment->accessError = "xdg-open is missing.";
            return false;
        };
        coordinator->allow(files);
        test.runReady();
        EXPECT_EQ(coordinator->lastError().value(),
                  (SetupStepError{files, pendingSentence
                                             ? "xdg-open is missing."
                                             : "System Settings could not open. Open Privacy & "
                                               "Security from the Apple menu, then check Folder "
                                               "Access."}));
        EXPECT_EQ(environment->accessError, std::nullopt);
        // The error stays while the step's status stands still.
        test.advance(3s);
        EXPECT_TRUE(coordinator->lastError().value());
    }
}

// Destroyed while its click waits for a grant, the coordinator leaves a watcher and a pause that
// do nothing more (the test build runs under AddressSanitizer).
TEST_F(SetupOwnerStepsTest, DestroyingTheCoordinatorDuringAGrantWaitLeavesNothingRunning) {
    serviceUp();
    coordinator->allow(files);
    test.runReady();
    ASSERT_EQ(phase(), SetupPhase::waitingForUser(files));
    const std::weak_ptr<SetupCoordinator> weak = coordinator;
    phaseWatch.cancel();
    coordinator.reset();
    EXPECT_TRUE(weak.expired());
    test.runReady();
    const std::size_t calls = environment->calls.size();
    environment->activate();
    test.advance(5s);
    EXPECT_EQ(environment->calls.size(), calls);
    EXPECT_EQ(environment->ownerWaitsEnded, environment->ownerWaits - 1);
}

}  // namespace
}  // namespace corvane::host
