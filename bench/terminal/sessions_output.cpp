// Pane output into a session's journal through the session service (control client, actor, chunks
// of 128 KiB into the journal and its emulator), beside a bare "tmux -C" reader of the same pane
// that only decodes the "%output" lines and counts their bytes. Each iteration starts a fresh tmux
// server whose pane prints 32 MiB of compiler-like lines without output translation; the counters
// give both rates in MB/s and the ratio of the service's time to the bare reader's.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/support/temporary_folder.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/sessions.hpp"
#include "sessions_access.hpp"

namespace {

using namespace corvane;
using namespace corvane::terminal;
using Clock = std::chrono::steady_clock;

// Both readers stop at this count, and "head -c" cuts the pane's output to the same number, so
// changing it here changes the producer and both measurements together.
constexpr std::uint64_t paneOutputBytes = 32 * 1024 * 1024;

using TemporaryFolder = testing_support::TemporaryFolder;

// HOME and TMUX_TMPDIR point into the benchmark's own folder. Both readers take this same map, so
// their servers start under equal conditions.
TmuxControlClient::Environment paneEnvironment(const std::filesystem::path& home) {
    return {{"PATH", "/usr/bin:/bin"},  {"HOME", home.string()}, {"SHELL", "/bin/sh"},
            {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"},     {"TMUX_TMPDIR", home.string()}};
}

// Holds what follows the program name, so a caller that spawns tmux itself puts the path in front.
// "-S" gives the run its own server, "-f /dev/null" keeps a user's settings out, and "-C
// new-session" makes the creating client the reader, attached from the pane's first byte.
std::vector<std::string> newSessionArguments(const std::string& socket, const std::string& name) {
    // With output translation on, the terminal would turn each newline into two bytes: the 70-byte
    // line would arrive as 71, and a reader would reach its count before the pane had finished.
    // The closing sleep keeps the pane, and with it the session, alive after the last byte.
    const std::string command =
        "stty -opost; yes 'compiling src/terminal/sessions_output.cpp "
        "[ 42%] Building CXX object' | head -c " +
        std::to_string(paneOutputBytes) + "; sleep 3600";
    return {"-S", socket, "-f", "/dev/null", "-C", "new-session", "-s",   name,
            "-x", "120",  "-y", "40",        "sh", "-c",          command};
}

void killServer(const std::string& socket, const TmuxControlClient::Environment& environment) {
    process::RunOptions options;
    for (const auto& [name, value] : environment)
        options.environment.push_back(name + "=" + value);
    process::run({"/usr/bin/tmux", "-S", socket, "kill-server"}, options);
}

// Bytes of the pane output carried by one "%output %<pane> <value>" line.
std::uint64_t decodedOutputBytes(std::string_view line) {
    // The trailing space makes the prefix end right before the pane id, where the search for the
    // next space begins.
    constexpr std::string_view prefix = "%output ";
    if (!line.starts_with(prefix)) return 0;
    const std::size_t value = line.find(' ', prefix.size());
    if (value == std::string_view::npos) return 0;
    std::uint64_t count = 0;
    // tmux writes a control byte or a backslash as a backslash and three octal digits, so an
    // escape counts as one byte. For "%output %0 ab\012" the value starts at index 11: a and b
    // count one each, then the backslash skips its three digits, which gives 3.
    for (std::size_t at = value + 1; at < line.size(); ++at, ++count)
        if (line[at] == '\\') at += 3;
    return count;
}

// Seconds until a bare control client has read all of the pane's output.
double bareReader(const std::filesystem::path& folder) {
    const auto environment = paneEnvironment(folder);
    // Each iteration uses this same path and session name, so the server must be killed at the end
    // before the next one can create its session.
    const std::string socket = (folder / "bare.sock").string();
    process::SpawnOptions options;
    for (const auto& [name, value] : environment)
        options.environment.push_back(name + "=" + value);
    // A control client leaves when its standard input ends, so it gets a pipe that stays open
    // although nothing is written to it.
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    std::vector<std::string> argv{"/usr/bin/tmux"};
    for (std::string& argument : newSessionArguments(socket, "bare"))
        argv.push_back(std::move(argument));

    // The clock starts before the spawn, so the server's start is part of the time, as it is in
    // serviceCollector.
    const auto start = Clock::now();
    process::Child child = process::Child::spawn(argv, options);
    std::vector<char> chunk(64 * 1024);
    // Keeps the unfinished line at the end of one read until the next read completes it.
    std::string pending;
    std::uint64_t seen = 0;
    while (seen < paneOutputBytes) {
        const ssize_t count = ::read(child.output().get(), chunk.data(), chunk.size());
        // End of file and a read error both end the benchmark, because a partial count would give
        // a meaningless rate.
        if (count <= 0) throw std::runtime_error("tmux ended before the pane's output");
        pending.append(chunk.data(), static_cast<std::size_t>(count));
        std::size_t lineStart = 0;
        // Consumes the complete lines and erases them once afterwards, so the rest moves only once
        // per read. With "aa\nbbb\ncc" lineStart goes 0, 3, 7, and "cc" stays in pending.
        while (true) {
            const void* found =
                std::memchr(pending.data() + lineStart, '\n', pending.size() - lineStart);
            if (!found) break;
            const std::size_t lineEnd = static_cast<const char*>(found) - pending.data();
            seen += decodedOutputBytes(
                std::string_view(pending).substr(lineStart, lineEnd - lineStart));
            lineStart = lineEnd + 1;
        }
        pending.erase(0, lineStart);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    killServer(socket, environment);
    return elapsed;
}

// Seconds until the session service has journalled all of the pane's output.
double serviceCollector(const std::filesystem::path& folder) {
    asio::io_context context;
    // Without the guard run() would return as soon as the context had nothing to do, and later
    // runBlocking calls would wait for a thread that had ended.
    auto work = asio::make_work_guard(context);
    std::thread runner([&context] { context.run(); });

    TerminalSessions::Configuration configuration;
    configuration.root = folder / "Terminals";
    configuration.tmux = "/usr/bin/tmux";
    configuration.shell = "/bin/sh";
    configuration.environment = {{"PATH", "/usr/bin:/bin"}};
    configuration.helperLaunch = TerminalHelperLaunch::current();
    auto service =
        runBlocking(context.get_executor(),
                    TerminalSessions::create(context.get_executor(), std::move(configuration)));

    TerminalSession session =
        TerminalSession::make(Uuid::random().text(), "bench", "Bench", TerminalProvider::shell, "/",
                              TerminalSize{120, 40});
    session.state = TerminalSession::State::running;
    const auto environment = paneEnvironment(folder);
    const std::string socket = (folder / "service.sock").string();
    // Shared between the registered runtime and this thread, which polls it while the context's
    // thread does the work.
    auto journalled = std::make_shared<std::atomic<std::uint64_t>>(0);

    const auto start = Clock::now();
    runBlocking(context.get_executor(),
                TerminalSessionsTestAccess::registerRuntime(
                    service, session, newSessionArguments(socket, session.tmuxName()), environment,
                    journalled));
    // Polling can add about one sleep to the result, which is small beside the time that 32 MiB
    // take.
    while (journalled->load() < paneOutputBytes)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // The clock has already stopped. The service is closed and released while the context still
    // runs, since closeAll needs its thread; only then is the context stopped and the thread
    // joined, which must happen before its destructor.
    killServer(socket, environment);
    runBlocking(context.get_executor(), TerminalSessionsTestAccess::closeAll(service));
    service.reset();
    work.reset();
    context.stop();
    runner.join();
    return elapsed;
}

void journalBesideBareReader(benchmark::State& state) {
    TemporaryFolder folder;
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder.path() / "run").c_str(), 1);
    ::unsetenv("TMUX");
    double serviceTime = 0, bareTime = 0;
    int round = 0;
    for (auto _ : state) {
        // Each round gets a new folder, "1", "2" and so on, so no journal or socket of an earlier
        // round is met again.
        const double elapsed = serviceCollector(folder.path() / std::to_string(++round));
        serviceTime += elapsed;
        state.SetIterationTime(elapsed);
        bareTime += bareReader(folder.path());
    }
    const double total =
        static_cast<double>(paneOutputBytes) * static_cast<double>(state.iterations());
    // Rates use the summed times and decimal megabytes: three iterations make 100,663,296 bytes,
    // so 2 s in all would show about 50.3.
    state.counters["journal_MBps"] = total / serviceTime / 1e6;
    state.counters["bare_MBps"] = total / bareTime / 1e6;
    state.counters["journal_over_bare"] = serviceTime / bareTime;
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
// Only the service's time is reported as the iteration time; the bare reader appears in the
// counters alone.
BENCHMARK(journalBesideBareReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
