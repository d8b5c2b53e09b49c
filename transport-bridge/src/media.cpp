// The connecting side's calls for watching a Mac: its source catalog, selection, previews,
// motion with the datagrams, tile batches and directives the Mac sends for it, and the phone's
// delivery feedback; and the host's read of that feedback.
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

namespace {

// Runs a library call whose answer carries one required member, off the actor.
template <class Call>
auto requiredOffActor(Call call) {
    // The unwrapping happens inside the body together with the library call, so an answer without
    // the member fails as part of the awaited work and callers receive a plain value instead of an
    // optional. The lambda is mutable because a const one would allow only callables with a const
    // call operator.
    auto body = [call = std::move(call)]() mutable { return requireMember(call()); };
    return TransportController::blocking(QualityOfService::userInitiated, std::move(body));
}

}  // namespace

// Asks the library for the catalog of the host named by `hostPin`. A refused request is thrown by
// decodeOperation, so only an answer marked ok reaches the member read.
asio::awaitable<RemoteSourceCatalog> TransportController::sourceCatalog(std::string hostPin) {
    // The closure owns the pin, and c_str() is taken inside it, so the pointer stays valid for the
    // whole library call. Capturing a pointer or reference here instead would tie the work to the
    // lifetime of this coroutine's parameters.
    auto call = [hostPin = std::move(hostPin)] {
        return decodeOperation(transportExports().sourceCatalog(hostPin.c_str())).sourceCatalog;
    };
    co_return co_await requiredOffActor(std::move(call));
}

asio::awaitable<RemoteSourceCatalog> TransportController::sourceCatalog(
    std::string hostPin, std::chrono::nanoseconds within) {
    // Converted before the closure is built, so the work carries a plain 32-bit count of
    // milliseconds, the form the library call takes.
    const std::int32_t milliseconds = cMilliseconds(within);
    auto call = [hostPin = std::move(hostPin), milliseconds] {
        return decodeOperation(
                   transportExports().sourceCatalogWithin(hostPin.c_str(), milliseconds))
            .sourceCatalog;
    };
    co_return co_await requiredOffActor(std::move(call));
}

asio::awaitable<RemoteSourceDescriptor> TransportController::selectSource(
    std::string id, std::string expectedHostPin) {
    // Both strings move into the closure for the same reason as in sourceCatalog: the library
    // reads them through raw pointers while the work runs.
    auto call = [id = std::move(id), expectedHostPin = std::move(expectedHostPin)] {
        return decodeOperation(transportExports().selectSource(id.c_str(), expectedHostPin.c_str()))
            .selectedSource;
    };
    co_return co_await requiredOffActor(std::move(call));
}

asio::awaitable<RemoteSourcePreview> TransportController::sourcePreview(
    std::uint32_t maximumDimension, std::string expectedHostPin) {
    // The dimension is converted while the captures are built, before any work is handed over; the
    // library call then uses the converted number.
    auto call = [dimension = cUnsigned(maximumDimension),
                 expectedHostPin = std::move(expectedHostPin)] {
        return decodeOperation(transportExports().sourcePreview(dimension, expectedHostPin.c_str()))
            .sourcePreview;
    };
    co_return co_await requiredOffActor(std::move(call));
}

asio::awaitable<RemoteMotionStream> TransportController::startMotion(
    RemoteViewport viewport, std::uint32_t maximumFramesPerSecond, std::string expectedHostPin) {
    // The viewport is captured by value, so a later change to the caller's viewport does not alter
    // a start already under way. The frame limit is converted here, the drawable width and height
    // inside the closure.
    auto call = [viewport, frames = cUnsigned(maximumFramesPerSecond),
                 expectedHostPin = std::move(expectedHostPin)] {
        // The library takes the viewport as separate arguments, not in the order of a struct:
        // drawable size, generation, frame limit and pin come first, the normalized rectangle
        // last. Swapping two numbers of the same type would still compile.
        return decodeOperation(
                   transportExports().startMotion(
                       cUnsigned(viewport.drawableWidth), cUnsigned(viewport.drawableHeight),
                       viewport.generation, frames, expectedHostPin.c_str(), viewport.normalizedX,
                       viewport.normalizedY, viewport.normalizedWidth, viewport.normalizedHeight))
            .motionStream;
    };
    co_return co_await requiredOffActor(std::move(call));
}

asio::awaitable<void> TransportController::stopMotion(std::string requestID, std::string hostPin) {
    auto stop = [requestID = std::move(requestID), hostPin = std::move(hostPin)] {
        // The decoded response is dropped, but the decode is still needed: it releases the
        // library's text and turns a refusal into an exception. The library takes the pin first
        // and the request second, the reverse of this method's parameters; both are strings, so
        // the compiler would not notice a swap.
        decodeOperation(transportExports().stopMotion(hostPin.c_str(), requestID.c_str()));
    };
    co_await blocking(QualityOfService::userInitiated, std::move(stop));
}

asio::awaitable<std::optional<Bytes>> TransportController::receiveMotionDatagram(
    std::string hostPin, std::stop_token task) {
    // Passes the member on as it is: an answer without a datagram reads as nullopt, while one
    // present with zero bytes stays a present, empty value.
    auto read = [](TransportOperationResponse&& answer) {
        return std::move(answer.motionDatagram);
    };
    co_return co_await receiveFromClient(std::move(hostPin), ClientReceiveKind::motionDatagram,
                                         std::move(read), std::move(task));
}

asio::awaitable<std::optional<Bytes>> TransportController::receiveLosslessTileBatch(
    std::string hostPin, std::stop_token task) {
    // Unlike the datagram reader, this one also turns a present batch of zero bytes into nullopt,
    // so a batch handed on by this reader holds at least one byte.
    auto read = [](TransportOperationResponse&& answer) -> std::optional<Bytes> {
        if (!answer.losslessTiles || answer.losslessTiles->empty()) return std::nullopt;
        return std::move(answer.losslessTiles);
    };
    co_return co_await receiveFromClient(std::move(hostPin), ClientReceiveKind::losslessTile,
                                         std::move(read), std::move(task));
}

asio::awaitable<std::optional<RemoteMediaDeliveryDirective>>
TransportController::receiveMediaDirective(std::string hostPin, std::stop_token task) {
    // An ok answer without a directive reads as nullopt, not as an error.
    auto read = [](TransportOperationResponse&& answer) {
        return std::move(answer.mediaDirective);
    };
    co_return co_await receiveFromClient(std::move(hostPin), ClientReceiveKind::mediaDirective,
                                         std::move(read), std::move(task));
}

asio::awaitable<void> TransportController::sendMediaFeedback(RemoteMediaDeliveryFeedback feedback,
                                                             std::string hostPin) {
    // The feedback is encoded inside the closure, so the JSON work leaves the caller too, and
    // `encoded` outlives the library call that reads its bytes.
    auto send = [feedback = std::move(feedback), hostPin = std::move(hostPin)] {
        const std::string encoded = json::encode(feedback);
        decodeOperation(transportExports().sendMediaFeedback(hostPin.c_str(), cBytes(encoded),
                                                             cLength(encoded.size())));
    };
    co_await blocking(QualityOfService::userInitiated, std::move(send));
}

// Runs directly on the calling thread, without `blocking`. An ok answer that carries no feedback
// gives nullopt; a refused one throws.
std::optional<RemoteMediaDeliveryFeedback> TransportController::motionFeedback(
    const std::string& requestID) {
    return decodeOperation(transportExports().motionFeedback(requestID.c_str())).mediaFeedback;
}

}  // namespace corvane::transport_bridge
