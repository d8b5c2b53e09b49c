#include "corvane/core/wake_signal.hpp"

#include <asio/this_coro.hpp>
#include <system_error>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/task.hpp"

namespace corvane::core {

struct WakeSignal::State {
    std::optional<Gate<bool>> waiter;     // the suspended wait's gate
    std::optional<Task<void>> timeLimit;  // the current wait's time-limit task
    bool pending = false;
    long waitID = 0;

    // Ends wait number `id` when it is still the current one.
    void finish(long id) {
        if (id != waitID || !waiter) return;
        Gate<bool> gate = std::move(*waiter);
        waiter.reset();
        if (timeLimit) {
            timeLimit->cancel();
            timeLimit.reset();
        }
        gate.complete(true);
    }
};

WakeSignal::WakeSignal(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

WakeSignal::~WakeSignal() {
    if (state_->timeLimit) state_->timeLimit->cancel();
}

void WakeSignal::fire() {
    if (!state_->waiter)
        state_->pending = true;
    else
        state_->finish(state_->waitID);
}

bool WakeSignal::isPending() const {
    return state_->pending;
}
bool WakeSignal::isWaiting() const {
    return state_->waiter.has_value();
}

asio::awaitable<void> WakeSignal::wait() {
    return waitWithLimit(std::nullopt);
}

asio::awaitable<void> WakeSignal::wait(std::chrono::nanoseconds limit) {
    return waitWithLimit(limit);
}

namespace {

// The limit counts on the boot reading, so time the machine spends asleep counts too.
asio::awaitable<void> endWaitAfter(std::weak_ptr<WakeSignal::State> weakState, long id,
                                   BootTime deadline) {
    try {
        co_await sleepUntil(deadline);
    } catch (const std::system_error&) {
        co_return;  // the wait ended first
    }
    if (auto state = weakState.lock()) state->finish(id);
}

}  // namespace

asio::awaitable<void> WakeSignal::waitWithLimit(std::optional<std::chrono::nanoseconds> limit) {
    // The waiting coroutine keeps the state alive, so its gate is always completed or dropped.
    const std::shared_ptr<State> state = state_;
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    if (state->pending) {
        state->pending = false;
        co_return;
    }
    state->finish(state->waitID);  // one waiter at a time: the earlier one goes on
    const long id = ++state->waitID;
    Gate<bool> gate;
    state->waiter = gate;
    if (limit) {
        const BootTime deadline = timeAfter(executorClock(executor_).bootNow(), *limit);
        state->timeLimit = Task<void>::spawn(executor_, endWaitAfter(state, id, deadline));
    }
    try {
        co_await awaitGate(gate);
    } catch (const std::system_error&) {
        state->finish(id);  // the waiting coroutine was cancelled
    }
}

std::shared_ptr<WakeSignal> WakeSignals::add() {
    signals_.push_back(std::make_shared<WakeSignal>(executor_));
    return signals_.back();
}

void WakeSignals::remove(const std::shared_ptr<WakeSignal>& signal) {
    std::erase(signals_, signal);
}

void WakeSignals::fire() {
    for (const std::shared_ptr<WakeSignal>& signal : signals_)
        signal->fire();
}

}  // namespace corvane::core
