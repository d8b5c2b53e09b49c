#include "corvane/todos/sync_endpoint.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <set>
#include <system_error>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/uuid.hpp"
#include "page_length.hpp"

namespace corvane::todos {

namespace {

[[noreturn]] void refuseRequest() {
    throw TodoSyncError(TodoSyncFailure::invalidRequest);
}

std::string freshGeneration() {
    return Uuid::random().text();
}

// Looks for a neighbouring pair that does not rise, so duplicates fail too: {a, c, c} is refused.
// Empty and single-element lists pass.
bool strictlyAscending(const std::vector<std::string>& ids) {
    return std::adjacent_find(
               ids.begin(), ids.end(),
               [](const std::string& a, const std::string& b) { return !(a < b); }) == ids.end();
}

// Keys and values point into `records`, so the index is valid only while that vector is unchanged;
// build it after a merge, not before.
std::map<std::string_view, const TodoRecord*> indexByID(const std::vector<TodoRecord>& records) {
    std::map<std::string_view, const TodoRecord*> index;
    for (const TodoRecord& record : records)
        index.emplace(record.id, &record);
    return index;
}

void throwIfCancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

}  // namespace

struct TodoSyncEndpoint::Shared {
    std::string generation = freshGeneration();
    // Resumed with true by a change or the time limit; a cancelled waiter is only removed.
    std::map<std::string, Gate<bool>> waiters;
    Published<std::vector<TodoRecord>>::Subscription subscription;

