/*
 * Tests HelperRecovery on a TestExecutor, whose clock moves only when a test advances it, so time
 * limits are checked at exact seconds. Failures reach the recovery in two ways: as reports passed
 * to observe(), where one stretch of failures leads to at most one restart and then to a failed
 * state, and through an explicit retry(), a coroutine that probes and escalates by itself. The
 * fixture hands in callbacks that write to one RecoveryScript, and the tests compare that record
 * with the published state. Restarts and probes run on the executor, so a test calls runReady() or
 * advance() before it counts them.
 */
#include "corvane/host/helper_recovery.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::host {

using namespace std::chrono_literals;
namespace {

using RecoveryKind = HelperRecoveryState::Kind;

// What the recovery was handed, and what it did with it: restarts, registration refreshes and
// probes, each with the manual clock's reading, the probes answering from a script.
struct RecoveryScript {
    // Null until makeRecovery sets it, and null again after "script = {}". The restart and probe
    // coroutines dereference it, so makeRecovery has to run after each such reset and before
    // either of them.
    TestExecutor* test = nullptr;
    std::vector<MonotonicTime> restarts;
    int refreshes = 0;
    bool refreshFails = false;
    std::vector<MonotonicTime> probes;
    int healthyAtProbe = 0;               // 0: never
    std::optional<Gate<bool>> holdProbe;  // the next probe waits for it
    // Holds changes only: subscribing does not report the current value, so the list stays empty
    // until the state first moves.
    std::vector<HelperRecoveryState> states;
};

// A free coroutine that takes the script as a pointer: its frame keeps its own copy of that
// pointer, so it does not depend on the lambda that started it staying alive.
asio::awaitable<bool> scriptedRecoveryRestart(RecoveryScript* script) {
    script->restarts.push_back(script->test->clock().monotonicNow());
    co_return true;
}

asio::awaitable<void> scriptedRegistrationRefresh(RecoveryScript* script) {
    // Counted before the throw, so a refused refresh still shows as one refresh.
    ++script->refreshes;
    if (script->refreshFails) throw std::runtime_error("refused");
    co_return;
}

asio::awaitable<std::optional<std::string>> scriptedProbe(RecoveryScript* script) {
    script->probes.push_back(script->test->clock().monotonicNow());
    if (script->holdProbe) {
        // The gate is copied and the field cleared before the wait, so only this probe is held and
        // a later one passes. The copy shares its completion with the one the test kept, which is
        // how the test lets the probe go.
        Gate<bool> hold = *script->holdProbe;
        script->holdProbe.reset();
        co_await awaitGate(hold);
    }
    // No text means healthy. The probe just recorded is included in the size, so the size is at
    // least 1 and a healthyAtProbe of 0 never matches. With 3, the first two probes give "down 1"
    // and "down 2" and the third is healthy.
    if (static_cast<int>(script->probes.size()) == script->healthyAtProbe) co_return std::nullopt;
    co_return "down " + std::to_string(script->probes.size());
}

class HelperRecoveryTest : public ::testing::Test {
  protected:
    std::shared_ptr<HelperRecovery> makeRecovery(bool enabled) {
        script.test = &test;
        HelperRecovery::Operations operations;
        operations.restart = [this] { return scriptedRecoveryRestart(&script); };
        operations.refreshRegistration = [this] { return scriptedRegistrationRefresh(&script); };
        operations.enabled = enabled;
        auto recovery = HelperRecovery::create(test.executor(), operations);
        subscription = recovery->state().subscribe(
            [this](const HelperRecoveryState& state) { script.states.push_back(state); });
        return recovery;
    }
    Task<void> startRetry(HelperRecovery& recovery) {
        return Task<void>::spawn(test.executor(),
                                 recovery.retry([this] { return scriptedProbe(&script); }));
    }
    // Moves the clock a second at a time until the retry has ended (at most a minute).
    void finish(const Task<void>& retry) {
        // Runs what is ready before the clock moves, so a retry that needs no pause ends with the
        // clock still at its start.
        test.runReady();
        for (int second = 0; second < 60 && !retry.isFinished(); ++second)
            test.advance(1s);
        ASSERT_TRUE(retry.isFinished());
    }
    std::vector<std::chrono::milliseconds> probeOffsets(MonotonicTime start) const {
        std::vector<std::chrono::milliseconds> offsets;
        for (MonotonicTime at : script.probes)
            offsets.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - start));
        return offsets;
    }

    TestExecutor test;
    RecoveryScript script;
    // Declared after script, so it is destroyed before the list its handler appends to.
    Published<HelperRecoveryState>::Subscription subscription;
};

