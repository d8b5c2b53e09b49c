// An executor for tests whose timers run on a ManualClock. Nothing runs on its own: the test
// drives it, running ready handlers with `runReady` and moving time with `advance`, which fires
// the timers that fall due one at a time, in order, with the clock at each one's due time, and runs
// what they make ready before the next. No real time passes.
//
// Code under test takes an `asio::any_io_executor` and creates its timers with `sleepFor`,
// `sleepUntil` and `withTimeout` (actor.hpp), which follow the executor's clock; given
// `TestExecutor::executor()`, they follow the manual clock.
//
//     TestExecutor test;
//     auto answer = asio::co_spawn(test.executor(), service.ask(), asio::use_future);
//     test.runReady();
//     test.advance(5s);   // the 5 s timeout fires here
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>

#include "corvane/platform/clock.hpp"

namespace corvane {

class TestExecutor {
  public:
    explicit TestExecutor(WallTime wallStart = ManualClock::defaultWallStart);
    TestExecutor(const TestExecutor&) = delete;
    TestExecutor& operator=(const TestExecutor&) = delete;

    asio::any_io_executor executor() { return context_.get_executor(); }
    ManualClock& clock() noexcept { return clock_; }

    // Runs handlers until none is ready; returns how many ran.
    std::size_t runReady();
    // Moves the clock forward by `step`, firing due timers in order and running what each makes
    // ready before the next fires.
    void advance(std::chrono::nanoseconds step);
    // The machine sleeps for `duration`: the boot reading moves, firing due boot timers in order
    // as `advance` does, while the monotonic reading and its timers stand still.
    void suspend(std::chrono::nanoseconds duration);

  private:
    ManualClock clock_;  // declared first: destroyed after the context and its pending timers
    asio::io_context context_{1};
};

}  // namespace corvane
