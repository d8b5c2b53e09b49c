// Injectable clocks. Code that follows timing rules reads time and schedules callbacks through a
// `Clock&`, so that tests can hand it a `ManualClock` whose time moves only when the test says so.
//
// Three readings:
//   wall      - calendar time (`system_clock`); may jump when the user or NTP sets the clock.
//   monotonic - never goes back, stops while the machine sleeps (`steady_clock`, CLOCK_MONOTONIC).
//   boot      - never goes back and keeps counting while the machine sleeps (CLOCK_BOOTTIME).
// Timers follow the monotonic reading (`callAt`) or the boot reading (`callAtBoot`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvane {

using WallTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

// Time since boot, including time spent suspended (CLOCK_BOOTTIME).
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};
using BootTime = BootClock::time_point;

// `now + duration`, or the greatest time when that would overflow.
MonotonicTime timeAfter(MonotonicTime now, std::chrono::nanoseconds duration) noexcept;
BootTime timeAfter(BootTime now, std::chrono::nanoseconds duration) noexcept;

namespace detail {
class TimerQueue;
}

// A callback scheduled with `Clock::callAt` or `Clock::callAtBoot`. Destroying the handle, or
// `cancel()`, cancels it; if the callback is running on another thread at that moment, both wait
// until it has returned, so whatever the callback uses may be freed right afterwards. (From inside
// the callback itself they do not wait.)
class ClockTimer {
  public:
    ClockTimer() = default;
    ClockTimer(detail::TimerQueue* queue, std::uint64_t id) noexcept : queue_(queue), id_(id) {}
    ClockTimer(ClockTimer&& other) noexcept;
    ClockTimer& operator=(ClockTimer&& other) noexcept;
    ~ClockTimer() { cancel(); }

    void cancel() noexcept;

  private:
    detail::TimerQueue* queue_ = nullptr;
    std::uint64_t id_ = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;

    virtual WallTime wallNow() const = 0;
    virtual MonotonicTime monotonicNow() const = 0;
    virtual BootTime bootNow() const = 0;

    // Runs `callback` once, on the clock's timer thread, when the monotonic reading reaches `when`
    // (a time already passed means as soon as possible). Callbacks must be short and must not
    // block: they share one thread. Callbacks due at the same time run in the order scheduled.
    [[nodiscard]] virtual ClockTimer callAt(MonotonicTime when,
                                            std::function<void()> callback) const = 0;
    // The same, when the boot reading reaches `when`: time the machine spends asleep counts, so a
    // timer that fell due during a sleep runs at the wake-up.
    [[nodiscard]] virtual ClockTimer callAtBoot(BootTime when,
                                                std::function<void()> callback) const = 0;
};

// The wall reading of `clock` in whole seconds, or milliseconds, since 1970-01-01 00:00 UTC.
std::int64_t wallUnixSeconds(const Clock& clock);
std::int64_t wallUnixMilliseconds(const Clock& clock);

// The machine's clocks. Its timers share one thread for the whole process, started on first use.
Clock& systemClock();

// A clock for tests. Its readings move only through `advance`, `setWall` and `suspend`, and its
// timers fire inside `advance` (both kinds) and `suspend` (boot timers only), on the calling
// thread, in order of due time, each with the readings set to its due time. A callback may schedule
// further timers; those that fall due within the same advance fire in it too, as do those another
// thread adds while the advance runs, unless the readings already show the advance's end when
// they are added (a timer due by then waits for the next advance: a context's deadline reads the
// clock after adding its timer and so ends at once). A callback must not call `advance` itself.
// The clock must outlive every timer and context that uses it.
class ManualClock final : public Clock {
  public:
    // 2024-01-02 00:00:00 UTC; monotonic and boot readings start one day after their epochs.
    static constexpr WallTime defaultWallStart = WallTime{std::chrono::seconds{1704153600}};

    explicit ManualClock(WallTime wallStart = defaultWallStart);
    ~ManualClock() override;

    WallTime wallNow() const override;
    MonotonicTime monotonicNow() const override;
    BootTime bootNow() const override;
    [[nodiscard]] ClockTimer callAt(MonotonicTime when,
                                    std::function<void()> callback) const override;
    [[nodiscard]] ClockTimer callAtBoot(BootTime when,
                                        std::function<void()> callback) const override;

    // Moves all three readings forward by `step` (not negative), firing the timers that fall due.
    void advance(std::chrono::nanoseconds step);
    // Sets the wall reading only, as when the user changes the date; timers do not fire.
    void setWall(WallTime wall);
    // The machine sleeps for `duration`: wall and boot readings move, monotonic does not; boot
    // timers that fall due fire.
    void suspend(std::chrono::nanoseconds duration);

    // Due time of the earliest pending monotonic timer, if any.
    std::optional<MonotonicTime> nextTimer() const;
    // Due time of the earliest pending boot timer, if any.
    std::optional<BootTime> nextBootTimer() const;
    // How long `advance` would go until the next timer of either kind falls due, if any.
    std::optional<std::chrono::nanoseconds> untilNextTimer() const;
    // How many timers of both kinds are pending.
    std::size_t pendingTimers() const;

  private:
    struct Readings;
    std::unique_ptr<Readings> readings_;
    std::unique_ptr<detail::TimerQueue> timers_;
    std::unique_ptr<detail::TimerQueue> bootTimers_;
};

}  // namespace corvane
