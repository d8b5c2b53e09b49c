// Work that an owner hands to a thread pool and that must not outlive the owner: each piece is
// counted until it and what it captured are gone, and the owner's `finish` waits for the count to
// reach zero. The work reads time through the set itself, a clock that follows the owner's clock
// until `finish` begins and then reads the end of time, so that a wait of the work on that clock
// (a lock polled until a deadline) ends at once instead of holding the owner up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "corvane/platform/clock.hpp"

namespace corvane {

class OwnedPoolWork final : public Clock {
  public:
    // `clock` must outlive `finish`.
    explicit OwnedPoolWork(const Clock& clock) : clock_(&clock) {}
    OwnedPoolWork(const OwnedPoolWork&) = delete;
    OwnedPoolWork& operator=(const OwnedPoolWork&) = delete;

    // `work`, counted from now until the returned function and every copy of it are destroyed.
    template <typename Result>
    static std::function<Result()> track(const std::shared_ptr<OwnedPoolWork>& set,
                                         std::function<Result()> work) {
        auto held = std::make_shared<Held<Result>>(set, std::move(work));
        return [held]() -> Result { return held->work(); };
    }

    // From now on the readings are the end of time; returns once no counted work is left.
    void finish() {
        std::unique_lock lock(mutex_);
        finishing_ = true;
        idle_.wait(lock, [&] { return running_ == 0; });
    }

    WallTime wallNow() const override {
        std::lock_guard lock(mutex_);
        return finishing_ ? WallTime::max() : clock_->wallNow();
    }
    MonotonicTime monotonicNow() const override {
        std::lock_guard lock(mutex_);
        return finishing_ ? MonotonicTime::max() : clock_->monotonicNow();
    }
    BootTime bootNow() const override {
        std::lock_guard lock(mutex_);
        return finishing_ ? BootTime::max() : clock_->bootNow();
    }
    // Timers go to the owner's clock: the work must cancel them before it ends.
    [[nodiscard]] ClockTimer callAt(MonotonicTime when,
                                    std::function<void()> callback) const override {
        return clock_->callAt(when, std::move(callback));
    }
    [[nodiscard]] ClockTimer callAtBoot(BootTime when,
                                        std::function<void()> callback) const override {
        return clock_->callAtBoot(when, std::move(callback));
    }

  private:
    template <typename Result>
    struct Held {
        Held(std::shared_ptr<OwnedPoolWork> set, std::function<Result()> work)
            : set(std::move(set)), work(std::move(work)) {
            std::lock_guard lock(this->set->mutex_);
            ++this->set->running_;
        }
        ~Held() {
            work = nullptr;  // what the work captured goes before the count drops
            std::lock_guard lock(set->mutex_);
            if (--set->running_ == 0) set->idle_.notify_all();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        std::shared_ptr<OwnedPoolWork> set;
        std::function<Result()> work;
    };

    const Clock* clock_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    bool finishing_ = false;
};

}  // namespace corvane
