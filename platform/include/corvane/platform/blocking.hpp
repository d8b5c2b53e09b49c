// Blocking calls from coroutines: the call runs on a thread pool while the coroutine waits without
// holding its strand, and resumes on its own executor with the call's result or exception.
#pragma once

#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/thread_pool.hpp"

namespace corvane {
namespace detail {

template <typename Result, typename Stored>
std::function<void()> poolTask(std::function<Result()> function,
                               std::shared_ptr<std::optional<Stored>> result,
                               Gate<std::exception_ptr> finished) {
    return [function = std::move(function), result = std::move(result), finished]() mutable {
        std::exception_ptr failure;
        {
            // The call and what it captured are let go before the caller resumes: once it has
            // the result, the caller may destroy what a capture refers to (the io_context a
            // capture's strand runs on, say).
            const std::function<Result()> call = std::move(function);
            try {
                if constexpr (std::is_void_v<Result>) {
                    call();
                    result->emplace(true);
                } else {
                    result->emplace(call());
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        finished.complete(failure);
    };
}

}  // namespace detail

// Runs `function` on `pool` and awaits it. Throws std::runtime_error when the pool no longer takes
// tasks. Cancelling the caller leaves the call running to its end; its result is then dropped.
// The function is held as a std::function so that no coroutine frame holds a type local to one
// source file.
template <typename Result>
asio::awaitable<Result> awaitOnPool(ElasticThreadPool& pool, std::function<Result()> function) {
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    auto result = std::make_shared<std::optional<Stored>>();
    Gate<std::exception_ptr> finished;
    if (!pool.submit(detail::poolTask<Result>(std::move(function), result, finished)))
        throw std::runtime_error("the thread pool has shut down");
    const std::exception_ptr failure = co_await awaitGate(finished);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) co_return std::move(**result);
}

}  // namespace corvane
