// What the Add Todo tests share: a real todo store on a list file in a temporary folder with the
// todo agent over it, reached through a command function on which the test can put faults of the
// way to the agent (a lost reply, an odd answer) or hold a command until it says so.
#pragma once

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/todos/agent.hpp"
#include "corvane/todos/store.hpp"
#include "corvane/todos/sync_wire.hpp"
#include "todo/todo_capture.hpp"

namespace corvane::host::ui::todo_test {

// What happens to one command on its way: it reaches the agent, or the way fails before or
// after the agent ran it, or a scripted reply stands in for the agent's.
struct Passage {
    enum class Kind { deliver, failBefore, failAfter, answer } kind = Kind::deliver;
    todos::TodoAgentReply reply{};
};

struct TodoAgentOnListFile {
    explicit TodoAgentOnListFile(const Clock& clock)
        : store(root / "Todos" / "todos.json", "Mac", std::nullopt, clock),
          agent(store, todos::TodoWire::maximumBytes, clock) {}
    ~TodoAgentOnListFile() { std::filesystem::remove_all(root); }

    TodoCapture::Command command() {
        return [this](todos::TodoAgentCommand command) { return carry(this, command); };
    }
    std::vector<std::vector<std::string>> storedTexts() const {
        std::vector<std::vector<std::string>> out;
        for (const todos::TodoRecord& record : store.currentRecords())
            out.push_back(todos::TodoItem::of(record).texts);
        return out;
    }
    todos::TodoAgentReply run(todos::TodoAgentCommand command) { return agent.handle(command); }

    std::filesystem::path root = [] {
        char name[] = "/tmp/corvane-todo-capture-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        return std::filesystem::path(name);
    }();
    todos::TodoStore store;
    todos::TodoAgent agent;
    std::deque<Passage> passages;  // consumed in order; deliver once empty
    std::vector<todos::TodoAgentAction> sent;
    std::optional<Gate<bool>> hold;  // while set, commands wait for it

  private:
    static asio::awaitable<todos::TodoAgentReply> carry(TodoAgentOnListFile* self,
                                                        todos::TodoAgentCommand command) {
        self->sent.push_back(command.action);
        if (self->hold) co_await awaitGate(*self->hold);
        Passage passage;
        if (!self->passages.empty()) {
            passage = self->passages.front();
            self->passages.pop_front();
        }
        if (passage.kind == Passage::Kind::failBefore) throw std::runtime_error("unreachable");
        if (passage.kind == Passage::Kind::answer) co_return passage.reply;
        todos::TodoAgentReply reply = self->agent.handle(command);
        if (passage.kind == Passage::Kind::failAfter) throw std::runtime_error("reply lost");
        co_return reply;
    }
};

// A command to the agent as another device sends it.
inline todos::TodoAgentCommand phoneCommand(todos::TodoAgentAction action, std::string id,
                                            std::optional<std::string> text = std::nullopt,
                                            std::optional<std::string> ifRevision = std::nullopt) {
    todos::TodoAgentCommand command;
    command.action = action;
    command.id = std::move(id);
    command.text = std::move(text);
    command.ifRevision = std::move(ifRevision);
    command.origin = "iPhone";
    return command;
}

}  // namespace corvane::host::ui::todo_test
