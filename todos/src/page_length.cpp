/*
 * Works out how many ids or records fit in one message by measuring each item once instead of
 * encoding the growing message again. Both counts start from the encoded length of a message with
 * an empty list, then add item lengths through PageLength. An item that would pass the limit is
 * not counted, and a total equal to the limit still fits.
 */
#include "page_length.hpp"

#include "corvane/platform/uuid.hpp"

namespace corvane::todos {

std::size_t recordsBatchSize(const std::vector<std::string>& ids, std::size_t from,
                             const std::string& generation,
                             const std::optional<std::string>& listID, std::size_t limit) {
    TodoSyncCommand empty;
    empty.action = TodoSyncAction::records;
    empty.generation = generation;
    empty.expectedListID = listID;
    // An empty list is set so that the base length already holds the member's name and brackets.
    empty.ids = std::vector<std::string>{};
    PageLength length(json::encode(empty, canonicalJson).size());
    std::size_t count = 0;
    for (std::size_t i = from; i < ids.size(); ++i, ++count) {
        const std::size_t idLength = json::encode(ids[i], canonicalJson).size();
        if (length.withItem(idLength, nullptr) > limit) break;
        length.add(idLength);
    }
    // 0 means that the first id alone is too long or that `from` is at or past the end.
    return count;
}

namespace {

// The encoded lengths of the two messages of TodoWire::checkMerge without records.
std::size_t emptyMergeCommandLength() {
    TodoSyncCommand command;
    command.action = TodoSyncAction::merge;
    command.records = std::vector<TodoRecord>{};
    // Only the length of this id matters, and the text of every UUID is equally long.
    command.expectedListID = Uuid::random().text();
    return json::encode(command, canonicalJson).size();
}

std::size_t emptyMergeReplyLength() {
    return json::encode(
               TodoSyncReply::make(std::nullopt, Uuid::random().text(), Uuid::random().text()),
               canonicalJson)
        .size();
}

}  // namespace

MergeBatchLength::MergeBatchLength(std::size_t limit)
    : limit_(limit), command_(emptyMergeCommandLength()), reply_(emptyMergeReplyLength()) {}

bool MergeBatchLength::tryAdd(const TodoRecord& record) {
    // As long as a real revision, which is a SHA-256 in hex.
    static const std::string zeroRevision(64, '0');
    std::size_t recordLength = 0;
    std::size_t receiptLength = 0;
    try {
        recordLength = json::encode(record, canonicalJson).size();
        receiptLength = json::encode(TodoSavedReceipt{record.id, zeroRevision, zeroRevision,
                                                      TodoState::discarded},
                                     canonicalJson)
                            .size();
    } catch (const json::EncodeError&) {
        return false;
    }
    // Both messages are tested before either length grows, so a refused record leaves the two
    // counts equal.
    if (command_.withItem(recordLength, nullptr) > limit_ ||
        reply_.withItem(receiptLength, nullptr) > limit_)
        return false;
    command_.add(recordLength);
    reply_.add(receiptLength);
    return true;
}

}  // namespace corvane::todos
