/*
 * Drives actors, gates, timeouts and sleeps as coroutines in two settings: a real io_context, in
 * places run by several threads, and a TestExecutor whose manual clock moves when a test advances
 * or suspends it. Where the outcome matters, a coroutine is spawned with use_future, so its value
 * or exception comes out in the test body through get(). On the manual clock the tests run the
 * executor first and check that the future is ready before get(), since a blocked test thread
 * could no longer run the work it waits for. The last two tests destroy an io_context around a
 * pending wait or a completion arriving from another thread.
 */
#include "corvane/platform/actor.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/platform/test_executor.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A zero wait only polls, so a test can show that something has not finished yet without blocking
// on it.
template <typename T>
bool isReady(const std::future<T>& future) {
    return future.wait_for(0s) == std::future_status::ready;
}

// Takes the future's result, so it can be called once per future. A returned value or a different
// system_error gives false, while an exception of another type passes through and fails the test
// itself.
template <typename T>
bool failsWithTimeout(std::future<T>& future) {
    try {
        future.get();
    } catch (const std::system_error& error) {
        return isTimeout(error);
    }
    return false;
}

// Keeps a running total; checks that its bodies never overlap and run on its strand.
class Tally final : public Actor {
  public:
    explicit Tally(const asio::any_io_executor& executor) : Actor(executor) {}

    // An awaitable does not start until it is awaited, so creating the body here runs none of it
    // on the caller's thread; onStrand decides where it runs.
    asio::awaitable<int> add(int amount) { return onStrand(addOnStrand(amount)); }

    // Atomic, unlike total_, because these count exactly the cases in which two threads would be
    // in here at once, and the test thread reads them too.
    std::atomic<int> overlaps{0};
    std::atomic<int> offStrand{0};

  private:
    // Reads the total, yields, then writes it back, which leaves a wide gap for a lost update: two
    // overlapping bodies could both read 7 and both write 8. There is no co_await between entering
    // and leaving, so a strand cannot interleave two bodies.
    asio::awaitable<int> addOnStrand(int amount) {
        if (!onOwnStrand()) ++offStrand;
        if (inside_.fetch_add(1) != 0) ++overlaps;
        const int before = total_;
        std::this_thread::yield();
        total_ = before + amount;
        inside_.fetch_sub(1);
        co_return total_;
    }

    std::atomic<int> inside_{0};
    // A plain int: running on the strand is all that protects it.
    int total_ = 0;
};

// Asks a question and waits up to 5 s for the answer.
class Asker final : public Actor {
  public:
    // Public so that a test can move the clock to just before the limit and then exactly onto it.
    static constexpr auto answerLimit = 5s;

    explicit Asker(const asio::any_io_executor& executor) : Actor(executor) {}

    asio::awaitable<std::string> ask(Gate<std::string> answer) {
        return onStrand(askOnStrand(std::move(answer)));
    }

  private:
    // The gate is taken by value, so the coroutine frame holds its own handle for as long as the
    // wait lasts.
    asio::awaitable<std::string> askOnStrand(Gate<std::string> answer) {
        co_return co_await withTimeout(awaitGate(std::move(answer)), answerLimit);
    }
};

// The unreachable co_return is what makes this a coroutine. Without it the exception would leave
// the call itself, before there was an awaitable to carry it.
asio::awaitable<int> failAtOnce() {
    throw std::runtime_error("refused");
    co_return 0;
}

// Which sleeper fired, and the clock's reading then.
using FiredLog = std::vector<std::pair<int, std::chrono::nanoseconds>>;

// The sleeps are taken by value because the coroutine outlives the call that made it. fired and
// clock are references and must outlive the coroutine.
asio::awaitable<void> sleepThenRecord(int which, std::vector<std::chrono::nanoseconds> sleeps,
                                      FiredLog& fired, const Clock& clock, MonotonicTime start) {
    // Each sleep starts when the previous one ends, so {500ms, 1s} is logged at 1500 ms.
    for (auto duration : sleeps)
        co_await sleepFor(duration);
    fired.emplace_back(which, clock.monotonicNow() - start);
}

