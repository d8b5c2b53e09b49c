#include "corvane/qt/gui_executor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "corvane/platform/actor.hpp"

namespace corvane::qt {

namespace detail {

namespace {

// One event type for every queued task, registered once per process.
QEvent::Type queuedTaskEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class QueuedTaskEvent final : public QEvent {
  public:
    explicit QueuedTaskEvent(std::unique_ptr<QueuedTask> task)
        : QEvent(queuedTaskEventType()), task(std::move(task)) {}
    std::unique_ptr<QueuedTask> task;
};

}  // namespace

// Lives on the GUI thread and runs the tasks posted to it there. Qt keeps posted events in order
// per receiver and deletes those still queued when the receiver goes, without delivering them.
class GuiReceiver final : public QObject {
  public:
    GuiReceiver() { moveToThread(QCoreApplication::instance()->thread()); }

    void post(std::unique_ptr<QueuedTask> task) {
        QCoreApplication::postEvent(this, new QueuedTaskEvent(std::move(task)));
    }

    bool event(QEvent* event) override {
        if (event->type() != queuedTaskEventType()) return QObject::event(event);
        static_cast<QueuedTaskEvent*>(event)->task->run();
        return true;
    }
};

}  // namespace detail

struct GuiContext::Timers {
    std::mutex mutex;
    std::uint64_t nextId = 1;
    struct Pending {
        ClockTimer timer;
        std::function<void()> task;
    };
    std::map<std::uint64_t, Pending> pending;

    // Removes a timer; the one removed is returned so that the caller destroys it (which waits
    // for a clock callback running on another thread) outside the lock.
    std::optional<Pending> take(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto found = pending.find(id);
        if (found == pending.end()) return std::nullopt;
        Pending taken = std::move(found->second);
        pending.erase(found);
        return taken;
    }
};

GuiContext::GuiContext(const Clock& clock)
    : clock_(clock),
      receiver_(std::make_unique<detail::GuiReceiver>()),
      timers_(std::make_shared<Timers>()) {
    setExecutorClock(*this, clock_);
}

GuiContext::~GuiContext() {
    // Timers first: a clock callback running now may still post to the receiver.
    std::map<std::uint64_t, Timers::Pending> pending;
    {
        std::lock_guard lock(timers_->mutex);
        pending.swap(timers_->pending);
    }
    pending.clear();
    // Dropping a queued task can queue another (a coroutine whose frames are destroyed unwinds
    // through its executor): from here on such work is destroyed at once, unrun.
    closed_ = true;
    // The tasks still queued go while the services exist, since what they hold last may still
    // read this context's clock as it is destroyed; then the services, and with them the
    // coroutines waiting on the clock.
    QCoreApplication::removePostedEvents(receiver_.get(), detail::queuedTaskEventType());
    shutdown();
    destroy();
    receiver_.reset();
}

void GuiContext::queue(std::unique_ptr<detail::QueuedTask> task) {
    if (closed_) return;
    receiver_->post(std::move(task));
}

std::function<void()> GuiContext::scheduleAfter(std::chrono::nanoseconds delay,
                                                std::function<void()> task) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(timers_->mutex);
        id = timers_->nextId++;
        timers_->pending.emplace(id, Timers::Pending{ClockTimer(), std::move(task)});
    }
    // The timer is set outside the lock: a manual clock may fire it at once, on this thread.
    std::weak_ptr<Timers> weakTimers = timers_;
    detail::GuiReceiver* receiver = receiver_.get();
    ClockTimer timer =
        clock_.callAt(timeAfter(clock_.monotonicNow(), delay), [weakTimers, receiver, id] {
            // On the clock's thread: hand the run over to the GUI thread, where the task is
            // looked up again, so that a cancel before it runs there still holds.
            auto run = [weakTimers, id] {
                auto timers = weakTimers.lock();
                if (!timers) return;
                if (auto fired = timers->take(id)) fired->task();
            };
            receiver->post(std::make_unique<detail::QueuedFunction<decltype(run)>>(run));
        });
    {
        std::lock_guard lock(timers_->mutex);
        auto found = timers_->pending.find(id);
        if (found != timers_->pending.end()) {
            found->second.timer = std::move(timer);
            timer = ClockTimer();
        }
    }
    return [weakTimers, id] {
        if (auto timers = weakTimers.lock()) timers->take(id);
    };
}

}  // namespace corvane::qt
