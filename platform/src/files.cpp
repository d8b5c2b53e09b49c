/*
 * Wraps Linux file calls for writing, moving, locking, reading and removing files, and turns errno
 * values into FileError kinds. A write goes to a temporary file in the target's folder, which is
 * synced, closed and renamed over the target before the folder is synced; AtomicFileWriter does
 * this for one file, and AtomicWriteBatch runs the same steps for many with the syncs side by
 * side. Moves rename without replacing and fall back on copying when the two ends lie on different
 * file systems, removing the source last. Most helpers work through an open folder descriptor, so
 * that successive steps act on the same folder.
 */
#include "corvane/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "corvane/platform/sentences.hpp"
#include "corvane/platform/thread_pool.hpp"

#include "file_errors.hpp"
#include "temporary_names.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;

// Chunk size of reads and copies.
constexpr std::size_t copyChunkBytes = 128 * 1024;

// The named kinds ignore errorNumber, so callers may pass 0 with them. For io the text comes from
// the system: EACCES, for one, maps to io and is worded by its number.
std::string reasonFor(FileErrorKind kind, int errorNumber) {
    switch (kind) {
        case FileErrorKind::notFound:
            return std::string(platform::sentences::fileNotFound);
        case FileErrorKind::exists:
            return std::string(platform::sentences::fileExists);
        case FileErrorKind::symbolicLink:
            return std::string(platform::sentences::fileIsSymbolicLink);
        case FileErrorKind::tooLarge:
            return std::string(platform::sentences::fileTooLarge);
        case FileErrorKind::notRegularFile:
            return std::string(platform::sentences::fileNotRegular);
        case FileErrorKind::notFolder:
            return std::string(platform::sentences::fileNotFolder);
        case FileErrorKind::invalidPath:
            return std::string(platform::sentences::filePathNotAcceptable);
        case FileErrorKind::foreignOwner:
            return std::string(platform::sentences::fileForeignOwner);
        case FileErrorKind::io:
            break;
    }
    return std::system_category().message(errorNumber);
}

// Being noreturn, it can end a function that returns a value, as homeFolder does, without a return
// after it.
[[noreturn]] void fail(FileErrorKind kind, int errorNumber, std::string_view operation,
                       const fs::path& path) {
    throw FileError(kind, errorNumber, operation, path);
}

// Throws for the errno of a failed call, naming the common kinds.
[[noreturn]] void failErrno(int errorNumber, std::string_view operation, const fs::path& path) {
    // The raw number is kept beside the kind: ENOSPC becomes plain io, yet diskFull can still
    // recognise it.
    fail(detail::fileErrorKindOf(errorNumber), errorNumber, operation, path);
}

// The folder part of `path`, "." for a bare name.
fs::path folderOf(const fs::path& path) {
    fs::path parent = path.parent_path();
    // Opening an empty path would fail with ENOENT, hence the dot: "b.txt" gives ".", "/b.txt"
    // gives "/".
    return parent.empty() ? fs::path(".") : parent;
}

// The last component of `path`, refused when it cannot name a file.
std::string fileNameOf(const fs::path& path, std::string_view operation) {
    // A path that ends in a separator, such as "a/b/", has an empty last component and is refused
    // as well.
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        fail(FileErrorKind::invalidPath, 0, operation, path);
    return name;
}

// Follows a symbolic link to a folder, unlike openFolderNoFollow. The descriptor is opened for
// reading rather than with O_PATH because callers pass it on to fsync.
FileDescriptor openFolder(const fs::path& folder, std::string_view operation) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) failErrno(errno, operation, folder);
    return fd;
}

void syncDescriptor(int fd, std::string_view operation, const fs::path& path) {
    if (syncToDisk(fd) != 0) failErrno(errno, operation, path);
}

// Checks the result because a write error may be reported as late as close. The number is released
// first, so that the owner doesn't close it again when another thread may already have been given
// it for another file.
void closeChecked(FileDescriptor& fd, std::string_view operation, const fs::path& path) {
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (::close(fd.release()) != 0 && errno != EINTR) failErrno(errno, operation, path);
}

// Refuses a symbolic link or a folder at `name` inside `folderFd`; nothing there is fine.
void refuseNonFileTarget(int folderFd, const std::string& name, std::string_view operation,
                         const fs::path& path) {
    // The entry itself is looked at, not what a link points to. The refusals pass 0 as the error
    // number, since no system call failed.
    struct stat status {};
    if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        failErrno(errno, operation, path);
    }
    if (S_ISLNK(status.st_mode)) fail(FileErrorKind::symbolicLink, 0, operation, path);
    if (!S_ISREG(status.st_mode)) fail(FileErrorKind::notRegularFile, 0, operation, path);
}

