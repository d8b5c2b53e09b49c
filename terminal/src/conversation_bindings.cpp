/*
 * Keeps a journal of the conversations a session folder was bound to, one JSON line each with
 * sequence numbers from 1, beside a legacy file that holds a single conversation. Recording and
 * reading both run under a file lock and first cut off a torn last line, so that new lines start
 * cleanly. Recording appends on a change, flushes the journal and then brings the legacy file into
 * line. Reading checks the whole sequence and can fill an empty journal from the legacy file. A
 * complete line that breaks the rules ends the call with an exception and is not repaired.
 */
#include "corvane/terminal/conversation_bindings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "corvane/platform/files.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {
namespace {

using Binding = TerminalConversationBindings::Binding;
namespace fs = std::filesystem;

// Takes errno as it stands, so it has to be called straight after the failed call.
[[noreturn]] void throwBindingsIo(std::string_view operation, const fs::path& path) {
    throw files::FileError(files::FileErrorKind::io, errno, operation, path);
}

int openBindingsFile(const fs::path& path) {
    // O_NOFOLLOW refuses a link in place of the file. The file is not opened for appending, so a
    // writer must seek to the end itself.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Takes the exclusive lock, polling until the wait's limit has passed on its clock.
bool lockWithinLimit(int descriptor, const TerminalConversationBindings::LockWait& wait) {
    const Clock& clock = wait.clock ? *wait.clock : systemClock();
    MonotonicTime deadline = timeAfter(clock.monotonicNow(), wait.limit);
    while (true) {
        // Tried before the deadline is looked at, so even a limit of zero gets one attempt.
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        // Anything but a lock held elsewhere will not pass by waiting, so it gives up at once.
        if (errno != EWOULDBLOCK) return false;
        MonotonicTime now = clock.monotonicNow();
        if (now >= deadline) return false;
        // The last pause is cut to the time left, and one more attempt follows it.
        auto step = std::min<std::chrono::nanoseconds>(wait.pollInterval, deadline - now);
        // A given pause replaces the real sleep. The wait's clock has to move on meanwhile, or the
        // deadline is never reached.
        if (wait.pause) {
            wait.pause(step);
        } else {
            std::this_thread::sleep_for(step);
        }
    }
}

// The open journal of one locked call.
struct BindingsJournal {
    // Borrowed: withLockedBindings closes it when the body ends, so it must not be kept beyond
    // that.
    int descriptor = -1;
    fs::path path;
};

template <class Body>
auto withLockedBindings(const fs::path& folder, const TerminalConversationBindings::LockWait& wait,
                        Body&& body) {
    fs::path history = folder / bindingsFolderName;
    TerminalFiles::directory(history);
    // The lock belongs to this opening of the file, and each call opens its own, so it holds
    // between threads of one process as well as between processes.
    int lock = openBindingsFile(history / bindingsLockName);
    if (lock < 0) throw TerminalFailure::storage();
    if (!lockWithinLimit(lock, wait)) {
        ::close(lock);
        throw TerminalFailure::storage();
    }
    // Runs on return and on a throw from the body alike, and closes the journal before the lock is
    // let go.
    struct Release {
        int lock;
        int journal = -1;
        ~Release() {
            if (journal >= 0) ::close(journal);
            ::flock(lock, LOCK_UN);
            ::close(lock);
        }
    } release{lock};
    BindingsJournal journal{openBindingsFile(history / bindingsJournalName),
                            history / bindingsJournalName};
    if (journal.descriptor < 0) throw TerminalFailure::storage();
    // Handed over before the checks below, which may throw, so that the descriptor is closed then
    // too.
    release.journal = journal.descriptor;
    struct stat status {};
    if (::fstat(journal.descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        throw TerminalFailure::storage();
    return body(journal);
}

// Also moves the file position to the end, which appendBinding relies on.
off_t bindingsLength(const BindingsJournal& journal) {
    off_t length = ::lseek(journal.descriptor, 0, SEEK_END);
    if (length < 0) throwBindingsIo("lseek", journal.path);
    return length;
}

void readBindingsFully(const BindingsJournal& journal, off_t from, std::size_t count, Bytes& out) {
    out.resize(count);
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(journal.descriptor, out.data() + done, count - done,
                              from + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwBindingsIo("read", journal.path);
        // The file ended early; the buffer is then cut to what was read, so callers must go by its
        // size.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    out.resize(done);
}

void truncateBindings(const BindingsJournal& journal, off_t length) {
    if (::ftruncate(journal.descriptor, length) != 0) throwBindingsIo("ftruncate", journal.path);
}

void flushBindings(const BindingsJournal& journal) {
    if (files::syncToDisk(journal.descriptor) != 0) throwBindingsIo("fsync", journal.path);
}

bool soundBinding(const Binding& binding) {
    return binding.sequence != 0 && binding.provider != TerminalProvider::shell &&
           TerminalSession::validConversationID(binding.conversation);
}

Binding decodeBindingLine(ByteView line) {
    return json::decode<Binding>(asText(line));
}

// Cuts a torn end and returns the last binding, reading at most the final window.
std::optional<Binding> bindingsTail(const BindingsJournal& journal) {
    constexpr std::size_t window = TerminalConversationBindings::tailWindowBytes;
    off_t length = bindingsLength(journal);
    if (length == 0) return std::nullopt;
    bool longer = static_cast<std::size_t>(length) > window;
    off_t start = longer ? length - static_cast<off_t>(window) : 0;
    Bytes bytes;
    readBindingsFully(journal, start, static_cast<std::size_t>(length - start), bytes);
    // Each complete line ends in a line feed, so whatever follows the last one is an unfinished
    // write.
    auto lastFeed = std::find(bytes.rbegin(), bytes.rend(), '\n');
    if (lastFeed == bytes.rend()) {
        // A full window without a line feed is too long for a torn line, so nothing is cut. If the
        // whole file was in view, it is one torn line and the journal becomes empty.
        if (longer) throw TerminalFailure::storage();
        truncateBindings(journal, 0);
        return std::nullopt;
    }
    // The index of the last line feed. For "ab\ncd\nxy" it is 5: the file is cut to 6 bytes, the
    // feed before it is at 2, so the line starts at 3 and reads "cd".
    std::size_t end = static_cast<std::size_t>(bytes.rend() - lastFeed) - 1;
    if (end + 1 < bytes.size()) truncateBindings(journal, start + static_cast<off_t>(end) + 1);
    auto previous = std::find(bytes.rbegin() + static_cast<std::ptrdiff_t>(bytes.size() - end),
                              bytes.rend(), '\n');
    std::size_t lineStart = 0;
    if (previous == bytes.rend()) {
        // The last line begins before the window, so it cannot be read whole.
        if (longer) throw TerminalFailure::storage();
    } else {
        lineStart = static_cast<std::size_t>(bytes.rend() - previous);
    }
    Binding binding = decodeBindingLine(ByteView(bytes).subspan(lineStart, end - lineStart));
    if (!soundBinding(binding)) throw TerminalFailure::storage();
    return binding;
}

// Needs the lock held, the torn end cut and a sequence one above the last. It does not flush; the
// callers do that once they have finished appending.
Binding appendBinding(const BindingsJournal& journal, std::uint64_t sequence,
                      std::string conversation, const TerminalSession& session,
                      const Clock& clock) {
    Binding binding;
    binding.sequence = sequence;
    binding.provider = session.provider;
    binding.conversation = std::move(conversation);
    binding.epoch = session.epoch;
    binding.observedAt = ReferenceDate::fromSystemTime(clock.wallNow());
    std::string line = json::encode(binding);
    // The line feed goes last, so a write that stops midway leaves a line without one, which
    // bindingsTail cuts off next time.
    line.push_back('\n');
    // Called for its seek to the end. Without it the write would start at the old position, which
    // lies beyond the end after a cut.
    bindingsLength(journal);
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t wrote = ::write(journal.descriptor, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) throwBindingsIo("write", journal.path);
        done += static_cast<std::size_t>(wrote);
    }
    return binding;
}

std::optional<std::string> readLegacyConversation(const fs::path& folder) {
    try {
        return TerminalFiles::read<std::string>(folder / legacyConversationName,
                                                TerminalConversationBindings::legacyLimitBytes);
    } catch (const files::FileError& error) {
        // Only a missing file counts as no conversation; other failures are passed on, and record
        // and read treat them differently.
        if (error.kind() == files::FileErrorKind::notFound) return std::nullopt;
        throw;
    }
}

const Clock& bindingsClock(const TerminalConversationBindings::LockWait& wait) {
    return wait.clock ? *wait.clock : systemClock();
}

}  // namespace

void TerminalConversationBindings::record(std::string_view conversation,
                                          const TerminalSession& session, const fs::path& folder,
                                          const LockWait& wait) {
    if (session.provider == TerminalProvider::shell ||
        !TerminalSession::validConversationID(conversation))
        throw TerminalFailure::invalid();
    const Clock& clock = bindingsClock(wait);
    withLockedBindings(folder, wait, [&](const BindingsJournal& journal) {
        std::optional<std::string> legacy = readLegacyConversation(folder);
        off_t before = bindingsLength(journal);
        std::optional<Binding> last = bindingsTail(journal);
        // A changed length shows that a torn end was cut; that has to be flushed even if nothing
        // is appended.
        bool repaired = bindingsLength(journal) != before;
        // An empty journal first takes in the legacy conversation as number 1, under the present
        // session's provider and epoch; a different new one then becomes number 2.
        if (!last && legacy && TerminalSession::validConversationID(*legacy)) {
            last = appendBinding(journal, 1, *legacy, session, clock);
            repaired = true;
        }
        bool legacyMatches = legacy && *legacy == conversation;
        // The same conversation under another provider still gets a line of its own.
        if (last && last->conversation == conversation && last->provider == session.provider) {
            if (legacyMatches && !repaired) return;
        } else {
            appendBinding(journal, (last ? last->sequence : 0) + 1, std::string(conversation),
                          session, clock);
        }
        // The journal reaches the disk before the legacy file changes. If the work stops in
        // between, the next call finds the legacy file out of step and writes it again.
        flushBindings(journal);
        if (legacyMatches) return;
        TerminalFiles::writeData(asBytes(json::encode(std::string(conversation))),
                                 folder / legacyConversationName);
    });
}

std::vector<Binding> TerminalConversationBindings::read(
    const fs::path& folder, const std::optional<TerminalSession>& adoptingLegacy,
    const LockWait& wait) {
    if (adoptingLegacy && (adoptingLegacy->id != folder.filename().string() ||
                           adoptingLegacy->provider == TerminalProvider::shell))
        throw TerminalFailure::invalid();
    const Clock& clock = bindingsClock(wait);
    return withLockedBindings(folder, wait, [&](const BindingsJournal& journal) {
        // Called for cutting the torn end and checking the last line; the binding it returns is
        // not needed here.
        bindingsTail(journal);
        std::vector<Binding> result;
        Bytes pending;
        Bytes chunk(readChunkBytes);
        off_t offset = 0;
        while (true) {
            ssize_t got = ::pread(journal.descriptor, chunk.data(), chunk.size(), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throwBindingsIo("read", journal.path);
            if (got == 0) break;
            offset += got;
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + got);
            std::size_t lineStart = 0;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                if (pending[i] != '\n') continue;
                Binding binding =
                    decodeBindingLine(ByteView(pending).subspan(lineStart, i - lineStart));
                // Numbers must run 1, 2, 3 without a gap: with two bindings read, the next line
                // has to hold 3.
                if (binding.sequence != result.size() + 1 || !soundBinding(binding))
                    throw TerminalFailure::storage();
                result.push_back(std::move(binding));
                lineStart = i + 1;
            }
            // Keeps the start of a line that the chunk boundary split, to be completed by the next
            // chunk.
            pending.erase(pending.begin(),
                          pending.begin() + static_cast<std::ptrdiff_t>(lineStart));
            // Bounds the memory that a line without an end could take up.
            if (pending.size() >= maximumUnterminatedBytes) throw TerminalFailure::storage();
        }
        if (!result.empty() || !adoptingLegacy) return result;
        std::optional<std::string> legacy;
        try {
            // Unlike in record, an unreadable legacy file counts as none, so the caller gets an
            // empty list and no exception.
            legacy = readLegacyConversation(folder);
        } catch (const std::exception&) {
            legacy.reset();
        }
        if (!legacy || !TerminalSession::validConversationID(*legacy)) return result;
        // Written to the journal as well as returned, so later reads find it there without the
        // legacy file.
        result.push_back(appendBinding(journal, 1, *legacy, *adoptingLegacy, clock));
        flushBindings(journal);
        return result;
    });
}

}  // namespace corvane::terminal
