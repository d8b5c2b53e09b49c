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
            detail::writeReply(call, asBytes(activityAnswer),
                               terminalQueueLimits.replyWriteDeadline);
            return true;
        });
}

void addChannelRoutes(ServerRoutes& routes) {
    routes.streams.try_emplace(terminalStreamMagic, handleTerminalStream);
    routes.streams.try_emplace(presentationStreamMagic, handlePresentationStream);
    routes.streams.try_emplace(recordingStreamMagic, handleRecordingStream);
    routes.streams.try_emplace(todoStreamMagic, handleTodoStream);
    routes.streams.try_emplace(remoteFileStreamMagic, handleRemoteFileStream);
}

}  // namespace corvane::transport
