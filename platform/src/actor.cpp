/*
 * Each execution context owns a service that says which clock its coroutines wait by, the system
 * clock until another is set. Sleeps and timeouts find that clock through the running coroutine's
 * executor, turn a duration into an absolute due time and give the clock a callback that completes
 * the suspended coroutine. The same service holds weak references to the waits handed to it and
 * abandons the live ones at shutdown. Running a body on an actor's strand also carries the
 * caller's cancellation over to that strand.
 */
#include "corvane/platform/actor.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution/context.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <mutex>
#include <vector>

namespace corvane {

namespace {

// Per execution context: the clock its timers follow (the system clock unless a test set
// another), and the waits on timers and gates to abandon when the context shuts down.
class ClockService final : public asio::execution_context::service {
  public:
    using key_type = ClockService;
    static inline asio::execution_context::id id;

    explicit ClockService(asio::execution_context& context) : service(context) {}

    const Clock& clock() const noexcept { return *clock_.load(); }
    // Only the pointer is stored, so the clock must outlive its use here. Timers scheduled before
    // the change stay with the clock that took them.
    void setClock(const Clock& clock) noexcept { clock_.store(&clock); }

    void track(std::weak_ptr<detail::ForeignWait> wait) {
        std::lock_guard lock(mutex_);
        // Expired entries are swept out only when the list reaches the threshold, which then
        // becomes twice the survivors but at least 64: 50 live waits out of 64 set it to 100, 10
        // leave it at 64. The cost of a sweep is thus spread over many calls.
        if (waits_.size() >= pruneAt_) {
            std::erase_if(waits_, [](const auto& tracked) { return tracked.expired(); });
            pruneAt_ = std::max(minimumPruneAt, 2 * waits_.size());
        }
        waits_.push_back(std::move(wait));
    }

  private:
    static constexpr std::size_t minimumPruneAt = 64;

    void shutdown() override {
        // The list is taken out under the mutex and walked without it, so that nothing abandon()
        // leads to can deadlock by calling track().
        std::vector<std::weak_ptr<detail::ForeignWait>> waits;
        {
            std::lock_guard lock(mutex_);
            waits.swap(waits_);
        }
        for (const auto& tracked : waits) {
            if (auto wait = tracked.lock()) wait->abandon();
        }
    }

    std::atomic<const Clock*> clock_{&systemClock()};
    std::mutex mutex_;
    std::vector<std::weak_ptr<detail::ForeignWait>> waits_;
    std::size_t pruneAt_ = minimumPruneAt;
};

}  // namespace

const Clock& executorClock(const asio::any_io_executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    return asio::use_service<ClockService>(context).clock();
}

void setExecutorClock(asio::execution_context& context, const Clock& clock) {
    asio::use_service<ClockService>(context).setClock(clock);
}

void detail::trackForeignWait(const asio::any_io_executor& executor,
                              std::weak_ptr<ForeignWait> wait) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    asio::use_service<ClockService>(context).track(std::move(wait));
}

namespace {

// Completes with the wait's error: none when `when` came, operation_aborted when cancelled.
template <typename Time>
asio::awaitable<std::error_code> sleepUntilReading(Time when) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Clock& clock = executorClock(executor);
    auto initiation = [&clock, when](auto handler) {
        using Pending = detail::PendingHandler<decltype(handler), std::monostate>;
        auto pending = Pending::start(std::move(handler));
        auto fire = [pending] { pending->complete({}); };
        if constexpr (std::is_same_v<Time, BootTime>)
            pending->timer = clock.callAtBoot(when, std::move(fire));
        else
            pending->timer = clock.callAt(when, std::move(fire));
    };
    std::error_code error;
    // Redirecting the error makes a cancelled wait return a code instead of throwing, so each
    // caller chooses: sleepUntil() throws it, sleptFor() turns it into false.
    auto token = asio::redirect_error(asio::use_awaitable, error);
    co_await asio::async_initiate<decltype(token), void(std::error_code, std::monostate)>(
        std::move(initiation), token);
    co_return error;
}

}  // namespace

asio::awaitable<void> sleepUntil(MonotonicTime when) {
    if (const std::error_code error = co_await sleepUntilReading(when))
        throw std::system_error(error);
}

asio::awaitable<void> sleepUntil(BootTime when) {
    if (const std::error_code error = co_await sleepUntilReading(when))
        throw std::system_error(error);
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // timeAfter() caps the due time at the clock's maximum, so a huge duration cannot overflow
    // into the past.
    co_await sleepUntil(timeAfter(executorClock(executor).monotonicNow(), duration));
}

asio::awaitable<bool> sleptFor(std::chrono::nanoseconds duration) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return !co_await sleepUntilReading(
        timeAfter(executorClock(executor).monotonicNow(), duration));
}

std::system_error timeoutError() {
    return std::system_error(asio::error::make_error_code(asio::error::timed_out));
}

// Compares the code alone, so a timed_out error raised by a socket operation counts as well as one
// from timeoutError().
bool isTimeout(const std::system_error& error) noexcept {
    return error.code() == asio::error::make_error_code(asio::error::timed_out);
}

asio::awaitable<void> withTimeout(asio::awaitable<void> operation,
                                  std::chrono::nanoseconds timeout) {
    namespace ex = asio::experimental;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The deadline is fixed before either side is spawned, so the time the operation takes to
    // start counts against it.
    const MonotonicTime deadline = timeAfter(executorClock(executor).monotonicNow(), timeout);
    auto group =
        ex::make_parallel_group(asio::co_spawn(executor, std::move(operation), ex::deferred),
                                asio::co_spawn(executor, sleepUntil(deadline), ex::deferred));
    // wait_for_one cancels the other side once one finishes, but the group completes only when
    // both have ended: an operation slow to react to cancellation delays the return beyond the
    // deadline.
    auto [order, error, timerError] =
        co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)timerError;
    // order[0] is the index of the side that finished first, 0 for the operation and 1 for the
    // timer. When the timer was first, the operation's own outcome is dropped.
    if (order[0] == 1) throw timeoutError();
    if (error) std::rethrow_exception(error);
}

// Blocks the calling thread and rethrows what the operation threw. Another thread must be running
// the executor, or the future never becomes ready.
void runBlocking(const asio::any_io_executor& executor, asio::awaitable<void> operation) {
    asio::co_spawn(executor, std::move(operation), asio::use_future).get();
}

asio::awaitable<void> Actor::onStrand(asio::awaitable<void> body) const {
    // Shared, because an emission posted to the strand may still be queued when this coroutine has
    // finished.
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    struct ClearOnExit {
        asio::cancellation_slot slot;
        ~ClearOnExit() { slot.clear(); }
    } clearOnExit{state.slot()};
    if (state.slot().is_connected()) {
        // A cancellation signal is not thread-safe, so the caller's request is posted and emitted
        // on the strand, where the body runs, rather than on the thread that cancels.
        state.slot().assign([strand = strand_, signal](asio::cancellation_type type) {
            asio::post(strand, [signal, type] { signal->emit(type); });
        });
    }
    // Binding the private signal's slot keeps co_spawn from using the caller's slot, which would
    // replace the forwarding handler assigned above.
    auto completion = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
    co_await asio::co_spawn(strand_, std::move(body), completion);
}

}  // namespace corvane
