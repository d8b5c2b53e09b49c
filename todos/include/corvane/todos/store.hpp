// One replicated todo list in memory, persisted and published.
//
// Every change goes through one commit: it is applied to a copy of the replica, the copy is
// saved, and only after a successful save is it adopted and published. A failed save leaves the
// published state as it was and makes the next commit first re-read the persisted list.
//
// On a file the list lives in one canonical JSON document beside a lock file ("<name>.lock",
// flock, held for the store's whole life); each save writes ".todo-<UUID>.tmp" in the same folder
// and renames it over the list. Opening the list, once it holds the lock, removes every such
// temporary in its folder that a save killed before its rename left: a folder holds one list.
// The store runs on one executor (the main actor): it has no locks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/todos/replica.hpp"
#include "corvane/todos/sync_wire.hpp"

namespace corvane::todos {

using RevisionMap = std::map<std::string, std::string>;

// The content of the list file.
struct TodoListSnapshot {
    std::int64_t version = 1;
    std::string listID;
    std::vector<TodoRecord> records;
    RevisionMap savedRevisions;

    static constexpr auto jsonFields() {
        using S = TodoListSnapshot;
        return std::tuple{json::field("version", &S::version), json::field("listID", &S::listID),
                          json::field("records", &S::records),
                          json::field("savedRevisions", &S::savedRevisions)};
    }

    // Parses and checks list file bytes: the decoder's error for damaged JSON, TodoError
    // invalidRecord for a version other than 1 or a list id that is no UUID.
    static TodoListSnapshot decode(std::string_view bytes);
    std::string encode() const;
};

// Far above any real list (the sync wire carries at most 1 MiB at a time); a larger list file
// is refused like a damaged one.
inline constexpr std::size_t maximumListFileBytes = 64u * 1024 * 1024;

// The file backing of one store: the folder prepared and the lock held from construction to
// destruction. Failures are files::FileError (errorNumber() holds errno, EWOULDBLOCK when another
// holder has the lock).
class TodoFilePersistence {
  public:
    explicit TodoFilePersistence(std::filesystem::path file);

    // The list file's bytes; none when it does not exist. A symbolic link is refused; a file
    // over maximumListFileBytes fails with json::DecodeError, as a damaged list does.
    std::optional<Bytes> read() const;
    // Replaces the list file atomically through a fresh ".todo-<UUID>.tmp".
    void write(ByteView bytes) const;

    const std::filesystem::path& file() const noexcept { return file_; }
    static std::filesystem::path lockPath(const std::filesystem::path& file);

  private:
    std::filesystem::path file_;
    files::FileDescriptor lock_;
};

class TodoStore {
  public:
    using ReadOperation = std::function<std::optional<Bytes>()>;
    using WriteOperation = std::function<void(ByteView)>;

    // Reads once, writes nothing. `listID` none: the persisted list's id, or a new one.
    // Throws the read's and decoder's errors, the replica's, TodoSyncError(listChanged) when a
    // given id differs from the persisted one, TodoError(invalidRecord) for an id that is no UUID.
    TodoStore(std::string origin, std::optional<std::string> listID, ReadOperation read,
              WriteOperation write, const Clock& clock = systemClock());
    // On a list file (its folder created 0700, its lock taken for the store's life).
    TodoStore(const std::filesystem::path& file, std::string origin,
              std::optional<std::string> listID = std::nullopt, const Clock& clock = systemClock());
    TodoStore(const TodoStore&) = delete;
    TodoStore& operator=(const TodoStore&) = delete;

    Published<std::vector<TodoRecord>>& records() noexcept { return records_; }
    Published<RevisionMap>& savedRevisions() noexcept { return savedRevisions_; }
    const std::vector<TodoRecord>& currentRecords() const noexcept { return records_.value(); }
    const RevisionMap& currentSavedRevisions() const noexcept { return savedRevisions_.value(); }
    const std::string& listID() const noexcept { return listID_; }
    bool recoveryNeeded() const noexcept { return recoveryNeeded_; }
    bool identityPersisted() const noexcept { return identityPersisted_; }

    // Saves the current list when a save failed before or the list was never written.
    void recoverIfNeeded();
    TodoRecord capture(const std::string& text, const std::string& id, WallTime at,
                       TodoChanges changes = {}, std::optional<std::string> origin = std::nullopt);
    void edit(const std::string& id, TodoChanges changes,
              std::optional<std::string> origin = std::nullopt);
    void discard(const std::string& id);
    void undoDiscard(const TodoRecord& snapshot);
    // Merges records from the other end of a sync; a record that credits this store's writer
    // with a counter it never handed out fails the merge with TodoError(invalidRecord).
    void merge(const std::vector<TodoRecord>& incoming);
    // As merge, but a record that is invalid, or credits this store's writer beyond its counters,
    // is refused on its own: the others are merged and saved. Returns the refused ids, in the
    // order given.
    std::vector<std::string> mergeValid(const std::vector<TodoRecord>& incoming);
    // Makes `revisions` the whole of the saved revisions.
    void confirm(RevisionMap revisions);
    bool isConfirmed(const TodoRecord& record) const;

    // The same UUID text on every device for the copy of `record` from list `fromList` into
    // this one (a version-8 UUID from SHA-256).
    std::string copyID(const TodoRecord& record, const std::string& fromList) const;
    bool hasCopy(const TodoRecord& record, const std::string& fromList) const;
    TodoRecord copy(const TodoRecord& record, const std::string& fromList,
                    std::optional<std::string> id = std::nullopt);

  private:
    TodoStore(std::shared_ptr<TodoFilePersistence> backing, std::string origin,
              std::optional<std::string> listID, const Clock& clock);
    template <class Change>
    auto commit(std::optional<std::string> origin, std::optional<RevisionMap> confirmations,
                Change&& change);
    const TodoRecord& recordWithID(const std::string& id) const;
    // Raises the high-water mark to the counter of the list about to be written.
    void noteHandedOut(const TodoReplica& working);

    Published<std::vector<TodoRecord>> records_;
    Published<RevisionMap> savedRevisions_;
    std::string listID_;
    TodoReplica replica_;
    ReadOperation read_;
    WriteOperation write_;
    bool recoveryNeeded_ = false;
    bool identityPersisted_ = false;
    // The highest counter the writer `handedOutBy_` has stamped on a list passed to `write`,
    // counted also when the save failed: a save can fail after the list file was replaced, and
    // the next commit then reads those counters back.
    std::optional<std::string> handedOutBy_;
    std::uint64_t handedOut_ = 0;
    std::string origin_;
    const Clock& clock_;
};

}  // namespace corvane::todos
