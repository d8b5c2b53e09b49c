// Memory of terminals filling their scrollback, through the session service (control client,
// actor, journal and its emulator), beside the tmux servers of the same terminals.
//
// Each terminal gets its own tmux server whose 80 by 24 pane prints 100 MB of mixed output
// (compiler and build lines, coloured directory listings, warnings, base64) without output
// translation, all terminals at once. The counters, in MB of resident memory (VmRSS):
// - service_idle_MB: this process with the service running and no terminal;
// - service_end_MB: when every terminal has journalled all of its output;
// - service_quiet_MB: 10 s later, the output stopped;
// - per_terminal_end_MB, per_terminal_quiet_MB: (the two above less idle) / terminals;
// - per_terminal_end_heap_MB, per_terminal_quiet_heap_MB: the heap in use at the end and 10 s
//   later, less idle, per terminal (the allocator's count: what the service holds, without the
//   freed pages the allocator keeps);
// - rows_and_tail_MB: what one terminal must hold: its emulator's rows (the bytes per cell
//   measured below, times the cells of its ring) and its journal's in-memory tail;
// - quiet_over_rows_and_tail: per_terminal_quiet_MB / rows_and_tail_MB;
// - per_terminal_read_MB: after that, once a phone's "read" from position 0 of each terminal
//   was answered (its first chunk; the transfer stays for the next ones);
// - per_terminal_follow_MB: then once a default follow from position 0 of each terminal (with
//   history repair) has sent its repair;
// - per_terminal_mixed_quiet_MB: 10 s after the follows, nothing printed, read or followed
//   since; the _heap_MB counters beside them count the heap in use as above;
// - tmux_MB: the tmux servers' resident memory added up, per_tmux_MB for one of them;
// - rows_bytes_per_cell: heap bytes that one emulator's rows take per cell of its ring, measured
//   with the allocator's own count around filling a fresh emulator's whole scrollback with the
//   same output in this process.
#include <malloc.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/support/resident_memory.hpp"
#include "../../platform/tests/support/temporary_folder.hpp"
#include "../../terminal/tests/mixed_output.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/sessions.hpp"
#include "sessions_access.hpp"

