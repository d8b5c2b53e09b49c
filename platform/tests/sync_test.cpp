/*
 * Runs Once, WaitGroup, Gate and Signal on real threads and checks what callers see when they
 * race, come late or give up waiting. Waits take a Context, and an ended one shows up as
 * ContextError::expired or, for a Gate, as an empty optional. Where a ManualClock is used, the
 * deadline passes only through advance(), so the short real sleeps merely give the other thread
 * time to start waiting.
 */
#include "corvane/platform/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr int threadCount = 8;

TEST(Once, RunsOnceAndEveryCallerSeesItFinished) {
    Once once;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> sawUnfinished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&] {
            once.call([&] {
                ++runs;
                // Holds the first call open while the other threads arrive: a call() that returned
                // before the function ended would find `finished` still false and be counted in
                // sawUnfinished.
                std::this_thread::sleep_for(30ms);
                finished = true;
            });
            if (!finished) ++sawUnfinished;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawUnfinished, 0);
    EXPECT_TRUE(once.done());
}

TEST(Once, AThrowingFunctionStillCountsAsDone) {
    Once once;
    int runs = 0;
    EXPECT_THROW(once.call([&] {
        ++runs;
        throw std::runtime_error("failed");
    }),
                 std::runtime_error);
    // The throw used up the single run, so this call returns without running its function and
    // `runs` stays at 1.
    once.call([&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

TEST(WaitGroup, WaitReturnsWhenEveryTaskIsDone) {
    WaitGroup group;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    // The whole count goes in before the first thread starts; added piecemeal, it could touch zero
    // early and let wait() return with tasks outstanding.
    group.add(threadCount);
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
            // Counted before done(), so that a returned wait() implies all 8 increments have
            // happened.
            ++finished;
            group.done();
        });
    }
    group.wait();
    EXPECT_EQ(finished, threadCount);
    EXPECT_EQ(group.wait(Context::background()), ContextError::none);
    for (std::thread& thread : threads)
        thread.join();
    // The 8 tasks used up the count of 8, so a ninth done() has nothing to match and must throw.
    EXPECT_THROW(group.done(), std::logic_error);
}

TEST(WaitGroup, ContextEndsTheWait) {
    ManualClock clock;
    WaitGroup group;
    group.add();
    auto [ctx, cancel] = withTimeout(Context::background(clock), 1s);
    auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return group.wait(ctx); });
    std::this_thread::sleep_for(10ms);
    clock.advance(1s);
    EXPECT_EQ(waiting.get(), ContextError::expired);
    // The expired wait left the count at 1; this brings it to zero, so the wait without a context
    // returns too.
    group.done();
    group.wait();
}

TEST(Gate, FirstCompletionWinsAndEveryWaiterGetsIt) {
    Gate<std::string> gate;
    std::vector<std::future<std::optional<std::string>>> waiters;
    for (int i = 0; i < threadCount; ++i) {
        // Each lambda holds its own copy of the gate, and the copies share one completion: a value
        // given through one copy reaches waiters on the others.
        waiters.push_back(
            std::async(std::launch::async, [gate] { return gate.wait(Context::background()); }));
    }
    std::string beforeCallback;
    // Runs during the winning complete(), on that completer's thread; joining the completers makes
    // the string safe to read below.
    gate.onComplete([&](const std::string& value) { beforeCallback = value; });

    std::atomic<int> winners{0};
    std::vector<std::thread> completers;
    for (int i = 0; i < threadCount; ++i) {
        completers.emplace_back([gate, &winners, i] {
            if (gate.complete("value " + std::to_string(i))) ++winners;
        });
    }
    for (std::thread& thread : completers)
        thread.join();
    EXPECT_EQ(winners, 1);
    ASSERT_TRUE(gate.completed());
    const std::optional<std::string> value = gate.wait(Context::background());
    ASSERT_TRUE(value);
    for (auto& waiter : waiters)
        EXPECT_EQ(waiter.get(), value);
    EXPECT_EQ(beforeCallback, *value);
    std::string afterCallback;
    // The gate is already complete, so the callback must run before onComplete() returns: the next
    // line reads its result at once.
    gate.onComplete([&](const std::string& completed) { afterCallback = completed; });
    EXPECT_EQ(afterCallback, *value);
}

TEST(Gate, WaitEndsWithItsContext) {
    Gate<int> gate;
    auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
    EXPECT_EQ(gate.wait(ctx), std::nullopt);
    // A wait that timed out does not complete the gate, so this first value still wins.
    EXPECT_TRUE(gate.complete(1));
    EXPECT_EQ(gate.wait(ctx), 1);  // a completed gate answers even to an ended context
}

TEST(Gate, BridgesACallbackFromAnotherThread) {
    // The waiter drops its gate as soon as it has the value, while the completing thread may
    // still be inside complete().
    for (int round = 0; round < 100; ++round) {
        std::optional<int> value;
        {
            Gate<int> gate;
            // The thread's own copy keeps the gate usable after the block's copy is gone.
            std::thread callback([gate] { gate.complete(42); });
            callback.detach();
            value = gate.wait(Context::background());
        }
        ASSERT_EQ(value, 42);
    }
}

TEST(Signal, NotificationsCoalesceAndWaitConsumes) {
    ManualClock clock;
    Signal signal;
    signal.notify();
    signal.notify();
    signal.notify();
    // Takes the one pending notification that the three calls merged into, which leaves the second
    // wait nothing but its deadline.
    EXPECT_EQ(signal.wait(Context::background()), ContextError::none);
    auto [ctx, cancel] = withTimeout(Context::background(clock), 1s);
    auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return signal.wait(ctx); });
    std::this_thread::sleep_for(10ms);
    clock.advance(1s);
    EXPECT_EQ(waiting.get(), ContextError::expired);
    EXPECT_FALSE(signal.tryConsume());
}

TEST(Signal, WakesAWaiterAndCombinesWithFirstOf) {
    Signal wake;
    Channel<int> work(1);
    auto waiter = std::async(std::launch::async, [&] {
        SignalCase woken(wake);
        ReceiveCase job(work);
        // The index follows the argument order: 0 for the signal, 1 for the channel.
        return firstOf(Context::background(), woken, job).index;
    });
    std::this_thread::sleep_for(10ms);
    wake.notify();
    EXPECT_EQ(waiter.get(), 0u);
    EXPECT_FALSE(wake.tryConsume());                // the waiter consumed it
    EXPECT_EQ(work.trySend(1), ChannelStatus::ok);  // and left the channel alone
}

}  // namespace
}  // namespace corvane
