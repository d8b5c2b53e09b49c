// Test support: processes found and watched through /proc, for tests of what a program leaves
// running when it ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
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

}  // namespace corvane::testing_support
