/*
 * Checks Task handles on a TestExecutor, where sleeps end only when the test advances the time, so
 * hour-long waits cost nothing. Each result is awaited by a coroutine spawned with use_future,
 * which the test reads from outside; the executor must be run before get(), or the future would
 * never become ready.
 */
#include "corvane/platform/task.hpp"

#include <asio/use_future.hpp>
#include <stdexcept>

#include <gtest/gtest.h>

#include "corvane/platform/test_executor.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> taskAfter(std::chrono::seconds wait, int value) {
    co_await sleepFor(wait);
    co_return value;
}

asio::awaitable<void> taskFailing() {
    co_await sleepFor(1s);
    throw std::runtime_error("broken");
}

TEST(TaskHandle, ResultsReachEveryAwaiterBeforeAndAfterTheEnd) {
    TestExecutor test;
    auto task = Task<int>::spawn(test.executor(), taskAfter(5s, 42));
    auto early = asio::co_spawn(test.executor(), task.result(), asio::use_future);
    // One millisecond short of the 5 s sleep: the task and its awaiter must both still be pending.
    test.advance(4999ms);
    EXPECT_FALSE(task.isFinished());
    EXPECT_EQ(early.wait_for(0s), std::future_status::timeout);
    test.advance(1ms);
    EXPECT_TRUE(task.isFinished());
    ASSERT_EQ(early.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(early.get(), 42);
    // Awaits a task that has already ended; runReady() is enough, as no time needs to pass.
    auto late = asio::co_spawn(test.executor(), task.result(), asio::use_future);
    test.runReady();
    EXPECT_EQ(late.get(), 42);
    EXPECT_FALSE(task.isCancelled());
}

TEST(TaskHandle, CancellingEndsTheBodysWaitAndFailuresPassThrough) {
    TestExecutor test;
    auto sleeping = Task<int>::spawn(test.executor(), taskAfter(3600s, 1));
    auto failing = Task<void>::spawn(test.executor(), taskFailing());
    auto cancelled = asio::co_spawn(test.executor(), sleeping.result(), asio::use_future);
    auto failed = asio::co_spawn(test.executor(), failing.result(), asio::use_future);
    // Lets the bodies reach their sleeps, so that cancel() interrupts a wait in progress.
    test.runReady();
    sleeping.cancel();
    EXPECT_TRUE(sleeping.isCancelled());
    test.runReady();  // no time passes
    ASSERT_EQ(cancelled.wait_for(0s), std::future_status::ready);
    // Caught by hand because EXPECT_THROW would check the type but not the error code.
    try {
        cancelled.get();
        ADD_FAILURE() << "a cancelled sleep returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    test.advance(1s);
    EXPECT_THROW(failed.get(), std::runtime_error);
    failing.cancel();  // after the end: nothing happens
    test.runReady();
    EXPECT_TRUE(failing.isFinished());
}

}  // namespace
}  // namespace corvane
