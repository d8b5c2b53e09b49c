// The phone's media calls: the catalog, selecting and previewing a source, starting and stopping
// motion, feedback, and the receives of datagrams, directives and tile batches.
#include <algorithm>

#include "corvane/platform/json.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/sentences.hpp"
#include "media_controls.hpp"

namespace corvane::transport {

namespace {

// `value` as one control request; `encodingFailed` when it cannot be encoded.
template <typename Request>
SecureBuffer mediaRequest(const Request& value, std::string_view encodingFailed) {
    // The text is wiped after the SecureBuffer has been built from it. Wiping first would leave
    // nothing to send, and skipping the wipe would leave the request readable in an ordinary
    // string.
    std::string encoded;
    try {
        encoded = json::encode(value);
    } catch (const json::EncodeError&) {
        // The encoder's own error text is dropped, so the caller gets the sentence that belongs to
        // its request.
        throw Error(std::string(encodingFailed));
    }
    SecureBuffer out{asBytes(encoded)};
    wipe(encoded);
    return out;
}

// The reply decoded as `Reply`, the reply bytes wiped; none when it does not decode.
template <typename Reply>
std::optional<Reply> mediaReply(SecureBuffer& reply) {
    // Decoding reads the reply's bytes, so it has to come before the clear. The clear runs whether
    // or not the decode succeeded, so a caller that still needs the raw reply must read it before
    // calling this.
    auto decoded = json::tryDecode<Reply>(asText(reply.view()));
    reply.clear();
    return decoded;
}

// The "type" of a JSON object reply; none when the reply is not one.
std::optional<std::string> replyType(ByteView reply) {
    // Names one field so that sourcePreview and startMotion can tell a failure reply from a
    // success before mediaReply decodes and clears the bytes.
    struct Typed {
        std::string type;
        static constexpr auto jsonFields() {
            using S = Typed;
            return std::tuple{json::field("type", &S::type)};
        }
    };
    auto typed = json::tryDecode<Typed>(asText(reply));
    if (!typed) return std::nullopt;
    return typed->type;
}

bool startsWithMagic(ByteView bytes, const Magic& magic) {
    // The size test comes first because std::equal reads magic.size() bytes from the datagram and
    // would run past the end of a shorter one.
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

[[noreturn]] void throwInvalid(std::string_view sentence) {
    throw Error(std::string(sentence));
}

}  // namespace

SourceCatalog ClientSession::sourceCatalog(const Context& ctx) {
    constexpr std::string_view invalid = errSourceCatalogResponseInvalid;
    SecureBuffer reply = exchange(
        ctx, mediaRequest(SourceCatalogControl{}, "source catalog request encoding failed"));
    auto response = mediaReply<SourceCatalogResponse>(reply);
    // The optional is tested before its type is read. A reply that does not decode, one of another
    // type and a catalog that fails validation all end in the same sentence.
    if (!response || response->type != "source-catalog") throwInvalid(invalid);
    try {
        validateSourceCatalog(response->catalog);
    } catch (const Error&) {
        throwInvalid(invalid);
    }
    return std::move(response->catalog);
}

SourceDescriptor ClientSession::selectSource(const Context& ctx, std::string_view sourceID) {
    SecureBuffer reply =
        exchange(ctx, mediaRequest(SourceSelectionControl{"select-source", std::string(sourceID)},
                                   "source selection request encoding failed"));
    auto response = mediaReply<SourceSelectionResponse>(reply);
    // The source in the reply must carry the ID that was asked for, so an answer naming another
    // source is refused even when its descriptor is valid.
    if (!response || response->type != "source-selected" ||
        !validSourceDescriptor(response->source) || response->source.id != sourceID)
        throwInvalid(errSourceSelectionResponseInvalid);
    return std::move(response->source);
}

SourcePreview ClientSession::sourcePreview(const Context& ctx, std::uint32_t maximumDimension) {
    constexpr std::string_view invalid = errSourcePreviewResponseInvalid;
    // Tested before the request is built, so a dimension out of range is refused without an
    // exchange with the host.
    if (maximumDimension < minimumPreviewDimension || maximumDimension > maximumPreviewDimension)
        throwInvalid(errSourcePreviewDimensionInvalid);
    SourcePreviewControl request{"source-preview", newRequestID(), maximumDimension};
    SecureBuffer reply =
        exchange(ctx, mediaRequest(request, "source preview request encoding failed"));
    // The type is read while the reply still holds its bytes. The two early exits below clear the
    // reply themselves because they leave before mediaReply would do it.
    const auto type = replyType(reply.view());
    if (!type) {
        reply.clear();
        throwInvalid(invalid);
    }
    if (*type == "source-preview-failed") {
        reply.clear();
        throwInvalid(errSourceNotCaptured);
    }
    auto response = mediaReply<SourcePreviewResponse>(reply);
    // The preview is judged against the dimension of this request, not just against the general
    // maximum.
    if (!response || response->type != "source-preview" ||
        !validSourcePreview(response->preview, maximumDimension))
        throwInvalid(invalid);
    return std::move(response->preview);
}

MotionStream ClientSession::startMotion(const Context& ctx, const Viewport& viewport,
                                        std::uint32_t maximumFramesPerSecond) {
    constexpr std::string_view invalid = errMotionResponseInvalid;
    // The checks on datagram size, viewport and frame rate all run before the request is made, so
    // a refusal here starts nothing on the host.
    if (safeDatagramPayload_ < minimumMotionDatagramPayload)
        throwInvalid(errMotionDatagramsNotNegotiated);
    if (!validViewport(viewport)) throwInvalid(errMotionViewportInvalid);
    if (maximumFramesPerSecond < 1 || maximumFramesPerSecond > maximumMotionFramesPerSecond)
        throwInvalid(errMotionFrameRateInvalid);
    MotionStartControl request{"start-motion", newRequestID(), safeDatagramPayload_,
                               maximumFramesPerSecond, viewport};
    SecureBuffer reply = exchange(ctx, mediaRequest(request, "motion request encoding failed"));
    const auto type = replyType(reply.view());
    if (!type) {
        reply.clear();
        throwInvalid(invalid);
    }
    if (*type == "motion-start-failed") {
        reply.clear();
        throwInvalid(errMotionNotStarted);
    }
    // The reply must echo this request's ID, and its datagram size must lie between the motion
    // minimum and safeDatagramPayload_. With a safeDatagramPayload_ of 1200, for example, a reply
    // naming 1300 is refused even if everything else in it is valid.
    auto response = mediaReply<MotionStartedReply>(reply);
    if (!response || response->type != "motion-started" ||
        response->requestID != request.requestID ||
        response->maximumDatagramBytes < minimumMotionDatagramPayload ||
        response->maximumDatagramBytes > safeDatagramPayload_ ||
        !validMotionConfiguration(response->configuration)) {
        // A reply that decoded but failed a later check still holds a configuration, which is
        // wiped before the throw. When nothing decoded there is no configuration to wipe.
        if (response) wipe(response->configuration);
        throwInvalid(invalid);
    }
    return {std::move(response->requestID), response->maximumDatagramBytes,
            std::move(response->configuration)};
}

void ClientSession::stopMotion(const Context& ctx, std::string_view requestID) {
    // The ID is checked before it is sent, and the reply must repeat it, so a confirmation for
    // another motion does not count as this one's stop.
    if (!validRequestID(requestID)) throwInvalid(errMotionRequestIdentifierInvalid);
    SecureBuffer reply =
        exchange(ctx, mediaRequest(MotionIDControl{"stop-motion", std::string(requestID)},
                                   "motion stop request encoding failed"));
    auto response = mediaReply<MotionIDControl>(reply);
    if (!response || response->type != "motion-stopped" || response->requestID != requestID)
        throwInvalid(errMotionStopResponseInvalid);
}

void ClientSession::sendMediaFeedback(const Context& ctx, const MediaDeliveryFeedback& feedback) {
    if (!validMediaFeedback(feedback)) throwInvalid(errMediaFeedbackIsInvalid);
    SecureBuffer reply =
        exchange(ctx, mediaRequest(MediaFeedbackControl{"media-feedback", feedback},
                                   "media feedback encoding failed"));
    // The acceptance has the same two fields as a motion control, a type and a request ID, so it
    // is decoded as one. The ID must be that of the feedback just sent.
    auto response = mediaReply<MotionIDControl>(reply);
    if (!response || response->type != "media-feedback-accepted" ||
        response->requestID != feedback.requestID)
        throwInvalid(errMediaFeedbackResponseInvalid);
}

// ---- Receives -------------------------------------------------------------------------------

void ClientSession::startDatagramReader() {
    // Each media receive calls this, and datagramReaderOnce_ keeps it to a single readDatagrams
    // task. That one task feeds both queues, so audio and motion receives do not compete for the
    // connection's datagrams.
    datagramReaderOnce_.call([this] { pushTasks_.submit([this] { readDatagrams(); }); });
}

void ClientSession::readDatagrams() {
    while (true) {
        auto datagram = connection_->receiveDatagram(connection_->context());
        // An empty result ends the task, which is how the loop stops.
        if (!datagram) return;
        // A datagram without the audio magic goes to the motion queue, whatever it holds. That is
        // why receiveMotionDatagram tests the motion magic itself.
        Channel<Bytes>& queue = startsWithMagic(datagram.value(), audioDatagramMagic)
                                    ? audioDatagrams_
                                    : motionDatagrams_;
        // The oldest entry gives way when a queue is full, so a receiver that falls behind on one
        // kind does not hold up the reading of the other.
        queue.sendDroppingOldest(std::move(datagram.value()));
    }
}

Bytes ClientSession::receiveMediaDatagram(const Context& ctx, bool audio) {
    startDatagramReader();
    ReceiveCase<Bytes> datagram(audio ? audioDatagrams_ : motionDatagrams_);
    DoneCase ended(connection_->context());
    // Index 0 is the datagram case, the first one passed. The end of the caller's context arrives
    // in `error`, while a closed queue or the end of the connection falls through to the last
    // throw.
    const FirstOfResult first = firstOf(ctx, datagram, ended);
    if (first.error != ContextError::none) throw ContextEndedError(first.error);
    if (first.index == 0 && datagram.status == ChannelStatus::ok) return std::move(*datagram.value);
    throw Error(std::string(errMediaConnectionEnded));
}

Bytes ClientSession::receiveMotionDatagram(const Context& ctx) {
    Bytes datagram;
    // ContextEndedError passes through unchanged, so a caller can still tell its own timeout or
    // cancellation from a receive that failed.
    try {
        datagram = receiveMediaDatagram(ctx, false);
    } catch (const ContextEndedError&) {
        throw;
    } catch (const Error&) {
        throw Error(std::string(errMotionDatagramReceiveFailed));
    }
    // The lower bound of 0 matters because safeDatagramPayload_ is signed. A value of -1 cast
    // straight to a 64-bit size would become 18446744073709551615 and admit a datagram of any
    // length; raised to 0 first, it admits none.
    if (datagram.size() < minimumMotionDatagramBytes ||
        datagram.size() >
            static_cast<std::size_t>(std::max<std::int64_t>(safeDatagramPayload_, 0)) ||
        !startsWithMagic(datagram, motionDatagramMagic))
        throwInvalid(errMotionDatagramWasInvalid);
    return datagram;
}

MediaDeliveryDirective ClientSession::receiveMediaDirective(const Context& ctx) {
    constexpr std::string_view failed = errMediaControlStreamReceiveFailed;
    // The push receiver is started before the wait because the wait is on mediaDirectives_, which
    // this method does not fill itself.
    startServerPushReceiver();
    ReceiveCase<MediaDeliveryDirective> directive(mediaDirectives_);
    DoneCase ended(connection_->context());
    const FirstOfResult first = firstOf(ctx, directive, ended);
    // Unlike a datagram receive, this carries the receive's own sentence along with the context's
    // error.
    if (first.error != ContextError::none) throw ContextEndedError(first.error, failed);
    if (first.index == 0 && directive.status == ChannelStatus::ok)
        return std::move(*directive.value);
    throwInvalid(failed);
}

Bytes ClientSession::receiveLosslessTileBatch(const Context& ctx) {
    constexpr std::string_view failed = errLosslessTileStreamReceiveFailed;
    // Same pattern as receiveMediaDirective, but on the tile queue: start the push receiver, then
    // wait for a batch, the caller's context or the end of the connection, whichever comes first.
    startServerPushReceiver();
    ReceiveCase<Bytes> batch(losslessTileBatches_);
    DoneCase ended(connection_->context());
    const FirstOfResult first = firstOf(ctx, batch, ended);
    if (first.error != ContextError::none) throw ContextEndedError(first.error, failed);
    if (first.index == 0 && batch.status == ChannelStatus::ok) return std::move(*batch.value);
    throwInvalid(failed);
}

}  // namespace corvane::transport
