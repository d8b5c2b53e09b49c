// The coordinator's waiting and its task shell over a scripted environment, every wait on the
// manual clock of a TestExecutor.
#include "corvane/host/setup_coordinator.hpp"

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/test_executor.hpp"
#include "scripted_setup_environment.hpp"
#include "setup_coordinator_access.hpp"
#include "setup_fixture.hpp"

namespace corvane::host {

namespace {

using namespace std::chrono_literals;
using Access = SetupCoordinatorTestAccess;

// These tests end each early refresh themselves.
std::shared_ptr<ScriptedSetupEnvironment> heldRefreshes() {
    auto environment = std::make_shared<ScriptedSetupEnvironment>();
    // Held refreshes stay open until endRefresh() is called with their index, so a test can look
    // at the coordinator between a refresh's start and its end.
    environment->holdRefreshNow = true;
    return environment;
}

// Holds one coordinator over a held-refresh environment. The counters are shared pointers because
// the spawned tasks write to them and may end after the coordinator is gone.
class SetupCoordinatorTest : public ::testing::Test {
  protected:
    TestExecutor test;
    std::shared_ptr<ScriptedSetupEnvironment> environment = heldRefreshes();
    // Built from the executor and the environment, so it must stay declared after both.
    std::shared_ptr<SetupCoordinator> coordinator =
        SetupCoordinator::make(test.executor(), environment);
    std::shared_ptr<int> returned = std::make_shared<int>(0);
    std::shared_ptr<bool> endedWithout = std::make_shared<bool>(false);

