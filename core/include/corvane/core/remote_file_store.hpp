// The Mac side of the phone's file browser: answers each RemoteFileCommand with one
// RemoteFileReply. The phone sees the whole file system of the logged-in user (the user's own
// rights decide what can be read or written), behind pairing and the "Terminals and Files" switch.
//
// Refusals are replies with `accepted` false, a code and a sentence. Errors of the system map by
// their error number, whatever raised them: EPERM and EACCES "permission", ENOENT "missing",
// EEXIST "exists", anything else "io" with the error's own message.
#pragma once

#include <sys/stat.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane/core/remote_file_records.hpp"
#include "corvane/platform/actor.hpp"

namespace corvane::core {

// One operation of the store: the content of "operation.json" in root/<id>. Every member is
// required and always written.
struct RemoteFileOperation {
    std::string owner;  // the controller that created it
    RemoteFileCommand command;
    RemoteFileEntry entry;  // the item as of the last state change
    std::string state;      // "ready", "prepared", "committing", "saved" or "conflict"

    bool operator==(const RemoteFileOperation&) const = default;

    static constexpr auto jsonFields() {
        using S = RemoteFileOperation;
        return std::tuple{json::field("owner", &S::owner), json::field("command", &S::command),
                          json::field("entry", &S::entry), json::field("state", &S::state)};
    }
};

class RemoteFileStore : public Actor {
  public:
    // A refusal that the store decides itself.
    struct Failure : std::runtime_error {
        Failure(std::string code, const std::string& message,
                std::optional<RemoteFileEntry> entry = std::nullopt);
        std::string code;
        std::optional<RemoteFileEntry> entry;
    };

    struct Options {
        // The folders whose children are offered as volumes; empty: "/media/<user>",
        // "/run/media/<user>" and "/mnt".
        std::vector<std::filesystem::path> volumeFolders;
        // Test hooks, given the Mac file's resolved path: after a download's copy; just before
        // and just after a save's replacement.
        std::function<void(const std::filesystem::path&)> afterDownloadCopy;
        std::function<void(const std::filesystem::path&)> beforeReplacing;
        std::function<void(const std::filesystem::path&)> afterReplacing;
    };

    // A disabled store over the operation folder `root`, which the first operation creates.
    RemoteFileStore(const asio::any_io_executor& executor, std::filesystem::path root,
                    Options options = {});

    asio::awaitable<void> setEnabled(bool enabled);
    // Refuses `owner` for the life of the store.
    asio::awaitable<void> revoke(std::string owner);
    // Never fails: every failure becomes a refusal.
    asio::awaitable<RemoteFileReply> handle(RemoteFileCommand command, std::string owner);

    // How many digests the cache holds.
    asio::awaitable<std::size_t> cachedDigestCount();

    // The largest "operation.json" read.
    static constexpr std::size_t maximumOperationBytes = 1'048'576;
    // The most digests kept; an insertion that finds this many empties the cache first.
    static constexpr std::size_t digestCacheLimit = 256;

  private:
    struct CachedDigest {
        std::string stamp;
        std::string hash;
    };

    // The reply to one command: what execute answers, or the refusal its failure becomes.
    RemoteFileReply answer(const RemoteFileCommand& command, const std::string& owner);
    RemoteFileReply execute(const RemoteFileCommand& command, const std::string& owner);
    std::string requiredPath(const std::optional<std::string>& path) const;
    RemoteFileEntry entry(const std::string& path, bool digest, bool cachedDigest);

    RemoteFileReply locations();
    RemoteFileReply list(const RemoteFileCommand& command);
    RemoteFileReply info(const RemoteFileCommand& command);
    RemoteFileReply download(const RemoteFileCommand& command, const std::string& owner);
    RemoteFileReply create(const RemoteFileCommand& command, const std::string& owner);
    RemoteFileReply moveOrTrash(const RemoteFileCommand& command, const std::string& owner);
    RemoteFileReply prepareSave(const RemoteFileCommand& command, const std::string& owner);
    RemoteFileReply commitOrReceipt(const RemoteFileCommand& command, const std::string& owner);
    RemoteFileEntry checkedDestination(const RemoteFileCommand& command);

    // The folder of the operation `id`, made when missing; refuses an id that is no UUID.
    std::filesystem::path operationDirectory(const std::optional<std::string>& id);
    // Removes the folder of the operation `id` when it holds nothing.
    void removeEmptyOperationDirectory(const std::optional<std::string>& id) const;
    std::optional<RemoteFileOperation> load(const std::filesystem::path& folder) const;
    void persist(const RemoteFileOperation& operation, const std::filesystem::path& folder) const;
    RemoteFileReply transfer(const RemoteFileOperation& operation,
                             const std::filesystem::path& folder, bool upload) const;
    void cleanupExpiredTransfers();

    asio::awaitable<void> setEnabledOnStrand(bool enabled);
    asio::awaitable<void> revokeOnStrand(std::string owner);
    asio::awaitable<RemoteFileReply> handleOnStrand(RemoteFileCommand command, std::string owner);
    asio::awaitable<std::size_t> cachedDigestCountOnStrand();

    std::filesystem::path root_;
    std::vector<std::filesystem::path> volumeFolders_;
    Options hooks_;
    std::optional<WallTime> lastCleanup_;
    bool enabled_ = false;
    std::set<std::string> revoked_;
    std::map<std::string, CachedDigest> digestCache_;
};

// `path` with "." components and empty components removed and each ".." removed together with
// the component before it ("/.." is "/"); links are not resolved.
std::string standardRemoteFilePath(std::string_view path);

}  // namespace corvane::core