TEST_F(HelperRecoveryTest, OneStretchOfFailuresRestartsOnceAndFailsWithTheLatestText) {
    for (bool enabled : {true, false}) {
        script = {};
        auto recovery = makeRecovery(enabled);
        const MonotonicTime start = test.clock().monotonicNow();
        struct Step {
            int second;
            RecoveryKind whenEnabled;
            RecoveryKind whenDisabled;
        };
        for (const Step& step : {Step{0, RecoveryKind::idle, RecoveryKind::idle},
                                 Step{3, RecoveryKind::idle, RecoveryKind::idle},
                                 Step{6, RecoveryKind::restarting, RecoveryKind::idle},
                                 Step{10, RecoveryKind::restarting, RecoveryKind::idle},
                                 Step{15, RecoveryKind::restarting, RecoveryKind::idle},
                                 Step{21, RecoveryKind::failed, RecoveryKind::failed}}) {
            // Steps are absolute seconds from start, so the clock moves by the difference: from 3
            // to 6 it advances 3 s. It moves before the report, so that the report falls on its
            // own second.
            test.advance(start + std::chrono::seconds(step.second) - test.clock().monotonicNow());
            recovery->observe(true, false, "failed at " + std::to_string(step.second));
            test.runReady();
            EXPECT_EQ(recovery->state().value().kind,
                      enabled ? step.whenEnabled : step.whenDisabled)
                << step.second << " s, enabled " << enabled;
        }
        EXPECT_EQ(recovery->state().value(), HelperRecoveryState::failed("failed at 21"));
        ASSERT_EQ(script.restarts.size(), enabled ? 1u : 0u);
        if (enabled) {
            // The failures at 0 and 3 s were too early; the one at 6 s started the restart. Those
            // at 10 and 15 s added none, and at 21 s the stretch failed. With recovery disabled
            // the same stretch still fails, only without a restart.
            EXPECT_EQ(script.restarts[0], start + 6s);
        }

        // The same text again is no change; another replaces it; no error at all is "unknown".
        const std::size_t heard = script.states.size();
        recovery->observe(true, false, "failed at 21");
        // Checked without runReady(): observe() publishes its state change before it returns.
        EXPECT_EQ(script.states.size(), heard);
        recovery->observe(true, false, std::nullopt);
        EXPECT_EQ(recovery->state().value(),
                  HelperRecoveryState::failed(HelperRecovery::unknownError));

        // An answer ends the stretch: the next one starts from zero and may restart again.
        recovery->observe(true, true, std::nullopt);
        EXPECT_EQ(recovery->state().value().kind, RecoveryKind::idle);
        recovery->observe(true, false, "again");
        // 5 s into the new stretch is enough for a restart, while 3 s was not in the first one.
        test.advance(5s);
        recovery->observe(true, false, "again");
        test.runReady();
        EXPECT_EQ(script.restarts.size(), enabled ? 2u : 0u);
        EXPECT_EQ(recovery->state().value().kind,
                  enabled ? RecoveryKind::restarting : RecoveryKind::idle);
    }
}

TEST_F(HelperRecoveryTest, FailuresWhileTheServiceIsNotEnabledNeverRestartOrFail) {
    auto recovery = makeRecovery(true);
    // Reports at 0, 2 and so on up to 40 s, well past the 21 s at which an enabled service's
    // stretch has failed. The first argument of observe() is what keeps them from counting.
    for (int second = 0; second <= 40; second += 2) {
        recovery->observe(false, false, "off");
        test.advance(2s);
    }
    EXPECT_TRUE(script.restarts.empty());
    EXPECT_EQ(recovery->state().value().kind, RecoveryKind::idle);
    EXPECT_TRUE(script.states.empty());
}

TEST_F(HelperRecoveryTest, AnExplicitRetryThatNeverSucceedsEscalatesInItsFixedOrder) {
    auto recovery = makeRecovery(true);
    const MonotonicTime start = test.clock().monotonicNow();
    auto retry = startRetry(*recovery);
    finish(retry);
    // The first check, five probes after the restart and five after the registration refresh,
    // with a one-second pause between the probes of a stage: 11 probes, 8 pauses.
    using std::chrono::milliseconds;
    // There is no pause between stages, hence the doubled times: the first check and the first
    // probe after the restart both fall at 0 s, the last probe of that stage and the first after
    // the refresh both at 4 s.
    EXPECT_EQ(probeOffsets(start),
              (std::vector<milliseconds>{0ms, 0ms, 1000ms, 2000ms, 3000ms, 4000ms, 4000ms, 5000ms,
                                         6000ms, 7000ms, 8000ms}));
    EXPECT_EQ(script.restarts, std::vector<MonotonicTime>{start});
    EXPECT_EQ(script.refreshes, 1);
    EXPECT_EQ(script.states,
              (std::vector<HelperRecoveryState>{{RecoveryKind::restarting, {}},
                                                {RecoveryKind::refreshingRegistration, {}},
                                                HelperRecoveryState::failed("down 11")}));
}

