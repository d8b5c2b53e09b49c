// The connecting side's receive protocol, its audio and server-event receives, the Mac's audio
// stream and the stop of a whole client session.
#include "corvane/transport-bridge/client_receive.hpp"

#include "corvane/platform/uuid.hpp"
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

// The library gets the kind as this text both when a receive begins and when it is cancelled, so
// the two calls must agree on the spelling.
std::string_view clientReceiveKindText(ClientReceiveKind kind) {
    switch (kind) {
        case ClientReceiveKind::motionDatagram:
            return "motion-datagram";
        case ClientReceiveKind::losslessTile:
            return "lossless-tile";
        case ClientReceiveKind::mediaDirective:
            return "media-directive";
        case ClientReceiveKind::audioDatagram:
            return "audio-datagram";
        case ClientReceiveKind::serverEvent:
            return "server-event";
        case ClientReceiveKind::inputAck:
            return "input-ack";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "";
}

std::shared_ptr<ClientReceive> ClientReceive::begin(std::string hostPin, ClientReceiveKind kind) {
    // A fresh random ID names this one receive; begin, cancel and the wait call all pass it
    // together with the pin.
    std::string receiveID = Uuid::random().text();
    const std::string kindText(clientReceiveKindText(kind));
    // Registers the receive before the object exists. If this throws, there is no object whose
    // destructor would cancel and wait for a receive that never began.
    decodeOperation(transportExports().beginClientReceive(hostPin.c_str(), receiveID.c_str(),
                                                          kindText.c_str()));
    return std::shared_ptr<ClientReceive>(
        new ClientReceive(std::move(hostPin), std::move(receiveID), kind));
}

ClientReceive::~ClientReceive() {
    // The exchange lets just one side make the wait call: after wait() has run there is nothing
    // left to do here.
    if (waited_.exchange(true)) return;
    // A receive that began but was never waited for is still closed in full: it is cancelled
    // first, so the wait call that follows is made on a receive already told to end, and the
    // answer is freed unread.
    cancel();
    if (char* answer = callWait()) transportExports().freeResult(answer);
}

void ClientReceive::cancel() const noexcept {
    const std::string kindText(clientReceiveKindText(kind_));
    transportExports().cancelClientReceive(hostPin_.c_str(), receiveID_.c_str(), kindText.c_str());
}

TransportOperationResponse ClientReceive::wait() {
    // Set before the blocking call, so that the destructor does not wait a second time even when
    // decodeOperation throws.
    waited_ = true;
    return decodeOperation(callWait());
}

// Picks the library function that matches the kind given to begin(). The raw answer belongs to the
// caller: the destructor frees it itself, while wait() hands it to decodeOperation.
char* ClientReceive::callWait() const {
    const TransportExports& exports = transportExports();
    const char* pin = hostPin_.c_str();
    const char* id = receiveID_.c_str();
    switch (kind_) {
        case ClientReceiveKind::motionDatagram:
            return exports.receiveMotionDatagram(pin, id);
        case ClientReceiveKind::losslessTile:
            return exports.receiveLosslessTileBatch(pin, id);
        case ClientReceiveKind::mediaDirective:
            return exports.receiveMediaDirective(pin, id);
        case ClientReceiveKind::audioDatagram:
            return exports.receiveAudioDatagram(pin, id);
        case ClientReceiveKind::serverEvent:
            return exports.receiveServerEvent(pin, id);
        case ClientReceiveKind::inputAck:
            return exports.receiveInputAck(pin, id);
    }
    // The destructor skips the free for this null.
    return nullptr;
}

asio::awaitable<std::optional<Bytes>> TransportController::receiveAudioDatagram(
    std::string hostPin, std::stop_token task) {
    // An answer without a datagram gives an empty optional rather than an error.
    auto read = [](TransportOperationResponse&& answer) { return std::move(answer.audioDatagram); };
    co_return co_await receiveFromClient(std::move(hostPin), ClientReceiveKind::audioDatagram,
                                         std::move(read), std::move(task));
}

asio::awaitable<std::optional<RemoteServerEvent>> TransportController::receiveServerEventIfAny(
    std::string hostPin, std::stop_token task) {
    auto read = [](TransportOperationResponse&& answer) { return std::move(answer.serverEvent); };
    co_return co_await receiveFromClient(std::move(hostPin), ClientReceiveKind::serverEvent,
                                         std::move(read), std::move(task));
}

asio::awaitable<RemoteServerEvent> TransportController::receiveServerEvent(std::string hostPin,
                                                                           std::stop_token task) {
    // Turns the empty case of receiveServerEventIfAny into an error, for callers that cannot go on
    // without an event.
    co_return requireMember(co_await receiveServerEventIfAny(std::move(hostPin), std::move(task)));
}

asio::awaitable<RemoteAudioStream> TransportController::startAudio(std::string sourceID,
                                                                   std::string hostPin,
                                                                   std::stop_token task) {
    // The library call takes the operation ID that runClientOperation supplies, not the pin; the
    // pin goes to runClientOperation instead.
    auto start = [sourceID = std::move(sourceID)](const char* id) {
        return decodeOperation(transportExports().startAudio(id, sourceID.c_str())).audioStream;
    };
    std::optional<RemoteAudioStream> stream =
        co_await runClientOperation(std::move(hostPin), true, std::move(start), std::move(task));
    // A stream is handed out only if its configuration passes isValid(), so callers never see a
    // codec, rate or packet size other than the supported one.
    if (!stream || !stream->configuration.isValid()) throw TransportBridgeError::invalidResponse();
    co_return std::move(*stream);
}

asio::awaitable<void> TransportController::renewAudio(std::string requestID, std::string hostPin,
                                                      std::stop_token task) {
    auto renew = [requestID = std::move(requestID)](const char* id) {
        decodeOperation(transportExports().renewAudio(id, requestID.c_str()));
    };
    co_await runClientOperation(std::move(hostPin), true, std::move(renew), std::move(task));
}

// Addressed by pin and request ID directly, with no operation ID and no stop token, so a caller's
// stop request has no way into this call.
asio::awaitable<void> TransportController::stopAudio(std::string requestID, std::string hostPin) {
    auto stop = [requestID = std::move(requestID), hostPin = std::move(hostPin)] {
        decodeOperation(transportExports().stopAudio(hostPin.c_str(), requestID.c_str()));
    };
    co_await blocking(QualityOfService::userInitiated, std::move(stop));
}

asio::awaitable<void> TransportController::stopClientSession(std::string hostPin) {
    auto stop = [hostPin = std::move(hostPin)] {
        decodeOperation(transportExports().stopClientSession(hostPin.c_str()));
    };
    co_await blocking(QualityOfService::userInitiated, std::move(stop));
}

}  // namespace corvane::transport_bridge
