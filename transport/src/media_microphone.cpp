// The phone's microphone lent to the Mac, host side and phone side: the one microphone session of
// the whole host, started by a phone and completed by the host app, renewed every 12 s; the
// phone's "CVA1" packets admitted in sequence order for the host app's virtual microphone.
#include <algorithm>

#include "corvane/platform/json.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/transport/server_events.hpp"
#include "media_controls.hpp"
#include "media_state.hpp"

namespace corvane::transport {

namespace {

constexpr std::size_t audioSequenceOffset = 16;  // of the 8-byte sequence in a "CVA1" datagram

// The eight bytes are read most significant first, so a field ending in 01 02 with zeros before it
// gives 258. Bytes 16 to 23 must exist; admitMicrophonePacket calls this only after
// audioDatagramStreamID has accepted the datagram.
std::uint64_t microphoneSequence(ByteView datagram) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = (value << 8) | datagram[audioSequenceOffset + i];
    return value;
}

Bytes microphoneReply(const AudioControl& control) {
    std::string text = json::encode(control);
    return Bytes(text.begin(), text.end());
}

}  // namespace

// ---- Host: the session ----------------------------------------------------------------------

void Server::endMicrophoneLocked() {
    // The caller holds mutex_. The session is moved out first, so the host's single slot is
    // already empty when the waiters are woken. A caller that holds a reference to
    // media_->microphone sees it become null here.
    std::shared_ptr<MicrophoneSession> session = std::move(media_->microphone);
    media_->microphone.reset();
    if (!session) return;
    // Two kinds of waiter may hold this session: done wakes receiveMicrophoneDatagram, and the
    // empty result wakes a startMicrophone that is still waiting for the host app.
    session->done.cancel();
    session->result.trySend(std::nullopt);
    statusWake_.notify();
}

// A session can stop being current just because time passes, while it still sits in the slot.
// Callers therefore ask this before each use, and microphoneRequestsLocked and a late renewal
// clear such a session away.
bool Server::microphoneCurrentLocked(const MicrophoneSession& session) const {
    return media_->microphoneAvailable && audioCurrentLocked(session, clock_.monotonicNow());
}

// Gives the host app at most one request. Asking has a side effect: a session that is no longer
// current is ended here, which is why startMicrophone calls it merely to free the slot.
std::vector<MicrophoneRequest> Server::microphoneRequestsLocked() {
    const std::shared_ptr<MicrophoneSession>& session = media_->microphone;
    if (!session) return {};
    if (!microphoneCurrentLocked(*session)) {
        endMicrophoneLocked();
        return {};
    }
    // The configuration can be dereferenced because startMicrophone fills it in before it puts the
    // session in the slot. While active is false, the request still awaits
    // completeMicrophoneStart.
    return {{session->requestID, session->source.id, *session->configuration, session->active}};
}

// ---- Host: the controls ---------------------------------------------------------------------

std::optional<Bytes> Server::handleMicrophoneControl(ControlRequest& request) {
    auto body = json::tryDecode<AudioControl>(asText(request.bytes));
    if (!body || !validRequestID(body->requestID)) return std::nullopt;
    // A start takes its own path because it has to wait for the host app and writes its own
    // answer; stop and renew are settled at once under the lock.
    if (body->type == "start-microphone") {
        if (!body->configuration || !validAudioConfiguration(*body->configuration))
            return std::nullopt;
        return startMicrophone(request, *body);
    }
    const ServerConnection& connection = request.call.connection;
    const bool stop = body->type == "stop-microphone";
    // The answer's type is built from the request's: "renew-microphone" gives
    // "renew-microphone-ok", or "renew-microphone-ended" when there is nothing left to renew.
    AudioControl reply{body->type + "-ok", body->requestID, {}, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        const std::shared_ptr<MicrophoneSession>& session = media_->microphone;
        // Stopping a session that is already gone still answers "stop-microphone-ok", so a phone
        // may repeat its stop. Only a renewal has to learn that the session ended.
        if (!session || session->requestID != body->requestID) {
            if (!stop) reply.type = body->type + "-ended";
        } else if (session->connection != &connection) {
            if (!stop) return std::nullopt;  // not this phone's session: nothing changes
        } else if (!stop && microphoneCurrentLocked(*session)) {
            // The new expiry counts from now and is not added to the old one, so several quick
            // renewals do not pile up extra lifetime.
            session->expires = clock_.monotonicNow() + audioSessionLifetime;
        } else {
            // Reached by the owner's stop, and by the owner's renewal of a session that is no
            // longer current. Both free the slot; only the renewal reports "-ended".
            if (!stop) reply.type = body->type + "-ended";
            endMicrophoneLocked();
        }
    }
    return microphoneReply(reply);
}

