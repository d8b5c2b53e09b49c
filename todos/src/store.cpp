#include "corvane/todos/store.hpp"

#include <algorithm>
#include <cerrno>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::todos {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view temporaryPrefix = ".todo-";
constexpr std::string_view temporarySuffix = ".tmp";

// Whether `name` is that of a save's temporary: ".todo-" + an upper-case UUID text + ".tmp".
bool isTodoTemporaryName(std::string_view name) {
    if (!name.starts_with(temporaryPrefix) || !name.ends_with(temporarySuffix)) return false;
    // The prefix ends in a hyphen, which the suffix lacks, so the two cannot overlap in a matching
    // name and the length cannot wrap below zero.
    const std::string_view id = name.substr(
        temporaryPrefix.size(), name.size() - temporaryPrefix.size() - temporarySuffix.size());
    const std::optional<Uuid> parsed = Uuid::parse(id);
    return parsed && parsed->text() == id;
}

}  // namespace

// ---- The list file --------------------------------------------------------------------------

TodoListSnapshot TodoListSnapshot::decode(std::string_view bytes) {
    TodoListSnapshot snapshot = json::decode<TodoListSnapshot>(bytes);
    // Only the envelope is checked here; the records are validated when they are merged into a
    // replica.
    if (snapshot.version != 1 || !Uuid::parse(snapshot.listID))
        throw TodoError(TodoError::Kind::invalidRecord);
    return snapshot;
}

std::string TodoListSnapshot::encode() const {
    return json::encode(*this, canonicalJson);
}

// The lock has a file of its own, so "list.json" is locked through "list.json.lock". A save
// renames a new file over the list, and a lock on the list itself would stay with the replaced
// file.
fs::path TodoFilePersistence::lockPath(const fs::path& file) {
    return fs::path(file.string() + ".lock");
}

// The path is made absolute so that a later change of working directory cannot redirect saves. The
// folder must exist before the lock file can be created in it.
TodoFilePersistence::TodoFilePersistence(fs::path file) : file_(fs::absolute(std::move(file))) {
    files::createFolders(file_.parent_path());
    // flock, not fcntl: two stores in one process exclude each other too.
    std::optional<files::FileDescriptor> lock = files::tryLockExclusively(lockPath(file_));
    if (!lock)
        throw files::FileError(files::FileErrorKind::io, EWOULDBLOCK, "lock the file",
                               lockPath(file_));
    lock_ = std::move(*lock);
    // A save killed between its write and its rename leaves its temporary behind. Under the lock
    // no other store writes here, so every one left now is such a leftover; one that cannot be
    // removed is left for the next start.
    try {
        files::removeLeftoverFiles(file_.parent_path(), isTodoTemporaryName);
    } catch (const files::FileError&) {
    }
}

std::optional<Bytes> TodoFilePersistence::read() const {
    try {
        return files::readFileBounded(file_, maximumListFileBytes);
    } catch (const files::FileError& error) {
        // A missing file means a list not saved yet, not an error. A file over the limit is
        // reported as undecodable, and other failures pass through.
        if (error.kind() == files::FileErrorKind::notFound) return std::nullopt;
        if (error.kind() == files::FileErrorKind::tooLarge)
            throw json::DecodeError("the list file is larger than the list limit");
        throw;
    }
}

// Each save uses a new temporary name in the form `isTodoTemporaryName` accepts, so the next start
// can find and remove a leftover.
void TodoFilePersistence::write(ByteView bytes) const {
    files::writeFileAtomicallyAs(
        file_, bytes,
        std::string(temporaryPrefix) + Uuid::random().text() + std::string(temporarySuffix));
}

// ---- The store ------------------------------------------------------------------------------

TodoStore::TodoStore(std::string origin, std::optional<std::string> listID, ReadOperation read,
                     WriteOperation write, const Clock& clock)
    : replica_(std::nullopt, origin),
      read_(std::move(read)),
      write_(std::move(write)),
      origin_(std::move(origin)),
      clock_(clock) {
    std::optional<TodoListSnapshot> snapshot;
    if (std::optional<Bytes> bytes = read_()) {
        snapshot = TodoListSnapshot::decode(asText(*bytes));
        replica_.merge(snapshot->records);
    }
    // A requested list id must match a saved list, and names the list if none is saved. Without a
    // request the saved id is used, or a random one for a new list.
    if (listID) {
        if (snapshot && snapshot->listID != *listID)
            throw TodoSyncError(TodoSyncFailure::listChanged);
        listID_ = *listID;
    } else {
        listID_ = snapshot ? snapshot->listID : Uuid::random().text();
    }
    if (!Uuid::parse(listID_)) throw TodoError(TodoError::Kind::invalidRecord);
    // False for a new list, which makes the next commit write even if nothing changed, so that its
    // id gets saved.
    identityPersisted_ = snapshot.has_value();
    if (snapshot) savedRevisions_.set(std::move(snapshot->savedRevisions));
    records_.set(replica_.records());
}

