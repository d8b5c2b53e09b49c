/*
 * Keeps a terminal's small state files on disk and works out which tmux socket path belongs to it.
 * The lookup is driven by those files: two flags choose between a socket in the terminal's own
 * folder and one in a short folder elsewhere, and a third file records which short folder that
 * was. Both path lookups check such an outside folder before they return a path in it. Writes pass
 * through replacingWriter and are then committed at once, handed to the caller's batch, or
 * committed now and synced later on a pool thread. Entries of the wrong kind surface as
 * TerminalFailure, while a missing file stays a FileError that callers can tell apart.
 */
#include "corvane/terminal/terminal_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/sessions.hpp"

namespace corvane::terminal {
namespace {

// Runs a file operation, turning the refusals of unsuitable entries into a storage failure.
template <class Operation>
auto refusingUnsuitableEntries(Operation operation) {
    try {
        return operation();
    } catch (const files::FileError& error) {
        // These four kinds say that the wrong sort of entry lies at the path. The rest, notFound
        // included, is rethrown unchanged, so a caller can still treat absence as a normal case.
        switch (error.kind()) {
            case files::FileErrorKind::symbolicLink:
            case files::FileErrorKind::tooLarge:
            case files::FileErrorKind::notRegularFile:
            case files::FileErrorKind::notFolder:
                throw TerminalFailure::storage();
            default:
                throw;
        }
    }
}

// The limit counts bytes of the whole path, because a Unix socket address has room for a short
// path only. A path of exactly the maximum length passes.
std::string checkedSocketPath(const std::filesystem::path& path) {
    std::string text = path.string();
    if (text.size() > TerminalFiles::maximumSocketPathBytes) throw TerminalFailure::storage();
    return text;
}

const log::Logger& socketLogger() {
    static const log::Logger logger(std::string(TerminalSessions::logSubsystem), "terminals");
    return logger;
}

// The id is part of the name because sockets of several terminals can share one short folder: the
// id "ab" gives "t-ab.sock".
std::string socketName(std::string_view id) {
    return "t-" + std::string(id) + ".sock";
}

// The folder the terminal's record names, when it has one: an absolute path without "." or ".."
// parts, else TerminalFailure::storage.
std::optional<std::filesystem::path> recordedSocketFolder(const std::filesystem::path& folder) {
    std::string text;
    try {
        text =
            TerminalFiles::read<std::string>(folder / std::string(TerminalFiles::socketFolderFile),
                                             TerminalFiles::socketFolderLimit);
    } catch (const files::FileError& error) {
        // Having no record is not an error: the caller falls back to choosing a folder itself.
        if (error.kind() == files::FileErrorKind::notFound) return std::nullopt;
        throw;
    } catch (const json::DecodeError&) {
        throw TerminalFailure::storage();
    }
    const std::filesystem::path recorded(text);
    // "/run/../x" normalises to "/x", differs from the record and is refused. "/tmp/a/" is already
    // normal, so the empty file name is what refuses it, and the same check refuses "/".
    if (!recorded.is_absolute() || recorded.lexically_normal() != recorded ||
        recorded.filename().empty())
        throw TerminalFailure::storage();
    return recorded;
}

// A recorded folder other than the shared one, as a lookup finds it: missing (then no server
// listens there), or a real folder of this user; anything else is refused.
void checkRecordedFolder(const std::filesystem::path& folder) {
    // lstat does not follow a link, so a link to a good folder still fails the S_ISDIR test below.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        throw files::FileError(files::FileErrorKind::io, errno, "lstat", folder);
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) throw TerminalFailure::storage();
}

// Ids become parts of file paths, so this has to run before a path is built from one.
void requireCanonicalID(std::string_view id) {
    if (!TerminalSession::validID(id)) throw TerminalFailure::invalid();
}

// Runs a check of a socket folder, turning its refusal into a failure that says what is wrong
// with which folder, and logs it.
template <class Check>
void checkingSocketFolder(const std::filesystem::path& folder, Check check) {
    try {
        check();
    } catch (const files::FileError& error) {
        // This set differs from the one in refusingUnsuitableEntries: a foreign owner counts here,
        // and a file's size plays no part.
        switch (error.kind()) {
            case files::FileErrorKind::symbolicLink:
            case files::FileErrorKind::notFolder:
            case files::FileErrorKind::foreignOwner:
                socketLogger().error("The socket folder {} cannot be used: {}", folder.string(),
                                     error.what());
                throw TerminalFailure::command(terminalNotStarted(error.what()));
            default:
                throw;
        }
    }
}

}  // namespace

