#include "corvane/core/remote_file_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "corvane/core/sentences.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "corvane/platform/collation.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/uuid.hpp"
#include "decimal_text.hpp"
#include "file_copy.hpp"

namespace corvane::core {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t remoteFileLongestPath = 4096;

std::string remoteFileSentence(std::string_view english) {
    return localized(sentences::table, english);
}

// Shared refusal for malformed requests and for an id that is reused with different parameters.
RemoteFileStore::Failure remoteFileInvalid() {
    return {"invalid", remoteFileSentence(sentences::fileRequestInvalid)};
}

RemoteFileStore::Failure remoteFileTooLarge() {
    return {"too-large", remoteFileSentence(sentences::fileTooLarge)};
}

// Reads errno, so it has to follow the failed call before anything else can change it.
[[noreturn]] void throwRemoteFileErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The reply for an error the store did not decide itself, by its error number.
RemoteFileReply remoteFileErrorReply(int errorNumber, const std::string& message) {
    switch (errorNumber) {
        case EPERM:
        case EACCES:
            return RemoteFileReply::refusal("permission",
                                            remoteFileSentence(sentences::fileAccessDenied));
        case ENOENT:
            return RemoteFileReply::refusal("missing", remoteFileSentence(sentences::fileGone));
        case EEXIST:
            return RemoteFileReply::refusal("exists", remoteFileSentence(sentences::fileNameTaken));
        default:
            return RemoteFileReply::refusal("io", message);
    }
}

// Numbers from other error categories are not errno values and could be mistaken for one. They
// become 0, which remoteFileErrorReply answers with the general "io" code.
int remoteFileSystemErrorNumber(const std::error_code& code) {
    const bool posix =
        code.category() == std::generic_category() || code.category() == std::system_category();
    return posix ? code.value() : 0;
}

std::vector<fs::path> remoteFileDefaultVolumeFolders() {
    const std::string user = files::userAccount().name;
    std::vector<fs::path> folders;
    // Without a user name these paths would name the parent folders themselves, and their children
    // would be offered as volumes.
    if (!user.empty()) {
        folders.push_back(fs::path("/media") / user);
        folders.push_back(fs::path("/run/media") / user);
    }
    folders.push_back("/mnt");
    return folders;
}

// Names of a folder's entries in the order the system lists them, "." and ".." left out.
std::vector<std::string> remoteFileListingNames(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    // A volume folder that does not exist or cannot be opened simply contributes no names.
    if (!directory) return names;
    while (const dirent* item = readdir(directory)) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(directory);
    return names;
}

}  // namespace

// Normalises by text alone, without looking at links on disk: "/a//b/./../c" becomes "/a/c". A
// ".." above the root is dropped, and empty input gives "/". The result starts with a slash and
// ends with one only when it is the root, which the path comparisons in moveOrTrash rely on.
std::string standardRemoteFilePath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    if (parts.empty()) return "/";
    std::string out;
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

// The message is kept as what(), from which answer() fills the reply's error text; code and entry
// travel beside it. The entry lets a conflict reply show the file as it is now.
RemoteFileStore::Failure::Failure(std::string code, const std::string& message,
                                  std::optional<RemoteFileEntry> entry)
    : std::runtime_error(message), code(std::move(code)), entry(std::move(entry)) {}

// hooks_ takes over the whole options object, so volumeFolders_ has to be initialised before it.
// The order of the members in the class decides this, not the order written here.
RemoteFileStore::RemoteFileStore(const asio::any_io_executor& executor, fs::path root,
                                 Options options)
    : Actor(executor),
      root_(std::move(root)),
      volumeFolders_(options.volumeFolders.empty() ? remoteFileDefaultVolumeFolders()
                                                   : std::move(options.volumeFolders)),
      hooks_(std::move(options)) {}

// The public calls only pass work to the strand, where enabled_, revoked_ and digestCache_ are
// used, so these need no lock. Arguments go by value because the coroutine may start after the
// caller's own objects are gone.
asio::awaitable<void> RemoteFileStore::setEnabled(bool enabled) {
    return onStrand(setEnabledOnStrand(enabled));
}
asio::awaitable<void> RemoteFileStore::setEnabledOnStrand(bool enabled) {
    enabled_ = enabled;
    co_return;
}

