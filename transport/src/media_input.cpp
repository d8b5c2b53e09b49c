// Remote input on the host side: the record rules and framing shared with the phone, the "CVI1"
// stream handler with its leases and release-all debts, and the host app's receive and
// completion of events.
#include <algorithm>
#include <cmath>

#include "corvane/platform/json.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/input.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/transport/server_events.hpp"
#include "media_state.hpp"
#include "text_rules.hpp"

namespace corvane::transport {

namespace {

// Takes input events from a phone's stream, checks them and passes them to the host app one at a
// time. handleInputStream reads a record, dispatchInputEvent registers and queues it,
// receiveInputEvent claims it for the host app, and completeInputEvent sends the result back to
// the waiting dispatcher. A lease ties a stream to its controller, and only events of the
// controller's latest lease are accepted or claimed. When that lease ends, is replaced or goes
// silent, a release-all is owed, which receiveInputEvent hands out before further events of that
// controller. mutex_ guards this shared state, and methods ending in Locked expect it to be held.
constexpr std::uint64_t inputStreamRefused = 1;  // stream error code of a refused input stream

constexpr TextRule inputSourceIDRule{maximumInputSourceIDBytes, true, true, true};
constexpr TextRule inputTextRule{maximumInputTextBytes, false, false, true};
constexpr TextRule ackSourceIDRule{maximumInputSourceIDBytes, true, true, false};

bool withinMagnitude(double value, double limit) {
    return std::fabs(value) <= limit;
}

bool knownButton(std::string_view button) {
    return button == "left" || button == "middle" || button == "right";
}

// USB HID keyboard usages. The digit row at 0x1E to 0x27 and the space bar at 0x2C fall in the
// gaps and are refused as keys; such characters can come as text, which does not consult this
// list.
bool acceptedKeyUsage(std::uint32_t usage) {
    return (usage >= 0x04 && usage <= 0x1D) ||  // letters a to z
           (usage >= 0x28 && usage <= 0x2B) ||  // Return, Escape, Delete, Tab
           usage == 0x4A || usage == 0x4B ||    // Home, Page Up
           usage == 0x4D || usage == 0x4E ||    // End, Page Down
           (usage >= 0x4F && usage <= 0x52) ||  // the four arrows
           (usage >= 0xE0 && usage <= 0xE7);    // the modifiers
}

void resetInputStream(quic::Stream& stream) {
    stream.cancelRead(inputStreamRefused);
    stream.cancelWrite(inputStreamRefused);
}

template <class Value>
SecureBuffer encodeRecordOf(const Value& value) {
    constexpr std::string_view failed = "input record encoding failed";
    std::string body;
    try {
        body = json::encode(value);
    } catch (const json::EncodeError&) {
        throw Error(std::string(failed));
    }
    // The newline is part of the body, so it counts toward the limit and the length in the header.
    body.push_back('\n');
    if (body.size() > maximumInputRecordBytes) {
        wipe(body);
        throw Error(std::string(failed));
    }
    SecureBuffer record(inputRecordHeaderBytes + body.size());
    const auto length = static_cast<std::uint32_t>(body.size());
    // Most significant byte first: a body of 300 bytes, newline included, is 0x012C, so the last
    // two header bytes are 0x01 and 0x2C. inputRecordBodyLength reads it back the same way.
    for (std::size_t i = 0; i < inputRecordHeaderBytes; ++i)
        record.data()[i] =
            static_cast<std::uint8_t>(length >> (8 * (inputRecordHeaderBytes - 1 - i)));
    std::copy(body.begin(), body.end(), record.data() + inputRecordHeaderBytes);
    wipe(body);
    return record;
}

// Counts characters rather than bytes: "é" takes two bytes in UTF-8 and counts once. A malformed
// sequence ends the count there.
std::size_t codePoints(std::string_view text) {
    std::size_t count = 0;
    std::size_t index = 0;
    while (index < text.size() && utf8::decodeNext(text, index))
        ++count;
    return count;
}

// The event's counts in the connection's diagnostics.
void countInputEvent(DiagnosticSample& sample, const InputEvent& event) {
    // One event adds to one kind of count. Text adds its code points, so "abc" adds 3; a key
    // counts on press and not on release, and the "up" and "center" pointer actions add nothing.
    if (event.keyboard) {
        if (!event.keyboard->text.empty())
            sample.typedCharacters += codePoints(event.keyboard->text);
        else if (event.keyboard->pressed)
            ++sample.keys;
    } else if (event.pointer) {
        const std::string& action = event.pointer->action;
        if (action == "down") ++sample.clicks;
        if (action == "move") ++sample.pointerMoves;
        if (action == "scroll") ++sample.scrolls;
    } else if (event.window) {
        ++sample.windowActions;
    } else if (event.system) {
        ++sample.systemActions;
    }
}

// Sets no request identifier and makes no pending entry, so a release passes through no claim and
// the host app has nothing to complete.
InputRequest releaseAllRequest(const std::string& controllerID) {
    InputRequest request;
    request.controllerID = controllerID;
    request.event.pointer = PointerInput{};
    request.event.pointer->action = std::string(releaseAllAction);
    return request;
}

}  // namespace

// ---- Rules ----------------------------------------------------------------------------------

bool validPointerInput(const PointerInput& p) {
    if (!std::isfinite(p.deltaX) || !std::isfinite(p.deltaY) || !std::isfinite(p.scrollX) ||
        !std::isfinite(p.scrollY))
        return false;
    // Each action fixes which fields may be set, and a stray value makes the event invalid instead
    // of being ignored. A "move" with deltaX 0 and deltaY 0 fails, as does a "move" that has a
    // clickCount of 1; "down" and "up" need a click count of 1 or 2.
    const bool noDelta = p.deltaX == 0 && p.deltaY == 0;
    const bool noScroll = p.scrollX == 0 && p.scrollY == 0;
    if (p.action == "move")
        return p.button.empty() && !noDelta && withinMagnitude(p.deltaX, maximumPointerDelta) &&
               withinMagnitude(p.deltaY, maximumPointerDelta) && noScroll && p.clickCount == 0;
    if (p.action == "down" || p.action == "up")
        return knownButton(p.button) && noDelta && noScroll &&
               (p.clickCount == 1 || p.clickCount == 2);
    if (p.action == "scroll")
        return p.button.empty() && noDelta && !noScroll &&
               withinMagnitude(p.scrollX, maximumScrollDelta) &&
               withinMagnitude(p.scrollY, maximumScrollDelta) && p.clickCount == 0;
    if (p.action == "center") return p.button.empty() && noDelta && noScroll && p.clickCount == 0;
    return false;
}

bool validKeyboardInput(const KeyboardInput& k) {
    // Typed text is sent as a press with usage 0. Without text the usage decides alone, so both
    // the press and the release of a listed key pass.
    if (!k.text.empty())
        return k.hidUsage == 0 && k.pressed && followsTextRule(k.text, inputTextRule);
    return acceptedKeyUsage(k.hidUsage);
}

bool validInputEvent(const InputEvent& event) {
    if (!followsTextRule(event.sourceID, inputSourceIDRule)) return false;
    if (event.sequence == 0 || event.clientMonotonicTimeNS == 0) return false;
    const int parts = int{event.pointer.has_value()} + int{event.keyboard.has_value()} +
                      int{event.window.has_value()} + int{event.system.has_value()};
    // Exactly one part may be present. The branches below rely on it: once the first three are
    // ruled out, system must hold a value.
    if (parts != 1) return false;
    if (event.pointer) return validPointerInput(*event.pointer);
    if (event.keyboard) return validKeyboardInput(*event.keyboard);
    if (event.window)
        return event.window->action == "bring-forward" ||
               event.window->action == "return-to-background";
    return event.system->action == "spotlight-search" || event.system->action == "wake";
}

bool validPointerPosition(const PointerPosition& position) {
    return std::isfinite(position.x) && std::isfinite(position.y) && position.x >= 0 &&
           position.x <= 1 && position.y >= 0 && position.y <= 1;
}

bool validInputErrorCode(std::string_view code) {
    return code.size() <= maximumInputErrorCodeBytes && withoutLineBreaks(code);
}

bool validInputAck(const InputAck& ack) {
    if (ack.sequence == 0 || !validInputErrorCode(ack.errorCode)) return false;
    if (!followsTextRule(ack.sourceID, ackSourceIDRule)) return false;
    // A code is present exactly when the event was not posted: posted with "host-busy" fails, and
    // so does not posted with an empty code. completeInputEvent fills in a default code to keep
    // this.
    if (ack.posted != ack.errorCode.empty()) return false;
    if (ack.pointerPosition)
        return ack.posted && !ack.sourceID.empty() && validPointerPosition(*ack.pointerPosition);
    return true;
}

// ---- Records --------------------------------------------------------------------------------

std::size_t inputRecordBodyLength(const std::array<std::uint8_t, inputRecordHeaderBytes>& header) {
    std::uint32_t length = 0;
    for (std::uint8_t byte : header)
        length = (length << 8) | byte;
    // Checked before readInputRecord sizes its buffer, so a header cannot ask for more than the
    // record limit.
    if (length == 0 || length > maximumInputRecordBytes)
        throw Error(std::string(errInputRecordLengthInvalid));
    return length;
}

SecureBuffer encodeInputRecord(const InputEvent& event) {
    return encodeRecordOf(event);
}

SecureBuffer encodeInputRecord(const InputAck& ack) {
    return encodeRecordOf(ack);
}

std::optional<InputEvent> decodeInputEvent(ByteView body) {
    auto event = json::tryDecode<InputEvent>(asText(body));
    if (!event || !validInputEvent(*event)) return std::nullopt;
    return event;
}

std::optional<InputAck> decodeInputAck(ByteView body) {
    auto ack = json::tryDecode<InputAck>(asText(body));
    if (!ack || !validInputAck(*ack)) return std::nullopt;
    return ack;
}

SecureBuffer readInputRecord(const Context& ctx, quic::Stream& stream) {
    std::array<std::uint8_t, inputRecordHeaderBytes> header{};
    if (!stream.readExactly(ctx, header)) throw Error(std::string(errInputRecordReadFailed));
    SecureBuffer body(inputRecordBodyLength(header));
    if (!stream.readExactly(ctx, body.span())) throw Error(std::string(errInputRecordReadFailed));
    return body;
}

void writeInputRecord(const Context& ctx, quic::Stream& stream, SecureBuffer record) {
    const bool failed = static_cast<bool>(writeAll(ctx, stream, record.view()));
    record.clear();
    if (failed) throw Error(std::string(errInputRecordWriteFailed));
}

// ---- Host: leases ---------------------------------------------------------------------------

void Server::queueInputReleaseLocked(const std::string& controllerID) {
    if (controllerID.empty()) return;
    // The debt is kept by controller and not by stream, since it has to outlive the stream that
    // caused it. The notify wakes receiveInputEvent if it is waiting.
    media_->pendingInputReleases.insert(controllerID);
    media_->inputReleaseWake.notify();
}

std::shared_ptr<InputLease> Server::beginInputStreamLocked(const ServerConnection& connection,
                                                           const std::string& controllerID,
                                                           quic::Stream& stream) {
    MediaState& media = *media_;
    auto lease = std::make_shared<InputLease>(
        InputLease{controllerID, &connection, &stream, stream.id(), false});
    auto latest = media.latestInputStream.find(controllerID);
    // A controller has one latest input stream, whichever connection it comes from. The old one is
    // reset and a release is queued, so keys or buttons it left pressed do not carry over into the
    // new stream.
    if (latest != media.latestInputStream.end()) {
        // The superseded stream's handler is still running, since its lease is the latest.
        if (latest->second->stream) resetInputStream(*latest->second->stream);
        queueInputReleaseLocked(controllerID);
    }
    media.inputStreams[&connection] = lease;
    media.latestInputStream[controllerID] = lease;
    return lease;
}

void Server::endInputStream(const std::shared_ptr<InputLease>& lease) {
    std::lock_guard lock(mutex_);
    MediaState& media = *media_;
    // Taken away first, under the lock, so that a later beginInputStreamLocked cannot reset a
    // stream that is no longer running.
    lease->stream = nullptr;
    auto current = media.inputStreams.find(lease->connection);
    if (current != media.inputStreams.end() && current->second == lease)
        media.inputStreams.erase(current);
    auto latest = media.latestInputStream.find(lease->controllerID);
    // A lease that was superseded leaves the newer entry alone and queues nothing, because the
    // takeover already queued the release.
    if (latest != media.latestInputStream.end() && latest->second == lease) {
        media.latestInputStream.erase(latest);
        queueInputReleaseLocked(lease->controllerID);
    }
}

void Server::expireSilentInputLocked(MonotonicTime now) {
    MediaState& media = *media_;
    for (const auto& [connection, lease] : media.inputStreams) {
        // One silence owes one release: the mark stays until dispatchInputEvent accepts another
        // event on the connection. The lease itself stays in place, so the stream can go on after
        // the silence.
        if (lease->expired) continue;
        auto activity = media.lastActivity.find(connection);
        if (activity == media.lastActivity.end() || now - activity->second <= inputSilenceLimit)
            continue;
        lease->expired = true;
        auto latest = media.latestInputStream.find(lease->controllerID);
        if (latest != media.latestInputStream.end() && latest->second == lease)
            queueInputReleaseLocked(lease->controllerID);
    }
}

// ---- Host: the stream -----------------------------------------------------------------------

void Server::handleInputStream(StreamCall& call) {
    quic::Stream& stream = call.stream;
    std::shared_ptr<InputLease> lease;
    std::string controllerID;
    {
        std::lock_guard lock(mutex_);
        auto current = media_->inputStreams.find(&call.connection);
        // A stream that arrives out of order is refused. QUIC numbers a peer's streams upward, so
        // with stream 12 current, 8 is older and is refused while 16 takes over.
        const bool older =
            current != media_->inputStreams.end() && current->second->streamID >= stream.id();
        auto client = clientIDByConnection_.find(&call.connection);
        if (!older && client != clientIDByConnection_.end()) {
            controllerID = client->second;
            lease = beginInputStreamLocked(call.connection, controllerID, stream);
        }
    }
    if (!lease) {
        resetInputStream(stream);
        return;
    }
    // Ends the lease on every way out of the loop, so what the stream left pressed is released and
    // no lease keeps a pointer to a finished stream.
    struct LeaseEnd {
        Server& server;
        const std::shared_ptr<InputLease>& lease;
        ~LeaseEnd() { server.endInputStream(lease); }
    } leaseEnd{*this, lease};

    // One event at a time: the next is read only once this one's acknowledgement is written.
    while (true) {
        SecureBuffer body;
        try {
            body = readInputRecord(call.ctx, stream);
        } catch (const Error&) {
            return;
        }
        std::optional<InputEvent> event = decodeInputEvent(body.view());
        body.clear();
        // A malformed event ends the stream without an acknowledgement; a valid one that cannot be
        // run gets an acknowledgement with an error code, and the stream goes on.
        if (!event) {
            resetInputStream(stream);
            return;
        }
        const InputAck ack = dispatchInputEvent(call, controllerID, *event, lease);
        if (event->keyboard) wipe(event->keyboard->text);
        try {
            writeInputRecord(call.ctx, stream, encodeInputRecord(ack));
        } catch (const Error&) {
            return;
        }
    }
}

// Checks the event and records it under one hold of the lock, then waits twice without it: up to
// inputQueueWait for the queue to take the request, then until expiresAt for completeInputEvent.
// The second limit runs from the moment the event was accepted, so time spent on the first wait is
// taken from it.
InputAck Server::dispatchInputEvent(StreamCall& call, const std::string& controllerID,
                                    const InputEvent& event,
                                    const std::shared_ptr<InputLease>& lease) {
    const ServerConnection& connection = call.connection;
    const auto refused = [&](std::string_view code) {
        return InputAck{event.sequence, false, std::string(code), event.sourceID, std::nullopt};
    };
    auto pending = std::make_shared<PendingInput>();
    InputRequest request;
    {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        auto latest = media.latestInputStream.find(controllerID);
        if (latest == media.latestInputStream.end() || latest->second != lease)
            return refused("session-ended");
        if (!media.inputAvailable) return refused("input-disabled");
        auto sequence = media.inputSequence.find(&connection);
        // Numbers must rise but may skip: after 7, a second 7 is refused and 9 is accepted. The
        // number is recorded further down, only once all checks have passed, so an event refused
        // in this block does not use it up.
        if (sequence != media.inputSequence.end() && event.sequence <= sequence->second)
            return refused("stale-sequence");
        auto selection = media.selectedSource.find(&connection);
        const std::string selected =
            selection == media.selectedSource.end() ? std::string() : selection->second;
        // An event without a source is meant for the selected one; an event that names a source
        // must name the one selected now.
        if (!event.sourceID.empty() && event.sourceID != selected) return refused("source-changed");
        const bool listed =
            std::any_of(media.catalog.sources.begin(), media.catalog.sources.end(),
                        [&](const SourceDescriptor& s) { return s.id == selected; });
        if (selected.empty() || media.catalog.availability != "ready" || !listed)
            return refused("source-unavailable");
        std::string requestID;
        try {
            requestID = newRequestID();
        } catch (const std::exception&) {
            return refused("host-unavailable");
        }
        const MonotonicTime now = clock_.monotonicNow();
        pending->connection = &connection;
        pending->lease = lease;
        pending->sourceID = selected;
        pending->expiresAt = now + inputPendingLimit;
        media.inputSequence[&connection] = event.sequence;
        media.lastActivity[&connection] = now;
        // Activity ends a silence, so a later one can queue a release again.
        if (auto current = media.inputStreams.find(&connection);
            current != media.inputStreams.end())
            current->second->expired = false;
        media.pendingInputs[requestID] = pending;
        request = InputRequest{requestID, controllerID, selected, event};
    }
    if (diagnostics_)
        diagnostics_->observe(&connection,
                              [&](DiagnosticSample& sample) { countInputEvent(sample, event); });
    const std::string requestID = request.requestID;
    const auto removePending = [&] {
        std::lock_guard lock(mutex_);
        auto found = media_->pendingInputs.find(requestID);
        if (found != media_->pendingInputs.end() && found->second == pending)
            media_->pendingInputs.erase(found);
    };

    {
        auto [wait, endWait] = withTimeout(call.ctx, inputQueueWait);
        SendCase<InputRequest> queued(media_->inputEvents, request);
        DoneCase connectionEnded(connection.quic().context());
        const FirstOfResult first = firstOf(wait, queued, connectionEnded);
        if (first.error != ContextError::none || first.index != 0) {
            removePending();
            // Expiry of the short wait reads as a busy host; any other ending means the call or
            // the connection is over.
            return refused(first.error == ContextError::expired ? "host-busy" : "session-ended");
        }
    }

    // The host app's result has no sequence number or source, so both are filled in here. The
    // source is the one selected at acceptance, even if the event named none.
    const auto answered = [&](InputAck result) {
        return InputAck{event.sequence, result.posted, std::move(result.errorCode),
                        pending->sourceID, result.pointerPosition};
    };
    auto [wait, endWait] = withDeadline(call.ctx, pending->expiresAt);
    ReceiveCase<InputAck> result(pending->result);
    DoneCase connectionEnded(connection.quic().context());
    const FirstOfResult first = firstOf(wait, result, connectionEnded);
    if (first.error == ContextError::none && first.index == 0 && result.value) {
        if (diagnostics_)
            diagnostics_->observe(&connection, [&](DiagnosticSample& sample) {
                ++(result.value->posted ? sample.inputPosted : sample.inputRejected);
            });
        return answered(std::move(*result.value));
    }
    if (first.error != ContextError::expired) {
        removePending();
        return refused("session-ended");
    }
    bool claimed = false;
    {
        std::lock_guard lock(mutex_);
        // Unclaimed means the host app was not given the event, so it can be reported as a
        // timeout. Claimed means it may have been carried out without an answer, and the phone is
        // told that the outcome is unknown.
        claimed = pending->claimed;
    }
    removePending();
    // A completion may have come in just before the entry was removed.
    if (auto late = pending->result.tryReceive(); late.ok())
        return answered(std::move(*late.value));
    return refused(claimed ? "input-outcome-unknown" : "host-timeout");
}

// ---- Host: the host app's side --------------------------------------------------------------

bool Server::claimInputRequestLocked(const InputRequest& request) {
    const MediaState& media = *media_;
    auto found = media.pendingInputs.find(request.requestID);
    if (found == media.pendingInputs.end() || found->second->claimed) return false;
    PendingInput& pending = *found->second;
    // Time may have passed in the queue, so the conditions are tested again at the last moment:
    // the switch, the lease, the connection and the source must all still hold. An event that
    // fails is dropped, and its dispatcher answers when its own wait ends.
    if (clock_.monotonicNow() >= pending.expiresAt || !media.inputAvailable) return false;
    auto latest = media.latestInputStream.find(request.controllerID);
    if (latest == media.latestInputStream.end() || latest->second != pending.lease) return false;
    if (!authenticatedConns_.contains(pending.connection) ||
        pending.connection->quic().context().done())
        return false;
    auto selection = media.selectedSource.find(pending.connection);
    if (selection == media.selectedSource.end() || selection->second != request.sourceID ||
        media.catalog.availability != "ready" ||
        std::none_of(media.catalog.sources.begin(), media.catalog.sources.end(),
                     [&](const SourceDescriptor& s) { return s.id == request.sourceID; }))
        return false;
    pending.claimed = true;
    return true;
}

std::optional<InputRequest> Server::receiveInputEvent(const Context& ctx) {
    // Kept across passes of the loop, so a steady flow of events does not push back the silence
    // check.
    MonotonicTime nextCheck = clock_.monotonicNow() + inputSilenceCheck;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            MediaState& media = *media_;
            // Releases go first, then deferred events, then the queue, so no event of a controller
            // overtakes the release it owes.
            if (!media.pendingInputReleases.empty()) {
                auto controller = media.pendingInputReleases.begin();
                InputRequest release = releaseAllRequest(*controller);
                media.pendingInputReleases.erase(controller);
                return release;
            }
            while (!media.deferredInputs.empty()) {
                InputRequest deferred = std::move(media.deferredInputs.front());
                media.deferredInputs.pop_front();
                if (claimInputRequestLocked(deferred)) return deferred;
            }
        }
        auto [tick, endTick] = withDeadline(Context::background(clock_), nextCheck);
        ReceiveCase<InputRequest> event(media_->inputEvents);
        SignalCase released(media_->inputReleaseWake);
        DoneCase ticked(tick);
        // Indexes follow the argument order: 0 event, 1 release wake, 2 tick. A wake has no branch
        // of its own, as the next pass finds the release.
        const FirstOfResult first = firstOf(ctx, event, released, ticked);
        if (first.error != ContextError::none) return std::nullopt;
        if (first.index == 0 && event.value) {
            std::lock_guard lock(mutex_);
            if (media_->pendingInputReleases.contains(event.value->controllerID)) {
                media_->deferredInputs.push_back(std::move(*event.value));  // its release first
                continue;
            }
            if (claimInputRequestLocked(*event.value)) return std::move(*event.value);
        } else if (first.index == 2) {
            std::lock_guard lock(mutex_);
            const MonotonicTime now = clock_.monotonicNow();
            expireSilentInputLocked(now);
            // After a long pause the missed checks are not all run. With nextCheck 10, a step of 1
            // and now 15, the next check is at 15 and not 11; the one after that is a step on, at
            // 16.
            nextCheck = std::max(nextCheck + inputSilenceCheck, now);
        }
    }
}

