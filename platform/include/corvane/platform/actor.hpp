// Actors and timers on Asio coroutines.
//
// An actor is a class whose state is touched only on its own strand. Derive from `Actor` and
// write each public operation as an `asio::awaitable` that runs its body there:
//
//     asio::awaitable<int> Counter::add(int n) { return onStrand(addOnStrand(n)); }
//     asio::awaitable<int> Counter::addOnStrand(int n) { total_ += n; co_return total_; }
//
// The body is a member coroutine (not a capturing lambda, whose captures would die before the
// coroutine runs). Every suspension point in a body is an explicit `co_await`; state read before
// one must be checked again after it.
//
// Timers. Code whose timing tests must control waits with `sleepFor`/`sleepUntil` and bounds
// operations with `withTimeout`, and reads the time from `executorClock(executor)` (for an actor,
// `clock()`); never with `asio::steady_timer` or the system clock directly. These follow the clock
// of the executor's execution context: the system clock for an ordinary `asio::io_context`, the
// `ManualClock` of a `TestExecutor` (test_executor.hpp) in tests, where they fire only when the
// test advances time.
//
// Blocking code reaches coroutines through `runBlocking`; callbacks reach them through a `Gate`
// and `awaitGate`.
//
// g++ 12 destroys twice a temporary that is bound to a reference inside a `co_await` expression
// (for instance a capturing lambda passed to `asio::async_initiate`). Inside coroutines, build such
// objects as named locals first and pass them with std::move.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/sync.hpp"

namespace corvane {

// The clock that timers on `executor` follow: the one set for its execution context, or the
// system clock.
const Clock& executorClock(const asio::any_io_executor& executor);
// Makes timers of every executor of `context` follow `clock`, which must outlive the context.
// Set it before the first timer starts.
void setExecutorClock(asio::execution_context& context, const Clock& clock);

// Completes at `when` on the current executor's clock; cancellation (for instance by
// `withTimeout`) makes it throw std::system_error with asio::error::operation_aborted.
asio::awaitable<void> sleepUntil(MonotonicTime when);
asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration);
// As sleepFor, for a wait that is mostly cut short (a timeout that a reply usually beats): a
// cancellation ends it without an exception, which costs more than the wait. Returns whether
// the whole time passed.
asio::awaitable<bool> sleptFor(std::chrono::nanoseconds duration);
// Completes when the boot reading reaches `when`, counting time the machine spends asleep.
asio::awaitable<void> sleepUntil(BootTime when);

// Thrown by withTimeout when the time ran out: std::system_error with asio::error::timed_out.
std::system_error timeoutError();
bool isTimeout(const std::system_error& error) noexcept;

namespace detail {

// An operation that waits on something outside its executor (a clock timer, a gate). Its
// execution context abandons it when shut down, so that no handler outlives the context.
class ForeignWait {
  public:
    // Destroys the handler without running it.
    virtual void abandon() noexcept = 0;

  protected:
    ~ForeignWait() = default;
};

void trackForeignWait(const asio::any_io_executor& executor, std::weak_ptr<ForeignWait> wait);

// Holds the handler of a one-shot operation until the first of `complete` (from any thread), a
// cancellation through the handler's slot, or the shutdown of its execution context. The handler
// runs on its own executor.
template <typename Handler, typename Value>
class PendingHandler final : public ForeignWait,
                             public std::enable_shared_from_this<PendingHandler<Handler, Value>> {
  public:
    static std::shared_ptr<PendingHandler> start(Handler handler) {
        auto pending = std::make_shared<PendingHandler>(std::move(handler));
        pending->slot_ = asio::get_associated_cancellation_slot(*pending->handler_);
        if (pending->slot_.is_connected()) {
            pending->slot_.assign(
                [weak = std::weak_ptr<PendingHandler>(pending)](asio::cancellation_type) {
                    if (auto self = weak.lock()) {
                        self->finish(asio::error::make_error_code(asio::error::operation_aborted),
                                     Value{});
                    }
                });
        }
        trackForeignWait(pending->work_, pending);
        return pending;
    }

    explicit PendingHandler(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(*handler_),
                             asio::execution::outstanding_work.tracked)) {}

    void complete(Value value) { finish({}, std::move(value)); }

