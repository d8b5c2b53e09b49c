// The todo sync protocol's records and its one wire. Every exchange is one TodoSyncCommand
// answered by one TodoSyncReply, each one canonical JSON document (compact, sorted keys, "/" as
// "\/") of at most TodoWire::maximumBytes.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/todos/record.hpp"

namespace corvane::todos {

// Failures of sync and of the wire; the raw texts travel in a reply's "error".
enum class TodoSyncFailure {
    generationChanged,
    listChanged,
    invalidRequest,
    invalidReply,
    tooLarge,
    unavailable,
    busy,
};
constexpr auto jsonEnumValues(TodoSyncFailure) {
    using F = TodoSyncFailure;
    return std::array{std::pair{F::generationChanged, std::string_view("generationChanged")},
                      std::pair{F::listChanged, std::string_view("listChanged")},
                      std::pair{F::invalidRequest, std::string_view("invalidRequest")},
                      std::pair{F::invalidReply, std::string_view("invalidReply")},
                      std::pair{F::tooLarge, std::string_view("tooLarge")},
                      std::pair{F::unavailable, std::string_view("unavailable")},
                      std::pair{F::busy, std::string_view("busy")}};
}

// A TodoSyncFailure thrown.
class TodoSyncError : public std::runtime_error {
  public:
    explicit TodoSyncError(TodoSyncFailure failure)
        : std::runtime_error("todo sync failure: " + std::string(json::rawText(failure))),
          failure_(failure) {}
    TodoSyncFailure failure() const noexcept { return failure_; }

  private:
    TodoSyncFailure failure_;
};

enum class TodoSyncAction { summary, records, merge, watch };
constexpr auto jsonEnumValues(TodoSyncAction) {
    using A = TodoSyncAction;
    return std::array{std::pair{A::summary, std::string_view("summary")},
                      std::pair{A::records, std::string_view("records")},
                      std::pair{A::merge, std::string_view("merge")},
                      std::pair{A::watch, std::string_view("watch")}};
}

struct TodoSyncCommand {
    TodoSyncAction action = TodoSyncAction::summary;
    std::optional<std::string> generation;
    std::optional<std::string> after;
    std::optional<std::vector<std::string>> ids;
    std::optional<std::vector<TodoRecord>> records;
    std::optional<std::string> expectedListID;

    bool operator==(const TodoSyncCommand&) const = default;
    static constexpr auto jsonFields() {
        using S = TodoSyncCommand;
        return std::tuple{
            json::field("action", &S::action),   json::field("generation", &S::generation),
            json::field("after", &S::after),     json::field("ids", &S::ids),
            json::field("records", &S::records), json::field("expectedListID", &S::expectedListID)};
    }
};

struct TodoSummary {
    std::string id;
    std::string revision;

    bool operator==(const TodoSummary&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &TodoSummary::id),
                          json::field("revision", &TodoSummary::revision)};
    }
};

struct TodoSavedReceipt {
    std::string id;
    std::string uploadedRevision;
    std::string savedRevision;
    TodoState state = TodoState::open;

    bool operator==(const TodoSavedReceipt&) const = default;
    static constexpr auto jsonFields() {
        using S = TodoSavedReceipt;
        return std::tuple{
            json::field("id", &S::id), json::field("uploadedRevision", &S::uploadedRevision),
            json::field("savedRevision", &S::savedRevision), json::field("state", &S::state)};
    }
};

struct TodoSyncReply {
    std::optional<TodoSyncFailure> error;
    std::string generation;
    std::string listID;
    std::vector<TodoSummary> summaries;
    std::vector<TodoRecord> records;
    std::vector<TodoSavedReceipt> receipts;
    // The ids of a merge's records the host refused (invalid, or crediting the host's writer with
    // counters it never used), in the command's order; they get no receipt. Left out when empty.
    std::vector<std::string> refused;
    std::optional<std::string> next;

    // A reply with `error` (or none), the generation and list identity, empty lists, no next.
    static TodoSyncReply make(std::optional<TodoSyncFailure> error, std::string generation,
                              std::string listID) {
        TodoSyncReply reply;
        reply.error = error;
        reply.generation = std::move(generation);
        reply.listID = std::move(listID);
        return reply;
    }

    bool operator==(const TodoSyncReply&) const = default;
    static constexpr auto jsonFields() {
        using S = TodoSyncReply;
        return std::tuple{json::field("error", &S::error),
                          json::field("generation", &S::generation),
                          json::field("listID", &S::listID),
                          json::field("summaries", &S::summaries),
                          json::field("records", &S::records),
                          json::field("receipts", &S::receipts),
                          json::field("refused", &S::refused, json::omitEmpty),
                          json::field("next", &S::next)};
    }
};

namespace TodoWire {

inline constexpr std::size_t maximumBytes = 1'048'576;

// The canonical JSON of `value`; TodoSyncError(tooLarge) when it is longer than `limit` bytes.
// json::EncodeError passes through.
template <class T>
std::string encode(const T& value, std::size_t limit) {
    std::string bytes = json::encode(value, canonicalJson);
    if (bytes.size() > limit) throw TodoSyncError(TodoSyncFailure::tooLarge);
    return bytes;
}

// Decodes a T; TodoSyncError(tooLarge) for more than maximumBytes, before any parsing.
// json::DecodeError passes through.
template <class T>
T decode(std::string_view data) {
    if (data.size() > maximumBytes) throw TodoSyncError(TodoSyncFailure::tooLarge);
    return json::decode<T>(data);
}

// Throws tooLarge unless both the merge command carrying `records` and the largest reply the
// host can give to it fit within `limit`.
void checkMerge(const std::vector<TodoRecord>& records, std::size_t limit);

}  // namespace TodoWire

}  // namespace corvane::todos
