// The records of the agents' and the host app's todo commands, which reach the todo list through
// the service's control socket: one command as JSON text, one reply. They are written with
// TodoWire::encode (sorted keys) and read back as plain records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/todos/record.hpp"

namespace corvane::todos {

enum class TodoAgentAction { list, read, create, update, complete };
constexpr auto jsonEnumValues(TodoAgentAction) {
    using A = TodoAgentAction;
    return std::array{std::pair{A::list, std::string_view("list")},
                      std::pair{A::read, std::string_view("read")},
                      std::pair{A::create, std::string_view("create")},
                      std::pair{A::update, std::string_view("update")},
                      std::pair{A::complete, std::string_view("complete")}};
}

// One todo command.
struct TodoAgentCommand {
    TodoAgentAction action = TodoAgentAction::list;
    std::optional<std::string> id{};
    std::optional<std::string> ifRevision{};
    std::optional<std::string> text{};
    std::optional<TodoState> state{};
    std::optional<std::int64_t> priority{};
    std::optional<std::int64_t> minutes{};
    std::optional<std::string> due{};
    std::optional<TodoContext> context{};
    std::optional<std::vector<TodoField>> clear{};
    std::optional<std::string> generation{};
    std::optional<std::string> after{};
    std::optional<std::string> origin{};

    bool operator==(const TodoAgentCommand&) const = default;
    static constexpr auto jsonFields() {
        using S = TodoAgentCommand;
        return std::tuple{
            json::field("action", &S::action),         json::field("id", &S::id),
            json::field("ifRevision", &S::ifRevision), json::field("text", &S::text),
            json::field("state", &S::state),           json::field("priority", &S::priority),
            json::field("minutes", &S::minutes),       json::field("due", &S::due),
            json::field("context", &S::context),       json::field("clear", &S::clear),
            json::field("generation", &S::generation), json::field("after", &S::after),
            json::field("origin", &S::origin)};
    }
};

// The agent-facing view of one todo: its current values flattened, times as UTC texts with
// milliseconds ("2026-01-05T14:03:27.512Z").
struct TodoItem {
    // The view of `record`; json::EncodeError when its revision cannot be computed.
    static TodoItem of(const TodoRecord& record);

    std::string id;
    std::string createdAt;
    std::string revision;
    std::vector<std::string> texts;
    std::vector<std::string> originals;
    TodoState state = TodoState::open;
    std::int64_t priority = 1;
    std::optional<std::int64_t> minutes;
    std::optional<std::string> due;
    std::optional<TodoContext> context;
    std::vector<std::string> origins;

    bool operator==(const TodoItem&) const = default;
    static constexpr auto jsonFields() {
        using S = TodoItem;
        return std::tuple{json::field("id", &S::id),
                          json::field("createdAt", &S::createdAt),
                          json::field("revision", &S::revision),
                          json::field("texts", &S::texts),
                          json::field("originals", &S::originals),
                          json::field("state", &S::state),
                          json::field("priority", &S::priority),
                          json::field("minutes", &S::minutes),
                          json::field("due", &S::due),
                          json::field("context", &S::context),
                          json::field("origins", &S::origins)};
    }
};

// The reply to one todo command.
struct TodoAgentReply {
    std::optional<std::string> error;
    std::string generation;
    std::vector<TodoItem> items;
    std::optional<TodoItem> item;
    std::optional<std::string> next;

    bool operator==(const TodoAgentReply&) const = default;
    static constexpr auto jsonFields() {
        using S = TodoAgentReply;
        return std::tuple{json::field("error", &S::error),
                          json::field("generation", &S::generation),
                          json::field("items", &S::items), json::field("item", &S::item),
                          json::field("next", &S::next)};
    }
};

}  // namespace corvane::todos
