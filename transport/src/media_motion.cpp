// Motion video on the host side: the phone's start, the host app's configuration, datagrams,
// delivery directives, the phone's feedback, lossless tile batches and the ends of a motion.
#include <algorithm>
#include <cmath>

#include "corvane/platform/log.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/transport/server_events.hpp"
#include "media_controls.hpp"
#include "media_state.hpp"

namespace corvane::transport {

namespace {

constexpr std::uint64_t mediaStreamFailed = 1;

// Builds the short answers that carry only a type and a request ID; the accepted start has its
// own, larger reply.
Bytes idReply(std::string_view type, std::string_view requestID) {
    std::string text = json::encode(MotionIDControl{std::string(type), std::string(requestID)});
    return Bytes(text.begin(), text.end());
}

// The finite test is there for infinity, which would pass the comparison. NaN fails either way.
bool finiteAtLeastZero(double value) {
    return std::isfinite(value) && value >= 0;
}

bool knownMode(std::string_view mode) {
    return mode == "hevc-motion" || mode == "lossless-tiles" || mode == "hybrid";
}

bool knownCause(std::string_view cause) {
    return cause == "initial" || cause == "local-content-change" || cause == "content-settled" ||
           cause == "sender-backpressure" || cause == "receiver-feedback" ||
           cause == "remote-input";
}

// Reads eight bytes, most significant first. The caller must have checked the length:
// losslessTileMetadata reads as far as byte 35.
std::uint64_t readWord(ByteView bytes, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = (value << 8) | bytes[offset + i];
    return value;
}

// The size is compared first because std::equal reads as many bytes as the magic has, whatever the
// length of the input.
bool startsWithMediaMagic(ByteView bytes, const Magic& magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Opens a unidirectional stream on `connection` and writes `bytes` within the two limits, on
// `clock`. The failure sentence of the step that failed, or none.
std::optional<std::string_view> sendOnOwnStream(quic::Connection& connection, const Clock& clock,
                                                ByteView bytes, std::chrono::seconds openLimit,
                                                std::chrono::seconds writeLimit,
                                                std::string_view openFailed,
                                                std::string_view writeFailed,
                                                std::string_view closeFailed) {
    std::unique_ptr<quic::Stream> stream;
    {
        // The context comes from the background, not from a caller, so the limit and the end of
        // the connection are what stop the wait. The registration links the connection's end to
        // cancel and has to live as long as the operation.
        auto [ctx, cancel] = withTimeout(Context::background(clock), openLimit);
        DoneRegistration ended = connection.context().onDone(cancel);
        auto opened = connection.openUniStream(ctx);
        if (!opened) return openFailed;
        stream = std::move(opened.value());
    }
    {
        // Writing gets a fresh limit, so a slow opening does not shorten the time left for the
        // bytes.
        auto [ctx, cancel] = withTimeout(Context::background(clock), writeLimit);
        DoneRegistration ended = connection.context().onDone(cancel);
        if (stream->write(ctx, bytes)) {
            // The stream is aborted rather than closed, so the phone does not take a cut-off
            // message for a complete one.
            stream->cancelWrite(mediaStreamFailed);
            return writeFailed;
        }
    }
    if (stream->closeWrite()) return closeFailed;
    return std::nullopt;
}

}  // namespace

// ---- Rules ----------------------------------------------------------------------------------

bool validViewport(const Viewport& v) {
    // The edges are tested as sums, so a position and a width that are each acceptable can still
    // fail together. Generation 0 is refused, which leaves 0 free to mean that no viewport was
    // named.
    return finiteAtLeastZero(v.normalizedX) && finiteAtLeastZero(v.normalizedY) &&
           std::isfinite(v.normalizedWidth) && v.normalizedWidth > 0 &&
           std::isfinite(v.normalizedHeight) && v.normalizedHeight > 0 &&
           v.normalizedX + v.normalizedWidth <= viewportEdgeTolerance &&
           v.normalizedY + v.normalizedHeight <= viewportEdgeTolerance &&
           v.drawableWidth >= minimumDrawableSize && v.drawableWidth <= maximumDrawableSize &&
           v.drawableHeight >= minimumDrawableSize && v.drawableHeight <= maximumDrawableSize &&
           v.generation != 0;
}

bool validMediaFeedback(const MediaDeliveryFeedback& feedback) {
    // Checks the values on their own. Whether they fit the running motion is decided in
    // handleMediaFeedback, which has the motion's state.
    return validRequestID(feedback.requestID) && feedback.viewportGeneration != 0 &&
           feedback.observedLossPartsPerMillion <= maximumFeedbackLoss &&
           feedback.decodeQueueDepth <= maximumFeedbackDecodeQueue;
}

bool validMotionConfiguration(ByteView configuration) {
    // Only the length and the leading magic are checked; what follows the magic is passed on to
    // the phone unread.
    return configuration.size() >= minimumMotionConfigurationBytes &&
           configuration.size() <= maximumMotionConfigurationBytes &&
           startsWithMediaMagic(configuration, motionConfigurationMagic);
}

bool validMediaDirective(const MediaDeliveryDirective& d) {
    if (!validRequestID(d.requestID) || d.revision == 0 || d.viewportGeneration == 0 ||
        d.sourceEpoch == 0 || !knownMode(d.mode) || !knownCause(d.cause) ||
        d.targetFramesPerSecond > maximumDirectiveFramesPerSecond ||
        d.targetVideoBitsPerSecond > maximumDirectiveBitsPerSecond)
        return false;
    // Pure video needs a frame rate and a bit rate and must not demand a lossless generation. The
    // other two modes need that generation and may have rates of 0: "lossless-tiles" with 0
    // frames, 0 bits and generation 7 passes, while "hevc-motion" with generation 7 fails.
    if (d.mode == "hevc-motion")
        return d.targetFramesPerSecond != 0 && d.targetVideoBitsPerSecond != 0 &&
               d.requiredLosslessContentGeneration == 0;
    return d.requiredLosslessContentGeneration != 0;
}

Bytes encodeMediaDirective(const MediaDeliveryDirective& directive) {
    std::string body;
    // An encoding failure is turned into the transport's Error, the type that sendMediaDirective
    // catches in order to undo its revision.
    try {
        body = json::encode(MediaDirectiveEnvelope{"media-directive", directive});
    } catch (const json::EncodeError&) {
        throw Error("media directive encoding failed");
    }
    // The limit covers the magic and the JSON together, just as decodeMediaDirective measures the
    // whole push.
    if (body.size() + mediaDirectiveMagic.size() > maximumMediaDirectiveBytes)
        throw Error("media directive encoding failed");
    Bytes frame(mediaDirectiveMagic.size() + body.size());
    std::copy(mediaDirectiveMagic.begin(), mediaDirectiveMagic.end(), frame.begin());
    std::copy(body.begin(), body.end(), frame.begin() + mediaDirectiveMagic.size());
    return frame;
}

MediaDeliveryDirective decodeMediaDirective(ByteView push) {
    // The length is checked before the magic is cut off, since subspan must not start beyond the
    // end of the push.
    if (push.size() < mediaDirectiveMagic.size() || push.size() > maximumMediaDirectiveBytes ||
        !startsWithMediaMagic(push, mediaDirectiveMagic))
        throw Error("media directive was invalid");
    auto envelope =
        json::tryDecode<MediaDirectiveEnvelope>(asText(push.subspan(mediaDirectiveMagic.size())));
    // The receiving side applies the same validMediaDirective rules as the sending side, so a
    // directive that parses but contradicts itself is refused too.
    if (!envelope || envelope->type != "media-directive" ||
        !validMediaDirective(envelope->directive))
        throw Error("media directive was invalid");
    return std::move(envelope->directive);
}

std::optional<LosslessTileMetadata> losslessTileMetadata(ByteView batch) {
    if (batch.size() < minimumTileBatchBytes || batch.size() > maximumTileBatchBytes ||
        !startsWithMediaMagic(batch, losslessTileBatchMagic))
        return std::nullopt;
    // Four 8-byte words follow one another at offsets 4, 12, 20 and 28, right after the magic.
    LosslessTileMetadata header{readWord(batch, 4), readWord(batch, 12), readWord(batch, 20),
                                readWord(batch, 28)};
    // A batch must lead forward, from a base to a strictly higher tile generation. A base of 0 is
    // allowed, but epoch and viewport generation must not be 0.
    if (header.sourceEpoch == 0 || header.viewportGeneration == 0 ||
        header.baseGeneration >= header.tileGeneration)
        return std::nullopt;
    return header;
}

void addMediaRoutes(ServerRoutes& routes) {
    // These handlers get the whole call, including its stream, so they may wait and write their
    // own answer, as handleMotionStart does. The member pointer is captured by value because the
    // lambda outlives this function. try_emplace leaves a handler already registered for the type
    // in place.
    const auto route = [&](std::string type,
                           std::optional<Bytes> (Server::*handler)(ControlRequest&)) {
        routes.controls.try_emplace(std::move(type), [handler](ControlRequest& request) {
            return (request.call.server.*handler)(request);
        });
    };
    // Handlers that only look at and change the server's media state under its lock.
    const auto prompt = [&](std::string type,
                            std::optional<Bytes> (Server::*handler)(const PromptControlRequest&)) {
        routes.promptControls.try_emplace(std::move(type),
                                          [handler](const PromptControlRequest& request) {
                                              return (request.server.*handler)(request);
                                          });
    };
    prompt("source-catalog", &Server::handleSourceCatalogRequest);
    prompt("select-source", &Server::handleSourceSelection);
    route("source-preview", &Server::handleSourcePreview);
    route("start-motion", &Server::handleMotionStart);
    prompt("stop-motion", &Server::handleMotionStop);
    prompt("media-feedback", &Server::handleMediaFeedback);
    for (const char* type : {"start-audio", "stop-audio", "renew-audio"})
        route(type, &Server::handleAudioControl);
    for (const char* type : {"start-microphone", "stop-microphone", "renew-microphone"})
        route(type, &Server::handleMicrophoneControl);
    route("clipboard-fetch", &Server::handleClipboardFetch);
    route("application-menu", &Server::handleApplicationMenuFetch);
    route("application-menu-invoke", &Server::handleApplicationMenuInvoke);
    // Streams are told apart by their leading magic instead of a control type, and their handlers
    // return no answer bytes.
    routes.streams.try_emplace(inputStreamMagic,
                               [](StreamCall& call) { call.server.handleInputStream(call); });
    routes.streams.try_emplace(clipboardClientUpdateMagic, [](StreamCall& call) {
        call.server.handleClipboardUpdateStream(call);
    });
}

// ---- Connection bookkeeping -----------------------------------------------------------------

void Server::setSafeDatagramPayload(const ServerConnection& connection, std::int64_t payload) {
    // A connection that is not authenticated gets no entry. Without an entry, handleMotionStart
    // and startMicrophone refuse, so the payload has to be set before either can succeed.
    std::lock_guard lock(mutex_);
    if (authenticatedConns_.contains(&connection)) media_->safeDatagram[&connection] = payload;
}

Server::SharingSwitches Server::sharingSwitches() const {
    // Both switches are copied under one lock, so the pair belongs to the same moment.
    std::lock_guard lock(mutex_);
    return {media_->inputAvailable, media_->clipboardAvailable};
}

void Server::markClientActivity(const ServerConnection& connection) {
    std::lock_guard lock(mutex_);
    if (!authenticatedConns_.contains(&connection)) return;
    // This time is what motionRequestsLocked measures silence from; a phone that stops being heard
    // loses its motion there.
    media_->lastActivity[&connection] = clock_.monotonicNow();
    // The connection is heard from again: its input stream may be released for silence anew.
    if (auto lease = media_->inputStreams.find(&connection); lease != media_->inputStreams.end())
        lease->second->expired = false;
}

// The caller holds mutex_. Listing also cleans up: active motions of a connection silent for
// longer than motionSilenceLimit are erased first. A connection with no recorded activity keeps
// its motion.
std::vector<MotionRequest> Server::motionRequestsLocked() {
    MediaState& media = *media_;
    const MonotonicTime now = clock_.monotonicNow();
    std::erase_if(media.activeMotions, [&](const auto& entry) {
        auto activity = media.lastActivity.find(entry.second->connection.get());
        return activity != media.lastActivity.end() && now - activity->second > motionSilenceLimit;
    });
    std::vector<MotionRequest> requests;
    // Pending motions are listed as not active, with directive revision and source epoch 0 and no
    // feedback, since those values belong to an active motion.
    for (const auto& [id, pending] : media.pendingMotions)
        requests.push_back({id, pending->sourceID, pending->maximumDatagramBytes,
                            pending->maximumFramesPerSecond, pending->viewport, false, 0, 0,
                            std::nullopt});
    for (const auto& [id, active] : media.activeMotions)
        requests.push_back({id, active->sourceID, active->maximumDatagramBytes,
                            active->maximumFramesPerSecond, active->viewport, true,
                            active->directiveRevision, active->sourceEpoch, active->feedback});
    // The list is joined from two tables, so it is sorted by ID; a motion then keeps its place
    // when it moves from pending to active.
    std::sort(requests.begin(), requests.end(),
              [](const auto& a, const auto& b) { return a.requestID < b.requestID; });
    return requests;
}

// ---- Start ----------------------------------------------------------------------------------

std::optional<Bytes> Server::handleMotionStart(ControlRequest& request) {
    // The start runs in stages: register a pending motion, wait unlocked for completeMotionStart
    // or failMotionStart, write the answer, then turn the pending motion into an active one. State
    // is checked again after each unlocked stretch.
    auto body = json::tryDecode<MotionStartControl>(asText(request.bytes));
    if (!body) return std::nullopt;
    const ServerConnection& connection = request.call.connection;
    // A frame rate of 0 from the phone means that it has no wish, and the default is used.
    const std::uint32_t framesPerSecond = body->maximumFramesPerSecond == 0
                                              ? defaultMotionFramesPerSecond
                                              : body->maximumFramesPerSecond;
    auto pending = std::make_shared<PendingMotion>();
    bool begun = false;
    // These checks need only the message, so they are made before the lock is taken.
    if (validRequestID(body->requestID) &&
        body->maximumDatagramBytes >= minimumMotionDatagramPayload &&
        body->maximumDatagramBytes <= maximumMotionDatagramPayload &&
        framesPerSecond <= maximumMotionFramesPerSecond && validViewport(body->viewport)) {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        auto safe = media.safeDatagram.find(&connection);
        auto selection = media.selectedSource.find(&connection);
        // Serves both tables: a pending motion holds a plain pointer and an active one a shared
        // pointer, and &* turns either into the plain address.
        const auto ownedHere = [&](const auto& table) {
            return std::any_of(table.begin(), table.end(), [&](const auto& entry) {
                return &*entry.second->connection == &connection;
            });
        };
        // The limit counts pending and active motions together, and a connection may have one
        // motion in either table. The request ID must be unused in both, as it is the key when the
        // motion moves across.
        if (safe != media.safeDatagram.end() && safe->second >= minimumMotionDatagramPayload &&
            media.pendingMotions.size() + media.activeMotions.size() < maximumMotions &&
            !media.pendingMotions.contains(body->requestID) &&
            !media.activeMotions.contains(body->requestID) && !ownedHere(media.pendingMotions) &&
            !ownedHere(media.activeMotions) && selection != media.selectedSource.end()) {
            pending->connection = &connection;
            pending->sourceID = selection->second;
            pending->requestID = body->requestID;
            // The smaller of the phone's limit and the connection's safe payload counts: 1350
            // requested against 1200 safe gives 1200. sendMotionDatagram later enforces this
            // value.
            pending->maximumDatagramBytes = std::min(body->maximumDatagramBytes, safe->second);
            pending->maximumFramesPerSecond = framesPerSecond;
            pending->viewport = body->viewport;
            media.pendingMotions[body->requestID] = pending;
            begun = true;
        }
    }
    if (!begun) return idReply("motion-start-failed", body->requestID);
    statusWake_.notify();
    if (diagnostics_) {
        json::RawValue viewport{json::encode(body->viewport)};
        diagnostics_->observe(&connection, [&](DiagnosticSample& sample) {
            sample.event = "motion-start";
            ++sample.motionStarts;
            sample.viewport = viewport;
        });
    }

    // Takes the pending motion out of the table on whichever way the function is left, including
    // by an exception. After a successful start the entry has already been moved, so nothing is
    // found and no wake is sent.
    struct Removal {
        Server& server;
        const std::shared_ptr<PendingMotion>& pending;
        ~Removal() {
            bool removed = false;
            {
                std::lock_guard lock(server.mutex_);
                auto found = server.media_->pendingMotions.find(pending->requestID);
                // The pointer is compared too, so an entry that was registered anew under the same
                // ID is left alone.
                if (found != server.media_->pendingMotions.end() && found->second == pending) {
                    server.media_->pendingMotions.erase(found);
                    removed = true;
                }
            }
            if (removed) server.statusWake_.notify();
        }
    } removal{*this, pending};

    // The mutex is free here, because the host app needs it both to see the request and to
    // complete it.
    auto [wait, endWait] = withTimeout(request.call.ctx, motionStartWaitLimit);
    ReceiveCase<std::optional<Bytes>> result(pending->result);
    DoneCase connectionEnded(connection.quic().context());
    const FirstOfResult first = firstOf(wait, result, connectionEnded);
    // With the request cancelled or the connection ended there is nobody to answer. A timeout goes
    // on and is answered with "motion-start-failed".
    if (first.error == ContextError::cancelled) return std::nullopt;
    if (first.error == ContextError::none && first.index == 1) return std::nullopt;
    // To be called with mutex_ held. Besides the entry itself it checks the phone's selection: if
    // another source was chosen during the wait, this start no longer counts.
    const auto current = [&] {
        auto found = media_->pendingMotions.find(pending->requestID);
        auto selection = media_->selectedSource.find(&connection);
        return found != media_->pendingMotions.end() && found->second == pending &&
               selection != media_->selectedSource.end() && selection->second == pending->sourceID;
    };
    bool stillCurrent = false;
    // An empty inner value is what failMotionStart sends, and it leads to the same failure answer
    // as a timeout.
    if (first.error == ContextError::none && result.value && *result.value) {
        std::lock_guard lock(mutex_);
        stillCurrent = current();
    }
    if (!stillCurrent) return idReply("motion-start-failed", pending->requestID);

    MotionStartedReply reply;
    reply.requestID = pending->requestID;
    reply.maximumDatagramBytes = pending->maximumDatagramBytes;
    reply.configuration = std::move(**result.value);
    std::string text = json::encode(reply);
    // The reply's copy of the configuration is erased as soon as it has been encoded.
    wipe(reply.configuration);
    // The answer is written while the motion is still pending. Datagrams and directives need an
    // active motion, so none can go out before the phone's answer has been written.
    if (!writeControlResponse(request.call.ctx, request.call.stream,
                              Bytes(text.begin(), text.end())))
        return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        auto registered = authenticatedConns_.find(&connection);
        // The lock was open during the write, so the motion and the connection's registration are
        // checked once more before activation.
        if (current() && registered != authenticatedConns_.end()) {
            auto active = std::make_shared<ActiveMotion>();
            // The active motion takes the shared pointer from the registration, because later
            // sends use the connection outside the lock and need it alive.
            active->connection = registered->second;
            active->sourceID = pending->sourceID;
            active->requestID = pending->requestID;
            active->maximumDatagramBytes = pending->maximumDatagramBytes;
            active->maximumFramesPerSecond = pending->maximumFramesPerSecond;
            active->viewport = pending->viewport;
            // Both tables change under the same lock, so motionRequestsLocked does not see the
            // motion twice or miss it.
            media_->pendingMotions.erase(pending->requestID);
            media_->activeMotions[pending->requestID] = std::move(active);
        }
    }
    statusWake_.notify();
    return std::nullopt;
}

void Server::completeMotionStart(std::string_view requestID, ByteView configuration) {
    // The configuration is checked before the motion is touched. A refused one leaves the start
    // pending, and the host app can still complete or fail it.
    if (!validMotionConfiguration(configuration))
        throw Error(std::string(errMotionConfigurationInvalid));
    std::shared_ptr<PendingMotion> pending;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->pendingMotions.find(requestID);
        if (found == media_->pendingMotions.end() || found->second->completed)
            throw Error(std::string(errMotionNotPending));
        // The flag is set under the lock and shared with failMotionStart, so one of the two calls
        // gets to send the result and later ones are told that the motion is not pending.
        found->second->completed = true;
        pending = found->second;
    }
    // The copied pointer keeps the motion alive here, even if handleMotionStart has meanwhile
    // timed out and removed its entry.
    pending->result.trySend(Bytes(configuration.begin(), configuration.end()));
}

