// The audio of the selected source, host side and phone side: the start the host app answers
// with its encoder configuration, renewals every 12 s, the stop, and the "CVA1" datagrams.
#include <algorithm>

#include "corvane/platform/json.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "media_controls.hpp"
#include "media_state.hpp"

namespace corvane::transport {

namespace {

// Multiplied by the 960 frames that validAudioConfiguration requires per packet, this is
// 9,223,372,036,854,775,680, which still fits a signed 64-bit integer; one sequence more would
// not.
constexpr std::uint64_t largestAudioSequence = 9'607'679'205'057'058;

// Reads a big-endian number: the bytes 01 02 give 1 * 256 + 2 = 258. There is no bounds check, so
// the caller must have checked the length, and size may be at most 8.
std::uint64_t audioWord(ByteView bytes, std::size_t offset, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value = (value << 8) | bytes[offset + i];
    return value;
}

Bytes audioReply(const AudioControl& control) {
    std::string text = json::encode(control);
    return Bytes(text.begin(), text.end());
}

// Answers a pending audio start with no configuration, without waiting.
void answerAudioFailure(AudioSession& session) {
    // A session with a configuration has already been answered by completeAudioStart, so it gets
    // no second answer.
    if (!session.configuration) session.result.trySend(std::nullopt);
}

}  // namespace

// Both sides use this check: the host on what its app supplies, the phone on what it receives. 960
// frames at 48000 per second make packets of 20 ms, 50 a second. Stream ID 0 is excluded because
// audioRequestsLocked uses it for "not configured yet".
bool validAudioConfiguration(const AudioConfiguration& c) {
    return c.streamID != 0 && c.codec == "opus" && c.sampleRate == 48000 && c.channels == 1 &&
           c.framesPerPacket == 960 && !c.magicCookie.empty() &&
           c.magicCookie.size() <= maximumAudioCookieBytes;
}

// Returns the stream ID of a well-formed datagram. After the magic come a zero word at byte 4, the
// stream ID at byte 8 and the sequence at byte 16, all big-endian. The size test comes first, and
// its minimum must stay at 24 or more, because the reads go up to byte 23.
std::optional<std::uint64_t> audioDatagramStreamID(ByteView datagram) {
    if (datagram.size() < minimumAudioDatagramBytes ||
        datagram.size() > maximumAudioDatagramBytes ||
        !std::equal(audioDatagramMagic.begin(), audioDatagramMagic.end(), datagram.begin()))
        return std::nullopt;
    const std::uint64_t streamID = audioWord(datagram, 8, 8);
    if (audioWord(datagram, 4, 4) != 0 || streamID == 0 ||
        audioWord(datagram, 16, 8) > largestAudioSequence)
        return std::nullopt;
    return streamID;
}

// ---- Host -----------------------------------------------------------------------------------

bool Server::audioCurrentLocked(const AudioSession& session, MonotonicTime now) const {
    const MediaState& media = *media_;
    if (!authenticatedConns_.contains(session.connection) ||
        session.connection->quic().context().done() || now > session.expires ||
        media.catalog.availability != "ready")
        return false;
    auto selection = media.selectedSource.find(session.connection);
    if (selection == media.selectedSource.end() || selection->second != session.source.id)
        return false;
    // Compares kind and owning bundle as well as the id, so an id that now names something else
    // does not keep the old session alive.
    return std::any_of(media.catalog.sources.begin(), media.catalog.sources.end(),
                       [&](const SourceDescriptor& s) {
                           return s.id == session.source.id && s.kind == session.source.kind &&
                                  s.owningBundleIdentifier == session.source.owningBundleIdentifier;
                       });
}

// Removes each session that is no longer current, judging them all by the same moment. A start
// still waiting for its configuration is answered first, so it does not sit out its time limit.
// The result tells the caller whether to wake the status.
bool Server::dropStaleAudioLocked() {
    const MonotonicTime now = clock_.monotonicNow();
    bool dropped = false;
    std::erase_if(media_->audioSessions, [&](const auto& entry) {
        if (audioCurrentLocked(*entry.second, now)) return false;
        answerAudioFailure(*entry.second);
        dropped = true;
        return true;
    });
    return dropped;
}

// Sweeps stale sessions before listing, so the host app is not asked to serve them. A stream ID of
// 0 marks a session still waiting for its configuration.
std::vector<AudioRequest> Server::audioRequestsLocked() {
    if (dropStaleAudioLocked()) statusWake_.notify();
    std::vector<AudioRequest> requests;
    for (const auto& [id, session] : media_->audioSessions)
        requests.push_back({id, session->source.id, session->configuration.has_value(),
                            session->configuration ? session->configuration->streamID : 0});
    return requests;
}

// Starts go to startAudio, which writes its own response. Anything else is a stop or is treated as
// a renewal. An empty result means there are no reply bytes to send.
std::optional<Bytes> Server::handleAudioControl(ControlRequest& request) {
    auto body = json::tryDecode<AudioControl>(asText(request.bytes));
    if (!body || !validRequestID(body->requestID)) return std::nullopt;
    const ServerConnection& connection = request.call.connection;
    if (body->type == "start-audio") return startAudio(request, *body);

    const bool stop = body->type == "stop-audio";
    // The reply type is built from the request type: "stop-audio" becomes "stop-audio-ok", and a
    // renewal whose session is gone ends in "-ended". ClientSession::audioControl looks for
    // exactly these endings.
    AudioControl reply{body->type + "-ok", body->requestID, {}, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        auto found = media_->audioSessions.find(body->requestID);
        if (found == media_->audioSessions.end()) {
            // Stopping an unknown session still gets "-ok", so a repeated stop is no error.
            if (!stop) reply.type = body->type + "-ended";
        } else if (found->second->connection != &connection) {
            // A connection can neither renew nor stop a session of another one; that session stays
            // untouched.
            return std::nullopt;
        } else if (!stop && audioCurrentLocked(*found->second, clock_.monotonicNow())) {
            // The new lifetime counts from now, not from the old expiry, so early renewals do not
            // add up. Nothing in the list of requests changes, so the status is not woken.
            found->second->expires = clock_.monotonicNow() + audioSessionLifetime;
            return audioReply(reply);
        } else {
            // Reached by a stop, or by a renewal that came after the session went stale; only the
            // stop is answered with "-ok".
            if (!stop) reply.type = body->type + "-ended";
            answerAudioFailure(*found->second);
            media_->audioSessions.erase(found);
        }
    }
    statusWake_.notify();
    return audioReply(reply);
}

// Registers the session, waits for the host app's configuration, then checks again and answers.
// The lock is released during the wait because completeAudioStart and failAudio need it to deliver
// the result. It returns nothing in every case, since the response is written here.
std::optional<Bytes> Server::startAudio(ControlRequest& request, const AudioControl& body) {
    const ServerConnection& connection = request.call.connection;
    auto session = std::make_shared<AudioSession>();
    {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        auto safe = media.safeDatagram.find(&connection);
        auto selection = media.selectedSource.find(&connection);
        auto source =
            std::find_if(media.catalog.sources.begin(), media.catalog.sources.end(),
                         [&](const SourceDescriptor& s) { return s.id == body.sourceID; });
        // These checks come before the removal below, so a refused start leaves the connection's
        // present session running. A request ID already in use is refused as well.
        if (!authenticatedConns_.contains(&connection) || media.catalog.availability != "ready" ||
            safe == media.safeDatagram.end() || safe->second < minimumMotionDatagramPayload ||
            selection == media.selectedSource.end() || selection->second != body.sourceID ||
            source == media.catalog.sources.end() || media.audioSessions.contains(body.requestID))
            return std::nullopt;
        // One audio session per connection: a new start ends the one before.
        std::erase_if(media.audioSessions, [&](const auto& entry) {
            if (entry.second->connection != &connection) return false;
            answerAudioFailure(*entry.second);
            return true;
        });
        session->connection = &connection;
        // Keeps a copy of the descriptor, so that audioCurrentLocked can notice when the catalog
        // later changes under the same id.
        session->source = *source;
        session->requestID = body.requestID;
        session->expires = clock_.monotonicNow() + audioSessionLifetime;
        media.audioSessions[body.requestID] = session;
    }
    statusWake_.notify();

    auto [wait, endWait] = withTimeout(request.call.ctx, audioStartWaitLimit);
    ReceiveCase<std::optional<AudioConfiguration>> result(session->result);
    DoneCase connectionEnded(connection.quic().context());
    const FirstOfResult first = firstOf(wait, result, connectionEnded);
    // Index 1 is connectionEnded, the second case passed to firstOf. If the request was cancelled
    // or the connection ended, no response is written. Running out of time is different: the phone
    // is then told "audio-start-failed".
    const bool abandoned = first.error == ContextError::cancelled ||
                           (first.error == ContextError::none && first.index == 1);
    std::optional<AudioConfiguration> configuration;
    // The outer optional tells whether a result arrived; the inner one is empty when the start was
    // answered as failed.
    if (!abandoned && first.error == ContextError::none && result.value && *result.value)
        configuration = **result.value;

    bool current = false;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->audioSessions.find(session->requestID);
        // During the wait the session may have expired, been replaced or lost its source.
        // Comparing the pointer, not just the ID, makes sure this is the session registered above.
        current = found != media_->audioSessions.end() && found->second == session &&
                  audioCurrentLocked(*session, clock_.monotonicNow());
    }
    bool keep = false;
    if (!abandoned) {
        AudioControl reply{current && configuration ? "audio-started" : "audio-start-failed",
                           session->requestID,
                           {},
                           configuration};
        std::string text = json::encode(reply);
        // The response is written without holding the lock, so a slow peer does not block other
        // calls. The session is kept only if the write succeeded and the start was good.
        keep = writeControlResponse(request.call.ctx, request.call.stream,
                                    Bytes(text.begin(), text.end())) &&
               current && configuration;
    }
    if (!keep) {
        bool removed = false;
        {
            std::lock_guard lock(mutex_);
            auto found = media_->audioSessions.find(session->requestID);
            // Another call may have removed the session already, so only this very session is
            // erased, and the status is woken only if that happened.
            if (found != media_->audioSessions.end() && found->second == session) {
                answerAudioFailure(*session);
                media_->audioSessions.erase(found);
                removed = true;
            }
        }
        if (removed) statusWake_.notify();
    }
    return std::nullopt;
}

