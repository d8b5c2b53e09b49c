#include "corvane/todos/synchronizer.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <system_error>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/uuid.hpp"
#include "page_length.hpp"

namespace corvane::todos {

namespace {

[[noreturn]] void fail(TodoSyncFailure failure) {
    throw TodoSyncError(failure);
}

asio::awaitable<void> throwIfCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

asio::awaitable<MonotonicTime> now() {
    co_return executorClock(co_await asio::this_coro::executor).monotonicNow();
}

// Cancellation first, then the budget: the checks before every step.
asio::awaitable<void> checkStep(MonotonicTime deadline) {
    co_await throwIfCancelled();
    const MonotonicTime current = co_await now();
    // Reaching the deadline exactly already counts as out of budget.
    if (!(current < deadline)) fail(TodoSyncFailure::busy);
}

bool isGenerationChanged(const TodoSyncError& error) {
    return error.failure() == TodoSyncFailure::generationChanged;
}

// The host answers a merge whose every record it refused with "invalidRequest" listing them all:
// that is its answer to each record, not a failure of the run.
bool refusesEveryRecord(const std::vector<std::string>& mergedIDs, const TodoSyncReply& reply) {
    // The refused IDs must equal the sent ones element by element, order included. Commands other
    // than a merge leave mergedIDs empty, so their errors never pass here.
    return reply.error == TodoSyncFailure::invalidRequest && !mergedIDs.empty() &&
           reply.refused == mergedIDs;
}

}  // namespace

TodoSynchronizer::TodoSynchronizer(TodoStore& store, std::size_t maximumBytes,
                                   std::optional<std::string> expectedListID, Exchange exchange,
                                   std::shared_ptr<TodoRefusedUploads> refused)
    : store_(store),
      maximumBytes_(maximumBytes),
      expectedListID_(std::move(expectedListID)),
      exchange_(std::move(exchange)),
      refused_(std::move(refused)) {}

// Each command carries the list identifier known so far. If the run began without one, the first
// reply accepted sets it for the commands that follow.
asio::awaitable<TodoSyncReply> TodoSynchronizer::send(TodoSyncCommand command) {
    co_await throwIfCancelled();
    command.expectedListID = expectedListID_;
    // The encoded form is dropped; the call is there for what encode throws under the limit,
    // before anything is sent.
    TodoWire::encode(command, maximumBytes_);
    // The IDs are copied out first because the command is moved into exchange_ before the reply
    // can be judged.
    std::vector<std::string> mergedIDs;
    if (command.action == TodoSyncAction::merge && command.records) {
        for (const TodoRecord& record : *command.records)
            mergedIDs.push_back(record.id);
    }
    TodoSyncReply reply = co_await exchange_(std::move(command));
    co_await throwIfCancelled();
    TodoWire::encode(reply, maximumBytes_);
    // A merge refused as a whole is let through despite its error, so that acceptMergeReply() can
    // remember each refusal.
    if (reply.error && !refusesEveryRecord(mergedIDs, reply)) fail(*reply.error);
    if (!Uuid::parse(reply.listID)) fail(TodoSyncFailure::invalidReply);
    if (expectedListID_ && *expectedListID_ != reply.listID) fail(TodoSyncFailure::listChanged);
    expectedListID_ = reply.listID;
    if (reply.generation.empty()) fail(TodoSyncFailure::invalidReply);
    co_return reply;
}

// The first command names no generation. Each later one repeats the generation of the reply before
// it and asks for the IDs after the last one received.
asio::awaitable<TodoSynchronizer::Summaries> TodoSynchronizer::summaries(MonotonicTime deadline) {
    TodoSyncCommand command;
    command.action = TodoSyncAction::summary;
    Summaries result;
    while (true) {
        co_await checkStep(deadline);
        TodoSyncReply reply = co_await send(command);
        // All pages must come from one generation, or the map would mix two states of the list.
        // run() catches this failure and starts a new round.
        if (command.generation && reply.generation != *command.generation)
            fail(TodoSyncFailure::generationChanged);
        // Starting from the cursor carries the order check across pages: after a page that ended
        // with "b", the next one may not begin with "a" or with "b" again.
        std::string previous = command.after.value_or("");
        for (const TodoSummary& summary : reply.summaries) {
            // Byte order of UTF-8 is the order of Unicode scalar values.
            if (!(previous < summary.id) || summary.revision.empty())
                fail(TodoSyncFailure::invalidReply);
            result.revisions[summary.id] = summary.revision;
            previous = summary.id;
        }
        if (!reply.next) {
            result.generation = reply.generation;
            co_return result;
        }
        // The cursor has to be the last ID of this page. Together with the strict order, this
        // makes every further page move forward instead of repeating.
        if (reply.summaries.empty() || *reply.next != reply.summaries.back().id)
            fail(TodoSyncFailure::invalidReply);
        command.generation = reply.generation;
        command.after = reply.next;
    }
}

// Runs one round against a fixed snapshot of the remote. True means nothing was left to upload,
// even if records were downloaded. False follows uploads, after which the snapshot may no longer
// match the remote and run() has to read it again.
asio::awaitable<bool> TodoSynchronizer::pass(const Summaries& remote, MonotonicTime deadline) {
    store_.confirm(remote.revisions);

    std::map<std::string, std::string> local;
    for (const TodoRecord& record : store_.currentRecords())
        local.emplace(record.id, record.revision());
    std::vector<std::string> fetch;  // the map keeps them ascending
    // Which side is newer is not asked here: any missing or different revision is fetched, and the
    // outcome of merging it is seen when the store is read again for the upload.
    for (const auto& [id, revision] : remote.revisions) {
        auto found = local.find(id);
        if (found == local.end() || found->second != revision) fetch.push_back(id);
    }

    for (std::size_t position = 0; position < fetch.size();) {
        co_await checkStep(deadline);
        const std::size_t size =
            recordsBatchSize(fetch, position, remote.generation, expectedListID_, maximumBytes_);
        // An empty batch would never advance the position, so it ends the run.
        if (size == 0) fail(TodoSyncFailure::tooLarge);
        const std::vector<std::string> batch(fetch.begin() + position,
                                             fetch.begin() + position + size);
        TodoSyncCommand command;
        command.action = TodoSyncAction::records;
        command.generation = remote.generation;
        command.ids = batch;
        const TodoSyncReply reply = co_await send(std::move(command));

        const std::size_t returned = reply.records.size();
        if (reply.generation != remote.generation || returned == 0 || returned > size)
            fail(TodoSyncFailure::invalidReply);
        // The records must be the leading part of the batch, in the order asked for, each with the
        // revision its summary announced.
        for (std::size_t i = 0; i < returned; ++i) {
            const TodoRecord& record = reply.records[i];
            auto expected = remote.revisions.find(record.id);
            if (record.id != batch[i] || expected == remote.revisions.end() ||
                record.revision() != expected->second)
                fail(TodoSyncFailure::invalidReply);
        }
        // The host may return fewer records than asked for, but has to say so. With 10 asked and 4
        // returned, next must be the fourth ID and the following batch starts 4 further on; with
        // all 10 returned, next must be absent.
        const bool cut = returned < size;
        if (cut ? reply.next != reply.records.back().id : reply.next.has_value())
            fail(TodoSyncFailure::invalidReply);
        // Merging batch by batch means that a later failure does not undo what earlier batches
        // brought in.
        store_.merge(reply.records);
        position += returned;
    }

    std::vector<std::string> upload;
    // The store is read again because the downloads above may have changed its records.
    for (const TodoRecord& record : store_.currentRecords()) {
        const std::string revision = record.revision();
        auto found = remote.revisions.find(record.id);
        if (found != remote.revisions.end() && found->second == revision) continue;
        auto refused = refused_->find(record.id);
        // A refusal counts for one revision only. Once the record has another revision, it is
        // offered again.
        if (refused != refused_->end() && refused->second == revision) continue;
        upload.push_back(record.id);
    }
    if (upload.empty()) co_return true;

    for (std::size_t position = 0; position < upload.size();) {
        co_await checkStep(deadline);
        // The list of IDs to upload stays fixed, but the records are looked up anew for each
        // batch, because the store could change while a reply is awaited. An ID that has gone by
        // then ends the run.
        std::map<std::string_view, const TodoRecord*> index;
        for (const TodoRecord& record : store_.currentRecords())
            index.emplace(record.id, &record);
        std::vector<TodoRecord> candidates;
        MergeBatchLength length(maximumBytes_);
        for (std::size_t i = position; i < upload.size(); ++i) {
            auto found = index.find(upload[i]);
            if (found == index.end()) fail(TodoSyncFailure::invalidRequest);
            // Records are taken in order up to the first that does not fit. If that is the very
            // first, no batch can carry it and the run ends with tooLarge.
            if (!length.tryAdd(*found->second)) break;
            candidates.push_back(*found->second);
        }
        const std::size_t size = candidates.size();
        if (size == 0) fail(TodoSyncFailure::tooLarge);
        // Taken from the copies being sent, so the receipts are compared with what was uploaded
        // and not with what the store holds later.
        std::vector<std::string> sentRevisions;
        for (const TodoRecord& record : candidates)
            sentRevisions.push_back(record.revision());

        TodoSyncCommand command;
        command.action = TodoSyncAction::merge;
        command.records = candidates;
        const TodoSyncReply reply = co_await send(std::move(command));
        acceptMergeReply(candidates, sentRevisions, reply);
        position += size;
    }
    co_return false;
}

// Walks the batch once with a position in each of the two answer lists, so every record must be
// either refused or receipted, in batch order. For a batch a, b, c with b refused, refused holds b
// and receipts hold a and c.
void TodoSynchronizer::acceptMergeReply(const std::vector<TodoRecord>& batch,
                                        const std::vector<std::string>& sentRevisions,
                                        const TodoSyncReply& reply) {
    std::vector<bool> refusedAt(batch.size(), false);
    std::size_t receipts = 0;
    std::size_t refusals = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (refusals < reply.refused.size() && reply.refused[refusals] == batch[i].id) {
            ++refusals;
            refusedAt[i] = true;
            continue;
        }
        if (receipts == reply.receipts.size()) fail(TodoSyncFailure::invalidReply);
        const TodoSavedReceipt& receipt = reply.receipts[receipts++];
        if (receipt.id != batch[i].id || receipt.uploadedRevision != sentRevisions[i] ||
            receipt.savedRevision.empty())
            fail(TodoSyncFailure::invalidReply);
    }
    // Entries left over belong to no record of the batch, or came out of order.
    if (receipts != reply.receipts.size() || refusals != reply.refused.size())
        fail(TodoSyncFailure::invalidReply);
    // Only a whole reply that checks out changes what is remembered.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // pass() skips a remembered refusal. Without it, the record would be uploaded again in
        // every round until the budget ran out. A receipt clears an older refusal.
        if (refusedAt[i])
            (*refused_)[batch[i].id] = sentRevisions[i];
        else
            refused_->erase(batch[i].id);
    }
}

// Returns the generation of the round that had nothing to upload. One deadline, set at the start,
// covers all rounds and pauses.
asio::awaitable<std::string> TodoSynchronizer::run() {
    const MonotonicTime start = co_await now();
    const MonotonicTime deadline = start + todoSyncBudget;
    co_await checkStep(deadline);
    while (true) {
        // C++ does not allow co_await inside a catch handler, so the flag carries the decision out
        // to where the pause can be awaited.
        bool retry = false;
        try {
            const Summaries remote = co_await summaries(deadline);
            const bool complete = co_await pass(remote, deadline);
            if (complete) co_return remote.generation;
        } catch (const TodoSyncError& error) {
            if (!isGenerationChanged(error)) throw;
            retry = true;
        }
        if (retry) {
            co_await checkStep(deadline);
            co_await sleepFor(todoSyncRetryPause);
        }
        // Reached after uploads as well as after a pause, which may itself have used up the
        // budget.
        co_await checkStep(deadline);
    }
}

}  // namespace corvane::todos