asio::awaitable<void> RemoteFileStore::revoke(std::string owner) {
    return onStrand(revokeOnStrand(std::move(owner)));
}
asio::awaitable<void> RemoteFileStore::revokeOnStrand(std::string owner) {
    // Takes effect on the owner's next command; handleOnStrand checks this set even while the
    // store is enabled.
    revoked_.insert(std::move(owner));
    co_return;
}

asio::awaitable<std::size_t> RemoteFileStore::cachedDigestCount() {
    return onStrand(cachedDigestCountOnStrand());
}
asio::awaitable<std::size_t> RemoteFileStore::cachedDigestCountOnStrand() {
    co_return digestCache_.size();
}

asio::awaitable<RemoteFileReply> RemoteFileStore::handle(RemoteFileCommand command,
                                                         std::string owner) {
    return onStrand(handleOnStrand(std::move(command), std::move(owner)));
}

// Nothing in this body suspends, so one command finishes before the next starts on the strand. The
// checks of a record and the file work that follows are therefore not interleaved with another
// command of this store.
asio::awaitable<RemoteFileReply> RemoteFileStore::handleOnStrand(RemoteFileCommand command,
                                                                 std::string owner) {
    // An empty owner is refused because records are matched by owner, and an empty one would
    // identify nobody.
    if (!enabled_ || owner.empty() || revoked_.contains(owner)) {
        co_return RemoteFileReply::refusal("unavailable", remoteFileSentence(sentences::filesOff));
    }
    cleanupExpiredTransfers();
    RemoteFileReply reply = answer(command, owner);
    // A refused operation keeps no folder that holds nothing of it.
    if (!reply.accepted) removeEmptyOperationDirectory(command.id);
    co_return reply;
}

RemoteFileReply RemoteFileStore::answer(const RemoteFileCommand& command,
                                        const std::string& owner) {
    // The order of the handlers matters: Failure is a runtime_error, so in the last handler it
    // would turn into a plain "io" reply and lose its code and entry.
    try {
        return execute(command, owner);
    } catch (const Failure& failure) {
        return RemoteFileReply::refusal(failure.code, failure.what(), failure.entry);
    } catch (const files::FileError& error) {
        return remoteFileErrorReply(error.errorNumber(), error.what());
    } catch (const std::system_error& error) {
        // Also std::filesystem::filesystem_error.
        return remoteFileErrorReply(remoteFileSystemErrorNumber(error.code()), error.what());
    } catch (const std::exception& error) {
        return remoteFileErrorReply(0, error.what());
    }
}

RemoteFileReply RemoteFileStore::execute(const RemoteFileCommand& command,
                                         const std::string& owner) {
    using A = RemoteFileCommand::Action;
    switch (command.action) {
        case A::locations:
            return locations();
        case A::list:
            return list(command);
        case A::info:
            return info(command);
        case A::download:
            return download(command, owner);
        case A::createFile:
        case A::createFolder:
            return create(command, owner);
        case A::move:
        case A::trash:
            return moveOrTrash(command, owner);
        case A::prepareSave:
            return prepareSave(command, owner);
        case A::commit:
        case A::receipt:
            return commitOrReceipt(command, owner);
    }
    // Reached only by an action value that none of the cases names.
    throw remoteFileInvalid();
}

// Checks what the client sent before any system call sees it. A zero byte is refused because the C
// functions would stop reading there and act on a shorter path. The length limit applies to the
// text as sent, before it is normalised.
std::string RemoteFileStore::requiredPath(const std::optional<std::string>& path) const {
    if (!path || !path->starts_with('/') || path->size() > remoteFileLongestPath ||
        path->find('\0') != std::string::npos) {
        throw remoteFileInvalid();
    }
    return standardRemoteFilePath(*path);
}

