// A thread pool for blocking work. Tasks may block for minutes (a network wait, a child process),
// so a pool sized to the core count would starve: this one starts another thread whenever a task
// arrives and no thread is idle, up to `maxThreads`. Threads idle for `idleTimeout` end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvane {

struct ElasticThreadPoolOptions {
    // Beyond this many threads, tasks wait in a queue for a free one.
    std::size_t maxThreads = 512;
    std::chrono::milliseconds idleTimeout{std::chrono::seconds{30}};
};

class ElasticThreadPool {
  public:
    explicit ElasticThreadPool(ElasticThreadPoolOptions options = {});
    // Shuts down.
    ~ElasticThreadPool();
    ElasticThreadPool(const ElasticThreadPool&) = delete;
    ElasticThreadPool& operator=(const ElasticThreadPool&) = delete;

    // Queues a task; false (and the task is dropped) once shutdown has begun. A task that throws
    // ends the program, as an exception leaving a thread does: use `run` to get it back instead.
    bool submit(std::function<void()> task);

    // Runs `function` on the pool; the future gives its result or exception. Once shutdown has
    // begun the future fails with std::future_errc::broken_promise.
    template <typename Function>
    auto run(Function function) -> std::future<std::invoke_result_t<Function&>> {
        using Result = std::invoke_result_t<Function&>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(function));
        std::future<Result> result = task->get_future();
        submit([task] { (*task)(); });
        return result;
    }

    // Stops taking tasks, lets the threads finish every task already queued, and joins them.
    // Must not be called from a task of this pool.
    void shutdown();

    // Threads now running, busy or idle.
    std::size_t threadCount() const;

  private:
    void work(std::list<std::thread>::iterator self);
    void joinRetired(std::unique_lock<std::mutex>& lock);

    const ElasticThreadPoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable workArrived_;
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> threads_;
    std::vector<std::thread> retired_;  // ended on their own, not yet joined
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace corvane