void Server::failMotionStart(std::string_view requestID) {
    std::shared_ptr<PendingMotion> pending;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->pendingMotions.find(requestID);
        if (found == media_->pendingMotions.end() || found->second->completed)
            throw Error(std::string(errMotionNotPending));
        found->second->completed = true;
        pending = found->second;
    }
    // The empty result wakes handleMotionStart at once, so the phone need not wait for the time
    // limit to hear of the failure.
    pending->result.trySend(std::nullopt);
}

// ---- Stop, feedback, end --------------------------------------------------------------------

std::optional<Bytes> Server::handleMotionStop(const PromptControlRequest& request) {
    auto body = json::tryDecode<MotionIDControl>(asText(request.bytes));
    if (!body) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        // Only active motions are looked up, so a start still pending is not stopped by this. An
        // unknown ID and another phone's motion both end without a reply.
        auto found = media_->activeMotions.find(body->requestID);
        if (found == media_->activeMotions.end() ||
            found->second->connection.get() != &request.connection)
            return std::nullopt;
        media_->activeMotions.erase(found);
    }
    statusWake_.notify();
    return idReply("motion-stopped", body->requestID);
}

std::optional<Bytes> Server::handleMediaFeedback(const PromptControlRequest& request) {
    auto body = json::tryDecode<MediaFeedbackControl>(asText(request.bytes));
    if (!body || !validMediaFeedback(body->feedback)) return std::nullopt;
    const MediaDeliveryFeedback& feedback = body->feedback;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->activeMotions.find(feedback.requestID);
        if (found == media_->activeMotions.end()) return std::nullopt;
        ActiveMotion& motion = *found->second;
        // Feedback must describe the current viewport, and it cannot claim a directive newer than
        // the last one recorded. sendMediaDirective records the revision before sending so that a
        // quick phone passes this test.
        if (motion.connection.get() != &request.connection ||
            feedback.viewportGeneration != motion.viewport.generation ||
            feedback.appliedDirectiveRevision > motion.directiveRevision)
            return std::nullopt;
        // Three counters may stay equal but not fall: after decoded frame 40, a report of 38 is
        // dropped as out of date. Loss and queue depth are not compared, as they may go either
        // way.
        if (motion.feedback &&
            (feedback.appliedDirectiveRevision < motion.feedback->appliedDirectiveRevision ||
             feedback.newestDecodedFrame < motion.feedback->newestDecodedFrame ||
             feedback.newestPresentedContentGeneration <
                 motion.feedback->newestPresentedContentGeneration))
            return std::nullopt;
        motion.feedback = feedback;
    }
    if (diagnostics_)
        diagnostics_->observe(&request.connection, [&](DiagnosticSample& sample) {
            sample.decodedFrame = feedback.newestDecodedFrame;
            sample.presentedExact = feedback.newestPresentedContentGeneration;
            sample.incompleteFrames = feedback.incompleteFrameCount;
        });
    return idReply("media-feedback-accepted", feedback.requestID);
}