// Runs one io_context on several threads for the length of a test. The threads start in the
// constructor body, when the context and the work guard already exist. Destruction waits for
// outstanding work, so a coroutine that never finishes would hang it.
class ThreadedContext {
  public:
    explicit ThreadedContext(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { context.run(); });
    }
    ~ThreadedContext() {
        // Must come before the joins: while the guard is held, run() does not return for lack of
        // work, and join() would wait for good.
        work_.reset();
        for (std::thread& thread : threads_)
            thread.join();
    }

    asio::io_context context;

  private:
    // Declared after context because its initialiser uses it. It keeps run() from returning before
    // a test has posted anything.
    asio::executor_work_guard<asio::io_context::executor_type> work_{context.get_executor()};
    std::vector<std::thread> threads_;
};

TEST(Actor, StateIsTouchedOnlyOnItsStrand) {
    ThreadedContext threaded(4);
    Tally tally(threaded.context.get_executor());
    constexpr int calls = 400;
    std::vector<std::future<int>> totals;
    for (int i = 0; i < calls; ++i) {
        totals.push_back(asio::co_spawn(threaded.context, tally.add(1), asio::use_future));
    }
    // Each add returns the running total it produced, so 400 calls must give the 400 different
    // values 1 to 400. A lost update would repeat a value, shrinking the set and leaving the
    // largest below 400.
    std::set<int> seen;
    for (auto& total : totals)
        seen.insert(total.get());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(calls));
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), calls);
    EXPECT_EQ(tally.overlaps, 0);
    EXPECT_EQ(tally.offStrand, 0);
}

TEST(Actor, BlockingCodeGetsResultsAndExceptions) {
    ThreadedContext threaded(2);
    Tally tally(threaded.context.get_executor());
    EXPECT_EQ(runBlocking(threaded.context.get_executor(), tally.add(5)), 5);
    EXPECT_THROW(runBlocking(threaded.context.get_executor(), failAtOnce()), std::runtime_error);

    // A callback on another thread completes a gate that a coroutine awaits.
    Gate<std::string> gate;
    // Nothing orders this coroutine against the thread below, so the gate may be completed before
    // or after the wait begins. Both must deliver the value.
    auto awaited = asio::co_spawn(threaded.context, awaitGate(gate), asio::use_future);
    std::thread([gate] { gate.complete("from a callback"); }).join();
    EXPECT_EQ(awaited.get(), "from a callback");
}

TEST(TestExecutor, ActorTimeoutFollowsTheManualClock) {
    TestExecutor test;
    Asker asker(test.executor());

    Gate<std::string> unanswered;
    auto late = asio::co_spawn(test.executor(), asker.ask(unanswered), asio::use_future);
    // Starts the body first, so that its 5 s limit counts from the clock's present reading.
    test.runReady();
    // At 4999 ms the wait must still be pending; the single millisecond added next reaches the
    // limit exactly.
    test.advance(Asker::answerLimit - 1ms);
    EXPECT_FALSE(isReady(late));
    test.advance(1ms);
    ASSERT_TRUE(isReady(late));
    EXPECT_TRUE(failsWithTimeout(late));

    Gate<std::string> answered;
    auto early = asio::co_spawn(test.executor(), asker.ask(answered), asio::use_future);
    // The answer arrives with 1 ms to spare, so the result has to win over the timeout.
    test.advance(Asker::answerLimit - 1ms);
    answered.complete("yes");
    test.runReady();
    ASSERT_TRUE(isReady(early));
    EXPECT_EQ(early.get(), "yes");
    EXPECT_EQ(test.clock().nextTimer(), std::nullopt);  // the timeout's timer is gone
}

