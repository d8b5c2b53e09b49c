// Small synchronisation tools for blocking code: `Once`, `WaitGroup`, the once-only completion
// gate `Gate<T>`, and the coalescing wake-up `Signal`. All are thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/context.hpp"

namespace corvane {

// Runs a function at most once. Callers that arrive while it runs wait until it has returned.
// If it throws, the exception reaches the caller that ran it and the Once still counts as done:
// the function never runs twice. Calling `call` from inside the function deadlocks.
class Once {
  public:
    template <typename Function>
    void call(Function&& function) {
        if (done_.load(std::memory_order_acquire)) return;
        std::lock_guard lock(mutex_);
        if (done_.load(std::memory_order_relaxed)) return;
        struct MarkDone {
            std::atomic<bool>& done;
            ~MarkDone() { done.store(true, std::memory_order_release); }
        } markDone{done_};
        std::forward<Function>(function)();
    }

    bool done() const noexcept { return done_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    std::atomic<bool> done_{false};
};

// Waits for a group of tasks: `add` before starting each, `done` when each finishes.
class WaitGroup {
  public:
    void add(std::size_t count = 1);
    // Throws std::logic_error when called more often than `add` counted.
    void done();
    // Blocks until the count is zero.
    void wait();
    // Blocks until the count is zero (then none) or ctx ends (then its error).
    ContextError wait(const Context& ctx);

  private:
    std::mutex mutex_;
    std::condition_variable_any zero_;
    std::size_t count_ = 0;
};

// Completes once with a value; waiters and callbacks all see that value. It bridges a callback
// into blocking code (`wait`) or into a coroutine (`awaitGate` in actor.hpp). A Gate is a shared
// handle: copies refer to the same gate, so a callback can hold its own copy, and a waiter may
// drop its copy as soon as `wait` returns.
template <typename T>
class Gate {
  public:
    Gate() : state_(std::make_shared<State>()) {}

    // Handles are equal when they refer to the same gate.
    friend bool operator==(const Gate& a, const Gate& b) { return a.state_ == b.state_; }

    // True only for the first call; later values are dropped.
    bool complete(T value) const {
        const std::shared_ptr<State> state = state_;  // lives on while waiters drop their copies
        std::vector<std::function<void(const T&)>> callbacks;
        {
            std::lock_guard lock(state->mutex);
            if (state->value) return false;
            state->value.emplace(std::move(value));
            callbacks.swap(state->callbacks);
        }
        state->completed.notify_all();
        for (auto& callback : callbacks)
            callback(*state->value);  // the value no longer changes
        return true;
    }

    bool completed() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }

    // The value, once completed; nullopt when ctx ends first.
    std::optional<T> wait(const Context& ctx) const {
        std::unique_lock lock(state_->mutex);
        state_->completed.wait(lock, ctx.stopToken(), [this] { return state_->value.has_value(); });
        return state_->value;
    }

    // Runs `callback` with the value once completed, on the completing thread (at once, on this
    // thread, if already completed). Callbacks must be short; they stay stored until completion.
    void onComplete(std::function<void(const T&)> callback) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->value) {
                state_->callbacks.push_back(std::move(callback));
                return;
            }
        }
        callback(*state_->value);
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable_any completed;
        std::optional<T> value;
        std::vector<std::function<void(const T&)>> callbacks;
    };
    std::shared_ptr<State> state_;
};

// A wake-up that coalesces: `notify` never blocks and leaves at most one notification pending;
// `wait` consumes it. Waits combine with channel operations through `SignalCase`.
class Signal {
  public:
    void notify();
    // None once a notification was consumed, or ctx's error when it ended first.
    ContextError wait(const Context& ctx);
    // Consumes a pending notification without waiting; false when there was none.
    bool tryConsume();

  private:
    friend class SignalCase;
    Channel<std::monostate> pending_{1};
};

// Consumes a notification of a Signal, as a case of firstOf.
class SignalCase final : public detail::SelectCase {
  public:
    explicit SignalCase(Signal& signal) : receive_(signal.pending_) {}

    std::mutex* lock() noexcept override { return receive_.lock(); }
    bool completeNow() override { return receive_.completeNow(); }
    void park(detail::Waiter& waiter, std::size_t index) override { receive_.park(waiter, index); }
    void unpark() noexcept override { receive_.unpark(); }

  private:
    ReceiveCase<std::monostate> receive_;
};

}  // namespace corvane
