#include "corvane/platform/context.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace corvane {

struct Context::State {
    // Registered on the parent's stop token: ends the child with the parent's reason.
    struct EndWithParent {
        std::weak_ptr<State> child;
        void operator()() const noexcept {
            if (auto self = child.lock()) self->end(self->parent->reason.load());
        }
    };

    State(const Clock& clock, bool canEnd)
        : clock(&clock), source(canEnd ? std::stop_source() : std::stop_source(std::nostopstate)) {}

    // Once ended, a context neither reads its clock nor keeps a timer on it, so it may outlive
    // the clock. Every use of the clock takes clockUse and checks first that the context has not
    // ended; an end takes it after marking the context ended, so it returns only when no use of
    // the clock is left.
    void end(ContextError why) noexcept {
        ContextError expected = ContextError::none;
        if (!reason.compare_exchange_strong(expected, why)) return;
        reason.notify_all();
        source.request_stop();
        ClockTimer timer;
        {
            std::lock_guard lock(clockUse);
            timer = std::move(deadlineTimer);
        }
        timer.cancel();
    }

    ContextError err() noexcept {
        ContextError current = reason.load();
        if (current != ContextError::none || !deadline) return current;
        bool passed = false;
        {
            std::lock_guard lock(clockUse);
            passed = reason.load() == ContextError::none && clock->monotonicNow() >= *deadline;
        }
        if (passed) end(ContextError::expired);  // the timer thread may not have got to it yet
        return reason.load();
    }

    // The clock's reading plus `timeout`; nullopt once the context has ended.
    std::optional<MonotonicTime> timeFromNow(std::chrono::nanoseconds timeout) {
        std::lock_guard lock(clockUse);
        if (reason.load() != ContextError::none) return std::nullopt;
        return timeAfter(clock->monotonicNow(), timeout);
    }

    const Clock* clock;
    std::optional<MonotonicTime> deadline;
    std::atomic<ContextError> reason{ContextError::none};
    std::stop_source source;
    std::shared_ptr<State> parent;
    std::optional<std::stop_callback<EndWithParent>> parentLink;
    std::mutex clockUse;
    ClockTimer deadlineTimer;  // last, so it is cancelled first on destruction
};

const char* toString(ContextError error) noexcept {
    switch (error) {
        case ContextError::none:
            return "none";
        case ContextError::cancelled:
            return "cancelled";
        case ContextError::expired:
            return "expired";
    }
    return "unknown";
}

Context Context::background() {
    // Never destroyed: a thread may still ask for it while the process ends (a loop not yet
    // stopped), after the statics destroyed at exit are gone.
    static const std::shared_ptr<State>* const root =
        new std::shared_ptr<State>(std::make_shared<State>(systemClock(), false));
    return Context(*root);
}

Context Context::background(const Clock& clock) {
    return Context(std::make_shared<State>(clock, false));
}

bool Context::done() const {
    return state_->err() != ContextError::none;
}

ContextError Context::err() const {
    return state_->err();
}

std::optional<MonotonicTime> Context::deadline() const {
    return state_->deadline;
}

const Clock& Context::clock() const {
    return *state_->clock;
}

std::stop_token Context::stopToken() const {
    return state_->source.get_token();
}

DoneRegistration Context::onDone(std::function<void()> callback) const {
    if (!state_->source.stop_possible()) return {};
    state_->err();  // end it now if its deadline has passed
    return DoneRegistration(std::make_unique<std::stop_callback<std::function<void()>>>(
        state_->source.get_token(), std::move(callback)));
}

void Context::wait() const {
    for (ContextError current = state_->reason.load(); current == ContextError::none;
         current = state_->reason.load()) {
        state_->reason.wait(current);
    }
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
    if (done()) return true;
    auto limited = withTimeout(*this, timeout);
    limited.context.wait();
    return done();
}

bool Context::waitUntil(MonotonicTime deadline) const {
    if (done()) return true;
    auto limited = withDeadline(*this, deadline);
    limited.context.wait();
    return done();
}

void Canceller::operator()() const {
    state_->end(ContextError::cancelled);
}

ContextAndCancel withCancel(const Context& parent) {
    auto state = std::make_shared<Context::State>(*parent.state_->clock, true);
    state->deadline = parent.state_->deadline;
    state->parent = parent.state_;
    if (parent.state_->source.stop_possible()) {
        // Runs at once if the parent has already ended.
        state->parentLink.emplace(parent.state_->source.get_token(),
                                  Context::State::EndWithParent{state});
    }
    return {Context(state), Canceller(state)};
}

ContextAndCancel withDeadline(const Context& parent, MonotonicTime deadline) {
    ContextAndCancel child = withCancel(parent);
    const std::shared_ptr<Context::State>& state = child.context.state_;
    if (state->deadline && *state->deadline <= deadline) return child;  // the parent's comes first
    bool passed = false;
    {
        std::lock_guard lock(state->clockUse);
        if (state->reason.load() != ContextError::none) return child;  // ended with its parent
        state->deadline = deadline;
        const Clock& clock = *state->clock;
        passed = clock.monotonicNow() >= deadline;
        if (!passed) {
            state->deadlineTimer =
                clock.callAt(deadline, [weak = std::weak_ptr<Context::State>(state)] {
                    if (auto self = weak.lock()) self->end(ContextError::expired);
                });
            // A clock moved past the deadline while the timer was being set need not run it.
            passed = clock.monotonicNow() >= deadline;
        }
    }
    if (passed) state->end(ContextError::expired);
    return child;
}

ContextAndCancel withTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
    std::optional<MonotonicTime> deadline = parent.state_->timeFromNow(timeout);
    if (!deadline) return withCancel(parent);  // ended: a child that starts ended
    return withDeadline(parent, *deadline);
}

}  // namespace corvane
