/*
 * Runs waits on a `WakeSignal` under a test executor whose clock moves only when the test moves
 * it, and checks when each wait returns. `startWait` spawns the wait and lets it run until it
 * blocks or ends; the test then fires, advances, suspends or cancels and reads the recorded time.
 * A last test covers a set of signals fired together.
 */
#include "corvane/core/wake_signal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

// One wait on the signal, recording when it returned on the manual clock.
struct RecordedWait {
    Task<void> task;
    // Shared by the coroutine, which fills it, and the test, which reads it; it stays empty until
    // the wait has returned.
    std::shared_ptr<std::optional<MonotonicTime>> returnedAt;
};

RecordedWait startWait(TestExecutor& test, WakeSignal& signal,
                       std::optional<std::chrono::nanoseconds> limit) {
    auto returnedAt = std::make_shared<std::optional<MonotonicTime>>();
    // The lambda captures nothing, because it is gone once `startWait` returns while the coroutine
    // may still be suspended. Parameters live in the coroutine's frame, but `signal` and `test`
    // are references and must outlive the task.
    auto body = [](WakeSignal& signal, std::optional<std::chrono::nanoseconds> limit,
                   std::shared_ptr<std::optional<MonotonicTime>> returnedAt,
                   TestExecutor& test) -> asio::awaitable<void> {
        if (limit)
            co_await signal.wait(*limit);
        else
            co_await signal.wait();
        *returnedAt = test.clock().monotonicNow();
    };
    Task<void> task = Task<void>::spawn(test.executor(), body(signal, limit, returnedAt, test));
    // Brings the task to its wait before returning, so a later `fire` meets a waiter. With a fire
    // already pending, the wait is over by now.
    test.runReady();
    return {std::move(task), std::move(returnedAt)};
}

TEST(WakeSignalTest, FiresWhileNobodyWaitsCountAsOne) {
    TestExecutor test;
    WakeSignal signal(test.executor());
    signal.fire();
    signal.fire();
    const MonotonicTime start = test.clock().monotonicNow();
    RecordedWait first = startWait(test, signal, std::nullopt);
    EXPECT_EQ(*first.returnedAt, start);
    RecordedWait second = startWait(test, signal, std::nullopt);
    EXPECT_FALSE(second.returnedAt->has_value());
    signal.fire();
    test.runReady();
    EXPECT_EQ(*second.returnedAt, start);
    // A fire that wakes a waiter is used up by it and not kept for the next wait.
    EXPECT_FALSE(signal.isPending());
}

TEST(WakeSignalTest, ALimitEndsOnlyItsOwnWait) {
    TestExecutor test;
    WakeSignal signal(test.executor());
    const MonotonicTime start = test.clock().monotonicNow();
    RecordedWait zero = startWait(test, signal, 0s);
    // Even a limit of zero goes through the executor's clock; time stands still, so the wait ends
    // at `start`.
    test.advance(0s);
    EXPECT_EQ(*zero.returnedAt, start);

    RecordedWait fired = startWait(test, signal, 10s);
    test.advance(1s);
    signal.fire();
    test.runReady();
    EXPECT_EQ(*fired.returnedAt, start + 1s);

    RecordedWait later = startWait(test, signal, 20s);
    test.advance(10s);  // the fired wait's old limit would fall here
    EXPECT_FALSE(later.returnedAt->has_value());
    test.advance(10s);
    // This wait began at 1 s, so its own 20 s limit falls at 21 s.
    EXPECT_EQ(*later.returnedAt, start + 21s);
}

TEST(WakeSignalTest, ALimitCountsTimeTheMachineSleeps) {
    TestExecutor test;
    WakeSignal signal(test.executor());
    const MonotonicTime start = test.clock().monotonicNow();
    RecordedWait waiting = startWait(test, signal, 10s);
    test.advance(2s);
    test.suspend(1h);  // the limit passes while asleep: the wait ends at the resume
    // The monotonic clock stands still during the suspend. Two of the ten seconds had passed, so
    // the wait returns at 2 s and not at 10 s.
    EXPECT_EQ(*waiting.returnedAt, start + 2s);
    EXPECT_EQ(test.clock().pendingTimers(), 0u);
}

TEST(WakeSignalTest, ASecondWaitResumesTheFirst) {
    TestExecutor test;
    WakeSignal signal(test.executor());
    RecordedWait first = startWait(test, signal, 30s);
    RecordedWait second = startWait(test, signal, 30s);
    // No fire and no limit ended the first wait: a signal holds one waiter, and the newcomer takes
    // its place.
    EXPECT_EQ(*first.returnedAt, test.clock().monotonicNow());
    EXPECT_FALSE(second.returnedAt->has_value());
    EXPECT_TRUE(signal.isWaiting());
}

TEST(WakeSignalTest, CancellationEndsAWaitAndLeavesAPendingFire) {
    TestExecutor test;
    WakeSignal signal(test.executor());
    RecordedWait waiting = startWait(test, signal, std::nullopt);
    waiting.task.cancel();
    test.runReady();
    // The time is recorded after the wait, so a cancelled wait returns normally and does not
    // throw.
    EXPECT_TRUE(waiting.returnedAt->has_value());
    EXPECT_FALSE(signal.isWaiting());

    signal.fire();
    // Cancellation makes the sleep throw. Catching that lets the task go on to a wait it enters
    // already cancelled, and this wait must end without using up the pending fire.
    auto waitInCancelledTask = [](WakeSignal& signal) -> asio::awaitable<void> {
        try {
            co_await sleepFor(1s);
        } catch (const std::system_error&) {
        }
        co_await signal.wait();
    };
    Task<void> late = Task<void>::spawn(test.executor(), waitInCancelledTask(signal));
    late.cancel();
    test.runReady();
    EXPECT_TRUE(late.isFinished());
    EXPECT_TRUE(signal.isPending());
}

TEST(WakeSignalsTest, FiresEverySignalStillInTheSet) {
    TestExecutor test;
    WakeSignals set(test.executor());
    set.fire();  // nothing to fire
    auto kept = set.add();
    auto removed = set.add();
    set.remove(removed);
    set.fire();
    EXPECT_EQ(set.size(), 1U);
    EXPECT_TRUE(kept->isPending());
    EXPECT_FALSE(removed->isPending());
}

}  // namespace
}  // namespace corvane::core
