#include "corvane/platform/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
    const Context background = Context::background();
    EXPECT_FALSE(background.done());
    EXPECT_EQ(background.err(), ContextError::none);
    EXPECT_EQ(background.deadline(), std::nullopt);
    EXPECT_FALSE(background.stopToken().stop_possible());
    EXPECT_FALSE(background.waitFor(10ms));
}

// A thread may still ask for the background context while the process ends. In a process of
// its own, a handler registered before the context first exists runs at exit after the statics
// made since are destroyed; there it still gets a context that never ends.
TEST(ContextDeathTest, TheBackgroundOutlivesTheStaticsDestroyedAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(Context::background().done() ? 2 : 0); });
            (void)Context::background();
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Context, EndsWithTheReasonOfWhatEndedItFirst) {
    ManualClock clock;
    const Context root = Context::background(clock);

    {  // its own deadline
        auto [ctx, cancel] = withTimeout(root, 5s);
        clock.advance(4999ms);
        EXPECT_FALSE(ctx.done());
        clock.advance(1ms);
        EXPECT_EQ(ctx.err(), ContextError::expired);
        cancel();  // too late: the first reason stays
        EXPECT_EQ(ctx.err(), ContextError::expired);
    }
    {  // its cancel
        auto [ctx, cancel] = withTimeout(root, 5s);
        cancel();
        EXPECT_EQ(ctx.err(), ContextError::cancelled);
        clock.advance(10s);
        EXPECT_EQ(ctx.err(), ContextError::cancelled);
    }
    {  // a deadline already passed
        auto [ctx, cancel] = withDeadline(root, clock.monotonicNow() - 1s);
        EXPECT_EQ(ctx.err(), ContextError::expired);
    }
}

TEST(Context, ChildrenEndWithTheirParent) {
    ManualClock clock;
    const Context root = Context::background(clock);

    {  // cancelled parent: children and grandchildren cancelled, whatever their own deadlines
        auto [parent, cancelParent] = withCancel(root);
        auto [child, cancelChild] = withTimeout(parent, 1h);
        auto [grandchild, cancelGrandchild] = withCancel(child);
        cancelParent();
        EXPECT_EQ(child.err(), ContextError::cancelled);
        EXPECT_EQ(grandchild.err(), ContextError::cancelled);
    }
    {  // expired parent: a child without a deadline of its own expires with it
        auto [parent, cancelParent] = withTimeout(root, 2s);
        auto [child, cancelChild] = withCancel(parent);
        EXPECT_EQ(child.deadline(), parent.deadline());
        clock.advance(2s);
        EXPECT_EQ(child.err(), ContextError::expired);
    }
    {  // a child's later deadline gives way to the parent's
        auto [parent, cancelParent] = withTimeout(root, 2s);
        auto [child, cancelChild] = withTimeout(parent, 10s);
        EXPECT_EQ(child.deadline(), parent.deadline());
        clock.advance(2s);
        EXPECT_EQ(child.err(), ContextError::expired);
    }
    {  // a child's earlier deadline ends only the child
        auto [parent, cancelParent] = withTimeout(root, 10s);
        auto [child, cancelChild] = withTimeout(parent, 1s);
        clock.advance(1s);
        EXPECT_EQ(child.err(), ContextError::expired);
        EXPECT_FALSE(parent.done());
        cancelChild();
        EXPECT_FALSE(parent.done());
    }
    {  // a child of a parent that has already ended starts ended
        auto [parent, cancelParent] = withCancel(root);
        cancelParent();
        auto [child, cancelChild] = withTimeout(parent, 1h);
        EXPECT_EQ(child.err(), ContextError::cancelled);
    }
}

TEST(Context, AnEndedContextLetsGoOfItsClock) {
    // However it ended, a context keeps no timer on its clock, and it and the children made from
    // it afterwards work on after the clock is gone (the sanitizer build sees any late use).
    struct Case {
        const char* name;
        std::function<void(ManualClock&, const Canceller&, const Canceller&)> end;
    };
    const std::vector<Case> cases{
        {"its cancel", [](ManualClock&, const Canceller& own, const Canceller&) { own(); }},
        {"its parent's cancel",
         [](ManualClock&, const Canceller&, const Canceller& parent) { parent(); }},
        {"its deadline",
         [](ManualClock& clock, const Canceller&, const Canceller&) { clock.advance(5s); }}};
    for (const Case& c : cases) {
        auto clock = std::make_unique<ManualClock>();
        auto [parent, cancelParent] = withCancel(Context::background(*clock));
        auto [ctx, cancel] = withTimeout(parent, 5s);
        ASSERT_TRUE(clock->nextTimer());
        c.end(*clock, cancel, cancelParent);
        ASSERT_TRUE(ctx.done()) << c.name;
        ASSERT_EQ(clock->nextTimer(), std::nullopt) << c.name << ": a timer outlived the context";
        clock.reset();
        auto [child, cancelChild] = withTimeout(ctx, 1s);
        EXPECT_TRUE(child.done()) << c.name;
        EXPECT_TRUE(ctx.waitFor(1s)) << c.name;
        EXPECT_NE(ctx.err(), ContextError::none) << c.name;
    }
}

