// Test support: processes found and watched through /proc, for tests of what a program leaves
// running when it ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/platform/process.hpp"

namespace corvane::testing_support {

// What a file of /proc holds, empty when it cannot be read: a process may end between the
// listing and the read, which then fails with ESRCH (and libstdc++'s streams throw on that).
inline std::string procFileText(const std::filesystem::path& path) {
    std::string text;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(descriptor);
    return text;
}

// The processes whose command line contains `text`, as the kernel tells them apart.
inline std::vector<process::ProcessRecord> processesNaming(const std::string& text) {
    std::vector<process::ProcessRecord> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (procFileText(entry.path() / "cmdline").find(text) == std::string::npos) continue;
        if (auto record = process::readProcessRecord(std::stoi(name)).record)
            found.push_back(*record);
    }
    return found;
}

// The parent of process `pid` as /proc/<pid>/stat names it; 0 when it cannot be read.
inline pid_t parentOf(pid_t pid) {
    const std::string stat = procFileText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return 0;
    // After ") " come the state and the parent's pid.
    return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// Every process descended from `ancestor` now (its children, theirs, and so on), as the kernel
// tells them apart.
inline std::vector<process::ProcessRecord> descendantsOf(pid_t ancestor) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // pid, its parent
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        parents.emplace_back(pid, parentOf(pid));
    }
    std::vector<pid_t> found{ancestor};
    for (std::size_t next = 0; next < found.size(); ++next)
        for (const auto& [pid, parent] : parents)
            if (parent == found[next]) found.push_back(pid);
    std::vector<process::ProcessRecord> records;
    for (std::size_t i = 1; i < found.size(); ++i)
        if (auto record = process::readProcessRecord(found[i]).record) records.push_back(*record);
    return records;
}

// The descendants of `ancestor`, once one of them has a command line containing `text` (none
// after `wait`).
inline std::vector<process::ProcessRecord> awaitDescendantNaming(pid_t ancestor,
                                                                 const std::string& text,
                                                                 std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::vector<process::ProcessRecord> found = descendantsOf(ancestor);
        for (const process::ProcessRecord& record : found)
            if (procFileText("/proc/" + std::to_string(record.pid) + "/cmdline").find(text) !=
                std::string::npos)
                return found;
        if (std::chrono::steady_clock::now() >= until) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whether the process still runs: it is there, the same one, and not a zombie left for its
// parent to reap.
inline bool stillRunning(const process::ProcessRecord& record) {
    if (process::readProcessRecord(record.pid).record != record) return false;
    const std::string stat = procFileText("/proc/" + std::to_string(record.pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether every one of `records` has ended within `wait`, looked at every 10 ms.
inline bool allEndWithin(const std::vector<process::ProcessRecord>& records,
                         std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        bool running = false;
        for (const process::ProcessRecord& record : records)
            running = running || stillRunning(record);
        if (!running) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The processes naming `text`, once there are at least `count` of them (none after `wait`).
inline std::vector<process::ProcessRecord> awaitProcessesNaming(const std::string& text,
                                                                std::size_t count,
                                                                std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::vector<process::ProcessRecord> found = processesNaming(text);
        if (found.size() >= count) return found;
        if (std::chrono::steady_clock::now() >= until) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A program's run as /usr/bin/time sees it: its exit code, its standard output, and the peak
// resident size, in megabytes, of it and what it waited for (-1 when time gave none). Started
// from that small program, the figure carries none of the test program's own size, and runs
// measured so may go on beside each other from threads of the test.
struct TimedRun {
    int exitCode = -1;
    std::string output;
    long megabytes = -1;
};
inline TimedRun timedRun(std::vector<std::string> arguments, process::RunOptions options) {
    arguments.insert(arguments.begin(), {"/usr/bin/time", "-f", "%M"});
    const process::RunResult run = process::run(arguments, options);
    TimedRun out{run.status.signal == 0 ? run.status.exitCode : 128 + run.status.signal, run.output,
                 -1};
    std::string error = run.errorOutput;
    while (!error.empty() && error.back() == '\n')
        error.pop_back();
    const std::size_t line = error.rfind('\n');
    const std::string last = error.substr(line == std::string::npos ? 0 : line + 1);
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos)
        out.megabytes = std::atol(last.c_str()) / 1024;
    return out;
}

}  // namespace corvane::testing_support