// Describes what the path leads to, with links followed, and throws if it is missing or is neither
// a file nor a folder. Size, time and identity belong to the resolved target, while path and name
// stay as asked for. With digest set, files up to the download limit also get sha256 and revision;
// larger files and folders get neither.
RemoteFileEntry RemoteFileStore::entry(const std::string& path, bool digest, bool cachedDigest) {
    const std::string standard = standardRemoteFilePath(path);
    char resolvedBuffer[PATH_MAX];
    if (!realpath(standard.c_str(), resolvedBuffer)) throwRemoteFileErrno(standard);
    const std::string resolved = resolvedBuffer;
    struct stat status {};
    if (::stat(resolved.c_str(), &status) != 0) throwRemoteFileErrno(resolved);
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
        throw Failure("unsupported", remoteFileSentence(sentences::fileNotRegular));
    }

    RemoteFileEntry result;
    // Device and inode together identify the file itself, so replacing it with another file under
    // the same name gives a different id.
    result.id = fmt::format("{}:{}", std::uint64_t(status.st_dev), std::uint64_t(status.st_ino));
    result.path = standard;
    result.resolvedPath = resolved;
    result.directory = S_ISDIR(status.st_mode);
    result.bytes = std::int64_t(status.st_size);
    result.modified = double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9;

    if (digest && !result.directory && result.bytes <= RemoteFilePolicy::downloadableBytes) {
        std::optional<std::string> stamp;
        struct stat now {};
        // The stamp is taken before the content is hashed. If a write lands during hashing, the
        // size or times differ on the next call, so the digest stored under the old stamp is not
        // reused.
        if (::lstat(resolved.c_str(), &now) == 0) {
            stamp = fmt::format("{}:{}:{}:{}:{}:{}", result.id, std::int64_t(now.st_size),
                                std::int64_t(now.st_mtim.tv_sec), now.st_mtim.tv_nsec,
                                std::int64_t(now.st_ctim.tv_sec), now.st_ctim.tv_nsec);
        }
        std::optional<std::string> hash;
        // Callers that are about to copy or replace a file pass false, so the content is really
        // read again and not judged by its times.
        if (cachedDigest && stamp) {
            const auto cached = digestCache_.find(resolved);
            if (cached != digestCache_.end() && cached->second.stamp == *stamp) {
                hash = cached->second.hash;
            }
        }
        if (!hash) {
            hash = SHA256Hex::file(resolved);
            if (stamp) {
                // The limit is kept by dropping the whole cache; a lost entry only costs another
                // read of that file.
                if (digestCache_.size() >= digestCacheLimit) digestCache_.clear();
                digestCache_[resolved] = {*stamp, *hash};
            }
        }
        result.sha256 = *hash;
        // The revision covers identity, location, time and content. Rewriting a file with the same
        // bytes but a new modification time therefore still changes it.
        result.revision = SHA256Hex::text(fmt::format("{}:{}:{}:{}", result.id, resolved,
                                                      shortestDecimalText(result.modified), *hash));
    }

    struct stat own {};
    // Asked of the path before resolution, since the resolved path no longer shows whether a link
    // led there.
    result.symbolicLink = ::lstat(standard.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    result.name = standard == "/" ? std::string(sentences::rootFolderName)
                                  : fs::path(standard).filename().string();
    result.package = false;
    // AT_EACCESS tests with the effective user, the one that open would use; plain access rules go
    // by the real user.
    result.writable = faccessat(AT_FDCWD, resolved.c_str(), W_OK, AT_EACCESS) == 0;
    return result;
}

// Offers the home folder, the root and whatever lies in the volume folders. Places that resolve to
// the same path appear once, and the first wins, so a volume entry that links to the home folder
// is dropped.
RemoteFileReply RemoteFileStore::locations() {
    std::vector<std::string> candidates = {files::homeFolder().string(), "/"};
    for (const fs::path& folder : volumeFolders_) {
        for (const std::string& name : remoteFileListingNames(folder)) {
            candidates.push_back((folder / name).string());
        }
    }
    RemoteFileReply reply;
    reply.entries.emplace();
    std::set<std::string> seen;
    for (const std::string& candidate : candidates) {
        try {
            RemoteFileEntry item = entry(candidate, false, false);
            if (seen.insert(item.resolvedPath).second) reply.entries->push_back(std::move(item));
        } catch (const std::exception&) {
            // A place that cannot be described is not offered.
        }
    }
    return reply;
}

RemoteFileReply RemoteFileStore::info(const RemoteFileCommand& command) {
    RemoteFileReply reply;
    reply.entry = entry(requiredPath(command.path), true, true);
    // The cached digest is allowed here, since this reply only describes the file and changes
    // nothing.
    return reply;
}

