// The todo command and reply records of the control socket, through the todo wire.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "corvane/todos/agent_records.hpp"
#include "corvane/todos/sync_wire.hpp"

namespace corvane::todos {
namespace {

// Compares the exact text, so a change in key order, slash escaping or the omission of absent
// members fails. The context has only a project, and its two empty members must not appear as
// nulls.
TEST(TodoAgentRecords, ACommandIsWrittenWithSortedKeysAndItsAbsentMembersLeftOut) {
    TodoAgentCommand command;
    command.action = TodoAgentAction::update;
    command.id = "todo-1";
    command.ifRevision = "r1";
    command.priority = -2;
    command.context = TodoContext{"Corvane", std::nullopt, std::nullopt};
    command.clear = std::vector<TodoField>{TodoField::due, TodoField::minutes};
    command.origin = "agent/codex";
    const std::string sorted = TodoWire::encode(command, TodoWire::maximumBytes);
    EXPECT_EQ(sorted,
              R"({"action":"update","clear":["due","minutes"],"context":{"project":"Corvane"},)"
              R"("id":"todo-1","ifRevision":"r1","origin":"agent\/codex","priority":-2})");
    EXPECT_EQ(json::decode<TodoAgentCommand>(sorted), command);
    // Declaration order when written plainly.
    EXPECT_TRUE(json::encode(command).starts_with(R"({"action":"update","id":"todo-1",)"));

    // The limit is inclusive.
    EXPECT_EQ(TodoWire::encode(command, sorted.size()), sorted);
    // One byte less than the exact length has to throw. ADD_FAILURE catches an encode that returns
    // normally, which the handler alone would let pass.
    try {
        TodoWire::encode(command, sorted.size() - 1);
        ADD_FAILURE() << "encoded above its limit";
    } catch (const TodoSyncError& error) {
        EXPECT_EQ(error.failure(), TodoSyncFailure::tooLarge);
    }

    // The doubled braces are fmt's escape for the literal braces of the JSON object.
    for (const char* action : {"list", "read", "create", "update", "complete"})
        EXPECT_TRUE(json::tryDecode<TodoAgentCommand>(fmt::format(R"({{"action":"{}"}})", action)))
            << action;
    // In turn an unknown action, a missing action and a number that is not whole, which must not
    // be rounded to 1 or 2.
    for (const char* text :
         {R"({"action":"delete"})", R"({"id":"todo-1"})", R"({"action":"read","minutes":1.5})"})
        EXPECT_FALSE(json::tryDecode<TodoAgentCommand>(text)) << text;
}

// Covers both directions of strictness: unknown keys such as extra are ignored and optional ones
// such as due may be absent, while a missing required key rejects the whole reply.
TEST(TodoAgentRecords, AReplyNeedsItsRequiredKeysAndItsItemsTheirs) {
    const std::string item =
        R"({"id":"t","createdAt":"1.5","revision":"r","texts":["Buy milk"],"originals":[],)"
        R"("state":"open","origins":["phone"],"minutes":15,"priority":2})";
    const auto reply =
        json::tryDecode<TodoAgentReply>(R"({"generation":"g","items":[)" + item + R"(],"item":)" +
                                        item + R"(,"next":"t","extra":1})");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->items.size(), 1u);
    EXPECT_EQ(reply->items[0].texts, std::vector<std::string>{"Buy milk"});
    EXPECT_EQ(reply->items[0].minutes, 15);
    EXPECT_EQ(reply->items[0].priority, 2);
    // The same item text was placed in both positions, so the single item and the listed one must
    // decode to equal values.
    EXPECT_EQ(reply->item, reply->items[0]);
    EXPECT_EQ(json::decode<TodoAgentReply>(json::encode(*reply)), *reply);

    // Starting from the smallest valid shape, these leave out or spoil one thing after another,
    // down to the members of a nested item.
    const std::string failing[] = {
        R"({"items":[]})",                             // no generation
        R"({"generation":"g"})",                       // no items
        R"({"generation":"g","items":null})",          // null items
        R"({"generation":"g","items":[{"id":"t"}]})",  // an item without its members
        R"({"generation":"g","items":[{"id":"t","createdAt":"c","revision":"r","texts":[],)"
        R"("originals":[],"state":"open","origins":[]}]})",  // an item without its priority
        R"({"error":5,"generation":"g","items":[]})",        // an error that is not text
    };
    for (const std::string& text : failing)
        EXPECT_FALSE(json::tryDecode<TodoAgentReply>(text)) << text;
    // A reply that carries an error still needs its generation and items, here an empty array.
    const auto refused =
        json::tryDecode<TodoAgentReply>(R"({"error":"listChanged","generation":"g","items":[]})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, "listChanged");
}

}  // namespace
}  // namespace corvane::todos