std::filesystem::path TerminalFiles::hostRoot() {
    return files::dataFolder() / "Terminals";
}

std::filesystem::path TerminalFiles::shortSocketDirectory() {
    return files::userRuntimeFolder().value_or(files::sharedSocketFolder());
}

// Lists the folders in which sockets of the terminals under root may lie: the one that would be
// chosen now, then other recorded ones without duplicates. A terminal keeps its recorded folder
// even when the current choice has changed, so the first entry alone would not be enough.
std::vector<std::filesystem::path> TerminalFiles::shortSocketDirectories(
    const std::filesystem::path& root) {
    std::vector<std::filesystem::path> folders{shortSocketDirectory()};
    std::error_code error;
    // The error_code forms do not throw. With a missing root the loop is skipped and the current
    // folder alone is returned; an error midway ends the walk with what was found so far.
    for (std::filesystem::directory_iterator entry(root, error), end; !error && entry != end;
         entry.increment(error)) {
        if (!TerminalSession::validID(entry->path().filename().native())) continue;
        std::optional<std::filesystem::path> recorded;
        try {
            recorded = recordedSocketFolder(entry->path());
        } catch (const std::exception&) {
            continue;  // a record that cannot be read names no folder
        }
        if (recorded && std::find(folders.begin(), folders.end(), *recorded) == folders.end())
            folders.push_back(*recorded);
    }
    return folders;
}

// Both flags set means the recorded short folder, the dedicated flag alone means "t-<id>.sock" in
// the terminal's folder, and neither means "tmux.sock" there. A missing flag file counts as false.
std::string TerminalFiles::tmuxSocketPath(std::string_view id, const std::filesystem::path& root) {
    requireCanonicalID(id);
    const std::filesystem::path folder = root / std::string(id);
    const bool dedicated = serverFlag(folder / "dedicated-tmux.json");
    const bool shortFolder = serverFlag(folder / "short-tmux.json");
    // The short flag is meant to stand beside the dedicated one, as recordShortTmuxServer writes
    // them, so alone it is treated as damaged state.
    if (shortFolder && !dedicated) throw TerminalFailure::storage();
    if (shortFolder) {
        const std::optional<std::filesystem::path> recorded = recordedSocketFolder(folder);
        if (!recorded) return shortTmuxSocketPath(id, root);
        std::string path = checkedSocketPath(*recorded / socketName(id));
        if (*recorded == files::sharedSocketFolder())
            trustedSharedFolder(*recorded);
        else
            checkRecordedFolder(*recorded);
        return path;
    }
    if (dedicated) return checkedSocketPath(folder / socketName(id));
    return checkedSocketPath(folder / "tmux.sock");
}

// Prefers the recorded folder, so repeated calls give the same path after a server was recorded
// there. Without a record it picks a folder that suits the socket's name.
std::string TerminalFiles::shortTmuxSocketPath(std::string_view id,
                                               const std::filesystem::path& root) {
    requireCanonicalID(id);
    const std::string name = socketName(id);
    std::optional<std::filesystem::path> folder = recordedSocketFolder(root / std::string(id));
    if (!folder) {
        try {
            folder = files::socketFolder(name, shortSocketDirectory());
        } catch (const files::SocketPathTooLong& error) {
            socketLogger().error("The socket of terminal {} has no place: {}", id, error.what());
            throw TerminalFailure::command(std::string(socketPathTooLong));
        }
    }
    std::string path = checkedSocketPath(*folder / name);
    // A folder taken from the record goes through the same check as one just chosen; a record
    // alone is no proof of what lies there now.
    if (*folder == files::sharedSocketFolder())
        trustedSharedFolder(*folder);
    else
        checkingSocketFolder(*folder, [&] { files::trustSocketFolder(*folder); });
    return path;
}

// Stores the socket's parent folder, so "/tmp/x/t-ab.sock" is recorded as "/tmp/x". The order
// matters: the folder comes first and the short flag last, so a stop in between does not leave a
// short flag without its folder or its dedicated flag.
void TerminalFiles::recordShortTmuxServer(const std::filesystem::path& folder,
                                          const std::string& socket) {
    write(std::filesystem::path(socket).parent_path().string(),
          folder / std::string(socketFolderFile));
    writeData(asBytes(std::string_view("true")), folder / "dedicated-tmux.json");
    writeData(asBytes(std::string_view("true")), folder / "short-tmux.json");
}