    void recordsChanged() {
        // The generation changes before any gate is completed, so a resumed watch replies with the
        // new one.
        generation = freshGeneration();
        // The waiters are moved out before the loop, so a watch registered while gates complete
        // goes into the emptied map and waits for the next change. A moved-from map has no
        // guaranteed contents, hence the `clear`.
        std::map<std::string, Gate<bool>> resumed = std::move(waiters);
        waiters.clear();
        for (auto& [key, gate] : resumed)
            gate.complete(true);
    }
};

TodoSyncEndpoint::TodoSyncEndpoint(TodoStore& store, std::size_t maximumBytes)
    : store_(store), maximumBytes_(maximumBytes), shared_(std::make_shared<Shared>()) {
    // The callback holds a plain pointer because `Shared` owns the subscription; a shared pointer
    // here could keep `Shared` alive through itself.
    shared_->subscription = store.records().subscribe(
        [shared = shared_.get()](const std::vector<TodoRecord>&) { shared->recordsChanged(); });
}

TodoSyncEndpoint::~TodoSyncEndpoint() {
    // A waiting watch may still hold `Shared`, so the subscription is ended here and not left to
    // the destruction of `Shared`.
    shared_->subscription.cancel();
}

const std::string& TodoSyncEndpoint::generation() const noexcept {
    return shared_->generation;
}

std::size_t TodoSyncEndpoint::waiterCount() const noexcept {
    return shared_->waiters.size();
}

TodoSyncReply TodoSyncEndpoint::errorReply(TodoSyncFailure failure) const {
    return TodoSyncReply::make(failure, shared_->generation, store_.listID());
}

asio::awaitable<TodoSyncReply> TodoSyncEndpoint::handle(TodoSyncCommand command) {
    throwIfCancelled(co_await asio::this_coro::cancellation_state);
    // Encoded only for the size check; the result is dropped.
    TodoWire::encode(command, maximumBytes_);
    // Saves a new list's id or repairs a failed write before anything is answered. It can change
    // the records and so the generation, which is why the checks come after it.
    store_.recoverIfNeeded();
    if (command.expectedListID && *command.expectedListID != store_.listID())
        co_return errorReply(TodoSyncFailure::listChanged);
    if (command.action != TodoSyncAction::watch) co_return answerAtOnce(command);

    if (command.records || command.ids || command.after || !command.generation) refuseRequest();
    // A differing generation means the client has already missed a change, so it is answered at
    // once. After the time limit the reply carries the same generation, which tells the client
    // that nothing changed.
    if (*command.generation == shared_->generation) co_await waitForChange();
    TodoSyncReply reply = TodoSyncReply::make(std::nullopt, shared_->generation, store_.listID());
    TodoWire::encode(reply, maximumBytes_);
    co_return reply;
}

TodoSyncReply TodoSyncEndpoint::answerAtOnce(const TodoSyncCommand& command) {
    TodoSyncReply reply = TodoSyncReply::make(std::nullopt, shared_->generation, store_.listID());
    switch (command.action) {
        case TodoSyncAction::summary:
            reply = summaryPage(command, std::move(reply));
            break;
        case TodoSyncAction::records:
            reply = recordsPage(command, std::move(reply));
            break;
        case TodoSyncAction::merge:
            reply = mergeRecords(command, std::move(reply));
            break;
        case TodoSyncAction::watch:
            refuseRequest();
    }
    return reply;
}

// Pages run in id order, and a follow-up page needs the generation of the first. With records a,
// b, c and room for two, the reply holds a and b with `next` b; a request with `after` b then
// returns c without `next`.
TodoSyncReply TodoSyncEndpoint::summaryPage(const TodoSyncCommand& command, TodoSyncReply reply) {
    if (command.records || command.ids || (command.after && !command.generation)) refuseRequest();
    if (command.generation && *command.generation != shared_->generation)
        return errorReply(TodoSyncFailure::generationChanged);

    const std::vector<TodoRecord>& records = store_.currentRecords();
    auto first = records.begin();
    if (command.after) {
        // Starts at the first id greater than `after`, whether or not a record with that id
        // exists.
        first = std::upper_bound(
            records.begin(), records.end(), *command.after,
            [](const std::string& after, const TodoRecord& record) { return after < record.id; });
    }
    PageLength length(json::encode(reply, canonicalJson).size());
    for (auto candidate = first; candidate != records.end(); ++candidate) {
        TodoSummary summary{candidate->id, candidate->revision()};
        const std::size_t itemLength = json::encode(summary, canonicalJson).size();
        const bool more = candidate + 1 != records.end();
        // The length of `next` is counted only if more records follow. A first item that does not
        // fit is an error, because an empty page would give the client no way to move on.
        if (length.withItem(itemLength, more ? &candidate->id : nullptr) > maximumBytes_) {
            if (reply.summaries.empty()) return errorReply(TodoSyncFailure::tooLarge);
            return reply;  // its `next` names its last summary
        }
        length.add(itemLength);
        reply.summaries.push_back(std::move(summary));
        reply.next = more ? std::optional(candidate->id) : std::nullopt;
    }
    TodoWire::encode(reply, maximumBytes_);
    return reply;
}

TodoSyncReply TodoSyncEndpoint::recordsPage(const TodoSyncCommand& command, TodoSyncReply reply) {
    // The ids must rise strictly, so none is asked for twice. `next` names the last id answered,
    // and the client asks again with the ids after it.
    if (command.records || command.after || !command.ids || command.ids->empty() ||
        !strictlyAscending(*command.ids) || !command.generation)
        refuseRequest();
    if (*command.generation != shared_->generation)
        return errorReply(TodoSyncFailure::generationChanged);

    const std::vector<std::string>& ids = *command.ids;
    const auto index = indexByID(store_.currentRecords());
    PageLength length(json::encode(reply, canonicalJson).size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto found = index.find(ids[i]);
        // An unknown id under the current generation refuses the whole request instead of being
        // skipped.
        if (found == index.end()) refuseRequest();
        const TodoRecord& record = *found->second;
        const std::size_t itemLength = json::encode(record, canonicalJson).size();
        const bool more = i + 1 < ids.size();
        if (length.withItem(itemLength, more ? &ids[i] : nullptr) > maximumBytes_) {
            if (reply.records.empty()) return errorReply(TodoSyncFailure::tooLarge);
            return reply;
        }
        length.add(itemLength);
        reply.records.push_back(record);
        reply.next = more ? std::optional(ids[i]) : std::nullopt;
    }
    TodoWire::encode(reply, maximumBytes_);
    return reply;
}

TodoSyncReply TodoSyncEndpoint::mergeRecords(const TodoSyncCommand& command, TodoSyncReply reply) {
    if (command.ids || command.after || command.generation || !command.expectedListID ||
        !command.records || command.records->empty())
        refuseRequest();
    const std::vector<TodoRecord>& incoming = *command.records;
    std::set<std::string_view> distinct;
    for (const TodoRecord& record : incoming) {
        // Refusals and receipts are told apart by id alone, so a repeated id would make them
        // ambiguous.
        if (!distinct.insert(record.id).second) refuseRequest();
    }
    std::vector<std::string> uploaded;
    uploaded.reserve(incoming.size());
    // Taken from the records as they arrived, at the same index as in `incoming`. Each receipt
    // pairs this revision with the stored one, so the client can see whether the merge result
    // differs from what it sent.
    for (const TodoRecord& record : incoming)
        uploaded.push_back(record.revision());
    // Must come before the store is touched, so that a request failing this check changes nothing.
    TodoWire::checkMerge(incoming, maximumBytes_);

    // A record the store cannot take is refused on its own; the others are merged.
    std::vector<std::string> refused = store_.mergeValid(incoming);
    if (refused.size() == incoming.size()) {
        TodoSyncReply everyRecordRefused = errorReply(TodoSyncFailure::invalidRequest);
        everyRecordRefused.refused = std::move(refused);
        return everyRecordRefused;
    }
    // These views point into `refused`, so that vector may be moved into the reply only after the
    // loop below.
    const std::set<std::string_view> refusedIDs(refused.begin(), refused.end());
    // The reply was made before the merge, which may have changed the generation.
    reply.generation = shared_->generation;
    const auto index = indexByID(store_.currentRecords());
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        if (refusedIDs.contains(incoming[i].id)) continue;
        auto found = index.find(incoming[i].id);
        if (found == index.end()) throw TodoSyncError(TodoSyncFailure::invalidReply);
        reply.receipts.push_back(
            {incoming[i].id, uploaded[i], found->second->revision(), found->second->state()});
    }
    reply.refused = std::move(refused);
    TodoWire::encode(reply, maximumBytes_);
    return reply;
}

