#include "corvane/termloom/executor_scheduler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>

#include "corvane/platform/actor.hpp"

namespace corvane::termloom {

std::function<void()> ExecutorScheduler::scheduleAfter(std::chrono::nanoseconds delay,
                                                       std::function<void()> task) {
    // The task and its cancel flag are touched only on the owner's executor.
    auto cancelled = std::make_shared<bool>(false);
    asio::co_spawn(
        executor_,
        [delay, cancelled, task = std::move(task)]() -> asio::awaitable<void> {
            co_await sleepFor(delay);
            if (!*cancelled) task();
        },
        asio::detached);
    return [cancelled] { *cancelled = true; };
}

}  // namespace corvane::termloom
