/*
 * Encodes a merge of the given records, and a reply that discards each of them, under one size
 * limit. Both results are dropped, so an exception is the only outcome a caller can see.
 */
#include "corvane/todos/sync_wire.hpp"

#include "corvane/platform/uuid.hpp"

namespace corvane::todos::TodoWire {

void checkMerge(const std::vector<TodoRecord>& records, std::size_t limit) {
    TodoSyncCommand command;
    command.action = TodoSyncAction::merge;
    command.records = records;
    command.expectedListID = Uuid::random().text();
    encode(command, limit);

    TodoSyncReply reply =
        TodoSyncReply::make(std::nullopt, Uuid::random().text(), Uuid::random().text());
    const std::string zeroRevision(64, '0');
    reply.receipts.reserve(records.size());
    // One receipt per record makes the reply grow with the batch, as the command does.
    for (const TodoRecord& record : records)
        reply.receipts.push_back({record.id, zeroRevision, zeroRevision, TodoState::discarded});
    encode(reply, limit);
}

}  // namespace corvane::todos::TodoWire
