/*
 * Turns each logged message into an entry and hands it to one destination. While a capture sink
 * exists, the newest one stores the entry in memory and nothing is written out. Otherwise the
 * entry goes to a writer chosen once per process: the systemd journal if its socket is present at
 * the first such write, or else standard error. The list of captures and each capture's entries
 * have separate mutexes, and neither is held while the other is taken.
 */
#include "corvane/platform/log.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

namespace corvane::log {

// Owned jointly by a sink and by a write in progress, so a sink destroyed during that write does
// not free the store under it.
struct detail::CaptureStore {
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

namespace {

// One line on standard error: "2024-05-01T09:30:00.123Z notice net.halberk.corvane[terminal]: …".
void writeToStandardError(const Entry& entry) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so that the two parts of the stamp belong
    // together.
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
    // A write may accept only part of the line, so the loop goes on with what is left.
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere left to report a failing log
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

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
    // Reached only by a value outside the enumerators, which is treated as info.
    return 6;
}

bool journalAvailable() {
    struct stat status {};
    return ::stat(journalSocket, &status) == 0 && S_ISSOCK(status.st_mode);
}

// Falls back to standard error for an entry the journal does not take.
void writeToJournal(const Entry& entry) {
    if (!sendToJournal(journalSocket, journalFields(entry))) writeToStandardError(entry);
}

using Writer = void (*)(const Entry&);

Writer processWriter() {
    // Initialised once, even with several threads logging first; a journal socket that appears or
    // goes away later does not change the choice.
    static const Writer writer = [] {
        if (journalAvailable()) return &writeToJournal;
        return &writeToStandardError;
    }();
    return writer;
}

std::mutex captureMutex;
std::vector<std::shared_ptr<detail::CaptureStore>> captures;  // newest last

// The returned pointer shares ownership, so the store stays valid after the lock is released.
std::shared_ptr<detail::CaptureStore> currentCapture() {
    std::lock_guard lock(captureMutex);
    return captures.empty() ? nullptr : captures.back();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> journalFields(const Entry& entry) {
    return {{"MESSAGE", entry.message},
            {"PRIORITY", fmt::format("{}", journalPriority(entry.level))},
            {"SUBSYSTEM", entry.subsystem},
            {"CATEGORY", entry.category},
            {"SYSLOG_IDENTIFIER", program_invocation_short_name}};
}

// Encodes fields in the journal's native format. MESSAGE with "hi" becomes "MESSAGE=hi" and a
// newline; with "a", a newline and "b" it becomes "MESSAGE", a newline, the bytes 3 0 0 0 0 0 0 0,
// the three value bytes and a closing newline.
std::string journalDatagram(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string datagram;
    for (const auto& [name, value] : fields) {
        datagram += name;
        if (value.find('\n') == std::string::npos) {
            datagram += '=';
        } else {
            // A value that spans lines goes as its length, 64-bit little-endian, and its bytes.
            datagram += '\n';
            std::uint64_t length = value.size();
            for (int byte = 0; byte < 8; ++byte, length >>= 8)
                datagram += static_cast<char>(length & 0xFF);
        }
        datagram += value;
        datagram += '\n';
    }
    return datagram;
}

bool sendToJournal(const std::filesystem::path& socketPath,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because the path needs a terminating zero, which the zeroed address
    // supplies.
    if (socketPath.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size());
    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    const std::string datagram = journalDatagram(fields);
    // The cast is needed because iovec has no const form; sendmsg only reads the bytes.
    iovec vector{const_cast<char*>(datagram.data()), datagram.size()};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    bool delivered = sent >= 0;
    // errno still comes from the failed sendmsg here, so no other call may be put between them.
    if (!delivered && (errno == EMSGSIZE || errno == ENOBUFS)) {
        // Too large for one datagram: the journal reads the fields from a sealed memory file
        // passed along instead.
        const int file = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (file >= 0) {
            bool written = true;
            // Partial writes advance the offset, and a result of zero counts as failure, so the
            // loop cannot spin.
            for (std::size_t at = 0; written && at < datagram.size();) {
                const ssize_t count = ::write(file, datagram.data() + at, datagram.size() - at);
                if (count < 0 && errno == EINTR) continue;
                written = count > 0;
                if (written) at += static_cast<std::size_t>(count);
            }
            // Sealing has to follow the writing, since the write seal blocks further writes. The
            // last seal stops the set of seals from being changed.
            if (written && ::fcntl(file, F_ADD_SEALS,
                                   F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
                // The buffer size includes alignment padding (CMSG_SPACE), while the header's
                // length below leaves out the trailing padding (CMSG_LEN).
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
                msghdr passing{};
                passing.msg_name = &address;
                passing.msg_namelen = sizeof address;
                passing.msg_control = control;
                passing.msg_controllen = sizeof control;
                cmsghdr* header = CMSG_FIRSTHDR(&passing);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(header), &file, sizeof(int));
                // This message has no data bytes, just the descriptor. Once it is sent, the kernel
                // holds its own reference to the file, so the local descriptor can be closed.
                do {
                    sent = ::sendmsg(socket, &passing, MSG_NOSIGNAL);
                } while (sent < 0 && errno == EINTR);
                delivered = sent >= 0;
            }
            ::close(file);
        }
    }
    ::close(socket);
    return delivered;
}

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
    // The list's lock is already released here; a sink destroyed in between simply takes this last
    // entry with it.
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

// Removes its own store wherever it stands in the list, so sinks may end in any order. If it was
// the newest, the one before it receives entries again.
CaptureSink::~CaptureSink() {
    std::lock_guard lock(captureMutex);
    captures.erase(std::remove(captures.begin(), captures.end(), store_), captures.end());
}

// Returns a copy made under the lock, which later writes do not alter.
std::vector<Entry> CaptureSink::entries() const {
    std::lock_guard lock(store_->mutex);
    return store_->entries;
}

void CaptureSink::clear() {
    std::lock_guard lock(store_->mutex);
    store_->entries.clear();
}

}  // namespace corvane::log
