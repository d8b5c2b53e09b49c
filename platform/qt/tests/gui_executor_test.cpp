/*
 * Checks that work given to a GuiContext runs on the Qt GUI thread, in order, and is dropped when
 * the context goes. Posted work waits in Qt's event queue until deliverQueued() flushes it, so a
 * test decides when it runs. A timer needs two steps: advancing the ManualClock makes it due and
 * queues it, then a flush runs it. A QCoreApplication must already exist.
 */
#include "corvane/qt/gui_executor.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/actor.hpp"

namespace corvane::qt {
namespace {

using namespace std::chrono_literals;

// Delivers what is queued for the GUI thread, as Qt's event loop would.
void deliverQueued() {
    // Without arguments this covers every receiver, but only those living in the calling thread,
    // so it must be called on the GUI thread.
    QCoreApplication::sendPostedEvents();
}

bool onGuiThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

TEST(GuiExecutor, RunsWorkFromAnyThreadOnTheGuiThreadInOrder) {
    ManualClock clock;
    GuiContext gui(clock);
    std::vector<std::string> ran;
    bool allOnGuiThread = true;
    auto record = [&](std::string name) {
        // The name is copied because the parameter is gone once record returns; the captured
        // references outlive the flush.
        return [&, name] {
            ran.push_back(name);
            allOnGuiThread = allOnGuiThread && onGuiThread();
        };
    };
    asio::post(gui.get_executor(), record("gui 1"));
    std::thread other([&] {
        asio::post(gui.get_executor(), record("other 1"));
        asio::post(gui.get_executor(), record("other 2"));
    });
    // Joining before the next post fixes the order: otherwise "gui 2" could be queued ahead of the
    // other thread's work.
    other.join();
    asio::post(gui.get_executor(), record("gui 2"));
    EXPECT_TRUE(ran.empty()) << "queued work never runs inline";
    deliverQueued();
    EXPECT_EQ(ran, (std::vector<std::string>{"gui 1", "other 1", "other 2", "gui 2"}));
    EXPECT_TRUE(allOnGuiThread);
}

TEST(GuiExecutor, TimersFollowTheContextClock) {
    ManualClock clock;
    GuiContext gui(clock);
    std::vector<std::string> ran;
    auto executor = gui.get_executor();
    // Scheduled first but due last, so the expected order shows that due time decides, not
    // scheduling order.
    executor.scheduleAfter(20ms, [&] { ran.push_back("20 ms"); });
    auto cancelFirst = executor.scheduleAfter(10ms, [&] { ran.push_back("cancelled"); });
    auto cancelLate = executor.scheduleAfter(10ms, [&] { ran.push_back("cancelled when due"); });
    executor.scheduleAfter(10ms, [&] {
        ran.push_back(onGuiThread() ? "10 ms on the GUI thread" : "10 ms elsewhere");
    });
    // A coroutine on this executor sleeps on the same clock.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
            co_await sleepFor(15ms);
            ran.push_back("slept 15 ms");
        },
        asio::detached);
    // Starts the coroutine before the clock moves, so its 15 ms sleep counts from the same instant
    // as the timers.
    deliverQueued();
    cancelFirst();

    clock.advance(9ms);
    deliverQueued();
    EXPECT_TRUE(ran.empty());
    clock.advance(1ms);
    // Due, queued for the GUI thread, but cancelled before it ran there.
    cancelLate();
    deliverQueued();
    EXPECT_EQ(ran, (std::vector<std::string>{"10 ms on the GUI thread"}));
    // The total is now 9 + 1 + 5 = 15 ms, which ends the sleep; the next 5 ms reach the 20 ms
    // timer.
    clock.advance(5ms);
    deliverQueued();
    clock.advance(5ms);
    deliverQueued();
    EXPECT_EQ(ran, (std::vector<std::string>{"10 ms on the GUI thread", "slept 15 ms", "20 ms"}));
    cancelFirst();  // after the run: nothing happens
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(GuiExecutor, DestroyingTheContextDropsQueuedWorkAndTimers) {
    ManualClock clock;
    // Each pending closure holds a reference, so the count at the end tells whether they were
    // destroyed, not merely never run.
    auto ran = std::make_shared<int>(0);
    std::function<void()> cancel;
    {
        GuiContext gui(clock);
        asio::post(gui.get_executor(), [ran] { ++*ran; });
        cancel = gui.get_executor().scheduleAfter(1ms, [ran] { ++*ran; });
        // A coroutine asleep on the clock, and one ready to run: their frames unwind through
        // the executor as the context goes.
        for (auto delay : {std::chrono::nanoseconds(2ms), std::chrono::nanoseconds(0)}) {
            asio::co_spawn(
                gui.get_executor(),
                [ran, delay]() -> asio::awaitable<void> {
                    co_await sleepFor(delay);
                    ++*ran;
                },
                asio::detached);
        }
        // The one timer is the 1 ms scheduleAfter; a sleep registers its own only once its
        // coroutine runs, and nothing is flushed here.
        EXPECT_EQ(clock.pendingTimers(), 1u) << "the coroutines have not started";
    }
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // Goes well past the 1 ms and 2 ms delays, so anything left behind would run in the flush.
    clock.advance(1s);
    deliverQueued();
    cancel();  // outliving the context is harmless
    EXPECT_EQ(*ran, 0);
    EXPECT_EQ(ran.use_count(), 1) << "the dropped work was destroyed";
}

TEST(GuiExecutor, WorkDroppedWithTheContextCanStillReadItsClock) {
    ManualClock clock;
    // A model whose last reference is a queued task reads the context's clock as it goes.
    struct ReadsTheClockWhenDestroyed {
        asio::any_io_executor executor;
        MonotonicTime* seen;
        ~ReadsTheClockWhenDestroyed() { *seen = executorClock(executor).monotonicNow(); }
    };
    MonotonicTime seen{};
    clock.advance(5s);
    {
        GuiContext gui(clock);
        auto model = std::make_shared<ReadsTheClockWhenDestroyed>(
            ReadsTheClockWhenDestroyed{gui.get_executor(), &seen});
        // The local model is destroyed before gui, being declared later, which leaves the queued
        // closure with the last reference when the context goes.
        asio::post(gui.get_executor(), [model] {});
    }
    EXPECT_EQ(seen, clock.monotonicNow()) << "the clock was gone before the work it served";
}

}  // namespace
}  // namespace corvane::qt
