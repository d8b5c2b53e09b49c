/*
 * Decides how a connection comes back when the app returns, and orders the work a return sets off.
 * ReturnPlan::decide turns a set of inputs into a probe, a rebuild or nothing. TunnelReturnRefresh
 * numbers the returns and refreshes when the latest one has not been served, while
 * ForegroundResumeCoordinator keeps one pending resume and uses a generation number to void it
 * once the app leaves. Neither class locks its state, so their calls must not overlap on different
 * threads.
 */
#include "corvane/core/connection_return_plan.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "corvane/core/connection_resumption_lease.hpp"
#include "decimal_text.hpp"

namespace corvane::core {

namespace ReturnPlan {

namespace {

constexpr std::pair<Reason, std::string_view> reasonTexts[] = {
    {Reason::notParked, "not parked"},
    {Reason::parkExpired, "past the park's lifetime"},
    {Reason::networkChanged, "the direct route's network changed"},
    {Reason::backOnHostLAN, "back on the computer's network"},
    {Reason::quickResumeOff, "Quick Resume is off"},
};

}  // namespace

std::string_view rawValue(Reason reason) {
    for (const auto& [each, text] : reasonTexts) {
        if (each == reason) return text;
    }
    return {};
}

std::optional<Reason> reasonFromRawValue(std::string_view text) {
    for (const auto& [each, raw] : reasonTexts) {
        if (raw == text) return each;
    }
    return std::nullopt;
}

std::string description(const Action& action) {
    if (const auto* probe = std::get_if<Probe>(&action)) {
        const double seconds = std::chrono::duration<double>(probe->bound).count();
        return "probe within " + shortestDecimalText(seconds) + " seconds";
    }
    if (const auto* rebuild = std::get_if<Rebuild>(&action)) {
        // A silent rebuild without retained credentials and without a park reads "rebuild (not
        // parked; after the unlock; silent)".
        return "rebuild (" + std::string(rawValue(rebuild->reason)) + "; " +
               (rebuild->reuseContext ? "retained context" : "after the unlock") + "; " +
               (rebuild->mayPrompt ? "may prompt" : "silent") + ")";
    }
    return "nothing to resume";
}

Action decide(const Inputs& inputs) {
    // Measured against the user's allowance and not the park's lifetime, so an expired park can
    // still be rebuilt with the retained context.
    const bool reuse = inputs.retainedCredentials &&
                       QuickResumePolicy::allowsResume(inputs.elapsed, inputs.allowanceMinutes);
    const auto rebuild = [&](Reason reason) -> Action {
        return Rebuild{.reuseContext = reuse, .mayPrompt = inputs.primary, .reason = reason};
    };

    if (!inputs.park) {
        if (inputs.suspended) return rebuild(Reason::notParked);
        return Nothing{};
    }
    const Park& park = *inputs.park;
    // Tested before the lifetime, so with Quick Resume off the reason given is quickResumeOff even
    // for a park that has also expired.
    if (inputs.allowanceMinutes <= 0) return rebuild(Reason::quickResumeOff);
    // A negative elapsed time cannot be trusted as a measure of age and is treated as expired.
    if (inputs.elapsed < std::chrono::nanoseconds::zero() ||
        inputs.elapsed >= ParkedSessionPolicy::lifetime(inputs.hostIdleSeconds)) {
        return rebuild(Reason::parkExpired);
    }
    switch (park.route) {
        case Route::direct:
            if (park.sameNetwork == false) return rebuild(Reason::networkChanged);
            return Probe{directProbeBound};
        case Route::tunnel:
            if (park.backOnHostLAN) return rebuild(Reason::backOnHostLAN);
            return Probe{tunnelProbeBound};
        case Route::unknown:
            break;
    }
    // An unknown route has no network check to make and gets the tunnel's time bound.
    return Probe{tunnelProbeBound};
}

}  // namespace ReturnPlan

TunnelReturnRefresh::TunnelReturnRefresh(asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

void TunnelReturnRefresh::appLeft() {
    left_ = true;
}

void TunnelReturnRefresh::appReturned() {
    // A return counts only after a departure, so repeated calls do not make a second refresh due.
    if (!left_) return;
    left_ = false;
    ++returnEpoch_;  // wraps
}

// A tunnel that has just started is fresh, so the current return counts as served without a
// refresh.
void TunnelReturnRefresh::tunnelStarted() {
    refreshedEpoch_ = returnEpoch_;
}

void TunnelReturnRefresh::clearInFlight(std::uint64_t epoch) {
    // A replaced refresh can finish late. If epoch 1 ends while the entry belongs to epoch 2, the
    // numbers differ and the newer entry stays.
    if (inFlight_ && inFlight_->epoch == epoch) inFlight_.reset();
}

// Gives true only to the caller whose own refresh succeeded. A caller that joins a running refresh
// waits for it and gets false, or the same failure.
asio::awaitable<bool> TunnelReturnRefresh::refreshIfDue(Refresh refresh) {
    const std::uint64_t epoch = returnEpoch_;
    if (epoch == refreshedEpoch_) co_return false;
    if (inFlight_ && inFlight_->epoch == epoch) {
        // A copy of the handle is held because inFlight_ may be cleared or replaced during the
        // wait.
        const Task<void> joined = inFlight_->task;
        co_await joined.result();
        co_return false;
    }
    // A refresh of an older return is replaced without waiting for it.
    const Task<void> task = Task<void>::spawn(executor_, refresh());
    inFlight_ = InFlight{epoch, task};
    try {
        co_await task.result();
    } catch (...) {
        clearInFlight(epoch);
        throw;  // the return stays due, so the next call tries again
    }
    clearInFlight(epoch);
    if (returnEpoch_ == epoch) refreshedEpoch_ = epoch;  // a newer return stays due
    co_return true;
}

// The object has to be owned by a shared_ptr, since resume passes weak_from_this to its task.
std::shared_ptr<ForegroundResumeCoordinator> ForegroundResumeCoordinator::create(
    asio::any_io_executor executor) {
    return std::shared_ptr<ForegroundResumeCoordinator>(
        new ForegroundResumeCoordinator(std::move(executor)));
}

void ForegroundResumeCoordinator::enterForeground() {
    isForeground_ = true;
}

void ForegroundResumeCoordinator::enterBackground() {
    isForeground_ = false;
    // Cancelling may come too late for a body that is already past its waits or about to resume;
    // the changed generation stops it from acting in a later foreground period.
    ++generation_;  // wraps
    if (task_) {
        task_->cancel();
        task_.reset();
    }
}

std::optional<Task<void>> ForegroundResumeCoordinator::resume(std::optional<Task<void>> after,
                                                              std::function<void()> operation) {
    if (!isForeground_) return std::nullopt;
    // While a resume is pending, the caller gets that task, and its own operation and after are
    // dropped.
    if (task_) return task_;
    // The body learns its own handle through `self`, filled before it continues past its first
    // hop onto the executor.
    auto self = std::make_shared<std::optional<Task<void>>>();
    task_ = Task<void>::spawn(executor_, run(weak_from_this(), self, std::move(after),
                                             std::move(operation), generation_));
    *self = task_;
    return task_;
}

asio::awaitable<void> ForegroundResumeCoordinator::run(
    std::weak_ptr<ForegroundResumeCoordinator> weak,
    std::shared_ptr<std::optional<Task<void>>> self, std::optional<Task<void>> after,
    std::function<void()> operation, std::uint64_t generation) {
    try {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (after) co_await after->result();
    } catch (...) {
        // The earlier task's failure, or this task's cancellation, which is checked below.
    }
    // Only a weak reference is held across the waits, so a pending resume does not keep the
    // coordinator alive; if it is gone, the operation is skipped.
    const auto coordinator = weak.lock();
    if (!coordinator) co_return;
    const bool cancelled = *self && (*self)->isCancelled();
    // The foreground flag alone is not enough: the app may have left and come back during the
    // wait, which leaves the flag true but the generation changed.
    if (!cancelled && coordinator->isForeground_ && coordinator->generation_ == generation) {
        operation();
    }
    // After a change of generation, task_ may already hold a newer resume, which must not be
    // cleared here.
    if (coordinator->generation_ == generation) coordinator->task_.reset();
}

}  // namespace corvane::core
