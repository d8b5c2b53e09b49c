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

namespace corvane::host {

// Reaches the coordinator's private waiting operations and signals, as its own tasks would.
struct SetupCoordinatorTestAccess {
    using Click = SetupCoordinator::Click;

    // Starts a coordinator task that pauses `pauses` times and counts the pauses that returned;
    // it records whether it ended with the coordinator still there.
    static void startPausing(SetupCoordinator& coordinator, int pauses,
                             std::shared_ptr<int> returned, std::shared_ptr<bool> endedWithout) {
        const auto scope = coordinator.newScope();
        coordinator.startTask(scope, pauseLoop(scope, pauses, returned, endedWithout));
    }
    // Starts a task that sleeps until woken `sleeps` times, counting the sleeps that returned.
    static void startSleeping(SetupCoordinator& coordinator, int sleeps,
                              std::shared_ptr<int> returned) {
        const auto scope = coordinator.newScope();
        coordinator.startTask(scope, sleepLoop(scope, sleeps, returned));
    }
    // Starts a task that waits for `gate` (a wait that ends quietly when cancelled, as the
    // environment's do) and then pauses once.
    static void startPausingAfter(SetupCoordinator& coordinator, Gate<std::monostate> gate,
                                  std::shared_ptr<int> returned) {
        const auto scope = coordinator.newScope();
        coordinator.startTask(scope, pauseAfter(scope, gate, returned));
    }

    static bool wakePending(const SetupCoordinator& coordinator) {
        return coordinator.wakePending_;
    }
    static void setPhase(SetupCoordinator& coordinator, const SetupPhase& phase) {
        coordinator.setPhase(phase);
    }
    static void setClick(SetupCoordinator& coordinator, Click click) {
        coordinator.pendingClick_ = click;
    }
    static void setSkip(SetupCoordinator& coordinator) { coordinator.skipRequested_ = true; }
    static void setReopen(SetupCoordinator& coordinator) { coordinator.reopenRequested_ = true; }
    static std::optional<Click> pendingClick(const SetupCoordinator& coordinator) {
        return coordinator.pendingClick_;
    }
    static bool reopenRequested(const SetupCoordinator& coordinator) {
        return coordinator.reopenRequested_;
    }
    static bool hasTask(const SetupCoordinator& coordinator) {
        return coordinator.task_.has_value();
    }

  private:
    static asio::awaitable<void> pauseLoop(SetupCoordinator::TaskScope scope, int pauses,
                                           std::shared_ptr<int> returned,
                                           std::shared_ptr<bool> endedWithout) {
        for (int i = 0; i < pauses; ++i) {
            co_await scope.coordinator()->pause(scope);
            if (scope.gone()) {
                *endedWithout = true;
                co_return;
            }
            ++*returned;
        }
    }
    static asio::awaitable<void> sleepLoop(SetupCoordinator::TaskScope scope, int sleeps,
                                           std::shared_ptr<int> returned) {
        for (int i = 0; i < sleeps; ++i) {
            co_await scope.coordinator()->sleepUntilWake(scope);
            if (scope.gone()) co_return;
            ++*returned;
        }
    }
    static asio::awaitable<void> pauseAfter(SetupCoordinator::TaskScope scope,
                                            Gate<std::monostate> gate,
                                            std::shared_ptr<int> returned) {
        try {
            co_await awaitGate(gate);
        } catch (const std::system_error&) {
        }
        if (scope.gone()) co_return;
        co_await scope.coordinator()->pause(scope);
        if (scope.gone()) co_return;
        ++*returned;
    }
};

namespace {

using namespace std::chrono_literals;
using Access = SetupCoordinatorTestAccess;

// A fake of the environment, for what needs the desktop and the service: the owner wait sleeps
// one second on the executor's clock, and each `refreshNow()` waits until the test ends it. Both
// count their calls; the setup memory is kept in fields.
class ScriptedSetupEnvironment final : public SetupEnvironment {
  public:
    int ownerWaits = 0;
    int ownerWaitsEnded = 0;
    std::vector<Gate<std::monostate>> refreshes;
    bool inProgress = false;
    std::optional<SetupStepID> interrupted;
    int interruptedWrites = 0;

    void makeReady() {
        scriptedInputs.service = ServiceRegistration::enabled;
        scriptedInputs.connection = core::ConnectionPhase::ready;
    }
    void endRefresh(std::size_t index) { refreshes.at(index).complete({}); }

    SetupInputs scriptedInputs;

    SetupInputs inputs() override { return scriptedInputs; }
    std::set<SetupStepID> deferredSteps() override { return deferred_; }
    void setDeferredSteps(const std::set<SetupStepID>& steps) override { deferred_ = steps; }
    bool sequenceInProgress() override { return inProgress; }
    void setSequenceInProgress(bool value) override { inProgress = value; }
    std::optional<SetupStepID> interruptedStep() override { return interrupted; }
    void setInterruptedStep(std::optional<SetupStepID> step) override {
        interrupted = step;
        ++interruptedWrites;
    }

