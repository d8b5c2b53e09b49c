// The host's feature channels (terminals, todos, presentations, recordings), the phone's commands
// to them, and the phone's resumption registration.
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport-bridge/sentences.hpp"
#include "encoded_within.hpp"

namespace corvane::transport_bridge {

namespace {

constexpr std::size_t maximumTerminalCommandBytes = 4'194'304;
constexpr std::size_t maximumPresentationCommandBytes = 1'048'576;
constexpr std::size_t maximumRecordingCommandBytes = 393'216;
constexpr std::size_t maximumRemoteFileCommandBytes = 1'048'576;

// The result goes to runClientOperation as its cancellable flag. An action missing from this list
// counts as not cancellable, so a newly added one keeps that treatment until it is named here.
bool isCancellableTerminalAction(terminal::TerminalCommand::Action action) {
    using A = terminal::TerminalCommand::Action;
    return action == A::list || action == A::directories || action == A::read ||
           action == A::receipt || action == A::history;
}

// Runs a receive that waits in the library off the actor and takes its request.
template <class Receive>
auto receiveOffActor(Receive receive) {
    // A receive can sit in the library until a request arrives. Run through onActor it would hold
    // up the other calls queued there, so it goes to the blocking pool instead, at utility
    // priority.
    return TransportController::blocking(QualityOfService::utility, std::move(receive));
}

}  // namespace

// This is no coroutine: it hands back onActor's awaitable, so the flag is captured by value and
// nothing refers to this call's stack once it returns.
asio::awaitable<void> TransportController::setTerminalsAvailable(bool available) {
    return onActor([available] {
        // The decoded response is dropped, but the decoding still matters: it is the step that
        // turns a failure envelope into an exception for the awaiting caller.
        decodeOperation(transportExports().setTerminalsAvailable(cBool(available)));
    });
}

asio::awaitable<void> TransportController::setRecordingsAvailable(bool available) {
    return onActor([available] {
        decodeOperation(transportExports().setRecordingsAvailable(cBool(available)));
    });
}

// The result is one request, moved out of the decoded response. An idle queue also reaches the
// caller as a TransportBridgeError, which FeatureChannelService's loop tells from a real failure
// with isIdleReceive, so callers have to expect exceptions in normal running.
asio::awaitable<RemoteTerminalRequest> TransportController::receiveTerminalRequest() {
    co_return co_await receiveOffActor([] {
        return requireMember(std::move(
            decodeOperation(transportExports().receiveTerminalRequest()).terminalRequest));
    });
}

asio::awaitable<RemoteTodoRequest> TransportController::receiveTodoRequest() {
    co_return co_await receiveOffActor([] {
        return requireMember(
            std::move(decodeOperation(transportExports().receiveTodoRequest()).todoRequest));
    });
}

asio::awaitable<RemotePresentationRequest> TransportController::receivePresentationRequest() {
    co_return co_await receiveOffActor([] {
        return requireMember(std::move(
            decodeOperation(transportExports().receivePresentationRequest()).presentationRequest));
    });
}

asio::awaitable<RemoteRecordingRequest> TransportController::receiveRecordingRequest() {
    co_return co_await receiveOffActor([] {
        return requireMember(std::move(
            decodeOperation(transportExports().receiveRecordingRequest()).recordingRequest));
    });
}

// Shares the receive pattern of the other channels. The request's requestID has to come back
// through completeRemoteFileRequest, since that ID is what ties the reply to the request.
asio::awaitable<RemoteFileRequest> TransportController::receiveRemoteFileRequest() {
    co_return co_await receiveOffActor([] {
        return requireMember(std::move(
            decodeOperation(transportExports().receiveRemoteFileRequest()).remoteFileRequest));
    });
}

asio::awaitable<void> TransportController::completeRemoteFileRequest(std::string requestID,
                                                                     core::RemoteFileReply reply) {
    // Encoding happens in the caller, before anything is queued on the actor. An encoding failure
    // is therefore thrown by the call itself and not by the co_await on its result.
    std::string encoded = json::encode(reply);
    // The closure is mutable because the wipe below writes to its captured string; in a plain
    // lambda the capture would be const.
    return onActor([requestID = std::move(requestID), encoded = std::move(encoded)]() mutable {
        // Declared ahead of the library call so that its destructor runs after the call has read
        // the bytes, including when decodeOperation throws.
        struct Wipe {
            std::string& text;
            ~Wipe() { secureZero(text.data(), text.size()); }
        } wipe{encoded};
        decodeOperation(transportExports().completeRemoteFileRequest(
            requestID.c_str(), cBytes(encoded), cLength(encoded.size())));
    });
}

// Encodes in the caller and sends on the actor, as completeRemoteFileRequest does, but without
// wiping the text. The closure owns both strings, so the pointers given to the library stay valid
// for the whole call.
asio::awaitable<void> TransportController::completeTerminalRequest(std::string requestID,
                                                                   terminal::TerminalReply reply) {
    std::string encoded = json::encode(reply);
    return onActor([requestID = std::move(requestID), encoded = std::move(encoded)] {
        decodeOperation(transportExports().completeTerminalRequest(
            requestID.c_str(), cBytes(encoded), cLength(encoded.size())));
    });
}

asio::awaitable<void> TransportController::completeTodoRequest(std::string requestID,
                                                               todos::TodoSyncReply reply) {
    std::string encoded = todos::TodoWire::encode(reply, todos::TodoWire::maximumBytes);
    return onActor([requestID = std::move(requestID), encoded = std::move(encoded)] {
        decodeOperation(transportExports().completeTodoRequest(requestID.c_str(), cBytes(encoded),
                                                               cLength(encoded.size())));
    });
}

// The reply is already JSON text and is passed on as it stands, with no parsing or size check at
// this point.
asio::awaitable<void> TransportController::completePresentationRequest(std::string requestID,
                                                                       json::RawValue reply) {
    return onActor([requestID = std::move(requestID), reply = std::move(reply)] {
        decodeOperation(transportExports().completePresentationRequest(
            requestID.c_str(), cBytes(reply.text), cLength(reply.text.size())));
    });
}

asio::awaitable<void> TransportController::completeRecordingRequest(std::string requestID,
                                                                    core::RecordingReply reply) {
    std::string encoded = json::encode(reply);
    return onActor([requestID = std::move(requestID), encoded = std::move(encoded)] {
        decodeOperation(transportExports().completeRecordingRequest(
            requestID.c_str(), cBytes(encoded), cLength(encoded.size())));
    });
}

// Sends one command as a registered client operation: encode within the limit, choose whether it
// may be cancelled, then let runClientOperation supply the operation ID and make the call. A
// refusal by the host leaves as an exception, so a reply that is returned has accepted set.
asio::awaitable<terminal::TerminalReply> TransportController::terminalCommand(
    terminal::TerminalCommand command, std::string expectedHostPin, std::stop_token task) {
    std::string encoded = encodedWithin(command, maximumTerminalCommandBytes);
    const bool cancellable = isCancellableTerminalAction(command.action);
    // The pin is copied into the closure, not moved, because it is needed twice more below: by
    // runClientOperation and by the liveness record.
    auto send = [encoded = std::move(encoded), expectedHostPin](const char* operationID) {
        return decodeOperation(transportExports().terminalCommand(
            operationID, cBytes(encoded), cLength(encoded.size()), expectedHostPin.c_str()));
    };
    TransportOperationResponse response =
        co_await runClientOperation(expectedHostPin, cancellable, std::move(send), std::move(task));
    // Recorded before the reply is examined: a host that refuses a command has still answered. If
    // the operation throws, this line is skipped and no success is noted.
    RemoteLiveness::succeeded(expectedHostPin);
    terminal::TerminalReply reply = requireMember(std::move(response.terminalReply));
    // The host's own error text is preferred, and terminalNotAccepted fills in when it sent none.
    // A refusal with the error "busy" thus throws "busy"; one without an error throws the fixed
    // sentence.
    if (!reply.accepted) {
        throw TransportBridgeError::operationFailed(
            reply.error.value_or(std::string(terminalNotAccepted)));
    }
    co_return reply;
}

asio::awaitable<todos::TodoSyncReply> TransportController::todoCommand(
    todos::TodoSyncCommand command, std::string expectedHostPin, std::stop_token task) {
    std::string encoded = todos::TodoWire::encode(command, todos::TodoWire::maximumBytes);
    auto send = [encoded = std::move(encoded), expectedHostPin](const char* operationID) {
        return decodeOperation(transportExports().todoCommand(
            operationID, cBytes(encoded), cLength(encoded.size()), expectedHostPin.c_str()));
    };
    // The pin can be moved here because the closure above took its own copy. Capturing it by move
    // there would leave this argument empty.
    TransportOperationResponse response = co_await runClientOperation(
        std::move(expectedHostPin), true, std::move(send), std::move(task));
    const json::RawValue reply = requireMember(std::move(response.todoReply));
    // A malformed reply becomes invalidResponse, which spares callers from handling the codec's
    // error type. Exceptions other than DecodeError pass through unchanged.
    try {
        co_return todos::TodoWire::decode<todos::TodoSyncReply>(reply.text);
    } catch (const json::DecodeError&) {
        throw TransportBridgeError::invalidResponse();
    }
}

// Runs as a plain blocking call without operation ID or stop token, so a caller has no handle here
// for cancelling it. The reply comes back as raw JSON for the caller to interpret.
asio::awaitable<json::RawValue> TransportController::presentationCommand(
    json::RawValue command, std::string expectedHostPin) {
    std::string encoded = encodedWithin(command, maximumPresentationCommandBytes);
    // Nothing after this closure needs the pin, so it is moved in, unlike in terminalCommand.
    auto send = [encoded = std::move(encoded), expectedHostPin = std::move(expectedHostPin)] {
        return requireMember(std::move(
            decodeOperation(transportExports().presentationCommand(
                                cBytes(encoded), cLength(encoded.size()), expectedHostPin.c_str()))
                .presentationReply));
    };
    co_return co_await blocking(QualityOfService::utility, std::move(send));
}

// Like presentationCommand, with the encoded command wiped after use. The reply is returned as
// received: whether the host accepted is left for the caller to examine, whereas recordingCommand
// throws on a refusal.
asio::awaitable<core::RemoteFileReply> TransportController::remoteFileCommand(
    core::RemoteFileCommand command, std::string expectedHostPin) {
    std::string encoded = encodedWithin(command, maximumRemoteFileCommandBytes);
    auto send = [encoded = std::move(encoded),
                 expectedHostPin = std::move(expectedHostPin)]() mutable {
        // Works on the closure's own string, on the thread that makes the call, so the bytes are
        // zeroed after the library has returned and not while it reads them.
        struct Wipe {
            std::string& text;
            ~Wipe() { secureZero(text.data(), text.size()); }
        } wipe{encoded};
        return requireMember(std::move(
            decodeOperation(transportExports().remoteFileCommand(
                                cBytes(encoded), cLength(encoded.size()), expectedHostPin.c_str()))
                .remoteFileReply));
    };
    co_return co_await blocking(QualityOfService::utility, std::move(send));
}

asio::awaitable<void> TransportController::transferRemoteFile(core::RemoteFileGrant grant,
                                                              std::filesystem::path localPath,
                                                              std::string expectedHostPin,
                                                              std::stop_token task) {
    // The grant's JSON holds the bearer token: it is wiped on every way out and never logged.
    auto encoded = std::make_shared<std::string>(json::encode(grant));
    // Has to follow the encoding above: with the order swapped, the JSON would carry a token of
    // zero bytes.
    secureZero(grant.token.data(), grant.token.size());
    struct Wipe {
        std::shared_ptr<std::string> text;
        ~Wipe() { secureZero(text->data(), text->size()); }
    } wipe{encoded};
    auto transfer = [encoded, path = localPath.native(), expectedHostPin](const char* operationID) {
        decodeOperation(transportExports().transferRemoteFile(
            cBytes(*encoded), cLength(encoded->size()), path.c_str(), expectedHostPin.c_str(),
            operationID));
    };
    // Registers under the same "upload" kind that uploadFile uses. The closure returns nothing, so
    // success is simply the absence of an exception.
    co_await fileUploadOperation("upload", expectedHostPin, std::move(transfer), std::move(task));
}

// Combines presentationCommand's uncancellable call with terminalCommand's treatment of refusals:
// a reply that is not accepted is thrown as operationFailed, with recordingNotAccepted as the
// fallback sentence.
asio::awaitable<core::RecordingReply> TransportController::recordingCommand(
    core::RecordingCommand command, std::string expectedHostPin) {
    std::string encoded = encodedWithin(command, maximumRecordingCommandBytes);
    auto send = [encoded = std::move(encoded), expectedHostPin = std::move(expectedHostPin)] {
        return requireMember(std::move(
            decodeOperation(transportExports().recordingCommand(
                                cBytes(encoded), cLength(encoded.size()), expectedHostPin.c_str()))
                .recordingReply));
    };
    core::RecordingReply reply = co_await blocking(QualityOfService::utility, std::move(send));
    if (!reply.accepted) {
        throw TransportBridgeError::operationFailed(
            reply.error.value_or(std::string(recordingNotAccepted)));
    }
    co_return reply;
}

// An empty result is a valid outcome: the grant is returned as an optional and not run through
// requireMember, so callers must handle its absence. The host pin serves runClientOperation alone
// and is not sent with the registration.
asio::awaitable<std::optional<ConnectionResumptionGrant>> TransportController::registerResumption(
    std::string publicKey, std::int64_t allowanceSeconds, std::string hostPin) {
    // The library takes the allowance as a 32-bit integer, so the 64-bit seconds are narrowed
    // here, before the closure is built.
    const std::int32_t allowance = cClamped(allowanceSeconds);
    auto registration = [publicKey = std::move(publicKey), allowance](const char* operationID) {
        return decodeOperation(
                   transportExports().registerResumption(operationID, publicKey.c_str(), allowance))
            .resumptionGrant;
    };
    // Passed as not cancellable and without a stop token, so the registration is left to run to
    // its own end.
    co_return co_await runClientOperation(std::move(hostPin), false, std::move(registration));
}

}  // namespace corvane::transport_bridge
