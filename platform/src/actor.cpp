#include "corvane/platform/actor.hpp"

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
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
    void setClock(const Clock& clock) noexcept { clock_.store(&clock); }

    void track(std::weak_ptr<detail::ForeignWait> wait) {
        std::lock_guard lock(mutex_);
        if (waits_.size() >= pruneAt_) {
            std::erase_if(waits_, [](const auto& tracked) { return tracked.expired(); });
            pruneAt_ = std::max(minimumPruneAt, 2 * waits_.size());
        }
        waits_.push_back(std::move(wait));
    }

  private:
    static constexpr std::size_t minimumPruneAt = 64;

    void shutdown() override {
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

asio::awaitable<void> sleepUntil(MonotonicTime when) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Clock& clock = executorClock(executor);
    auto initiation = [&clock, when](auto handler) {
        using Pending = detail::PendingHandler<decltype(handler), std::monostate>;
        auto pending = Pending::start(std::move(handler));
        pending->timer = clock.callAt(when, [pending] { pending->complete({}); });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable),
                                  void(std::error_code, std::monostate)>(std::move(initiation),
                                                                         asio::use_awaitable);
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_await sleepUntil(timeAfter(executorClock(executor).monotonicNow(), duration));
}

std::system_error timeoutError() {
    return std::system_error(asio::error::make_error_code(asio::error::timed_out));
}

bool isTimeout(const std::system_error& error) noexcept {
    return error.code() == asio::error::make_error_code(asio::error::timed_out);
}

}  // namespace corvane
