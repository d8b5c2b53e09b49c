/*
 * Checks two implementations of one clock interface: the system clock, against the machine's own
 * readings and with short real waits, and ManualClock, with exact values. Timers set with callAt
 * follow the monotonic reading, those set with callAtBoot the boot reading, which also counts time
 * spent suspended. System timers fire while the test thread is waiting, so their callbacks share
 * data through a mutex or atomics. Manual timers fire inside advance or suspend, so the results
 * can be read as soon as the call returns.
 */
#include "corvane/platform/clock.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Asks the kernel directly, which gives bootNow() a reference that does not go through the clock
// under test.
std::chrono::nanoseconds rawClock(clockid_t id) {
    timespec now{};
    ::clock_gettime(id, &now);
    return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

TEST(SystemClock, ReadsTheThreeMachineClocks) {
    const Clock& clock = systemClock();
    // Each clock is read before and after the call under test, so its reading must lie between the
    // two and no tolerance is needed.
    const auto wallBefore = std::chrono::system_clock::now();
    const auto monotonicBefore = std::chrono::steady_clock::now();
    const auto bootBefore = rawClock(CLOCK_BOOTTIME);
    const WallTime wall = clock.wallNow();
    const MonotonicTime monotonic = clock.monotonicNow();
    const BootTime boot = clock.bootNow();
    EXPECT_LE(wallBefore, wall);
    EXPECT_LE(wall, std::chrono::system_clock::now());
    EXPECT_LE(monotonicBefore, monotonic);
    EXPECT_LE(monotonic, std::chrono::steady_clock::now());
    EXPECT_LE(bootBefore, boot.time_since_epoch());
    EXPECT_LE(boot.time_since_epoch(), rawClock(CLOCK_BOOTTIME));
}

TEST(SystemClock, CallAtRunsAtItsTimeAndNotWhenCancelled) {
    const Clock& clock = systemClock();
    std::mutex mutex;
    std::condition_variable fired;
    std::vector<int> order;
    MonotonicTime firstRanAt{};
    const MonotonicTime start = clock.monotonicNow();
    // Returns the callback to schedule. which is copied into it, because the parameter is gone by
    // the time the timer fires; the rest refers to locals of the test.
    auto record = [&](int which) {
        return [&, which] {
            std::lock_guard lock(mutex);
            if (order.empty()) firstRanAt = clock.monotonicNow();
            order.push_back(which);
            fired.notify_all();
        };
    };
    // Scheduled with the later one first, so that the order of firing cannot simply be the order
    // of the calls.
    ClockTimer second = clock.callAt(start + 60ms, record(2));
    ClockTimer first = clock.callAt(start + 30ms, record(1));
    ClockTimer cancelled = clock.callAt(start + 40ms, record(3));
    cancelled.cancel();

    std::unique_lock lock(mutex);
    ASSERT_TRUE(fired.wait_for(lock, 10s, [&] { return order.size() == 2; }));
    // Had the cancelled timer fired, its 3 would be due at 40 ms, between the other two.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Only the lower bound is checked: a loaded machine may run a callback late, but it must not
    // run early.
    EXPECT_GE(firstRanAt, start + 30ms);
}

TEST(SystemClock, CancellingWaitsForARunningCallback) {
    const Clock& clock = systemClock();
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    // Due at once, and its sleep leaves 100 ms in which the callback has started but not finished.
    ClockTimer timer = clock.callAt(clock.monotonicNow(), [&] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    // Cancelling before the callback starts could keep it from running at all, and finished would
    // stay false.
    while (!started)
        std::this_thread::yield();
    // A cancel that returned straight away would find finished still false. Waiting is what lets
    // an owner destroy the things its callback refers to.
    timer.cancel();
    EXPECT_TRUE(finished);
}

TEST(ManualClock, ReadingsMoveOnlyWhenTold) {
    ManualClock clock;
    const WallTime wall = clock.wallNow();
    const MonotonicTime monotonic = clock.monotonicNow();
    const BootTime boot = clock.bootNow();
    EXPECT_EQ(wall, ManualClock::defaultWallStart);
    // Real time passes, and the manual reading must not follow it.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(clock.monotonicNow(), monotonic);

    clock.advance(1500ms);
    EXPECT_EQ(clock.wallNow(), wall + 1500ms);
    EXPECT_EQ(clock.monotonicNow(), monotonic + 1500ms);
    EXPECT_EQ(clock.bootNow(), boot + 1500ms);

    clock.suspend(1h);  // the machine sleeps: monotonic time stands still
    EXPECT_EQ(clock.wallNow(), wall + 1500ms + 1h);
    EXPECT_EQ(clock.monotonicNow(), monotonic + 1500ms);
    EXPECT_EQ(clock.bootNow(), boot + 1500ms + 1h);

    clock.setWall(wall - 24h);  // the user sets the date back
    // setWall is absolute, so the earlier 1500 ms and 1 h are gone from the wall reading, while
    // the monotonic one keeps its 1500 ms.
    EXPECT_EQ(clock.wallNow(), wall - 24h);
    EXPECT_EQ(clock.monotonicNow(), monotonic + 1500ms);

    EXPECT_THROW(clock.advance(-1ns), std::invalid_argument);
    EXPECT_THROW(clock.suspend(-1ns), std::invalid_argument);
}

TEST(ManualClock, TimersFireInDueOrderAtTheirDueTime) {
    ManualClock clock;
    const MonotonicTime start = clock.monotonicNow();
    std::vector<std::pair<int, std::chrono::nanoseconds>> fired;  // which, reading when fired
    auto record = [&](int which) {
        return [&, which] { fired.emplace_back(which, clock.monotonicNow() - start); };
    };
    std::vector<ClockTimer> timers;
    timers.push_back(clock.callAt(start + 3s, record(3)));
    timers.push_back(clock.callAt(start + 1s, record(1)));
    timers.push_back(clock.callAt(start + 2s, record(2)));
    timers.push_back(clock.callAt(start + 2s, record(22)));  // same time: scheduling order
    timers.push_back(clock.callAt(start + 1500ms, record(99)));
    timers.back().cancel();
    // A callback that schedules another timer inside the same advance.
    timers.push_back(clock.callAt(start + 500ms, [&] {
        fired.emplace_back(5, clock.monotonicNow() - start);
        // Due at 500 ms + 1700 ms = 2200 ms, which is still inside the 2500 ms advance, so it has
        // to fire in the same call.
        timers.push_back(clock.callAt(clock.monotonicNow() + 1700ms, record(6)));
    }));
    // The earliest timer counts, although it was scheduled last.
    EXPECT_EQ(clock.nextTimer(), start + 500ms);

    clock.advance(2500ms);
    // Each callback sees its own due time, not the end of the advance: the clock steps from timer
    // to timer and only then moves on to 2500 ms.
    const std::vector<std::pair<int, std::chrono::nanoseconds>> expected{
        {5, 500ms}, {1, 1s}, {2, 2s}, {22, 2s}, {6, 2200ms}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock.monotonicNow(), start + 2500ms);
    EXPECT_EQ(clock.nextTimer(), start + 3s);

    clock.advance(500ms);
    EXPECT_EQ(fired.back(), std::make_pair(3, std::chrono::nanoseconds{3s}));
    EXPECT_EQ(clock.nextTimer(), std::nullopt);
}

TEST(SystemClock, CallAtBootRunsAtItsBootReadingAndNotWhenCancelled) {
    const Clock& clock = systemClock();
    std::mutex mutex;
    std::condition_variable fired;
    std::vector<int> order;
    BootTime firstRanAt{};
    const BootTime start = clock.bootNow();
    auto record = [&](int which) {
        return [&, which] {
            std::lock_guard lock(mutex);
            if (order.empty()) firstRanAt = clock.bootNow();
            order.push_back(which);
            fired.notify_all();
        };
    };
    // The same pattern as with callAt, but with due times on the boot clock.
    ClockTimer second = clock.callAtBoot(start + 60ms, record(2));
    ClockTimer first = clock.callAtBoot(start + 30ms, record(1));
    ClockTimer cancelled = clock.callAtBoot(start + 40ms, record(3));
    cancelled.cancel();

    std::unique_lock lock(mutex);
    ASSERT_TRUE(fired.wait_for(lock, 10s, [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GE(firstRanAt, start + 30ms);
}

TEST(ManualClock, BootTimersFireInAdvanceAndSuspendMonotonicOnesOnlyInAdvance) {
    ManualClock clock;
    const MonotonicTime monotonicStart = clock.monotonicNow();
    const BootTime bootStart = clock.bootNow();
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> fired;  // which, boot reading
    // Records the boot reading for both kinds of timer, so suspended time shows up in the entries
    // of monotonic ones too.
    auto record = [&](std::string which) {
        return [&, which] { fired.emplace_back(which, clock.bootNow() - bootStart); };
    };
    std::vector<ClockTimer> timers;
    timers.push_back(clock.callAtBoot(bootStart + 2s, record("boot 2s")));
    timers.push_back(clock.callAt(monotonicStart + 1s, record("monotonic 1s")));
    timers.push_back(clock.callAt(monotonicStart + 3s, record("monotonic 3s")));
    timers.push_back(clock.callAtBoot(bootStart + 1h, record("boot 1h")));
    timers.push_back(clock.callAtBoot(bootStart + 2h, record("boot 2h")));
    EXPECT_EQ(clock.pendingTimers(), 5u);
    EXPECT_EQ(clock.nextBootTimer(), bootStart + 2s);
    // Looks at both kinds: the monotonic timer is 1 s away, the nearest boot timer 2 s.
    EXPECT_EQ(clock.untilNextTimer(), 1s);

    clock.advance(2500ms);  // both kinds, in the order they fall due
    using Fired = std::vector<std::pair<std::string, std::chrono::nanoseconds>>;
    EXPECT_EQ(fired, (Fired{{"monotonic 1s", 1s}, {"boot 2s", 2s}}));

    clock.suspend(1h);  // the sleep passes the one-hour boot timer; the 3 s one waits
    // The boot reading goes from 2.5 s to 1 h 2.5 s. The timer it passes sees exactly 1 h, not the
    // reading at wake-up.
    EXPECT_EQ(fired, (Fired{{"monotonic 1s", 1s}, {"boot 2s", 2s}, {"boot 1h", 1h}}));
    EXPECT_EQ(clock.bootNow(), bootStart + 2500ms + 1h);
    EXPECT_EQ(clock.monotonicNow(), monotonicStart + 2500ms);
    // The monotonic timer has 3 s - 2.5 s left; the remaining boot timer is almost an hour away.
    EXPECT_EQ(clock.untilNextTimer(), 500ms);

    clock.advance(500ms);
    // 3 s awake plus the suspended hour, since the entry holds the boot reading.
    EXPECT_EQ(fired.back(),
              std::make_pair(std::string("monotonic 3s"), std::chrono::nanoseconds{1h + 3s}));
    // Only the two-hour boot timer is left.
    EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST(ManualClock, TimeAfterSaturates) {
    const MonotonicTime now = ManualClock().monotonicNow();
    EXPECT_EQ(timeAfter(now, 5s), now + 5s);
    // A plain addition of so long a duration can overflow the signed count; the result is held at
    // the latest time point instead.
    EXPECT_EQ(timeAfter(now, std::chrono::nanoseconds::max()), MonotonicTime::max());
    const BootTime boot = ManualClock().bootNow();
    EXPECT_EQ(timeAfter(boot, 5s), boot + 5s);
    EXPECT_EQ(timeAfter(boot, std::chrono::nanoseconds::max()), BootTime::max());
}

}  // namespace
}  // namespace corvane
