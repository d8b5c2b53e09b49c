#include "corvane/service/todo_service.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/service/disk_full.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/service/service_runtime.hpp"
#include "corvane/todos/agent.hpp"
#include "corvane/todos/sync_endpoint.hpp"

namespace corvane::service {

namespace {

const log::Logger todoLogger("net.halberk.corvane", "todos");

using todos::TodoError;
using todos::TodoSyncError;
using todos::TodoSyncFailure;
using todos::TodoSyncReply;

TodoSyncReply unavailableReply() {
    return TodoSyncReply::make(TodoSyncFailure::unavailable, "", "");
}

// The last three failures have no sentence of their own and fall through to the general "not
// saved" one. With no default label, compilers can warn when a new enumerator is left out.
std::string_view sentenceOf(TodoSyncFailure failure) {
    switch (failure) {
        case TodoSyncFailure::invalidRequest:
            return todoInvalidSentence;
        case TodoSyncFailure::tooLarge:
            return todoTooLargeSentence;
        case TodoSyncFailure::listChanged:
            return todoListChangedSentence;
        case TodoSyncFailure::unavailable:
            return todoUnavailableSentence;
        case TodoSyncFailure::generationChanged:
        case TodoSyncFailure::invalidReply:
        case TodoSyncFailure::busy:
            break;
    }
    return todoNotSavedSentence;
}

std::string_view sentenceOf(TodoError::Kind kind) {
    switch (kind) {
        case TodoError::Kind::emptyText:
            return todoEmptyTextSentence;
        case TodoError::Kind::missing:
            return todoMissingSentence;
        case TodoError::Kind::discarded:
            return todoDiscardedSentence;
        case TodoError::Kind::invalidRecord:
            return todoInvalidRecordSentence;
        case TodoError::Kind::invalidChange:
            return todoInvalidChangeSentence;
        case TodoError::Kind::counterExhausted:
            return todoCounterSentence;
        case TodoError::Kind::changed:
            return todoChangedSentence;
    }
    return todoNotSavedSentence;
}

}  // namespace

std::filesystem::path todoListPathBeside(const std::filesystem::path& identityPath) {
    return identityPath.parent_path() / todosFolderName / todoListFileName;
}

// The todo thread and what lives on it. The store, endpoint and agent are touched on that thread
// only; the channels' bookkeeping is guarded by `mutex`.
struct TodoService::Running : std::enable_shared_from_this<Running> {
    asio::io_context context{1};
    // Must be constructed before the thread: without outstanding work, run() would return at once
    // and nothing posted later would be executed.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};

    std::unique_ptr<todos::TodoStore> store;
    std::unique_ptr<todos::TodoSyncEndpoint> endpoint;
    std::unique_ptr<todos::TodoAgent> agent;
    std::atomic<bool> available = false;

    std::mutex mutex;  // guards the fields below
    bool stopped = false;
    // Weak, so that this list does not keep a channel alive once its host has dropped it.
    std::vector<std::weak_ptr<SyncChannel>> channels;

    asio::any_io_executor executor() { return context.get_executor(); }

    // Runs on the todo thread.
    asio::awaitable<TodoSyncReply> answer(std::string command) {
        // Null when the list could not be opened, or once closeList has run.
        if (!endpoint) co_return unavailableReply();
        co_return co_await todos::answerTodoCommand(*endpoint, command);
    }
};

namespace {

// One host's todo channel: its running commands, each a task on the todo thread.
class Channel final : public TodoService::SyncChannel {
  public:
    explicit Channel(std::shared_ptr<TodoService::Running> running)
        : running_(std::move(running)) {}

    asio::awaitable<TodoSyncReply> answer(json::RawValue command) override {
        std::optional<Task<TodoSyncReply>> task;
        std::uint64_t key = 0;
        {
            // The closed check, the spawn and the entry in tasks_ happen under one lock. So
            // close() either finds this task in the map or has already set closed_, and no command
            // can start unnoticed after it.
            std::lock_guard lock(mutex_);
            if (closed_) co_return unavailableReply();
            key = nextKey_++;
            task = Task<TodoSyncReply>::spawn(running_->executor(),
                                              running_->answer(std::move(command.text)));
            tasks_.emplace(key, *task);
        }
        // Drops the map entry however this coroutine ends, by a reply or by an exception.
        struct Forget {
            Channel& channel;
            std::uint64_t key;
            ~Forget() {
                std::lock_guard lock(channel.mutex_);
                channel.tasks_.erase(key);
            }
        } forget{*this, key};
        // The command is a separate task, so ending this wait does not end it; it has to be
        // cancelled explicitly.
        try {
            co_return co_await task->result();
        } catch (const std::system_error&) {
            task->cancel();  // the caller was cancelled; nothing once the task has ended
            throw;
        }
    }

    void close() override {
        // Handles are copied out so that the lock is released before blocking: answers that finish
        // meanwhile need mutex_ to remove their entries.
        std::vector<Task<TodoSyncReply>> running;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            for (auto& [key, task] : tasks_)
                if (!task.isFinished()) running.push_back(task);
        }
        if (running.empty()) return;  // also once the todo thread has ended
        // All are cancelled before the first is awaited, so they wind down together rather than
        // one after another.
        for (const Task<TodoSyncReply>& task : running)
            task.cancel();
        runBlocking(running_->executor(), awaitEnded(std::move(running)));
    }

