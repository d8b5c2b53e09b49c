// The client end of the todo sync protocol: brings a local TodoStore and the host's list to the
// same records. A pass reads every summary page, confirms the host's revisions in the store,
// fetches and merges every record whose revision differs, then uploads every local record the
// host does not have as it is; passes repeat until one finds nothing to upload. A record the
// host refuses is not uploaded again until its revision changes. Each run has a
// budget of 20 seconds on the executor's monotonic clock, checked before each step, and pauses
// 250 ms before a new pass after the host's generation changed.
//
// Runs on the store's executor (the main actor); it suspends only in `exchange` and the pause.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/platform/clock.hpp"
#include "corvane/todos/store.hpp"
#include "corvane/todos/sync_wire.hpp"

namespace corvane::todos {

inline constexpr std::chrono::seconds todoSyncBudget{20};
inline constexpr std::chrono::milliseconds todoSyncRetryPause{250};

// The records the host refused, by id, with the revision it refused. Kept by the synchronizer's
// owner from run to run, for one local list.
using TodoRefusedUploads = std::map<std::string, std::string>;

class TodoSynchronizer {
  public:
    // Carries one command to the host and returns its reply.
    using Exchange = std::function<asio::awaitable<TodoSyncReply>(TodoSyncCommand)>;

    // `expectedListID`: the host list this synchronizer is bound to; none learns it from the
    // first valid reply. `refused`: what the host refused before, updated by every run.
    TodoSynchronizer(
        TodoStore& store, std::size_t maximumBytes, std::optional<std::string> expectedListID,
        Exchange exchange,
        std::shared_ptr<TodoRefusedUploads> refused = std::make_shared<TodoRefusedUploads>());
    TodoSynchronizer(const TodoSynchronizer&) = delete;
    TodoSynchronizer& operator=(const TodoSynchronizer&) = delete;

    // One full synchronisation; returns the host generation of its last summary pass. Throws
    // TodoSyncError (busy past the budget, tooLarge, invalidReply, listChanged, invalidRequest,
    // the host's errors), operation_aborted when cancelled, and the store's and exchange's
    // failures.
    asio::awaitable<std::string> run();

    const std::optional<std::string>& expectedListID() const noexcept { return expectedListID_; }
    const TodoRefusedUploads& refusedUploads() const noexcept { return *refused_; }

  private:
    struct Summaries {
        std::string generation;
        std::map<std::string, std::string> revisions;
    };
    asio::awaitable<Summaries> summaries(MonotonicTime deadline);
    asio::awaitable<TodoSyncReply> send(TodoSyncCommand command);
    // One pass after the summaries: fetches, merges and uploads; true when nothing was uploaded.
    asio::awaitable<bool> pass(const Summaries& remote, MonotonicTime deadline);
    // Checks a merge reply against the batch sent, in order: one receipt per record not refused;
    // notes the refusals.
    void acceptMergeReply(const std::vector<TodoRecord>& batch,
                          const std::vector<std::string>& sentRevisions,
                          const TodoSyncReply& reply);

    TodoStore& store_;
    std::size_t maximumBytes_;
    std::optional<std::string> expectedListID_;
    Exchange exchange_;
    std::shared_ptr<TodoRefusedUploads> refused_;
};

}  // namespace corvane::todos