TEST(TestExecutor, CancellingACallerCancelsTheActorBody) {
    TestExecutor test;
    Asker asker(test.executor());
    Gate<std::string> unanswered;
    // The caller gives up after 1 s, long before the actor's own limit.
    auto caller =
        asio::co_spawn(test.executor(), withTimeout(asker.ask(unanswered), 1s), asio::use_future);
    test.advance(1s);
    ASSERT_TRUE(isReady(caller));
    EXPECT_TRUE(failsWithTimeout(caller));
    // The actor's own limit would be due 4 s from now. Finding no timer shows that the
    // cancellation passed through the strand hop and ended the inner wait as well.
    EXPECT_EQ(test.clock().nextTimer(), std::nullopt);
}

TEST(TestExecutor, WithTimeoutPassesResultsAndFailuresThroughAtOnce) {
    TestExecutor test;
    auto failing = asio::co_spawn(test.executor(), withTimeout(failAtOnce(), 5s), asio::use_future);
    // The clock does not move here, so the failure has to get through without waiting for the 5 s
    // limit.
    test.runReady();
    ASSERT_TRUE(isReady(failing));
    EXPECT_THROW(failing.get(), std::runtime_error);

    auto finishing =
        asio::co_spawn(test.executor(), withTimeout(sleepFor(1s), 5s), asio::use_future);
    test.advance(1s);
    ASSERT_TRUE(isReady(finishing));
    EXPECT_NO_THROW(finishing.get());
}

// A cancelled sleepFor throws operation_aborted; a cancelled sleptFor answers false at once, and
// one that ran its time answers true.
TEST(TestExecutor, CancelledSleepsEndEarlyAndOnlySleepForThrows) {
    TestExecutor test;
    // A signal has a single slot, which serves one operation, so each sleep to be cut needs its
    // own.
    asio::cancellation_signal throwing, quiet;
    auto thrown = asio::co_spawn(test.executor(), sleepFor(10s),
                                 asio::bind_cancellation_slot(throwing.slot(), asio::use_future));
    auto cut = asio::co_spawn(test.executor(), sleptFor(10s),
                              asio::bind_cancellation_slot(quiet.slot(), asio::use_future));
    auto whole = asio::co_spawn(test.executor(), sleptFor(1s), asio::use_future);
    // Gets all three sleeps under way, so that the signals interrupt real waits.
    test.runReady();
    // A coroutine started by co_spawn reacts to terminal cancellation by default; weaker types
    // would be filtered out.
    throwing.emit(asio::cancellation_type::terminal);
    quiet.emit(asio::cancellation_type::terminal);
    test.runReady();
    ASSERT_TRUE(isReady(thrown) && isReady(cut));
    try {
        thrown.get();
        ADD_FAILURE() << "a cancelled sleepFor returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_FALSE(cut.get());
    // The sleep without a slot must be untouched by the two signals.
    EXPECT_FALSE(isReady(whole));
    test.advance(1s);
    ASSERT_TRUE(isReady(whole));
    EXPECT_TRUE(whole.get());
}

TEST(TestExecutor, TimersFireInOrderAtTheirDueTimes) {
    TestExecutor test;
    const MonotonicTime start = test.clock().monotonicNow();
    FiredLog fired;
    // An ordinary function rather than a coroutine: it uses its captures during the call and hands
    // everything the coroutine needs on as arguments.
    auto sleeper = [&](int which, std::vector<std::chrono::nanoseconds> sleeps) {
        return sleepThenRecord(which, std::move(sleeps), fired, test.clock(), start);
    };
    asio::co_spawn(test.executor(), sleeper(3, {3s}), asio::detached);
    asio::co_spawn(test.executor(), sleeper(1, {1s}), asio::detached);
    asio::co_spawn(test.executor(), sleeper(2, {2s}), asio::detached);
    asio::co_spawn(test.executor(), sleeper(15, {500ms, 1s}), asio::detached);  // one after another
    test.runReady();
    EXPECT_TRUE(fired.empty());

    test.advance(2500ms);
    // Due order differs from spawn order, and each entry shows its own due time rather than 2500
    // ms, so the clock stops at every timer on the way. Sleeper 15 sets its second sleep at 500
    // ms, in the middle of this advance, and still ends at 1500 ms.
    const FiredLog expected{{1, 1s}, {15, 1500ms}, {2, 2s}};
    EXPECT_EQ(fired, expected);
    test.advance(500ms);
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired.back(), std::make_pair(3, std::chrono::nanoseconds{3s}));
}