// A temporary file created exclusively inside a folder, removed again unless committed.
class TemporaryFile {
  public:
    TemporaryFile(int folderFd, const std::string& targetName, mode_t mode,
                  std::string_view operation, const fs::path& target)
        : folderFd_(folderFd) {
        // O_EXCL makes a taken name fail with EEXIST, which leads to another fresh name; any other
        // error ends the attempts at once. When the attempts run out, the failure is reported as
        // exists.
        for (int attempt = 0; attempt < detail::temporaryNameAttempts; ++attempt) {
            std::string name = detail::freshTemporaryName(targetName);
            int fd = ::openat(folderFd, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                fd_.reset(fd);
                // The name is stored only once the file has been made, as a name that isn't empty
                // is what tells the destructor to remove it.
                name_ = std::move(name);
                return;
            }
            if (errno != EEXIST) failErrno(errno, operation, target);
        }
        fail(FileErrorKind::exists, EEXIST, operation, target);
    }
    // The caller's own name; an entry of that name already there fails (exists).
    struct ChosenName {
        // A type of its own keeps this constructor apart from the one above, which also takes a
        // string but derives a new name from it.
        std::string name;
    };
    TemporaryFile(int folderFd, ChosenName chosen, mode_t mode, std::string_view operation,
                  const fs::path& target)
        : folderFd_(folderFd) {
        std::string chosenName = std::move(chosen.name);
        int fd = ::openat(folderFd, chosenName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Throwing from the constructor means that the destructor doesn't run, so an entry that
        // already had this name is left alone.
        if (fd < 0) failErrno(errno, operation, target);
        fd_.reset(fd);
        name_ = std::move(chosenName);
    }
    ~TemporaryFile() {
        if (!name_.empty()) ::unlinkat(folderFd_, name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    FileDescriptor& descriptor() { return fd_; }
    const std::string& name() const { return name_; }
    // The file now lives under another name; nothing to remove.
    void committed() { name_.clear(); }

  private:
    // Borrowed, not owned: the folder must stay open for as long as this object lives, because the
    // destructor unlinks through it.
    int folderFd_;
    FileDescriptor fd_;
    // Empty when there is nothing to remove: before the file is created and after committed().
    std::string name_;
};

// Opens the component `name` below `parentFd` as a folder without following a symbolic link.
FileDescriptor openFolderNoFollow(int parentFd, const std::string& name, const fs::path& shown) {
    constexpr std::string_view operation = "create the folder";
    // O_PATH asks for no read permission on the folder; the descriptor serves only as a starting
    // point for further calls below it.
    int fd = ::openat(parentFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return FileDescriptor(fd);
    // Saved at once, because the fstatat below may overwrite errno.
    int error = errno;
    // The open alone can't tell a link from a plain file here, so a second look decides which of
    // the two is reported.
    if (error == ENOTDIR || error == ELOOP) {
        struct stat status {};
        if (::fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode))
            fail(FileErrorKind::symbolicLink, 0, operation, shown);
        fail(FileErrorKind::notFolder, error, operation, shown);
    }
    failErrno(error, operation, shown);
}

// Syncs the folder open as `folderFd` (an O_PATH descriptor cannot be synced itself).
void syncFolderAt(int folderFd, const fs::path& shown) {
    // Opening "." relative to the descriptor reaches the very folder that gained an entry, even if
    // its path has been renamed meanwhile.
    FileDescriptor readable(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) failErrno(errno, "create the folder", shown);
    syncDescriptor(readable.get(), "create the folder", shown);
}

std::optional<fs::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    // A relative or empty value counts as unset: "data" gives nullopt and the caller's default
    // applies.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

fs::path xdgFolder(const char* variable, const char* defaultBelowHome) {
    // The home folder is looked up only when the variable gives nothing, so a missing home does no
    // harm while the variable is set.
    if (auto folder = absoluteVariable(variable)) return *folder;
    return homeFolder() / defaultBelowHome;
}

// The path made lexically normal and without a trailing separator.
fs::path normalFolderPath(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/a/b/../c/" becomes "/a/c/", whose file name is empty, and then its parent "/a/c". The root
    // has no relative part and stays "/".
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Copies the regular file `from` to `to` on another file system, then removes `from`.
void moveAcrossFileSystems(const fs::path& from, const fs::path& to) {
    // The source is unlinked last, after the copy and its new name have been synced, so an
    // interruption leaves at least one whole file. A failure after the rename can leave both.
    constexpr std::string_view operation = "move the file";
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!source) failErrno(errno, operation, from);
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) failErrno(errno, operation, from);
    if (!S_ISREG(status.st_mode)) fail(FileErrorKind::notRegularFile, 0, operation, from);

    std::string name = fileNameOf(to, operation);
    FileDescriptor targetFolder = openFolder(folderOf(to), operation);
    struct stat existing {};
    // This check spares the copying when the name is already taken. An entry that appears later is
    // caught by RENAME_NOREPLACE below, which decides the matter.
    if (::fstatat(targetFolder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        fail(FileErrorKind::exists, EEXIST, operation, to);

    TemporaryFile temporary(targetFolder.get(), name, status.st_mode & 07777, operation, to);
    int out = temporary.descriptor().get();
    std::vector<std::uint8_t> buffer(copyChunkBytes);
    while (true) {
        ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            failErrno(errno, operation, from);
        }
        if (got == 0) break;
        writeAll(out, ByteView(buffer.data(), static_cast<std::size_t>(got)), operation, to);
    }
    // The times are set after the last write, which would otherwise move the modification time,
    // and before the sync, so that they reach the disk with the contents.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(out, times) != 0) failErrno(errno, operation, to);
    syncDescriptor(out, operation, to);
    // Closed before the rename, so that an error reported by close stops the move before the
    // target appears.
    closeChecked(temporary.descriptor(), operation, to);

    if (::renameat2(targetFolder.get(), temporary.name().c_str(), targetFolder.get(), name.c_str(),
                    RENAME_NOREPLACE) != 0)
        failErrno(errno, operation, to);
    temporary.committed();
    // Makes the new name durable before the old one is removed.
    syncDescriptor(targetFolder.get(), operation, to);

    if (::unlink(from.c_str()) != 0) failErrno(errno, operation, from);
    FileDescriptor sourceFolder = openFolder(folderOf(from), operation);
    syncDescriptor(sourceFolder.get(), operation, from);
}

}  // namespace

// write may take fewer bytes than offered: of 10 bytes with 4 written, the loop goes on with the
// last 6. An empty view makes no system call. The descriptor stays open whether this returns or
// throws.
void writeAll(int fd, ByteView bytes, std::string_view operation, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            failErrno(errno, operation, path);
        }
        // A write that makes no progress would loop for ever.
        if (written == 0) failErrno(EIO, operation, path);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

FileError::FileError(FileErrorKind kind, int errorNumber, std::string_view operation,
                     const std::filesystem::path& path)
    : std::runtime_error(platform::sentences::fileOperationFailed(operation, path.string(),
                                                                  reasonFor(kind, errorNumber))),
      kind_(kind),
      errorNumber_(errorNumber) {}

// For sentences that don't fit the pattern of operation and path. The error number is 0, so
// diskFull answers false for such an error.
FileError::FileError(FileErrorKind kind, std::string sentence)
    : std::runtime_error(std::move(sentence)), kind_(kind), errorNumber_(0) {}

// The result of close is ignored here, so files that were written are closed with closeChecked,
// where a late error matters. The new number must differ from the one held, which is closed first.
void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

fs::path homeFolder() {
    // HOME wins when it is absolute; otherwise the account entry of the effective user decides.
    if (auto home = absoluteVariable("HOME")) return *home;
    std::vector<char> buffer(16 * 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A return of 0 with found still null means that there is no such user, so both are tested.
    // The strings of the entry lie in buffer and are copied into the path before it goes.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    fail(FileErrorKind::notFound, 0, "find the home folder", "~");
}

// Asks for the real user, whereas homeFolder asks for the effective one. When no entry is found
// the account is returned as it was constructed, so callers have to cope with fields that were not
// filled in.
UserAccount userAccount() {
    std::vector<char> buffer(16 * 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    UserAccount account;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return account;
    if (entry.pw_name) account.name = entry.pw_name;
    if (entry.pw_shell) account.shell = entry.pw_shell;
    return account;
}

// "~/x" has an empty name and becomes the home folder plus "/x". In "~guest/x" the slash is at 6,
// so the name is the 5 characters "guest" and the rest "/x". Without a slash everything after the
// tilde is the name. An unknown user leaves the text as it was.
std::string expandingTilde(std::string_view path) {
    if (!path.starts_with('~')) return std::string(path);
    const std::size_t slash = path.find('/');
    const std::string_view name =
        path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
    const std::string_view rest =
        slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (name.empty()) return homeFolder().string() + std::string(rest);
    std::vector<char> buffer(16 * 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwnam_r needs a terminated string, which a view into the path doesn't give.
    const std::string user(name);
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
        return std::string(path);
    return std::string(entry.pw_dir) + std::string(rest);
}

fs::path dataFolder() {
    return xdgFolder("XDG_DATA_HOME", ".local/share") / "Corvane";
}

// Applies the rule of the overload above to a given home and environment, without reading this
// process's own variables. An empty or relative value again falls back on the home folder.
fs::path dataFolder(const fs::path& home, const std::map<std::string, std::string>& environment) {
    auto found = environment.find("XDG_DATA_HOME");
    if (found != environment.end() && !found->second.empty() && found->second.front() == '/')
        return fs::path(found->second) / "Corvane";
    return home / ".local/share" / "Corvane";
}

fs::path configFolder() {
    return xdgFolder("XDG_CONFIG_HOME", ".config") / "Corvane";
}

fs::path cacheFolder() {
    return xdgFolder("XDG_CACHE_HOME", ".cache") / "Corvane";
}

// An absolute variable is taken without looking at the folder. The session folder has to pass
// more: a real folder rather than a link, owned by the effective user, with exactly the private
// mode. If neither serves, the result is nullopt and runtimeFolder goes below the cache folder.
std::optional<fs::path> userRuntimeFolder(const char* variable, const fs::path& sessionFolder) {
    if (variable != nullptr && variable[0] == '/') return fs::path(variable) / "corvane";
    struct stat status {};
    if (::lstat(sessionFolder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::geteuid() && (status.st_mode & 07777) == privateFolderMode)
        return sessionFolder / "corvane";
    return std::nullopt;
}

fs::path sessionRuntimeFolder() {
    return fs::path("/run/user") / std::to_string(::getuid());
}

std::optional<fs::path> userRuntimeFolder() {
    return userRuntimeFolder(std::getenv("XDG_RUNTIME_DIR"), sessionRuntimeFolder());
}

fs::path runtimeFolder() {
    return userRuntimeFolder().value_or(cacheFolder() / "runtime");
}

// Gives "user guest (uid 1000)" when the account is known and "uid 1000" when the lookup fails or
// the name is empty, so a message can be built either way.
std::string ownerName(uid_t uid) {
    std::vector<char> buffer(16 * 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        entry.pw_name && entry.pw_name[0] != '\0')
        return fmt::format("user {} (uid {})", entry.pw_name, uid);
    return fmt::format("uid {}", uid);
}

namespace {

[[noreturn]] void refuseForeignFolder(const fs::path& folder, const struct stat& status) {
    throw FileError(FileErrorKind::foreignOwner, platform::sentences::socketFolderForeignOwner(
                                                     folder.string(), ownerName(status.st_uid)));
}

// The kind is foreignOwner here too, though the folder may well belong to this user; the sentence
// tells the two cases apart.
[[noreturn]] void refuseWritableFolder(const fs::path& folder, const struct stat& status) {
    throw FileError(FileErrorKind::foreignOwner, platform::sentences::socketFolderWritableByOthers(
                                                     folder.string(), ownerName(status.st_uid)));
}

}  // namespace

void trustSocketFolder(const fs::path& folder) {
    constexpr std::string_view operation = "use the socket folder";
    const fs::path normal = normalFolderPath(folder);
    // Whoever may replace entries in the folder above may replace this one.
    const fs::path parent = normal.parent_path();
    struct stat above {};
    // A missing parent is passed over here, since createFolders makes it below. stat follows
    // links, so it is the real folder behind the parent's path that is judged.
    if (!parent.empty() && ::stat(parent.c_str(), &above) == 0) {
        if (above.st_uid != ::geteuid() && above.st_uid != 0) refuseForeignFolder(parent, above);
        // With the sticky bit, others can't rename or remove entries they don't own, so mode 01777
        // as on /tmp passes while 0777 is refused.
        if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (above.st_mode & S_ISVTX) == 0)
            refuseWritableFolder(parent, above);
    }
    // Creation comes before the checks because it accepts a folder that is already there, whoever
    // made it. What stands at the path afterwards is then examined for type, owner and mode.
    createFolders(normal);
    struct stat status {};
    if (::lstat(normal.c_str(), &status) != 0) failErrno(errno, operation, normal);
    if (S_ISLNK(status.st_mode)) fail(FileErrorKind::symbolicLink, 0, operation, normal);
    if (!S_ISDIR(status.st_mode)) fail(FileErrorKind::notFolder, 0, operation, normal);
    if (status.st_uid != ::geteuid()) refuseForeignFolder(normal, status);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuseWritableFolder(normal, status);
}

namespace {

// createFolders; with `unsynced`, the folders that gained an entry are added there instead of
// being synced one after another.
void makeFolders(const fs::path& folder, const fs::path& base, mode_t mode,
                 std::vector<fs::path>* unsynced) {
    constexpr std::string_view operation = "create the folder";
    if (!folder.is_absolute()) fail(FileErrorKind::invalidPath, 0, operation, folder);
    // Refused before the path is normalised: folding "a/link/.." to "a" would be wrong where link
    // leads into another tree.
    for (const auto& part : folder)
        if (part == "..") fail(FileErrorKind::invalidPath, 0, operation, folder);
    fs::path target = normalFolderPath(folder);

    fs::path start;
    FileDescriptor current;
    if (base.empty()) {
        // The deepest existing entry on the path is the base; it must be a real folder.
        start = target;
        // Climbs until something exists: for "/a/b/c" with only "/a" present, the first two
        // lookups give ENOENT and start ends as "/a". The root ends the climb at the latest. Links
        // above the entry found are followed.
        struct stat status {};
        while (::lstat(start.c_str(), &status) != 0) {
            if (errno != ENOENT) failErrno(errno, operation, start);
            start = start.parent_path();
        }
        if (S_ISLNK(status.st_mode)) fail(FileErrorKind::symbolicLink, 0, operation, start);
        if (!S_ISDIR(status.st_mode)) fail(FileErrorKind::notFolder, 0, operation, start);
        // O_NOFOLLOW repeats the link check at the moment of opening, in case the entry was
        // swapped after lstat.
        current.reset(::open(start.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else {
        start = normalFolderPath(base);
        // Compares whole components. The base "/a/b" is used up against "/a/b/c" and accepted;
        // against "/a/bc" it stops at "b", so the folder is refused, which a comparison of plain
        // text would miss.
        auto [baseEnd, targetAt] =
            std::mismatch(start.begin(), start.end(), target.begin(), target.end());
        if (baseEnd != start.end()) fail(FileErrorKind::invalidPath, 0, operation, folder);
        // A base given by the caller may itself be a link to a folder, so it is opened without
        // O_NOFOLLOW; it has to exist already.
        current.reset(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!current) failErrno(errno, operation, start);

    fs::path shown = start;
    // For "/a/b/c" above "/a" this is "b/c". When both are equal it is ".", which the loop skips,
    // so nothing is created.
    fs::path remainder = target.lexically_relative(start);
    for (const auto& part : remainder) {
        std::string name = part.string();
        if (name.empty() || name == ".") continue;
        shown /= part;
        // Each folder is made relative to the descriptor of the one before, so a change higher up
        // the path can't divert it. EEXIST is accepted and the entry keeps its mode; opening it
        // below refuses anything but a real folder.
        bool created = ::mkdirat(current.get(), name.c_str(), mode) == 0;
        if (!created && errno != EEXIST) failErrno(errno, operation, shown);
        // The folder to sync is the parent, which gained the entry. At this point current still
        // stands for that parent, so it is replaced only afterwards.
        if (created && unsynced)
            unsynced->push_back(shown.parent_path());
        else if (created)
            syncFolderAt(current.get(), shown.parent_path());
        current = openFolderNoFollow(current.get(), name, shown);
    }
}

}  // namespace

// Passes no list, so the parent of each folder made is synced before the next is created.
// AtomicWriteBatch passes its own list and leaves those syncs to its commit.
void createFolders(const fs::path& folder, const fs::path& base, mode_t mode) {
    makeFolders(folder, base, mode, nullptr);
}

constexpr std::string_view atomicWriteOperation = "write the file";

// What a writer holds between construction and commit. A writer whose open_ is null has been
// committed, has failed in append or was moved from, and refuses further use.
struct AtomicFileWriter::Open {
    std::string name;  // the target's, in `folder`
    FileSync sync = FileSync::now;
    FileDescriptor folder;
    // Declared after `folder`, whose descriptor it removes the file through as it goes.
    std::optional<TemporaryFile> temporary;
};

AtomicFileWriter::AtomicFileWriter(const fs::path& path, mode_t mode, FileSync sync) : path_(path) {
    auto open = std::make_unique<Open>();
    open->name = fileNameOf(path, atomicWriteOperation);
    open->sync = sync;
    // The folder is opened once; the check of the target, the temporary file, the rename and the
    // folder sync all go through this descriptor, so they can't end up in different folders.
    open->folder = openFolder(folderOf(path), atomicWriteOperation);
    // rename() replaces a link rather than following it, so even if a link appears after this
    // check the file it points at is never written.
    refuseNonFileTarget(open->folder.get(), open->name, atomicWriteOperation, path);
    open->temporary.emplace(open->folder.get(), open->name, mode, atomicWriteOperation, path);
    open_ = std::move(open);
}

AtomicFileWriter::AtomicFileWriter(const fs::path& path, const std::string& temporaryName,
                                   mode_t mode)
    : path_(path) {
    auto open = std::make_unique<Open>();
    open->name = fileNameOf(path, atomicWriteOperation);
    // The name must be one component, so that the temporary stays in the target's folder where a
    // rename can reach it, and must differ from the target's, or the unfinished file would appear
    // under the final name.
    if (temporaryName.empty() || temporaryName == "." || temporaryName == ".." ||
        temporaryName.find('/') != std::string::npos || temporaryName == open->name)
        fail(FileErrorKind::invalidPath, 0, atomicWriteOperation, path);
    open->folder = openFolder(folderOf(path), atomicWriteOperation);
    refuseNonFileTarget(open->folder.get(), open->name, atomicWriteOperation, path);
    open->temporary.emplace(open->folder.get(), TemporaryFile::ChosenName{temporaryName}, mode,
                            atomicWriteOperation, path);
    open_ = std::move(open);
}

// Defined here because unique_ptr needs the complete Open to delete it. Destroying a writer that
// was not committed removes its temporary file.
AtomicFileWriter::~AtomicFileWriter() = default;
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&&) noexcept = default;
AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&&) noexcept = default;

void AtomicFileWriter::append(ByteView bytes) {
    if (!open_) fail(FileErrorKind::io, EBADF, atomicWriteOperation, path_);
    try {
        writeAll(open_->temporary->descriptor().get(), bytes, atomicWriteOperation, path_);
    } catch (...) {
        // After a failed write the contents may be cut short, so the temporary is dropped at once.
        // A later append or commit then fails with EBADF instead of putting half a file in place.
        open_.reset();
        throw;
    }
}

void AtomicFileWriter::commit() {
    if (!open_) fail(FileErrorKind::io, EBADF, atomicWriteOperation, path_);
    // Whatever happens below, this writer is done; a temporary not renamed goes with `open`.
    const std::unique_ptr<Open> open = std::move(open_);
    TemporaryFile& temporary = *open->temporary;
    // The contents go to the disk before the rename; otherwise a crash could leave the new name
    // leading to an incomplete file.
    if (open->sync == FileSync::now)
        syncDescriptor(temporary.descriptor().get(), atomicWriteOperation, path_);
    closeChecked(temporary.descriptor(), atomicWriteOperation, path_);
    if (::renameat(open->folder.get(), temporary.name().c_str(), open->folder.get(),
                   open->name.c_str()) != 0)
        failErrno(errno, atomicWriteOperation, path_);
    // The temporary name no longer belongs to this writer, so the destructor must not unlink it.
    temporary.committed();
    // Makes the rename itself durable. A failure here is thrown although the new contents already
    // stand at the target.
    if (open->sync == FileSync::now)
        syncDescriptor(open->folder.get(), atomicWriteOperation, path_);
}

void writeFileAtomically(const fs::path& path, ByteView contents, mode_t mode, FileSync sync) {
    AtomicFileWriter writer(path, mode, sync);
    writer.append(contents);
    writer.commit();
}

namespace {

// Runs every piece of work at once, on threads of a pool of their own (the first on the caller's
// thread), and waits for all; the first failure is thrown once all have ended.
void runSideBySide(std::vector<std::function<void()>>& work) {
    static ElasticThreadPool* pool = new ElasticThreadPool();  // lives as long as the program
    std::vector<std::future<void>> running;
    running.reserve(work.size());
    // These entries are moved from, so a caller that reuses the vector has to clear it first. A
    // single piece of work runs on the caller's thread without using the pool.
    for (std::size_t i = 1; i < work.size(); ++i)
        running.push_back(pool->run(std::move(work[i])));
    std::exception_ptr failure;
    // An exception must not leave early: the other pieces may still be using objects that belong
    // to the caller.
    try {
        if (!work.empty()) work.front()();
    } catch (...) {
        failure = std::current_exception();
    }
    for (std::future<void>& each : running) {
        try {
            // get both waits and rethrows. The failure kept is the first in the order of the list,
            // not necessarily the first to happen.
            each.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

AtomicWriteBatch::AtomicWriteBatch() = default;
AtomicWriteBatch::~AtomicWriteBatch() = default;
AtomicWriteBatch::AtomicWriteBatch(AtomicWriteBatch&&) noexcept = default;
AtomicWriteBatch& AtomicWriteBatch::operator=(AtomicWriteBatch&&) noexcept = default;

void AtomicWriteBatch::createFolders(const fs::path& folder, mode_t mode) {
    makeFolders(folder, {}, mode, &folders_);
}

// The contents are written to the temporary file now, but the target changes only at commit. A
// batch destroyed before that takes its temporaries with it.
void AtomicWriteBatch::write(const fs::path& path, ByteView contents, mode_t mode) {
    AtomicFileWriter writer(path, mode);
    writer.append(contents);
    add(std::move(writer));
}

void AtomicWriteBatch::add(AtomicFileWriter writer) {
    // commit reaches into open_ of each writer without a test, so a finished writer has to be
    // turned away here.
    if (!writer.open_) fail(FileErrorKind::io, EBADF, atomicWriteOperation, writer.path_);
    writers_.push_back(std::move(writer));
}

// Lets a folder changed by other means share the round of folder syncs at the end of commit.
void AtomicWriteBatch::syncFolder(const fs::path& folder) {
    folders_.push_back(folder);
}

// Works in three rounds: sync all temporaries, rename them one by one, sync all folders. The
// pieces of work refer to elements of writers_ and folders_, so neither vector may change while a
// round runs.
void AtomicWriteBatch::commit() {
    std::vector<std::function<void()>> work;
    for (AtomicFileWriter& writer : writers_)
        work.emplace_back([&writer] {
            syncDescriptor(writer.open_->temporary->descriptor().get(), atomicWriteOperation,
                           writer.path_);
        });
    // If a sync fails, this throws before the first rename, so no target has changed yet.
    runSideBySide(work);
    for (AtomicFileWriter& writer : writers_) {
        // The temporary is on the disk: commit() renames it without waiting again, and its
        // folder is synced below with the others.
        writer.open_->sync = FileSync::later;
        // Renames follow the order in which the writers were added. The batch isn't atomic as a
        // whole: if one rename fails, the earlier targets keep their new contents.
        writer.commit();
        folders_.push_back(folderOf(writer.path_));
    }
    writers_.clear();
    // unique drops only equal neighbours, hence the sort. Ten files written to one folder cost one
    // folder sync.
    std::sort(folders_.begin(), folders_.end());
    folders_.erase(std::unique(folders_.begin(), folders_.end()), folders_.end());
    // Empties the list of the functions of the first round, which refer to writers that are gone
    // by now.
    work.clear();
    for (const fs::path& folder : folders_)
        work.emplace_back([&folder] {
            FileDescriptor opened = openFolder(folder, atomicWriteOperation);
            syncDescriptor(opened.get(), atomicWriteOperation, folder);
        });
    runSideBySide(work);
    folders_.clear();
}

#ifdef CORVANE_TEST_BUILD
namespace {

// The test build's stand-in for a slow disk (see syncToDisk).
void slowSyncForTests(int fd, std::chrono::steady_clock::time_point started) {
    // A value that starts with "/" names a file to read the delay from; any other value is the
    // number of milliseconds itself.
    const char* delay = std::getenv("CORVANE_TEST_SYNC_DELAY_MS");
    if (delay != nullptr && *delay == '/') {
        // A file that holds the milliseconds, so that a test can change them as it goes.
        std::ifstream held(delay);
        long long milliseconds = 0;
        if (held >> milliseconds && milliseconds > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    } else if (delay != nullptr && *delay != '\0') {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(delay)));
    }
    const char* log = std::getenv("CORVANE_TEST_SYNC_LOG");
    if (log == nullptr || *log == '\0') return;
    const auto micros = [](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    };
    std::error_code error;
    // The link under /proc gives the path behind the descriptor. If it can't be read, the path is
    // empty and the line is written all the same.
    const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    const std::string line = fmt::format("{} {} {}\n", micros(started),
                                         micros(std::chrono::steady_clock::now()), path.string());
    // The line goes out in one write to a file opened for appending, so that syncs on several
    // threads each add at the current end. It holds the start, the end and the path; the times are
    // microseconds of the steady clock, good for comparing but not for dates.
    FileDescriptor out(::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (out) (void)!::write(out.get(), line.data(), line.size());
}

}  // namespace
#endif

// Follows fsync's contract in both builds: 0 or -1, with the reason in errno. Callers such as
// syncDescriptor read errno right after it.
int syncToDisk(int fd) noexcept {
#ifdef CORVANE_TEST_BUILD
    const auto started = std::chrono::steady_clock::now();
    const int result = ::fsync(fd);
    // Sleeping and logging make system calls of their own, so the errno of fsync is put aside and
    // restored before returning.
    const int error = errno;
    try {
        slowSyncForTests(fd, started);
    } catch (...) {
        // The stand-in is only ever slower, never a failure.
    }
    errno = error;
    return result;
#else
    return ::fsync(fd);
#endif
}

bool FileError::diskFull() const noexcept {
    // A used-up quota counts as a full disk, as both are cured by freeing space.
    return errorNumber_ == ENOSPC || errorNumber_ == EDQUOT;
}

// Understands FileError as well as the errors of the standard library. std::errc has no name for
// EDQUOT, so that value is compared raw, and only within the generic and system categories, where
// the number has this meaning. Exceptions of other types give false.
bool isDiskFull(const std::exception& error) noexcept {
    if (const auto* file = dynamic_cast<const FileError*>(&error)) return file->diskFull();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return system->code() == std::errc::no_space_on_device ||
               (system->code().category() == std::generic_category() &&
                system->code().value() == EDQUOT) ||
               (system->code().category() == std::system_category() &&
                (system->code().value() == ENOSPC || system->code().value() == EDQUOT));
    return false;
}

// Makes a file written earlier durable, even through another descriptor, since fsync works on the
// file and not on the writes of one descriptor. The file is synced before the folder that holds
// its name. False means that the file is gone; a symbolic link at the path is an error.
bool syncWrittenFile(const fs::path& path) {
    constexpr std::string_view operation = "sync the file";
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return false;
        failErrno(errno, operation, path);
    }
    syncDescriptor(file.get(), operation, path);
    FileDescriptor folder = openFolder(folderOf(path), operation);
    syncDescriptor(folder.get(), operation, path);
    return true;
}

// Makes up a name only; nothing is created or reserved. The target must have a usable last
// component.
std::string temporaryNameFor(const fs::path& target) {
    return detail::freshTemporaryName(fileNameOf(target, "name a temporary file for"));
}

namespace {

// Removes the regular files of this user in `folder` whose names `isLeftover` accepts; failures
// name `named`.
template <class Matches>
std::size_t removeMatchingFiles(const fs::path& folder, const fs::path& named,
                                const Matches& isLeftover) {
    constexpr std::string_view operation = "remove leftover temporary files of";
    FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        // A folder that doesn't exist holds no leftovers, so the count is 0.
        if (errno == ENOENT) return 0;
        failErrno(errno, operation, named);
    }
    // The listing gets its own descriptor; removals go through the folder's.
    const int listed = ::openat(opened.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) failErrno(errno, operation, named);
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        // A failed fdopendir doesn't take the descriptor over, so it is closed here. On success it
        // belongs to the listing, and closedir closes it.
        const int error = errno;
        ::close(listed);
        failErrno(error, operation, named);
    }
    // The names are gathered before anything is removed, because readdir doesn't promise what it
    // shows of a folder that changes while it is read.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        if (isLeftover(std::string_view(entry->d_name))) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);

    std::size_t removed = 0;
    for (const std::string& name : names) {
        struct stat status {};
        // An entry that went away since the listing, or can't be examined, is passed over and not
        // counted.
        if (::fstatat(opened.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
        if (::unlinkat(opened.get(), name.c_str(), 0) == 0) {
            // Counts the files removed by this call; one that somebody else removed first gives
            // ENOENT and is neither counted nor an error.
            ++removed;
        } else if (errno != ENOENT) {
            failErrno(errno, operation, named);
        }
    }
    return removed;
}

}  // namespace

std::size_t removeLeftoverTemporaries(const fs::path& target) {
    const std::string stem =
        detail::temporaryStem(fileNameOf(target, "remove leftover temporary files of"));
    return removeMatchingFiles(folderOf(target), target, [&](std::string_view name) {
        return detail::isTemporaryNameOf(name, stem);
    });
}

std::size_t removeLeftoverFiles(const fs::path& folder, bool (*isLeftover)(std::string_view)) {
    return removeMatchingFiles(folder, folder, isLeftover);
}

// Type, owner and mode are examined and changed through one descriptor, so the folder that was
// checked is the one whose mode is set. The result tells apart a missing folder, one left as it
// was and one that was tightened.
FolderAccess keepFolderPrivate(const fs::path& folder, FolderPrivacy privacy) {
    constexpr std::string_view operation = "check the folder";
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) return FolderAccess::absent;
        struct stat status {};
        // A link may answer with either error, and ENOTDIR also stands for a plain file, so lstat
        // decides that case.
        if (error == ELOOP ||
            (error == ENOTDIR && ::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode)))
            fail(FileErrorKind::symbolicLink, 0, operation, folder);
        failErrno(error, operation, folder);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) failErrno(errno, operation, folder);
    if (status.st_uid != ::geteuid()) fail(FileErrorKind::foreignOwner, 0, operation, folder);
    // Under exactlyPrivate the mode bits must equal the private mode. Otherwise only write
    // permission for the group or others matters, so 0755 is kept, while 0775 is changed to the
    // private mode below.
    const bool keep = privacy == FolderPrivacy::exactlyPrivate
                          ? (status.st_mode & 07777) == privateFolderMode
                          : (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (keep) return FolderAccess::privateAlready;
    if (::fchmod(fd.get(), privateFolderMode) != 0) failErrno(errno, operation, folder);
    return FolderAccess::tightened;
}

// The lock lasts as long as the returned descriptor, so the caller has to keep it. flock ties the
// lock to one opening of the file, so a second call for the same path gives nullopt even within
// one process. The file is created if missing and isn't removed afterwards.
std::optional<FileDescriptor> tryLockExclusively(const fs::path& path) {
    constexpr std::string_view operation = "lock the file";
    // O_NONBLOCK keeps a named pipe from blocking the open; it is refused just below.
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                             privateFileMode));
    if (!fd) failErrno(errno, operation, path);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) failErrno(errno, operation, path);
    if (!S_ISREG(status.st_mode)) fail(FileErrorKind::notRegularFile, 0, operation, path);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::nullopt;
        failErrno(errno, operation, path);
    }
    return fd;
}

// Nullopt means that no holder could be named, not that the lock is free: the file may be missing
// or the table unreadable.
std::optional<pid_t> lockHolder(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return std::nullopt;
    // Each line: "N: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> <start> <end>", the
    // device numbers in hexadecimal; waiters' lines carry "->" after the number and hold nothing.
    std::optional<pid_t> holder;
    char line[256];
    while (!holder && std::fgets(line, sizeof line, locks) != nullptr) {
        // Each array has room for the 15 characters the format allows and the terminator.
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The number at the start is skipped and not counted, which leaves 7 fields. In a waiter's
        // line "->" is read as the kind and the words shift by one, so the pid field meets
        // "WRITE", the scan stops at 3 and the line is ignored.
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid,
                        &major, &minor, &inode) != 7)
            continue;
        // Device and inode together identify the file whatever path was used to open it. A pid
        // that isn't positive names no process.
        if (major == ::major(status.st_dev) && minor == ::minor(status.st_dev) &&
            inode == status.st_ino && pid > 0)
            holder = static_cast<pid_t>(pid);
    }
    std::fclose(locks);
    return holder;
}

void writeFileAtomicallyAs(const fs::path& path, ByteView contents,
                           const std::string& temporaryName, mode_t mode) {
    AtomicFileWriter writer(path, temporaryName, mode);
    writer.append(contents);
    writer.commit();
}

namespace {

// Reads `fd` to its end, never asking for more than one byte past `maxBytes`; nullopt once that
// byte arrives.
std::optional<Bytes> readDescriptorBounded(int fd, std::size_t maxBytes, std::size_t expected,
                                           std::string_view operation, const fs::path& path) {
    // Reads straight into the result's spare room, which grows by doubling from what the caller
    // expects and one byte more, so that the read of the end needs no room of its own: no copy
    // through a buffer of its own, and large reads from a file or a pipe. The room starts at one
    // page, as the short inputs of the hooks are filled (and so touched) whole. One byte of room
    // past the limit tells that more arrived than allowed.
    constexpr std::size_t smallestRead = 4 * 1024;
    // Half the largest size is the ceiling, so that neither the added byte nor the doubling below
    // can overflow.
    const std::size_t room = maxBytes < std::numeric_limits<std::size_t>::max() / 2
                                 ? maxBytes + 1
                                 : std::numeric_limits<std::size_t>::max() / 2;
    // With 10000 bytes expected and a limit of 1000000 the room is 10001, and the read that finds
    // the end uses the spare byte. With 10 expected and a limit of 1000 the room is 1001, less
    // than a page.
    Bytes contents(std::min(std::max(expected + 1, smallestRead), room));
    std::size_t filled = 0;
    while (true) {
        // There is still space to grow here: contents that had filled the whole room would have
        // passed maxBytes and returned already. A read of 0 bytes would otherwise be taken for the
        // end.
        if (filled == contents.size()) contents.resize(std::min(contents.size() * 2, room));
        const ssize_t got = ::read(fd, contents.data() + filled, contents.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            failErrno(errno, operation, path);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        if (filled > maxBytes) return std::nullopt;
    }
    // Cuts off the spare bytes that were not filled.
    contents.resize(filled);
    return contents;
}

}  // namespace

Bytes readFileBounded(const fs::path& path, std::size_t maxBytes) {
    constexpr std::string_view operation = "read the file";
    // O_NONBLOCK keeps a named pipe from blocking the open; it is refused just below.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // A path that leads through a plain file, such as "a/b" where "a" is a file, is reported as
    // not found.
    if (!fd) failErrno(errno == ENOTDIR ? ENOENT : errno, operation, path);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) failErrno(errno, operation, path);
    if (!S_ISREG(status.st_mode)) fail(FileErrorKind::notRegularFile, 0, operation, path);
    // Refuses by the stated size before any memory is set aside for the contents.
    if (static_cast<std::uintmax_t>(status.st_size) > maxBytes)
        fail(FileErrorKind::tooLarge, 0, operation, path);

    // The size may change while reading; the limit is enforced on what is actually read.
    std::optional<Bytes> contents = readDescriptorBounded(
        fd.get(), maxBytes, static_cast<std::size_t>(status.st_size), operation, path);
    if (!contents) fail(FileErrorKind::tooLarge, 0, operation, path);
    return std::move(*contents);
}

// Reads from the current position and leaves the descriptor open for the caller. For a pipe
// nothing is known in advance, so 0 is expected and the room grows as data comes. Nullopt means
// that more than maxBytes arrived; the bytes read by then are gone from the pipe.
std::optional<Bytes> readToEndBounded(int fd, std::size_t maxBytes, std::string_view operation) {
    // A regular file (input redirected from one) says how much there is to read.
    struct stat status {};
    const std::size_t expected = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
                                     ? static_cast<std::size_t>(status.st_size)
                                     : 0;
    return readDescriptorBounded(fd, maxBytes, expected, operation, {});
}

void moveNoReplace(const fs::path& from, const fs::path& to) {
    constexpr std::string_view operation = "move the file";
    struct stat status {};
    if (::lstat(from.c_str(), &status) != 0) failErrno(errno, operation, from);
    if (S_ISLNK(status.st_mode)) fail(FileErrorKind::symbolicLink, 0, operation, from);
    // The check for an existing target and the rename are one step in the kernel, so no file that
    // appears in between is overwritten. EEXIST reaches the caller as exists.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EXDEV) return moveAcrossFileSystems(from, to);
        failErrno(errno, operation, to);
    }
    // The folder that gained the name is synced before the one that lost it. If both are the same
    // folder, one sync covers both changes.
    FileDescriptor targetFolder = openFolder(folderOf(to), operation);
    syncDescriptor(targetFolder.get(), operation, to);
    if (folderOf(from) != folderOf(to)) {
        FileDescriptor sourceFolder = openFolder(folderOf(from), operation);
        syncDescriptor(sourceFolder.get(), operation, from);
    }
}

namespace {

constexpr std::string_view moveItemOperation = "move the item";

std::atomic<bool> hardLinksRefusedForTesting = false;

void syncFolderOf(const fs::path& path, std::string_view operation) {
    FileDescriptor folder = openFolder(folderOf(path), operation);
    syncDescriptor(folder.get(), operation, path);
}

// Copies the folder tree `from` to the new folder `to` (links copied as links), syncs the file
// system that holds it, and moves it into place at `destination` without replacing.
void moveFolderAcrossFileSystems(const fs::path& from, const fs::path& destination) {
    // The copy is built beside the destination, as the final rename works only within one file
    // system: "/m/photos" is first built as "/m/.corvane-move-photos".
    const fs::path copy =
        folderOf(destination) / (".corvane-move-" + fileNameOf(destination, moveItemOperation));
    try {
        fs::copy(from, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        FileDescriptor copied = openFolder(copy, moveItemOperation);
        // One syncfs covers the whole tree, where fsync would have to be called for each file and
        // folder in it. It comes before the rename, so the final name doesn't appear ahead of the
        // contents.
        if (::syncfs(copied.get()) != 0) failErrno(errno, moveItemOperation, copy);
        if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) !=
            0) {
            failErrno(errno, moveItemOperation, destination);
        }
    } catch (...) {
        std::error_code ignored;
        // Errors of the clean-up are dropped so that the one that caused it is thrown on.
        fs::remove_all(copy, ignored);
        throw;
    }
    syncFolderOf(destination, moveItemOperation);
    // The source goes only after the destination's name is on the disk. If the removal fails part
    // way, the complete copy is already in place.
    fs::remove_all(from);
    syncFolderOf(from, moveItemOperation);
}

}  // namespace