namespace {

using namespace corvane;
using namespace corvane::terminal;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t paneColumns = 80;
constexpr std::int64_t paneRows = 24;
// The pane prints the mixed output file this many times: 100 MB in all.
constexpr int outputRepeats = 100;
constexpr std::size_t mixedFileBytes = 1'000'000;
constexpr auto quietWait = std::chrono::seconds(10);
constexpr auto burstLimit = std::chrono::minutes(10);

using TemporaryFolder = testing_support::TemporaryFolder;

double megabytes(double bytes) {
    return bytes / 1e6;
}

// Heap bytes in use, as the allocator counts them.
std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TmuxControlClient::Environment paneEnvironment(const std::filesystem::path& home) {
    return {{"PATH", "/usr/bin:/bin"},  {"HOME", home.string()}, {"SHELL", "/bin/sh"},
            {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"},     {"TMUX_TMPDIR", home.string()}};
}

std::vector<std::string> newSessionArguments(const std::string& socket, const std::string& name,
                                             const std::filesystem::path& mixedFile) {
    const std::string command = "stty -opost; i=0; while [ $i -lt " +
                                std::to_string(outputRepeats) + " ]; do cat '" +
                                mixedFile.string() + "'; i=$((i+1)); done; sleep 3600";
    return {"-S",   socket,
            "-f",   "/dev/null",
            "-C",   "new-session",
            "-s",   name,
            "-x",   std::to_string(paneColumns),
            "-y",   std::to_string(paneRows),
            "sh",   "-c",
            command};
}

process::RunOptions tmuxRunOptions(const TmuxControlClient::Environment& environment) {
    process::RunOptions options;
    for (const auto& [name, value] : environment)
        options.environment.push_back(name + "=" + value);
    return options;
}

std::size_t tmuxServerBytes(const std::string& socket,
                            const TmuxControlClient::Environment& environment) {
    const process::RunResult result =
        process::run({"/usr/bin/tmux", "-S", socket, "display-message", "-p", "#{pid}"},
                     tmuxRunOptions(environment));
    std::string pid = result.output;
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r'))
        pid.pop_back();
    return testing_support::residentBytes(pid);
}

// Heap bytes per cell of a fresh emulator's rows once its whole scrollback holds `output`: what
// the emulator holds then, over the cells of its ring.
double rowsBytesPerCell(const std::string& output) {
    const std::size_t before = heapInUse();
    TerminalEmulator emulator(TerminalSize{paneColumns, paneRows});
    const termloom::CircularBufferLineList& ring = emulator.terminal().normalBuffer().lines();
    std::uint64_t position = 0;
    while (ring.count() < ring.maxLength()) {
        for (std::size_t at = 0; at < output.size(); at += MacTerminalSessions::outputChunkBytes) {
            const std::size_t end =
                std::min(output.size(), at + MacTerminalSessions::outputChunkBytes);
            TerminalEvent event;
            event.position = ++position;
            event.data = Bytes(output.begin() + static_cast<std::ptrdiff_t>(at),
                               output.begin() + static_cast<std::ptrdiff_t>(end));
            emulator.apply(event);
        }
    }
    return static_cast<double>(heapInUse() - before) /
           static_cast<double>(ring.maxLength() * paneColumns);
}

void terminalsFillingTheirScrollback(benchmark::State& state) {
    const auto terminals = static_cast<int>(state.range(0));
    TemporaryFolder folder;
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder.path() / "run").c_str(), 1);
    ::unsetenv("TMUX");
    const std::string output = terminal::testing::mixedOutput(mixedFileBytes);
    const std::filesystem::path mixedFile = folder.path() / "mixed.txt";
    std::ofstream(mixedFile, std::ios::binary) << output;
    const std::uint64_t paneBytes = output.size() * outputRepeats;
    const double bytesPerCell = rowsBytesPerCell(output);
    // The measurement's freed rows go back to the system, so that they are not counted as idle.
    ::malloc_trim(0);

    for (auto _ : state) {
        asio::io_context context;
        auto work = asio::make_work_guard(context);
        std::thread runner([&context] { context.run(); });

        MacTerminalSessions::Configuration configuration;
        configuration.root = folder.path() / "Terminals";
        configuration.tmux = "/usr/bin/tmux";
        configuration.shell = "/bin/sh";
        configuration.environment = {{"PATH", "/usr/bin:/bin"}};
        configuration.helperLaunch = TerminalHelperLaunch::current();
        auto service = runBlocking(
            context.get_executor(),
            MacTerminalSessions::create(context.get_executor(), std::move(configuration)));
        // What an earlier iteration freed goes back to the system before the idle figure.
        ::malloc_trim(0);
        const double idle = static_cast<double>(testing_support::residentBytes());
        const std::size_t idleHeap = heapInUse();

        const auto environment = paneEnvironment(folder.path());
        std::vector<std::string> sockets;
        std::vector<std::string> ids;
        auto journalled = std::make_shared<std::atomic<std::uint64_t>>(0);
        const auto start = Clock::now();
        for (int index = 0; index < terminals; ++index) {
            TerminalSession session = TerminalSession::make(
                Uuid::random().text(), "bench", "Bench " + std::to_string(index),
                TerminalProvider::shell, "/", TerminalSize{paneColumns, paneRows});
            session.state = TerminalSession::State::running;
            ids.push_back(session.id);
            sockets.push_back(
                (folder.path() / ("pane" + std::to_string(index) + ".sock")).string());
            runBlocking(context.get_executor(),
                        MacTerminalSessionsTestAccess::registerRuntime(
                            service, session,
                            newSessionArguments(sockets.back(), session.tmuxName(), mixedFile),
                            environment, journalled));
        }
        const std::uint64_t expected = paneBytes * static_cast<std::uint64_t>(terminals);
        while (journalled->load() < expected) {
            if (Clock::now() - start > burstLimit)
                throw std::runtime_error("the terminals did not journal their output in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        const double end = static_cast<double>(testing_support::residentBytes());
        const std::size_t endHeap = heapInUse();
        std::this_thread::sleep_for(quietWait);
        const double quiet = static_cast<double>(testing_support::residentBytes());
        const std::size_t quietHeap = heapInUse();
        double tmux = 0;
        for (const std::string& socket : sockets)
            tmux += static_cast<double>(tmuxServerBytes(socket, environment));
        const MacTerminalSessionsTestAccess::Held held =
            runBlocking(context.get_executor(), MacTerminalSessionsTestAccess::held(service));

        // A phone reads each terminal from position 0: the first chunk of a transfer.
        runBlocking(context.get_executor(), MacTerminalSessionsTestAccess::enable(service));
        for (const std::string& id : ids) {
            TerminalCommand read(TerminalCommand::Action::read, id);
            read.position = 0;
            const TerminalReply reply =
                runBlocking(context.get_executor(), service->handle(std::move(read), "bench"));
            if (!reply.checkpoint) throw std::runtime_error("a read from 0 got no checkpoint");
        }
        const double afterRead = static_cast<double>(testing_support::residentBytes());
        const std::size_t afterReadHeap = heapInUse();

        // Then a phone follows each from position 0, repairing its history.
        auto repaired = std::make_shared<std::atomic<int>>(0);
        const MacTerminalSessions::FollowSender countRepair =
            [repaired](Bytes frame) -> asio::awaitable<void> {
            if (TerminalFollowCodec::decode(frame).repair) repaired->fetch_add(1);
            co_return;
        };
        for (const std::string& id : ids) {
            TerminalCommand follow(TerminalCommand::Action::follow, id);
            follow.followVersion = TerminalPolicy::followVersion;
            follow.position = 0;
            asio::co_spawn(context.get_executor(),
                           service->follow(std::move(follow), "bench", std::nullopt, countRepair),
                           asio::detached);
        }
        const auto followStart = Clock::now();
        while (repaired->load() < terminals) {
            if (Clock::now() - followStart > burstLimit)
                throw std::runtime_error("the follows did not send their repairs in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double afterFollow = static_cast<double>(testing_support::residentBytes());
        const std::size_t afterFollowHeap = heapInUse();
        std::this_thread::sleep_for(quietWait);
        const double mixedQuiet = static_cast<double>(testing_support::residentBytes());
        const std::size_t mixedQuietHeap = heapInUse();

        const double rowsBytes = bytesPerCell * static_cast<double>(held.ringRows * paneColumns);
        const double rowsAndTail = rowsBytes + static_cast<double>(held.tailBytes) / terminals;
        const double perEnd = (end - idle) / terminals;
        const double perQuiet = (quiet - idle) / terminals;
        state.counters["service_idle_MB"] = megabytes(idle);
        state.counters["service_end_MB"] = megabytes(end);
        state.counters["service_quiet_MB"] = megabytes(quiet);
        state.counters["per_terminal_end_MB"] = megabytes(perEnd);
        state.counters["per_terminal_quiet_MB"] = megabytes(perQuiet);
        state.counters["per_terminal_end_heap_MB"] =
            megabytes(static_cast<double>(endHeap - idleHeap) / terminals);
        state.counters["per_terminal_quiet_heap_MB"] =
            megabytes(static_cast<double>(quietHeap - idleHeap) / terminals);
        const auto perTerminal = [&](double bytes) {
            return megabytes((bytes - idle) / terminals);
        };
        const auto perTerminalHeap = [&](std::size_t bytes) {
            return megabytes(static_cast<double>(bytes - idleHeap) / terminals);
        };
        state.counters["per_terminal_read_MB"] = perTerminal(afterRead);
        state.counters["per_terminal_follow_MB"] = perTerminal(afterFollow);
        state.counters["per_terminal_mixed_quiet_MB"] = perTerminal(mixedQuiet);
        state.counters["per_terminal_read_heap_MB"] = perTerminalHeap(afterReadHeap);
        state.counters["per_terminal_follow_heap_MB"] = perTerminalHeap(afterFollowHeap);
        state.counters["per_terminal_mixed_quiet_heap_MB"] = perTerminalHeap(mixedQuietHeap);
        state.counters["rows_and_tail_MB"] = megabytes(rowsAndTail);
        state.counters["quiet_over_rows_and_tail"] = perQuiet / rowsAndTail;
        state.counters["tmux_MB"] = megabytes(tmux);
        state.counters["per_tmux_MB"] = megabytes(tmux / terminals);
        state.counters["rows_bytes_per_cell"] = bytesPerCell;
        state.counters["journal_MBps"] = static_cast<double>(expected) / elapsed / 1e6;

        for (const std::string& socket : sockets)
            process::run({"/usr/bin/tmux", "-S", socket, "kill-server"},
                         tmuxRunOptions(environment));
        runBlocking(context.get_executor(), MacTerminalSessionsTestAccess::closeAll(service));
        service.reset();
        work.reset();
        context.stop();
        runner.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(paneBytes) * terminals *
                            static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(terminalsFillingTheirScrollback)
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
