// The service's todo list: one store on the list file, the sync endpoint that answers the phones
// and the agent that answers the control socket's todo commands, kept for the service's whole
// life (a new endpoint would renew the generation and end every waiting watch) on a thread of
// their own, so that a save of the list never holds up a terminal.
//
// A list file that cannot be read is left untouched and logged once; every todo request is then
// answered "unavailable" and the rest of the service runs on.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/todos/sync_wire.hpp"

namespace corvane::service {

inline constexpr std::string_view todosFolderName = "Todos";
inline constexpr std::string_view todoListFileName = "todos.json";
// The origin of the versions the service itself writes.
inline constexpr std::string_view todoServiceOrigin = "Mac";

// dataFolder()/"Todos"/"todos.json" for the identity at dataFolder()/"host-identity.json".
std::filesystem::path todoListPathBeside(const std::filesystem::path& identityPath);

class TodoService {
  public:
    // Opens the list at `file` on the service's todo thread; `clock` gives capture times.
    explicit TodoService(std::filesystem::path file, const Clock& clock = systemClock());
    // Stops (see stop).
    ~TodoService();
    TodoService(const TodoService&) = delete;
    TodoService& operator=(const TodoService&) = delete;

    // Whether the list file was read and the list is served.
    bool available() const noexcept;
    // How many phones' watches wait for a change of the list.
    std::size_t waitingWatches();

    // The sync commands of one host's todo channel: each runs on the todo thread and is
    // answered as a reply, a failure as a reply with its error (a command that does not decode:
    // invalidRequest; a store or file failure, or no list: unavailable). Cancelling the caller
    // cancels the command (a waiting watch ends) and throws operation_aborted.
    class SyncChannel {
      public:
        virtual ~SyncChannel() = default;
        virtual asio::awaitable<todos::TodoSyncReply> answer(json::RawValue command) = 0;
        // Cancels the commands still running and waits for them to end; later ones answer
        // "unavailable". Safe to call twice.
        virtual void close() = 0;
    };
    // A channel for a host that starts; the host closes it as it stops.
    std::shared_ptr<SyncChannel> openSyncChannel();

    // Answers one agent command's JSON with the reply's JSON, waiting for the todo thread; a
    // refusal throws ControlRefusal with its sentence.
    std::string agentCommand(std::string_view commandJson);

    // Closes every sync channel, then lets endpoint, agent and store go on the todo thread and
    // ends it. Later requests answer "unavailable". Safe to call twice.
    void stop();

    struct Running;

  private:
    std::shared_ptr<Running> running_;
};

}  // namespace corvane::service