  private:
    // Takes the vector by value so that the coroutine frame owns the handles across its
    // suspensions. A task's exception is swallowed, or the first cancelled one would leave the
    // rest unawaited.
    static asio::awaitable<void> awaitEnded(std::vector<Task<TodoSyncReply>> tasks) {
        for (const Task<TodoSyncReply>& task : tasks) {
            try {
                co_await task.result();
            } catch (const std::exception&) {
                // Cancelled or failed: ended either way.
            }
        }
    }

    // Shared ownership: a host may keep its channel after the service is gone, and close() still
    // uses the executor.
    std::shared_ptr<TodoService::Running> running_;
    std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t nextKey_ = 0;
    std::map<std::uint64_t, Task<TodoSyncReply>> tasks_;
};

// Opens the store, endpoint and agent on the todo thread.
asio::awaitable<void> openList(TodoService::Running& running, std::filesystem::path file,
                               const Clock& clock) {
    try {
        running.store = std::make_unique<todos::TodoStore>(file, std::string(todoServiceOrigin),
                                                           std::nullopt, clock);
    } catch (const std::exception& error) {
        // The file stays as it is: nothing here writes it.
        todoLogger.error("the todo list {} cannot be read, todos are not served: {}", file.string(),
                         error.what());
        // Store, endpoint and agent stay null and available stays false, which is what later
        // commands check; the constructor does not throw for an unreadable list.
        co_return;
    }
    running.endpoint = std::make_unique<todos::TodoSyncEndpoint>(*running.store);
    running.agent =
        std::make_unique<todos::TodoAgent>(*running.store, todos::TodoWire::maximumBytes, clock);
    running.available = true;
}

asio::awaitable<void> closeList(TodoService::Running& running) {
    running.available = false;
    running.agent.reset();
    running.endpoint.reset();
    running.store.reset();
    co_return;
}

asio::awaitable<std::size_t> waiterCount(TodoService::Running& running) {
    co_return running.endpoint ? running.endpoint->waiterCount() : 0;
}

asio::awaitable<std::string> runAgentCommand(TodoService::Running& running, std::string command) {
    if (!running.agent) throw ControlRefusal(todoUnavailableSentence);
    try {
        const auto decoded = todos::TodoWire::decode<todos::TodoAgentCommand>(command);
        // Encoding is inside the try as well, so a failure there also reaches the caller as a
        // ControlRefusal.
        co_return todos::TodoWire::encode(running.agent->handle(decoded),
                                          todos::TodoWire::maximumBytes);
    } catch (const json::DecodeError&) {
        throw ControlRefusal(todoInvalidSentence);
    } catch (const TodoSyncError& error) {
        throw ControlRefusal(sentenceOf(error.failure()));
    } catch (const TodoError& error) {
        throw ControlRefusal(sentenceOf(error.kind()));
    } catch (const std::exception& error) {
        if (const auto full = diskFullRefusal(error, todoListSaved)) throw ControlRefusal(*full);
        todoLogger.error("a todo command failed: {}", error.what());
        throw ControlRefusal(todoNotSavedSentence);
    }
}

}  // namespace

TodoService::TodoService(std::filesystem::path file, const Clock& clock)
    : running_(std::make_shared<Running>()) {
    // Blocks until opening has ended, so available() is settled when the constructor returns and
    // the references passed to the coroutine stay valid while it runs.
    runBlocking(running_->executor(), openList(*running_, std::move(file), clock));
}

TodoService::~TodoService() {
    // The thread must be joined before Running is destroyed, as destroying a joinable std::thread
    // terminates the process. After an explicit stop() this call returns at once.
    stop();
}

bool TodoService::available() const noexcept {
    return running_->available;
}

std::size_t TodoService::waitingWatches() {
    // Held through the blocking call so that stop() cannot end the thread in between; after a
    // stop, work posted to the context would never run.
    std::lock_guard lock(running_->mutex);
    if (running_->stopped) return 0;
    return runBlocking(running_->executor(), waiterCount(*running_));
}

std::shared_ptr<TodoService::SyncChannel> TodoService::openSyncChannel() {
    auto channel = std::make_shared<Channel>(running_);
    std::lock_guard lock(running_->mutex);
    // A channel opened after the stop is closed from the start and answers unavailable. It has no
    // tasks, so close() returns without needing the ended thread. Checking under the mutex means
    // stop() either finds the channel in the list or is noticed here.
    if (running_->stopped) channel->close();
    running_->channels.push_back(channel);
    return channel;
}

std::string TodoService::agentCommand(std::string_view commandJson) {
    std::lock_guard lock(running_->mutex);  // the thread runs while it is held
    if (running_->stopped) throw ControlRefusal(todoUnavailableSentence);
    return runBlocking(running_->executor(), runAgentCommand(*running_, std::string(commandJson)));
}

void TodoService::stop() {
    // Strong references keep the channels alive while they are closed below, after the mutex has
    // been released.
    std::vector<std::shared_ptr<SyncChannel>> channels;
    {
        std::lock_guard lock(running_->mutex);
        if (running_->stopped) return;
        running_->stopped = true;
        for (const std::weak_ptr<SyncChannel>& weak : running_->channels)
            if (std::shared_ptr<SyncChannel> channel = weak.lock()) channels.push_back(channel);
        running_->channels.clear();
    }
    for (const std::shared_ptr<SyncChannel>& channel : channels)
        channel->close();
    // Only after the channels are closed, since their running commands use the endpoint that this
    // destroys.
    runBlocking(running_->executor(), closeList(*running_));
    // Without the guard, run() returns once its remaining work is done, which lets the join
    // finish.
    running_->work.reset();
    running_->thread.join();
}

}  // namespace corvane::service
