#include "corvane/core/remote_file_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "corvane/core/sha256_hex.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"
#include "decimal_text.hpp"

namespace corvane::core {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t remoteFileLongestPath = 4096;

std::string remoteFileSentence(std::string_view english) {
    return localized("CorvaneCore", english);
}

MacRemoteFileStore::Failure remoteFileInvalid() {
    return {"invalid", remoteFileSentence("The file request is invalid.")};
}

[[noreturn]] void throwRemoteFileErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The reply for an error the store did not decide itself, by its error number.
RemoteFileReply remoteFileErrorReply(int errorNumber, const std::string& message) {
    switch (errorNumber) {
        case EPERM:
        case EACCES:
            return RemoteFileReply::refusal(
                "permission",
                remoteFileSentence("macOS denied access to this file. Check Corvane's "
                                   "file access on the Mac."));
        case ENOENT:
            return RemoteFileReply::refusal(
                "missing", remoteFileSentence("This file is no longer at this place on the Mac."));
        case EEXIST:
            return RemoteFileReply::refusal(
                "exists", remoteFileSentence("A file with that name already exists."));
        default:
            return RemoteFileReply::refusal("io", message);
    }
}

int remoteFileSystemErrorNumber(const std::error_code& code) {
    const bool posix =
        code.category() == std::generic_category() || code.category() == std::system_category();
    return posix ? code.value() : 0;
}

std::vector<fs::path> remoteFileDefaultVolumeFolders() {
    const std::string user = files::userAccount().name;
    std::vector<fs::path> folders;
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
    if (!directory) return names;
    while (const dirent* item = readdir(directory)) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(directory);
    return names;
}

}  // namespace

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

MacRemoteFileStore::Failure::Failure(std::string code, const std::string& message,
                                     std::optional<RemoteFileEntry> entry)
    : std::runtime_error(message), code(std::move(code)), entry(std::move(entry)) {}

MacRemoteFileStore::MacRemoteFileStore(const asio::any_io_executor& executor, fs::path root,
                                       Options options)
    : Actor(executor),
      root_(std::move(root)),
      volumeFolders_(options.volumeFolders.empty() ? remoteFileDefaultVolumeFolders()
                                                   : std::move(options.volumeFolders)),
      cloud_(options.cloud ? std::move(options.cloud) : std::make_shared<LocalCloudItems>()) {}

asio::awaitable<void> MacRemoteFileStore::setEnabled(bool enabled) {
    return onStrand(setEnabledOnStrand(enabled));
}
asio::awaitable<void> MacRemoteFileStore::setEnabledOnStrand(bool enabled) {
    enabled_ = enabled;
    co_return;
}

asio::awaitable<void> MacRemoteFileStore::revoke(std::string owner) {
    return onStrand(revokeOnStrand(std::move(owner)));
}
asio::awaitable<void> MacRemoteFileStore::revokeOnStrand(std::string owner) {
    revoked_.insert(std::move(owner));
    co_return;
}

asio::awaitable<std::size_t> MacRemoteFileStore::cachedDigestCount() {
    return onStrand(cachedDigestCountOnStrand());
}
asio::awaitable<std::size_t> MacRemoteFileStore::cachedDigestCountOnStrand() {
    co_return digestCache_.size();
}

asio::awaitable<RemoteFileReply> MacRemoteFileStore::handle(RemoteFileCommand command,
                                                            std::string owner) {
    return onStrand(handleOnStrand(std::move(command), std::move(owner)));
}

asio::awaitable<RemoteFileReply> MacRemoteFileStore::handleOnStrand(RemoteFileCommand command,
                                                                    std::string owner) {
    if (!enabled_ || owner.empty() || revoked_.contains(owner)) {
        co_return RemoteFileReply::refusal(
            "unavailable", remoteFileSentence("Terminals and Files are off on the Mac. Turn them "
                                              "on in Corvane on the Mac."));
    }
    try {
        co_return execute(command, owner);
    } catch (const Failure& failure) {
        co_return RemoteFileReply::refusal(failure.code, failure.what(), failure.entry);
    } catch (const files::FileError& error) {
        co_return remoteFileErrorReply(error.errorNumber(), error.what());
    } catch (const std::system_error& error) {
        // Also std::filesystem::filesystem_error.
        co_return remoteFileErrorReply(remoteFileSystemErrorNumber(error.code()), error.what());
    } catch (const std::exception& error) {
        co_return remoteFileErrorReply(0, error.what());
    }
}

