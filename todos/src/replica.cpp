#include "corvane/todos/replica.hpp"

#include <algorithm>
#include <limits>

#include "corvane/platform/uuid.hpp"

namespace corvane::todos {

namespace {

[[noreturn]] void failTodo(TodoError::Kind kind) {
    throw TodoError(kind);
}

void sortById(std::vector<TodoRecord>& records) {
    std::sort(records.begin(), records.end(),
              [](const TodoRecord& a, const TodoRecord& b) { return a.id < b.id; });
}

}  // namespace

double referenceSeconds(WallTime at) {
    using namespace std::chrono;
    return duration<double>(at.time_since_epoch()).count() - referenceDateUnixSeconds;
}

TodoReplica::TodoReplica(const std::vector<TodoRecord>& records, std::optional<std::string> writer,
                         std::string origin)
    : TodoReplica(std::move(writer), std::move(origin)) {
    merge(records);
}

std::vector<TodoRecord>::iterator TodoReplica::find(const std::string& id) {
    // The binary search needs `records_` in ascending id order. It yields the first id not below
    // the key, so equality is still checked. Any insertion or replacement of `records_`
    // invalidates the iterator returned.
    auto at = std::lower_bound(
        records_.begin(), records_.end(), id,
        [](const TodoRecord& record, const std::string& key) { return record.id < key; });
    return at != records_.end() && at->id == id ? at : records_.end();
}

// Returns `clock` with this writer's entry raised above both the replica's counter and the entry
// it came with; other writers' entries stay. With `counter_` at 4 and an own entry of 7, the new
// count is 8.
VectorClock TodoReplica::nextClock(VectorClock clock) {
    if (!writer_) writer_ = Uuid::random().text();
    auto own = clock.find(*writer_);
    counter_ = std::max(counter_, own == clock.end() ? std::uint64_t{0} : own->second);
    // Checked before the increment, because an unsigned counter would wrap to 0 and its versions
    // would look older than earlier ones.
    if (counter_ == std::numeric_limits<std::uint64_t>::max())
        failTodo(TodoError::Kind::counterExhausted);
    ++counter_;
    clock[*writer_] = counter_;
    return clock;
}

// All fields changed in one call share one count and one clock. Each gets a single version in
// place of those it had, which settles any conflict in that field. A failing `validate` leaves
// `record` half changed, so callers pass a copy or a record not yet in the list.
void TodoReplica::write(const TodoChanges& changes, TodoRecord& record) {
    VectorClock clock = nextClock(record.seen);
    for (const auto& [field, value] : changes)
        record.fields[fieldKey(field)] = {TodoVersion{*writer_, counter_, clock, origin, value}};
    record.seen = std::move(clock);
    record.validate();
    record.normalize();
}

TodoReplica::RecordsByID TodoReplica::indexedRecords() const {
    RecordsByID byID;
    for (const TodoRecord& record : records_)
        byID.emplace(record.id, record);
    return byID;
}

// Folds one record into the map, or throws and leaves the map unchanged. With a limit of 5, a
// record whose `seen` holds 6 for this writer is refused and one holding 5 passes; without a
// writer or a limit there is no such check.
void TodoReplica::foldIn(RecordsByID& byID, const TodoRecord& record,
                         std::optional<std::uint64_t> ownCounterLimit) const {
    record.validate();
    // A valid record's `seen` covers its deletion clock and every version clock.
    if (ownCounterLimit && writer_) {
        const auto own = record.seen.find(*writer_);
        if (own != record.seen.end() && own->second > *ownCounterLimit)
            failTodo(TodoError::Kind::invalidRecord);
    }
    auto found = byID.find(record.id);
    if (found != byID.end()) {
        TodoRecord merged = found->second;  // a failed merge leaves the held record as it was
        merged.merge(record);
        found->second = std::move(merged);
    } else {
        TodoRecord copy = record;
        copy.normalize();
        byID.emplace(copy.id, std::move(copy));
    }
}

bool TodoReplica::adopt(RecordsByID byID) {
    std::vector<TodoRecord> merged;
    merged.reserve(byID.size());
    for (auto& entry : byID)
        merged.push_back(std::move(entry.second));  // the map keeps ascending id order
    bool changed = merged != records_;
    if (changed) records_ = std::move(merged);
    // Runs even when the records are equal, so that the next local change gets a count above any
    // the list holds for this writer.
    if (writer_) {
        for (const TodoRecord& record : records_) {
            auto own = record.seen.find(*writer_);
            if (own != record.seen.end()) counter_ = std::max(counter_, own->second);
        }
    }
    return changed;
}

// All or nothing: one record that fails to fold throws before `adopt`, and the list keeps its old
// contents.
bool TodoReplica::merge(const std::vector<TodoRecord>& incoming,
                        std::optional<std::uint64_t> ownCounterLimit) {
    RecordsByID byID = indexedRecords();
    for (const TodoRecord& record : incoming)
        foldIn(byID, record, ownCounterLimit);
    return adopt(std::move(byID));
}

TodoMergeOutcome TodoReplica::mergeValid(const std::vector<TodoRecord>& incoming,
                                         std::optional<std::uint64_t> ownCounterLimit) {
    RecordsByID byID = indexedRecords();
    TodoMergeOutcome outcome;
    for (const TodoRecord& record : incoming) {
        try {
            foldIn(byID, record, ownCounterLimit);
        } catch (const TodoError& error) {
            // Only an invalid record is set aside. Any other error leaves before `adopt`, so none
            // of the batch is taken.
            if (error.kind() != TodoError::Kind::invalidRecord) throw;
            outcome.refused.push_back(record.id);
        }
    }
    outcome.changed = adopt(std::move(byID));
    return outcome;
}

// Can be repeated: the same id with the same text changes nothing and returns the id, while a
// different text under that id is refused.
std::string TodoReplica::capture(const std::string& text, const std::string& id, WallTime at) {
    if (isBlank(text)) failTodo(TodoError::Kind::emptyText);
    if (id.empty()) failTodo(TodoError::Kind::invalidChange);
    if (auto existing = find(id); existing != records_.end()) {
        if (existing->state() == TodoState::discarded) failTodo(TodoError::Kind::discarded);
        if (existing->originals() == std::vector<std::string>{text}) return id;
        failTodo(TodoError::Kind::invalidChange);
    }
    TodoRecord record;
    record.id = id;
    record.createdAt = referenceSeconds(at);
    write({{TodoField::original, TodoValue::text(text)},
           {TodoField::text, TodoValue::text(text)},
           {TodoField::state, TodoValue::state(TodoState::open)}},
          record);
    records_.push_back(std::move(record));
    sortById(records_);
    return id;
}

void TodoReplica::edit(const std::string& id, TodoChanges changes) {
    auto existing = find(id);
    if (existing == records_.end()) failTodo(TodoError::Kind::missing);
    if (existing->state() == TodoState::discarded) failTodo(TodoError::Kind::discarded);
    if (changes.contains(TodoField::original)) failTodo(TodoError::Kind::invalidChange);
    for (const auto& [field, value] : changes) {
        if (!accepts(field, value)) failTodo(TodoError::Kind::invalidChange);
    }
    std::erase_if(changes, [&](const auto& change) {
        const std::vector<TodoVersion>& current = existing->versions(change.first);
        // An empty field is handled apart because `all_of` is true for an empty range and would
        // drop every change. Clearing an empty field is a no-op; setting it is kept.
        if (current.empty()) return std::holds_alternative<TodoValue::None>(change.second.payload);
        // A field in conflict between "a" and "b" keeps a change to "a", since not all versions
        // equal it, and writing it ends the conflict.
        return std::all_of(current.begin(), current.end(), [&](const TodoVersion& version) {
            return version.value == change.second;
        });
    });
    if (changes.empty()) return;
    TodoRecord copy = *existing;
    write(changes, copy);
    *existing = std::move(copy);
}

void TodoReplica::discard(const std::string& id) {
    auto existing = find(id);
    if (existing == records_.end()) failTodo(TodoError::Kind::missing);
    if (existing->state() == TodoState::discarded) return;
    // The deletion clock equals the new `seen`, so it covers everything this record had seen. The
    // fields are dropped, which is why undoing needs a snapshot from the caller.
    VectorClock clock = nextClock(existing->seen);
    existing->seen = clock;
    existing->deletion = std::move(clock);
    existing->fields.clear();
}

void TodoReplica::undoDiscard(const TodoRecord& snapshot) {
    auto existing = find(snapshot.id);
    if (existing == records_.end()) failTodo(TodoError::Kind::missing);
    if (existing->state() != TodoState::discarded || snapshot.state() == TodoState::discarded)
        failTodo(TodoError::Kind::invalidChange);
    snapshot.validate();
    TodoRecord copy = *existing;
    // Joins both histories and adds a new own count, so the restored versions come after the
    // deletion. For writer A with `counter_` 5, {A:5, B:2} and {A:4, B:3} give {A:6, B:3}.
    VectorClock base = nextClock(clockMaximum(existing->seen, snapshot.seen));
    copy.seen = base;
    copy.fields.clear();
    for (const auto& [key, register_] : snapshot.fields) {
        std::vector<TodoVersion> rewritten;
        for (const TodoVersion& version : register_) {
            TodoVersion restored{{}, 0, base, version.origin, version.value};
            if (register_.size() == 1) {
                restored.writer = *writer_;
                restored.counter = base.at(*writer_);
            } else {
                // Each side of a conflict gets a writer of its own, so that no restored version
                // dominates another and the conflict comes back as a conflict.
                restored.writer = Uuid::random().text();
                restored.counter = 1;
                restored.clock[restored.writer] = 1;
            }
            // `seen` has to cover every version clock, including the entries of writers made up
            // for conflicts.
            copy.seen = clockMaximum(copy.seen, restored.clock);
            rewritten.push_back(std::move(restored));
        }
        copy.fields[key] = std::move(rewritten);
    }
    copy.validate();
    copy.normalize();
    *existing = std::move(copy);
}

}  // namespace corvane::todos
