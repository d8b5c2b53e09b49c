// A folder that every look-up, open, creation and removal below it stays inside: the folder is
// held open, and each relative path is resolved against that descriptor by openat2 with
// RESOLVE_BENEATH, so that neither "..", an absolute path nor a symbolic link can lead out of it,
// whatever is renamed or swapped in while the folder is in use.
//
// Two modes:
// - `LinkPolicy::refuse` (the default) follows no symbolic link at all (RESOLVE_NO_SYMLINKS):
//   a link anywhere on a path fails the look-up or open (symbolicLink), and `status` describes a
//   trailing link itself, as lstat does.
// - `LinkPolicy::followBeneath` follows links whose targets stay beneath the folder; a link that
//   points out of it fails (invalidPath).
// Creation and removal never follow a link in either mode, and neither does `walk`.
//
// Relative paths use "/" between components; the empty path and "." name the folder itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/files.hpp"

namespace corvane::files {

enum class LinkPolicy { refuse, followBeneath };

class ConfinedFolder {
  public:
    // Opens the folder `folder` (itself never through a symbolic link). Throws FileError:
    // notFound, symbolicLink, notFolder, io.
    explicit ConfinedFolder(const std::filesystem::path& folder,
                            LinkPolicy links = LinkPolicy::refuse);

    const std::filesystem::path& path() const noexcept { return path_; }
    int descriptor() const noexcept { return folder_.get(); }
    LinkPolicy links() const noexcept { return links_; }

    // What stands at `relative`: lstat in the `refuse` mode, stat of the link's target in the
    // `followBeneath` mode. Throws FileError (notFound, symbolicLink for a link on the way,
    // invalidPath for a path leading out, io).
    struct stat status(std::string_view relative) const;

    // Opens `relative` with the open flags `flags` (O_CLOEXEC is added; O_CREAT makes it with
    // `mode`). Throws FileError as `status` does, and exists for O_CREAT|O_EXCL on an entry.
    FileDescriptor open(std::string_view relative, int flags, mode_t mode = privateFileMode) const;

    // Opens `relative` for reading and checks that the opened file is the one `lookedUp` (from
    // `status`) describes, by device and inode. An open failure throws FileError; an opened file
    // that cannot be examined or is another file gives nullopt.
    std::optional<FileDescriptor> openSameFile(std::string_view relative,
                                               const struct stat& lookedUp) const;

    // A new regular file at `relative`, write-only, created exclusively (exists when anything,
    // even a dangling link, stands there) with `mode`. Throws FileError.
    FileDescriptor createFile(std::string_view relative, mode_t mode = privateFileMode) const;

    // A new regular file directly in this folder, write-only, created exclusively with `mode` under
    // a fresh name of the hidden temporaries writeFileAtomically makes for a file named
    // `targetName`: removeLeftoverTemporaries(path() / targetName) removes one a crash left.
    // Throws FileError.
    struct CreatedTemporary {
        std::string name;
        FileDescriptor file;
    };
    CreatedTemporary createTemporaryFile(const std::string& targetName,
                                         mode_t mode = privateFileMode) const;

    // Renames the entry `from` to `to`, never replacing anything at `to`, not even a dangling
    // link (exists). A link on the way to either is refused (symbolicLink); a link as `from` is
    // renamed itself. Throws FileError.
    void renameNoReplace(std::string_view from, std::string_view to) const;

    // Makes the folder `relative` (exists when anything stands there). Throws FileError.
    void createFolder(std::string_view relative, mode_t mode = privateFolderMode) const;
    // Makes the folder `relative` and its missing parents, each with `mode`; an existing folder
    // on the way is kept, anything else there fails (notFolder, symbolicLink). Throws FileError.
    void createFolders(std::string_view relative, mode_t mode = privateFolderMode) const;

    // One entry of a folder: its name and what it is (lstat: a link is a link).
    struct Entry {
        std::string name;
        struct stat status {};
    };
    // The entries of the folder `relative` (without "." and ".."), sorted by name in byte order.
    // Throws FileError.
    std::vector<Entry> list(std::string_view relative = {}) const;

    // Visits every entry below the folder `relative`, depth first, each folder's entries in byte
    // order of their names, a folder before what it holds. `visit` gets the entry's path relative
    // to this folder and its lstat. Links are reported, never followed. A throw from `visit` ends
    // the walk and passes on; a folder that cannot be read throws FileError.
    void walk(const std::function<void(const std::string& path, const struct stat& status)>& visit,
              std::string_view relative = {}) const;

    // Removes the entry `relative` and, for a folder, everything in it; a link is removed, never
    // its target. False when nothing stood there. Throws FileError.
    bool removeTree(std::string_view relative) const;

    // Bytes of the folder's file system available to this user (f_bavail × f_frsize). Throws
    // FileError.
    std::uint64_t availableBytes() const;

  private:
    std::filesystem::path path_;
    FileDescriptor folder_;
    LinkPolicy links_;
};

}  // namespace corvane::files
