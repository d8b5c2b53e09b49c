// Files and folders the way every persisted record needs them: the product folders, folders
// created 0700 and files created 0600 (modes given at creation, never changed afterwards),
// atomic replacement, bounded reads, moves that never overwrite, and symbolic links refused.
//
// Product folders follow the XDG base directory rules: a variable that is unset, empty or not an
// absolute path is ignored and its default below the home folder is used instead. The runtime
// folder follows its own rule (userRuntimeFolder), which also serves programs started without
// XDG_RUNTIME_DIR, and falls back to "runtime" inside the cache folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::files {

enum class FileErrorKind {
    notFound,        // the file or a folder on its path does not exist
    exists,          // something already exists where a new entry must go
    symbolicLink,    // a symbolic link stands where a file or folder is expected
    tooLarge,        // a file is larger than the caller's limit
    notRegularFile,  // a folder, device, socket or pipe stands where a file is expected
    notFolder,       // a file stands where a folder is expected
    invalidPath,     // the path itself is not acceptable (relative, "..", no file name)
    foreignOwner,    // the entry belongs to another user
    io,              // any other failure of the operating system; see errorNumber()
};

// The one error of this layer. The message names the operation, the path and the reason; it never
// contains file contents.
class FileError : public std::runtime_error {
  public:
    FileError(FileErrorKind kind, int errorNumber, std::string_view operation,
              const std::filesystem::path& path);
    // An error told by a sentence of its own, which names the path.
    FileError(FileErrorKind kind, std::string sentence);
    FileErrorKind kind() const noexcept { return kind_; }
    int errorNumber() const noexcept { return errorNumber_; }  // errno, or 0 when none applies
    // Whether the file system had no room left for the write (ENOSPC, or the user's quota: EDQUOT).
    bool diskFull() const noexcept;

  private:
    FileErrorKind kind_;
    int errorNumber_;
};

// Whether `error` is a FileError, or a std::system_error such as std::filesystem's, that says the
// file system had no room left.
bool isDiskFull(const std::exception& error) noexcept;

// An owned file descriptor, closed on destruction.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

inline constexpr mode_t privateFileMode = 0600;
inline constexpr mode_t privateFolderMode = 0700;

// The user's home folder: HOME when it is absolute, else the password database entry.
std::filesystem::path homeFolder();

// The account database's entry of the real user id; fields are empty where it has none.
struct UserAccount {
    std::string name;
    std::string shell;
};
UserAccount userAccount();
// The path with a leading "~" expanded the way a shell does: "~" and "~/…" to the home folder,
// "~name" and "~name/…" to that user's home folder from the account database. Any other path,
// and "~name" of a user the database does not know, comes back unchanged.
std::string expandingTilde(std::string_view path);
// ${XDG_DATA_HOME:-$HOME/.local/share}/Corvane
std::filesystem::path dataFolder();
// The same folder of another home folder and environment (name to value), by the same rule.
std::filesystem::path dataFolder(const std::filesystem::path& home,
                                 const std::map<std::string, std::string>& environment);
// ${XDG_CONFIG_HOME:-$HOME/.config}/Corvane
std::filesystem::path configFolder();
// ${XDG_CACHE_HOME:-$HOME/.cache}/Corvane
std::filesystem::path cacheFolder();
// The Corvane folder of the user's runtime folder, by the one rule every program of this user
// follows, so that a program started with a cleaned environment (an MCP host starts its servers
// without XDG_RUNTIME_DIR) finds the service's sockets: "corvane" in $XDG_RUNTIME_DIR when that
// is an absolute path; else in /run/user/<uid> when that is a real folder of this user with mode
// 0700, as the session manager makes it; none otherwise.
std::optional<std::filesystem::path> userRuntimeFolder();
// The same rule with the variable's value (nullptr: unset) and the session manager's folder.
std::optional<std::filesystem::path> userRuntimeFolder(const char* variable,
                                                       const std::filesystem::path& sessionFolder);
