// The Mac list the phone sends the watch, as JSON.
#include <gtest/gtest.h>

#include "corvane/todos/watch_todo_records.hpp"

namespace corvane::todos {
namespace {

// Compares whole JSON strings, so reordering, renaming or adding a written member breaks this test
// even if decoding still works.
TEST(WatchTodoRecordsTest, MacsAreWrittenInOrderAndReadWithOptionalSessions) {
    WatchTodoHost mac{"pin", "Studio", true, false, std::nullopt};
    // With `sessions` unset the key is left out entirely, not written as null.
    EXPECT_EQ(json::encode(mac), R"({"pin":"pin","name":"Studio","ready":true,"savedOnly":false})");
    mac.sessions = std::vector<WatchTodoSession>{{"S-1", "build"}};
    const std::string withSessions = json::encode(mac);
    EXPECT_EQ(withSessions, R"({"pin":"pin","name":"Studio","ready":true,"savedOnly":false,)"
                            R"("sessions":[{"id":"S-1","name":"build"}]})");
    EXPECT_EQ(json::decode<WatchTodoHost>(withSessions), mac);

    // A null `sessions` must read as absent, and the unknown key `other` must not make decoding
    // fail.
    const auto nullSessions = json::tryDecode<WatchTodoHost>(
        R"({"pin":"p","name":"n","ready":false,"savedOnly":true,"sessions":null,"other":1})");
    // Must be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(nullSessions);
    EXPECT_FALSE(nullSessions->sessions);
    // Absent and empty sessions differ.
    WatchTodoHost empty = *nullSessions;
    empty.sessions = std::vector<WatchTodoSession>{};
    EXPECT_NE(empty, *nullSessions);

    // Each text breaks one rule: no `pin`, no `savedOnly`, the number 1 where `ready` needs a
    // boolean, and a session without `name`, which must reject the whole host.
    for (const char* text : {R"({"name":"n","ready":false,"savedOnly":true})",
                             R"({"pin":"p","name":"n","ready":false})",
                             R"({"pin":"p","name":"n","ready":1,"savedOnly":true})",
                             R"({"pin":"p","name":"n","ready":false,"savedOnly":true,)"
                             R"("sessions":[{"id":"S-1"}]})"})
        EXPECT_FALSE(json::tryDecode<WatchTodoHost>(text)) << text;
}

}  // namespace
}  // namespace corvane::todos
