#include "todo/todo_capture.hpp"

#include <exception>

#include "corvane/platform/uuid.hpp"

namespace corvane::host::ui {
namespace {

bool isSpaceOrLineBreak(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The item holds exactly `draft` as its one text.
bool holdsExactly(const todos::TodoItem& item, const std::string& draft) {
    return item.texts.size() == 1 && item.texts.front() == draft;
}

}  // namespace

std::shared_ptr<TodoCapture> TodoCapture::create(asio::any_io_executor main, Command command) {
    return std::shared_ptr<TodoCapture>(new TodoCapture(std::move(main), std::move(command)));
}

TodoCapture::TodoCapture(asio::any_io_executor main, Command command)
    : main_(std::move(main)), command_(std::move(command)), id_(Uuid::random().text()) {}

void TodoCapture::setText(std::string text) {
    text_.setWhenChanged(std::move(text));
}

// The loop finds nothing to object to in an empty draft, so "" and " \n" are both blank, while " a
// " is not.
bool TodoCapture::draftIsBlank() const {
    for (char c : text_.value())
        if (!isSpaceOrLineBreak(c)) return false;
    return true;
}

asio::awaitable<bool> TodoCapture::save(bool asNew) {
    if (saving_.value() || draftIsBlank()) co_return false;
    if (asNew) {
        // After `unavailable` the earlier write may have gone through, so a new id is refused
        // then: it could store the same draft twice.
        if (problem_.value() != Problem::changed) co_return false;
        id_ = Uuid::random().text();
    }
    // setText() can change the draft while the coroutine is suspended, so the save works on a copy
    // that finish() compares with the current text.
    const std::string draft = text_.value();
    auto self = shared_from_this();  // the save runs to its end, window closed or not
    saving_.set(true);
    if (problem_.value()) problem_.set(std::nullopt);
    std::optional<Problem> problem;
    try {
        problem = co_await write(draft);
    } catch (const std::exception&) {
        problem = Problem::unavailable;
    }
    co_return finish(problem, draft);
}

asio::awaitable<std::optional<TodoCapture::Problem>> TodoCapture::write(const std::string& draft) {
    todos::TodoAgentCommand read;
    read.action = todos::TodoAgentAction::read;
    read.id = id_;
    const todos::TodoAgentReply found = co_await command_(read);

    todos::TodoAgentCommand change;
    change.id = id_;
    change.text = draft;
    change.origin = std::string(origin);
    if (found.error == "missing") {
        change.action = todos::TodoAgentAction::create;
    } else if (found.error || !found.item || found.item->id != id_) {
        co_return Problem::unavailable;
    } else {
        const todos::TodoItem& item = *found.item;
        // An earlier save whose reply was lost may already have stored this draft; an exact match
        // then ends the save without a second write.
        if (holdsExactly(item, draft))
            co_return item.state == todos::TodoState::discarded
                ? std::optional<Problem>(Problem::changed)
                : std::nullopt;
        // Written only by this window and never edited elsewhere: the draft replaces it.
        if (item.state != todos::TodoState::open || item.originals.size() != 1 ||
            item.texts != item.originals)
            co_return Problem::changed;
        change.action = todos::TodoAgentAction::update;
        // Ties the update to the revision just read; a "conflict" reply becomes `changed` in
        // judgeWrite().
        change.ifRevision = item.revision;
    }
    const todos::TodoAgentReply written = co_await command_(change);
    co_return judgeWrite(written, draft);
}

std::optional<TodoCapture::Problem> TodoCapture::judgeWrite(const todos::TodoAgentReply& reply,
                                                            const std::string& draft) const {
    if (reply.error == "conflict") return Problem::changed;
    if (reply.error || !reply.item || reply.item->id != id_) return Problem::unavailable;
    if (holdsExactly(*reply.item, draft) && reply.item->state != todos::TodoState::discarded)
        return std::nullopt;
    return Problem::changed;
}

bool TodoCapture::finish(std::optional<Problem> problem, const std::string& draft) {
    // A draft typed on while the save ran is not what was stored: the next save updates it.
    if (!problem && text_.value() != draft) problem = Problem::unavailable;
    if (problem) {
        problem_.setWhenChanged(problem);
        saving_.set(false);
        return false;
    }
    text_.setWhenChanged(std::string());
    id_ = Uuid::random().text();
    saving_.set(false);
    return true;
}

}  // namespace corvane::host::ui
