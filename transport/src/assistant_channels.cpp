// The presentation ("CVP1"), recording ("CVR1") and todo ("CVD1") request channels. They differ
// only in their command records, checks, switches and limits (request_queue.hpp).
#include "channel_relay.hpp"

namespace corvane::transport {

namespace {

// Decodes the command text as `Command` and runs `check`; none when either fails.
template <class Command, class Check>
auto decodeChecked(Check check) {
    // The closure keeps its own copy of `check`, so it stays usable after decodeChecked has
    // returned. `Command` appears in no parameter and cannot be deduced, so callers have to name
    // it.
    return [check](ByteView bytes) -> std::optional<Command> {
        std::optional<Command> command = json::tryDecode<Command>(asText(bytes));
        // Text that does not decode skips this branch and leaves as the empty optional below. A
        // command that decodes but fails its check already holds the sender's values, so it is
        // wiped before it is dropped.
        if (command && !check(*command)) {
            detail::wipeCommand(*command);
            return std::nullopt;
        }
        return command;
    };
}

// Answers false for whatever command it is given and leaves the slot, which it takes by reference,
// as it found it.
constexpr auto noDivert = [](const std::string&, auto&, InFlightSlot&) { return false; };
constexpr auto everyCommand = [](const auto&) { return true; };

}  // namespace

// The queue, the command type and the check must belong to the same channel, and must match those
// of offerPresentationCommand, so that a command is judged alike on both ways in.
void handlePresentationStream(StreamCall& call) {
    detail::relayRequest(call, call.server.channels().presentationRequests,
                         decodeChecked<PresentationCommand>(validPresentationCommand), noDivert);
}

void handleRecordingStream(StreamCall& call) {
    detail::relayRequest(call, call.server.channels().recordingRequests,
                         decodeChecked<RecordingCommand>(validRecordingCommand), noDivert);
}

void handleTodoStream(StreamCall& call) {
    detail::relayRequest(call, call.server.channels().todoRequests,
                         decodeChecked<TodoCommand>(validTodoCommand), noDivert);
}

// Offers take everyCommand in the place where the stream handlers take noDivert.
std::optional<StreamHandOver> offerPresentationCommand(const PromptStreamCall& call) {
    return detail::offerRequest(call, call.server.channels().presentationRequests,
                                decodeChecked<PresentationCommand>(validPresentationCommand),
                                everyCommand);
}

std::optional<StreamHandOver> offerRecordingCommand(const PromptStreamCall& call) {
    return detail::offerRequest(call, call.server.channels().recordingRequests,
                                decodeChecked<RecordingCommand>(validRecordingCommand),
                                everyCommand);
}

std::optional<StreamHandOver> offerTodoCommand(const PromptStreamCall& call) {
    return detail::offerRequest(call, call.server.channels().todoRequests,
                                decodeChecked<TodoCommand>(validTodoCommand), everyCommand);
}

}  // namespace corvane::transport