// "/run/user/<uid>", where the session manager makes the runtime folder of the real user.
std::filesystem::path sessionRuntimeFolder();
// userRuntimeFolder(), or cacheFolder()/runtime when there is none.
std::filesystem::path runtimeFolder();

// Makes sure `folder` may hold this user's sockets: created with its missing parents (0700) when
// missing; then it must be a real folder of the effective user that no one else can write to,
// inside a folder of this user or of root that others cannot write to unless it is sticky (there
// they cannot remove what is ours). Otherwise throws FileError (foreignOwner, symbolicLink,
// notFolder) whose sentence names the folder and its owner.
void trustSocketFolder(const std::filesystem::path& folder);
// "user NAME (uid N)", or "uid N" for an id the account database does not know.
std::string ownerName(uid_t uid);

// Creates the absolute folder `folder` and its missing parents, each with mode `mode` (less the
// process's umask: 0777 gives the user's default folder mode).
// Without `base`, the deepest part of `folder` that already exists is the base and must itself be
// a real folder, not a symbolic link (folders above it are reached the ordinary way). With
// `base`, that existing folder is the base and every component below it, existing or created,
// must be a real folder. A symbolic link below the base is refused, never followed.
void createFolders(const std::filesystem::path& folder, const std::filesystem::path& base = {},
                   mode_t mode = privateFolderMode);

// Replaces `path` with `contents` so that a crash at any moment leaves either the old file or the
// new one: a temporary file (created with `mode`) in the same folder is written, synced and
// renamed over the target, then the folder is synced. A symbolic link in place of the target is
// refused and its target left untouched. On failure no temporary file is left behind.
// With `FileSync::later` nothing waits for the disk: the rename still replaces the file in one
// step for every later reader, and the new contents outlive a crash of this process, but only a
// later `syncWrittenFile` makes them outlive a crash of the machine.
enum class FileSync { now, later };
void writeFileAtomically(const std::filesystem::path& path, ByteView contents,
                         mode_t mode = privateFileMode, FileSync sync = FileSync::now);
inline void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                                mode_t mode = privateFileMode, FileSync sync = FileSync::now) {
    writeFileAtomically(path, asBytes(contents), mode, sync);
}

// writeFileAtomically for contents made piece by piece, so that a large file never has to be
// whole in memory: the constructor checks the target and creates the temporary file beside it,
// append() writes to it, and commit() syncs it (with `FileSync::now`), renames it over the
// target and syncs the folder. Destroyed without a successful commit() (after a failure, too)
// it removes the temporary file and the target stays as it was. After a failed append() or
// commit() the writer takes no more (io, EBADF).
class AtomicFileWriter {
  public:
    explicit AtomicFileWriter(const std::filesystem::path& path, mode_t mode = privateFileMode,
                              FileSync sync = FileSync::now);
    // The caller's bare `temporaryName`, by the rules of writeFileAtomicallyAs.
    AtomicFileWriter(const std::filesystem::path& path, const std::string& temporaryName,
                     mode_t mode = privateFileMode);
    ~AtomicFileWriter();
    AtomicFileWriter(AtomicFileWriter&&) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&&) noexcept;

    void append(ByteView bytes);
    void append(std::string_view text) { append(asBytes(text)); }
    void commit();

  private:
    friend class AtomicWriteBatch;
    struct Open;
    std::filesystem::path path_;
    std::unique_ptr<Open> open_;  // null once committed or failed
};

// Files replaced as writeFileAtomically replaces one, and folders made as createFolders makes
// them, with the waits for the disk side by side: commit() syncs every temporary at once, renames
// each over its target, then syncs each folder that gained an entry once, all at once. Two waits
// in series, however many files and folders. No file is replaced before commit(); when a rename
// fails, the files renamed before it stay replaced and the others as they were, and the first
// failure is thrown. Not thread-safe; commit() once.
class AtomicWriteBatch {
  public:
    AtomicWriteBatch();
    ~AtomicWriteBatch();
    AtomicWriteBatch(AtomicWriteBatch&&) noexcept;
    AtomicWriteBatch& operator=(AtomicWriteBatch&&) noexcept;