    void startPausing(int pauses) {
        Access::startPausing(*coordinator, pauses, returned, endedWithout);
        // Takes the task to its first real wait, so a pause is normally in progress when this
        // returns.
        test.runReady();
    }
};

TEST_F(SetupCoordinatorTest, TwoWakesWithOneSleeperResumeItOnceAndLeaveOnePending) {
    // Two sleeps are needed to see what becomes of the second wake: were it lost, the count would
    // stop at 1.
    Access::startSleeping(*coordinator, 2, returned);
    test.runReady();
    ASSERT_EQ(*returned, 0);

    // Both wakes come before the executor runs, so the sleeper has had no chance to go back to
    // sleep between them.
    coordinator->fireWake();
    coordinator->fireWake();
    test.runReady();
    // The first wake resumed the sleeper; the second was kept, and the next sleep spent it.
    EXPECT_EQ(*returned, 2);
    EXPECT_FALSE(Access::wakePending(*coordinator));
}

TEST_F(SetupCoordinatorTest, AWakeWithNobodySleepingIsKeptForTheNextSleep) {
    // Wakes without a sleeper are kept as a flag and not counted, so two of them are worth one.
    coordinator->fireWake();
    coordinator->fireWake();
    EXPECT_TRUE(Access::wakePending(*coordinator));
    Access::startSleeping(*coordinator, 2, returned);
    test.runReady();
    // One pending wake ends one sleep; the second sleep waits.
    EXPECT_EQ(*returned, 1);
    EXPECT_FALSE(Access::wakePending(*coordinator));
}

TEST_F(SetupCoordinatorTest, APauseEndedByItsTickDoesNotRefresh) {
    startPausing(1);
    EXPECT_EQ(environment->ownerWaits, 1);

    // Stops just short of the one-second tick; the next millisecond completes it.
    test.advance(999ms);
    EXPECT_EQ(*returned, 0);
    test.advance(1ms);
    EXPECT_EQ(*returned, 1);
    // Only a wake from outside asks for a refresh. A pause that runs its full second returns
    // without one.
    EXPECT_TRUE(environment->refreshes.empty());
    EXPECT_FALSE(Access::wakePending(*coordinator));
}

TEST_F(SetupCoordinatorTest, APauseEndedByAWakeRefreshesFirstAndItsTickerWakesNobody) {
    startPausing(2);
    // The clock stands still here, so the wake and not the tick ends the wait.
    coordinator->fireWake();  // as an app activation does
    test.runReady();
    ASSERT_EQ(environment->refreshes.size(), 1u);
    EXPECT_EQ(*returned, 0);  // the pause waits for the refresh

    environment->endRefresh(0);
    test.runReady();
    EXPECT_EQ(*returned, 1);

    // The second pause started its own ticker; the first ticker, cancelled, wakes nobody and the
    // second pause ends only at its own tick.
    EXPECT_EQ(environment->ownerWaits, 2);
    EXPECT_FALSE(Access::wakePending(*coordinator));
    // No time had passed before the second pause began, so its tick is due a full second from
    // there: nothing at 999 ms, the end at 1 s.
    test.advance(999ms);
    EXPECT_EQ(*returned, 1);
    test.advance(1ms);
    EXPECT_EQ(*returned, 2);
    EXPECT_EQ(environment->refreshes.size(), 1u);
}

TEST_F(SetupCoordinatorTest, AnOwnerRequestEndsAPauseWithoutRefresh) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so each request acts only
        // on the coordinator it is given.
        void (*request)(SetupCoordinator&);
    };
    const Case cases[] = {
        {"click", [](SetupCoordinator& c) { Access::setClick(c, Access::Click::allow); }},
        {"skip", [](SetupCoordinator& c) { Access::setSkip(c); }},
        {"reopen", [](SetupCoordinator& c) { Access::setReopen(c); }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Each row has its own environment and coordinator, so that a request left set by one row
        // cannot end another row's pauses.
        auto env = heldRefreshes();
        auto coord = SetupCoordinator::make(test.executor(), env);
        auto count = std::make_shared<int>(0);
        // Woken before the first pause began, and while the second one waits.
        each.request(*coord);
        // This wake is kept, and the first pause spends it at once, which gives a count of 1
        // without a tick.
        coord->fireWake();
        Access::startPausing(*coord, 2, count, endedWithout);
        test.runReady();
        EXPECT_EQ(*count, 1);
        EXPECT_EQ(env->ownerWaits, 1);  // only the second pause ticks
        // The pausing task does not take the request, so it is still set when this wake arrives,
        // and the second pause skips the refresh too.
        coord->fireWake();
        test.runReady();
        EXPECT_EQ(*count, 2);
        EXPECT_TRUE(env->refreshes.empty());
    }
}

TEST_F(SetupCoordinatorTest, AWakeBeforeThePauseMakesItRefreshWithoutATick) {
    coordinator->fireWake();
    startPausing(1);
    // The kept wake is found before a ticker is started, so no owner wait begins, yet the pause
    // still refreshes before it returns.
    EXPECT_EQ(environment->ownerWaits, 0);
    ASSERT_EQ(environment->refreshes.size(), 1u);
    environment->endRefresh(0);
    test.runReady();
    EXPECT_EQ(*returned, 1);
}

TEST_F(SetupCoordinatorTest, AClickDuringTheRefreshEndsThePauseAndTheRefresherWakesNobody) {
    startPausing(2);
    coordinator->fireWake();
    test.runReady();
    ASSERT_EQ(environment->refreshes.size(), 1u);

    // Puts the click in place directly, without going through allow() and its checks of the phase.
    Access::setClick(*coordinator, Access::Click::allow);
    coordinator->fireWake();
    test.runReady();
    // The first pause has returned while its refresh is still open: a click does not wait for the
    // refresh to end.
    EXPECT_EQ(*returned, 1);
    // The refresher was cancelled: ending its refresh now wakes nobody, so the second pause
    // still waits for its tick.
    environment->endRefresh(0);
    test.runReady();
    EXPECT_EQ(*returned, 1);
    EXPECT_FALSE(Access::wakePending(*coordinator));
    // The clock had not moved, so the second pause is due a full second after its start.
    test.advance(1s);
    EXPECT_EQ(*returned, 2);
}

TEST_F(SetupCoordinatorTest, StopCancelsTheRunWhichThenPausesWithoutATicker) {
    environment->memory.setSequenceInProgress(true);
    auto gate = Gate<std::monostate>();
    Access::setPhase(*coordinator, SetupPhase::needsUser(SetupStepID::files));
    // Setting the phase also writes its step to the setup memory.
    EXPECT_EQ(environment->memory.interruptedStep(), SetupStepID::files);
    // Nothing completes this gate, so only the cancellation by stop() can end the task's wait.
    Access::startPausingAfter(*coordinator, gate, returned);
    test.runReady();
    const std::int64_t before = coordinator->generation();

    coordinator->stop();
    // These checks come before the executor runs: stop() itself changes the phase, the generation,
    // the task and the memory.
    EXPECT_EQ(coordinator->phase().value(), SetupPhase::stopped(SetupStepID::files));
    EXPECT_EQ(coordinator->generation(), before + 1);
    EXPECT_FALSE(Access::hasTask(*coordinator));
    EXPECT_FALSE(environment->memory.sequenceInProgress());
    EXPECT_EQ(environment->memory.interruptedStep(), std::nullopt);

    // The cancellation ends the task's wait; the pause after it returns at once, without a tick.
    test.runReady();
    // The count rises although the task was cancelled, because the coordinator still exists and
    // the pause returns normally.
    EXPECT_EQ(*returned, 1);
    EXPECT_EQ(environment->ownerWaits, 0);
    EXPECT_TRUE(environment->refreshes.empty());
    EXPECT_EQ(coordinator->phase().value(), SetupPhase::stopped(SetupStepID::files));
}

TEST_F(SetupCoordinatorTest, StopOutsideARunDoesNothing) {
    // None of these phases has a run to stop: one never began, one is over and one was already
    // stopped.
    for (const SetupPhase& phase :
         {SetupPhase::idle(), SetupPhase::finished(), SetupPhase::stopped(SetupStepID::tools)}) {
        Access::setPhase(*coordinator, phase);
        const std::int64_t before = coordinator->generation();
        coordinator->stop();
        EXPECT_EQ(coordinator->phase().value(), phase);
        EXPECT_EQ(coordinator->generation(), before);
        // A wake kept here would cut short the first sleep of the next run.
        EXPECT_FALSE(Access::wakePending(*coordinator));
    }
}

TEST_F(SetupCoordinatorTest, SettingThePhaseTwiceNotifiesAndStoresOnce) {
    environment->memory.setSequenceInProgress(true);
    int changes = 0;
    auto subscription = coordinator->phase().subscribe([&](const SetupPhase&) { ++changes; });
    Access::setPhase(*coordinator, SetupPhase::needsUser(SetupStepID::files));
    Access::setPhase(*coordinator, SetupPhase::needsUser(SetupStepID::files));
    EXPECT_EQ(changes, 1);
    // An equal phase is dropped before the memory is written, not only before observers are told.
    EXPECT_EQ(environment->interruptedWrites, 1);
    Access::setPhase(*coordinator, SetupPhase::finished());
    EXPECT_EQ(environment->memory.interruptedStep(),
              SetupStepID::files);  // idle and finished leave it
}

TEST_F(SetupCoordinatorTest, AStepErrorStaysUntilItsStepsStatusMoves) {
    environment->scriptedInputs = setup_test::upInputs();
    int changes = 0;
    auto subscription = coordinator->lastError().subscribe([&](const auto&) { ++changes; });
    Access::setError(*coordinator, SetupStepID::service, "The service did not start.");
    Access::setError(*coordinator, SetupStepID::service, "The service did not start.");
    // Setting the same step and text again is no change, so the observer is called once.
    EXPECT_EQ(changes, 1);
    // The inputs are as they were when the error was set, so the step's status has not moved and
    // the error stays.
    Access::clearStaleError(*coordinator);
    EXPECT_TRUE(coordinator->lastError().value());

    // Another step's error is not cleared for it; a changed status of the service row clears it.
    coordinator->clearError(SetupStepID::files);
    EXPECT_TRUE(coordinator->lastError().value());
    // Changes what the service row is computed from, which makes the stored error stale.
    environment->scriptedInputs.service = ServiceRegistration::notRegistered;
    Access::clearStaleError(*coordinator);
    EXPECT_EQ(coordinator->lastError().value(), std::nullopt);
}

TEST_F(SetupCoordinatorTest, ChoosingAStepMovesTheStopPointOfAWaitingRunOnly) {
    using enum SetupStepID;
    struct Case {
        const char* name;
        SetupPhase phase;
        SetupStepID chosen;
        bool ready;
        bool busy;
        SetupPhase expected;
    };
    // Only the first two rows move the stop point. Each later row breaks one condition: a chosen
    // step other than service and other than the current one, a waiting phase, a ready service and
    // no step at work.
    const Case cases[] = {
        {"waiting run", SetupPhase::needsUser(accessibility), tools, true, false,
         SetupPhase::stopped(tools)},
        {"settings awaited", SetupPhase::waitingForUser(files), agents, true, false,
         SetupPhase::stopped(agents)},
        {"service step", SetupPhase::needsUser(accessibility), service, true, false,
         SetupPhase::needsUser(accessibility)},
        {"running", SetupPhase::running(accessibility), tools, true, false,
         SetupPhase::running(accessibility)},
        {"same step", SetupPhase::needsUser(tools), tools, true, false,
         SetupPhase::needsUser(tools)},
        {"service not ready", SetupPhase::needsUser(accessibility), tools, false, false,
         SetupPhase::needsUser(accessibility)},
        {"step working", SetupPhase::needsUser(accessibility), tools, true, true,
         SetupPhase::needsUser(accessibility)},
        {"stopped", SetupPhase::stopped(files), tools, true, false, SetupPhase::stopped(files)},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        auto env = heldRefreshes();
        if (each.ready) env->makeReady();
        env->memory.setSequenceInProgress(true);
        auto coord = SetupCoordinator::make(test.executor(), env);
        Access::setPhase(*coord, each.phase);
        // Allowing the waiting step marks it busy. The executor is not run, so it is still busy
        // when the next step is chosen.
        if (each.busy) coord->allow(*each.phase.step);
        coord->chooseStep(each.chosen);
        EXPECT_EQ(coord->phase().value(), each.expected);
        // A moved stop point ends the run in the setup memory too.
        const bool moved = each.expected != each.phase;
        // In the first row the phase goes from needsUser(accessibility) to stopped(tools), so the
        // flag must be cleared. In the stopped row it stays true because the test set it by hand
        // and nothing moved.
        EXPECT_EQ(env->memory.sequenceInProgress(), !moved);
    }
}

TEST_F(SetupCoordinatorTest, AllowIsHandedToTheRunWaitingAtThatStep) {
    using enum SetupStepID;
    using Click = Access::Click;
    struct Case {
        const char* name;
        SetupPhase phase;
        SetupStepID step;
        std::optional<Click> click;  // what the run is handed
        bool reopen;
        bool woken;
    };
    // While settings are awaited for files, another click asks for them to be reopened. For the
    // clipboard the same phase hands the run a click instead. The other rows leave no request, no
    // wake and no busy step.
    const Case cases[] = {
        {"owner asked", SetupPhase::needsUser(files), files, Click::allow, false, true},
        {"clipboard awaited", SetupPhase::waitingForUser(clipboard), clipboard, Click::allow, false,
         true},
        {"settings awaited", SetupPhase::waitingForUser(files), files, std::nullopt, true, true},
        {"another step", SetupPhase::needsUser(files), clipboard, std::nullopt, false, false},
        {"running", SetupPhase::running(files), files, std::nullopt, false, false},
        {"service", SetupPhase::needsUser(service), service, std::nullopt, false, false},
        {"tools", SetupPhase::needsUser(tools), tools, std::nullopt, false, false},
        {"iPhone", SetupPhase::needsUser(iPhone), iPhone, std::nullopt, false, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        auto coord = SetupCoordinator::make(test.executor(), environment);
        Access::setPhase(*coord, each.phase);
        coord->allow(each.step);
        EXPECT_EQ(Access::pendingClick(*coord), each.click);
        EXPECT_EQ(Access::reopenRequested(*coord), each.reopen);
        EXPECT_EQ(Access::wakePending(*coord), each.woken);
        // The step turns busy only when the run was actually handed something.
        EXPECT_EQ(coord->busyStep().value(),
                  each.woken ? std::optional<SetupStepID>(each.step) : std::nullopt);
    }
}

TEST_F(SetupCoordinatorTest, AClickWhileAStepWorksIsDropped) {
    Access::setPhase(*coordinator, SetupPhase::needsUser(SetupStepID::files));
    coordinator->allow(SetupStepID::files);
    // Spends the wake but not the click, and the step stays busy.
    startPausing(1);  // the run takes the click's wake
    ASSERT_FALSE(Access::wakePending(*coordinator));
    // In this phase a click on files would normally ask for a reopen, so the missing request shows
    // that the busy step is what blocked it.
    Access::setPhase(*coordinator, SetupPhase::waitingForUser(SetupStepID::files));
    coordinator->allow(SetupStepID::files);
    EXPECT_FALSE(Access::reopenRequested(*coordinator));
}

// Destroying the coordinator while its run waits in a pause, and again while the pause refreshes:
// the waiter is resumed and ends without the coordinator, the ticker and refresher are cancelled,
// and nothing touches freed memory (the test build runs under AddressSanitizer).
TEST_F(SetupCoordinatorTest, DestroyingTheCoordinatorEndsAWaitingRunWithoutTouchingIt) {
    for (const bool refreshing : {false, true}) {
        SCOPED_TRACE(refreshing ? "refreshing" : "ticking");
        auto env = heldRefreshes();
        auto coord = SetupCoordinator::make(test.executor(), env);
        auto count = std::make_shared<int>(0);
        auto without = std::make_shared<bool>(false);
        // Three pauses are asked for, but the first must not return normally, so the count stays
        // at 0.
        Access::startPausing(*coord, 3, count, without);
        test.runReady();
        if (refreshing) {
            coord->fireWake();
            test.runReady();
            ASSERT_EQ(env->refreshes.size(), 1u);
        }
        const std::weak_ptr<SetupCoordinator> weak = coord;
        coord.reset();
        // Proves that the waiting task holds no owning reference, which would keep the coordinator
        // alive across its wait.
        EXPECT_TRUE(weak.expired());
        test.runReady();
        // The resumed task looks at its scope before using the coordinator again, finds it gone
        // and ends there.
        EXPECT_TRUE(*without);
        EXPECT_EQ(*count, 0);
        // The tick was cancelled, and a refresh that ends late wakes nobody.
        test.advance(2s);
        // Two seconds go past the tick that was due at 1 s, and still no owner wait is reported as
        // ended.
        EXPECT_EQ(env->ownerWaitsEnded, 0);
        if (refreshing) env->endRefresh(0);
        test.runReady();
        // Only the first pause ever started a ticker; neither the destruction nor the late refresh
        // led to another.
        EXPECT_EQ(env->ownerWaits, 1);
    }
}

}  // namespace
}  // namespace corvane::host
