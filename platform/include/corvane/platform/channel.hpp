// Bounded multi-producer multi-consumer channels, and `firstOf`, which waits for the first of
// several channel operations or context ends.
//
// A `Channel<T>` of capacity N >= 1 buffers up to N values. Capacity 0 is a rendezvous: a send
// completes only when a receiver takes the value, hand to hand. Blocking operations end when their
// context ends; an operation whose context has already ended on entry does nothing. A send that
// does not complete leaves its value with the caller (it moves from the value only when it
// reports `ok`), so a send that gives up leaves nothing behind in the channel.
//
// `close()` makes every later send fail with `closed`; receivers first drain the buffered values
// and then see `closed`. Blocked senders and receivers are woken with `closed`.
//
//     Channel<Request> requests(0);
//     auto [ctx, cancel] = withTimeout(parent, 5s);
//     if (requests.send(ctx, std::move(request)) == ChannelStatus::expired) { ... not taken ... }
//
// `firstOf(ctx, cases...)` waits until exactly one of its cases completes, or `ctx` ends. The
// cases are `ReceiveCase`, `SendCase`, `DoneCase` (another context ends: a timer, a stop signal)
// and `SignalCase` (see sync.hpp). The cases that lose complete nothing: a receive that loses
// consumes no value and a send that loses hands over none. A context that has already ended (ctx
// or a DoneCase) wins over ready channel cases; among ready channel cases one is picked at random,
// so that no channel starves the others. A case object serves one wait.
//
//     ReceiveCase reply(replies);
//     DoneCase stopped(stopContext);
//     auto first = firstOf(ctx, reply, stopped);
//     if (first.error != ContextError::none) ...     // ctx ended first
//     else if (first.index == 0) use(*reply.value);  // reply.status is ok or closed
//
// Everything here is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "corvane/platform/context.hpp"

namespace corvane {

enum class ChannelStatus {
    ok,
    closed,
    cancelled,   // the operation's context was cancelled
    expired,     // the operation's context passed its deadline
    wouldBlock,  // only from trySend and tryReceive
};

const char* toString(ChannelStatus status) noexcept;
// The status of an operation that ended because its context ended.
ChannelStatus toChannelStatus(ContextError error) noexcept;

template <typename T>
struct Received {
    ChannelStatus status = ChannelStatus::wouldBlock;
    std::optional<T> value;  // set exactly when status is ok

    bool ok() const noexcept { return status == ChannelStatus::ok; }
};

namespace detail {

// One blocked wait; exactly one of its cases can claim it.
class Waiter {
  public:
    bool claim(std::size_t caseIndex) noexcept {
        std::size_t expected = unclaimed;
        return winner_.compare_exchange_strong(expected, caseIndex);
    }
    std::size_t winner() const noexcept { return winner_.load(); }

    // Called once, by the claimer, after it has finished completing the claimed case.
    void wake() {
        std::lock_guard lock(mutex_);
        woken_ = true;
        wakeup_.notify_one();
    }
    void waitUntilWoken() {
        std::unique_lock lock(mutex_);
        wakeup_.wait(lock, [this] { return woken_; });
    }

  private:
    static constexpr std::size_t unclaimed = static_cast<std::size_t>(-1);
    std::atomic<std::size_t> winner_{unclaimed};
    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool woken_ = false;
};

// A case parked in a channel's queue of blocked senders or receivers.
struct ParkedNode {
    ParkedNode* previous = nullptr;
    ParkedNode* next = nullptr;
    bool queued = false;
    Waiter* waiter = nullptr;
    std::size_t caseIndex = 0;
    ChannelStatus* status = nullptr;  // where the completing counterpart reports

    bool claim() noexcept { return waiter->claim(caseIndex); }
};

class ParkedQueue {
  public:
    void pushBack(ParkedNode& node) noexcept;
    ParkedNode* popFront() noexcept;
    void remove(ParkedNode& node) noexcept;  // if still queued
    bool empty() const noexcept { return head_ == nullptr; }

