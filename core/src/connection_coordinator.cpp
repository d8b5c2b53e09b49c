/*
 * Gathers the tasks of one race so they can be cancelled together. A task added after cancelAll is
 * cancelled at once instead of being stored, so a late starter cannot slip through.
 */
#include "corvane/core/connection_coordinator.hpp"

namespace corvane::core {

void RaceCancellation::add(const Task<void>& task) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            tasks_.push_back(task);
            return;
        }
    }
    task.cancel();
}

bool RaceCancellation::cancelAll() {
    std::vector<Task<void>> tasks;
    bool wasCancelled;
    {
        std::lock_guard lock(mutex_);
        wasCancelled = std::exchange(cancelled_, true);
        tasks = tasks_;
    }
    // Works on a copy with the mutex released, so a task whose cancellation leads back into this
    // object does not deadlock.
    for (const Task<void>& task : tasks)
        task.cancel();
    return !wasCancelled;
}

bool RaceCancellation::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

namespace detail {

void throwRaceCancelled() {
    throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
}

bool callerCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

}  // namespace corvane::core
