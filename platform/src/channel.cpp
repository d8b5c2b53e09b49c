#include "corvane/platform/channel.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace corvane {

const char* toString(ChannelStatus status) noexcept {
    switch (status) {
        case ChannelStatus::ok:
            return "ok";
        case ChannelStatus::closed:
            return "closed";
        case ChannelStatus::cancelled:
            return "cancelled";
        case ChannelStatus::expired:
            return "expired";
        case ChannelStatus::wouldBlock:
            return "wouldBlock";
    }
    return "unknown";
}

ChannelStatus toChannelStatus(ContextError error) noexcept {
    return error == ContextError::expired ? ChannelStatus::expired : ChannelStatus::cancelled;
}

void DoneCase::park(detail::Waiter& waiter, std::size_t index) {
    registration_ = context_.onDone([&waiter, index] {
        if (waiter.claim(index)) waiter.wake();
    });
}

namespace detail {

void ParkedQueue::pushBack(ParkedNode& node) noexcept {
    node.previous = tail_;
    node.next = nullptr;
    if (tail_ != nullptr) {
        tail_->next = &node;
    } else {
        head_ = &node;
    }
    tail_ = &node;
    node.queued = true;
}

ParkedNode* ParkedQueue::popFront() noexcept {
    ParkedNode* node = head_;
    if (node != nullptr) remove(*node);
    return node;
}

void ParkedQueue::remove(ParkedNode& node) noexcept {
    if (!node.queued) return;
    (node.previous != nullptr ? node.previous->next : head_) = node.next;
    (node.next != nullptr ? node.next->previous : tail_) = node.previous;
    node.previous = node.next = nullptr;
    node.queued = false;
}

namespace {

// The distinct channel mutexes of a wait, in one global order (by address), so that two waits
// over the same channels cannot deadlock.
class LockSet {
  public:
    explicit LockSet(std::span<SelectCase* const> cases) {
        for (SelectCase* selectCase : cases) {
            if (std::mutex* mutex = selectCase->lock()) mutexes_.push_back(mutex);
        }
        std::sort(mutexes_.begin(), mutexes_.end(), std::less<std::mutex*>());
        mutexes_.erase(std::unique(mutexes_.begin(), mutexes_.end()), mutexes_.end());
    }
    void lock() {
        for (std::mutex* mutex : mutexes_)
            mutex->lock();
    }
    void unlock() noexcept {
        for (auto mutex = mutexes_.rbegin(); mutex != mutexes_.rend(); ++mutex)
            (*mutex)->unlock();
    }

  private:
    std::vector<std::mutex*> mutexes_;
};

// Withdraws every case after the wait ended.
void unparkAll(std::span<SelectCase* const> cases, LockSet& locks, DoneCase& contextEnd) {
    contextEnd.unpark();
    locks.lock();
    for (SelectCase* selectCase : cases) {
        if (selectCase->lock() != nullptr) selectCase->unpark();
    }
    locks.unlock();
    for (SelectCase* selectCase : cases) {
        if (selectCase->lock() == nullptr) selectCase->unpark();  // may wait for a callback
    }
}

std::size_t randomStart(std::size_t count) {
    thread_local std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    return count <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
}

}  // namespace

std::size_t waitForFirst(const Context& ctx, std::span<SelectCase* const> cases) {
    const std::size_t count = cases.size();
    // Context ends come first, and are looked at without channel locks: ending a context runs its
    // callbacks, which may use channels themselves.
    if (ctx.done()) return count;
    for (std::size_t index = 0; index < count; ++index) {
        if (cases[index]->lock() == nullptr && cases[index]->completeNow()) return index;
    }

    LockSet locks(cases);
    locks.lock();
    // A channel case that can complete at once, tried from a random place.
    const std::size_t start = randomStart(count);
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t index = (start + step) % count;
        if (cases[index]->lock() == nullptr) continue;
        bool completed = false;
        try {
            completed = cases[index]->completeNow();
        } catch (...) {
            locks.unlock();
            throw;
        }
        if (completed) {
            locks.unlock();
            return index;
        }
    }

    // Park the channel cases; no counterpart can see them before the locks are released. Then
    // park the rest, which may complete at once.
    Waiter waiter;
    for (std::size_t index = 0; index < count; ++index) {
        if (cases[index]->lock() != nullptr) cases[index]->park(waiter, index);
    }
    locks.unlock();
    DoneCase contextEnd(ctx);
    try {
        for (std::size_t index = 0; index < count; ++index) {
            if (cases[index]->lock() == nullptr) cases[index]->park(waiter, index);
        }
        contextEnd.park(waiter, count);
    } catch (...) {
        // Out of memory for a registration: withdraw, unless a counterpart already completed a
        // case.
        if (waiter.claim(count)) {
            unparkAll(cases, locks, contextEnd);
            throw;
        }
    }

    waiter.waitUntilWoken();
    unparkAll(cases, locks, contextEnd);
    return waiter.winner();
}

}  // namespace detail
}  // namespace corvane
