// The futex calls behind Signal and LoopHold.
#include "wait.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <chrono>
#include <climits>
#include <ctime>

namespace corvane::quic::detail {

namespace {

long futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
           const timespec* timeout, std::uint32_t mask) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word),
                     operation | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, mask);
}

}  // namespace

void Signal::wakeAll() {
    futex(word_, FUTEX_WAKE, INT_MAX, nullptr, 0);
}

void Signal::waitFor(std::uint32_t seen,
                     std::optional<std::chrono::steady_clock::time_point> until) {
    if (!until) {
        futex(word_, FUTEX_WAIT, seen, nullptr, 0);
        return;
    }
    // An absolute time on the monotonic clock, which steady_clock reads.
    auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
    if (sinceEpoch < 0) sinceEpoch = 0;
    timespec at{static_cast<time_t>(sinceEpoch / 1'000'000'000),
                static_cast<long>(sinceEpoch % 1'000'000'000)};
    futex(word_, FUTEX_WAIT_BITSET, seen, &at, FUTEX_BITSET_MATCH_ANY);
}

void LoopHold::reclaimFromBorrower() {
    // A borrower runs one short task, so the loop is back within microseconds unless the borrower
    // lost its core: look for it a while, then sleep until the borrower wakes us.
    const auto spinEnd = std::chrono::steady_clock::now() + spinBudget;
    for (;;) {
        std::uint32_t expected = lent;
        if (word_.compare_exchange_weak(expected, working, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
            return;
        }
        if (std::chrono::steady_clock::now() < spinEnd) {
            sched_yield();
            continue;
        }
        if (expected == borrowed &&
            !word_.compare_exchange_weak(expected, borrowedAndWanted, std::memory_order_relaxed)) {
            continue;
        }
        if (expected == borrowed || expected == borrowedAndWanted) {
            futex(word_, FUTEX_WAIT, borrowedAndWanted, nullptr, 0);
        }
    }
}

void LoopHold::wakeReclaimer() {
    futex(word_, FUTEX_WAKE, 1, nullptr, 0);
}

}  // namespace corvane::quic::detail
