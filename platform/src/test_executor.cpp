/*
 * Runs queued handlers on the calling thread against a clock moved by hand. `advance` and
 * `suspend` step from one timer to the next, draining with `runReady` after each step, so a timer
 * set by a handler within the span still fires at its own time.
 */
#include "corvane/platform/test_executor.hpp"

#include <algorithm>

#include "corvane/platform/actor.hpp"

namespace corvane {

TestExecutor::TestExecutor(WallTime wallStart) : clock_(wallStart) {
    setExecutorClock(context_, clock_);
}

std::size_t TestExecutor::runReady() {
    std::size_t ran = 0;
    for (;;) {
        // `poll` leaves a context that ran out of work stopped, and it would run nothing more
        // without this.
        context_.restart();
        const std::size_t batch = context_.poll();
        if (batch == 0) return ran;
        ran += batch;
    }
}

void TestExecutor::advance(std::chrono::nanoseconds step) {
    const MonotonicTime target = timeAfter(clock_.monotonicNow(), step);
    runReady();
    for (auto until = clock_.untilNextTimer(); until && *until <= target - clock_.monotonicNow();
         until = clock_.untilNextTimer()) {
        clock_.advance(*until);
        runReady();
    }
    clock_.advance(target - clock_.monotonicNow());
    runReady();
}

void TestExecutor::suspend(std::chrono::nanoseconds duration) {
    const BootTime target = timeAfter(clock_.bootNow(), duration);
    runReady();
    for (auto next = clock_.nextBootTimer(); next && *next <= target;
         next = clock_.nextBootTimer()) {
        // A timer already due would give a negative step, so it is raised to zero.
        clock_.suspend(std::max(*next - clock_.bootNow(), std::chrono::nanoseconds::zero()));
        runReady();
    }
    clock_.suspend(target - clock_.bootNow());
    runReady();
}

}  // namespace corvane