// Called with the encoder configuration for a pending start; it wakes the wait in startAudio. An
// invalid configuration throws before the session is touched, so a valid one can still follow.
void Server::completeAudioStart(std::string_view requestID,
                                const AudioConfiguration& configuration) {
    if (!validAudioConfiguration(configuration))
        throw Error(std::string(errAudioConfigurationInvalid));
    {
        std::lock_guard lock(mutex_);
        auto found = media_->audioSessions.find(requestID);
        // A session takes one configuration only; a second one, or one that arrives after the
        // session went stale, is refused.
        if (found == media_->audioSessions.end() || found->second->configuration ||
            !audioCurrentLocked(*found->second, clock_.monotonicNow()))
            throw Error(std::string(errAudioRequestNoLongerCurrent));
        // Once this is set, answerAudioFailure stays silent, so the waiting start gets one result.
        found->second->configuration = configuration;
        found->second->result.trySend(configuration);
    }
    statusWake_.notify();
}

void Server::failAudio(std::string_view requestID, std::uint64_t streamID) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->audioSessions.find(requestID);
        if (found == media_->audioSessions.end()) return;
        AudioSession& session = *found->second;
        // A stream ID of 0 ends the session whatever its state. Any other value must match the
        // configured stream, so a late failure from another stream leaves the session alone.
        if (streamID != 0 &&
            (!session.configuration || session.configuration->streamID != streamID))
            return;
        answerAudioFailure(session);
        media_->audioSessions.erase(found);
        removed = true;
    }
    if (removed) statusWake_.notify();
}

