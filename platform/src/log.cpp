#include "corvane/platform/log.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#ifdef CORVANE_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

namespace corvane::log {

struct detail::CaptureStore {
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

namespace {

// One line on standard error: "2024-05-01T09:30:00.123Z notice net.halberk.corvane[terminal]: …".
void writeToStandardError(const Entry& entry) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string line =
        fmt::format("{}.{:03}Z {} {}[{}]: {}\n", stamp, milliseconds, levelName(entry.level),
                    entry.subsystem, entry.category, entry.message);
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere left to report a failing log
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

#ifdef CORVANE_HAVE_SYSTEMD
constexpr const char* journalSocket = "/run/systemd/journal/socket";

int journalPriority(Level level) {
    switch (level) {
        case Level::debug:
            return 7;  // LOG_DEBUG
        case Level::info:
            return 6;  // LOG_INFO
        case Level::notice:
            return 5;  // LOG_NOTICE
        case Level::error:
            return 3;  // LOG_ERR
        case Level::fault:
            return 2;  // LOG_CRIT
    }
    return 6;
}

bool journalAvailable() {
    struct stat status {};
    return ::stat(journalSocket, &status) == 0 && S_ISSOCK(status.st_mode);
}

// Falls back to standard error for an entry the journal does not take.
void writeToJournal(const Entry& entry) {
    std::string fields[] = {
        "MESSAGE=" + entry.message,
        fmt::format("PRIORITY={}", journalPriority(entry.level)),
        "SUBSYSTEM=" + entry.subsystem,
        "CATEGORY=" + entry.category,
        std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name,
    };
    iovec vectors[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i)
        vectors[i] = iovec{fields[i].data(), fields[i].size()};
    if (sd_journal_sendv(vectors, static_cast<int>(std::size(fields))) < 0)
        writeToStandardError(entry);
}
#endif

using Writer = void (*)(const Entry&);

Writer processWriter() {
    static const Writer writer = [] {
#ifdef CORVANE_HAVE_SYSTEMD
        if (journalAvailable()) return &writeToJournal;
#endif
        return &writeToStandardError;
    }();
    return writer;
}

std::mutex captureMutex;
std::vector<std::shared_ptr<detail::CaptureStore>> captures;  // newest last

std::shared_ptr<detail::CaptureStore> currentCapture() {
    std::lock_guard lock(captureMutex);
    return captures.empty() ? nullptr : captures.back();
}

}  // namespace

std::string_view levelName(Level level) {
    switch (level) {
        case Level::debug:
            return "debug";
        case Level::info:
            return "info";
        case Level::notice:
            return "notice";
        case Level::error:
            return "error";
        case Level::fault:
            return "fault";
    }
    return "info";
}

void Logger::write(Level level, std::string_view message) const {
    Entry entry{level, subsystem_, category_, std::string(message)};
    if (auto capture = currentCapture()) {
        std::lock_guard lock(capture->mutex);
        capture->entries.push_back(std::move(entry));
        return;
    }
    processWriter()(entry);
}

CaptureSink::CaptureSink() : store_(std::make_shared<detail::CaptureStore>()) {
    std::lock_guard lock(captureMutex);
    captures.push_back(store_);
}

CaptureSink::~CaptureSink() {
    std::lock_guard lock(captureMutex);
    captures.erase(std::remove(captures.begin(), captures.end(), store_), captures.end());
}

std::vector<Entry> CaptureSink::entries() const {
    std::lock_guard lock(store_->mutex);
    return store_->entries;
}

void CaptureSink::clear() {
    std::lock_guard lock(store_->mutex);
    store_->entries.clear();
}

}  // namespace corvane::log