    void turnOnService() override {}
    asio::awaitable<bool> switchOn(SetupCapability) override { co_return false; }
    asio::awaitable<bool> requestPermission(SetupStepID) override { co_return false; }
    bool openSystemSettings(SetupPermissionPane) override { return false; }
    asio::awaitable<bool> waitForFocusLoss(std::chrono::nanoseconds) override { co_return false; }
    Published<bool>::Subscription activations(std::function<void()> onActivation) override {
        return activity_.subscribe([onActivation](bool) { onActivation(); });
    }
    asio::awaitable<void> waitForOwner() override {
        ++ownerWaits;
        co_await sleepFor(1s);
        ++ownerWaitsEnded;
    }
    asio::awaitable<bool> restartService() override { co_return false; }
    asio::awaitable<void> refreshIntegrations() override { co_return; }
    void presentPairing() override {}

    asio::awaitable<bool> prepareIdentity() override { co_return false; }
    asio::awaitable<bool> testScreenSharing() override { co_return false; }
    asio::awaitable<bool> prepareStandardFolders() override { co_return false; }
    asio::awaitable<bool> reloadTerminalsFromEarlierHelper() override { co_return false; }
    asio::awaitable<bool> disableForSetup(SetupCapability) override { co_return false; }
    asio::awaitable<void> probeLocalNetwork() override { co_return; }
    asio::awaitable<void> recheckPreparedFolders() override { co_return; }
    asio::awaitable<void> refreshTerminalTools() override { co_return; }
    void openLoginItems() override {}
    std::optional<std::string> takeAccessError() override { return std::nullopt; }
    asio::awaitable<void> refreshStatus() override { co_return; }
    asio::awaitable<void> refreshNow() override {
        Gate<std::monostate> gate;
        refreshes.push_back(gate);
        co_await awaitGate(gate);
    }

  private:
    std::set<SetupStepID> deferred_;
    Published<bool> activity_{false};
};

class SetupCoordinatorTest : public ::testing::Test {
  protected:
    TestExecutor test;
    std::shared_ptr<ScriptedSetupEnvironment> environment =
        std::make_shared<ScriptedSetupEnvironment>();
    std::shared_ptr<SetupCoordinator> coordinator =
        SetupCoordinator::make(test.executor(), environment);
    std::shared_ptr<int> returned = std::make_shared<int>(0);
    std::shared_ptr<bool> endedWithout = std::make_shared<bool>(false);

