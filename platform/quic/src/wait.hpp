// Waiting on a connection's signals under a caller's Context and an optional stream deadline that
// may change while waiting, spinning briefly first where the wait is likely to be short; and the
// hold on an endpoint's loop that a caller may borrow while the loop waits.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "corvane/platform/context.hpp"
#include "corvane/quic/error.hpp"
#include "corvane/quic/quic.hpp"

namespace corvane::quic::detail {

// How long a waiter watches for its event before it sleeps. Waking a sleeping thread costs both
// sides tens of microseconds where idle cores halt (virtual machines above all), more than a
// request's whole turn on the other side takes; a spin this short costs an idle waiter nothing
// worth counting, as it stops spinning after a few waits that outlast it.
inline constexpr std::chrono::microseconds spinBudget{100};

// Whether waiting by spinning pays off lately. A wait that ended within the budget earns one more
// spin (up to a few banked), one that outlasted it costs two, as its spin was spent for nothing;
// a spin that lost its core for longer than a wake-up costs (another thread wanted the core:
// spinning there only delays everyone) loses all its credit at once, and the waiter sleeps until
// short waits since have paid its debt back. How deep that debt goes depends on the waiter: a
// caller waiting on a stream owes many (a bulk reader or writer that spins takes the core from
// the loop threads doing its work). An endpoint's loop thread, whose every wake-up each caller
// and peer pays for, owes a few the first time: under load it loses its core now and then, and
// each wait it sleeps through includes a wake-up that may itself outlast the budget, so a deep
// debt would never be paid back and every later request would pay that wake-up. Each further
// lost core before its credit is whole again doubles that, up to the caller's, as on cores that
// are always contended spinning only delays everyone.
class SpinHistory {
  public:
    enum class Waiter { caller, loop };
    explicit SpinHistory(Waiter waiter)
        : firstDebt_(waiter == Waiter::loop ? 4 : deepestDebt), debt_(firstDebt_) {}

    bool worthSpinning() const { return credit_ > 0; }
    void record(std::chrono::steady_clock::duration waited) {
        credit_ =
            waited <= spinBudget ? std::min(credit_ + 1, maxCredit) : std::max(credit_ - 2, -debt_);
        if (credit_ == maxCredit) debt_ = firstDebt_;
    }
    void contended() {
        credit_ = -debt_;
        debt_ = std::min(debt_ * 2, deepestDebt);
    }

  private:
    static constexpr int maxCredit = 4;
    static constexpr int deepestDebt = 32;
    int firstDebt_;  // firstDebt_ + 1 short waits pay the first debt back
    int debt_;
    int credit_ = maxCredit;
};

// A pause between two looks of a spin longer than this means the spinning thread lost its core.
inline constexpr std::chrono::microseconds spinPreempted{30};

// A wake-up counter that waiters sleep on with a futex. The word holds the count above its lowest
// bit, which a waiter sets before it sleeps: a notifier bumps the count, clears the bit, and makes
// the system call only when the bit was set, so the notifications that follow before the waiter
// runs (one per packet of a batch) cost nothing. A woken waiter takes no lock of the signal's own
// on its way out, so waking a reader costs one wake-up (a condition variable's internal mutex,
// taken by both sides, made a waiter woken onto the notifier's core block on it and be woken a
// second time). Waiters hold the mutex the notifiers change the state under, and watch the count
// without it for a while before they sleep.
class Signal {
  public:
    void notify_all() {
        std::uint32_t old = word_.load(std::memory_order_relaxed);
        while (
            !word_.compare_exchange_weak(old, (old + 2) & ~sleeperBit, std::memory_order_seq_cst)) {
        }
        if (old & sleeperBit) wakeAll();
    }

    // Under the mutex, which it releases while it sleeps: returns after a notification since the
    // call, once `token` was stopped, at `until` (if any), or spuriously; the caller checks again.
    void sleep(std::unique_lock<std::mutex>& lock, const std::stop_token& token,
               std::optional<std::chrono::steady_clock::time_point> until) {
        std::uint32_t seen = word_.load(std::memory_order_seq_cst);
        lock.unlock();
        {
            std::stop_callback onStop(token, [this] { notify_all(); });
            const std::uint32_t armed = seen | sleeperBit;
            // A failed exchange that finds only the bit set (another sleeper's) still sleeps; one
            // that finds another count saw a notification, and returns.
            if (!token.stop_requested() &&
                (seen == armed || word_.compare_exchange_strong(seen, armed) || seen == armed)) {
                waitFor(armed, until);
            }
        }
        lock.lock();
    }

    // Under the mutex.
    SpinHistory& history() { return history_; }

