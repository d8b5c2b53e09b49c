// The host end of the todo sync protocol: answers one TodoSyncCommand with one TodoSyncReply
// against a TodoStore. "summary" pages id and revision pairs, "records" pages whole records,
// "merge" merges the client's records with one receipt each (a record the store cannot take is
// listed in "refused" instead, and a merge whose every record is refused answers
// "invalidRequest" with that list), and "watch" waits up to 20 s for the list to change. Pages hold
// as many items as keep the whole encoded reply within the limit.
//
// The generation is a fresh UUID text replaced whenever the store publishes new records; every
// waiting watch is then resumed. Everything runs on the store's executor (the main actor); only
// "watch" suspends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/sync.hpp"
#include "corvane/todos/store.hpp"
#include "corvane/todos/sync_wire.hpp"

namespace corvane::todos {

inline constexpr std::chrono::seconds todoWatchLimit{20};

class TodoSyncEndpoint {
  public:
    TodoSyncEndpoint(TodoStore& store, std::size_t maximumBytes = TodoWire::maximumBytes);
    ~TodoSyncEndpoint();
    TodoSyncEndpoint(const TodoSyncEndpoint&) = delete;
    TodoSyncEndpoint& operator=(const TodoSyncEndpoint&) = delete;

    const std::string& generation() const noexcept;
    const TodoStore& store() const noexcept { return store_; }
    std::size_t waiterCount() const noexcept;

    // Answers one command; the endpoint must outlive the call. Throws TodoSyncError for a malformed
    // or oversized request, the store's errors, and asio::error::operation_aborted when the calling
    // task is cancelled. Timers follow the clock of the executor the caller runs on.
    asio::awaitable<TodoSyncReply> handle(TodoSyncCommand command);

  private:
    struct Shared;
    TodoSyncReply answerAtOnce(const TodoSyncCommand& command);
    TodoSyncReply summaryPage(const TodoSyncCommand& command, TodoSyncReply reply);
    TodoSyncReply recordsPage(const TodoSyncCommand& command, TodoSyncReply reply);
    TodoSyncReply mergeRecords(const TodoSyncCommand& command, TodoSyncReply reply);
    TodoSyncReply errorReply(TodoSyncFailure failure) const;
    asio::awaitable<void> waitForChange();

    TodoStore& store_;
    std::size_t maximumBytes_;
    std::shared_ptr<Shared> shared_;
};

// The host's reply to one request of the todo channel: a thrown sync failure is answered as a
// reply with that error; a command that does not decode as "invalidRequest"; store and file
// failures as "unavailable" (the phone tries again later). Cancellation passes through as
// operation_aborted.
asio::awaitable<TodoSyncReply> answerTodoCommand(TodoSyncEndpoint& endpoint,
                                                 std::string_view command);

// The same answer as bytes, or none when nothing is to be sent (a reply over the wire limit, or
// a cancelled request).
asio::awaitable<std::optional<std::string>> answerTodoRequest(TodoSyncEndpoint& endpoint,
                                                              std::string command);

}  // namespace corvane::todos
