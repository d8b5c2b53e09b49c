// The setup run over the scripted environment: the service step's waits, the identity, the first
// run's pause, resuming, the tools step and the pairing code; every wait on the manual clock.
#include "setup_coordinator_access.hpp"
#include "setup_run_fixture.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using enum SetupStepID;
using core::ConnectionPhase;

// Each test settles the steps, then spoils just the one it is about, so the run passes the others
// and its phase shows how that step behaved. Table tests build a new environment first and a
// coordinator over it second, because makeCoordinator hands over whatever environment the fixture
// holds at that moment. A test then scripts the environment's answers, starts the run and compares
// call counts with phases. Nothing moves until the executor is told to run or advance.
class SetupSequenceTest : public SetupRunFixture {
  protected:
    // A run that is not the first: no pause after the service step.
    void startLaterRun() {
        // The flag has to be set before start. Without it the run counts as a first one and holds
        // the service step for another second, so tests that expect an outcome straight after this
        // helper would still see running(service).
        environment->defaults->set(setup_keys::initialSetupApplied, true);
        coordinator->start();
        test.runReady();
    }
};

TEST_F(SetupSequenceTest, AServiceAwaitingApprovalOpensLoginItemsOnceAndPollsEachSecond) {
    struct Case {
        const char* name;
        // The poll counter is raised before it is compared, so it starts at 1 and never matches 0.
        int answerAtPoll;  // 0: never
        bool recoveryFails;
        int polls;
        bool stopped;
    };
    const Case cases[] = {
        {"never approved", 0, false, 600, true},
        {"approved", 5, false, 5, false},
        {"recovery failed", 3, true, 3, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        environment = std::make_shared<ScriptedSetupEnvironment>();
        makeCoordinator();
        everythingSettled();
        inputs().service = ServiceRegistration::requiresApproval;
        int polls = 0;
        // Returns true on each poll, so the outcome rests on the inputs the script changes and not
        // on a refused refresh. With answerAtPoll 5, four polls change nothing and the fifth
        // enables the service.
        environment->script["refreshStatus"] = [&, each] {
            if (++polls != each.answerAtPoll) return true;
            if (each.recoveryFails)
                inputs().helperRecovery = HelperRecoveryState::failed("gave up");
            else
                inputs().service = ServiceRegistration::enabled;
            return true;
        };
        startLaterRun();
        EXPECT_EQ(environment->count("openLoginItems"), 1);
        // The first poll comes a full second after Login Items opens, not at once.
        EXPECT_EQ(environment->count("refreshStatus"), 0);
        test.advance(1s);
        EXPECT_EQ(environment->count("refreshStatus"), 1);
        // Stops one poll short of the deciding one. For 600 polls the clock moves 1 + 598 + 1
        // seconds, for 3 it moves 1 + 1 + 1. A row needs at least 2 polls, or this advance would
        // be negative.
        test.advance(std::chrono::seconds(each.polls - 2));
        EXPECT_EQ(phase(), SetupPhase::running(service));
        test.advance(1s);
        EXPECT_EQ(environment->count("refreshStatus"), each.polls);
        EXPECT_EQ(phase(), each.stopped ? SetupPhase::stopped(service) : SetupPhase::finished());
        // Counted again at the end, since the polling must not open Login Items a second time.
        EXPECT_EQ(environment->count("openLoginItems"), 1);
    }
}

TEST_F(SetupSequenceTest, TheRunWaitsForTheServiceToAnswer) {
    // Connected but not ready: polled to the limit.
    everythingSettled();
    // Comes after everythingSettled because that helper makes the service ready, and the test
    // needs it short of ready.
    inputs().connection = ConnectionPhase::connected;
    startLaterRun();
    // One poll a second gives 599 polls here with the step still running; the 600th ends the wait
    // and stops the run.
    test.advance(599s);
    EXPECT_EQ(phase(), SetupPhase::running(service));
    test.advance(1s);
    EXPECT_EQ(phase(), SetupPhase::stopped(service));
    EXPECT_EQ(environment->count("refreshStatus"), 600);

    // Connecting with its readiness reported: the service answered, the identity comes next.
    environment = std::make_shared<ScriptedSetupEnvironment>();
    makeCoordinator();
    everythingSettled();
    inputs().connection = ConnectionPhase::connecting;
    // Replaces the ready state that everythingSettled gave this item. A reported item counts as an
    // answer even when it asks for action, so the run goes on to the identity without a single
    // status poll.
    setItem("service-identity", ReadinessState::actionRequired);
    // Preparing the identity is what completes the connection here; the run can finish only
    // because this call moves it from connecting to ready.
    environment->script["prepareIdentity"] = [this] {
        inputs().connection = ConnectionPhase::ready;
        return true;
    };
    startLaterRun();
    EXPECT_EQ(environment->count("prepareIdentity"), 1);
    EXPECT_EQ(environment->count("refreshStatus"), 0);
    EXPECT_EQ(phase(), SetupPhase::finished());
}

TEST_F(SetupSequenceTest, AMissingIdentityIsPreparedOnceAndItsFailureStopsTheRun) {
    struct Case {
        const char* name;
        bool prepared;
        std::optional<std::string> accessError;
        SetupPhase ending;
    };
    const Case cases[] = {
        {"prepared", true, std::nullopt, SetupPhase::finished()},
        {"refused with a reason", false, "Another preparation is still running.",
         SetupPhase::stopped(service)},
        {"failed without one", false, std::nullopt, SetupPhase::stopped(service)},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        environment = std::make_shared<ScriptedSetupEnvironment>();
        makeCoordinator();
        everythingSettled();
        // Removal by position relies on serviceUp setting this item before everythingSettled adds
        // the others. If the fixture put another item first, this would erase the wrong one and
        // the identity would still be ready.
        inputs().readiness.erase(inputs().readiness.begin());  // "service-identity"
        // The error is set during the call, so the run has to read it after the call returns. The
        // return value decides whether the run stops; the error only supplies the reason.
        environment->script["prepareIdentity"] = [&] {
            environment->accessError = each.accessError;
            return each.prepared;
        };
        startLaterRun();
        EXPECT_EQ(environment->count("prepareIdentity"), 1);
        EXPECT_EQ(phase(), each.ending);
        // A failure without a reason still stops the run but leaves lastError empty, so the third
        // row expects the same null value as the successful one.
        const std::optional<SetupStepError> expected =
            each.accessError ? std::optional(SetupStepError{service, *each.accessError})
                             : std::nullopt;
        EXPECT_EQ(coordinator->lastError().value(), expected);
    }
}

TEST_F(SetupSequenceTest, OnlyAFirstRunPausesAfterTheServiceStep) {
    everythingSettled();
    // Calls start directly because startLaterRun would mark the initial setup as applied and
    // remove the pause under test.
    coordinator->start();  // the first run: nothing applied yet
    test.runReady();
    EXPECT_EQ(phase(), SetupPhase::running(service));
    // The pause is exactly one second: at 999 ms the service step is still current, and one more
    // millisecond lets the run finish.
    test.advance(999ms);
    EXPECT_EQ(phase(), SetupPhase::running(service));
    test.advance(1ms);
    EXPECT_EQ(phase(), SetupPhase::finished());

    // A resumed first run goes on at once.
    environment->memory.setSequenceInProgress(true);
    environment->memory.setInterruptedStep(service);
    environment->defaults->remove(setup_keys::completedOnce);  // the terminals step is open
    makeCoordinator();
    // makeCoordinator keeps the phases already recorded, so they are cleared to make the check
    // below speak for the resumed run alone.
    phases.clear();
    coordinator->resumeIfInterrupted();
    test.runReady();
    // The clock has not advanced since the resume, so reaching this step proves there was no
    // pause. The recorded phases are searched because the run may already have moved past it.
    EXPECT_TRUE(published(SetupPhase::running(terminals)));
}

TEST_F(SetupSequenceTest, TheAgentsStepWaitsOnlyForAgentsThatCanBeSetUp) {
    struct Case {
        const char* name;
        bool providerReady;
        bool integrationsEnabled;
        const char* integrationState;
        bool codexHooksAllowed;
        bool waits;
    };
    // The first two rows carry the same Conflict that holds the run in the last one. They finish
    // anyway, which shows that the state counts only when the provider is ready and integrations
    // are on. The fourth row shows that an installed integration still waits while the hooks are
    // not allowed.
    const Case cases[] = {
        {"no agent installed", false, true, "Conflict", false, false},
        {"integrations off", true, false, "Conflict", false, false},
        {"set up", true, true, "Installed", true, false},
        {"set up, Codex's hooks not agreed to", true, true, "Installed", false, true},
        {"in conflict", true, true, "Conflict", true, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        environment = std::make_shared<ScriptedSetupEnvironment>();
        makeCoordinator();
        everythingSettled();
        environment->defaults->set("initialDefault.agents", true);
        setItem("terminal-tool-codex",
                each.providerReady ? ReadinessState::ready : ReadinessState::actionRequired);
        inputs().integrationsEnabled = each.integrationsEnabled;
        inputs().integrations = {{"codex", each.integrationState, "Another server is named so."}};
        inputs().codexHooksAllowed = each.codexHooksAllowed;
        startLaterRun();
        // The integrations are looked up only when both conditions hold, so a skipped agent costs
        // no call.
        EXPECT_EQ(environment->count("refreshIntegrations"),
                  each.providerReady && each.integrationsEnabled ? 1 : 0);
        EXPECT_EQ(phase(), each.waits ? SetupPhase::needsUser(agents) : SetupPhase::finished());
    }
}

TEST_F(SetupSequenceTest, TheToolsStepLooksAgainOnRequestAndTakesNoClick) {
    everythingSettled();
    setItem("terminal-tool-tmux", ReadinessState::actionRequired);
    startLaterRun();
    EXPECT_EQ(phase(), SetupPhase::needsUser(tools));
    EXPECT_EQ(environment->count("refreshTerminalTools"), 1);

    // A click is dropped: nothing is performed, the stage only reads the plan again.
    const std::size_t callsBefore = environment->calls.size();
    // Places the click directly in the coordinator, and fireWake then makes the waiting stage
    // notice it. The stage must also consume it, or a stale click could act on a later step.
    SetupCoordinatorTestAccess::setClick(*coordinator, SetupCoordinator::Click::allow);
    coordinator->fireWake();
    test.runReady();
    EXPECT_EQ(SetupCoordinatorTestAccess::pendingClick(*coordinator), std::nullopt);
    EXPECT_EQ(environment->calls.size(), callsBefore);
    EXPECT_EQ(phase(), SetupPhase::needsUser(tools));

    // Check Again and a return to the app look for the tools; a failure is shown on the step.
    environment->script["refreshTerminalTools"] = [this] {
        environment->accessError = "The service could not look for the tools.";
        return true;
    };
    coordinator->checkAgain();
    test.runReady();
    EXPECT_EQ(environment->count("refreshTerminalTools"), 2);
    EXPECT_EQ(coordinator->lastError().value(),
              (SetupStepError{tools, "The service could not look for the tools."}));
    // This script leaves accessError alone, yet lastError must be empty afterwards: the message
    // from the earlier look may not outlive a look that found the tools.
    environment->script["refreshTerminalTools"] = [this] {
        setItem("terminal-tool-tmux", ReadinessState::ready);
        return true;
    };
    environment->activate();
    test.runReady();
    EXPECT_EQ(environment->count("refreshTerminalTools"), 3);
    EXPECT_EQ(coordinator->lastError().value(), std::nullopt);
    EXPECT_EQ(phase(), SetupPhase::finished());

    // The stage's watcher ended with it.
    environment->activate();
    test.runReady();
    EXPECT_EQ(environment->count("refreshTerminalTools"), 3);
}

TEST_F(SetupSequenceTest, StoppingAtTheToolsStepEndsItsWatcher) {
    everythingSettled();
    setItem("terminal-tool-tmux", ReadinessState::actionRequired);
    startLaterRun();
    ASSERT_EQ(phase(), SetupPhase::needsUser(tools));
    coordinator->stop();
    // Lets the stop take effect before the app is activated, so that the activation meets a
    // stopped run.
    test.runReady();
    environment->activate();
    // Moving the clock as well would expose a look that was merely delayed. The count stays at the
    // one made when the run reached the step.
    test.advance(2s);
    EXPECT_EQ(environment->count("refreshTerminalTools"), 1);
    EXPECT_EQ(phase(), SetupPhase::stopped(tools));
}

TEST_F(SetupSequenceTest, TheLastStepShowsThePairingCodeOnlyWithoutAnIPhone) {
    for (const bool paired : {false, true}) {
        SCOPED_TRACE(paired ? "paired" : "no iPhone");
        environment = std::make_shared<ScriptedSetupEnvironment>();
        makeCoordinator();
        everythingSettled();
        // everythingSettled adds one client, so only the case without an iPhone has to change the
        // list.
        if (!paired) inputs().clients.clear();
        startLaterRun();
        EXPECT_EQ(environment->count("presentPairing"), paired ? 0 : 1);
        // Showing the code does not hold the run: it finishes in both cases without the clock
        // moving.
        EXPECT_EQ(phase(), SetupPhase::finished());
        // A finished run clears both entries that the resume test sets by hand, leaving no
        // interrupted run to pick up.
        EXPECT_FALSE(environment->memory.sequenceInProgress());
        EXPECT_EQ(environment->memory.interruptedStep(), std::nullopt);
    }
}

}  // namespace
}  // namespace corvane::host
