// Pages and batches measured item by item end where encoding each whole candidate would: agent
// list pages, "records" batches and merge batches, on random lists and random limits.
#include <random>

#include "../src/page_length.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/todos/agent.hpp"
#include "todo_test_support.hpp"

namespace corvane::todos {
namespace {

using test_support::captureTime;

// Records of random wording and sizes, in id order, on a store in memory.
struct RandomList {
    std::optional<Bytes> bytes;
    TodoStore store{"Mac", std::nullopt, [this] { return bytes; },
                    [this](ByteView written) { bytes = Bytes(written.begin(), written.end()); }};

    explicit RandomList(std::mt19937& random) {
        std::uniform_int_distribution<int> length(1, 400);
        for (int i = 0; i < 12; ++i) {
            const std::string id = Uuid::random().text();
            store.capture(
                std::string(static_cast<std::size_t>(length(random)), 'a' + i % 26) + "/\"é", id,
                captureTime);
            if (i % 3 == 0) store.edit(id, {{TodoField::priority, TodoValue::number(2)}});
        }
    }
};

TEST(TodoPageLengthTest, MeasuredBoundariesEqualTheLiteralRule) {
    std::mt19937 random(20260301);
    for (int round = 0; round < 40; ++round) {
        RandomList list(random);
        const std::vector<TodoRecord>& records = list.store.currentRecords();
        std::uniform_int_distribution<std::size_t> limits(300, 6000);
        const std::size_t limit = limits(random);
        SCOPED_TRACE(limit);

        // Agent pages: the literal page encodes every candidate reply.
        TodoAgent agent(list.store, limit);
        TodoAgentReply literal;
        literal.generation = agent.generation();
        for (std::size_t i = 0; i < records.size(); ++i) {
            TodoAgentReply candidate = literal;
            candidate.items.push_back(TodoItem::of(records[i]));
            candidate.next = i + 1 < records.size() ? std::optional(records[i].id) : std::nullopt;
            if (json::encode(candidate, canonicalJson).size() > limit) break;
            literal = std::move(candidate);
        }
        if (literal.items.empty()) {
            EXPECT_THROW(agent.handle({.action = TodoAgentAction::list}), TodoSyncError);
        } else {
            EXPECT_EQ(agent.handle({.action = TodoAgentAction::list}), literal);
        }

        // "records" batches: the literal batch encodes the command with each further id.
        std::vector<std::string> ids;
        for (const TodoRecord& record : records)
            ids.push_back(record.id);
        const std::string generation = Uuid::random().text();
        const std::size_t idLimit = limit / 8 + 60;
        for (std::size_t from : {std::size_t{0}, std::size_t{5}}) {
            std::size_t fits = 0;
            TodoSyncCommand command;
            command.action = TodoSyncAction::records;
            command.generation = generation;
            command.expectedListID = list.store.listID();
            command.ids = std::vector<std::string>{};
            for (std::size_t i = from; i < ids.size(); ++i) {
                command.ids->push_back(ids[i]);
                if (json::encode(command, canonicalJson).size() > idLimit) break;
                ++fits;
            }
            EXPECT_EQ(recordsBatchSize(ids, from, generation, list.store.listID(), idLimit), fits);
        }

        // Merge batches: the literal batch runs the wire's whole check with each further record.
        std::vector<TodoRecord> batch;
        MergeBatchLength length(limit);
        std::size_t measured = 0;
        while (measured < records.size() && length.tryAdd(records[measured]))
            ++measured;
        std::size_t fits = 0;
        for (const TodoRecord& record : records) {
            batch.push_back(record);
            try {
                TodoWire::checkMerge(batch, limit);
            } catch (const TodoSyncError&) {
                break;
            }
            ++fits;
        }
        EXPECT_EQ(measured, fits);
    }
}

}  // namespace
}  // namespace corvane::todos