// Moves an item of any type while a rename suffices, links included, which moveNoReplace refuses.
// Between file systems it handles regular files, folders and links and refuses the rest, such as
// pipes. The status is taken first because its type picks the fallback.
void moveItemNoReplace(const fs::path& from, const fs::path& to) {
    struct stat status {};
    if (::lstat(from.c_str(), &status) != 0) failErrno(errno, moveItemOperation, from);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        syncFolderOf(to, moveItemOperation);
        if (folderOf(from) != folderOf(to)) syncFolderOf(from, moveItemOperation);
        return;
    }
    if (errno != EXDEV) failErrno(errno, moveItemOperation, to);
    if (S_ISREG(status.st_mode)) return moveAcrossFileSystems(from, to);
    if (S_ISDIR(status.st_mode)) return moveFolderAcrossFileSystems(from, to);
    if (!S_ISLNK(status.st_mode)) fail(FileErrorKind::notRegularFile, 0, moveItemOperation, from);
    // For a link the size is the length of its text. With "a/b" that is 3, so the buffer has 4
    // bytes; readlink adds no terminator and returns 3, to which the string is cut.
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
    if (length < 0) failErrno(errno, moveItemOperation, from);
    target.resize(static_cast<std::size_t>(length));
    // symlink fails with EEXIST when the name is taken, which keeps the promise not to replace. As
    // with files, the old link is removed only once the new one is synced.
    if (::symlink(target.c_str(), to.c_str()) != 0) failErrno(errno, moveItemOperation, to);
    syncFolderOf(to, moveItemOperation);
    if (::unlink(from.c_str()) != 0) failErrno(errno, moveItemOperation, from);
    syncFolderOf(from, moveItemOperation);
}

