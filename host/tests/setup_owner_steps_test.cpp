// The owner steps over the scripted environment: an Allow that asks for a permission, the pane
// that opens when nothing else does, "Not Now", restarts that apply a grant, the grant wait and
// its end; every wait on the manual clock.
#include "setup_run_fixture.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using enum SetupStepID;
using service_protocol::ClipboardSharingState;

class SetupOwnerStepsTest : public SetupRunFixture {};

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

// A second Allow while the local network is awaited checks again, and opens no pane: the
// firewall is not one of this computer's settings panes.
TEST_F(SetupOwnerStepsTest, AnAllowAgainWhileTheLocalNetworkIsAwaitedOpensNoPane) {
    serviceUp();
    setItem("local-network", ReadinessState::actionRequired);
    coordinator->allow(localNetwork);
    test.runReady();
    ASSERT_EQ(phase(), SetupPhase::waitingForUser(localNetwork));
    const std::size_t probes = environment->count("probeLocalNetwork");
    coordinator->allow(localNetwork);
    test.runReady();
    test.advance(3s);
    EXPECT_EQ(environment->count("openSystemSettings(privacyAndSecurity)"), 0);
    EXPECT_EQ(coordinator->lastError().value(), std::nullopt);
    EXPECT_GE(environment->count("probeLocalNetwork"), probes);
    setItem("local-network", ReadinessState::ready);
    test.advance(3s);
    EXPECT_EQ(phase(), SetupPhase::idle());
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
                                             : "This computer's settings could not be opened. Open "
                                               "them yourself, then check Folder Access."}));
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
