// 100,000 commands through one tmux control connection to a real tmux server, 64 in flight at a
// time, as a busy terminal sends them. The client runs on a manual clock, so that no 15 s expiry
// ever fires and every timer a command leaves behind stays countable: the counters give the most
// expiry timers alive at once and those left after the last answer, beside the commands sent
// (what a timer kept per command would leave), and the command rate.
#include <corvane/platform/process.hpp>
#include <corvane/platform/test_executor.hpp>
#include <corvane/terminal/tmux_control_client.hpp>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using corvane::TestExecutor;
using corvane::terminal::TmuxControlClient;
using Clock = std::chrono::steady_clock;

constexpr const char* tmuxProgram = "/usr/bin/tmux";
constexpr std::size_t commandCount = 100'000;
// The window size is also the yardstick for the timers: with at most 64 unanswered commands, a
// peak far above that means timers outlive their answers.
constexpr std::size_t inFlight = 64;

// Polls the future without blocking, because the handlers that complete it run on this same thread
// through runReady. When none is ready, it yields while tmux works. Nothing here advances the
// clock or limits the wait, so a lost answer would spin forever; a failed coroutine rethrows from
// get().
template <typename T>
T driveUntilReady(TestExecutor& test, std::future<T>& result) {
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (test.runReady() == 0) std::this_thread::yield();
    return result.get();
}

void commandsThroughOneConnection(benchmark::State& state) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char folderTemplate[] = "/tmp/corvane-bench-tmux-XXXXXX";
    if (!::mkdtemp(folderTemplate)) throw std::runtime_error("no temporary folder");
    const std::filesystem::path folder = folderTemplate;
    const std::string socket = (folder / "s").string();
    const TmuxControlClient::Environment environment{{"PATH", "/usr/bin:/bin"},
                                                     {"HOME", folder.string()},
                                                     {"TERM", "xterm-256color"},
                                                     {"TMUX_TMPDIR", folder.string()}};

    std::size_t peak = 0, left = 0, sent = 0;
    double elapsed = 0;
    for (auto _ : state) {
        TestExecutor test;
        auto client = TmuxControlClient::create(test.executor());
        // The empty configuration keeps a user's tmux settings out of the run, and the sleeping
        // pane keeps the session alive without printing.
        std::future<void> started =
            asio::co_spawn(test.executor(),
                           client->start(tmuxProgram,
                                         {"-S", socket, "-f", "/dev/null", "-C", "new-session",
                                          "-s", "bench", "-x", "80", "-y", "24", "sleep 3600"},
                                         environment, nullptr, nullptr),
                           asio::use_future);
        driveUntilReady(test, started);

        const auto start = Clock::now();
        // Oldest command first: tmux answers a control client's commands in order, so the front is
        // the next to finish.
        std::deque<std::future<TmuxControlClient::Lines>> waiting;
        for (std::size_t index = 0; index < commandCount; ++index) {
            waiting.push_back(asio::co_spawn(
                test.executor(), client->command("display-message -p x"), asio::use_future));
            // Index 63 fills the window for the first time; from then on each push waits for one
            // answer. That takes 99,937 answers here and leaves 63 for the loop below.
            if (waiting.size() == inFlight) {
                test.runReady();
                // Sampled with the window full, after the spawned commands had their turn to run
                // and before the oldest is waited for.
                peak = std::max(peak, test.clock().pendingTimers());
                benchmark::DoNotOptimize(driveUntilReady(test, waiting.front()));
                waiting.pop_front();
            }
        }
        while (!waiting.empty()) {
            benchmark::DoNotOptimize(driveUntilReady(test, waiting.front()));
            waiting.pop_front();
        }
        // Runs handlers still queued after the last answer, so that only timers that really stay
        // are counted.
        test.runReady();
        elapsed += std::chrono::duration<double>(Clock::now() - start).count();
        left = test.clock().pendingTimers();
        sent += commandCount;
        std::future<void> closed =
            asio::co_spawn(test.executor(), client->close(), asio::use_future);
        driveUntilReady(test, closed);
        corvane::process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin", "TMUX_TMPDIR=" + folder.string()};
        // The session would outlive its client, and another iteration could not create "bench"
        // again on the same socket.
        corvane::process::run({tmuxProgram, "-S", socket, "kill-server"}, options);
    }
    std::filesystem::remove_all(folder);
    state.counters["commands"] = static_cast<double>(commandCount);
    state.counters["live_timers_peak"] = static_cast<double>(peak);
    state.counters["live_timers_after"] = static_cast<double>(left);
    // About 0.00064 for 64 timers, near 1 if each command kept its own.
    state.counters["peak_over_commands"] =
        static_cast<double>(peak) / static_cast<double>(commandCount);
    state.counters["commands_per_s"] = static_cast<double>(sent) / elapsed;
}
BENCHMARK(commandsThroughOneConnection)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
