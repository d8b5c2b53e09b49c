/*
 * Gives the running process one launch record, built on the first call to current() and kept until
 * exit: a random id, the pid and the start time in Unix seconds. The start time is the machine's
 * boot time plus the process record's start, which counts from boot.
 */
#include "corvane/terminal/helper_launch.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::terminal {
namespace {

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The boot time ("btime") of /proc/stat, in Unix seconds.
std::optional<std::int64_t> bootTime() {
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (!line.starts_with("btime ")) continue;
        try {
            // Dropping the six characters of "btime " leaves the number: "btime 1700000000" gives
            // 1700000000. stoll throws on a line without digits or out of range.
            return std::stoll(line.substr(6));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

const TerminalHelperLaunch& TerminalHelperLaunch::current() {
    static const TerminalHelperLaunch launch = [] {
        TerminalHelperLaunch made;
        made.launch = Uuid::random().text();
        made.pid = static_cast<std::int32_t>(::getpid());
        made.startedAtUnix = processStart(made.pid);
        return made;
    }();
    return launch;
}

std::int64_t TerminalHelperLaunch::processStart(std::int32_t pid) {
    const process::ProcessRecordRead read = process::readProcessRecord(pid);
    const std::optional<std::int64_t> boot = bootTime();
    // Without the process record or the boot time, the result is the time of this call.
    if (!read.record || !boot) return secondsNow();
    return *boot + read.record->startSeconds;
}

}  // namespace corvane::terminal
