// A handle of a spawned coroutine: it runs on its executor at once, can be cancelled from any
// thread, and its result (value or exception) can be awaited by any number of callers, before or
// after it ends.
//
//     auto task = Task<int>::spawn(executor, compute());
//     task.cancel();                      // the body's pending co_await ends with
//     operation_aborted int value = co_await task.result(); // rethrows the body's exception
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/sync.hpp"

namespace corvane {

template <typename T>
class Task {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct Outcome {
        std::optional<Stored> value;
        std::exception_ptr error;
    };

    struct State {
        explicit State(asio::any_io_executor taskExecutor) : executor(std::move(taskExecutor)) {}
        asio::any_io_executor executor;
        asio::cancellation_signal signal;  // emitted on the executor only
        std::atomic<bool> cancelled{false};
        Gate<std::shared_ptr<const Outcome>> done;
    };

  public:
    // Starts `body` on `executor`.
    static Task spawn(const asio::any_io_executor& executor, asio::awaitable<T> body) {
        auto state = std::make_shared<State>(executor);
        asio::co_spawn(executor, run(state, std::move(body)),
                       asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
        return Task(std::move(state));
    }

    // Asks the body to stop: its pending and later cancellable waits end with
    // operation_aborted. Nothing happens once it has ended.
    void cancel() const {
        if (state_->cancelled.exchange(true)) return;
        asio::post(state_->executor, [state = state_] {
            if (!state->done.completed()) state->signal.emit(asio::cancellation_type::terminal);
        });
    }
    bool isCancelled() const noexcept { return state_->cancelled.load(); }
    bool isFinished() const { return state_->done.completed(); }

    // The body's value once it ends; rethrows its exception.
    asio::awaitable<T> result() const {
        std::shared_ptr<const Outcome> outcome = co_await awaitGate(state_->done);
        if (outcome->error) std::rethrow_exception(outcome->error);
        if constexpr (!std::is_void_v<T>) co_return *outcome->value;
    }

  private:
    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static asio::awaitable<void> run(std::shared_ptr<State> state, asio::awaitable<T> body) {
        auto outcome = std::make_shared<Outcome>();
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(body);
                outcome->value.emplace();
            } else {
                outcome->value.emplace(co_await std::move(body));
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        state->done.complete(std::move(outcome));
    }

    std::shared_ptr<State> state_;
};

}  // namespace corvane
