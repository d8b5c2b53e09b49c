#include "corvane/platform/clock.hpp"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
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

std::int64_t wallUnixSeconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch())
        .count();
}

std::int64_t wallUnixMilliseconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch())
        .count();
}

BootTime timeAfter(BootTime now, std::chrono::nanoseconds duration) noexcept {
    if (duration > std::chrono::nanoseconds::zero() && duration >= BootTime::max() - now) {
        return BootTime::max();
    }
    return now + duration;
}

namespace detail {

// Pending callbacks ordered by due time, then by the order they were scheduled. A due time is a
// reading of one clock (monotonic or boot) since its epoch.
class TimerQueue {
  public:
    using Reading = std::chrono::nanoseconds;

    // Called under the queue's lock with the earliest due time whenever a new entry becomes the
    // earliest; for the boot timer thread, which re-arms its timerfd.
    std::function<void(Reading)> onNewEarliest;

    ~TimerQueue() {
        std::map<Key, std::function<void()>> doomed;
        {
            std::lock_guard lock(mutex_);
            doomed.swap(entries_);
        }
    }

    std::uint64_t add(Reading when, std::function<void()> callback) {
        std::uint64_t id;
        bool earliest;
        {
            std::lock_guard lock(mutex_);
            id = nextId_++;
            auto [position, inserted] = entries_.emplace(Key{when, id}, std::move(callback));
            dueOf_.emplace(id, when);
            earliest = position == entries_.begin();
            if (earliest && onNewEarliest) onNewEarliest(when);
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

    std::optional<Reading> next() const {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return std::nullopt;
        return entries_.begin()->first.first;
    }

    // Runs the earliest callback due at or before `now`, after calling `beforeRun` with its due
    // time. Returns false when none is due.
    template <typename BeforeRun>
    bool runOneDue(Reading now, BeforeRun beforeRun) {
        std::unique_lock lock(mutex_);
        if (entries_.empty() || entries_.begin()->first.first > now) return false;
        runFront(lock, beforeRun);
        return true;
    }

    // The system clock's monotonic timer thread: runs callbacks as they fall due, for ever.
    [[noreturn]] void runForever() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const MonotonicTime due{entries_.begin()->first.first};
            if (due > std::chrono::steady_clock::now()) {
                changed_.wait_until(lock, due);
                continue;
            }
            runFront(lock, [](Reading) {});
        }
    }

    // The system clock's boot timer thread: `timer` is a timerfd of CLOCK_BOOTTIME kept armed at
    // the earliest due time (by `onNewEarliest` when entries are added). Its expiry also wakes
    // the thread after the machine slept past that time.
    [[noreturn]] void runForeverOnTimerfd(int timer) {
        for (;;) {
            std::uint64_t expirations = 0;
            (void)!::read(timer, &expirations, sizeof expirations);
            std::unique_lock lock(mutex_);
            for (;;) {
                if (entries_.empty()) break;  // disarmed: the next add arms it
                const Reading due = entries_.begin()->first.first;
                if (due > BootClock::now().time_since_epoch()) {
                    armTimerfd(timer, due);
                    break;
                }
                runFront(lock, [](Reading) {});
            }
        }
    }

    static void armTimerfd(int timer, Reading due) {
        itimerspec spec{};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(due);
        spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
        spec.it_value.tv_nsec = static_cast<long>((due - seconds).count());
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

  private:
    using Key = std::pair<Reading, std::uint64_t>;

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
    std::unordered_map<std::uint64_t, Reading> dueOf_;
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
        return ClockTimer(&timers_, timers_.add(when.time_since_epoch(), std::move(callback)));
    }

    ClockTimer callAtBoot(BootTime when, std::function<void()> callback) const override {
        std::call_once(bootThreadStarted_, [this] {
            const int timer = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
            if (timer < 0)
                throw std::system_error(errno, std::generic_category(), "timerfd_create");
            bootTimers_.onNewEarliest = [timer](detail::TimerQueue::Reading due) {
                detail::TimerQueue::armTimerfd(timer, due);
            };
            std::thread([this, timer] { bootTimers_.runForeverOnTimerfd(timer); }).detach();
        });
        return ClockTimer(&bootTimers_,
                          bootTimers_.add(when.time_since_epoch(), std::move(callback)));
    }

  private:
    mutable detail::TimerQueue timers_;
    mutable std::once_flag threadStarted_;
    mutable detail::TimerQueue bootTimers_;
    mutable std::once_flag bootThreadStarted_;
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

    // Moves the readings by `step`; the monotonic one only when `awake`.
    void move(std::chrono::nanoseconds step, bool awake) {
        std::lock_guard lock(mutex);
        moveLocked(step, awake);
    }
    void moveLocked(std::chrono::nanoseconds step, bool awake) {
        if (step <= std::chrono::nanoseconds::zero()) return;
        if (awake) monotonic += step;
        boot += step;
        wall += std::chrono::duration_cast<WallTime::duration>(step);
    }