// Same files in the same order, but the writers go to the caller's batch and are not committed
// here.
void TerminalFiles::recordShortTmuxServer(const std::filesystem::path& folder,
                                          const std::string& socket,
                                          files::AtomicWriteBatch& batch) {
    write(std::filesystem::path(socket).parent_path().string(),
          folder / std::string(socketFolderFile), batch);
    writeData(asBytes(std::string_view("true")), folder / "dedicated-tmux.json", batch);
    writeData(asBytes(std::string_view("true")), folder / "short-tmux.json", batch);
}

namespace {

// Requires the folder just made (or found) to be a real folder of mode 0700.
void requirePrivateFolder(const std::filesystem::path& folder) {
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "lstat", folder);
    // This has to precede the chmod, which would follow a link and change its target.
    if (!S_ISDIR(status.st_mode)) throw TerminalFailure::storage();
    // The mask covers the set-id and sticky bits too, so a folder of mode 01700 is also reset, and
    // a folder already at the private mode is left untouched.
    if ((status.st_mode & 07777) != files::privateFolderMode &&
        chmod(folder.c_str(), files::privateFolderMode) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "chmod", folder);
}

}  // namespace

void TerminalFiles::directory(const std::filesystem::path& folder) {
    refusingUnsuitableEntries([&] { files::createFolders(folder); });
    requirePrivateFolder(folder);
}

void TerminalFiles::directory(const std::filesystem::path& folder, files::AtomicWriteBatch& batch) {
    refusingUnsuitableEntries([&] { batch.createFolders(folder); });
    requirePrivateFolder(folder);
}

// Outside the runtime folder the short socket folder lies in /tmp, where another user could have
// put a folder or a link of their own first: it is used only when it is plainly ours and private.
void TerminalFiles::trustedSharedFolder(const std::filesystem::path& folder) {
    checkingSocketFolder(folder, [&] { files::trustSharedFolder(folder); });
}

namespace {

// Files written without waiting for the disk, synced one batch at a time on a pool thread. A file
// written again while its batch syncs waits for the next batch.
class LaterSyncs {
  public:
    // The set merges repeated files, while added_ counts each call and so serves as a ticket for
    // awaitAll. Setting running_ under the lock, before submitting, keeps a second add from
    // starting a second task.
    void add(const std::filesystem::path& file) {
        std::lock_guard lock(mutex_);
        waiting_.insert(file);
        ++added_;
        if (running_) return;
        running_ = true;
        pool().submit([this] { run(); });
    }
    void awaitAll() {
        std::unique_lock lock(mutex_);
        // The target is fixed on entry, so files added later do not prolong the wait. With a
        // target of 5, a batch ending at 3 does not release the caller, but one ending at 7 does.
        const std::uint64_t target = added_;
        synced_.wait(lock, [&] { return syncedUpTo_ >= target; });
    }

  private:
    static ElasticThreadPool& pool() {
        // Deliberately not deleted, so no static destructor can take the pool away from a sync
        // still running at exit.
        static ElasticThreadPool* pool = new ElasticThreadPool();
        return *pool;
    }
    static const log::Logger& logger() {
        static const log::Logger logger(std::string(TerminalSessions::logSubsystem), "terminals");
        return logger;
    }
    void run() {
        std::unique_lock lock(mutex_);
        while (!waiting_.empty()) {
            std::set<std::filesystem::path> batch;
            batch.swap(waiting_);
            // Read under the same lock as the swap, so the number covers exactly the files taken
            // so far. The lock is then released, and add does not have to wait for the disk.
            const std::uint64_t batchEnd = added_;
            lock.unlock();
            for (const std::filesystem::path& file : batch) {
                try {
                    files::syncWrittenFile(file);
                } catch (const std::exception& error) {
                    // A failed sync is logged and its batch still counts as finished, so awaitAll
                    // waits for the attempt, not for its success.
                    logger().notice("A terminal state file was not synced: {}", error.what());
                }
            }
            lock.lock();
            syncedUpTo_ = batchEnd;
            synced_.notify_all();
        }
        // Cleared under the lock that saw the set empty: an add after this point finds running_
        // false and submits a new task.
        running_ = false;
    }