    void startPausing(int pauses) {
        Access::startPausing(*coordinator, pauses, returned, endedWithout);
        test.runReady();
    }
};

TEST_F(SetupCoordinatorTest, TwoWakesWithOneSleeperResumeItOnceAndLeaveOnePending) {
    Access::startSleeping(*coordinator, 2, returned);
    test.runReady();
    ASSERT_EQ(*returned, 0);

    coordinator->fireWake();
    coordinator->fireWake();
    test.runReady();
    // The first wake resumed the sleeper; the second was kept, and the next sleep spent it.
    EXPECT_EQ(*returned, 2);
    EXPECT_FALSE(Access::wakePending(*coordinator));
}

TEST_F(SetupCoordinatorTest, AWakeWithNobodySleepingIsKeptForTheNextSleep) {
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

    test.advance(999ms);
    EXPECT_EQ(*returned, 0);
    test.advance(1ms);
    EXPECT_EQ(*returned, 1);
    EXPECT_TRUE(environment->refreshes.empty());
    EXPECT_FALSE(Access::wakePending(*coordinator));
}

TEST_F(SetupCoordinatorTest, APauseEndedByAWakeRefreshesFirstAndItsTickerWakesNobody) {
    startPausing(2);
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
    test.advance(999ms);
    EXPECT_EQ(*returned, 1);
    test.advance(1ms);
    EXPECT_EQ(*returned, 2);
    EXPECT_EQ(environment->refreshes.size(), 1u);
}

TEST_F(SetupCoordinatorTest, AnOwnerRequestEndsAPauseWithoutRefresh) {
    struct Case {
        const char* name;
        void (*request)(SetupCoordinator&);
    };
    const Case cases[] = {
        {"click", [](SetupCoordinator& c) { Access::setClick(c, Access::Click::allow); }},
        {"skip", [](SetupCoordinator& c) { Access::setSkip(c); }},
        {"reopen", [](SetupCoordinator& c) { Access::setReopen(c); }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        auto env = std::make_shared<ScriptedSetupEnvironment>();
        auto coord = SetupCoordinator::make(test.executor(), env);
        auto count = std::make_shared<int>(0);
        // Woken before the first pause began, and while the second one waits.
        each.request(*coord);
        coord->fireWake();
        Access::startPausing(*coord, 2, count, endedWithout);
        test.runReady();
        EXPECT_EQ(*count, 1);
        EXPECT_EQ(env->ownerWaits, 1);  // only the second pause ticks
        coord->fireWake();
        test.runReady();
        EXPECT_EQ(*count, 2);
        EXPECT_TRUE(env->refreshes.empty());
    }
}

TEST_F(SetupCoordinatorTest, AWakeBeforeThePauseMakesItRefreshWithoutATick) {
    coordinator->fireWake();
    startPausing(1);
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

    Access::setClick(*coordinator, Access::Click::allow);
    coordinator->fireWake();
    test.runReady();
    EXPECT_EQ(*returned, 1);
    // The refresher was cancelled: ending its refresh now wakes nobody, so the second pause
    // still waits for its tick.
    environment->endRefresh(0);
    test.runReady();
    EXPECT_EQ(*returned, 1);
    EXPECT_FALSE(Access::wakePending(*coordinator));
    test.advance(1s);
    EXPECT_EQ(*returned, 2);
}

TEST_F(SetupCoordinatorTest, StopCancelsTheRunWhichThenPausesWithoutATicker) {
    environment->inProgress = true;
    auto gate = Gate<std::monostate>();
    Access::setPhase(*coordinator, SetupPhase::needsUser(SetupStepID::files));
    EXPECT_EQ(environment->interrupted, SetupStepID::files);
    Access::startPausingAfter(*coordinator, gate, returned);
    test.runReady();
    const std::int64_t before = coordinator->generation();

    coordinator->stop();
    EXPECT_EQ(coordinator->phase().value(), SetupPhase::stopped(SetupStepID::files));
    EXPECT_EQ(coordinator->generation(), before + 1);
    EXPECT_FALSE(Access::hasTask(*coordinator));
    EXPECT_FALSE(environment->inProgress);
    EXPECT_EQ(environment->interrupted, std::nullopt);

    // The cancellation ends the task's wait; the pause after it returns at once, without a tick.
    test.runReady();
    EXPECT_EQ(*returned, 1);
    EXPECT_EQ(environment->ownerWaits, 0);
    EXPECT_TRUE(environment->refreshes.empty());
    EXPECT_EQ(coordinator->phase().value(), SetupPhase::stopped(SetupStepID::files));
}

TEST_F(SetupCoordinatorTest, StopOutsideARunDoesNothing) {
    for (const SetupPhase& phase :
         {SetupPhase::idle(), SetupPhase::finished(), SetupPhase::stopped(SetupStepID::tools)}) {
        Access::setPhase(*coordinator, phase);
        const std::int64_t before = coordinator->generation();
        coordinator->stop();
        EXPECT_EQ(coordinator->phase().value(), phase);
        EXPECT_EQ(coordinator->generation(), before);
        EXPECT_FALSE(Access::wakePending(*coordinator));
    }
}

TEST_F(SetupCoordinatorTest, SettingThePhaseTwiceNotifiesAndStoresOnce) {
    environment->inProgress = true;
    int changes = 0;
    auto subscription = coordinator->phase().subscribe([&](const SetupPhase&) { ++changes; });
    Access::setPhase(*coordinator, SetupPhase::needsUser(SetupStepID::files));
    Access::setPhase(*coordinator, SetupPhase::needsUser(SetupStepID::files));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(environment->interruptedWrites, 1);
    Access::setPhase(*coordinator, SetupPhase::finished());
    EXPECT_EQ(environment->interrupted, SetupStepID::files);  // idle and finished leave it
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
        auto env = std::make_shared<ScriptedSetupEnvironment>();
        if (each.ready) env->makeReady();
        env->inProgress = true;
        auto coord = SetupCoordinator::make(test.executor(), env);
        Access::setPhase(*coord, each.phase);
        if (each.busy) coord->allow(*each.phase.step);
        coord->chooseStep(each.chosen);
        EXPECT_EQ(coord->phase().value(), each.expected);
        // A moved stop point ends the run in the setup memory too.
        const bool moved = each.expected != each.phase;
        EXPECT_EQ(env->inProgress, !moved);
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
        EXPECT_EQ(coord->busyStep().value(),
                  each.woken ? std::optional<SetupStepID>(each.step) : std::nullopt);
    }
}

TEST_F(SetupCoordinatorTest, AClickWhileAStepWorksIsDropped) {
    Access::setPhase(*coordinator, SetupPhase::needsUser(SetupStepID::files));
    coordinator->allow(SetupStepID::files);
    startPausing(1);  // the run takes the click's wake
    ASSERT_FALSE(Access::wakePending(*coordinator));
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
        auto env = std::make_shared<ScriptedSetupEnvironment>();
        auto coord = SetupCoordinator::make(test.executor(), env);
        auto count = std::make_shared<int>(0);
        auto without = std::make_shared<bool>(false);
        Access::startPausing(*coord, 3, count, without);
        test.runReady();
        if (refreshing) {
            coord->fireWake();
            test.runReady();
            ASSERT_EQ(env->refreshes.size(), 1u);
        }
        const std::weak_ptr<SetupCoordinator> weak = coord;
        coord.reset();
        EXPECT_TRUE(weak.expired());
        test.runReady();
        EXPECT_TRUE(*without);
        EXPECT_EQ(*count, 0);
        // The tick was cancelled, and a refresh that ends late wakes nobody.
        test.advance(2s);
        EXPECT_EQ(env->ownerWaitsEnded, 0);
        if (refreshing) env->endRefresh(0);
        test.runReady();
        EXPECT_EQ(env->ownerWaits, 1);
    }
}

}  // namespace
}  // namespace corvane::host