TodoStore::TodoStore(const fs::path& file, std::string origin, std::optional<std::string> listID,
                     const Clock& clock)
    : TodoStore(std::make_shared<TodoFilePersistence>(file), std::move(origin), std::move(listID),
                clock) {}

TodoStore::TodoStore(std::shared_ptr<TodoFilePersistence> backing, std::string origin,
                     std::optional<std::string> listID, const Clock& clock)
    : TodoStore(
          std::move(origin), std::move(listID), [backing] { return backing->read(); },
          [backing](ByteView bytes) { backing->write(bytes); }, clock) {}

// Runs `change` on a copy, so a throw from it leaves the published state alone. `confirmations`,
// if given, replace the whole revision map.
template <class Change>
auto TodoStore::commit(std::optional<std::string> origin, std::optional<RevisionMap> confirmations,
                       Change&& change) {
    TodoReplica working = replica_;
    RevisionMap workingRevisions = savedRevisions_.value();
    working.origin = origin.value_or(origin_);
    // After a failed write it is unknown whether the file holds the old or the new list. Merging
    // what it holds keeps this commit from overwriting changes that did reach it.
    if (recoveryNeeded_) {
        if (std::optional<Bytes> bytes = read_()) {
            TodoListSnapshot persisted = TodoListSnapshot::decode(asText(*bytes));
            if (persisted.listID != listID_) throw TodoSyncError(TodoSyncFailure::listChanged);
            working.merge(persisted.records);
            workingRevisions = std::move(persisted.savedRevisions);
        }
    }
    if (confirmations) workingRevisions = std::move(*confirmations);
    change(working);
    // A change without effect skips the write, but only when the file is known to match memory and
    // already holds the list id.
    if (!recoveryNeeded_ && identityPersisted_ && working.records() == records_.value() &&
        workingRevisions == savedRevisions_.value())
        return;

    try {
        TodoListSnapshot snapshot{1, listID_, working.records(), workingRevisions};
        // Noted before the write, because even a write that throws may have put these counts into
        // the file.
        noteHandedOut(working);
        write_(asBytes(snapshot.encode()));
    } catch (...) {
        recoveryNeeded_ = true;
        throw;
    }
    replica_ = std::move(working);
    recoveryNeeded_ = false;
    identityPersisted_ = true;
    // The replica is replaced first, so subscribers find the store up to date. Equal values are
    // not set again, which spares them a notice when only the revisions changed.
    if (records_.value() != replica_.records()) records_.set(replica_.records());
    if (savedRevisions_.value() != workingRevisions)
        savedRevisions_.set(std::move(workingRevisions));
}

// The reference points into the published list, and a later commit may replace that list; callers
// here copy the record at once.
const TodoRecord& TodoStore::recordWithID(const std::string& id) const {
    const std::vector<TodoRecord>& all = records_.value();
    auto found = std::find_if(all.begin(), all.end(),
                              [&](const TodoRecord& record) { return record.id == id; });
    if (found == all.end()) throw TodoError(TodoError::Kind::missing);  // cannot happen
    return *found;
}

// Keeps the highest count the current writer has passed to a write, as the limit for incoming
// records. A failed first commit drops its writer with the copy, so the next one may bring another
// writer, and the mark restarts at 0.
void TodoStore::noteHandedOut(const TodoReplica& working) {
    if (!working.writer()) return;
    if (working.writer() != handedOutBy_) {
        handedOutBy_ = working.writer();
        handedOut_ = 0;
    }
    handedOut_ = std::max(handedOut_, working.counter());
}

void TodoStore::recoverIfNeeded() {
    if (!recoveryNeeded_ && identityPersisted_) return;
    commit(std::nullopt, std::nullopt, [](TodoReplica&) {});
}

