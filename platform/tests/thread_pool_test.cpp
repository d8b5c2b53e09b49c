#include "corvane/platform/thread_pool.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "corvane/platform/blocking.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that should end promptly; only there so a fault fails instead of hanging.
constexpr auto poolSanityBound = 30s;

// Tasks that block until `expected` of them are running at the same time.
class Rendezvous {
  public:
    explicit Rendezvous(int expected) : expected_(expected) {}

    // True when all arrived within the sanity bound.
    bool arriveAndWait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        peak_ = std::max(peak_, arrived_);
        allArrived_.notify_all();
        return allArrived_.wait_for(lock, poolSanityBound,
                                    [this] { return arrived_ >= expected_; });
    }
    int peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

  private:
    const int expected_;
    std::mutex mutex_;
    std::condition_variable allArrived_;
    int arrived_ = 0;
    int peak_ = 0;
};

TEST(ElasticThreadPool, GrowsUntilEveryBlockedTaskRuns) {
    constexpr int tasks = 64;  // far more than the cores of the machine
    ElasticThreadPool pool;
    Rendezvous rendezvous(tasks);
    std::vector<std::future<bool>> results;
    for (int i = 0; i < tasks; ++i) {
        results.push_back(pool.run([&] { return rendezvous.arriveAndWait(); }));
    }
    for (auto& result : results)
        EXPECT_TRUE(result.get());
    EXPECT_GE(pool.threadCount(), static_cast<std::size_t>(tasks));
}

TEST(ElasticThreadPool, QueuesBeyondItsLimit) {
    ElasticThreadPool pool({.maxThreads = 3});
    // The first three tasks can only return once all three run at the same time; the others
    // find the rendezvous complete. None may run beside three others.
    Rendezvous rendezvous(3);
    std::mutex mutex;
    int running = 0;
    int peak = 0;
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 12; ++i) {
        results.push_back(pool.run([&] {
            {
                std::lock_guard lock(mutex);
                peak = std::max(peak, ++running);
            }
            const bool met = rendezvous.arriveAndWait();
            std::lock_guard lock(mutex);
            --running;
            return met;
        }));
    }
    for (auto& result : results)
        EXPECT_TRUE(result.get());
    EXPECT_EQ(peak, 3);
    EXPECT_LE(pool.threadCount(), 3u);
}

TEST(ElasticThreadPool, RunReturnsResultsAndExceptions) {
    ElasticThreadPool pool;
    EXPECT_EQ(pool.run([] { return 6 * 7; }).get(), 42);
    auto failing = pool.run([]() -> int { throw std::runtime_error("task failed"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ElasticThreadPool, IdleThreadsRetire) {
    ElasticThreadPool pool({.idleTimeout = 20ms});
    Rendezvous rendezvous(4);
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(pool.run([&] { return rendezvous.arriveAndWait(); }));
    for (auto& result : results)
        ASSERT_TRUE(result.get());
    const auto giveUp = std::chrono::steady_clock::now() + poolSanityBound;
    while (pool.threadCount() > 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(pool.threadCount(), 0u);
    // It grows again when work returns.
    EXPECT_EQ(pool.run([] { return 1; }).get(), 1);
}

TEST(ElasticThreadPool, ShutdownRunsQueuedTasksThenRefusesNewOnes) {
    ElasticThreadPool pool({.maxThreads = 1});
    std::atomic<int> ran{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(pool.submit([released, &ran] {
        released.wait();
        ++ran;
    }));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool.submit([&ran] { ++ran; }));  // queued
    std::thread shutdown([&] { pool.shutdown(); });
    std::this_thread::sleep_for(10ms);
    release.set_value();
    shutdown.join();
    EXPECT_EQ(ran, 6);
    EXPECT_EQ(pool.threadCount(), 0u);
    EXPECT_FALSE(pool.submit([] {}));
    auto refused = pool.run([] { return 1; });
    try {
        refused.get();
        ADD_FAILURE() << "a task ran after shutdown";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}

// A call awaited on the pool lets go of what it captured before its caller resumes, whether it
// returned or threw: the caller may then destroy what the captures refer to. Here a capture takes
// 50 ms to go, so that a caller resumed first sees it still there.
TEST(AwaitOnPool, LetsGoOfTheCallBeforeItsCallerResumes) {
    struct Held {
        explicit Held(std::atomic<bool>& flag) : released(flag) {}
        std::atomic<bool>& released;
        ~Held() {
            std::this_thread::sleep_for(50ms);
            released = true;
        }
    };
    for (const bool throws : {false, true}) {
        ElasticThreadPool pool;
        asio::io_context io;
        std::atomic<bool> released = false;
        bool releasedAtResume = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto held = std::make_shared<Held>(released);
                try {
                    (void)co_await awaitOnPool<int>(pool, [held = std::move(held), throws] {
                        if (throws) throw std::runtime_error("the call failed");
                        return 7;
                    });
                } catch (const std::runtime_error&) {
                }
                releasedAtResume = released;
            },
            asio::detached);
        io.run();
        EXPECT_TRUE(releasedAtResume) << (throws ? "threw" : "returned");
    }
}

}  // namespace
}  // namespace corvane
