// The Add Todo window's way to the background service: each todo command is encoded (at most
// TodoWire::maximumBytes, refused before any connection otherwise) and sent as one `todoCommand:`
// request on a connection of its own, within the request's 10 s; nothing is cached or retried.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "corvane/host/service_client.hpp"
#include "todo/todo_capture.hpp"

namespace corvane::host::ui {

// Throws todos::TodoSyncError (too large) or CorvaneServiceClientError.
TodoCapture::Command serviceTodoCommand(std::shared_ptr<CorvaneServiceClient> client);

}  // namespace corvane::host::ui
