/*
 * Restarts a service whose build differs from the app's, or which has stayed inert beyond a grace
 * period, and shows isUpdating_ until the right build answers or a limit passes. observe() drives
 * it all: it starts the restart, and while one is shown it passes its readings to settle(). spent_
 * limits the object to one attempt.
 */
#include "corvane/host/helper_update.hpp"

#include <exception>

#include "corvane/platform/actor.hpp"

namespace corvane::host {

namespace {

// The reasons for which a service of the right build is restarted after the grace.
bool countsAsInert(const std::optional<std::string>& reason) {
    // An empty optional equals neither text, so a service that gives no reason does not count as
    // inert.
    return reason == "notOpenedYet" || reason == "otherCopy";
}

}  // namespace

std::shared_ptr<HelperUpdate> HelperUpdate::create(asio::any_io_executor main,
                                                   Operations operations) {
    return std::shared_ptr<HelperUpdate>(new HelperUpdate(std::move(main), std::move(operations)));
}

HelperUpdate::HelperUpdate(asio::any_io_executor main, Operations operations)
    : main_(std::move(main)), operations_(std::move(operations)) {}

void HelperUpdate::observe(bool answered, const std::optional<std::string>& build,
                           const std::optional<std::string>& inertReason, bool canRestart) {
    const auto& appBuild = operations_.appBuild;
    if (!appBuild || appBuild->empty()) return;
    if (isUpdating_.value()) {
        settle(answered, build, inertReason);
        return;
    }
    if (spent_ || !canRestart || !answered) {
        inertSince_.reset();
        return;
    }
    // An answer without a build also differs from appBuild and leads to a restart.
    if (build != appBuild) {
        start();
        return;
    }
    if (!countsAsInert(inertReason)) {
        inertSince_.reset();
        return;
    }
    const MonotonicTime now = executorClock(main_).monotonicNow();
    // A change from one inert reason to the other keeps the clock running. The comparison below is
    // strict: with a grace of 60 s, exactly 60 s does not start anything yet.
    if (!inertSince_) inertSince_ = now;
    if (now - *inertSince_ > operations_.inertGrace) start();
}

void HelperUpdate::settle(bool answered, const std::optional<std::string>& build,
                          const std::optional<std::string>& inertReason) {
    // Until the restart call has returned, an answer may still come from the old process, so it
    // proves nothing.
    if (!restartReturned_) return;
    if (answered && build == operations_.appBuild && !inertReason) {
        isUpdating_.setWhenChanged(false);
        return;
    }
    if (!returnedAt_) return;
    if (executorClock(main_).monotonicNow() - *returnedAt_ >= operations_.settleLimit)
        isUpdating_.setWhenChanged(false);
}

void HelperUpdate::start() {
    spent_ = true;
    inertSince_.reset();
    restartReturned_ = false;
    returnedAt_.reset();
    isUpdating_.setWhenChanged(true);
    // A handle held before is dropped without cancelling its task.
    restartTask_ = Task<void>::spawn(main_, runRestart(weak_from_this()));
}

asio::awaitable<void> HelperUpdate::runRestart(std::weak_ptr<HelperUpdate> weak) {
    // Taken once and held over the await, so the object lives at least until the restart returns.
    const auto self = weak.lock();
    if (!self) co_return;
    bool ok = false;
    try {
        ok = co_await self->operations_.restart();
    } catch (const std::exception&) {
        ok = false;
    }
    self->restartTask_.reset();
    // A cancel() during the restart wins.
    if (!self->isUpdating_.value()) co_return;
    self->restartReturned_ = true;
    self->returnedAt_ = executorClock(self->main_).monotonicNow();
    // A failed restart ends the display at once; a successful one leaves the end to settle().
    if (!ok) self->isUpdating_.setWhenChanged(false);
}

// Also uses up the one attempt, so later observations start nothing. A restart already under way
// runs on, and runRestart() then leaves without recording its result.
void HelperUpdate::cancel() {
    spent_ = true;
    inertSince_.reset();
    restartTask_.reset();
    isUpdating_.setWhenChanged(false);
}

}  // namespace corvane::host
