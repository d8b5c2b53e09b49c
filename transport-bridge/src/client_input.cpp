// The connecting side's input: events to the Mac and the receive of their acknowledgements.
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

asio::awaitable<void> TransportController::sendInputEvent(RemoteInputEvent event,
                                                          std::string expectedHostPin) {
    // The job owns the event and the pin and encodes inside itself, so the JSON outlives the
    // library call that reads it through a pointer and a length.
    auto send = [event = std::move(event), expectedHostPin = std::move(expectedHostPin)] {
        const std::string encoded = json::encode(event);
        decodeOperation(transportExports().sendInputEvent(cBytes(encoded), cLength(encoded.size()),
                                                          expectedHostPin.c_str()));
    };
    co_await blocking(QualityOfService::userInitiated, std::move(send));
}

// An answer without an acknowledgement comes back as an empty optional, which lets a caller tell
// "nothing came" from a failure.
asio::awaitable<std::optional<RemoteInputAck>> TransportController::receiveInputAckIfAny(
    std::string hostPin, std::stop_token task) {
    auto read = [](TransportOperationResponse&& answer) { return std::move(answer.inputAck); };
    co_return co_await receiveFromClient(std::move(hostPin), ClientReceiveKind::inputAck,
                                         std::move(read), std::move(task));
}

asio::awaitable<RemoteInputAck> TransportController::receiveInputAck(std::string hostPin,
                                                                     std::stop_token task) {
    // Same receive for callers that need an acknowledgement: requireMember turns the empty case
    // into an error.
    co_return requireMember(co_await receiveInputAckIfAny(std::move(hostPin), std::move(task)));
}

}  // namespace corvane::transport_bridge
