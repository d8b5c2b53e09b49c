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
        context_.restart();
        const std::size_t batch = context_.poll();
        if (batch == 0) return ran;
        ran += batch;
    }
}

void TestExecutor::advance(std::chrono::nanoseconds step) {
    const MonotonicTime target = timeAfter(clock_.monotonicNow(), step);
    runReady();
    for (auto next = clock_.nextTimer(); next && *next <= target; next = clock_.nextTimer()) {
        clock_.advance(std::max(*next - clock_.monotonicNow(), std::chrono::nanoseconds::zero()));
        runReady();
    }
    clock_.advance(target - clock_.monotonicNow());
    runReady();
}

}  // namespace corvane