    // Ends an advance: moves the readings to the target unless a timer has meanwhile fallen due
    // by it (then false, and the advance runs that timer first). The finding and the move are one
    // step under the readings' lock, so that a timer another thread adds while the advance ends
    // is either found here or added when the readings already show the target: its adder, which
    // reads the clock after adding it (as a context's deadline does), then sees it due, and no
    // timer due by the target is left for the next advance to fire.
    bool moveToTarget(const detail::TimerQueue& timers, const detail::TimerQueue& bootTimers,
                      std::chrono::nanoseconds monotonicTarget, std::chrono::nanoseconds bootTarget,
                      bool awake) {
        std::lock_guard lock(mutex);
        const auto monotonicNext = timers.next();
        const auto bootNext = bootTimers.next();
        if ((awake && monotonicNext && *monotonicNext <= monotonicTarget) ||
            (bootNext && *bootNext <= bootTarget))
            return false;
        moveLocked(awake ? monotonicTarget - monotonic.time_since_epoch()
                         : bootTarget - boot.time_since_epoch(),
                   awake);
        return true;
    }
};

ManualClock::ManualClock(WallTime wallStart)
    : readings_(std::make_unique<Readings>()),
      timers_(std::make_unique<detail::TimerQueue>()),
      bootTimers_(std::make_unique<detail::TimerQueue>()) {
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
    return ClockTimer(timers_.get(), timers_->add(when.time_since_epoch(), std::move(callback)));
}

ClockTimer ManualClock::callAtBoot(BootTime when, std::function<void()> callback) const {
    return ClockTimer(bootTimers_.get(),
                      bootTimers_->add(when.time_since_epoch(), std::move(callback)));
}

void ManualClock::advance(std::chrono::nanoseconds step) {
    if (step < std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("ManualClock cannot move back in time");
    }
    std::lock_guard serial(readings_->advancing);
    // Both readings move together while awake: run whichever timer falls due first, monotonic
    // ones first at equal times.
    const auto monotonicTarget = timeAfter(monotonicNow(), step).time_since_epoch();
    const auto bootTarget = timeAfter(bootNow(), step).time_since_epoch();
    for (;;) {
        const auto monotonicNext = timers_->next();
        const auto bootNext = bootTimers_->next();
        const bool monotonicDue = monotonicNext && *monotonicNext <= monotonicTarget;
        const bool bootDue = bootNext && *bootNext <= bootTarget;
        if (!monotonicDue && !bootDue) {
            if (readings_->moveToTarget(*timers_, *bootTimers_, monotonicTarget, bootTarget, true))
                return;
            continue;
        }
        const bool monotonicFirst =
            monotonicDue && (!bootDue || *monotonicNext - monotonicNow().time_since_epoch() <=
                                             *bootNext - bootNow().time_since_epoch());
        const auto moveTo = [this](std::chrono::nanoseconds step) { readings_->move(step, true); };
        if (monotonicFirst) {
            timers_->runOneDue(monotonicTarget, [&](detail::TimerQueue::Reading due) {
                moveTo(due - monotonicNow().time_since_epoch());
            });
        } else {
            bootTimers_->runOneDue(bootTarget, [&](detail::TimerQueue::Reading due) {
                moveTo(due - bootNow().time_since_epoch());
            });
        }
    }
}

void ManualClock::setWall(WallTime wall) {
    std::lock_guard lock(readings_->mutex);
    readings_->wall = wall;
}

void ManualClock::suspend(std::chrono::nanoseconds duration) {
    if (duration < std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("ManualClock cannot move back in time");
    }
    std::lock_guard serial(readings_->advancing);
    const auto bootTarget = timeAfter(bootNow(), duration).time_since_epoch();
    do {
        while (bootTimers_->runOneDue(bootTarget, [this](detail::TimerQueue::Reading due) {
            readings_->move(due - bootNow().time_since_epoch(), false);
        })) {
        }
    } while (!readings_->moveToTarget(*timers_, *bootTimers_, {}, bootTarget, false));
}

std::optional<MonotonicTime> ManualClock::nextTimer() const {
    if (auto next = timers_->next()) return MonotonicTime{*next};
    return std::nullopt;
}

std::optional<BootTime> ManualClock::nextBootTimer() const {
    if (auto next = bootTimers_->next()) return BootTime{*next};
    return std::nullopt;
}

std::optional<std::chrono::nanoseconds> ManualClock::untilNextTimer() const {
    std::optional<std::chrono::nanoseconds> until;
    if (auto next = nextTimer())
        until = std::max<std::chrono::nanoseconds>(*next - monotonicNow(), {});
    if (auto next = nextBootTimer()) {
        const auto boot = std::max(*next - bootNow(), std::chrono::nanoseconds{});
        if (!until || boot < *until) until = boot;
    }
    return until;
}

std::size_t ManualClock::pendingTimers() const {
    return timers_->size() + bootTimers_->size();
}

}  // namespace corvane