namespace {

constexpr std::string_view operationFileName = "operation.json";

// Checks the form only: 64 hexadecimal digits, as a SHA-256 has 32 bytes.
bool remoteFileIsDigestText(const std::optional<std::string>& digest) {
    return digest && digest->size() == 64 &&
           std::all_of(digest->begin(), digest->end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Follows links, so a link whose target is gone counts as not existing.
bool remoteFileExists(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

void remoteFileRemoveQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

RemoteFileReply remoteFileSavedReply(const RemoteFileOperation& operation) {
    RemoteFileReply reply;
    reply.entry = operation.entry;
    reply.state = operation.state;
    return reply;
}

RemoteFileStore::Failure remoteFileSaveConflict(std::string_view sentence,
                                                std::optional<RemoteFileEntry> entry) {
    return {"conflict", remoteFileSentence(sentence), std::move(entry)};
}

}  // namespace

namespace {

// The id becomes a folder name directly under root_, so it must parse as a UUID and may not
// contain a slash that would lead elsewhere.
bool remoteFileIsOperationID(const std::optional<std::string>& id) {
    return id && Uuid::parse(*id) && id->find('/') == std::string::npos;
}

}  // namespace

// Creates the folder even if the command is refused later, which is why handleOnStrand calls
// removeEmptyOperationDirectory after a refusal.
fs::path RemoteFileStore::operationDirectory(const std::optional<std::string>& id) {
    if (!remoteFileIsOperationID(id)) throw remoteFileInvalid();
    const fs::path folder = root_ / *id;
    files::createFolders(folder);
    return folder;
}

void RemoteFileStore::removeEmptyOperationDirectory(const std::optional<std::string>& id) const {
    if (!remoteFileIsOperationID(id)) return;
    // rmdir removes nothing but an empty folder: a record, a body or a kept version stays.
    ::rmdir((root_ / *id).c_str());
}

// An empty result means that no record exists yet, so the command is new. The read is bounded, so
// an oversized file is not taken into memory as a record.
std::optional<RemoteFileOperation> RemoteFileStore::load(const fs::path& folder) const {
    const fs::path file = folder / std::string(operationFileName);
    if (!files::exists(file)) return std::nullopt;
    const Bytes text = files::readFileBounded(file, maximumOperationBytes);
    return json::decode<RemoteFileOperation>(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

void RemoteFileStore::persist(const RemoteFileOperation& operation, const fs::path& folder) const {
    // The atomic write syncs the file and its folder.
    files::writeFileAtomically(folder / std::string(operationFileName), json::encode(operation));
}

// Tells the client where the bytes go or come from. For an upload, size and digest are those the
// client announced in its command; for a download, they are those of the entry that was copied.
RemoteFileReply RemoteFileStore::transfer(const RemoteFileOperation& operation,
                                          const fs::path& folder, bool upload) const {
    RemoteFileReply reply = remoteFileSavedReply(operation);
    reply.transferPath = (folder / "body").string();
    reply.transferUpload = upload;
    if (upload) {
        reply.transferBytes = operation.command.bytes;
        reply.transferSHA256 = operation.command.sha256;
    } else {
        reply.transferBytes = operation.entry.bytes;
        reply.transferSHA256 = operation.entry.sha256;
    }
    return reply;
}

void RemoteFileStore::cleanupExpiredTransfers() {
    const WallTime now = clock().wallNow();
    // Runs on the first command and then at most once an hour. The time is noted before the scan,
    // so a root that cannot be read is not tried again on each command.
    if (lastCleanup_ && now - *lastCleanup_ <= std::chrono::hours(1)) return;
    lastCleanup_ = now;
    std::error_code error;
    fs::directory_iterator children(root_, error);
    if (error) return;
    for (const fs::directory_entry& child : children) {
        try {
            const fs::path record = child.path() / std::string(operationFileName);
            struct stat status {};
            if (::lstat(record.c_str(), &status) != 0) continue;
            const std::optional<RemoteFileOperation> operation = load(child.path());
            if (!operation) continue;
            // Age counts from the last write of the record, so each persist starts the period
            // anew.
            const WallTime written = WallTime(std::chrono::duration_cast<WallTime::duration>(
                std::chrono::seconds(status.st_mtim.tv_sec) +
                std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
            const auto age = now - written;
            std::error_code ignored;
            // Finished downloads go after an hour. Records in any state but "ready" and "saved"
            // are left alone, so a prepared, interrupted or conflicting save keeps its files.
            if (operation->state == "ready" && age > std::chrono::seconds(3600)) {
                fs::remove_all(child.path(), ignored);
            } else if (operation->state == "saved") {
                if (age > std::chrono::seconds(2'592'000)) {
                    fs::remove_all(child.path(), ignored);
                    continue;
                }
                // A saved operation is thinned out in steps: the body after one day, the previous
                // version after seven, the whole folder after thirty. At eight days only the
                // record is left, which still answers a repeated command.
                if (age > std::chrono::seconds(86'400)) fs::remove(child.path() / "body", ignored);
                if (age > std::chrono::seconds(604'800)) {
                    fs::remove(child.path() / "previous", ignored);
                }
            }
        } catch (const std::exception&) {
            // An unreadable record keeps its folder.
        }
    }
}

// Lists the home folder when no path is given. Each call reads and sorts the whole folder and then
// cuts out one page, so an offset refers to the folder as it is now, not as it was for the page
// before.
RemoteFileReply RemoteFileStore::list(const RemoteFileCommand& command) {
    const std::string path =
        command.path ? requiredPath(command.path) : files::homeFolder().string();
    RemoteFileReply reply;
    reply.entry = entry(path, false, false);
    if (!reply.entry->directory) {
        throw Failure("not-directory", remoteFileSentence(sentences::locationNotFolder));
    }
    const bool hidden = command.hidden.value_or(false);
    const std::string query = command.query.value_or("");
    const unicode::NameCollator collator;

    struct Child {
        RemoteFileEntry item;
        std::string key;
    };
    std::vector<Child> children;
    // Iterates over the path as asked for, not the resolved one, so that children of a linked
    // folder keep the link's path.
    for (const fs::directory_entry& child : fs::directory_iterator(reply.entry->path)) {
        const std::string name = child.path().filename().string();
        if (!hidden && name.starts_with('.')) continue;
        try {
            RemoteFileEntry item = entry(child.path().string(), false, false);
            if (!query.empty() && !collator.containsIgnoringDiacritics(item.name, query)) continue;
            // The key is computed once per item, so the sort compares plain strings instead of
            // collating names at each comparison.
            std::string key = collator.sortKey(item.name);
            children.push_back({std::move(item), std::move(key)});
        } catch (const std::exception&) {
            // Broken links, pipes, devices and items the user may not read are not listed.
        }
    }
    const bool byDate = command.sort == "date";
    // Folders come first, then the newest if sorting by date, then names. The path settles equal
    // names, so the order is fully determined and pages do not overlap while the folder stays
    // unchanged.
    std::sort(children.begin(), children.end(), [byDate](const Child& a, const Child& b) {
        if (a.item.directory != b.item.directory) return a.item.directory;
        if (byDate && a.item.modified != b.item.modified) return a.item.modified > b.item.modified;
        if (a.key != b.key) return a.key < b.key;
        return a.item.path < b.item.path;
    });

    const auto count = std::int64_t(children.size());
    // An offset outside the list is pulled into it: with 5 children, offset 9 becomes 5 and gives
    // an empty page without nextOffset, and a negative one becomes 0.
    const std::int64_t start = std::clamp<std::int64_t>(command.offset.value_or(0), 0, count);
    const std::int64_t end = start + RemoteFilePolicy::pageSize;
    reply.entries.emplace();
    for (std::int64_t i = start; i < std::min(end, count); ++i) {
        reply.entries->push_back(std::move(children[std::size_t(i)].item));
    }
    if (end < count) reply.nextOffset = end;
    return reply;
}

RemoteFileReply RemoteFileStore::download(const RemoteFileCommand& command,
                                          const std::string& owner) {
    const fs::path folder = operationDirectory(command.id);
    const fs::path body = folder / "body";
    if (const std::optional<RemoteFileOperation> recorded = load(folder)) {
        if (recorded->owner != owner || recorded->command.action != command.action ||
            recorded->command.path != command.path) {
            throw remoteFileInvalid();
        }
        if (files::exists(body)) return transfer(*recorded, folder, false);
    }
    const RemoteFileEntry first = entry(requiredPath(command.path), true, false);
    if (first.directory || first.bytes > RemoteFilePolicy::downloadableBytes) {
        throw remoteFileTooLarge();
    }
    remoteFileRemoveQuietly(body);
    copyFileNoReplace(first.resolvedPath, body);
    if (hooks_.afterDownloadCopy) hooks_.afterDownloadCopy(first.resolvedPath);
    const Failure changed{"changed", remoteFileSentence(sentences::fileChangedWhileDownloading)};
    // The digest just taken stands while the file's stamp is unchanged: a write during the copy
    // changes it, and the copy's own digest below is checked against the first.
    const RemoteFileEntry second = entry(first.path, true, true);
    if (second.revision != first.revision) {
        remoteFileRemoveQuietly(body);
        throw changed;
    }
    const std::string copied = SHA256Hex::file(body);
    if (!first.sha256 || *first.sha256 != copied) {
        remoteFileRemoveQuietly(body);
        throw changed;
    }
    const RemoteFileOperation operation{owner, command, first, "ready"};
    persist(operation, folder);
    return transfer(operation, folder, false);
}

// A repeated command returns the recorded entry. Without the record, the second attempt would find
// its own earlier file and report the name as taken.
RemoteFileReply RemoteFileStore::create(const RemoteFileCommand& command,
                                        const std::string& owner) {
    const fs::path folder = operationDirectory(command.id);
    if (const std::optional<RemoteFileOperation> recorded = load(folder)) {
        if (recorded->owner != owner || recorded->command.action != command.action ||
            recorded->command.path != command.path) {
            throw remoteFileInvalid();
        }
        return remoteFileSavedReply(*recorded);
    }
    const std::string path = requiredPath(command.path);
    const bool file = command.action == RemoteFileCommand::Action::createFile;
    if (file) {
        // O_EXCL makes the test for an existing name and the creation one step, so an existing
        // file is never opened or emptied. The failure arrives as EEXIST and becomes an "exists"
        // reply.
        files::FileDescriptor created(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!created) throwRemoteFileErrno(path);
        if (::fsync(created.get()) != 0) throwRemoteFileErrno(path);
    } else if (::mkdir(path.c_str(), 0777) != 0) {
        // The user's own folder: the default mode under the user's umask.
        throwRemoteFileErrno(path);
    }
    // A new file is digested so that its entry carries a revision, which a following prepareSave
    // needs as its expected one. A folder has no digest.
    const RemoteFileOperation operation{owner, command, entry(path, file, false), "saved"};
    persist(operation, folder);
    return remoteFileSavedReply(operation);
}

// Both actions share the checks and the record. Destination is part of the comparison, so an id
// cannot be reused to ask for a move to another place.
RemoteFileReply RemoteFileStore::moveOrTrash(const RemoteFileCommand& command,
                                             const std::string& owner) {
    const fs::path folder = operationDirectory(command.id);
    if (const std::optional<RemoteFileOperation> recorded = load(folder)) {
        if (recorded->owner != owner || recorded->command.action != command.action ||
            recorded->command.path != command.path ||
            recorded->command.destination != command.destination) {
            throw remoteFileInvalid();
        }
        return remoteFileSavedReply(*recorded);
    }
    const std::string path = requiredPath(command.path);
    const std::string home = standardRemoteFilePath(files::homeFolder().string());
    // Refuses the root, the home folder and anything directly under the root: "/srv" is protected,
    // "/srv/data" is not.
    if (path == "/" || path == home || fs::path(path).parent_path() == "/") {
        throw Failure("protected", remoteFileSentence(sentences::folderProtected));
    }
    // Taken before the item moves, because a trash reply describes it at its old path, where it
    // can no longer be looked up afterwards.
    const RemoteFileEntry before = entry(path, false, false);
    if (command.action == RemoteFileCommand::Action::trash) {
        files::moveToTrash(path);
        const RemoteFileOperation operation{owner, command, before, "saved"};
        persist(operation, folder);
        return remoteFileSavedReply(operation);
    }
    const std::string destination = requiredPath(command.destination);
    // The added slash keeps siblings apart: "/a/b" may move to "/a/bc", but not to "/a/b/c".
    if (destination == path || destination.starts_with(path + "/")) {
        throw Failure("invalid", remoteFileSentence(sentences::folderIntoItself));
    }
    if (remoteFileExists(destination)) {
        throw Failure("exists", localized(sentences::table, sentences::nameTakenThere,
                                          {fs::path(destination).filename().string()}));
    }
    // Never replaces, not even a dangling link or an entry made since the test above.
    files::moveItemNoReplace(path, destination);
    const RemoteFileOperation operation{owner, command, entry(destination, false, false), "saved"};
    persist(operation, folder);
    return remoteFileSavedReply(operation);
}

// Confirms that the target is still the version the client edited, and throws otherwise. It is
// called when a save is prepared and twice more during commit, each time reading the content
// afresh.
RemoteFileEntry RemoteFileStore::checkedDestination(const RemoteFileCommand& command) {
    const RemoteFileEntry current = entry(requiredPath(command.path), true, false);
    if (current.directory || !current.writable) {
        throw Failure("read-only", remoteFileSentence(sentences::fileReadOnly));
    }
    // A file too large to digest has no revision: nothing could show that another app wrote to it
    // before the replacement, so it is never saved over.
    if (!current.revision) throw remoteFileTooLarge();
    // A command without expectedRevision never equals a present revision, so it ends as a conflict
    // too. The resolved path is compared separately, so a link that now points elsewhere is
    // noticed.
    if (current.revision != command.expectedRevision || !command.resolvedPath ||
        *command.resolvedPath != current.resolvedPath) {
        throw remoteFileSaveConflict(sentences::fileChangedBeforeSave, current);
    }
    return current;
}

// Records the intent to save and returns the path for the draft; the target stays untouched. A
// repeated command gets the same transfer again, or the final reply if the save has been committed
// meanwhile.
RemoteFileReply RemoteFileStore::prepareSave(const RemoteFileCommand& command,
                                             const std::string& owner) {
    const fs::path folder = operationDirectory(command.id);
    if (const std::optional<RemoteFileOperation> recorded = load(folder)) {
        const RemoteFileCommand& was = recorded->command;
        if (recorded->owner != owner || was.action != command.action || was.path != command.path ||
            was.sha256 != command.sha256 || was.expectedRevision != command.expectedRevision ||
            was.resolvedPath != command.resolvedPath || was.bytes != command.bytes) {
            throw remoteFileInvalid();
        }
        if (recorded->state == "saved") return remoteFileSavedReply(*recorded);
        return transfer(*recorded, folder, true);
    }
    if (!command.bytes ||
        std::uint64_t(*command.bytes) > std::uint64_t(RemoteFilePolicy::editableBytes) ||
        !remoteFileIsDigestText(command.sha256)) {
        throw remoteFileInvalid();
    }
    // The check throws before anything is persisted, so a save refused here leaves no record, and
    // the same id can be tried again.
    const RemoteFileOperation operation{owner, command, checkedDestination(command), "prepared"};
    persist(operation, folder);
    return transfer(operation, folder, true);
}

// Moves a save from "prepared" through "committing" to "saved" or "conflict". A receipt only
// reports the state, after finishing the bookkeeping of an interrupted commit, while a commit goes
// on to replace the target. Both work from the recorded command, not from the fields of the new
// one.
RemoteFileReply RemoteFileStore::commitOrReceipt(const RemoteFileCommand& command,
                                                 const std::string& owner) {
    const fs::path folder = operationDirectory(command.id);
    std::optional<RemoteFileOperation> recorded = load(folder);
    if (!recorded || recorded->owner != owner) {
        throw Failure("not-found", remoteFileSentence(sentences::saveNotPrepared));
    }
    RemoteFileOperation& operation = *recorded;
    const fs::path target = operation.entry.resolvedPath;
    // The backup and write files lie beside the target, so the swap stays within one folder. The
    // id in their names keeps two operations on the same file apart.
    const fs::path backup =
        target.parent_path() / (".corvane-previous-" + operation.command.id.value_or(""));
    const fs::path previous = folder / "previous";

    if (operation.state == "committing") {
        std::optional<RemoteFileEntry> now;
        try {
            now = entry(operation.entry.path, true, false);
        } catch (const std::exception&) {
        }
        // If the content is not the draft, the state stays "committing", and a commit goes through
        // all checks below again.
        if (now && now->sha256 == operation.command.sha256) {
            // The draft is in place: a crash cut the commit off after its replacement.
            // The replaced version still lies beside the target: under the backup name, or,
            // when the crash came between an exchange and its rename, under the write name.
            const fs::path write =
                target.parent_path() / (".corvane-write-" + operation.command.id.value_or(""));
            // An existing previous file means the crash came after the old version had already
            // been put away, so nothing needs to move.
            if (!files::exists(previous)) {
                if (files::exists(backup)) {
                    files::moveNoReplace(backup, previous);
                } else if (files::exists(write)) {
                    files::moveNoReplace(write, previous);
                }
            }
            operation.entry = *now;
            operation.state = "saved";
            persist(operation, folder);
        }
    }
    // A conflict is final for this id: each later commit or receipt gets it again, with the
    // current entry if the file can still be described.
    if (operation.state == "conflict") {
        std::optional<RemoteFileEntry> now;
        try {
            now = entry(operation.entry.path, true, false);
        } catch (const std::exception&) {
        }
        throw remoteFileSaveConflict(sentences::saveConflicted, now);
    }
    if (command.action == RemoteFileCommand::Action::receipt || operation.state == "saved") {
        return remoteFileSavedReply(operation);
    }
    // A download record, whose state is "ready", gets this far if its id is sent with a commit; it
    // holds no draft.
    if (operation.command.action != RemoteFileCommand::Action::prepareSave) {
        throw remoteFileInvalid();
    }
    const fs::path body = folder / "body";
    struct stat bodyStatus {};
    if (::stat(body.c_str(), &bodyStatus) != 0) throwRemoteFileErrno(body);
    // The size is compared first, so a half-sent draft is refused without hashing it.
    if (std::int64_t(bodyStatus.st_size) != operation.command.bytes ||
        SHA256Hex::file(body) != operation.command.sha256) {
        throw Failure("incomplete", remoteFileSentence(sentences::draftIncomplete));
    }
    checkedDestination(operation.command);
    // An attempt cut off before its replacement may have left the target's own link as backup.
    struct stat targetStatus {};
    struct stat backupStatus {};
    // The same device and inode mean that backup is just a second name for the target, so removing
    // it loses no content. A different file under that name may be a replaced version and is left
    // in place.
    if (::lstat(backup.c_str(), &backupStatus) == 0 && ::stat(target.c_str(), &targetStatus) == 0 &&
        backupStatus.st_ino == targetStatus.st_ino && backupStatus.st_dev == targetStatus.st_dev) {
        remoteFileRemoveQuietly(backup);
    }

    const fs::path write =
        target.parent_path() / (".corvane-write-" + operation.command.id.value_or(""));
    // The destructor clears the write name on each way out of the function, including the throws
    // below.
    struct RemoveWriteFile {
        fs::path path;
        ~RemoveWriteFile() { remoteFileRemoveQuietly(path); }
    } removeWrite{write};

    // Repeated directly before the draft is copied beside the target, which shortens the time in
    // which a foreign write could go unnoticed. The digest check after the swap covers what is
    // left of it.
    checkedDestination(operation.command);
    remoteFileRemoveQuietly(write);
    copyFileNoReplace(body, write);
    if (::stat(target.c_str(), &targetStatus) != 0) throwRemoteFileErrno(target);
    // The copy would otherwise replace the target with its own permissions. The mask 07777 keeps
    // the permission, set-id and sticky bits and drops the file type.
    if (::chmod(write.c_str(), targetStatus.st_mode & 07777) != 0) throwRemoteFileErrno(write);
    {
        // The draft must be on disk before the record says "committing"; otherwise a crash could
        // leave the target name on incomplete content.
        files::FileDescriptor written(::open(write.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!written || ::fsync(written.get()) != 0) throwRemoteFileErrno(write);
    }
    // Persisted before the swap, so after a crash the next command knows to compare the target
    // with the draft and can complete the record.
    operation.state = "committing";
    persist(operation, folder);
    if (hooks_.beforeReplacing) hooks_.beforeReplacing(target);
    files::replaceKeepingBackup(write, target, backup);
    if (hooks_.afterReplacing) hooks_.afterReplacing(target);
    // Hashes the version that was really replaced. If it differs from the recorded entry,
    // something wrote to the target after the last check, and that content now lies in previous.
    const std::string replaced = SHA256Hex::file(backup);
    // Moved before the outcome is judged, so the replaced version is kept in the operation folder
    // for a success and a conflict alike.
    files::moveNoReplace(backup, previous);
    if (!operation.entry.sha256 || *operation.entry.sha256 != replaced) {
        operation.state = "conflict";
        persist(operation, folder);
        throw remoteFileSaveConflict(sentences::writtenDuringSave,
                                     entry(operation.entry.path, true, false));
    }
    operation.entry = entry(operation.entry.path, true, false);
    // Reading the target again shows whether it holds the draft. If another program has written to
    // it since the swap, its content is left in place and the save ends as a conflict.
    if (operation.entry.sha256 == operation.command.sha256) {
        operation.state = "saved";
        persist(operation, folder);
        return remoteFileSavedReply(operation);
    }
    operation.state = "conflict";
    persist(operation, folder);
    throw remoteFileSaveConflict(sentences::fileChangedAfterSave, operation.entry);
}

}  // namespace corvane::core