TodoRecord TodoStore::capture(const std::string& text, const std::string& id, WallTime at,
                              TodoChanges changes, std::optional<std::string> origin) {
    commit(std::move(origin), std::nullopt, [&](TodoReplica& working) {
        const auto& records = working.records();
        bool existed = std::any_of(records.begin(), records.end(),
                                   [&](const TodoRecord& record) { return record.id == id; });
        working.capture(text, id, at);
        if (!existed) working.edit(id, changes);
    });
    return recordWithID(id);
}

void TodoStore::edit(const std::string& id, TodoChanges changes,
                     std::optional<std::string> origin) {
    commit(std::move(origin), std::nullopt,
           [&](TodoReplica& working) { working.edit(id, std::move(changes)); });
}

void TodoStore::discard(const std::string& id) {
    commit(std::nullopt, std::nullopt, [&](TodoReplica& working) { working.discard(id); });
}

void TodoStore::undoDiscard(const TodoRecord& snapshot) {
    commit(std::nullopt, std::nullopt,
           [&](TodoReplica& working) { working.undoDiscard(snapshot); });
}

void TodoStore::merge(const std::vector<TodoRecord>& incoming) {
    // The replica takes its writer only in a commit that reached `write`, so a writer it has is
    // the one the mark counts for.
    commit(std::nullopt, std::nullopt,
           [&](TodoReplica& working) { working.merge(incoming, handedOut_); });
}

std::vector<std::string> TodoStore::mergeValid(const std::vector<TodoRecord>& incoming) {
    std::vector<std::string> refused;
    commit(std::nullopt, std::nullopt, [&](TodoReplica& working) {
        refused = working.mergeValid(incoming, handedOut_).refused;
    });
    return refused;
}

// The given map replaces all saved revisions; entries missing from it are no longer confirmed.
void TodoStore::confirm(RevisionMap revisions) {
    commit(std::nullopt, std::move(revisions), [](TodoReplica&) {});
}

bool TodoStore::isConfirmed(const TodoRecord& record) const {
    std::string revision;
    try {
        revision = record.revision();
    } catch (const json::EncodeError&) {
        return false;
    }
    auto found = savedRevisions_.value().find(record.id);
    return found != savedRevisions_.value().end() && found->second == revision;
}

// The id is derived from the record id and both list ids, so copying the same record again gives
// the same id and the earlier copy is found.
std::string TodoStore::copyID(const TodoRecord& record, const std::string& fromList) const {
    const std::vector<std::string> parts{"Corvane Todo copy 1", fromList, record.id, listID_};
    Sha256Digest digest = sha256(asBytes(TodoWire::encode(parts, TodoWire::maximumBytes)));
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // These two lines set the UUID version to 8, the one for custom layouts, and the variant bits
    // to 10. A byte 6 of 0xC3 becomes 0x83, and a byte 8 of 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x80);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes).text();
}

bool TodoStore::hasCopy(const TodoRecord& record, const std::string& fromList) const {
    std::string id;
    try {
        id = copyID(record, fromList);
    } catch (const TodoSyncError&) {
        return false;
    }
    // The state is not looked at, so a copy that was later discarded still counts.
    const std::vector<TodoRecord>& all = records_.value();
    return std::any_of(all.begin(), all.end(),
                       [&](const TodoRecord& candidate) { return candidate.id == id; });
}

TodoRecord TodoStore::copy(const TodoRecord& record, const std::string& fromList,
                           std::optional<std::string> id) {
    if (record.state() == TodoState::discarded) throw TodoError(TodoError::Kind::discarded);
    std::string copyId = id ? *id : copyID(record, fromList);
    if (!Uuid::parse(copyId) || copyId == record.id)
        throw TodoError(TodoError::Kind::invalidRecord);
    commit(std::nullopt, std::nullopt, [&](TodoReplica& working) {
        const auto& records = working.records();
        // An existing record under this id is kept and returned as it is, so a repeated copy does
        // not overwrite edits made to the first.
        if (std::any_of(records.begin(), records.end(),
                        [&](const TodoRecord& candidate) { return candidate.id == copyId; }))
            return;
        // The copy keeps the source's fields and clocks; only the id and the creation time are
        // new.
        TodoRecord copied = record;
        copied.id = copyId;
        copied.createdAt = referenceSeconds(clock_.wallNow());
        working.merge({copied});
    });
    return recordWithID(copyId);
}

}  // namespace corvane::todos