    // Called while the execution context shuts down. Taking the lock waits for a completion that
    // is posting on another thread: the post still uses the context after its handler has run.
    void abandon() noexcept override {
        {
            std::lock_guard lock(posting_);
            if (finished_) return;
            finished_ = true;
        }
        timer.cancel();  // unlocked: it waits for a running timer callback, which may be finishing
        work_ = {};
        handler_.reset();
    }

    // Cancelled together with the operation (for sleeps).
    ClockTimer timer;

  private:
    void finish(std::error_code error, Value value) {
        {
            std::lock_guard lock(posting_);
            if (finished_) return;
            finished_ = true;
            asio::post(work_, [self = this->shared_from_this(), error,
                               value = std::move(value)]() mutable {
                self->slot_.clear();
                asio::any_io_executor work = std::move(self->work_);
                Handler handler = std::move(*self->handler_);
                self->handler_.reset();
                std::move(handler)(error, std::move(value));
            });
        }
        if (error) timer.cancel();
    }

    std::optional<Handler> handler_;
    asio::any_io_executor work_;
    asio::cancellation_slot slot_;
    std::mutex posting_;  // held while deciding how the operation ends and posting its handler
    bool finished_ = false;
};

// Runs `body` and keeps its value in `result`. The operations below that take an awaitable of any
// type run it through this as an awaitable<void>, so that the machinery that spawns and awaits it
// (a strand hop, a blocking wait, a timeout race) is compiled once rather than once per type.
template <typename T>
asio::awaitable<void> storeResult(asio::awaitable<T> body,
                                  std::shared_ptr<std::optional<T>> result) {
    result->emplace(co_await std::move(body));
}

}  // namespace detail

// Runs `operation`, cancelling it when `timeout` passes first on the executor's clock, and then
// throws std::system_error with asio::error::timed_out. Its own result or exception passes through
// as soon as it ends. The operation must end when cancelled (Asio operations, sleeps and awaitGate
// do); withTimeout waits for that.
asio::awaitable<void> withTimeout(asio::awaitable<void> operation,
                                  std::chrono::nanoseconds timeout);
template <typename T>
asio::awaitable<T> withTimeout(asio::awaitable<T> operation, std::chrono::nanoseconds timeout) {
    auto result = std::make_shared<std::optional<T>>();
    co_await withTimeout(detail::storeResult(std::move(operation), result), timeout);
    co_return std::move(**result);
}

// Runs `operation` on `executor` and blocks until it ends; returns its result or rethrows its
// exception. Must not be called on a thread that runs `executor`, which would deadlock.
void runBlocking(const asio::any_io_executor& executor, asio::awaitable<void> operation);
template <typename T>
T runBlocking(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    auto result = std::make_shared<std::optional<T>>();
    runBlocking(executor, detail::storeResult(std::move(operation), result));
    return std::move(**result);
}

// Waits for the gate's value. Cancellation makes it throw std::system_error with
// asio::error::operation_aborted; the gate then keeps a small callback until it completes or is
// destroyed.
template <typename T>
asio::awaitable<T> awaitGate(Gate<T> gate) {
    auto initiation = [gate](auto handler) {
        using Pending = detail::PendingHandler<decltype(handler), std::optional<T>>;
        auto pending = Pending::start(std::move(handler));
        gate.onComplete([pending](const T& completed) { pending->complete(completed); });
    };
    std::optional<T> value = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                           void(std::error_code, std::optional<T>)>(
        std::move(initiation), asio::use_awaitable);
    co_return std::move(*value);
}

// Base of an actor: its strand, and the clock its timers follow.
class Actor {
  public:
    using Strand = asio::strand<asio::any_io_executor>;

  protected:
    explicit Actor(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}
    ~Actor() = default;
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    const Strand& strand() const noexcept { return strand_; }
    const Clock& clock() const { return executorClock(strand_); }
    bool onOwnStrand() const noexcept { return strand_.running_in_this_thread(); }

    // Runs `body` on the strand and resumes the caller on its own executor. Cancelling the caller
    // cancels the body, delivered on the strand. The actor must outlive the body.
    asio::awaitable<void> onStrand(asio::awaitable<void> body) const;
    template <typename T>
    asio::awaitable<T> onStrand(asio::awaitable<T> body) const {
        auto result = std::make_shared<std::optional<T>>();
        co_await onStrand(detail::storeResult(std::move(body), result));
        co_return std::move(**result);
    }

  private:
    Strand strand_;
};

}  // namespace corvane