std::optional<MediaDeliveryFeedback> Server::motionFeedback(std::string_view requestID) const {
    // An empty result can mean an invalid ID, no active motion, or a motion that has had no
    // feedback yet.
    if (!validRequestID(requestID)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = media_->activeMotions.find(requestID);
    if (found == media_->activeMotions.end()) return std::nullopt;
    return found->second->feedback;
}

void Server::failMotion(std::string_view requestID, std::uint64_t sourceEpoch) {
    if (!validRequestID(requestID) || sourceEpoch == 0)
        throw Error(std::string(errMotionIdentityInvalid));
    std::shared_ptr<ActiveMotion> motion;
    ServerEvent event;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->activeMotions.find(requestID);
        // A motion has source epoch 0 until a directive sets it, and until then any nonzero epoch
        // is accepted. Afterwards a report about an earlier epoch cannot end the motion.
        if (found == media_->activeMotions.end() ||
            (found->second->sourceEpoch != 0 && found->second->sourceEpoch != sourceEpoch))
            throw Error(std::string(errMotionNotActive));
        motion = found->second;
        event.revision = nextEventRevisionLocked(motion->connection.get());
        event.catalogRevision = media_->catalog.revision;
    }
    event.kind = "motion-ended";
    event.sourceID = motion->sourceID;
    event.requestID = motion->requestID;
    event.sourceEpoch = sourceEpoch;
    event.viewportGeneration = motion->viewport.generation;
    // The event is sent before the motion is erased. If sending throws, the motion stays active
    // and the host app can report the failure again.
    sendServerEvent(*motion->connection, event);
    {
        std::lock_guard lock(mutex_);
        auto found = media_->activeMotions.find(requestID);
        // The lock was released during the send, so the entry may be gone or belong to another
        // motion; only the same object is erased.
        if (found != media_->activeMotions.end() && found->second == motion)
            media_->activeMotions.erase(found);
    }
    statusWake_.notify();
}

