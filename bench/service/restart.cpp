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

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/support/temporary_folder.hpp"
#include "../../terminal/tests/mixed_output.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace {

using namespace corvane;
using namespace corvane::terminal;
using Clock = std::chrono::steady_clock;
using TemporaryFolder = testing_support::TemporaryFolder;

// Distinct output each terminal prints: more than its tmux history (50,000 lines) and its
// emulator's scrollback hold.
constexpr std::size_t printedBytes = 8'000'000;
constexpr auto fillLimit = std::chrono::minutes(5);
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

std::string tmuxAnswer(const std::string& socket, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-S", socket});
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin"};
    std::string output = process::run(arguments, options).output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

// Makes `count` full terminals under home's data folder and leaves their tmux servers running;
// gives their sockets.
std::vector<std::string> storeFullTerminals(const std::filesystem::path& home, int count) {
    const std::filesystem::path root = home / "data" / "Corvane" / "Terminals";
    std::filesystem::create_directories(root);
    const std::filesystem::path printed = home / "printed.txt";
    if (!std::filesystem::exists(printed))
        std::ofstream(printed, std::ios::binary) << terminal::testing::mixedOutput(printedBytes);
    if (count == 0) return {};

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread runner([&context] { context.run(); });
    MacTerminalSessions::Configuration configuration;
    configuration.root = root;
    configuration.tmux = "/usr/bin/tmux";
    configuration.shell = "/bin/sh";
    configuration.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
    configuration.helperLaunch = TerminalHelperLaunch::current();
    auto service = runBlocking(context.get_executor(),
                               MacTerminalSessions::create(context.get_executor(), configuration));
    runBlocking(context.get_executor(), service->setEnabled(true));
    std::vector<std::string> sockets;
    std::vector<std::string> names;
    for (int index = 0; index < count; ++index) {
        TerminalCommand create(TerminalCommand::Action::create, Uuid::random().text());
        create.provider = TerminalProvider::shell;
        create.size = TerminalSize{80, 24};
        create.directory = "/";
        const TerminalReply reply =
            runBlocking(context.get_executor(), service->handle(create, "bench"));
        if (!reply.session) throw std::runtime_error(reply.error.value_or("create failed"));
        sockets.push_back(TerminalFiles::tmuxSocketPath(reply.session->id, root));
        names.push_back(reply.session->tmuxName());
        tmuxAnswer(sockets.back(),
                   {"send-keys", "-t", names.back(),
                    "stty -opost; cat '" + printed.string() + "'; echo fi''lled", "Enter"});
    }
    // Full once every pane printed its output and the service journalled all of it: the
    // sessions' positions stop moving.
    const auto start = Clock::now();
    std::vector<std::uint64_t> positions;
    for (;;) {
        if (Clock::now() - start > fillLimit)
            throw std::runtime_error("the terminals did not fill in time");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        bool printedAll = true;
        for (std::size_t index = 0; index < sockets.size(); ++index)
            printedAll =
                printedAll && tmuxAnswer(sockets[index], {"capture-pane", "-p", "-t", names[index]})
                                      .find("filled") != std::string::npos;
        const TerminalReply listed =
            runBlocking(context.get_executor(),
                        service->handle(TerminalCommand(TerminalCommand::Action::list), "bench"));
        std::vector<std::uint64_t> now;
        for (const TerminalSession& session :
             listed.sessions.value_or(std::vector<TerminalSession>{}))
            now.push_back(session.position);
        if (printedAll && now == positions) break;
        positions = std::move(now);
    }
    runBlocking(context.get_executor(), service->shutdown());
    work.reset();
    runner.join();
    return sockets;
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
        tmuxAnswer(socket, {"kill-server"});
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