// Puts the replacement at the target and keeps the old version as the backup, without a moment
// when the target's name is missing. The three paths must lie on one file system, since links and
// renames don't cross its border.
void replaceKeepingBackup(const fs::path& replacement, const fs::path& target,
                          const fs::path& backup) {
    constexpr std::string_view operation = "replace the file";
    // The hard link gives the old version a second name. The rename then takes only the target's
    // name away from it.
    const bool linked = !hardLinksRefusedForTesting && ::link(target.c_str(), backup.c_str()) == 0;
    if (linked) {
        if (::rename(replacement.c_str(), target.c_str()) != 0) {
            const int error = errno;
            ::unlink(backup.c_str());
            failErrno(error, operation, target);
        }
    } else {
        // EPERM is the answer of file systems without hard links and leads to the exchange below.
        // Other errors, such as a backup name already taken, end the call before anything has
        // changed. With the test flag set, link wasn't called, so errno says nothing and isn't
        // looked at.
        if (!hardLinksRefusedForTesting && errno != EPERM) failErrno(errno, operation, backup);
        // After the exchange the new version stands at the target and the old one under the
        // replacement's name, from where the next rename takes it to the backup.
        if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) !=
            0) {
            failErrno(errno, operation, target);
        }
        if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, backup.c_str(),
                        RENAME_NOREPLACE) != 0) {
            // Something stands at the backup name: undo the exchange, so the target keeps its
            // old version and the replacement its name.
            const int error = errno;
            ::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
            failErrno(error, operation, backup);
        }
    }
    syncFolderOf(target, operation);
}

