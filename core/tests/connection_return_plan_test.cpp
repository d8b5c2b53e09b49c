/*
 * Covers what happens when the app comes back to a connection: choosing between doing nothing,
 * probing and rebuilding, refreshing the tunnel once per return, and running one resume per
 * foreground period. The decision is a pure function checked by a table, while the other two parts
 * are asynchronous and run on a manual clock. There the tests start calls, let them reach their
 * first wait, change the state in the middle and then advance time. Scripts, counters and logs are
 * captured by reference, so they must outlive the calls that use them.
 */
#include "corvane/core/connection_return_plan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::core::connection_return_plan_test {
namespace {

using namespace std::chrono_literals;
using namespace ReturnPlan;
using std::chrono::nanoseconds;

// The network flag is optional because a direct route may not know whether it is still on the same
// network, and unknown is treated like the same network: both are probed.
Park direct(std::optional<bool> sameNetwork) {
    return {Route::direct, sameNetwork, false};
}
Park tunnel(bool backOnHostLAN) {
    return {Route::tunnel, std::nullopt, backOnHostLAN};
}

// A parked direct connection 5 s ago, quick resume at 10 minutes, a host idle limit of 60 s.
Inputs parked(Park park) {
    // An idle limit of 60 s gives a lifetime of 55 s, so 5 s is well inside both limits and a row
    // changes only the input it tests.
    return {.park = park,
            .suspended = false,
            .elapsed = 5s,
            .allowanceMinutes = 10,
            .hostIdleSeconds = 60,
            .retainedCredentials = true,
            .primary = false};
}

// Several rows match more than one rule on purpose, so they fix the order of the rules as well as
// their results. Reordering the checks in decide would change which reason is reported.
TEST(ReturnPlanTest, DecidesTheFirstMatchingRow) {
    struct Case {
        const char* name;
        Inputs inputs;
        Action expected;
        const char* text;
    };
    // Takes the inputs by value, so each row edits its own copy and returns it.
    const auto with = [](Inputs inputs, auto change) {
        change(inputs);
        return inputs;
    };
    // A rebuild holds whether the retained context may be used, whether it may prompt, and the
    // reason. The second follows the primary input. With quick resume off, a tunnel back home
    // reports quickResumeOff, not backOnHostLAN, and loses its retained context even though
    // credentials are there. An elapsed time of 55 s is past the park's lifetime but within the 10
    // minutes, so the context stays usable; a negative time counts as expired and gives it up.
    const Case cases[] = {
        {"nothing parked, not suspended",
         with(parked(direct(true)), [](Inputs& i) { i.park.reset(); }), Nothing{},
         "nothing to resume"},
        {"nothing parked, suspended",
         with(parked(direct(true)),
              [](Inputs& i) {
                  i.park.reset();
                  i.suspended = true;
                  i.primary = true;
              }),
         Rebuild{true, true, Reason::notParked},
         "rebuild (not parked; retained context; may prompt)"},
        {"direct, network unknown", parked(direct(std::nullopt)), Probe{300ms},
         "probe within 0.3 seconds"},
        {"direct, same network, suspended does not matter",
         with(parked(direct(true)), [](Inputs& i) { i.suspended = true; }), Probe{300ms},
         "probe within 0.3 seconds"},
        {"direct, network changed", parked(direct(false)),
         Rebuild{true, false, Reason::networkChanged},
         "rebuild (the direct route's network changed; retained context; silent)"},
        {"tunnel back home", parked(tunnel(true)), Rebuild{true, false, Reason::backOnHostLAN},
         "rebuild (back on the computer's network; retained context; silent)"},
        {"tunnel back home without credentials, primary",
         with(parked(tunnel(true)),
              [](Inputs& i) {
                  // Being back home still forces the rebuild, but without credentials it has to
                  // wait for the unlock.
                  i.retainedCredentials = false;
                  i.primary = true;
              }),
         Rebuild{false, true, Reason::backOnHostLAN},
         "rebuild (back on the computer's network; after the unlock; may prompt)"},
        {"tunnel away from home", parked(tunnel(false)), Probe{800ms}, "probe within 0.8 seconds"},
        {"unknown route ignores back home", parked({Route::unknown, false, true}), Probe{800ms},
         "probe within 0.8 seconds"},
        {"quick resume off", with(parked(tunnel(true)), [](Inputs& i) { i.allowanceMinutes = 0; }),
         Rebuild{false, false, Reason::quickResumeOff},
         "rebuild (Quick Resume is off; after the unlock; silent)"},
        {"negative elapsed", with(parked(direct(true)), [](Inputs& i) { i.elapsed = -1ns; }),
         Rebuild{false, false, Reason::parkExpired},
         "rebuild (past the park's lifetime; after the unlock; silent)"},
        {"elapsed equal to the lifetime",
         with(parked(direct(true)), [](Inputs& i) { i.elapsed = 55s; }),
         Rebuild{true, false, Reason::parkExpired},
         "rebuild (past the park's lifetime; retained context; silent)"},
        {"just inside the lifetime",
         with(parked(direct(true)), [](Inputs& i) { i.elapsed = 55s - 1ns; }), Probe{300ms},
         "probe within 0.3 seconds"},
        {"past the allowance and the legacy lifetime",
         with(parked(direct(true)),
              [](Inputs& i) {
                  // Without a host limit the lifetime falls back to 25 s. Two minutes is past that
                  // and past the one-minute allowance, so the retained context is refused as well.
                  i.allowanceMinutes = 1;
                  i.elapsed = 2min;
                  i.hostIdleSeconds.reset();
              }),
         Rebuild{false, false, Reason::parkExpired},
         "rebuild (past the park's lifetime; after the unlock; silent)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Action action = decide(c.inputs);
        EXPECT_EQ(action, c.expected);
        EXPECT_EQ(description(action), c.text);
    }
}

// Every reason must survive the trip to text and back, since a reason whose text has no match
// would be lost. The match is exact: the same words with a lower-case "quick resume" are not
// accepted.
TEST(ReturnPlanTest, ReasonsReadBackFromTheirRawValuesOnly) {
    for (Reason reason : {Reason::notParked, Reason::parkExpired, Reason::networkChanged,
                          Reason::backOnHostLAN, Reason::quickResumeOff}) {
        EXPECT_EQ(reasonFromRawValue(rawValue(reason)), reason);
    }
    EXPECT_EQ(reasonFromRawValue("quick resume is off"), std::nullopt);
    EXPECT_EQ(reasonFromRawValue(""), std::nullopt);
}

// A call's result once the executor is idle, the failure's text, or none while it still runs.
template <typename T>
struct Outcome {
    // Three states are needed: empty while the call runs, the first alternative for a value, the
    // second for an error's text.
    std::optional<std::variant<T, std::string>> got;
};

// Starts a call and returns at once with a place where its result will appear. A call that needs
// no time has already filled it in; one that sleeps fills it in during a later advance.
template <typename T>
std::shared_ptr<Outcome<T>> watch(TestExecutor& test, asio::awaitable<T> call) {
    auto outcome = std::make_shared<Outcome<T>>();
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's frame. Captures would live in the lambda object, which is gone before the call
    // resumes.
    auto body = [](asio::awaitable<T> call,
                   std::shared_ptr<Outcome<T>> outcome) -> asio::awaitable<void> {
        try {
            outcome->got.emplace(co_await std::move(call));
        } catch (const std::exception& error) {
            // Copies the text, because the pointer from what() is not valid once the exception is
            // destroyed.
            outcome->got.emplace(std::string(error.what()));
        }
    };
    // The task handle is dropped, so the shared outcome is what keeps the result reachable from
    // both the running body and the test.
    Task<void>::spawn(test.executor(), body(std::move(call), outcome));
    test.runReady();
    return outcome;
}

using Result = std::variant<bool, std::string>;

// A refresh that takes one second on the manual clock and fails while `failing` is set.
struct RefreshScript {
    int runs = 0;
    bool failing = false;

    // The returned function holds a pointer to this script, so the script must stay in place until
    // the refresh ends. The state goes to the static coroutine as an argument and does not depend
    // on the lambda's lifetime.
    TunnelReturnRefresh::Refresh refresh() {
        return [this]() -> asio::awaitable<void> { return run(this); };
    }
    static asio::awaitable<void> run(RefreshScript* script) {
        // Counted before the sleep, so a test can see that a refresh has started while it is still
        // running.
        ++script->runs;
        co_await sleepFor(1s);
        if (script->failing) throw std::runtime_error("tunnel refresh failed");
    }
};

// A return is due only after a recorded departure, and a tunnel started since then is fresh
// already and clears it. When nothing is due the call gives false without running the script.
TEST(TunnelReturnRefreshTest, RefreshesOnlyAReturnNotYetFresh) {
    TestExecutor test;
    RefreshScript script;
    TunnelReturnRefresh refresh(test.executor());

    refresh.appReturned();  // no departure recorded
    EXPECT_FALSE(refresh.isDue());
    EXPECT_EQ(watch(test, refresh.refreshIfDue(script.refresh()))->got, Result(false));

    refresh.appLeft();
    refresh.appReturned();
    EXPECT_TRUE(refresh.isDue());
    refresh.tunnelStarted();
    EXPECT_FALSE(refresh.isDue());
    EXPECT_EQ(watch(test, refresh.refreshIfDue(script.refresh()))->got, Result(false));
    EXPECT_EQ(script.runs, 0);
}

// The second caller arrives while the refresh sleeps and waits for it. Both finish at 1 s, but
// only the caller that started the refresh gets true, so true can be counted as one refresh done.
TEST(TunnelReturnRefreshTest, ConcurrentCallersShareOneRefresh) {
    TestExecutor test;
    RefreshScript script;
    TunnelReturnRefresh refresh(test.executor());
    refresh.appLeft();
    refresh.appReturned();

    auto first = watch(test, refresh.refreshIfDue(script.refresh()));
    auto second = watch(test, refresh.refreshIfDue(script.refresh()));
    EXPECT_FALSE(first->got);
    EXPECT_FALSE(second->got);
    test.advance(1s);
    EXPECT_EQ(first->got, Result(true));
    EXPECT_EQ(second->got, Result(false));
    EXPECT_EQ(script.runs, 1);
    EXPECT_FALSE(refresh.isDue());
}

// A failed refresh must not clear the due state, or the stale tunnel would be kept. The shared run
// has to be let go as well, so that the retry starts a second run and does not join the failed
// one.
TEST(TunnelReturnRefreshTest, AFailureReachesEveryWaiterAndStaysDue) {
    TestExecutor test;
    RefreshScript script;
    script.failing = true;
    TunnelReturnRefresh refresh(test.executor());
    refresh.appLeft();
    refresh.appReturned();

    auto first = watch(test, refresh.refreshIfDue(script.refresh()));
    auto second = watch(test, refresh.refreshIfDue(script.refresh()));
    test.advance(1s);
    EXPECT_EQ(first->got, Result(std::string("tunnel refresh failed")));
    EXPECT_EQ(second->got, Result(std::string("tunnel refresh failed")));
    EXPECT_TRUE(refresh.isDue());

    script.failing = false;
    auto retry = watch(test, refresh.refreshIfDue(script.refresh()));
    test.advance(1s);
    EXPECT_EQ(retry->got, Result(true));
    EXPECT_EQ(script.runs, 2);
    EXPECT_FALSE(refresh.isDue());
}

// The older refresh runs from 0 to 1 s, the second return comes at 0.5 s, and the newer refresh
// runs from 0.5 to 1.5 s. At 1 s the older one succeeds but covers only the first return, so the
// due state must stay until 1.5 s.
TEST(TunnelReturnRefreshTest, AReturnDuringTheRefreshStaysDue) {
    TestExecutor test;
    RefreshScript script;
    TunnelReturnRefresh refresh(test.executor());
    refresh.appLeft();
    refresh.appReturned();

    auto older = watch(test, refresh.refreshIfDue(script.refresh()));
    test.advance(500ms);
    refresh.appLeft();
    refresh.appReturned();
    // The newer return starts its own refresh instead of joining the older one.
    auto newer = watch(test, refresh.refreshIfDue(script.refresh()));
    EXPECT_EQ(script.runs, 2);
    test.advance(500ms);
    EXPECT_EQ(older->got, Result(true));
    EXPECT_TRUE(refresh.isDue());
    EXPECT_FALSE(newer->got);
    test.advance(500ms);
    EXPECT_EQ(newer->got, Result(true));
    EXPECT_FALSE(refresh.isDue());
}

// Stands for an earlier task that a resume has to wait for, ending normally or with an error.
asio::awaitable<void> waitThen(nanoseconds wait, bool fail) {
    co_await sleepFor(wait);
    if (fail) throw std::runtime_error("earlier task failed");
}

// A second request in the same period gets the pending task back and its own action is dropped;
// the 100 would show up in the count if it ran. Cancelling during the wait also stops the first
// action, so the count stays 0 after the earlier task ends.
TEST(ForegroundResumeCoordinatorTest, OneResumePerForegroundPeriod) {
    TestExecutor test;
    auto coordinator = ForegroundResumeCoordinator::create(test.executor());
    int runs = 0;
    const auto after = Task<void>::spawn(test.executor(), waitThen(1s, false));

    const auto first = coordinator->resume(after, [&] { ++runs; });
    const auto second = coordinator->resume(std::nullopt, [&] { runs += 100; });
    ASSERT_TRUE(first && second);
    second->cancel();  // the same task: cancelling the joined handle cancels the first
    EXPECT_TRUE(first->isCancelled());
    test.advance(1s);
    EXPECT_TRUE(first->isFinished());
    EXPECT_EQ(runs, 0);

    // The finished task is cleared, so a later request in the same period runs again.
    const auto third = coordinator->resume(std::nullopt, [&] { ++runs; });
    test.runReady();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->isFinished());
    EXPECT_EQ(runs, 1);
}

// The resume needs the earlier task to be over, not to have succeeded. Nothing runs at 999 ms, and
// at 1 s the error is swallowed and the action runs.
TEST(ForegroundResumeCoordinatorTest, RunsAfterTheEarlierTaskEvenWhenItFails) {
    TestExecutor test;
    auto coordinator = ForegroundResumeCoordinator::create(test.executor());
    std::vector<std::string> calls;
    const auto after = Task<void>::spawn(test.executor(), waitThen(1s, true));
    coordinator->resume(after, [&] { calls.push_back("resumed"); });
    test.advance(999ms);
    EXPECT_TRUE(calls.empty());
    test.advance(1ms);
    EXPECT_EQ(calls, std::vector<std::string>{"resumed"});
}

// Going to the background cancels the pending resume, and requests made there get no task.
// Returning before the earlier task ends must not revive the old resume, which still finishes but
// without its action.
TEST(ForegroundResumeCoordinatorTest, LeavingTheForegroundDropsTheResume) {
    TestExecutor test;
    auto coordinator = ForegroundResumeCoordinator::create(test.executor());
    int runs = 0;
    const auto after = Task<void>::spawn(test.executor(), waitThen(1s, false));
    const auto task = coordinator->resume(after, [&] { ++runs; });
    ASSERT_TRUE(task);

    coordinator->enterBackground();
    EXPECT_TRUE(task->isCancelled());
    EXPECT_FALSE(coordinator->resume(std::nullopt, [&] { ++runs; }).has_value());
    coordinator->enterForeground();  // a new period: the old resume stays dropped
    test.advance(1s);
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(runs, 0);
}

// The coordinator goes away while its task is still waiting. The task must notice this when it
// wakes, and end without running the action.
TEST(ForegroundResumeCoordinatorTest, AGoneCoordinatorRunsNothing) {
    TestExecutor test;
    auto coordinator = ForegroundResumeCoordinator::create(test.executor());
    int runs = 0;
    const auto after = Task<void>::spawn(test.executor(), waitThen(1s, false));
    const auto task = coordinator->resume(after, [&] { ++runs; });
    coordinator.reset();
    test.advance(1s);
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace corvane::core::connection_return_plan_test
