/*
 * Chooses the folder a Unix socket goes in, given that a socket address holds only a short path.
 * `socketFolder` keeps the preferred folder while the full path fits, and otherwise turns to a
 * per-user folder under `/tmp` once `trustSharedFolder` has accepted it. A path that fits in
 * neither, or a refused folder, ends in `SocketPathTooLong`, which `servedSocketPath` lets through
 * and `runtimeSocketPath` swallows.
 */
#include "corvane/platform/socket_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "corvane/platform/files.hpp"
#include "corvane/platform/sentences.hpp"
#include "file_errors.hpp"

namespace corvane::files {
namespace {

constexpr std::string_view trustOperation = "use the shared socket folder";

std::string tooLongMessage(const std::filesystem::path& path, const std::string& reason) {
    return platform::sentences::socketPathTooLongFor(path.string(), path.native().size(), reason);
}

}  // namespace

// The base is initialised before `path_`, so the message is built from `path` before it is moved
// away.
SocketPathTooLong::SocketPathTooLong(std::filesystem::path path, const std::string& reason)
    : std::runtime_error(tooLongMessage(path, reason)), path_(std::move(path)) {}

bool fitsSocketAddress(const std::filesystem::path& path) {
    return path.native().size() <= maximumSocketPathBytes;
}

std::filesystem::path sharedSocketFolder() {
    return "/tmp/corvane-tmux-" + std::to_string(::getuid());
}

void trustSharedFolder(const std::filesystem::path& folder) {
    // EEXIST passes, since an earlier run may have made the folder; the checks below then judge
    // whatever stands there.
    if (::mkdir(folder.c_str(), privateFolderMode) != 0 && errno != EEXIST)
        throw FileError(detail::fileErrorKindOf(errno), errno, trustOperation, folder);
    struct stat status {};
    // lstat reports a link itself rather than its target, which is what lets the next check see
    // it.
    if (::lstat(folder.c_str(), &status) != 0)
        throw FileError(detail::fileErrorKindOf(errno), errno, trustOperation, folder);
    if (S_ISLNK(status.st_mode))
        throw FileError(FileErrorKind::symbolicLink, 0, trustOperation, folder);
    if (!S_ISDIR(status.st_mode))
        throw FileError(FileErrorKind::notFolder, 0, trustOperation, folder);
    // A folder of ours that others may read or write is as good as theirs.
    if (status.st_uid != ::geteuid())
        throw FileError(FileErrorKind::foreignOwner,
                        platform::sentences::sharedSocketFolderForeignOwner(
                            folder.string(), ownerName(status.st_uid)));
    if ((status.st_mode & 07777) != privateFolderMode)
        throw FileError(FileErrorKind::foreignOwner,
                        platform::sentences::sharedSocketFolderNotPrivate(folder.string(),
                                                                          status.st_mode & 07777));
}

std::filesystem::path socketFolder(std::string_view name, const std::filesystem::path& preferred) {
    const std::filesystem::path wanted = preferred / std::string(name);
    if (fitsSocketAddress(wanted)) return preferred;
    const std::filesystem::path shared = sharedSocketFolder();
    if (!fitsSocketAddress(shared / std::string(name)))
        throw SocketPathTooLong(wanted,
                                platform::sentences::sharedSocketPathTooLong(shared.string()));
    try {
        trustSharedFolder(shared);
    } catch (const FileError& error) {
        // A refused folder is reported as the length problem that led here, with the refusal as
        // its reason.
        throw SocketPathTooLong(wanted,
                                platform::sentences::sharedSocketFolderUnusable(error.what()));
    }
    return shared;
}

std::filesystem::path runtimeSocketPath(std::string_view name) {
    const std::filesystem::path runtime = runtimeFolder();
    try {
        return socketFolder(name, runtime) / std::string(name);
    } catch (const SocketPathTooLong&) {
        // Falls back to the path in the runtime folder even though it does not fit, so callers
        // here never see `SocketPathTooLong`.
        return runtime / std::string(name);
    }
}

std::filesystem::path servedSocketPath(std::string_view name) {
    return socketFolder(name, runtimeFolder()) / std::string(name);
}

}  // namespace corvane::files