void Server::completeInputEvent(std::string_view requestID, bool posted, std::string_view errorCode,
                                const std::optional<PointerPosition>& pointerPosition) {
    // Refused before the lookup, so the request stays pending after a bad call. A pointer position
    // goes only with a posted event.
    if (requestID.empty() || !validInputErrorCode(errorCode) ||
        (pointerPosition && (!posted || !validPointerPosition(*pointerPosition))))
        throw Error(std::string(errInputAcknowledgementInvalid));
    std::shared_ptr<PendingInput> pending;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->pendingInputs.find(requestID);
        if (found == media_->pendingInputs.end()) throw Error(std::string(errInputRequestNotFound));
        pending = std::move(found->second);
        media_->pendingInputs.erase(found);
    }
    InputAck result;
    result.posted = posted;
    // An unexplained failure gets a code because validInputAck refuses an acknowledgement that is
    // neither posted nor has one. A code given along with a posted event is dropped.
    if (!posted) result.errorCode = errorCode.empty() ? "post-failed" : std::string(errorCode);
    result.pointerPosition = pointerPosition;
    pending->result.trySend(std::move(result));
}

void Server::setInputAvailable(bool available) {
    std::vector<std::pair<std::shared_ptr<ServerConnection>, ServerEvent>> events;
    {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        if (media.inputAvailable == available) return;
        media.inputAvailable = available;
        // Menus run commands as input does: every menu request and session ends with it.
        if (!available) {
            // Each waiting menu request is sent its refusal before the map is emptied; clearing
            // alone would send its waiter no answer. Queued input needs no such step, since
            // claimInputRequestLocked refuses it while the switch is off.
            for (auto& [id, pending] : media.pendingApplicationMenus)
                pending->result.trySend({false, std::nullopt, "input-disabled"});
            media.pendingApplicationMenus.clear();
            media.applicationMenuSessions.clear();
            media.applicationMenuSessionByConnection.clear();
        }
        for (const auto& [key, connection] : authenticatedConns_) {
            ServerEvent event;
            event.revision = nextEventRevisionLocked(key);
            event.catalogRevision = media.catalog.revision;
            event.kind = "input-availability-changed";
            event.inputAvailable = available;
            events.emplace_back(connection, std::move(event));
        }
    }
    for (auto& [connection, event] : events) {
        try {
            sendServerEvent(*connection, event);
        } catch (const Error&) {
            // The phone reads the switch again with its next catalog.
        }
    }
}

}  // namespace corvane::transport