TEST(Context, OnDoneRunsOnceWhenItEnds) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<int> calls{0};
    DoneRegistration registered = ctx.onDone([&] { ++calls; });
    int droppedCalls = 0;
    {
        DoneRegistration dropped = ctx.onDone([&] { ++droppedCalls; });
    }
    EXPECT_EQ(calls, 0);
    cancel();
    cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(droppedCalls, 0);

    int lateCalls = 0;
    DoneRegistration late = ctx.onDone([&] { ++lateCalls; });  // already ended: runs at once
    EXPECT_EQ(lateCalls, 1);
}

TEST(Context, WakesBlockedWaitersOnOtherThreads) {
    ManualClock clock;
    auto [ctx, cancel] = withCancel(Context::background(clock));

    std::mutex mutex;
    std::condition_variable_any condition;
    std::atomic<bool> tokenWaiterWoke{false};
    std::thread tokenWaiter([&, ctx = ctx] {
        std::unique_lock lock(mutex);
        condition.wait(lock, ctx.stopToken(), [] { return false; });
        tokenWaiterWoke = ctx.err() == ContextError::cancelled;
    });
    std::atomic<bool> waitReturned{false};
    std::thread waiter([&, ctx = ctx] {
        ctx.wait();
        waitReturned = true;
    });
    // waitFor counts on the context's clock: only the test's advance ends it.
    std::atomic<int> waitForResult{-1};
    std::thread timedWaiter([&, ctx = ctx] { waitForResult = ctx.waitFor(3s) ? 1 : 0; });
    while (!clock.nextTimer())
        std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waitForResult, -1);
    clock.advance(3s);
    timedWaiter.join();
    EXPECT_EQ(waitForResult, 0);

    EXPECT_FALSE(waitReturned);
    cancel();
    tokenWaiter.join();
    waiter.join();
    EXPECT_TRUE(tokenWaiterWoke);
    EXPECT_TRUE(waitReturned);
}

// A wait on a manual clock whose deadline is set while another thread advances the clock past it
// ends with that advance: a timer added as the advance ends is fired by it, or its adder sees the
// clock already there. In each round a timer inside the advance lets the waiter go and then holds
// the advance a little longer than in the round before, so that some rounds add the deadline's
// timer just as the advance ends; a wait that missed its advance would need another one, which
// the round gives only after its safety net.
TEST(Context, AWaitWhoseDeadlineAnAdvancePassesMeanwhileEndsWithIt) {
    ManualClock clock;
    const Context background = Context::background(clock);
    const MonotonicTime start = clock.monotonicNow();
    constexpr int rounds = 20'000;
    std::atomic<int> letGo{0};
    std::atomic<int> ended{0};
    std::thread waiter([&] {
        for (int round = 1; round <= rounds; ++round) {
            // Spins, so as to set the deadline the moment it is let go.
            for (int spin = 1; letGo.load() < round; ++spin)
                if (spin % 4096 == 0) std::this_thread::yield();
            background.waitUntil(start + round * 1s);
            ended.store(round);
        }
    });
    for (int round = 1; round <= rounds; ++round) {
        const ClockTimer inside = clock.callAt(start + round * 1s - 1ms, [&letGo, round] {
            letGo.store(round);
            for (volatile int spin = 0; spin < round % 4096; spin = spin + 1) {
            }
        });
        clock.advance(1s);
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (ended.load() < round && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        if (ended.load() < round) {
            ADD_FAILURE() << "round " << round << ": the wait did not end with its advance";
            // The missed timer fires, and the waits left find their deadlines passed.
            letGo.store(rounds);
            clock.advance(rounds * 1s);
            break;
        }
    }
    waiter.join();
}

TEST(Context, RealDeadlinesExpireOnTimeWithoutAThreadEach) {
    auto threadCount = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    // Make sure the shared timer thread exists before counting.
    withTimeout(Context::background(), 1ms).context.wait();
    const auto threadsBefore = threadCount();

    const auto start = std::chrono::steady_clock::now();
    std::vector<Context> contexts;
    for (int i = 0; i < 200; ++i) {
        contexts.push_back(withTimeout(Context::background(), 50ms + i * 100us).context);
    }
    EXPECT_EQ(threadCount(), threadsBefore);
    for (const Context& ctx : contexts) {
        ctx.wait();
        EXPECT_EQ(ctx.err(), ContextError::expired);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms + 199 * 100us);
}

}  // namespace
}  // namespace corvane
