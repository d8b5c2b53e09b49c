#include "corvane/platform/clock.hpp"

#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

namespace corvane {

BootClock::time_point BootClock::now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point{std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec}};
}

MonotonicTime timeAfter(MonotonicTime now, std::chrono::nanoseconds duration) noexcept {
    if (duration > std::chrono::nanoseconds::zero() && duration >= MonotonicTime::max() - now) {
        return MonotonicTime::max();
    }
    return now + duration;
}

namespace detail {

// Pending callbacks ordered by due time, then by the order they were scheduled.
class TimerQueue {
  public:
    ~TimerQueue() {
        std::map<Key, std::function<void()>> doomed;
        {
            std::lock_guard lock(mutex_);
            doomed.swap(entries_);
        }
    }

    std::uint64_t add(MonotonicTime when, std::function<void()> callback) {
        std::uint64_t id;
        bool earliest;
        {
            std::lock_guard lock(mutex_);
            id = nextId_++;
            auto [position, inserted] = entries_.emplace(Key{when, id}, std::move(callback));
            dueOf_.emplace(id, when);
            earliest = position == entries_.begin();
        }
        if (earliest) changed_.notify_one();
        return id;
    }

    void cancel(std::uint64_t id) noexcept {
        std::function<void()> doomed;  // destroyed unlocked: its captures may cancel other timers
        std::unique_lock lock(mutex_);
        if (auto due = dueOf_.find(id); due != dueOf_.end()) {
            auto entry = entries_.find(Key{due->second, id});
            doomed = std::move(entry->second);
            entries_.erase(entry);
            dueOf_.erase(due);
            lock.unlock();
            return;
        }
        if (runningId_ == id && runningThread_ != std::this_thread::get_id()) {
            finished_.wait(lock, [&] { return runningId_ != id; });
        }
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    std::optional<MonotonicTime> next() const {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return std::nullopt;
        return entries_.begin()->first.first;
    }

    // Runs the earliest callback due at or before `now`, after calling `beforeRun` with its due
    // time. Returns false when none is due.
    template <typename BeforeRun>
    bool runOneDue(MonotonicTime now, BeforeRun beforeRun) {
        std::unique_lock lock(mutex_);
        if (entries_.empty() || entries_.begin()->first.first > now) return false;
        runFront(lock, beforeRun);
        return true;
    }

    // The system clock's timer thread: runs callbacks as they fall due, for ever.
    [[noreturn]] void runForever() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                changed_.wait(lock);
                continue;
            }
            MonotonicTime due = entries_.begin()->first.first;
            if (due > std::chrono::steady_clock::now()) {
                changed_.wait_until(lock, due);
                continue;
            }
            runFront(lock, [](MonotonicTime) {});
        }
    }

  private:
    using Key = std::pair<MonotonicTime, std::uint64_t>;

    template <typename BeforeRun>
    void runFront(std::unique_lock<std::mutex>& lock, BeforeRun&& beforeRun) {
        auto node = entries_.extract(entries_.begin());
        const auto [due, id] = node.key();
        dueOf_.erase(id);
        runningId_ = id;
        runningThread_ = std::this_thread::get_id();
        lock.unlock();
        beforeRun(due);
        {
            std::function<void()> callback = std::move(node.mapped());
            callback();
        }
        lock.lock();
        runningId_ = 0;
        finished_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;   // a new earliest entry
    std::condition_variable finished_;  // the running callback returned
    std::map<Key, std::function<void()>> entries_;
    std::unordered_map<std::uint64_t, MonotonicTime> dueOf_;
    std::uint64_t nextId_ = 1;
    std::uint64_t runningId_ = 0;
    std::thread::id runningThread_;
};

}  // namespace detail

ClockTimer::ClockTimer(ClockTimer&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), id_(other.id_) {}

ClockTimer& ClockTimer::operator=(ClockTimer&& other) noexcept {
    if (this != &other) {
        cancel();
        queue_ = std::exchange(other.queue_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void ClockTimer::cancel() noexcept {
    if (queue_ != nullptr) std::exchange(queue_, nullptr)->cancel(id_);
}

namespace {

class SystemClock final : public Clock {
  public:
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
    BootTime bootNow() const override { return BootClock::now(); }

    ClockTimer callAt(MonotonicTime when, std::function<void()> callback) const override {
        std::call_once(threadStarted_,
                       [this] { std::thread([this] { timers_.runForever(); }).detach(); });
        return ClockTimer(&timers_, timers_.add(when, std::move(callback)));
    }

  private:
    mutable detail::TimerQueue timers_;
    mutable std::once_flag threadStarted_;
};

}  // namespace

Clock& systemClock() {
    // Never destroyed: its timer thread and timers may be in use until the process ends.
    static SystemClock* const clock = new SystemClock;
    return *clock;
}

struct ManualClock::Readings {
    mutable std::mutex mutex;
    std::mutex advancing;  // one advance at a time
    WallTime wall;
    MonotonicTime monotonic = MonotonicTime{std::chrono::hours{24}};
    BootTime boot = BootTime{std::chrono::hours{24}};

    void moveMonotonicTo(MonotonicTime target) {
        std::lock_guard lock(mutex);
        if (target <= monotonic) return;
        auto step = target - monotonic;
        monotonic += step;
        boot += step;
        wall += std::chrono::duration_cast<WallTime::duration>(step);
    }
};

ManualClock::ManualClock(WallTime wallStart)
    : readings_(std::make_unique<Readings>()), timers_(std::make_unique<detail::TimerQueue>()) {
    readings_->wall = wallStart;
}

ManualClock::~ManualClock() = default;

WallTime ManualClock::wallNow() const {
    std::lock_guard lock(readings_->mutex);
    return readings_->wall;
}

MonotonicTime ManualClock::monotonicNow() const {
    std::lock_guard lock(readings_->mutex);
    return readings_->monotonic;
}

BootTime ManualClock::bootNow() const {
    std::lock_guard lock(readings_->mutex);
    return readings_->boot;
}

ClockTimer ManualClock::callAt(MonotonicTime when, std::function<void()> callback) const {
    return ClockTimer(timers_.get(), timers_->add(when, std::move(callback)));
}

void ManualClock::advance(std::chrono::nanoseconds step) {
    if (step < std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("ManualClock cannot move back in time");
    }
    std::lock_guard serial(readings_->advancing);
    const MonotonicTime target = monotonicNow() + step;
    while (timers_->runOneDue(target,
                              [this](MonotonicTime due) { readings_->moveMonotonicTo(due); })) {
    }
    readings_->moveMonotonicTo(target);
}

void ManualClock::setWall(WallTime wall) {
    std::lock_guard lock(readings_->mutex);
    readings_->wall = wall;
}

void ManualClock::suspend(std::chrono::nanoseconds duration) {
    if (duration < std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("ManualClock cannot move back in time");
    }
    std::lock_guard lock(readings_->mutex);
    readings_->boot += duration;
    readings_->wall += std::chrono::duration_cast<WallTime::duration>(duration);
}

std::optional<MonotonicTime> ManualClock::nextTimer() const {
    return timers_->next();
}

std::size_t ManualClock::pendingTimers() const {
    return timers_->size();
}

}  // namespace corvane
