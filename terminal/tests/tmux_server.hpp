// A private tmux server for tests: its socket in a fresh temporary folder, no configuration file,
// and a control client connected to it. The server is killed when the fixture ends.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/terminal/tmux_control_client.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal::testing {

inline constexpr const char* tmuxProgram = "/usr/bin/tmux";

class TmuxServer {
  public:
    TmuxServer() : socket_((folder_ / "s").string()) {}
    ~TmuxServer() {
        process::RunOptions options;
        options.environment = environmentEntries();
        process::run({tmuxProgram, "-S", socket_, "kill-server"}, options);
    }

    const std::string& socket() const { return socket_; }
    const TempFolder& folder() const { return folder_; }

    TmuxControlClient::Environment environment() const {
        return {{"PATH", "/usr/bin:/bin"}, {"HOME", folder_.path().string()},
                {"SHELL", "/bin/sh"},      {"TERM", "xterm-256color"},
                {"LANG", "C.UTF-8"},       {"TMUX_TMPDIR", folder_.path().string()}};
    }
    std::vector<std::string> environmentEntries() const {
        std::vector<std::string> entries;
        for (const auto& [name, value] : environment())
            entries.push_back(name + "=" + value);
        return entries;
    }

    // Arguments of a control client that creates the session `name` running `command`.
    std::vector<std::string> newSessionArguments(const std::string& name,
                                                 const std::string& command = "sleep 3600") const {
        return {"-S", socket_, "-f", "/dev/null", "-C", "new-session", "-s",
                name, "-x",    "80", "-y",        "24", command};
    }

    // Runs tmux once against the server (not through the control client).
    process::RunResult run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {tmuxProgram, "-S", socket_});
        process::RunOptions options;
        options.environment = environmentEntries();
        return process::run(arguments, options);
    }

  private:
    TempFolder folder_;
    std::string socket_;
};

// The end of a process, watched from before it is asked to end: "kill-server" returns once the
// server has answered, and a server kept off the CPU may still take new clients after that.
class ProcessEnd {
  public:
    explicit ProcessEnd(const std::string& pid)
        : descriptor_(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0))) {
        if (descriptor_ < 0 && errno != ESRCH)
            throw std::runtime_error("the process " + pid + " cannot be watched");
    }
    ~ProcessEnd() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    ProcessEnd(const ProcessEnd&) = delete;
    ProcessEnd& operator=(const ProcessEnd&) = delete;

    // Returns once the process has ended (a zombie counts as ended); the 30 s bound only keeps a
    // broken test from hanging.
    void wait() const {
        if (descriptor_ < 0) return;  // ended before it was watched
        pollfd watched{descriptor_, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&watched, 1, 30'000);
        } while (ready < 0 && errno == EINTR);
        if (ready != 1) throw std::runtime_error("the process did not end within 30 s");
    }

  private:
    int descriptor_;
};

// Runs the test executor's ready handlers, real pipe events included, until `result` is ready;
// the 30 s bound only keeps a broken test from hanging.
template <typename T>
T driveUntilReady(TestExecutor& test, std::future<T>& result) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (test.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::chrono::steady_clock::now() > giveUp)
            throw std::runtime_error("the operation did not finish within 30 s");
    }
    return result.get();
}

template <typename T>
T driveUntilReady(TestExecutor& test, asio::awaitable<T> operation) {
    std::future<T> result = asio::co_spawn(test.executor(), std::move(operation), asio::use_future);
    return driveUntilReady(test, result);
}

}  // namespace corvane::terminal::testing
