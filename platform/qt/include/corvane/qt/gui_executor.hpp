// The Qt GUI thread as an Asio execution context. Work handed to its executor, from any thread,
// runs on the thread of the QCoreApplication, in the order it was queued, from Qt's event loop.
// Its timers follow the context's clock (a ManualClock in tests): `scheduleAfter` and the
// platform's `sleepFor`/`sleepUntil`/`withTimeout` on this executor fire when that clock says so,
// and the work they resume runs on the GUI thread too.
//
//     GuiContext gui;                      // on the GUI thread, after the QCoreApplication
//     asio::co_spawn(gui.get_executor(), refresh(), asio::detached);
//     auto cancel = gui.get_executor().scheduleAfter(16ms, [&] { view.redraw(); });
//
// The context must be made and destroyed on the GUI thread, while the application exists.
// Destroying it cancels its pending timers and drops the work still queued, unrun.
#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "corvane/platform/clock.hpp"

namespace corvane::qt {

namespace detail {

// A queued function of any movable type (Asio's handlers are move-only).
class QueuedTask {
  public:
    virtual ~QueuedTask() = default;
    virtual void run() = 0;
};

template <typename Function>
class QueuedFunction final : public QueuedTask {
  public:
    explicit QueuedFunction(Function function) : function_(std::move(function)) {}
    void run() override { function_(); }

  private:
    Function function_;
};

class GuiReceiver;

}  // namespace detail

class GuiExecutor;

class GuiContext final : public asio::execution_context {
  public:
    using executor_type = GuiExecutor;

    // Timers follow `clock`, which must outlive the context.
    explicit GuiContext(const Clock& clock = systemClock());
    GuiContext(const GuiContext&) = delete;
    GuiContext& operator=(const GuiContext&) = delete;
    ~GuiContext();

    GuiExecutor get_executor() noexcept;
    const Clock& clock() const noexcept { return clock_; }

    // Queues `task` to run on the GUI thread. Thread-safe.
    void queue(std::unique_ptr<detail::QueuedTask> task);
    // Runs `task` on the GUI thread once `delay` has passed on the clock, unless the returned
    // function was called first (from any thread; calling it later does nothing).
    std::function<void()> scheduleAfter(std::chrono::nanoseconds delay, std::function<void()> task);

  private:
    struct Timers;

    const Clock& clock_;
    std::unique_ptr<detail::GuiReceiver> receiver_;
    bool closed_ = false;
    // Shared with the cancel functions handed out, which may outlive the context.
    std::shared_ptr<Timers> timers_;
};

// The executor of a GuiContext: never runs work inline, always queues it.
class GuiExecutor {
  public:
    explicit GuiExecutor(GuiContext& context) noexcept : context_(&context) {}

    template <typename Function>
    void execute(Function&& function) const {
        using Task = detail::QueuedFunction<std::decay_t<Function>>;
        context_->queue(std::make_unique<Task>(std::forward<Function>(function)));
    }

    std::function<void()> scheduleAfter(std::chrono::nanoseconds delay,
                                        std::function<void()> task) const {
        return context_->scheduleAfter(delay, std::move(task));
    }

    GuiContext& query(asio::execution::context_t) const noexcept { return *context_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    GuiExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    bool operator==(const GuiExecutor& other) const noexcept { return context_ == other.context_; }
    bool operator!=(const GuiExecutor& other) const noexcept { return context_ != other.context_; }

  private:
    GuiContext* context_;
};

inline GuiExecutor GuiContext::get_executor() noexcept {
    return GuiExecutor(*this);
}

}  // namespace corvane::qt
