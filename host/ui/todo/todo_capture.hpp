// The model behind the Add Todo window: the draft, a saving flag, why the last save failed, and
// the id the draft is written under. A save reads that id first and then creates the todo or
// updates it under a revision guard, and confirms only a reply that shows the todo holding
// exactly the draft, so that a retry after a lost reply never writes twice.
//
// Used on the main executor; the command function does its waiting off it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/platform/published.hpp"
#include "corvane/todos/agent_records.hpp"

namespace corvane::host::ui {

class TodoCapture : public std::enable_shared_from_this<TodoCapture> {
  public:
    enum class Problem {
        unavailable,  // not confirmed: a retry is safe
        changed,      // changed or discarded elsewhere: can be saved as a new todo
    };
    // Sends one command to the todo agent and answers its reply; throws on any failure.
    using Command =
        std::function<asio::awaitable<todos::TodoAgentReply>(todos::TodoAgentCommand command)>;

    static constexpr std::string_view origin = "Mac";

    static std::shared_ptr<TodoCapture> create(asio::any_io_executor main, Command command);

    Published<std::string>& text() noexcept { return text_; }
    Published<bool>& saving() noexcept { return saving_; }
    Published<std::optional<Problem>>& problem() noexcept { return problem_; }
    const std::string& id() const noexcept { return id_; }
    // Writes the draft, only when it differs.
    void setText(std::string text);
    // Whether the draft is empty once white space and line breaks are trimmed from its ends.
    bool draftIsBlank() const;

    // True when the draft was saved and the model reset for the next todo; false when nothing
    // was done or the save failed (`problem` says why). Never throws.
    asio::awaitable<bool> save(bool asNew);

  private:
    TodoCapture(asio::any_io_executor main, Command command);
    asio::awaitable<std::optional<Problem>> write(const std::string& draft);
    std::optional<Problem> judgeWrite(const todos::TodoAgentReply& reply,
                                      const std::string& draft) const;
    bool finish(std::optional<Problem> problem, const std::string& draft);

    asio::any_io_executor main_;
    Command command_;
    Published<std::string> text_;
    Published<bool> saving_{false};
    Published<std::optional<Problem>> problem_;
    std::string id_;
};

}  // namespace corvane::host::ui