    // Creates `folder` and its missing parents at once, as createFolders does without `base`;
    // commit() syncs the folders that hold the ones made.
    void createFolders(const std::filesystem::path& folder, mode_t mode = privateFolderMode);
    // Writes `contents` to a temporary beside `path` now, for commit() to put in place.
    void write(const std::filesystem::path& path, ByteView contents, mode_t mode = privateFileMode);
    // A writer with its contents complete (made with FileSync::now), for commit() to put in place.
    void add(AtomicFileWriter writer);
    // commit() also syncs `folder`: an entry was made in it another way.
    void syncFolder(const std::filesystem::path& folder);
    void commit();

  private:
    std::vector<AtomicFileWriter> writers_;
    std::vector<std::filesystem::path> folders_;
};

// fsync(2) of `fd`: 0, or -1 with errno set. Every write of the product that must reach the disk
// waits through here. In a test build, CORVANE_TEST_SYNC_DELAY_MS (read from the environment at
// each call; a value starting with "/" names a file that holds the number, read at each call)
// makes each wait that many milliseconds longer, a stand-in for a slow disk, and
// CORVANE_TEST_SYNC_LOG names a file to which each wait appends a line "<start> <end> <path>"
// (microseconds of the steady clock), so that a test can count the waits made one after another.
int syncToDisk(int fd) noexcept;

// Waits until the file at `path` (never through a symbolic link) and its entry in its folder are
// on the disk. False when there is no such file any more.
bool syncWrittenFile(const std::filesystem::path& path);

// Removes what a writer of `target` that crashed between write and rename left behind: in
// target's folder, the regular files of this user whose names are exactly those of
// writeFileAtomically's temporaries for target. Links and every other name are kept. Returns how
// many were removed; a missing folder removes none. Run it while no one else writes `target`
// (at start, under the owner's lock), as a writer's temporary looks the same.
std::size_t removeLeftoverTemporaries(const std::filesystem::path& target);
// The same sweep for a writer whose temporaries are named its own way: in `folder`, removes the
// regular files of this user whose names `isLeftover` accepts, and nothing else. The same rules
// hold: a missing folder removes none, and it runs while no one else writes there.
std::size_t removeLeftoverFiles(const std::filesystem::path& folder,
                                bool (*isLeftover)(std::string_view name));
// A fresh name, in the form of writeFileAtomically's temporaries for `target`, for a writer that
// puts the file in place its own way (without replacing, say), so that removeLeftoverTemporaries
// finds what a crash of that writer leaves too. The bare name, for target's folder.
std::string temporaryNameFor(const std::filesystem::path& target);

enum class FolderAccess { absent, privateAlready, tightened };
// What keepFolderPrivate changes: a folder with group or other write, or any mode but 0700.
enum class FolderPrivacy { noOtherWriters, exactlyPrivate };
// Makes sure no other user can change what the product folder `folder` holds: opened without
// following a symbolic link (symbolicLink) and as a folder (notFolder), one of this user's with
// group or other write (with `exactlyPrivate`: any mode but 0700) is changed to 0700
// (tightened); one of another user's is refused (foreignOwner).
FolderAccess keepFolderPrivate(const std::filesystem::path& folder,
                               FolderPrivacy privacy = FolderPrivacy::noOtherWriters);

// Takes an exclusive lock on the lock file `path` (created 0600 when missing, never through a
// symbolic link) without waiting. The lock lasts while the descriptor stays open, and ends with
// the process; nullopt when another open file already holds it.
std::optional<FileDescriptor> tryLockExclusively(const std::filesystem::path& path);

// The process that holds a lock on the file `path`, as the kernel lists it in /proc/locks,
// found without taking the lock; nullopt when the file is missing or nobody holds one on it.
std::optional<pid_t> lockHolder(const std::filesystem::path& path);

