// Test support: processes found and watched through /proc, for tests of what a program leaves
// running when it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/process.hpp"

namespace corvane::testing_support {

// The processes whose command line contains `text`, as the kernel tells them apart.
inline std::vector<process::ProcessRecord> processesNaming(const std::string& text) {
    std::vector<process::ProcessRecord> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(file)), {});
        if (line.find(text) == std::string::npos) continue;
        if (auto record = process::readProcessRecord(std::stoi(name)).record)
            found.push_back(*record);
    }
    return found;
}

// Whether the process still runs: it is there, the same one, and not a zombie left for its
// parent to reap.
inline bool stillRunning(const process::ProcessRecord& record) {
    if (process::readProcessRecord(record.pid).record != record) return false;
    std::ifstream file("/proc/" + std::to_string(record.pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), {});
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
