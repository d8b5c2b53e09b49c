// The Add Todo window's way to the background service: each todo command is encoded (at most
// TodoWire::maximumBytes, refused before any connection otherwise) and sent as one `todoCommand:`
// request on a connection of its own, within the request's 10 s; nothing is cached or retried.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "corvane/host/service_client.hpp"
#include "corvane/todos/agent_records.hpp"

namespace corvane::host::ui {

using TodoCommandFunction =
    std::function<asio::awaitable<todos::TodoAgentReply>(todos::TodoAgentCommand)>;

// Throws todos::TodoSyncError (too large) or CorvaneServiceClientError.
TodoCommandFunction serviceTodoCommand(std::shared_ptr<CorvaneServiceClient> client);

}  // namespace corvane::host::ui
