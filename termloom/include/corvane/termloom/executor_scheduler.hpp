// The terminal's deferred tasks on an Asio executor, with timers that follow the executor's
// clock (a TestExecutor's manual clock in tests).
#pragma once

#include <asio/any_io_executor.hpp>

#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

class ExecutorScheduler : public TerminalScheduler {
  public:
    explicit ExecutorScheduler(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    std::function<void()> scheduleAfter(std::chrono::nanoseconds delay,
                                        std::function<void()> task) override;

  private:
    asio::any_io_executor executor_;
};

}  // namespace corvane::termloom
