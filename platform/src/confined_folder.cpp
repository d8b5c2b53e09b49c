// Look-ups, opens, creations and removals confined beneath one open folder.
#include "corvane/platform/confined_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "file_errors.hpp"
#include "temporary_names.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;

// Throws for the errno of a failed call beneath a confined folder: a path that would lead out
// of it (EXDEV from RESOLVE_BENEATH) is an invalid path, a refused link a symbolic link.
[[noreturn]] void failConfined(int errorNumber, std::string_view operation, const fs::path& path) {
    // EXDEV is translated here rather than in the shared mapping because beneath a confined folder
    // it reports an escape: "../x" asked of the folder itself ends here as invalidPath. The
    // original number still travels in the error.
    const FileErrorKind kind =
        errorNumber == EXDEV ? FileErrorKind::invalidPath : detail::fileErrorKindOf(errorNumber);
    throw FileError(kind, errorNumber, operation, path);
}

// openat2 relative to `folder`, retried when interrupted; -1 with errno on failure.
int openBeneath(int folder, const std::string& relative, int flags, mode_t mode,
                std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a non-zero mode with EINVAL when nothing is to be created, so a caller's
    // mode is dropped unless O_CREAT is set.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = resolve;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // Besides a signal, the kernel reports EAGAIN when a rename raced with a ".." step and it
        // could not tell whether the walk stayed beneath the folder; a new attempt settles that.
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

// The kernel answers an empty path with ENOENT, so the folder itself, which callers name as "", is
// spelled "." for it.
std::string relativeText(std::string_view relative) {
    return relative.empty() ? std::string(".") : std::string(relative);
}

// Splits "a/b/c" into "a/b" and "c"; a bare name has the folder itself ("") as parent.
std::pair<std::string, std::string> parentAndName(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string(), std::string(relative)};
    // A trailing slash leaves an empty name: "a/b/" gives "a/b" and "", which isNameOfEntry then
    // refuses.
    return {std::string(relative.substr(0, slash)), std::string(relative.substr(slash + 1))};
}

// The error number is 0 because no system call failed; the name was refused before one was made.
[[noreturn]] void refuseConfinedName(std::string_view operation, const fs::path& path) {
    throw FileError(FileErrorKind::invalidPath, 0, operation, path);
}

// True for a single name that can stand for an entry of a folder. The *at calls below have no
// RESOLVE_BENEATH of their own, so a ".." or a slash that got past this check could lead them
// elsewhere.
bool isNameOfEntry(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The names in the open folder `fd` (taken over and closed), without "." and "..".
std::vector<std::string> namesInFolder(FileDescriptor fd, std::string_view operation,
                                       const fs::path& shown) {
    DIR* directory = ::fdopendir(fd.get());
    if (directory == nullptr) failConfined(errno, operation, shown);
    // From here the directory stream owns the descriptor and closedir closes it; without the
    // release it would be closed twice. Had fdopendir failed, `fd` would still own it and close
    // it.
    fd.release();
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Saved first, since closedir may change errno.
    const int readError = errno;
    ::closedir(directory);
    if (readError != 0) failConfined(readError, operation, shown);
    return names;
}

// Removes everything inside the open folder `folder`, links as links.
void removeInsideFolder(int folder, const fs::path& shown) {
    constexpr std::string_view operation = "remove a folder's contents";
    // Opens the folder a second time, because reading the names uses up a descriptor while
    // `folder` is still needed to look up and remove each of them.
    FileDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) failConfined(errno, operation, shown);
    for (const std::string& name : namesInFolder(std::move(listing), operation, shown)) {
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Something else removed the entry after it was listed, which is the result wanted
            // here anyway.
            if (errno == ENOENT) continue;
            failConfined(errno, operation, shown / name);
        }
        if (S_ISDIR(status.st_mode)) {
            // O_NOFOLLOW matters although the entry was just seen to be a folder: if a link has
            // taken its place since, the open fails instead of emptying the folder the link points
            // to.
            FileDescriptor child(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) failConfined(errno, operation, shown / name);
            removeInsideFolder(child.get(), shown / name);
        }
        // A folder can be removed only with AT_REMOVEDIR and only once empty, hence after the
        // recursion. A link to a folder is not S_ISDIR here, so the link goes and its target
        // stays.
        if (::unlinkat(folder, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
            errno != ENOENT)
            failConfined(errno, operation, shown / name);
    }
}

}  // namespace

// Opens the folder once; the other methods resolve their paths from this descriptor, so they keep
// working on the same folder even if its path is later renamed or replaced. The folder itself may
// not be a link, whatever `links` says.
ConfinedFolder::ConfinedFolder(const fs::path& folder, LinkPolicy links)
    : path_(folder), links_(links) {
    constexpr std::string_view operation = "open a confined folder";
    folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder_) return;
    // Kept because lstat below may overwrite errno. The second look exists for the error alone:
    // with O_DIRECTORY and O_NOFOLLOW together, Linux reports a link as ENOTDIR, which would hide
    // that it was a link.
    const int openError = errno;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) failConfined(ELOOP, operation, folder);
        if (!S_ISDIR(status.st_mode)) failConfined(ENOTDIR, operation, folder);
    }
    failConfined(openError, operation, folder);
}

