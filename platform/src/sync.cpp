#include "corvane/platform/sync.hpp"

#include <stdexcept>

namespace corvane {

void WaitGroup::add(std::size_t count) {
    std::lock_guard lock(mutex_);
    count_ += count;
}

void WaitGroup::done() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) throw std::logic_error("WaitGroup::done called more often than add counted");
    // Notified under the lock: a waiter may destroy the group as soon as it can return.
    if (--count_ == 0) zero_.notify_all();
}

void WaitGroup::wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_ == 0; });
}

ContextError WaitGroup::wait(const Context& ctx) {
    std::unique_lock lock(mutex_);
    if (zero_.wait(lock, ctx.stopToken(), [this] { return count_ == 0; })) {
        return ContextError::none;
    }
    return ctx.err();
}

void Signal::notify() {
    // A full buffer means a notification is already pending: nothing to add.
    pending_.trySend(std::monostate{});
}

ContextError Signal::wait(const Context& ctx) {
    Received<std::monostate> received = pending_.receive(ctx);
    return received.ok() ? ContextError::none : ctx.err();
}

bool Signal::tryConsume() {
    return pending_.tryReceive().ok();
}

}  // namespace corvane