namespace {

// The 20-second timer of one waiting watch. Its task clears `running` when it ends, so that a
// watch resumed in another way stops only a timer that still runs.
struct TodoWatchTimer {
    asio::cancellation_signal stop;
    bool running = true;
};

// Ends a waiting watch at the time limit, unless it was resumed or the endpoint is gone first.
asio::awaitable<void> expireTodoWatch(std::shared_ptr<TodoWatchTimer> timer,
                                      std::weak_ptr<void> alive,
                                      std::map<std::string, Gate<bool>>* waiters, std::string key) {
    struct EndsTimer {
        TodoWatchTimer& timer;
        ~EndsTimer() { timer.running = false; }
    } endsTimer{*timer};
    try {
        co_await sleepFor(todoWatchLimit);
    } catch (const std::system_error&) {
        co_return;  // stopped: the watch ended some other way
    }
    // `waiters` points into `Shared` and may be used only while that still exists. A key no longer
    // in the map means the watch was resumed or cancelled in the meantime.
    if (!alive.lock()) co_return;
    auto found = waiters->find(key);
    if (found == waiters->end()) co_return;
    // The gate is copied because erasing destroys the map's own. It is removed before completion,
    // so that a change cannot complete it a second time.
    Gate<bool> gate = found->second;
    waiters->erase(found);
    gate.complete(true);
}

}  // namespace

asio::awaitable<void> TodoSyncEndpoint::waitForChange() {
    std::shared_ptr<Shared> shared = shared_;
    const std::string key = Uuid::random().text();
    Gate<bool> gate;
    // Registered before the first await that can suspend, so a change arriving from then on finds
    // the gate. The local `shared` keeps the map alive during the wait.
    shared->waiters.emplace(key, gate);

    auto timer = std::make_shared<TodoWatchTimer>();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, expireTodoWatch(timer, shared, &shared->waiters, key),
                   asio::bind_cancellation_slot(timer->stop.slot(), asio::detached));
    auto stopTimer = [&timer] {
        // A coroutine started with `co_spawn` reacts only to terminal cancellation by default, so
        // a weaker type would leave the sleep running.
        if (timer->running) timer->stop.emit(asio::cancellation_type::terminal);
    };
    try {
        co_await awaitGate(gate);
    } catch (const std::system_error&) {
        // Cancelled: whoever removes the waiter resumes it, so it must not stay behind.
        shared->waiters.erase(key);
        stopTimer();
        throw;
    }
    stopTimer();
}

asio::awaitable<TodoSyncReply> answerTodoCommand(TodoSyncEndpoint& endpoint,
                                                 std::string_view command) {
    std::optional<TodoSyncFailure> failure;
    try {
        std::optional<TodoSyncCommand> decoded;
        // Covers only the decoding of the command, so a decode error raised inside `handle`, such
        // as from rereading the list file, is not blamed on the client.
        try {
            decoded = TodoWire::decode<TodoSyncCommand>(command);
        } catch (const json::DecodeError&) {
            failure = TodoSyncFailure::invalidRequest;
        }
        if (decoded) co_return co_await endpoint.handle(std::move(*decoded));
    } catch (const TodoSyncError& error) {
        failure = error.failure();
    } catch (const std::system_error& error) {
        // Cancellation is passed on, not answered; `answerTodoRequest` turns it into no reply.
        if (error.code() == asio::error::operation_aborted) throw;
        failure = TodoSyncFailure::unavailable;
    } catch (const std::exception&) {
        failure = TodoSyncFailure::unavailable;
    }
    co_return TodoSyncReply::make(failure, endpoint.generation(), endpoint.store().listID());
}

// Takes the command by value because the coroutine may be suspended for the length of a watch
// while `answerTodoCommand` holds only a view of the text.
asio::awaitable<std::optional<std::string>> answerTodoRequest(TodoSyncEndpoint& endpoint,
                                                              std::string command) {
    std::optional<TodoSyncReply> reply;
    try {
        reply = co_await answerTodoCommand(endpoint, command);
    } catch (const std::system_error& error) {
        if (error.code() == asio::error::operation_aborted) co_return std::nullopt;
        throw;
    }
    try {
        co_return TodoWire::encode(*reply, TodoWire::maximumBytes);
    } catch (const TodoSyncError&) {
        co_return std::nullopt;  // over the wire's limit: nothing is sent
    }
}

}  // namespace corvane::todos