RemoteFileReply MacRemoteFileStore::execute(const RemoteFileCommand& command, const std::string&) {
    using A = RemoteFileCommand::Action;
    switch (command.action) {
        case A::locations:
            return locations();
        case A::info:
            return info(command);
        default:
            throw Failure("unsupported", remoteFileSentence("This action is not available yet."));
    }
}

std::string MacRemoteFileStore::requiredPath(const std::optional<std::string>& path) const {
    if (!path || !path->starts_with('/') || path->size() > remoteFileLongestPath ||
        path->find('\0') != std::string::npos) {
        throw remoteFileInvalid();
    }
    return standardRemoteFilePath(*path);
}

void MacRemoteFileStore::prepareCloudDownload(const fs::path& location) {
    const CloudItems::Status status = cloud_->status(location);
    if (!status.ubiquitous || !status.notDownloaded) return;
    if (status.error) throw std::system_error(*status.error, location.string());
    if (!status.downloadRequested) cloud_->startDownload(location);
    throw Failure("downloading", remoteFileSentence("Downloading from iCloud on your Mac…"));
}

RemoteFileEntry MacRemoteFileStore::entry(const std::string& path, bool digest, bool cachedDigest) {
    const std::string standard = standardRemoteFilePath(path);
    char resolvedBuffer[PATH_MAX];
    if (!realpath(standard.c_str(), resolvedBuffer)) throwRemoteFileErrno(standard);
    const std::string resolved = resolvedBuffer;
    struct stat status {};
    if (::stat(resolved.c_str(), &status) != 0) throwRemoteFileErrno(resolved);
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
        throw Failure("unsupported",
                      remoteFileSentence("This item is not a regular file or folder."));
    }

    RemoteFileEntry result;
    result.id = fmt::format("{}:{}", std::uint64_t(status.st_dev), std::uint64_t(status.st_ino));
    result.path = standard;
    result.resolvedPath = resolved;
    result.directory = S_ISDIR(status.st_mode);
    result.bytes = std::int64_t(status.st_size);
    result.modified = double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9;

    if (digest && !result.directory && result.bytes <= RemoteFilePolicy::downloadableBytes) {
        prepareCloudDownload(resolved);
        std::optional<std::string> stamp;
        struct stat now {};
        if (::lstat(resolved.c_str(), &now) == 0) {
            stamp = fmt::format("{}:{}:{}:{}:{}:{}", result.id, std::int64_t(now.st_size),
                                std::int64_t(now.st_mtim.tv_sec), now.st_mtim.tv_nsec,
                                std::int64_t(now.st_ctim.tv_sec), now.st_ctim.tv_nsec);
        }
        std::optional<std::string> hash;
        if (cachedDigest && stamp) {
            const auto cached = digestCache_.find(resolved);
            if (cached != digestCache_.end() && cached->second.stamp == *stamp) {
                hash = cached->second.hash;
            }
        }
        if (!hash) {
            hash = SHA256Hex::file(resolved);
            if (stamp) {
                if (digestCache_.size() >= digestCacheLimit) digestCache_.clear();
                digestCache_[resolved] = {*stamp, *hash};
            }
        }
        result.sha256 = *hash;
        result.revision = SHA256Hex::text(fmt::format("{}:{}:{}:{}", result.id, resolved,
                                                      shortestDecimalText(result.modified), *hash));
    }

    struct stat own {};
    result.symbolicLink = ::lstat(standard.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    result.name = standard == "/" ? "Macintosh HD" : fs::path(standard).filename().string();
    result.package = false;
    result.writable = faccessat(AT_FDCWD, resolved.c_str(), W_OK, AT_EACCESS) == 0;
    return result;
}

RemoteFileReply MacRemoteFileStore::locations() {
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

RemoteFileReply MacRemoteFileStore::info(const RemoteFileCommand& command) {
    RemoteFileReply reply;
    reply.entry = entry(requiredPath(command.path), true, true);
    return reply;
}

}  // namespace corvane::core