// ---- Datagrams, directives, tiles -----------------------------------------------------------

void Server::sendMotionDatagram(std::string_view requestID, ByteView datagram) {
    std::shared_ptr<ServerConnection> connection;
    std::int64_t maximum = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->activeMotions.find(requestID);
        if (found == media_->activeMotions.end()) throw Error(std::string(errMotionNotActive));
        // Pointer and limit are copied under the lock, so the send runs without it and the
        // connection stays alive even if the motion ends meanwhile.
        connection = found->second->connection;
        maximum = found->second->maximumDatagramBytes;
    }
    if (datagram.size() < minimumMotionDatagramBytes ||
        datagram.size() > static_cast<std::size_t>(maximum) ||
        !startsWithMediaMagic(datagram, motionDatagramMagic))
        throw Error(std::string(errMotionDatagramInvalid));
    // sendDatagram returns an error on failure, hence the negation. The outcome is counted below
    // before the exception is thrown, so failed sends show up in the diagnostics as well.
    const bool sent = !connection->quic().sendDatagram(datagram);
    if (diagnostics_)
        diagnostics_->observe(connection.get(), [&](DiagnosticSample& sample) {
            if (sent) {
                ++sample.datagrams;
                sample.datagramBytes += datagram.size();
            } else {
                ++sample.sendFailures;
            }
        });
    if (!sent) throw Error(std::string(errMotionDatagramNotSent));
}

