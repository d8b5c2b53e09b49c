// The replicated todo record.
//
// Every editable property of a todo is a register: the list of the field's current versions, each
// stamped with its writer, that writer's counter, a vector clock of what the writer had seen and
// the origin of the change. Merging keeps every version that no other version causally supersedes,
// so concurrent edits stand side by side; the derived properties read them with fixed tie-breaks.
// A record-wide deletion clock makes a discard win over every edit that had not seen it.
//
// Texts (ids, writers, entries) are compared as UTF-8 bytes, which is code-point order, without
// Unicode normalisation, the same on every replica.
//
// The JSON form is written canonically: compact, keys sorted at every level, "/" written as "\/",
// and `createdAt` as a number of seconds since 2001-01-01 00:00:00 UTC (the shortest text that
// reads back as the same double). `revision` hashes exactly those bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "corvane/platform/json.hpp"

namespace corvane::todos {

// Writer id to that writer's counter; a missing writer counts as 0.
using VectorClock = std::map<std::string, std::uint64_t>;

// Whether `a` has every entry of `b` at least as high.
bool containsClock(const VectorClock& a, const VectorClock& b);
// `a` covers `b` and the two differ.
bool strictlyDominates(const VectorClock& a, const VectorClock& b);
// The per-writer maximum of both.
VectorClock clockMaximum(const VectorClock& a, const VectorClock& b);

// The errors of the todo model. They carry no sentence of their own: callers word them.
class TodoError : public std::runtime_error {
  public:
    enum class Kind {
        emptyText,
        missing,
        discarded,
        invalidRecord,
        invalidChange,
        counterExhausted,
        changed,
    };
    explicit TodoError(Kind kind);
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

enum class TodoState { open, done, discarded };
constexpr auto jsonEnumValues(TodoState) {
    return std::array{std::pair{TodoState::open, std::string_view("open")},
                      std::pair{TodoState::done, std::string_view("done")},
                      std::pair{TodoState::discarded, std::string_view("discarded")}};
}

enum class TodoField { original, text, state, priority, due, minutes, context };
constexpr auto jsonEnumValues(TodoField) {
    return std::array{std::pair{TodoField::original, std::string_view("original")},
                      std::pair{TodoField::text, std::string_view("text")},
                      std::pair{TodoField::state, std::string_view("state")},
                      std::pair{TodoField::priority, std::string_view("priority")},
                      std::pair{TodoField::due, std::string_view("due")},
                      std::pair{TodoField::minutes, std::string_view("minutes")},
                      std::pair{TodoField::context, std::string_view("context")}};
}
// The field's key in a record's `fields`.
std::string fieldKey(TodoField field);

// Where a todo belongs.
struct TodoContext {
    std::optional<std::string> project;
    std::optional<std::string> mac;
    std::optional<std::string> session;

    bool operator==(const TodoContext&) const = default;
    static constexpr auto jsonFields() {
        using S = TodoContext;
        return std::tuple{json::field("project", &S::project), json::field("mac", &S::mac),
                          json::field("session", &S::session)};
    }
};

// The value of one version: words, a state, a number, a context, or none (which clears).
struct TodoValue {
    using Words = std::vector<std::string>;
    struct None {
        bool operator==(const None&) const = default;
    };
    std::variant<Words, TodoState, std::int64_t, TodoContext, None> payload = None{};

    static TodoValue words(Words entries) { return {std::move(entries)}; }
    static TodoValue text(std::string entry) { return {Words{std::move(entry)}}; }
    static TodoValue state(TodoState state) { return {state}; }
    static TodoValue number(std::int64_t number) { return {number}; }
    static TodoValue context(TodoContext context) { return {std::move(context)}; }
    static TodoValue none() { return {None{}}; }

    bool operator==(const TodoValue&) const = default;

    // {"words":{"_0":[...]}}, {"state":{"_0":"open"}}, {"number":{"_0":5}},
    // {"context":{"_0":{...}}}, {"none":{}}; exactly one case member on reading.
    static TodoValue fromJson(json::Value value);
    void toJson(json::Writer& writer) const;
};

// Whether a version of `field` may hold `value`.
bool accepts(TodoField field, const TodoValue& value);

struct TodoVersion {
    std::string writer;
    std::uint64_t counter = 0;
    VectorClock clock;
    std::string origin;
    TodoValue value;

    bool operator==(const TodoVersion&) const = default;
    static constexpr auto jsonFields() {
        using S = TodoVersion;
        return std::tuple{json::field("writer", &S::writer), json::field("counter", &S::counter),
                          json::field("clock", &S::clock), json::field("origin", &S::origin),
                          json::field("value", &S::value)};
    }
};

// Seconds between 1970-01-01 and 2001-01-01, the reference date of `createdAt`.
inline constexpr double referenceDateUnixSeconds = 978307200;

struct TodoRecord {
    std::string id;
    double createdAt = 0;  // seconds since 2001-01-01 00:00:00 UTC
    VectorClock seen;
    VectorClock deletion;
    std::map<std::string, std::vector<TodoVersion>> fields;

    bool operator==(const TodoRecord&) const = default;
    static constexpr auto jsonFields() {
        using S = TodoRecord;
        return std::tuple{json::field("id", &S::id), json::field("createdAt", &S::createdAt),
                          json::field("seen", &S::seen), json::field("deletion", &S::deletion),
                          json::field("fields", &S::fields)};
    }

    // The register of `field` in stored order; empty when it has no versions.
    const std::vector<TodoVersion>& versions(TodoField field) const;

    // Derived properties.
    std::vector<std::string> texts() const;      // distinct "text" entries, sorted
    std::vector<std::string> originals() const;  // distinct "original" entries, sorted
    bool hasTextConflict() const { return texts().size() > 1; }
    TodoState state() const;        // done beats open; discarded only without a state version
    std::int64_t priority() const;  // the largest; 1 without any
    std::optional<std::int64_t> minutes() const;   // the largest
    std::optional<double> dueUnixSeconds() const;  // the earliest, from milliseconds
    std::optional<TodoContext> context() const;    // only when all versions agree on a context

    // Lower-case hexadecimal SHA-256 of the canonical JSON; json::EncodeError when the record
    // has no JSON form.
    std::string revision() const;

    // Throws TodoError::invalidRecord unless every rule of a well-formed record holds.
    void validate() const;
    // Removes repeats, versions that miss the deletion or are strictly dominated, and sorts;
    // a record that now reads discarded loses all fields. TodoError::invalidRecord on a
    // conflicting repeat. May leave the record partly changed on failure.
    void normalize();
    // Folds another copy of the same todo into this one, then normalises.
    void merge(const TodoRecord& other);
};

// The canonical JSON settings shared by the list file, revisions and the sync wire.
inline constexpr json::EncodeOptions canonicalJson{.sortKeys = true, .escapeSlash = true};

// Whether `text` holds nothing but white space and line breaks (Unicode White_Space).
bool isBlank(std::string_view text);

}  // namespace corvane::todos