// Works in three steps: take the slot under the lock, wait unlocked for completeMicrophoneStart,
// then check again and write the answer. Refusals found in the first step are returned as bytes;
// after the wait the answer has gone to the stream directly, so the return value is empty.
std::optional<Bytes> Server::startMicrophone(ControlRequest& request, const AudioControl& body) {
    const ServerConnection& connection = request.call.connection;
    auto session = std::make_shared<MicrophoneSession>();
    {
        // Checking the slot and filling it happen under one lock, so two phones that start
        // together cannot both get the microphone.
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        (void)microphoneRequestsLocked();  // ends a session that is no longer current
        // A repeated start with the same request ID does not count as a restart: the session stays
        // and the repeat is refused below as "microphone-busy".
        if (media.microphone && media.microphone->connection == &connection &&
            media.microphone->requestID != body.requestID)
            endMicrophoneLocked();  // the phone starts again: its old session goes
        auto safe = media.safeDatagram.find(&connection);
        auto selection = media.selectedSource.find(&connection);
        auto source =
            std::find_if(media.catalog.sources.begin(), media.catalog.sources.end(),
                         [&](const SourceDescriptor& s) { return s.id == body.sourceID; });
        // The source must be in the catalog and also be the one this connection has selected. The
        // end() tests stand before the uses of safe->second and selection->second because those
        // iterators may point at nothing.
        if (!authenticatedConns_.contains(&connection) || !media.microphoneAvailable ||
            media.microphone || media.catalog.availability != "ready" ||
            safe == media.safeDatagram.end() || safe->second < minimumMicrophoneDatagramPayload ||
            selection == media.selectedSource.end() || selection->second != body.sourceID ||
            source == media.catalog.sources.end()) {
            // The order decides which reason the phone hears. With the switch off it is told
            // "microphone-unavailable" even if a session exists; a missing selection with a free
            // slot gives "microphone-start-failed".
            std::string refusal = !media.microphoneAvailable ? "microphone-unavailable"
                                  : media.microphone         ? "microphone-busy"
                                                             : "microphone-start-failed";
            return microphoneReply({std::move(refusal), body.requestID, {}, std::nullopt});
        }
        std::array<std::uint8_t, 8> random{};
        try {
            fillRandom(random);
        } catch (const std::exception&) {
            // Nothing has been stored in the slot yet, so this exit has nothing to undo.
            return std::nullopt;
        }
        std::uint64_t streamID = 0;
        for (std::uint8_t byte : random)
            streamID = (streamID << 8) | byte;
        session->connection = &connection;
        session->source = *source;
        session->requestID = body.requestID;
        session->configuration = *body.configuration;
        // The stream ID the phone sent is replaced by the host's random one. Zero becomes 1
        // because failMicrophone reads a stream ID of 0 as "whichever stream the session has".
        session->configuration->streamID = streamID == 0 ? 1 : streamID;
        session->expires = clock_.monotonicNow() + audioSessionLifetime;
        // The session goes into the slot last, with its fields filled, since other threads can use
        // it as soon as the lock is released.
        media.microphone = session;
    }
    statusWake_.notify();

    auto [wait, endWait] = withTimeout(request.call.ctx, audioStartWaitLimit);
    ReceiveCase<std::optional<AudioConfiguration>> result(session->result);
    DoneCase connectionEnded(connection.quic().context());
    // Index 0 is the host app's result and index 1 the end of the connection. The mutex is free
    // during the wait, as completeMicrophoneStart needs it to deliver the result.
    const FirstOfResult first = firstOf(wait, result, connectionEnded);
    // A timeout is not counted as abandoned: the phone is still there and gets
    // "microphone-start-failed". A cancelled request or an ended connection gets no answer.
    const bool abandoned = first.error == ContextError::cancelled ||
                           (first.error == ContextError::none && first.index == 1);
    std::optional<AudioConfiguration> configuration;
    // There are two layers to test: the outer value is empty if no result arrived, the inner one
    // if endMicrophoneLocked ended the session during the wait.
    if (!abandoned && first.error == ContextError::none && result.value && *result.value)
        configuration = **result.value;

    bool current = false;
    {
        std::lock_guard lock(mutex_);
        // The session may have been ended or replaced since the result was sent. The switch needs
        // no test here, because turning it off empties the slot and the comparison then fails.
        current = media_->microphone == session && session->active &&
                  audioCurrentLocked(*session, clock_.monotonicNow());
    }
    bool keep = false;
    if (!abandoned) {
        const AudioControl reply{
            current && configuration ? "microphone-started" : "microphone-start-failed",
            session->requestID,
            {},
            configuration};
        // The write comes first in the condition, so a failure answer is sent as well. The session
        // is kept only if the answer was written and said "microphone-started".
        keep =
            writeControlResponse(request.call.ctx, request.call.stream, microphoneReply(reply)) &&
            current && configuration;
    }
    if (!keep) {
        std::lock_guard lock(mutex_);
        // The comparison protects a newer session that may have taken the slot in the meantime.
        if (media_->microphone == session) endMicrophoneLocked();
    }
    return std::nullopt;
}

