// The microphone a phone lends the Mac: the phone's start, renew, stop and packet sends, and the
// Mac's switch, acceptance, refusal and packet receive.
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

// Starts a microphone stream under a client operation whose id runClientOperation passes to the
// closure. The configuration is encoded beforehand, and the closure owns the text for as long as
// the library reads it.
asio::awaitable<RemoteAudioStream> TransportController::startMicrophone(
    std::string sourceID, std::string hostPin, PixelAudioConfiguration configuration,
    std::stop_token task) {
    std::string encoded = json::encode(configuration);
    auto start = [sourceID = std::move(sourceID), encoded = std::move(encoded)](const char* id) {
        return decodeOperation(transportExports().startMicrophone(
                                   id, sourceID.c_str(), cBytes(encoded), cLength(encoded.size())))
            .audioStream;
    };
    std::optional<RemoteAudioStream> stream =
        co_await runClientOperation(std::move(hostPin), true, std::move(start), std::move(task));
    // Both an answer without a stream and a stream whose configuration does not pass isValid count
    // as an invalid response, so a caller that gets a stream can rely on its configuration having
    // passed that check.
    if (!stream || !stream->configuration.isValid()) throw TransportBridgeError::invalidResponse();
    co_return std::move(*stream);
}

asio::awaitable<void> TransportController::renewMicrophone(std::string requestID,
                                                           std::string hostPin,
                                                           std::stop_token task) {
    // Two ids are in play: `id` names the client operation made for this one renewal, `requestID`
    // the microphone stream being renewed.
    auto renew = [requestID = std::move(requestID)](const char* id) {
        decodeOperation(transportExports().renewMicrophone(id, requestID.c_str()));
    };
    co_await runClientOperation(std::move(hostPin), true, std::move(renew), std::move(task));
}

// Takes no stop token and goes straight to `blocking`, so the caller's cancellation is not wired
// to the stop, unlike start and renew.
asio::awaitable<void> TransportController::stopMicrophone(std::string requestID,
                                                          std::string hostPin) {
    auto stop = [requestID = std::move(requestID), hostPin = std::move(hostPin)] {
        decodeOperation(transportExports().stopMicrophone(hostPin.c_str(), requestID.c_str()));
    };
    co_await blocking(QualityOfService::userInitiated, std::move(stop));
}

// The payload is only a view and is not copied here, so its bytes must stay valid until this
// returns. That works because the call runs on the calling thread; deferring it to a closure would
// need an owned copy.
void TransportController::sendMicrophoneDatagram(const std::string& requestID,
                                                 const std::string& hostPin, ByteView payload) {
    decodeOperation(transportExports().sendMicrophoneDatagram(
        hostPin.c_str(), requestID.c_str(), cBytes(payload), cLength(payload.size())));
}

void TransportController::setMicrophoneAvailable(bool available) {
    // The answer carries nothing to return, but decoding it releases the text and throws if the
    // library refuses the switch.
    decodeOperation(transportExports().setMicrophoneAvailable(cBool(available)));
}

void TransportController::completeMicrophoneStart(const std::string& requestID) {
    decodeOperation(transportExports().completeMicrophoneStart(requestID.c_str()));
}

// The epoch goes along with the request id. The stop callback in receiveMicrophoneDatagram makes
// the same library call to end a stream.
void TransportController::failMicrophone(const std::string& requestID, std::uint64_t sourceEpoch) {
    decodeOperation(transportExports().failMicrophone(requestID.c_str(), sourceEpoch));
}

asio::awaitable<std::optional<Bytes>> TransportController::receiveMicrophoneDatagram(
    std::string requestID, std::uint64_t sourceEpoch, std::stop_token task) {
    // Ending the stream is what wakes a receive blocked in the library; the answer is not read.
    std::stop_callback<std::function<void()>> endOnStop(
        task, std::function<void()>([requestID, sourceEpoch] {
            // Released without decoding because decodeOperation can throw, and an exception
            // leaving a stop callback terminates the process.
            transportExports().freeResult(
                transportExports().failMicrophone(requestID.c_str(), sourceEpoch));
        }));
    // Checked after the callback is registered. A stop requested earlier has then already run the
    // callback in its constructor, and this throws before a receive begins; a later stop finds the
    // callback in place. With the two swapped, a stop between them would still end the stream, but
    // the receive would be started anyway.
    checkCancellation(task);
    // The request id can be moved only now, because the stop callback above took its own copy
    // first.
    auto receive = [requestID = std::move(requestID)] {
        return decodeOperation(transportExports().receiveMicrophoneDatagram(requestID.c_str()))
            .audioDatagram;
    };
    co_return co_await blocking(QualityOfService::userInitiated, std::move(receive));
}

}  // namespace corvane::transport_bridge
