// One device's copy of a todo list and the identity under which it writes. It is the only place
// where records are created and changed; every local change is stamped with a fresh vector clock
// from the replica's own counter. A plain value: its owner applies an operation to a copy and
// keeps the copy only once it has been saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/todos/record.hpp"

namespace corvane::todos {

using TodoChanges = std::map<TodoField, TodoValue>;

// What a merge that takes the valid records and refuses the others did.
struct TodoMergeOutcome {
    bool changed = false;
    std::vector<std::string> refused;  // the ids of the refused records, in the order given
};

class TodoReplica {
  public:
    TodoReplica(std::optional<std::string> writer, std::string origin)
        : origin(std::move(origin)), writer_(std::move(writer)) {}
    // The empty replica, then `merge(records)`.
    TodoReplica(const std::vector<TodoRecord>& records, std::optional<std::string> writer,
                std::string origin);

    // Ascending by id, at most one record per id.
    const std::vector<TodoRecord>& records() const noexcept { return records_; }
    const std::optional<std::string>& writer() const noexcept { return writer_; }
    std::uint64_t counter() const noexcept { return counter_; }

    // Folds records from elsewhere into the list; true when the list changed. One invalid record
    // fails the whole merge and changes nothing. With `ownCounterLimit`, a record that credits
    // this replica's writer with a higher counter is invalid too: it would raise the counter to a
    // value the writer never used, up to one that leaves no counter for the next change.
    bool merge(const std::vector<TodoRecord>& incoming,
               std::optional<std::uint64_t> ownCounterLimit = std::nullopt);
    // As merge, but an invalid record is left out and listed as refused instead of failing the
    // others: the valid records are merged as if it had not been sent.
    TodoMergeOutcome mergeValid(const std::vector<TodoRecord>& incoming,
                                std::optional<std::uint64_t> ownCounterLimit = std::nullopt);
    // Creates the todo `id` with `text` (kept untrimmed); a repeat with the same text is a no-op.
    std::string capture(const std::string& text, const std::string& id, WallTime at);
    void edit(const std::string& id, TodoChanges changes);
    void discard(const std::string& id);
    // Brings a discarded record back from `snapshot`, a copy taken before the discard.
    void undoDiscard(const TodoRecord& snapshot);

    // Stamped as origin on every version this replica writes.
    std::string origin;

  private:
    using RecordsByID = std::map<std::string, TodoRecord>;
    RecordsByID indexedRecords() const;
    // Folds one incoming record into `byID`; TodoError(invalidRecord) leaves `byID` unchanged.
    void foldIn(RecordsByID& byID, const TodoRecord& record,
                std::optional<std::uint64_t> ownCounterLimit) const;
    // Makes `byID` the list and brings the counter up to date; true when the list changed.
    bool adopt(RecordsByID byID);
    VectorClock nextClock(VectorClock clock);
    void write(const TodoChanges& changes, TodoRecord& record);
    std::vector<TodoRecord>::iterator find(const std::string& id);

    std::vector<TodoRecord> records_;
    std::optional<std::string> writer_;
    std::uint64_t counter_ = 0;
};

// Seconds since 2001-01-01 00:00:00 UTC of a wall-clock instant, as `createdAt` holds them.
double referenceSeconds(WallTime at);

}  // namespace corvane::todos