  private:
    ParkedNode* head_ = nullptr;
    ParkedNode* tail_ = nullptr;
};

// A wait that firstOf can combine with others.
class SelectCase {
  public:
    virtual ~SelectCase() = default;
    // The mutex of the case's channel, or nullptr. It is held across completeNow, park and unpark.
    virtual std::mutex* lock() noexcept = 0;
    // Completes the case at once if that needs no waiting.
    virtual bool completeNow() = 0;
    // Arranges for a counterpart to complete the case later, claiming `waiter` for `index` first.
    virtual void park(Waiter& waiter, std::size_t index) = 0;
    // Withdraws what park arranged, if it is still in place.
    virtual void unpark() noexcept = 0;
};

// Index of the case that completed, or cases.size() when ctx ended first.
std::size_t waitForFirst(const Context& ctx, std::span<SelectCase* const> cases);

}  // namespace detail

template <typename T>
class ReceiveCase;
template <typename T>
class SendCase;

template <typename T>
class Channel {
    // A value handed over under a claim must not fail half way.
    static_assert(std::is_nothrow_move_constructible_v<T>);

  public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Blocks until the value is buffered or taken, the channel is closed, or ctx ends.
    ChannelStatus send(const Context& ctx, T&& value);
    // Blocks until a value arrives, the channel is closed and drained, or ctx ends.
    Received<T> receive(const Context& ctx);

    // Whether a receiver is parked now, so that a trySend would hand its value straight to it.
    bool receiverParked() const {
        std::lock_guard lock(mutex_);
        return !receivers_.empty();
    }

    // Never block: `wouldBlock` when the operation cannot complete at once.
    ChannelStatus trySend(T&& value) {
        std::lock_guard lock(mutex_);
        return sendLocked(value);
    }
    // Never blocks: when the buffer is full its oldest value is dropped to make room. `closed`
    // when the channel is closed (the value stays with the caller). A rendezvous channel with no
    // receiver waiting drops the new value itself.
    ChannelStatus sendDroppingOldest(T&& value) {
        std::optional<T> dropped;  // destroyed after the lock is released
        std::lock_guard lock(mutex_);
        const ChannelStatus status = sendLocked(value);
        if (status != ChannelStatus::wouldBlock) return status;
        if (capacity_ == 0) {
            dropped.emplace(std::move(value));
            return ChannelStatus::ok;
        }
        dropped.emplace(std::move(buffer_.front()));
        buffer_.pop_front();
        buffer_.push_back(std::move(value));
        return ChannelStatus::ok;
    }
    Received<T> tryReceive() {
        Received<T> received;
        std::lock_guard lock(mutex_);
        received.status = receiveLocked(received.value);
        return received;
    }

    void close();
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t capacity() const noexcept { return capacity_; }

  private:
    friend class ReceiveCase<T>;
    friend class SendCase<T>;

    struct ReceiveNode : detail::ParkedNode {
        std::optional<T>* value = nullptr;
    };
    struct SendNode : detail::ParkedNode {
        T* value = nullptr;
    };

    // The operations below run with mutex_ held; they move from `value` only when they succeed.
    ChannelStatus sendLocked(T& value) {
        if (closed_) return ChannelStatus::closed;
        while (auto* node = static_cast<ReceiveNode*>(receivers_.popFront())) {
            if (!node->claim()) continue;  // its wait completed some other way
            node->value->emplace(std::move(value));
            *node->status = ChannelStatus::ok;
            node->waiter->wake();
            return ChannelStatus::ok;
        }
        if (buffer_.size() < capacity_) {
            buffer_.push_back(std::move(value));
            return ChannelStatus::ok;
        }
        return ChannelStatus::wouldBlock;
    }

    ChannelStatus receiveLocked(std::optional<T>& out) {
        if (!buffer_.empty()) {
            out.emplace(std::move(buffer_.front()));
            buffer_.pop_front();
            if (SendNode* sender = claimSender()) {  // its value takes the freed place
                buffer_.push_back(std::move(*sender->value));
                finishSender(*sender);
            }
            return ChannelStatus::ok;
        }
        if (SendNode* sender = claimSender()) {
            out.emplace(std::move(*sender->value));
            finishSender(*sender);
            return ChannelStatus::ok;
        }
        return closed_ ? ChannelStatus::closed : ChannelStatus::wouldBlock;
    }

