// Start of the real corvane-service on a data folder holding 0, 1, 4 or 10 full terminals: the
// time from its start to the pairing invitation on its standard output, against the same start
// with no terminal in the same run.
//
// The terminals are made once per case by a session service in this process: each gets its own
// tmux server whose pane prints distinct mixed output (compiler and build lines, coloured
// listings, warnings, base64) until its scrollback is full, and the service is shut down, which
// leaves the servers running with their journals and checkpoints on disk, as a restart of the
// helper finds them. Each iteration then starts the program, which restores them, and stops it.
// Counters: invitation_ms (mean of the iterations), and invitation_over_empty, the ratio to a
// start without terminals run beside it in each iteration.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../platform/tests/support/temporary_folder.hpp"
#include "../terminal/full_terminals.hpp"
#include "corvane/platform/process.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using TemporaryFolder = testing_support::TemporaryFolder;

constexpr auto startLimit = std::chrono::seconds(60);

// The environment of both the session service here and the program: the product folders inside
// `home`.
std::vector<std::string> productEnvironment(const std::filesystem::path& home) {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home.string(),
            "SHELL=/bin/sh",
            "LANG=C.UTF-8",
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string()};
}

// Makes `count` full terminals under home's data folder and leaves their tmux servers running;
// gives their sockets.
std::vector<std::string> storeFullTerminals(const std::filesystem::path& home, int count) {
    return terminal::bench::storeFullTerminals(home / "data" / "Corvane" / "Terminals", home,
                                               count);
}

// Milliseconds from the program's start to the line after "Pairing invitation", its URL.
double timeToInvitation(const std::filesystem::path& home) {
    process::SpawnOptions options;
    options.environment = productEnvironment(home);
    options.output = process::Stream::pipe;
    const auto start = Clock::now();
    process::Child child = process::Child::spawn({CORVANE_SERVICE_PROGRAM, "--port", "0"}, options);
    std::string text;
    bool invited = false;
    while (!invited) {
        const auto left = startLimit - (Clock::now() - start);
        if (left <= Clock::duration::zero())
            throw std::runtime_error("no invitation within 60 s: " + text);
        pollfd ready{child.output().get(), POLLIN, 0};
        const int timeout =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (::poll(&ready, 1, timeout) <= 0) continue;
        char buffer[4096];
        const ssize_t count = ::read(child.output().get(), buffer, sizeof buffer);
        if (count <= 0)
            throw std::runtime_error("the service ended before its invitation: " + text);
        text.append(buffer, static_cast<std::size_t>(count));
        const std::size_t marker = text.find("Pairing invitation");
        invited = marker != std::string::npos &&
                  text.find("corvane", text.find('\n', marker)) != std::string::npos &&
                  text.back() == '\n';
    }
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    child.terminate(std::chrono::seconds(30));
    return elapsed;
}

void startWithFullTerminals(benchmark::State& state) {
    const auto terminals = static_cast<int>(state.range(0));
    TemporaryFolder full;
    TemporaryFolder empty;
    const std::vector<std::string> sockets = storeFullTerminals(full.path(), terminals);
    storeFullTerminals(empty.path(), 0);
    double total = 0;
    double totalEmpty = 0;
    for (auto _ : state) {
        totalEmpty += timeToInvitation(empty.path());
        const double elapsed = timeToInvitation(full.path());
        total += elapsed;
        state.SetIterationTime(elapsed / 1000.0);
    }
    for (const std::string& socket : sockets)
        terminal::bench::fullTerminalTmuxAnswer(socket, {"kill-server"});
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["invitation_ms"] = total / iterations;
    state.counters["empty_invitation_ms"] = totalEmpty / iterations;
    state.counters["invitation_over_empty"] = total / totalEmpty;
}

BENCHMARK(startWithFullTerminals)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