// ---- Host: the host app's side --------------------------------------------------------------

void Server::setMicrophoneAvailable(bool available) {
    std::vector<std::pair<std::shared_ptr<ServerConnection>, ServerEvent>> events;
    {
        // The events are only collected under the lock and are sent after it is released. The
        // shared pointers keep the connections alive until then.
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        // Setting the same value again changes no revision and sends no event.
        if (media.microphoneAvailable == available) return;
        media.microphoneAvailable = available;
        ++media.catalog.revision;
        if (!available) endMicrophoneLocked();
        for (const auto& [key, connection] : authenticatedConns_) {
            ServerEvent event;
            event.revision = nextEventRevisionLocked(key);
            event.catalogRevision = media.catalog.revision;
            event.kind = "source-catalog-changed";
            if (auto selection = media.selectedSource.find(key);
                selection != media.selectedSource.end())
                event.sourceID = selection->second;
            events.emplace_back(connection, std::move(event));
        }
    }
    for (auto& [connection, event] : events) {
        // An Error from one connection is caught inside the loop, so the remaining phones still
        // get their event.
        try {
            sendServerEvent(*connection, event);
        } catch (const Error&) {
            // The phone reads the switch again with its next catalog.
        }
    }
}

void Server::completeMicrophoneStart(std::string_view requestID) {
    {
        std::lock_guard lock(mutex_);
        const std::shared_ptr<MicrophoneSession>& session = media_->microphone;
        // A second completion of the same request is refused here, because the first one set
        // active.
        if (!session || session->requestID != requestID || session->active ||
            !microphoneCurrentLocked(*session))
            throw Error(std::string(errMicrophoneRequestNoLongerCurrent));
        // Active is set before the result is sent, and both under the lock, because
        // startMicrophone checks active once it wakes. The lifetime starts afresh, so time spent
        // waiting for the host app is not charged to the session.
        session->active = true;
        session->expires = clock_.monotonicNow() + audioSessionLifetime;
        session->result.trySend(std::optional<AudioConfiguration>(session->configuration));
    }
    statusWake_.notify();
}

void Server::failMicrophone(std::string_view requestID, std::uint64_t streamID) {
    std::lock_guard lock(mutex_);
    const std::shared_ptr<MicrophoneSession>& session = media_->microphone;
    // Ends a waiting session as well as an active one. A request ID or stream ID that does not
    // match is ignored, so a late failure report cannot end a newer session.
    if (session && session->requestID == requestID &&
        (streamID == 0 || session->configuration->streamID == streamID))
        endMicrophoneLocked();
}

Bytes Server::receiveMicrophoneDatagram(const Context& ctx, std::string_view requestID) {
    std::shared_ptr<MicrophoneSession> session;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps the session and its packet queue alive while this call waits
        // without the lock.
        session = media_->microphone;
        if (!session || session->requestID != requestID || !session->active ||
            !microphoneCurrentLocked(*session))
            throw Error(std::string(microphoneEnded));
    }
    ReceiveCase<Bytes> packet(session->packets);
    DoneCase ended(session->done.context);
    const FirstOfResult first = firstOf(ctx, packet, ended);
    // The caller's own cancellation or timeout is reported as ContextEndedError, which keeps it
    // apart from the end of the microphone session.
    if (first.error != ContextError::none) throw ContextEndedError(first.error);
    if (first.index != 0 || !packet.value) throw Error(std::string(microphoneEnded));
    std::lock_guard lock(mutex_);
    // The session may have ended while the packet was being taken, so it is checked again and a
    // packet from an ended session is not handed out.
    if (media_->microphone != session || !microphoneCurrentLocked(*session))
        throw Error(std::string(microphoneEnded));
    return std::move(*packet.value);
}

// ---- Host: the phone's packets --------------------------------------------------------------

void Server::startMicrophoneReceive(const std::shared_ptr<ServerConnection>& connection) {
    {
        std::lock_guard lock(mutex_);
        // The set allows one receive loop per connection; a second loop would compete for the same
        // datagrams.
        if (!media_->microphoneReceivers.insert(connection.get()).second) return;
    }
    // The task holds the shared pointer, so the connection, whose raw address is the key in the
    // set, outlives the loop.
    const bool started = submitTask([this, connection] {
        while (true) {
            auto datagram = connection->quic().receiveDatagram(serverContext_.context);
            if (!datagram) break;
            admitMicrophonePacket(*connection, datagram.value());
        }
        std::lock_guard lock(mutex_);
        media_->microphoneReceivers.erase(connection.get());
    });
    // If the task was not accepted, the mark is taken back, so a later call can try again.
    if (!started) {
        std::lock_guard lock(mutex_);
        media_->microphoneReceivers.erase(connection.get());
    }
}

