/*
 * Holds the plumbing the controller's calls share: number conversions for the C interface, retry
 * pauses, and the hand-over of blocking library calls to thread pools. The controller runs on one
 * thread of its own, and a coroutine waits on a gate while its job runs on a pool. Stop requests
 * surface as TransportCancellation.
 */
#include "corvane/transport-bridge/controller.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <limits>
#include <thread>

#include "corvane/platform/task.hpp"
#include "corvane/transport-bridge/sentences.hpp"

namespace corvane::transport_bridge {

namespace {

constexpr std::int64_t cIntMinimum = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t cIntMaximum = std::numeric_limits<std::int32_t>::max();

// The controller's own thread. It and the pools live until the process ends: a blocking call may
// still be inside the library when static destructors run.
struct ControllerThread {
    // Members are built in this order: the work guard must exist before the thread calls run(),
    // which would return at once with nothing to do.
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
};

}  // namespace

std::int32_t cMilliseconds(std::chrono::nanoseconds duration) {
    // The cast drops fractions, so 1999999 ns becomes 1 and anything shorter than a millisecond
    // becomes 0.
    const std::int64_t milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return cClamped(milliseconds);
}

std::int32_t cClamped(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp(value, cIntMinimum, cIntMaximum));
}

std::int32_t cUnsigned(std::uint32_t value) {
    // 4294967295 becomes 2147483647; a bare cast would give -1.
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, cIntMaximum));
}

std::int32_t cLength(std::size_t size) {
    // Throws instead of clamping, because a shortened length would cut the payload.
    if (size > static_cast<std::size_t>(cIntMaximum)) {
        throw TransportBridgeError::operationFailed(std::string(transport::errRequestInvalid));
    }
    return static_cast<std::int32_t>(size);
}

void checkCancellation(const std::stop_token& task) {
    if (task.stop_requested()) throw TransportCancellation();
}

// Returns the current wait and doubles the next one, up to longest.
std::chrono::milliseconds RetryBackoff::next() {
    const std::chrono::milliseconds wait = next_;
    next_ = std::min(next_ * 2, longest);
    return wait;
}

asio::awaitable<void> detail::pauseBeforeRetry(std::chrono::nanoseconds pause,
                                               std::stop_token task) {
    checkCancellation(task);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Task<bool> sleeping = Task<bool>::spawn(executor, sleptFor(pause));
    {
        // A stop requested before this registration still cancels the sleep, since the callback
        // then runs immediately.
        std::stop_callback<std::function<void()>> stop(
            task, std::function<void()>([sleeping] { sleeping.cancel(); }));
        co_await sleeping.result();
    }
    checkCancellation(task);
}

ElasticThreadPool& detail::blockingPool(QualityOfService qos) {
    // Separate pools keep slow utility calls from holding up user-initiated ones.
    static ElasticThreadPool* const userInitiated = new ElasticThreadPool();
    static ElasticThreadPool* const utility = new ElasticThreadPool();
    return qos == QualityOfService::userInitiated ? *userInitiated : *utility;
}

asio::awaitable<void> detail::runOnPool(QualityOfService qos, std::function<void()> job) {
    Gate<bool> finished;
    blockingPool(qos).submit([finished, job = std::move(job)] {
        // The job must not let an exception out, or the gate would stay closed and the caller
        // would keep waiting.
        job();
        finished.complete(true);
    });
    // Waits without taking the caller's cancellation: the caller resumes only once the job ran.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_await asio::co_spawn(executor, awaitGate(std::move(finished)), token);
}

TransportController& TransportController::shared() {
    static ControllerThread* const thread = new ControllerThread();
    static TransportController* const instance =
        new TransportController(thread->context.get_executor());
    return *instance;
}

}  // namespace corvane::transport_bridge
