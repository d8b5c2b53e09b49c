#include "corvane/terminal/helper_launch.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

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
            return std::stoll(line.substr(6));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks after boot. The fields are counted
// after the last ")", since the command name before it may itself hold spaces and parentheses.
std::optional<std::int64_t> startTicks(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number) {  // the first field after ")" is number 3
        if (!(fields >> field)) return std::nullopt;
    }
    try {
        return std::stoll(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
    const std::optional<std::int64_t> ticks = startTicks(pid);
    const std::optional<std::int64_t> boot = bootTime();
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || ticksPerSecond <= 0) return secondsNow();
    return *boot + *ticks / ticksPerSecond;
}

}  // namespace corvane::terminal