TEST_F(HelperRecoveryTest, AnExplicitRetryEndsAsItsProbesAndRefreshDecide) {
    struct Case {
        std::string name;
        bool enabled;
        int healthyAtProbe;
        bool refreshFails;
        HelperRecoveryState end;
        std::size_t probes;
        std::size_t restarts;
        int refreshes;
    };
    // The probe numbers follow from the stages: 1 is the first check, 2 to 6 follow the restart, 7
    // to 11 the refresh. Healthy at 3 therefore means one restart and no refresh, healthy at 8
    // means both. A refused refresh stops after probe 6 and reports its own text in place of "down
    // 6".
    for (const Case& item : {
             Case{"healthy at once", true, 1, false, {}, 1, 0, 0},
             Case{"disabled", false, 0, false, HelperRecoveryState::failed("down 1"), 1, 0, 0},
             Case{"healthy after the restart", true, 3, false, {}, 3, 1, 0},
             Case{"healthy after the refresh", true, 8, false, {}, 8, 1, 1},
             Case{"refresh refused", true, 0, true,
                  HelperRecoveryState::failed(HelperRecovery::reregistrationFailure), 6, 1, 1},
         }) {
        script = {};
        script.healthyAtProbe = item.healthyAtProbe;
        script.refreshFails = item.refreshFails;
        auto recovery = makeRecovery(item.enabled);
        const MonotonicTime start = test.clock().monotonicNow();
        auto retry = startRetry(*recovery);
        finish(retry);
        EXPECT_EQ(recovery->state().value(), item.end) << item.name;
        EXPECT_EQ(script.probes.size(), item.probes) << item.name;
        EXPECT_EQ(script.restarts.size(), item.restarts) << item.name;
        EXPECT_EQ(script.refreshes, item.refreshes) << item.name;
        if (!item.enabled) {
            // finish() advances the clock only while the retry is unfinished, so an unmoved clock
            // shows that the retry ended without waiting.
            EXPECT_EQ(test.clock().monotonicNow(), start) << "it paused";
        }
    }
}

TEST_F(HelperRecoveryTest, AResetOrAnObservationDuringARetryOwnsNothingOfIt) {
    // A reset while the retry waits between probes ends it before its next probe.
    auto recovery = makeRecovery(true);
    auto retry = startRetry(*recovery);
    test.runReady();
    ASSERT_EQ(script.probes.size(), 2u);  // the first check and the first after the restart
    recovery->reset();
    // The clock has to move on here to show that the pause, once over, is not followed by a third
    // probe.
    finish(retry);
    EXPECT_EQ(script.probes.size(), 2u);
    EXPECT_EQ(recovery->state().value().kind, RecoveryKind::idle);

    // Failures observed while the retry runs neither restart nor fail, however long they last.
    script = {};
    recovery = makeRecovery(true);
    script.healthyAtProbe = 1;
    script.holdProbe = Gate<bool>();
    // Taken before the retry starts, because the probe clears script.holdProbe once it begins to
    // wait.
    const Gate<bool> release = *script.holdProbe;
    retry = startRetry(*recovery);
    test.runReady();
    recovery->observe(true, false, "down");
    // Longer than the 21 s after which a stretch outside a retry has failed.
    test.advance(25s);
    recovery->observe(true, false, "still down");
    test.runReady();
    EXPECT_TRUE(script.restarts.empty());
    EXPECT_EQ(recovery->state().value().kind, RecoveryKind::idle);
    release.complete(true);
    finish(retry);
    EXPECT_TRUE(script.restarts.empty());
    // The stretch kept its start, so the next failure outside the retry is already late.
    recovery->observe(true, false, "after");
    test.runReady();
    // More than 25 s into the stretch, a single report both starts the stretch's one restart and
    // publishes the failure. The healthy probe of the retry did not end the stretch; only an
    // answer given to observe() does that in these tests.
    EXPECT_EQ(recovery->state().value(), HelperRecoveryState::failed("after"));
    EXPECT_EQ(script.restarts.size(), 1u);
}

}  // namespace
}  // namespace corvane::host