TEST(TestExecutor, SuspendEndsBootSleepsButNotMonotonicOnes) {
    TestExecutor test;
    std::vector<std::string> ended;
    // This lambda is a coroutine with a capture, which it reaches through the closure object, so
    // sleeper must live until both coroutines end. The parameters are kept in the coroutine frame.
    auto sleeper = [&ended](std::string name,
                            asio::awaitable<void> sleep) -> asio::awaitable<void> {
        co_await std::move(sleep);
        ended.push_back(std::move(name));
    };
    asio::co_spawn(test.executor(), sleeper("boot", sleepUntil(test.clock().bootNow() + 10s)),
                   asio::detached);
    asio::co_spawn(test.executor(), sleeper("monotonic", sleepFor(10s)), asio::detached);
    test.runReady();
    // Leaves 6 s to run on both sleeps.
    test.advance(4s);
    EXPECT_TRUE(ended.empty());

    test.suspend(1h);  // the boot sleep ends at the wake-up
    EXPECT_EQ(ended, std::vector<std::string>{"boot"});
    // 4 s and 6 s make up the 10 s of monotonic time; the suspended hour counts for nothing here.
    test.advance(6s);
    EXPECT_EQ(ended, (std::vector<std::string>{"boot", "monotonic"}));
}

TEST(Timers, PendingWaitsDoNotOutliveTheirExecutionContext) {
    // The system clock's timer and a gate fire after the context is gone; neither may reach it.
    // The timer runs long enough that a thread descheduled under load still polls before it fires.
    Gate<int> gate;
    std::atomic<bool> resumed{false};
    {
        asio::io_context context;
        // The flag is passed as an argument, not captured, because the lambda object dies at the
        // end of this statement while its coroutine lives on.
        asio::co_spawn(
            context,
            [](std::atomic<bool>* resumed) -> asio::awaitable<void> {
                co_await sleepFor(300ms);
                *resumed = true;
            }(&resumed),
            asio::detached);
        asio::co_spawn(
            context,
            [](Gate<int> gate, std::atomic<bool>* resumed) -> asio::awaitable<void> {
                co_await awaitGate(gate);
                *resumed = true;
            }(gate, &resumed),
            asio::detached);
        // Runs both coroutines up to their waits and returns without blocking, so the context is
        // destroyed with both still pending.
        context.poll();
    }
    // Goes past the 300 ms at which the sleep would have ended.
    std::this_thread::sleep_for(350ms);
    gate.complete(1);
    EXPECT_FALSE(resumed);
}

TEST(Timers, CompletionFromAnotherThreadIsDoneWithTheContextBeforeItGoesAway) {
    // The handler runs, and the context is destroyed, while the completing thread may still be
    // inside its post; the context's shutdown must wait for that post to return.
    for (int round = 0; round < 500; ++round) {
        // Held by pointer so that it can be destroyed at a chosen moment, while the completing
        // thread may still be running.
        auto context = std::make_unique<asio::io_context>();
        Gate<int> gate;
        std::atomic<bool> resumed{false};
        asio::co_spawn(
            *context,
            [](Gate<int> gate, std::atomic<bool>* resumed) -> asio::awaitable<void> {
                co_await awaitGate(gate);
                *resumed = true;
            }(gate, &resumed),
            asio::detached);
        // Parks the coroutine on the gate before the other thread exists, so that the completion
        // has a waiter to resume.
        context->poll();
        std::thread completer([gate]() mutable { gate.complete(1); });
        while (!resumed)
            context->run_one_for(100ms);
        // The join has to come after this. Joining first would guarantee that complete() had
        // returned and remove the overlap under test.
        context.reset();
        completer.join();
    }
}

}  // namespace
}  // namespace corvane
