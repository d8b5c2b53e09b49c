#include "app/todo_command.hpp"

#include "corvane/todos/sync_wire.hpp"

namespace corvane::host::ui {
namespace {

asio::awaitable<todos::TodoAgentReply> sendTodoCommand(std::shared_ptr<CorvaneServiceClient> client,
                                                       todos::TodoAgentCommand command) {
    // The encoder writes UTF-8 only, so the text needs no repair on its way out.
    std::string text = todos::TodoWire::encode(command, todos::TodoWire::maximumBytes);
    const std::string reply = co_await client->todo(std::move(text));
    co_return decodeServiceReply<todos::TodoAgentReply>(reply);
}

}  // namespace

TodoCapture::Command serviceTodoCommand(std::shared_ptr<CorvaneServiceClient> client) {
    return [client = std::move(client)](todos::TodoAgentCommand command) {
        return sendTodoCommand(client, std::move(command));
    };
}

}  // namespace corvane::host::ui
