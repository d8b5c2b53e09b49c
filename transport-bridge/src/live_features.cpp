// The host's request channels for the live features: clipboard, application menus, input,
// source previews, motion with its datagrams, directives and lossless tiles, and audio.
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

namespace {

// An optional record as the library takes it: its JSON, or nothing (length 0) when absent.
template <class T>
std::string encodedOrEmpty(const std::optional<T>& record) {
    // An absent record becomes an empty string and not the JSON text null, so its length alone
    // tells the library that there is nothing.
    return record ? json::encode(*record) : std::string();
}

// Runs a send that the library answers with an empty envelope off the actor.
template <class Send>
asio::awaitable<void> sendOffActor(Send send) {
    // The closure owns whatever the send points to and makes the call and the decoding in one job,
    // so a failure envelope is thrown to whoever awaits this coroutine.
    auto call = [send = std::move(send)] { decodeOperation(send()); };
    co_await TransportController::blocking(QualityOfService::userInitiated, std::move(call));
}

}  // namespace

// Waits off the actor like the feature channels' receives, but at userInitiated priority where
// those use utility.
asio::awaitable<RemoteClipboardRequest> TransportController::receiveClipboardRequest() {
    auto receive = [] {
        return requireMember(std::move(
            decodeOperation(transportExports().receiveClipboardRequest()).clipboardRequest));
    };
    co_return co_await blocking(QualityOfService::userInitiated, std::move(receive));
}

asio::awaitable<void> TransportController::completeClipboardRequest(
    std::string requestID, bool accepted, std::optional<RemoteClipboardUpdate> update,
    std::optional<std::string> errorCode) {
    // Done in the caller before the actor is involved, so an encoding failure surfaces from the
    // call itself. Without an update the text is empty and its length is 0.
    std::string encoded = encodedOrEmpty(update);
    // An absent error code is turned into an empty string, because the library is given a C string
    // in either case. The closure is mutable so that the wipe can write to its copy.
    return onActor([requestID = std::move(requestID), accepted, encoded = std::move(encoded),
                    errorCode = errorCode.value_or(std::string())]() mutable {
        // The update carries clipboard text: wipe its encoding however the call ends.
        struct Wipe {
            std::string& text;
            ~Wipe() { secureZero(text.data(), text.size()); }
        } wipe{encoded};
        decodeOperation(transportExports().completeClipboardRequest(
            requestID.c_str(), cBool(accepted), cBytes(encoded), cLength(encoded.size()),
            errorCode.c_str()));
    });
}

asio::awaitable<RemoteApplicationMenuRequest> TransportController::receiveApplicationMenuRequest() {
    auto receive = [] {
        return requireMember(
            std::move(decodeOperation(transportExports().receiveApplicationMenuRequest())
                          .applicationMenuRequest));
    };
    co_return co_await blocking(QualityOfService::userInitiated, std::move(receive));
}

// Same shape as completeClipboardRequest: a missing snapshot is sent with length 0. Here the error
// code is required, so a caller with nothing to report passes an empty string.
asio::awaitable<void> TransportController::completeApplicationMenuRequest(
    std::string requestID, bool accepted, std::string errorCode,
    std::optional<RemoteApplicationMenuSnapshot> snapshot) {
    std::string encoded = encodedOrEmpty(snapshot);
    return onActor([requestID = std::move(requestID), accepted, errorCode = std::move(errorCode),
                    encoded = std::move(encoded)] {
        decodeOperation(transportExports().completeApplicationMenuRequest(
            requestID.c_str(), cBool(accepted), errorCode.c_str(), cBytes(encoded),
            cLength(encoded.size())));
    });
}

// The returned request carries the event to post; its ID goes back through completeInputEvent with
// the outcome.
asio::awaitable<RemoteInputRequest> TransportController::receiveInputEvent() {
    auto receive = [] {
        return requireMember(
            std::move(decodeOperation(transportExports().receiveInputEvent()).inputEvent));
    };
    co_return co_await blocking(QualityOfService::userInitiated, std::move(receive));
}

// A failure to post is reported as data, through posted and the error code. An exception from this
// call means that the report itself failed.
asio::awaitable<void> TransportController::completeInputEvent(std::string requestID, bool posted,
                                                              std::string errorCode) {
    return onActor([requestID = std::move(requestID), posted, errorCode = std::move(errorCode)] {
        decodeOperation(transportExports().completeInputEvent(requestID.c_str(), cBool(posted),
                                                              errorCode.c_str(), 0, 0.0, 0.0));
    });
}

// The payload is moved into the closure and passed as raw bytes, with its pixel size alongside as
// separate arguments. When no preview can be made, failSourcePreview answers the same request ID
// instead.
asio::awaitable<void> TransportController::completeSourcePreview(std::string requestID,
                                                                 Bytes payload,
                                                                 std::uint32_t pixelWidth,
                                                                 std::uint32_t pixelHeight) {
    return onActor(
        [requestID = std::move(requestID), payload = std::move(payload), pixelWidth, pixelHeight] {
            decodeOperation(transportExports().completeSourcePreview(
                requestID.c_str(), cBytes(payload), cLength(payload.size()),
                static_cast<std::uint32_t>(cUnsigned(pixelWidth)),
                static_cast<std::uint32_t>(cUnsigned(pixelHeight))));
        });
}