    // Under the mutex, which it releases while it spins: true once a notification came or `token`
    // was stopped, false when `until` came first or the spin lost its core (then history() says
    // so).
    bool spinUntil(std::unique_lock<std::mutex>& lock, const std::stop_token& token,
                   std::chrono::steady_clock::time_point until) {
        const std::uint32_t seen = word_.load(std::memory_order_acquire) & ~sleeperBit;
        lock.unlock();
        bool woken = false;
        bool preempted = false;
        auto notified = [&] {
            return (word_.load(std::memory_order_acquire) & ~sleeperBit) != seen ||
                   token.stop_requested();
        };
        for (auto last = std::chrono::steady_clock::now();;) {
            if (notified()) {
                woken = true;
                break;
            }
            auto now = std::chrono::steady_clock::now();
            // A pause that ends with the notification means the core went to the notifier,
            // which is what the yield below is for; only a pause with nothing to show lost it.
            if (now - last > spinPreempted) {
                woken = notified();
                preempted = !woken;
                break;
            }
            if (now >= until) break;
            last = now;
            // Gives the core to a thread that is ready to run on it, such as the one that will
            // notify us.
            sched_yield();
        }
        lock.lock();
        if (preempted) history_.contended();
        return woken;
    }

  private:
    void wakeAll();
    // Sleeps while the word still reads `seen`, until `until` at the latest.
    void waitFor(std::uint32_t seen, std::optional<std::chrono::steady_clock::time_point> until);

    static constexpr std::uint32_t sleeperBit = 1;
    std::atomic<std::uint32_t> word_{0};
    SpinHistory history_{SpinHistory::Waiter::caller};  // under the mutex
};

// Who may make an endpoint's ngtcp2 calls and touch its loop state: the loop thread while it
// works, and, while it waits for work, a caller that borrowed the loop to run its own short,
// non-blocking task there and then, rather than post it and wake the loop thread. The loop
// thread lends the loop before it waits and reclaims it when it wakes, waiting for a borrower to
// give it back first; a borrower never waits: it posts its task when the loop is not free.
class LoopHold {
  public:
    // Caller: takes the loop while it is lent; false when the loop thread or a borrower has it.
    bool tryBorrow() {
        std::uint32_t expected = lent;
        return word_.compare_exchange_strong(expected, borrowed, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    // Caller: gives back what tryBorrow took, waking the loop thread if it waits to reclaim it.
    void giveBack() {
        if (word_.exchange(lent, std::memory_order_release) == borrowedAndWanted) wakeReclaimer();
    }
    // Loop thread: lets callers borrow the loop while the thread waits for work.
    void lend() { word_.store(lent, std::memory_order_release); }
    // Loop thread: takes the loop back, waiting while a borrower has it.
    void reclaim() {
        std::uint32_t expected = lent;
        if (word_.compare_exchange_strong(expected, working, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return;
        }
        reclaimFromBorrower();
    }

  private:
    void reclaimFromBorrower();
    void wakeReclaimer();

    static constexpr std::uint32_t working = 0;  // the loop thread has it
    static constexpr std::uint32_t lent = 1;
    static constexpr std::uint32_t borrowed = 2;
    static constexpr std::uint32_t borrowedAndWanted =
        3;  // the loop thread sleeps until it is back
    std::atomic<std::uint32_t> word_{working};
};

inline Error contextError(const Context& ctx) {
    return ctx.err() == ContextError::expired ? Error(ErrorKind::expired, "context deadline passed")
                                              : Error(ErrorKind::cancelled, "context cancelled");
}

// Waits until ready() holds. Otherwise returns the reason the wait ended: the context's end, or
// deadlineExceeded once *deadline (re-read on every wake) has passed.
template <typename Ready>
Error waitUntil(std::unique_lock<std::mutex>& lock, Signal& changed, const Context& ctx,
                const std::optional<SteadyTime>* deadline, Ready ready) {
    if (ready()) return {};
    std::stop_token token = ctx.stopToken();
    const auto start = std::chrono::steady_clock::now();
    const bool spin = changed.history().worthSpinning();
    for (;;) {
        if (ready()) {
            changed.history().record(std::chrono::steady_clock::now() - start);
            return {};
        }
        if (ctx.done()) return contextError(ctx);
        std::optional<SteadyTime> when = deadline != nullptr ? *deadline : std::nullopt;
        auto now = std::chrono::steady_clock::now();
        if (when && *when <= now) {
            return Error(ErrorKind::deadlineExceeded, "stream deadline passed");
        }
        if (spin && now < start + spinBudget && changed.history().worthSpinning()) {
            auto until = start + spinBudget;
            if (when && *when < until) until = *when;
            changed.spinUntil(lock, token, until);
            continue;
        }
        // Every wake-up looks again at all of the above, a deadline moved meanwhile too.
        changed.sleep(lock, token, when);
    }
}

}  // namespace corvane::quic::detail