// As writeFileAtomically, but the temporary file beside `path` gets the caller's `temporaryName`
// (a bare file name). An entry of that name already there fails (exists); a name with a "/" or
// the target's own name is refused (invalidPath).
void writeFileAtomicallyAs(const std::filesystem::path& path, ByteView contents,
                           const std::string& temporaryName, mode_t mode = privateFileMode);

// Writes all of `bytes` to the open descriptor `fd`, however many writes that takes; a failed
// write throws FileError naming `operation` and `path`.
void writeAll(int fd, ByteView bytes, std::string_view operation,
              const std::filesystem::path& path);

// Reads a whole regular file of at most `maxBytes` bytes. A larger file is refused (tooLarge)
// without being read; a symbolic link is refused (symbolicLink).
Bytes readFileBounded(const std::filesystem::path& path, std::size_t maxBytes);

// Reads the open descriptor `fd` (a pipe, a terminal, a file) to its end, keeping at most
// `maxBytes` bytes: nullopt as soon as more arrive, with the rest left unread. A failed read
// throws FileError naming `operation`.
std::optional<Bytes> readToEndBounded(int fd, std::size_t maxBytes,
                                      std::string_view operation = "read the input");

// Moves the file or folder `from` to `to`, refusing (exists) when `to` already exists. Across file
// systems a regular file is copied to a temporary file beside `to`, synced, moved into place
// without replacing, and only then is `from` removed; a crash leaves `from` intact. Folders are not
// moved across file systems (notRegularFile). A symbolic link as `from` is refused.
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves any item `from` (a file, a folder, a symbolic link as itself) to `to`, never replacing
// anything there, not even a dangling link (exists). Across file systems a regular file moves as
// moveNoReplace does, a symbolic link is re-created with the same target, and a folder's tree is
// copied beside `to` (links as links), synced, moved in without replacing, and only then is
// `from` removed.
void moveItemNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces `target` with `replacement` (in the same folder) and keeps the replaced version as
// `backup` (also there, which must not exist), so that a crash at any moment leaves both versions
// under one of the three names: `target` is linked as `backup`, then `replacement` renamed over
// it. Where the file system refuses hard links, the two are exchanged and the old version then
// renamed to `backup` without replacing. The folder is synced at the end.
void replaceKeepingBackup(const std::filesystem::path& replacement,
                          const std::filesystem::path& target, const std::filesystem::path& backup);
// For tests: makes replaceKeepingBackup behave as on a file system without hard links.
void setHardLinksRefusedForTesting(bool refused);

// Moves the file or folder `path` (a symbolic link itself, never its target) into the user's
// trash in the freedesktop.org layout, and returns where it now lies. On the file system of
// ${XDG_DATA_HOME:-$HOME/.local/share} the trash is its "Trash"; on another one, below that file
// system's top folder, ".Trash/<uid>" when ".Trash" is a real sticky folder, else ".Trash-<uid>"
// (folders 0700, this user's, no links). The "info/<name>.trashinfo" file is created first, without
// replacing ("<name>.2", "<name>.3" … on a clash), then the item is renamed into "files/" without
// replacing, and the info file removed again when that fails. Never copies. With `restoresTo`
// (an absolute path on the same file system) the trash names the item after it and records it as
// the place the item came from and is restored to, for an item that lies at a temporary name.
std::filesystem::path moveToTrash(const std::filesystem::path& path,
                                  const std::filesystem::path& restoresTo = {});

// Whether `path` (absolute, its links resolved) lies in a "files" folder of a trash moveToTrash
// would use for this user: the "Trash" of ${XDG_DATA_HOME:-$HOME/.local/share}, or a top folder's
// ".Trash/<uid>" or ".Trash-<uid>". Looks only at the path's names and the data home's place.
bool liesInTrash(const std::filesystem::path& path);

// Removes a file (a symbolic link itself, never its target); false when nothing was there.
bool removeFile(const std::filesystem::path& path);

// Whether anything, including a dangling symbolic link, exists at `path`.
bool exists(const std::filesystem::path& path);

}  // namespace corvane::files