// The datagram must carry the stream ID configured for this request, so packets from an encoder
// with another stream ID are refused.
void Server::sendAudioDatagram(std::string_view requestID, ByteView datagram) {
    const auto streamID = audioDatagramStreamID(datagram);
    if (!streamID) throw Error(std::string(errAudioDatagramInvalid));
    std::shared_ptr<ServerConnection> connection;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->audioSessions.find(requestID);
        if (found == media_->audioSessions.end() || !found->second->configuration ||
            found->second->configuration->streamID != *streamID ||
            !audioCurrentLocked(*found->second, clock_.monotonicNow()))
            throw Error(std::string(errAudioSessionNotActive));
        // Taking a shared pointer under the lock keeps the connection alive for the send after the
        // lock is released. The entry is there because audioCurrentLocked has just found it.
        connection = authenticatedConns_.at(found->second->connection);
    }
    // Throws only when the connection itself is done; otherwise the result of sendDatagram is
    // passed over, and one packet may be lost without ending the sound.
    if (connection->quic().sendDatagram(datagram) && connection->quic().context().done())
        throw Error(std::string(errAudioConnectionEnded));
}

// ---- Phone ----------------------------------------------------------------------------------

AudioStream ClientSession::startAudio(const Context& ctx, std::string_view sourceID) {
    // The host makes the same check before it accepts a start, so asking without enough datagram
    // room would be pointless.
    if (safeDatagramPayload_ < minimumMotionDatagramPayload)
        throw Error(std::string(errAudioDatagramsNotNegotiated));
    const std::string requestID = newRequestID();
    const std::string text =
        json::encode(AudioControl{"start-audio", requestID, std::string(sourceID), std::nullopt});
    SecureBuffer reply = exchange(ctx, SecureBuffer(asBytes(text)));
    auto decoded = json::tryDecode<AudioControl>(asText(reply.view()));
    reply.clear();
    // The reply must repeat the new request ID, and its configuration is checked again here before
    // a decoder relies on it. The returned ID is what later renewals and the stop must name.
    if (!decoded || decoded->type != "audio-started" || decoded->requestID != requestID ||
        !decoded->configuration || !validAudioConfiguration(*decoded->configuration))
        throw Error(std::string(errSoundNotStarted));
    return {requestID, std::move(*decoded->configuration)};
}