void Server::admitMicrophonePacket(const ServerConnection& connection, ByteView datagram) {
    const auto streamID = audioDatagramStreamID(datagram);
    if (!streamID) return;
    const std::uint64_t sequence = microphoneSequence(datagram);
    std::lock_guard lock(mutex_);
    const std::shared_ptr<MicrophoneSession>& session = media_->microphone;
    if (!session || session->connection != &connection || !session->active ||
        !microphoneCurrentLocked(*session) || session->configuration->streamID != *streamID)
        return;
    // Sequences must rise but may skip: after 5 and 7, a 6 is dropped and a 9 is admitted. The
    // received flag lets the first packet in whatever its number, even 0.
    if (session->received && sequence <= session->lastSequence) return;  // repeated or late
    session->received = true;
    session->lastSequence = sequence;
    session->packets.sendDroppingOldest(Bytes(datagram.begin(), datagram.end()));
}

// ---- Phone ----------------------------------------------------------------------------------

AudioStream ClientSession::startMicrophone(const Context& ctx, std::string_view sourceID,
                                           const AudioConfiguration& configuration) {
    // Both checks are made before anything is sent, so an unsuitable connection or format costs no
    // exchange with the host.
    if (safeDatagramPayload_ < minimumMicrophoneDatagramPayload ||
        !validAudioConfiguration(configuration))
        throw Error(std::string(errMicrophoneFormatUnavailable));
    const std::string requestID = newRequestID();
    const std::string text = json::encode(
        AudioControl{"start-microphone", requestID, std::string(sourceID), configuration});
    SecureBuffer reply = exchange(ctx, SecureBuffer(asBytes(text)));
    auto decoded = json::tryDecode<AudioControl>(asText(reply.view()));
    reply.clear();
    if (decoded && decoded->requestID == requestID) {
        if (decoded->type == "microphone-busy") throw Error(std::string(errMicrophoneInUse));
        if (decoded->type == "microphone-unavailable")
            throw Error(std::string(errMicrophoneNotInstalled));
        if (decoded->type == "microphone-started" && decoded->configuration &&
            validAudioConfiguration(*decoded->configuration)) {
            // The configuration kept is the host's, not the one passed in, because its stream ID
            // is the one admitMicrophonePacket compares.
            AudioStream stream{requestID, std::move(*decoded->configuration)};
            // The sending task is started once and serves later microphone sessions too, since it
            // looks up the current stream for each packet.
            microphoneOnce_.call(
                [this] { pushTasks_.submit([this] { sendMicrophonePackets(); }); });
            std::lock_guard lock(microphoneMutex_);
            microphoneCurrent_ = stream;
            return stream;
        }
    }
    throw Error(std::string(errMicrophoneNotStarted));
}

void ClientSession::sendMicrophoneDatagram(std::string_view requestID, ByteView datagram) {
    const auto streamID = audioDatagramStreamID(datagram);
    if (!streamID) throw Error(std::string(errMicrophonePacketInvalid));
    std::lock_guard lock(microphoneMutex_);
    // The packet must carry the current request and stream ID, so audio made for an earlier
    // session is refused before it is queued.
    if (!microphoneCurrent_ || microphoneCurrent_->requestID != requestID ||
        microphoneCurrent_->configuration.streamID != *streamID || connection_->context().done())
        throw Error(std::string(errMicrophoneSenderNoLongerCurrent));
    microphonePackets_.sendDroppingOldest(
        MicrophonePacket{std::string(requestID), Bytes(datagram.begin(), datagram.end())});
}

void ClientSession::stopMicrophone(const Context& ctx, std::string_view requestID) {
    {
        // The local stream is cleared before the host is asked, so packets still queued are
        // dropped even if the request fails.
        std::lock_guard lock(microphoneMutex_);
        if (microphoneCurrent_ && microphoneCurrent_->requestID == requestID)
            microphoneCurrent_.reset();
    }
    audioControl(ctx, "stop-microphone", requestID);
}

void ClientSession::sendMicrophonePackets() {
    const Context& connectionEnded = connection_->context();
    while (true) {
        Received<MicrophonePacket> packet = microphonePackets_.receive(connectionEnded);
        if (!packet.ok()) return;
        {
            // A packet may have waited in the queue across a stop or a new start, so its request
            // ID is checked again just before sending. The lock is released before the datagram
            // goes out.
            std::lock_guard lock(microphoneMutex_);
            if (!microphoneCurrent_ || microphoneCurrent_->requestID != packet.value->requestID)
                continue;
        }
        (void)connection_->sendDatagram(packet.value->datagram);
    }
}

}  // namespace corvane::transport
