/*
 * Checks how connection attempts are numbered and how the stops of earlier connections queue
 * behind one another, using a manual clock so that every overlap is exact. The tests spawn each
 * stop as a task, run what is ready, then move time forward and compare a shared log with the
 * expected order. Stops write to that log by reference, so it must outlive them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvane/core/connection_phase.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::core::connection_replacement_test {
namespace {

using namespace std::chrono_literals;

// The name is a copy held by the coroutine across the sleep, while the log is a plain reference
// into the test.
asio::awaitable<void> stopStep(std::vector<std::string>& log, std::string name,
                               std::chrono::nanoseconds takes, std::uint64_t attempt) {
    log.push_back(name + " begins with attempt " + std::to_string(attempt));
    co_await sleepFor(takes);
    log.push_back(name + " ends");
}

// A stop operation that records when it began and ended, and with which attempt number.
std::function<asio::awaitable<void>(std::uint64_t)> recordingStop(std::vector<std::string>& log,
                                                                  std::string name,
                                                                  std::chrono::nanoseconds takes) {
    return
        [&log, name, takes](std::uint64_t attempt) { return stopStep(log, name, takes, attempt); };
}

// Numbering starts at 0, so the first beginAttempt makes 1 current and 0 superseded. It hands back
// no task because no stop is running.
TEST(ConnectionReplacementTest, ANewAttemptSupersedesEveryEarlierOne) {
    TestExecutor test;
    ConnectionReplacement replacement(test.executor());
    EXPECT_FALSE(replacement.beginAttempt().has_value());
    EXPECT_TRUE(replacement.isSuperseded(0));
    EXPECT_FALSE(replacement.isSuperseded(1));
    EXPECT_EQ(replacement.attempt(), 1u);
}

TEST(ConnectionReplacementTest, StopsRunInRequestOrderEachWithItsOwnAttempt) {
    TestExecutor test;
    ConnectionReplacement replacement(test.executor());
    std::vector<std::string> log;
    Task<void> first =
        Task<void>::spawn(test.executor(), replacement.stop(recordingStop(log, "first", 2s)));
    // Runs the first stop up to its sleep, so that it begins with attempt 0 before beginAttempt
    // moves the number to 1.
    test.runReady();
    const std::optional<Task<void>> inFlight = replacement.beginAttempt();
    EXPECT_TRUE(inFlight.has_value()) << "the new attempt waits for the running stop";
    Task<void> second =
        Task<void>::spawn(test.executor(), replacement.stop(recordingStop(log, "second", 1s)));
    test.runReady();
    EXPECT_EQ(log, std::vector<std::string>{"first begins with attempt 0"});

    // The first stop ends at 2 s and the second starts only then, so it ends at 3 s although it
    // takes 1 s.
    test.advance(2s);
    EXPECT_TRUE(first.isFinished());
    EXPECT_TRUE(replacement.isStopping()) << "the first return leaves the second in flight";
    test.advance(1s);
    EXPECT_TRUE(second.isFinished());
    EXPECT_FALSE(replacement.isStopping());
    EXPECT_EQ(log, (std::vector<std::string>{"first begins with attempt 0", "first ends",
                                             "second begins with attempt 1", "second ends"}));
}

}  // namespace
}  // namespace corvane::core::connection_replacement_test
