/*
 * Builds a record of one process from two /proc files: its pid and start time from stat, its
 * effective uid from status. readProcessRecord loads both texts in turn into the same stack
 * buffer, so views into the first must be used up before the second is read. The result fills in
 * stages: an error number when a read fails, the byte count once stat is in, and the record itself
 * only after every field has parsed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "corvane/platform/process.hpp"

namespace corvane::process {
namespace {

// The largest /proc/<pid>/stat or status read; both are far smaller.
constexpr std::size_t maxProcessFileBytes = 4096;

// Reads a whole /proc file of at most maxProcessFileBytes; the byte count, or -1 with errno set.
int readProcessFile(const std::string& path, char (&buffer)[maxProcessFileBytes]) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    // One read may return less than the whole file, so reading goes on until end of file or a full
    // buffer.
    std::size_t used = 0;
    while (used < sizeof buffer) {
        const ssize_t got = ::read(descriptor, buffer + used, sizeof buffer - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first because close may overwrite errno, which the caller reports.
            const int error = errno;
            ::close(descriptor);
            errno = error;
            return -1;
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    ::close(descriptor);
    return static_cast<int>(used);
}

// The whole text has to be the number: "12a", " 12" and an empty field all fail.
template <typename Number>
bool parseNumber(std::string_view text, Number& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// The field `number` (counted from 1) of a /proc/<pid>/stat text. Fields after the command are
// counted from its last ")", since the command itself may hold spaces and parentheses.
std::string_view statField(std::string_view text, int number) {
    // With "7 (a) b) S 1", field 1 is "7", and the text after the last ")" starts at field 3, "S".
    // Asking for field 2 gives an empty view, as does a field past the end.
    if (number == 1) return text.substr(0, text.find(' '));
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return {};
    std::string_view rest = text.substr(close + 1);
    for (int at = 3;; ++at) {
        const std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) return {};
        rest.remove_prefix(start);
        // The last field may have no separator after it; the minimum turns npos into the end of
        // the text.
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        if (at == number) return rest.substr(0, end);
        rest.remove_prefix(end);
    }
}

// The effective uid: the second number of the "Uid:" line of /proc/<pid>/status.
bool effectiveUid(std::string_view status, uid_t& uid) {
    // The leading newline ties the match to the start of a line; 5 is the length of "\nUid:".
    const std::size_t line = status.find("\nUid:");
    if (line == std::string_view::npos) return false;
    std::string_view rest = status.substr(line + 5);
    // Cut at the line's end, so a line with too few numbers fails instead of borrowing from the
    // next one.
    rest = rest.substr(0, rest.find('\n'));
    for (int index = 0; index < 2; ++index) {
        const std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        if (index == 1) return parseNumber(rest.substr(0, end), uid);
        rest.remove_prefix(end);
    }
    return false;
}

}  // namespace

ProcessRecordRead readProcessRecord(pid_t pid) {
    ProcessRecordRead read;
    if (pid <= 0) return read;
    const std::string folder = "/proc/" + std::to_string(pid);
    char buffer[maxProcessFileBytes];
    errno = 0;
    const int bytes = readProcessFile(folder + "/stat", buffer);
    if (bytes < 0) {
        read.errorNumber = errno;
        return read;
    }
    read.bytes = bytes;
    const std::string_view stat(buffer, static_cast<std::size_t>(bytes));
    pid_t statPid = 0;
    std::int64_t ticks = 0;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    // sysconf gives -1 on failure, so the last test also guards the divisions below. Field 22 is
    // the start time in clock ticks since boot.
    if (!parseNumber(statField(stat, 1), statPid) || statPid != pid ||
        !parseNumber(statField(stat, 22), ticks) || ticksPerSecond <= 0)
        return read;
    ProcessRecord record;
    record.pid = pid;
    record.startSeconds = ticks / ticksPerSecond;
    // With 100 ticks a second, 12345 ticks give 123 s and 45 * 1000000 / 100 = 450000
    // microseconds. Multiplying before dividing keeps the fraction.
    record.startMicroseconds = (ticks % ticksPerSecond) * 1'000'000 / ticksPerSecond;
    if (record.startSeconds <= 0) return read;
    // This overwrites the stat text; its numbers are already copied out. The process may have
    // ended since the first read, which shows up here as an error.
    const int statusBytes = readProcessFile(folder + "/status", buffer);
    if (statusBytes < 0) {
        read.errorNumber = errno;
        return read;
    }
    if (!effectiveUid(std::string_view(buffer, static_cast<std::size_t>(statusBytes)),
                      record.effectiveUid))
        return read;
    read.record = record;
    return read;
}

}  // namespace corvane::process
