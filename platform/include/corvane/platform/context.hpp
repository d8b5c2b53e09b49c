// Cancellation and deadlines for blocking work, in the manner of Go's context package.
//
// A `Context` is a cheap shared handle. It ends once, either cancelled or expired (its deadline
// passed), and then stays ended. Children made with `withCancel`, `withDeadline` and `withTimeout`
// end when their parent ends, with the parent's reason, or earlier by their own cancel or deadline.
// Blocking calls observe a context through `done()`, `stopToken()` (for
// `std::condition_variable_any` and `std::stop_callback`) or `onDone`.
//
// Deadlines are monotonic times of the context's clock, inherited from the root: `background()`
// uses the system clock; `background(clock)` roots a tree on another clock, so a test that passes
// `Context::background(manualClock)` to the code under test makes every timeout below it end when
// the test calls `manualClock.advance(...)`, with no real waiting. Expiry uses the clock's shared
// timer thread, not a thread per context.
//
// Everything here is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "corvane/platform/clock.hpp"

namespace corvane {

enum class ContextError {
    none,       // not ended
    cancelled,  // its cancel, or an ancestor's, was called
    expired,    // its deadline, or an ancestor's, passed
};

const char* toString(ContextError error) noexcept;

// Keeps a callback given to `Context::onDone` registered; destroying it unregisters the callback,
// waiting for it to return if it is running on another thread.
class DoneRegistration {
  public:
    DoneRegistration() = default;
    explicit DoneRegistration(std::unique_ptr<std::stop_callback<std::function<void()>>> callback)
        : callback_(std::move(callback)) {}

  private:
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

struct ContextAndCancel;

class Context {
  public:
    // A context that never ends, on the system clock.
    static Context background();
    // A context that never ends, whose descendants' deadlines follow `clock`. The clock must
    // outlive every descendant that has not ended: an ended one, and a child made from it, neither
    // reads the clock nor keeps a timer on it.
    static Context background(const Clock& clock);

    bool done() const;
    ContextError err() const;
    // The earliest deadline of this context and its ancestors.
    std::optional<MonotonicTime> deadline() const;
    const Clock& clock() const;

    // Requested to stop when the context ends (after `err()` is set). Never stops for a context
    // that cannot end.
    std::stop_token stopToken() const;

    // Runs `callback` once when the context ends, on the thread that ends it (at once, on this
    // thread, if it has already ended). Callbacks must be short and must not block.
    [[nodiscard]] DoneRegistration onDone(std::function<void()> callback) const;

    // Blocks until the context ends.
    void wait() const;
    // Blocks until the context ends or `timeout` passes on the context's clock; true if it ended.
    bool waitFor(std::chrono::nanoseconds timeout) const;
    // Blocks until the context ends or the context's clock reaches `deadline`; true if it ended.
    // Unlike waitFor, a clock that moves before the wait begins does not push the end further.
    bool waitUntil(MonotonicTime deadline) const;

    struct State;

  private:
    explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
    friend ContextAndCancel withCancel(const Context& parent);
    friend ContextAndCancel withDeadline(const Context& parent, MonotonicTime deadline);
    friend ContextAndCancel withTimeout(const Context& parent, std::chrono::nanoseconds timeout);

    std::shared_ptr<State> state_;
};

// Ends its context as cancelled; calling it again, or after the context ended, does nothing.
class Canceller {
  public:
    void operator()() const;

  private:
    explicit Canceller(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
    friend ContextAndCancel withCancel(const Context& parent);
    friend ContextAndCancel withDeadline(const Context& parent, MonotonicTime deadline);

    std::shared_ptr<Context::State> state_;
};

// A child context and the means to cancel it: `auto [ctx, cancel] = withTimeout(parent, 5s);`
struct ContextAndCancel {
    Context context;
    Canceller cancel;
};

ContextAndCancel withCancel(const Context& parent);
// Ends as expired at `deadline` (on the parent's clock) unless it ends sooner.
ContextAndCancel withDeadline(const Context& parent, MonotonicTime deadline);
ContextAndCancel withTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace corvane