// Sends a renewal or a stop for a running session. It returns only on the "-ok" form of the type;
// "-ended" throws an error of its own, so the caller can tell a session that is over from a
// refused or unreadable reply.
void ClientSession::audioControl(const Context& ctx, std::string_view type,
                                 std::string_view requestID) {
    if (!validRequestID(requestID)) throw Error(std::string(errInvalidAudioRequestIdentifier));
    const std::string text =
        json::encode(AudioControl{std::string(type), std::string(requestID), {}, std::nullopt});
    SecureBuffer reply = exchange(ctx, SecureBuffer(asBytes(text)));
    auto decoded = json::tryDecode<AudioControl>(asText(reply.view()));
    reply.clear();
    if (decoded && decoded->requestID == requestID) {
        if (decoded->type == std::string(type) + "-ended")
            throw Error(std::string(errAudioEndedByComputer));
        if (decoded->type == std::string(type) + "-ok") return;
    }
    throw Error(std::string(errAudioControlRefused));
}

// Checks the form only and returns the whole datagram; comparing its stream ID with the current
// stream is left to the caller.
Bytes ClientSession::receiveAudioDatagram(const Context& ctx) {
    Bytes datagram = receiveMediaDatagram(ctx, true);
    if (!audioDatagramStreamID(datagram)) throw Error(std::string(errAudioDatagramInvalid));
    return datagram;
}

}  // namespace corvane::transport