void setHardLinksRefusedForTesting(bool refused) {
    hardLinksRefusedForTesting = refused;
}

namespace {

constexpr std::string_view trashOperation = "move to the trash";
// Names tried for one item ("name", "name.2" …) before giving up.
constexpr int trashNameAttempts = 1000;

// Creates the folder `name` below `parentFd` (0700) unless it is there, and opens it without
// following a symbolic link; it must be this user's.
FileDescriptor ownTrashFolderAt(int parentFd, const std::string& name, const fs::path& shown) {
    // An existing entry is accepted at this point and judged after it is opened, by type and
    // owner.
    if (::mkdirat(parentFd, name.c_str(), privateFolderMode) != 0 && errno != EEXIST)
        failErrno(errno, trashOperation, shown);
    FileDescriptor fd(
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) fail(FileErrorKind::symbolicLink, 0, trashOperation, shown);
        // ENOTDIR may stand for a link as well as for a plain file, so the entry is looked at
        // again to name the right one.
        if (errno == ENOTDIR) {
            struct stat status {};
            if (::fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode))
                fail(FileErrorKind::symbolicLink, 0, trashOperation, shown);
            fail(FileErrorKind::notFolder, ENOTDIR, trashOperation, shown);
        }
        failErrno(errno, trashOperation, shown);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) failErrno(errno, trashOperation, shown);
    if (status.st_uid != ::geteuid()) fail(FileErrorKind::foreignOwner, 0, trashOperation, shown);
    return fd;
}