void Server::sendMediaDirective(std::string_view requestID,
                                const MediaDeliveryDirective& directive) {
    std::shared_ptr<ActiveMotion> motion;
    std::uint64_t oldRevision = 0;
    std::uint64_t oldEpoch = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->activeMotions.find(requestID);
        // The directive must fit the motion as it is now. Revisions rise strictly: after 5,
        // another 5 is refused and 6 is accepted. The first directive fixes the source epoch and
        // later ones must repeat it.
        if (found == media_->activeMotions.end() || directive.requestID != requestID ||
            directive.viewportGeneration != found->second->viewport.generation ||
            (found->second->sourceEpoch != 0 &&
             directive.sourceEpoch != found->second->sourceEpoch) ||
            directive.revision <= found->second->directiveRevision ||
            !validMediaDirective(directive))
            throw Error(std::string(errDirectiveNotCurrent));
        motion = found->second;
        oldRevision = motion->directiveRevision;
        oldEpoch = motion->sourceEpoch;
        // The revision is taken before the lock is released. A second call with the same revision
        // is then refused, and feedback that arrives before the send has returned is already
        // valid.
        motion->directiveRevision = directive.revision;
        motion->sourceEpoch = directive.sourceEpoch;
    }
    std::optional<std::string_view> failure;
    Bytes frame;
    try {
        frame = encodeMediaDirective(directive);
        failure =
            sendOnOwnStream(motion->connection->quic(), clock_, frame, mediaDirectiveOpenTimeout,
                            mediaDirectiveWriteTimeout, "media control stream could not open",
                            "media directive could not be sent", "media directive could not close");
    } catch (const Error&) {
        // The error becomes a failure sentence instead of leaving the function, so that the
        // recorded revision is still put back below.
        failure = "media directive encoding failed";
    }
    wipe(frame);
    if (failure) {
        std::lock_guard lock(mutex_);
        auto found = media_->activeMotions.find(requestID);
        // The old values return only if this directive is still the latest. If revision 5 fails
        // after 6 was accepted, the motion keeps 6.
        if (found != media_->activeMotions.end() && found->second == motion &&
            motion->directiveRevision == directive.revision) {
            motion->directiveRevision = oldRevision;
            motion->sourceEpoch = oldEpoch;
        }
        throw Error(std::string(*failure));
    }
    if (diagnostics_)
        diagnostics_->observe(motion->connection.get(), [&](DiagnosticSample& sample) {
            ++sample.directives;
            // The mode is compared before it is overwritten on the next line; the other way round
            // no change would be counted.
            if (sample.mode != directive.mode) ++sample.modeChanges;
            sample.mode = directive.mode;
            sample.cause = directive.cause;
            sample.targetFPS = directive.targetFramesPerSecond;
            sample.targetBitrate = directive.targetVideoBitsPerSecond;
        });
    statusWake_.notify();
}