struct stat ConfinedFolder::status(std::string_view relative) const {
    constexpr std::string_view operation = "look up a file";
    const std::uint64_t resolve =
        links_ == LinkPolicy::refuse ? RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS : RESOLVE_BENEATH;
    // O_PATH looks the file up without opening its contents, so no read permission on it is
    // needed. When links are refused, O_PATH with O_NOFOLLOW makes a link as last name yield the
    // link's own status, while a link earlier in the path fails. Otherwise the status is that of
    // the link's target.
    const int flags = links_ == LinkPolicy::refuse ? O_PATH | O_NOFOLLOW : O_PATH;
    FileDescriptor fd(openBeneath(folder_.get(), relativeText(relative), flags, 0, resolve));
    if (!fd) failConfined(errno, operation, path_ / relative);
    struct stat result {};
    if (::fstat(fd.get(), &result) != 0) failConfined(errno, operation, path_ / relative);
    return result;
}

FileDescriptor ConfinedFolder::open(std::string_view relative, int flags, mode_t mode) const {
    // Creation never goes through a link, in either mode.
    if (flags & O_CREAT) flags |= O_NOFOLLOW;
    const std::uint64_t resolve =
        links_ == LinkPolicy::refuse ? RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS : RESOLVE_BENEATH;
    FileDescriptor fd(openBeneath(folder_.get(), relativeText(relative), flags, mode, resolve));
    if (!fd) failConfined(errno, "open a file", path_ / relative);
    return fd;
}

// Opens for reading the file that an earlier status() described. The path may name another file by
// now, so device and inode are compared on the opened descriptor, and a mismatch gives nullopt. A
// failure to open still throws.
std::optional<FileDescriptor> ConfinedFolder::openSameFile(std::string_view relative,
                                                           const struct stat& lookedUp) const {
    FileDescriptor fd = open(relative, O_RDONLY);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return std::nullopt;
    if (opened.st_dev != lookedUp.st_dev || opened.st_ino != lookedUp.st_ino) return std::nullopt;
    return fd;
}