// A path as the trash info file writes it: every byte but ASCII letters, digits, "-", ".", "_",
// "~" and "/" as "%" and two upper-case hexadecimal digits.
std::string trashInfoPath(const std::string& path) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: as a signed char, a byte from 0x80 up would give a negative index
    // into the digits. A space (0x20) becomes "%20", from 0x20 >> 4 = 2 and 0x20 & 0xF = 0.
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0xF];
        }
    }
    return out;
}

// The local time now as YYYY-MM-DDThh:mm:ss.
std::string trashDeletionDate() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The device of `path`, or of its deepest existing folder.
dev_t trashDeviceOf(fs::path path) {
    // The data folder may not exist yet; it would be created on the device of its deepest existing
    // ancestor, which is what the climb finds. Errors other than ENOENT, or a failure at the root,
    // are thrown.
    struct stat status {};
    while (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT || path == path.root_path()) failErrno(errno, trashOperation, path);
        path = path.parent_path();
    }
    return status.st_dev;
}

// The top folder of the file system that holds `path`: its highest folder above `path` on the
// same device.
fs::path trashTopFolderOf(const fs::path& path, dev_t device) {
    // For "/media/disk/a/b.txt" the climb starts at "/media/disk/a" and moves to "/media/disk". If
    // "/media" is on another device, it stops there and returns "/media/disk".
    fs::path top = path.parent_path();
    while (top != top.root_path()) {
        fs::path parent = top.parent_path();
        struct stat status {};
        if (::stat(parent.c_str(), &status) != 0) failErrno(errno, trashOperation, parent);
        if (status.st_dev != device) break;
        top = parent;
    }
    return top;
}

}  // namespace