    SendNode* claimSender() noexcept {
        while (auto* node = static_cast<SendNode*>(senders_.popFront())) {
            if (node->claim()) return node;
        }
        return nullptr;
    }
    static void finishSender(SendNode& sender) {
        *sender.status = ChannelStatus::ok;
        sender.waiter->wake();
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> buffer_;
    bool closed_ = false;
    detail::ParkedQueue receivers_;  // waiting while the buffer is empty
    detail::ParkedQueue senders_;    // waiting while the buffer is full
};

// Receives one value from a channel, as a case of firstOf. When it is the case that completed,
// `status` is ok (and `value` holds the value) or closed.
template <typename T>
class ReceiveCase final : public detail::SelectCase {
  public:
    explicit ReceiveCase(Channel<T>& channel) : channel_(channel) {}

    ChannelStatus status = ChannelStatus::wouldBlock;
    std::optional<T> value;

    std::mutex* lock() noexcept override { return &channel_.mutex_; }
    bool completeNow() override {
        status = channel_.receiveLocked(value);
        return status != ChannelStatus::wouldBlock;
    }
    void park(detail::Waiter& waiter, std::size_t index) override {
        node_.waiter = &waiter;
        node_.caseIndex = index;
        node_.value = &value;
        node_.status = &status;
        channel_.receivers_.pushBack(node_);
    }
    void unpark() noexcept override { channel_.receivers_.remove(node_); }

  private:
    Channel<T>& channel_;
    typename Channel<T>::ReceiveNode node_;
};

// Sends `value` (a variable of the caller's) on a channel, as a case of firstOf. It moves from the
// variable only when it completes with `status` ok; closed means the channel was closed.
template <typename T>
class SendCase final : public detail::SelectCase {
  public:
    SendCase(Channel<T>& channel, T& value) : channel_(channel), value_(value) {}

    ChannelStatus status = ChannelStatus::wouldBlock;

    std::mutex* lock() noexcept override { return &channel_.mutex_; }
    bool completeNow() override {
        status = channel_.sendLocked(value_);
        return status != ChannelStatus::wouldBlock;
    }
    void park(detail::Waiter& waiter, std::size_t index) override {
        node_.waiter = &waiter;
        node_.caseIndex = index;
        node_.value = &value_;
        node_.status = &status;
        channel_.senders_.pushBack(node_);
    }
    void unpark() noexcept override { channel_.senders_.remove(node_); }

  private:
    Channel<T>& channel_;
    T& value_;
    typename Channel<T>::SendNode node_;
};

// Completes when a context ends (its cancel, or its deadline: a timer).
class DoneCase final : public detail::SelectCase {
  public:
    explicit DoneCase(Context context) : context_(std::move(context)) {}

    std::mutex* lock() noexcept override { return nullptr; }
    bool completeNow() override { return context_.done(); }
    void park(detail::Waiter& waiter, std::size_t index) override;
    void unpark() noexcept override { registration_ = {}; }

  private:
    Context context_;
    DoneRegistration registration_;
};

struct FirstOfResult {
    // Why ctx ended before any case completed, or none.
    ContextError error = ContextError::none;
    // Position of the case that completed, when error is none.
    std::size_t index = 0;
};

// Blocks until exactly one case completes or ctx ends.
template <typename... Cases>
FirstOfResult firstOf(const Context& ctx, Cases&... cases) {
    static_assert((std::is_base_of_v<detail::SelectCase, Cases> && ...));
    const std::array<detail::SelectCase*, sizeof...(Cases)> list{&cases...};
    const std::size_t winner = detail::waitForFirst(ctx, list);
    if (winner == list.size()) return {ctx.err(), winner};
    return {ContextError::none, winner};
}

template <typename T>
ChannelStatus Channel<T>::send(const Context& ctx, T&& value) {
    SendCase<T> sending(*this, value);
    FirstOfResult first = firstOf(ctx, sending);
    return first.error != ContextError::none ? toChannelStatus(first.error) : sending.status;
}

template <typename T>
Received<T> Channel<T>::receive(const Context& ctx) {
    ReceiveCase<T> receiving(*this);
    FirstOfResult first = firstOf(ctx, receiving);
    if (first.error != ContextError::none) return {toChannelStatus(first.error), std::nullopt};
    return {receiving.status, std::move(receiving.value)};
}

template <typename T>
void Channel<T>::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (detail::ParkedQueue* queue : {&receivers_, &senders_}) {
        while (detail::ParkedNode* node = queue->popFront()) {
            if (!node->claim()) continue;
            *node->status = ChannelStatus::closed;
            node->waiter->wake();
        }
    }
}

}  // namespace corvane
