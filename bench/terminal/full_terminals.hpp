// Full terminals for the benchmarks that start a session service around them, as a restart of
// the helper finds them. A session service in the calling process creates each: a shell in a tmux
// server of its own whose pane prints distinct mixed output (compiler and build lines, coloured
// listings, warnings, base64) until its scrollback is full, more than its tmux history (50,000
// lines) and its emulator's scrollback hold. Then the service is shut down, which leaves the
// servers running with their journals and checkpoints on disk. Each benchmark is a program of its
// own and includes this once.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../terminal/tests/mixed_output.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal::bench {

// What each terminal prints, and how long filling them all may take.
inline constexpr std::size_t fullTerminalPrintedBytes = 8'000'000;
inline constexpr auto fullTerminalsFillLimit = std::chrono::minutes(5);

// The answer of a tmux command to the server at `socket`, without its last line feed.
inline std::string fullTerminalTmuxAnswer(const std::string& socket,
                                          std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-S", socket});
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin"};
    std::string output = process::run(arguments, options).output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

// The configuration of a session service on `root` whose shells find their home in `home`.
inline TerminalSessions::Configuration fullTerminalsConfiguration(
    const std::filesystem::path& root, const std::filesystem::path& home) {
    TerminalSessions::Configuration configuration;
    configuration.root = root;
    configuration.tmux = "/usr/bin/tmux";
    configuration.shell = "/bin/sh";
    configuration.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
    configuration.helperLaunch = TerminalHelperLaunch::current();
    return configuration;
}

// Makes `count` full terminals of the owner "bench" in `root`, printing a file kept in `home`,
// and leaves their tmux servers running; gives their sockets.
inline std::vector<std::string> storeFullTerminals(const std::filesystem::path& root,
                                                   const std::filesystem::path& home, int count) {
    std::filesystem::create_directories(root);
    if (count == 0) return {};
    const std::filesystem::path printed = home / "printed.txt";
    if (!std::filesystem::exists(printed))
        std::ofstream(printed, std::ios::binary)
            << terminal::testing::mixedOutput(fullTerminalPrintedBytes);

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread runner([&context] { context.run(); });
    auto service = runBlocking(
        context.get_executor(),
        TerminalSessions::create(context.get_executor(), fullTerminalsConfiguration(root, home)));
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
        fullTerminalTmuxAnswer(
            sockets.back(),
            {"send-keys", "-t", names.back(),
             "stty -opost; cat '" + printed.string() + "'; echo fi''lled", "Enter"});
    }
    // Full once every pane printed its output and the service journalled all of it: the
    // sessions' positions stop moving.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> positions;
    for (;;) {
        if (std::chrono::steady_clock::now() - start > fullTerminalsFillLimit)
            throw std::runtime_error("the terminals did not fill in time");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        bool printedAll = true;
        for (std::size_t index = 0; index < sockets.size(); ++index)
            printedAll = printedAll && fullTerminalTmuxAnswer(sockets[index], {"capture-pane", "-p",
                                                                               "-t", names[index]})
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

}  // namespace corvane::terminal::bench