void Server::sendLosslessTileBatch(std::string_view requestID, ByteView batch) {
    std::shared_ptr<ActiveMotion> motion;
    std::uint64_t oldTile = 0;
    std::uint64_t oldBase = 0;
    bool advance = false;
    const auto header = losslessTileMetadata(batch);
    {
        std::lock_guard lock(mutex_);
        auto found = media_->activeMotions.find(requestID);
        // The header test stands before its fields are read. Since a header's epoch is not 0, a
        // motion whose epoch is still 0 takes no batch: a directive has to go first.
        if (found == media_->activeMotions.end() || !header ||
            header->sourceEpoch != found->second->sourceEpoch ||
            header->viewportGeneration != found->second->viewport.generation)
            throw Error(std::string(errTileBatchNotCurrent));
        motion = found->second;
        // A batch either builds on the newest tiles or repeats them exactly. With newest
        // generation 7 on base 5, base 7 to tile 9 advances, base 5 to tile 7 is a replay, and
        // base 5 to tile 8 is refused.
        advance = header->baseGeneration == motion->newestTileGeneration;
        const bool replay = header->tileGeneration == motion->newestTileGeneration &&
                            header->baseGeneration == motion->newestTileBaseGeneration;
        if (!advance && !replay) throw Error(std::string(errTileBatchNotCurrent));
        oldTile = motion->newestTileGeneration;
        oldBase = motion->newestTileBaseGeneration;
        // The new generation is recorded before sending, so the next batch can already build on it
        // and a competing one from the old base is refused. A replay changes nothing.
        if (advance) {
            motion->newestTileGeneration = header->tileGeneration;
            motion->newestTileBaseGeneration = header->baseGeneration;
        }
    }
    const MonotonicTime started = clock_.monotonicNow();
    const auto failure = sendOnOwnStream(
        motion->connection->quic(), clock_, batch, tileBatchOpenTimeout, tileBatchWriteTimeout,
        "lossless tile stream could not open", "lossless tile batch could not be sent",
        "lossless tile stream could not close");
    const auto tookMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started)
            .count();
    // A failed replay has nothing to undo. A failed advance is undone only while its generation is
    // still the newest, so a later batch that has already moved on is not set back.
    if (failure && advance) {
        std::lock_guard lock(mutex_);
        auto found = media_->activeMotions.find(requestID);
        if (found != media_->activeMotions.end() && found->second == motion &&
            motion->newestTileGeneration == header->tileGeneration) {
            motion->newestTileGeneration = oldTile;
            motion->newestTileBaseGeneration = oldBase;
        }
    }
    if (diagnostics_)
        diagnostics_->observe(motion->connection.get(), [&](DiagnosticSample& sample) {
            // The time is recorded for failed sends too and covers opening, writing and closing
            // the stream. The counters after the return are for batches that went out.
            sample.exactSendMS = tookMS;
            if (failure) return;
            ++sample.exactBatches;
            if (!advance) ++sample.exactReplays;
            sample.exactGeneration = header->tileGeneration;
            sample.exactBytes += batch.size();
        });
    // Thrown last, once the generations have been put back and the diagnostics have seen the
    // failed attempt.
    if (failure) throw Error(std::string(*failure));
}

}  // namespace corvane::transport
