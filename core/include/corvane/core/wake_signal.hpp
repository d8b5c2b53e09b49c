// A signal that one coroutine on an executor sleeps on until another part of the program fires
// it, with or without a time limit. A fire that comes while nobody waits stays pending and ends
// the next wait at once; several such fires count as one. A signal has one waiter at a time: a new
// wait resumes the one before it. Waits return nothing, so a waiter cannot tell a fire from an
// elapsed limit or a cancellation and re-checks whatever it waits for.
//
// Not thread-safe: every call happens on the executor the signal was made for, whose clock the
// time limits follow (a TestExecutor's manual clock in tests).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::core {

class WakeSignal {
  public:
    explicit WakeSignal(asio::any_io_executor executor);
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Resumes the waiter, or leaves the signal pending when none waits.
    void fire();
    // Returns when fired, at once when a fire is pending (clearing it) or the calling coroutine is
    // cancelled (a pending fire then stays). Never throws.
    asio::awaitable<void> wait();
    // The same, ending also when `limit` has passed on the boot reading (which counts while the
    // machine sleeps).
    asio::awaitable<void> wait(std::chrono::nanoseconds limit);

    bool isPending() const;
    bool isWaiting() const;

    struct State;

  private:
    asio::awaitable<void> waitWithLimit(std::optional<std::chrono::nanoseconds> limit);

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

// Signals fired together, in the order they were added.
class WakeSignals {
  public:
    explicit WakeSignals(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    std::shared_ptr<WakeSignal> add();
    // Removes every entry that is this very signal.
    void remove(const std::shared_ptr<WakeSignal>& signal);
    void fire();
    std::size_t size() const noexcept { return signals_.size(); }

  private:
    asio::any_io_executor executor_;
    std::vector<std::shared_ptr<WakeSignal>> signals_;
};

}  // namespace corvane::core
