// The terminal request channel ("CVT1"): one terminal command in, the host app's one reply out.
// "follow" turns the stream into a follow stream and "activity" is answered here.
#include "channel_relay.hpp"
#include "corvane/transport/delivery_activity.hpp"
#include "corvane/transport/remote_files.hpp"

namespace corvane::transport {

namespace detail {
void runTerminalFollow(StreamCall& call, const std::string& clientID, TerminalCommand command,
                       InFlightSlot& slot);
}  // namespace detail

namespace {

std::optional<TerminalCommand> decodeTerminalCommand(ByteView bytes) {
    std::optional<TerminalCommand> command = json::tryDecode<TerminalCommand>(asText(bytes));
    if (command && !validTerminalCommand(*command)) {
        command->wipeData();
        return std::nullopt;
    }
    return command;
}

}  // namespace

void handleTerminalStream(StreamCall& call) {
    detail::relayRequest(
        call, call.server.channels().terminalRequests, decodeTerminalCommand,
        [&](const std::string& clientID, TerminalCommand& command, InFlightSlot& slot) {
            if (command.action == "follow") {
                detail::runTerminalFollow(call, clientID, std::move(command), slot);
                return true;
            }
            if (command.action != "activity") return false;
            noteActivityInterest(call.server, clientID, command.id);
            detail::writeLastReply(call, asBytes(activityAnswer),
                                   terminalQueueLimits.replyWriteDeadline);
            return true;
        });
}

std::optional<StreamHandOver> offerTerminalCommand(const PromptStreamCall& call) {
    // A follow and "activity" are the handler's, as its divert takes them.
    return detail::offerRequest(call, call.server.channels().terminalRequests,
                                decodeTerminalCommand, [](const TerminalCommand& command) {
                                    return command.action != "follow" &&
                                           command.action != "activity";
                                });
}

void addChannelRoutes(ServerRoutes& routes) {
    const auto add = [&](const Magic& magic, StreamHandler handler, PromptStreamHandler prompt) {
        // A channel served by another handler has no prompt handler of this one's.
        if (routes.streams.try_emplace(magic, std::move(handler)).second)
            routes.promptStreams.try_emplace(magic, std::move(prompt));
    };
    add(terminalStreamMagic, handleTerminalStream, offerTerminalCommand);
    add(presentationStreamMagic, handlePresentationStream, offerPresentationCommand);
    add(recordingStreamMagic, handleRecordingStream, offerRecordingCommand);
    add(todoStreamMagic, handleTodoStream, offerTodoCommand);
    add(remoteFileStreamMagic, handleRemoteFileStream, offerRemoteFileCommand);
}

}  // namespace corvane::transport
