// The command interface through which coding agents and the host app's Add Todo window read and
// change the todo list: one TodoAgentCommand in, one TodoAgentReply out, over a TodoStore.
//
// Refusals that change nothing and that the caller can act on come back in the reply's `error`
// ("generationChanged", "conflict", "missing"); a malformed or oversized command is thrown as a
// TodoSyncError (invalidRequest, tooLarge), the store's refusals as TodoError, and its save's
// failures as they are. List pages hold the longest run of todos whose whole reply fits
// `maximumBytes`, against the generation of the agent's own sync endpoint, which follows every
// change of the store, whoever made it.
//
// Runs on the store's executor (the main actor) and never suspends, so no other change comes
// between a check and the write that follows it.
#pragma once

#include <cstddef>

#include "corvane/platform/clock.hpp"
#include "corvane/todos/agent_records.hpp"
#include "corvane/todos/store.hpp"
#include "corvane/todos/sync_endpoint.hpp"

namespace corvane::todos {

// The origin of agents' changes when a command names none.
inline constexpr std::string_view agentOrigin = "MCP";

class TodoAgent {
  public:
    // `clock` gives the capture time of created todos.
    TodoAgent(TodoStore& store, std::size_t maximumBytes, const Clock& clock = systemClock());
    TodoAgent(const TodoAgent&) = delete;
    TodoAgent& operator=(const TodoAgent&) = delete;

    TodoAgentReply handle(const TodoAgentCommand& command);

    const std::string& generation() const noexcept { return endpoint_.generation(); }

  private:
    TodoAgentReply listPage(const TodoAgentCommand& command, TodoAgentReply reply) const;
    // The field changes a create or update asks for; TodoSyncError(invalidRequest) for a due
    // time that is no internet date-time or a clear list naming a field it may not or twice.
    static TodoChanges changes(const TodoAgentCommand& command);

    TodoStore& store_;
    TodoSyncEndpoint endpoint_;
    std::size_t maximumBytes_;
    const Clock& clock_;
};

}  // namespace corvane::todos