asio::awaitable<void> TransportController::failSourcePreview(std::string requestID) {
    return onActor([requestID = std::move(requestID)] {
        decodeOperation(transportExports().failSourcePreview(requestID.c_str()));
    });
}

// The configuration travels as JSON here, whereas completeMotionStart takes bytes that are already
// encoded.
asio::awaitable<void> TransportController::completeAudioStart(
    std::string requestID, PixelAudioConfiguration configuration) {
    std::string encoded = json::encode(configuration);
    return onActor([requestID = std::move(requestID), encoded = std::move(encoded)] {
        decodeOperation(transportExports().completeAudioStart(requestID.c_str(), cBytes(encoded),
                                                              cLength(encoded.size())));
    });
}

// Names the source epoch as well as the request, so the failure is tied to one particular epoch of
// the source.
asio::awaitable<void> TransportController::failAudio(std::string requestID,
                                                     std::uint64_t sourceEpoch) {
    return onActor([requestID = std::move(requestID), sourceEpoch] {
        decodeOperation(transportExports().failAudio(requestID.c_str(), sourceEpoch));
    });
}

// The stop token is examined before and after the send but is not passed to the library, so a stop
// does not interrupt a send in progress.
asio::awaitable<void> TransportController::sendAudioDatagram(std::string requestID, Bytes payload,
                                                             std::stop_token task) {
    // Leaves before any work is done if the task has already been stopped; the datagram is then
    // not sent.
    checkCancellation(task);
    // Measured before the payload is moved into the closure. Captures are initialised in order, so
    // a length taken from the old variable after the move could no longer be relied on.
    const std::int32_t length = cLength(payload.size());
    auto send = [requestID = std::move(requestID), payload = std::move(payload), length] {
        return transportExports().sendAudioDatagram(requestID.c_str(), cBytes(payload), length);
    };
    co_await sendOffActor(std::move(send));
    // A stop that came during the send is raised here, although the datagram has already been
    // handed over. Cancellation therefore does not tell the caller that nothing was sent.
    checkCancellation(task);
}

// The configuration bytes are forwarded unchanged. To refuse the start, failMotionStart takes the
// same request ID.
asio::awaitable<void> TransportController::completeMotionStart(std::string requestID,
                                                               Bytes configuration) {
    return onActor([requestID = std::move(requestID), configuration = std::move(configuration)] {
        decodeOperation(transportExports().completeMotionStart(
            requestID.c_str(), cBytes(configuration), cLength(configuration.size())));
    });
}

// Takes no source epoch, unlike failMotion, which reports a failure for a given epoch.
asio::awaitable<void> TransportController::failMotionStart(std::string requestID) {
    return onActor([requestID = std::move(requestID)] {
        decodeOperation(transportExports().failMotionStart(requestID.c_str()));
    });
}

asio::awaitable<void> TransportController::failMotion(std::string requestID,
                                                      std::uint64_t sourceEpoch) {
    return onActor([requestID = std::move(requestID), sourceEpoch] {
        decodeOperation(transportExports().failMotion(requestID.c_str(), sourceEpoch));
    });
}

// The motion counterpart of sendAudioDatagram, with the same two cancellation checks. It runs off
// the actor, so datagrams sent without awaiting the previous one have no order guaranteed here.
asio::awaitable<void> TransportController::sendMotionDatagram(std::string requestID, Bytes payload,
                                                              std::stop_token task) {
    checkCancellation(task);
    const std::int32_t length = cLength(payload.size());
    auto send = [requestID = std::move(requestID), payload = std::move(payload), length] {
        return transportExports().sendMotionDatagram(requestID.c_str(), cBytes(payload), length);
    };
    co_await sendOffActor(std::move(send));
    checkCancellation(task);
}

asio::awaitable<void> TransportController::sendMediaDirective(
    RemoteMediaDeliveryDirective directive) {
    // The directive is encoded while still whole; moving its request ID out first would leave the
    // JSON with a moved-from value. The ID is then passed to the library a second time as its own
    // argument.
    std::string encoded = json::encode(directive);
    auto send = [requestID = std::move(directive.requestID), encoded = std::move(encoded)] {
        return transportExports().sendMediaDirective(requestID.c_str(), cBytes(encoded),
                                                     cLength(encoded.size()));
    };
    co_await sendOffActor(std::move(send));
}

// Has no stop token, so once started a batch is sent or fails; a caller that wants to stop has to
// do so between batches.
asio::awaitable<void> TransportController::sendLosslessTileBatch(std::string requestID,
                                                                 Bytes payload) {
    // Converted before the closure takes the payload, for the same reason as in sendAudioDatagram.
    // A length that cLength rejects would thus fail before the library is called.
    const std::int32_t length = cLength(payload.size());
    auto send = [requestID = std::move(requestID), payload = std::move(payload), length] {
        return transportExports().sendLosslessTileBatch(requestID.c_str(), cBytes(payload), length);
    };
    co_await sendOffActor(std::move(send));
}

}  // namespace corvane::transport_bridge
