/*
 * Tests waiting for and ending child processes from coroutines, using real `sh` and `sleep`
 * children. Each wait is spawned on a `TestExecutor` and read through a future. Limits and grace
 * periods pass only when a test calls `advance`, while a child's real end is picked up by polling
 * in `finishOn`. A test can therefore check both sides of a deadline to the millisecond without
 * sleeping through it.
 */
#include "corvane/platform/process_wait.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/platform/test_executor.hpp"

namespace corvane::process {
namespace {

using namespace std::chrono_literals;

// Runs the executor's ready handlers, real descriptor events included, until `result` is ready;
// the 30 s bound only keeps a broken test from hanging.
template <typename T>
T finishOn(TestExecutor& test, std::future<T>& result) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (result.wait_for(0s) != std::future_status::ready) {
        if (test.runReady() == 0) std::this_thread::sleep_for(1ms);
        if (std::chrono::steady_clock::now() > giveUp)
            throw std::runtime_error("the wait did not finish within 30 s");
    }
    return result.get();
}

// Runs the ready handlers before looking, so a result that is already due counts as finished. The
// value stays in the future, and `finishOn` can still take it afterwards.
template <typename T>
bool isPending(TestExecutor& test, std::future<T>& result) {
    test.runReady();
    return result.wait_for(0s) != std::future_status::ready;
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. The read
// blocks, which also makes this a way to wait until the child has got as far as printing. End of
// file or an error returns what was gathered so far, possibly an empty string.
std::string firstLineOf(files::FileDescriptor& fd) {
    std::string line;
    char c = 0;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

// True once `pid` has been reaped: a running child would give 0 and an unreaped one its pid, and
// only a pid that is no child of this process gives ECHILD.
bool isChildOfNoOne(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Whether `pid` has ended (a zombie waiting for its new parent counts), within 30 s.
bool endsSoon(pid_t pid) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < giveUp) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        // The stat file vanishes with the process, so failing to read it means the process is
        // gone.
        if (!std::getline(stat, text)) return true;
        // The name in parentheses may itself contain `)`, so the last one is sought. For `42
        // (sleep) Z 1` the three characters from there are `) Z`, a zombie.
        std::size_t afterName = text.rfind(')');
        if (afterName != std::string::npos && text.compare(afterName, 3, ") Z") == 0) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(ProcessWaitTest, AwaitsTheEndWithoutHoldingTheExecutor) {
    TestExecutor test;
    Child child = Child::spawn({"/bin/sh", "-c", "exit 3"}, {});
    std::future<ExitStatus> ended =
        asio::co_spawn(test.executor(), awaitExit(child), asio::use_future);
    EXPECT_EQ(finishOn(test, ended), (ExitStatus{3, 0}));
    EXPECT_TRUE(isChildOfNoOne(child.pid()));

    Child quick = Child::spawn({"/bin/sh", "-c", "exit 0"}, {});
    std::future<std::optional<ExitStatus>> withinLimit =
        asio::co_spawn(test.executor(), awaitExit(quick, 5s), asio::use_future);
    // The clock is never advanced here, so the 5 s limit cannot be what ends this wait.
    EXPECT_EQ(finishOn(test, withinLimit), (ExitStatus{0, 0}));
}

TEST(ProcessWaitTest, TheLimitRunsOnTheExecutorsClockAndLeavesTheChildRunning) {
    TestExecutor test;
    Child child = Child::spawn({"/bin/sleep", "60"}, {});
    std::future<std::optional<ExitStatus>> ended =
        asio::co_spawn(test.executor(), awaitExit(child, 5s), asio::use_future);
    // Stops at 4999 ms, where the wait must still be pending; the next millisecond reaches the
    // limit exactly.
    test.advance(5s - 1ms);
    EXPECT_TRUE(isPending(test, ended));
    test.advance(1ms);
    EXPECT_EQ(finishOn(test, ended), std::nullopt);
    EXPECT_EQ(child.tryWait(), std::nullopt);
}

TEST(ProcessWaitTest, TerminationKillsAChildThatIgnoresSigtermAfterTheGrace) {
    TestExecutor test;
    SpawnOptions options;
    options.output = Stream::pipe;
    // An ignored signal stays ignored across exec, so sleep itself ignores SIGTERM.
    Child stubborn =
        Child::spawn({"/bin/sh", "-c", "trap '' TERM; echo ready; exec /bin/sleep 60"}, options);
    // The trap is set before `ready` is printed. Without this wait, SIGTERM could reach the shell
    // first and end it, giving `{0, SIGTERM}` instead of SIGKILL.
    ASSERT_EQ(firstLineOf(stubborn.output()), "ready");
    std::future<ExitStatus> killed =
        asio::co_spawn(test.executor(), awaitTermination(stubborn, 100ms), asio::use_future);
    test.advance(99ms);
    EXPECT_TRUE(isPending(test, killed));
    test.advance(1ms);
    EXPECT_EQ(finishOn(test, killed), (ExitStatus{0, SIGKILL}));
    EXPECT_TRUE(isChildOfNoOne(stubborn.pid()));

    Child polite = Child::spawn({"/bin/sleep", "60"}, {});
    std::future<ExitStatus> terminated =
        asio::co_spawn(test.executor(), awaitTermination(polite, 100ms), asio::use_future);
    // With the clock standing still the 100 ms grace cannot run out, so SIGTERM alone must have
    // ended this child.
    EXPECT_EQ(finishOn(test, terminated), (ExitStatus{0, SIGTERM}));
}

TEST(ProcessWaitTest, AChildInANewSessionIsSignalledWithEverythingItStarted) {
    TestExecutor test;
    SpawnOptions options;
    options.output = Stream::pipe;
    options.newSession = true;
    Child child = Child::spawn({"/bin/sh", "-c", "/bin/sleep 60 & echo $!; wait"}, options);
    const pid_t sleeper = std::stoi(firstLineOf(child.output()));
    EXPECT_EQ(::getsid(child.pid()), child.pid());
    // A shell without job control leaves background jobs in its own process group, so the sleeper
    // shares the group led by the child.
    EXPECT_EQ(::getpgid(sleeper), child.pid());

    std::future<ExitStatus> terminated =
        asio::co_spawn(test.executor(), awaitTermination(child, 100ms), asio::use_future);
    EXPECT_EQ(finishOn(test, terminated), (ExitStatus{0, SIGTERM}));
    // The sleeper is a grandchild, which `waitpid` cannot report on, so its end is looked up in
    // `/proc`.
    EXPECT_TRUE(endsSoon(sleeper));
}

}  // namespace
}  // namespace corvane::process
