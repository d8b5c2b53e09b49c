/*
 * Turns a status and its prompt times into a frame of glyph and elapsed time, and redraws it on a
 * timer while something in it changes with time. An update stores the state, draws at once and
 * restarts the timer if the interval changed; each tick then sleeps and draws the stored state
 * again. The callback hears of a frame only when it differs from the last one sent. The indicator
 * owns the shared core, while the timer coroutine holds it weakly and compares a generation number
 * to learn that it has been stopped.
 */
#include "corvane/terminal/activity_indicator.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/terminal/sentences.hpp"

namespace corvane::terminal {
namespace {

using Status = TerminalActivityIndicator::Status;

constexpr std::string_view indicatorTable = localizationTable;

// The seconds truncated toward zero, clamped to the 64-bit range (prompt times are finite but
// unbounded, and their difference may not even be finite); NaN gives 0.
std::int64_t clampedWholeNumber(double value) {
    // Must come first: NaN fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(value)) return 0;
    // 2^63 is the first double above the range.
    constexpr double limit = 9223372036854775808.0;
    // Casting a double outside the integer range is undefined, so both ends are settled before the
    // cast.
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Hours appear from 3600 seconds on: 75 gives "1:15", 3599 gives "59:59" and 3725 gives "1:02:05".
// Expects no negative value; the caller raises those to 0.
std::string elapsedText(std::int64_t seconds) {
    char text[64];
    if (seconds < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    else
        std::snprintf(
            text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
            static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

}  // namespace

std::string TerminalActivityIndicator::Frame::title() const {
    switch (status) {
        case Status::working:
            return elapsed ? localized(indicatorTable, workingForLabel, *elapsed)
                           : localized(indicatorTable, workingLabel);
        case Status::waiting:
            return localized(indicatorTable, waitingForInputLabel);
        case Status::idle:
            return elapsed ? localized(indicatorTable, idleForLabel, *elapsed)
                           : localized(indicatorTable, idleLabel);
        case Status::offline:
            return localized(indicatorTable, disconnectedLabel);
        case Status::ended:
            return localized(indicatorTable, endedLabel);
        case Status::unknown:
            break;
    }
    return localized(indicatorTable, statusUnknownLabel);
}

// No interval means that time alone changes nothing in the frame. With reduced motion the glyph
// stands still, so only the elapsed text needs ticks, and without a prompt start there is no such
// text.
std::optional<std::chrono::milliseconds> TerminalActivityIndicator::State::tickInterval() const {
    if (!visible || status != Status::working) return std::nullopt;
    if (!reduceMotion) return spinnerInterval;
    if (!promptStarted) return std::nullopt;
    return elapsedInterval;
}

TerminalActivityIndicator::Frame TerminalActivityIndicator::State::frame(ReferenceDate now) const {
    Frame frame;
    frame.status = status;
    // While working, the time runs on to now; in the other states it stands at the prompt's
    // finish, and without one no elapsed time is shown.
    const std::optional<ReferenceDate> end = status == Status::working ? now : promptFinished;
    if (promptStarted && end) {
        const std::int64_t seconds =
            clampedWholeNumber(end->secondsSinceReference - promptStarted->secondsSinceReference);
        // A start that lies ahead of the clock shows "0:00" instead of a negative time.
        frame.elapsed = elapsedText(std::max<std::int64_t>(seconds, 0));
    }
    if (status != Status::working) {
        frame.glyph = " ";
    } else if (reduceMotion) {
        frame.glyph = stillGlyph;
    } else {
        // The glyph follows from the time, not from a count of ticks, so a late tick does not slow
        // the spinner: 2.6 seconds is quarter 10, glyph 0. Raising negative times to 0 keeps the
        // index from going negative.
        const double seconds = std::max(now.secondsSinceReference, 0.0);
        const std::int64_t quarters = clampedWholeNumber(seconds * 4);
        frame.glyph = spinnerGlyphs[static_cast<std::size_t>(quarters % 10)];
    }
    return frame;
}

struct TerminalActivityIndicator::Core {
    asio::any_io_executor executor;
    std::function<void(const Frame&)> changed;
    // Empty before the first update and after stop, when draw does nothing.
    std::optional<State> state;
    std::optional<Frame> lastFrame;
    // Raised each time the timer stops; a tick of an older timer draws nothing.
    std::uint64_t generation = 0;
    // Present while ticking; emitting it cancels the running timer's wait.
    std::shared_ptr<asio::cancellation_signal> timer;

    void draw() {
        if (!state) return;
        const Frame frame =
            state->frame(ReferenceDate::fromSystemTime(executorClock(executor).wallNow()));
        if (lastFrame == frame) return;
        lastFrame = frame;
        changed(frame);
    }

    void stopTimer() {
        // Raised before the cancellation, so a tick whose sleep has already ended but which has
        // not run yet finds another number and leaves.
        ++generation;
        if (timer) {
            timer->emit(asio::cancellation_type::all);
            timer.reset();
        }
    }

    static asio::awaitable<void> tick(std::weak_ptr<Core> weakCore, std::uint64_t generation,
                                      std::chrono::milliseconds interval,
                                      std::shared_ptr<asio::cancellation_signal> keepSignal) {
        (void)keepSignal;  // the signal outlives every wait that is bound to its slot
        try {
            for (;;) {
                co_await sleepFor(interval);
                // Locked just for one draw and released before the next sleep, so a waiting timer
                // does not keep the core alive.
                auto core = weakCore.lock();
                if (!core || core->generation != generation) co_return;
                core->draw();
            }
        } catch (const std::system_error&) {
            // Cancelled by stopTimer.
        }
    }

    // Needs stopTimer first, as update does: the old signal is replaced here without being
    // emitted, and the new tick takes the generation as it stands now.
    void startTimer(std::chrono::milliseconds interval, const std::shared_ptr<Core>& self) {
        timer = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(executor, tick(self, generation, interval, timer),
                       asio::bind_cancellation_slot(timer->slot(), asio::detached));
    }
};

TerminalActivityIndicator::TerminalActivityIndicator(asio::any_io_executor executor,
                                                     std::function<void(const Frame&)> changed)
    : core_(std::make_shared<Core>()) {
    core_->executor = std::move(executor);
    core_->changed = std::move(changed);
}

TerminalActivityIndicator::~TerminalActivityIndicator() {
    core_->stopTimer();
}

void TerminalActivityIndicator::update(const State& state) {
    Core& core = *core_;
    if (core.state == state) return;
    // Read before the state is overwritten, as it is derived from the old one.
    const auto oldInterval = core.state ? core.state->tickInterval() : std::nullopt;
    core.state = state;
    core.draw();
    const auto newInterval = state.tickInterval();
    // An unchanged interval leaves the running timer alone, so frequent updates do not keep
    // pushing its next tick back.
    if (newInterval == oldInterval && (core.timer || !newInterval)) return;
    core.stopTimer();
    if (!newInterval) return;
    core.startTimer(*newInterval, core_);
}

// Forgetting the state lets a later update with an equal state start the timer again instead of
// returning early.
void TerminalActivityIndicator::stop() {
    core_->stopTimer();
    core_->state.reset();
}

bool TerminalActivityIndicator::isTicking() const {
    return core_->timer != nullptr;
}

}  // namespace corvane::terminal