// Stricter than open() with O_CREAT: links are refused anywhere in the path whatever the folder's
// policy, and O_EXCL makes an existing name, even a dangling link, fail with EEXIST.
FileDescriptor ConfinedFolder::createFile(std::string_view relative, mode_t mode) const {
    constexpr std::string_view operation = "create a file";
    const auto [parent, name] = parentAndName(relative);
    if (!isNameOfEntry(name)) refuseConfinedName(operation, path_ / relative);
    FileDescriptor fd(openBeneath(folder_.get(), std::string(relative),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode,
                                  RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
    if (!fd) failConfined(errno, operation, path_ / relative);
    return fd;
}

ConfinedFolder::CreatedTemporary ConfinedFolder::createTemporaryFile(const std::string& targetName,
                                                                     mode_t mode) const {
    constexpr std::string_view operation = "create a temporary file for";
    // The target must be a bare name directly in this folder; "a/b" is refused.
    if (!isNameOfEntry(targetName)) refuseConfinedName(operation, path_ / targetName);
    for (int attempt = 0; attempt < detail::temporaryNameAttempts; ++attempt) {
        std::string name = detail::freshTemporaryName(targetName);
        FileDescriptor fd(::openat(folder_.get(), name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) return {std::move(name), std::move(fd)};
        // Only a name already taken is worth another attempt with a fresh one; other errors would
        // come back each time.
        if (errno != EEXIST) failConfined(errno, operation, path_ / targetName);
    }
    failConfined(EEXIST, operation, path_ / targetName);
}

void ConfinedFolder::renameNoReplace(std::string_view from, std::string_view to) const {
    constexpr std::string_view operation = "rename";
    // renameat2 cannot confine a path itself, so the parent is opened under confinement and the
    // rename then gets only that descriptor and one bare name. For "a/b/c" that is a descriptor of
    // "a/b" and the name "c".
    const auto parentOf = [this, operation](std::string_view relative) {
        const auto [parent, name] = parentAndName(relative);
        if (!isNameOfEntry(name)) refuseConfinedName(operation, path_ / relative);
        FileDescriptor fd(openBeneath(folder_.get(), relativeText(parent), O_PATH | O_DIRECTORY, 0,
                                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
        if (!fd) failConfined(errno, operation, path_ / parent);
        return std::pair{std::move(fd), name};
    };
    const auto [fromParent, fromName] = parentOf(from);
    const auto [toParent, toName] = parentOf(to);
    // RENAME_NOREPLACE has the kernel check and rename in one step, so a target that appears at
    // the last moment is not overwritten. The error names the target if it exists, and the source
    // otherwise.
    if (::renameat2(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str(),
                    RENAME_NOREPLACE) != 0) {
        const int error = errno;
        failConfined(error, operation, error == EEXIST ? path_ / to : path_ / from);
    }
}

// Creates one folder: a missing parent or an existing name is an error, unlike in createFolders.
void ConfinedFolder::createFolder(std::string_view relative, mode_t mode) const {
    constexpr std::string_view operation = "create a folder";
    const auto [parent, name] = parentAndName(relative);
    if (!isNameOfEntry(name)) refuseConfinedName(operation, path_ / relative);
    FileDescriptor parentFd(openBeneath(folder_.get(), relativeText(parent), O_PATH | O_DIRECTORY,
                                        0, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
    if (!parentFd) failConfined(errno, operation, path_ / parent);
    if (::mkdirat(parentFd.get(), name.c_str(), mode) != 0)
        failConfined(errno, operation, path_ / relative);
}

// Creates each missing folder of the path in turn, descending through descriptors. "a/b" makes
// "a", opens it, then makes "b" inside it. An empty path does nothing, "a/" equals "a", and "a//b"
// is refused at the empty name. Folders made before a failure stay.
void ConfinedFolder::createFolders(std::string_view relative, mode_t mode) const {
    constexpr std::string_view operation = "create folders";
    // A duplicate, because `current` closes what it holds when it moves on, and folder_ must stay
    // open.
    FileDescriptor current(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) failConfined(errno, operation, path_);
    fs::path shown = path_;
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string name(relative.substr(start, end - start));
        start = end + 1;
        shown /= name;
        if (!isNameOfEntry(name)) refuseConfinedName(operation, shown);
        if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST)
            failConfined(errno, operation, shown);
        // EEXIST above does not say what exists. This open does: a file fails for O_DIRECTORY and
        // a link for RESOLVE_NO_SYMLINKS.
        FileDescriptor next(openBeneath(current.get(), name, O_PATH | O_DIRECTORY, 0,
                                        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
        if (!next) failConfined(errno, operation, shown);
        current = std::move(next);
    }
}

std::vector<ConfinedFolder::Entry> ConfinedFolder::list(std::string_view relative) const {
    constexpr std::string_view operation = "list a folder";
    FileDescriptor folder = open(relative, O_RDONLY | O_DIRECTORY);
    // namesInFolder closes the descriptor it is given, so it gets a duplicate and `folder` remains
    // for the look-ups below.
    FileDescriptor listing(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) failConfined(errno, operation, path_ / relative);
    std::vector<Entry> entries;
    for (std::string& name : namesInFolder(std::move(listing), operation, path_ / relative)) {
        Entry entry;
        if (::fstatat(folder.get(), name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed while listed
            failConfined(errno, operation, path_ / relative / name);
        }
        entry.name = std::move(name);
        entries.push_back(std::move(entry));
    }
    // readdir gives no useful order; sorting by name makes listings, and so walks, repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

// Visits a folder before its contents, with paths relative to the confined folder: "a", then
// "a/b". Links are visited but not entered, so they cannot cause a cycle. Each folder is listed in
// full before its first visit, so entries that `visit` adds to that folder are not seen, and a
// subfolder it removes makes the walk throw.
void ConfinedFolder::walk(
    const std::function<void(const std::string& path, const struct stat& status)>& visit,
    std::string_view relative) const {
    for (const Entry& entry : list(relative)) {
        const std::string path =
            relative.empty() ? entry.name : std::string(relative) + "/" + entry.name;
        visit(path, entry.status);
        if (S_ISDIR(entry.status.st_mode)) walk(visit, path);
    }
}

// Returns false when there was nothing to remove, be it the name or its parent that is missing.
// The confined folder itself cannot be removed this way, since "" and "." are refused. A failure
// midway throws and leaves the tree partly removed.
bool ConfinedFolder::removeTree(std::string_view relative) const {
    constexpr std::string_view operation = "remove";
    const auto [parent, name] = parentAndName(relative);
    if (!isNameOfEntry(name)) refuseConfinedName(operation, path_ / relative);
    FileDescriptor parentFd(openBeneath(folder_.get(), relativeText(parent), O_PATH | O_DIRECTORY,
                                        0, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
    if (!parentFd) {
        if (errno == ENOENT) return false;
        failConfined(errno, operation, path_ / parent);
    }
    struct stat status {};
    if (::fstatat(parentFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        failConfined(errno, operation, path_ / relative);
    }
    if (S_ISDIR(status.st_mode)) {
        FileDescriptor folder(::openat(parentFd.get(), name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) failConfined(errno, operation, path_ / relative);
        removeInsideFolder(folder.get(), path_ / relative);
    }
    if (::unlinkat(parentFd.get(), name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        if (errno == ENOENT) return false;
        failConfined(errno, operation, path_ / relative);
    }
    return true;
}

std::uint64_t ConfinedFolder::availableBytes() const {
    struct statvfs volume {};
    if (::fstatvfs(folder_.get(), &volume) != 0)
        failConfined(errno, "read the volume's free space", path_);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

}  // namespace corvane::files