    std::mutex mutex_;
    std::condition_variable synced_;
    std::set<std::filesystem::path> waiting_;
    bool running_ = false;
    // added_ numbers the add calls and syncedUpTo_ is the number the last finished batch reached,
    // so it does not exceed added_.
    std::uint64_t added_ = 0, syncedUpTo_ = 0;
};

LaterSyncs& laterSyncs() {
    static LaterSyncs* syncs = new LaterSyncs();
    return *syncs;
}

void writeReplacing(ByteView data, const std::filesystem::path& file, files::FileSync sync) {
    files::AtomicFileWriter writer = TerminalFiles::replacingWriter(file, sync);
    writer.append(data);
    writer.commit();
}

}  // namespace

// Opens a writer for a file, making its folder first. A link at the file's place is the one
// refusal that gets a second attempt, after the link has been found dangling and removed.
files::AtomicFileWriter TerminalFiles::replacingWriter(const std::filesystem::path& file,
                                                       files::FileSync sync) {
    directory(file.parent_path());
    const auto open = [&] { return files::AtomicFileWriter(file, files::privateFileMode, sync); };
    try {
        return open();
    } catch (const files::FileError& error) {
        // Any refusal but a link's is final, with the same failure as every other write.
        if (error.kind() != files::FileErrorKind::symbolicLink)
            refusingUnsuitableEntries([] { throw; });
    }
    // A link to nothing counts as absent: remove the link itself, never a target.
    struct stat target {};
    // stat follows the link: success means the target exists, and an error other than ENOENT, such
    // as a loop of links, proves nothing. Both are refused.
    if (::stat(file.c_str(), &target) == 0 || errno != ENOENT) throw TerminalFailure::storage();
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        throw files::FileError(files::FileErrorKind::io, errno, "unlink", file);
    // A link put back in the meantime is not removed again but ends as a storage failure.
    return refusingUnsuitableEntries(open);
}

void TerminalFiles::writeData(ByteView data, const std::filesystem::path& file) {
    writeReplacing(data, file, files::FileSync::now);
}

void TerminalFiles::writeData(ByteView data, const std::filesystem::path& file,
                              files::AtomicWriteBatch& batch) {
    files::AtomicFileWriter writer = replacingWriter(file);
    writer.append(data);
    batch.add(std::move(writer));
}

// The file is queued after its commit, so the later sync finds the new content in place. Use
// awaitLaterSyncs where the sync must have been attempted.
void TerminalFiles::writeDataSyncingLater(ByteView data, const std::filesystem::path& file) {
    writeReplacing(data, file, files::FileSync::later);
    laterSyncs().add(file);
}

void TerminalFiles::awaitLaterSyncs() {
    laterSyncs().awaitAll();
}

// A missing file means false, but damaged or unreadable content throws, so a broken flag is not
// mistaken for an unset one.
bool TerminalFiles::serverFlag(const std::filesystem::path& file) {
    try {
        return read<bool>(file, serverFlagLimit);
    } catch (const files::FileError& error) {
        if (error.kind() == files::FileErrorKind::notFound) return false;
        throw;
    }
}

files::FileDescriptor TerminalFiles::openForWriting(const std::filesystem::path& file, int flags) {
    // O_NOFOLLOW makes a link in the last place fail with ELOOP. O_NONBLOCK makes a FIFO without a
    // reader fail with ENXIO instead of blocking. The mode matters only if the caller's flags
    // include O_CREAT.
    files::FileDescriptor opened(::open(file.c_str(),
                                        flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                        files::privateFileMode));
    if (!opened) {
        if (errno == ELOOP || errno == ENXIO) throw TerminalFailure::storage();
        throw files::FileError(files::FileErrorKind::io, errno, "open", file);
    }
    struct stat status {};
    // Asks the open descriptor, not the path, so the answer holds for the very file returned. It
    // also catches a FIFO that does have a reader and therefore opened.
    if (::fstat(opened.get(), &status) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "fstat", file);
    if (!S_ISREG(status.st_mode)) throw TerminalFailure::storage();
    return opened;
}

Bytes TerminalFiles::readData(const std::filesystem::path& file, std::size_t limit) {
    return refusingUnsuitableEntries([&] { return files::readFileBounded(file, limit); });
}

}  // namespace corvane::terminal