fs::path moveToTrash(const fs::path& path, const fs::path& restoresTo) {
    if (!path.is_absolute() || (!restoresTo.empty() && !restoresTo.is_absolute()))
        fail(FileErrorKind::invalidPath, 0, trashOperation, path);
    const fs::path item = normalFolderPath(path);
    // Where the trash says the item lay: its own path unless it is to be restored elsewhere.
    const fs::path recorded = restoresTo.empty() ? item : normalFolderPath(restoresTo);
    // The name in the trash comes from the recorded path, so an item that is to be restored
    // elsewhere is listed under the name it will have there.
    const std::string name = recorded.filename().string();
    if (name.empty() || name == "." || name == ".." || item.filename().empty())
        fail(FileErrorKind::invalidPath, 0, trashOperation, path);
    struct stat status {};
    // lstat, so a symbolic link goes to the trash itself and its target stays where it is.
    if (::lstat(item.c_str(), &status) != 0) failErrno(errno, trashOperation, item);

    const fs::path dataHome = xdgFolder("XDG_DATA_HOME", ".local/share");
    fs::path trash;
    std::string infoPath;
    FileDescriptor trashFd;
    // The item is moved by a rename, which needs a trash on its own file system. The home trash
    // serves if the device matches; otherwise one at the top of the item's file system is used.
    if (trashDeviceOf(dataHome) == status.st_dev) {
        createFolders(dataHome);
        FileDescriptor home = openFolder(dataHome, trashOperation);
        trash = dataHome / "Trash";
        trashFd = ownTrashFolderAt(home.get(), "Trash", trash);
        infoPath = recorded.string();
    } else {
        const fs::path top = trashTopFolderOf(item, status.st_dev);
        FileDescriptor topFd = openFolder(top, trashOperation);
        const std::string uid = std::to_string(::geteuid());
        struct stat shared {};
        // A shared ".Trash" is used only if it is a real folder with the sticky bit. User 1000
        // then gets ".Trash/1000" inside it, and ".Trash-1000" beside it otherwise.
        if (::fstatat(topFd.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX) != 0) {
            FileDescriptor sharedFd(
                ::openat(topFd.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sharedFd) failErrno(errno, trashOperation, top / ".Trash");
            trash = top / ".Trash" / uid;
            trashFd = ownTrashFolderAt(sharedFd.get(), uid, trash);
        } else {
            trash = top / (".Trash-" + uid);
            trashFd = ownTrashFolderAt(topFd.get(), ".Trash-" + uid, trash);
        }
        // Recorded relative to the top folder, so that the entry still holds when the file system
        // is mounted elsewhere; the home trash records the absolute path.
        infoPath = recorded.lexically_relative(top).string();
    }
    FileDescriptor filesFd = ownTrashFolderAt(trashFd.get(), "files", trash / "files");
    FileDescriptor infoFd = ownTrashFolderAt(trashFd.get(), "info", trash / "info");
    const std::string info = "[Trash Info]\nPath=" + trashInfoPath(infoPath) +
                             "\nDeletionDate=" + trashDeletionDate() + "\n";

    for (int attempt = 1; attempt <= trashNameAttempts; ++attempt) {
        const std::string chosen = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const std::string infoName = chosen + ".trashinfo";
        const fs::path infoShown = trash / "info" / infoName;
        // Creating the info file exclusively reserves the name: of two processes that try the same
        // one, the loser gets EEXIST and goes on to "name.2".
        FileDescriptor infoFile(::openat(infoFd.get(), infoName.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         privateFileMode));
        if (!infoFile) {
            if (errno == EEXIST) continue;
            failErrno(errno, trashOperation, infoShown);
        }
        try {
            // The info file is complete and synced before the item moves, so an item that arrives
            // in "files" has its record. If writing it fails, the reservation is taken back.
            writeAll(infoFile.get(), asBytes(info), trashOperation, infoShown);
            syncDescriptor(infoFile.get(), trashOperation, infoShown);
            closeChecked(infoFile, trashOperation, infoShown);
        } catch (const FileError&) {
            ::unlinkat(infoFd.get(), infoName.c_str(), 0);
            throw;
        }
        if (::renameat2(AT_FDCWD, item.c_str(), filesFd.get(), chosen.c_str(), RENAME_NOREPLACE) !=
            0) {
            // Saved before unlinkat, which may change errno.
            const int error = errno;
            ::unlinkat(infoFd.get(), infoName.c_str(), 0);
            if (error == EEXIST) continue;  // an item without its info file holds the name
            failErrno(error, trashOperation, item);
        }
        syncDescriptor(filesFd.get(), trashOperation, trash / "files");
        syncDescriptor(infoFd.get(), trashOperation, trash / "info");
        return trash / "files" / chosen;
    }
    fail(FileErrorKind::exists, EEXIST, trashOperation, trash / "files" / name);
}

bool liesInTrash(const fs::path& path) {
    // Judges by the path's text, so the item needn't exist. A relative path is answered with
    // false.
    if (!path.is_absolute()) return false;
    const std::string uid = std::to_string(::geteuid());
    std::error_code error;
    const fs::path homeTrash = xdgFolder("XDG_DATA_HOME", ".local/share") / "Trash";
    // The home trash is also compared in its resolved form, in case the caller's path has its
    // links resolved. If resolving fails, only the plain form is compared.
    const fs::path homeTrashResolved = fs::weakly_canonical(homeTrash, error);
    const fs::path item = path.lexically_normal();
    // Each folder above the item that is named "files" and sits in one of this user's trashes.
    for (fs::path below = item, folder = item.parent_path(); folder != below;
         below = folder, folder = folder.parent_path()) {
        // For "/m/.Trash-1000/files/a/b" the loop passes "a", reaches "files" and finds
        // ".Trash-1000" above it, which is true for user 1000. The "files" folder itself isn't
        // inside, since the search starts at its parent.
        if (folder.filename() != "files") continue;
        const fs::path trash = folder.parent_path();
        if (trash == homeTrash || (!error && trash == homeTrashResolved) ||
            trash.filename() == ".Trash-" + uid ||
            (trash.filename() == uid && trash.parent_path().filename() == ".Trash"))
            return true;
    }
    return false;
}

bool removeFile(const fs::path& path) {
    // Removes a symbolic link itself, not its target. A folder can't be removed this way and
    // throws; false means that there was nothing to remove.
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    failErrno(errno, "remove the file", path);
}

bool exists(const fs::path& path) {
    struct stat status {};
    // A link whose target is missing exists as well, since the link isn't followed.
    if (::lstat(path.c_str(), &status) == 0) return true;
    // ENOTDIR means that part of the path is a plain file, so nothing can lie below it. With other
    // errors, such as a denied search, the answer isn't known, so they are thrown rather than
    // returned as false.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    failErrno(errno, "look for", path);
}

}  // namespace corvane::files
