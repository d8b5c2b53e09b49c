// The clipboard channel on the host side: the update rules, the sharing switch, the
// "clipboard-fetch" control, the "CVP2" update stream, and the host app's receive and completion.
#include "corvane/platform/json.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/clipboard.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/transport/server_events.hpp"
#include "media_state.hpp"
#include "share_controls.hpp"
#include "text_rules.hpp"

namespace corvane::transport {

namespace {

// Moves clipboard contents between a phone's connection and the host app. A fetch control or an
// update stream becomes a ClipboardRequest, which dispatchClipboardRequest registers in
// pendingClipboards under a new identifier, offers to the host app and then waits on. The host app
// takes it with receiveClipboardRequest and answers through completeClipboardRequest, which
// removes the entry and wakes the waiting handler. mutex_ guards the switch, the pending entries
// and the count of running updates, and is let go before a wait or a network write.
constexpr std::uint64_t clipboardStreamRefused = 1;  // application code of a refused stream

constexpr TextRule clipboardFileNameRule{maximumClipboardFileNameBytes, false, false, true};

// The name has to be a single path component: "a/b", "a\b" and ".." are refused.
bool validClipboardFileName(std::string_view name) {
    return followsTextRule(name, clipboardFileNameRule) && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos;
}

// The reply's encoding, wiped by its owner; none when it cannot be encoded.
template <class Reply>
std::optional<Bytes> encodedClipboardReply(const Reply& reply) {
    std::string text;
    try {
        text = json::encode(reply);
    } catch (const json::EncodeError&) {
        return std::nullopt;
    }
    Bytes bytes(text.begin(), text.end());
    // The bytes are a second copy of the clipboard text, so this one is wiped before it is freed.
    wipe(text);
    return bytes;
}

// Yields a reply in any case, so the phone gets an answer rather than a dropped request; if even
// this cannot be encoded, the reply is empty.
Bytes refusedFetch(std::string errorCode) {
    ClipboardFetchResponse reply;
    reply.errorCode = std::move(errorCode);
    return encodedClipboardReply(reply).value_or(Bytes{});
}

}  // namespace

// ---- Rules ----------------------------------------------------------------------------------

void ClipboardUpdate::clear() {
    // Reaches only this object's buffers. A copy, such as the one completeClipboardRequest puts in
    // its result, has to be cleared by its own holder.
    wipe(text);
    for (ClipboardFile& file : files)
        wipe(file.data);
}

ClipboardTooLargeError::ClipboardTooLargeError() : Error(std::string(clipboardTooLargeText)) {}

// An update holds either text or files, not both and not neither: without files the text must be
// non-empty valid UTF-8, and with files it must be empty.
bool validClipboardUpdate(const ClipboardUpdate& update) {
    if (update.id.empty() || update.id.size() > maximumClipboardIDBytes ||
        !withoutLineBreaks(update.id))
        return false;
    if (update.files.empty())
        return !update.text.empty() && update.text.size() <= maximumClipboardTextBytes &&
               utf8::isValid(asText(update.text));
    if (!update.text.empty() || update.files.size() > maximumClipboardFiles) return false;
    std::size_t total = 0;
    for (const ClipboardFile& file : update.files) {
        if (!validClipboardFileName(file.name)) return false;
        total += file.data.size();
    }
    return total <= maximumClipboardFileBytes;
}

// ---- The switch and the host app's side -----------------------------------------------------

void Server::setClipboardAvailable(bool available) {
    std::vector<std::pair<std::shared_ptr<ServerConnection>, ServerEvent>> events;
    {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        if (media.clipboardAvailable == available) return;
        media.clipboardAvailable = available;
        for (const auto& [key, connection] : authenticatedConns_) {
            ServerEvent event;
            // Revisions are drawn under the lock, in step with the switch; the sends wait until it
            // is released because they may block on the network. The shared pointers keep the
            // connections alive until then.
            event.revision = nextEventRevisionLocked(key);
            event.catalogRevision = media.catalog.revision;
            event.kind = "clipboard-availability-changed";
            event.clipboardAvailable = available;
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

std::optional<ClipboardRequest> Server::receiveClipboardRequest(const Context& ctx) {
    Received<ClipboardRequest> request = media_->clipboardRequests.receive(ctx);
    if (!request.ok()) return std::nullopt;
    return std::move(request.value);
}

void Server::completeClipboardRequest(std::string_view requestID, bool accepted,
                                      const std::optional<ClipboardUpdate>& update,
                                      std::string_view errorCode) {
    const bool tooLarge = errorCode == "too-large";
    // Everything is checked before the entry is touched, so after a bad call the request is still
    // pending and can be completed again. The host app may return text only, and "too-large" is
    // the one error code, allowed just with accepted false and no update.
    if (requestID.empty() ||
        (update && (!validClipboardUpdate(*update) || !update->files.empty())) ||
        (!errorCode.empty() && !tooLarge) || (tooLarge && (accepted || update)))
        throw Error(std::string(errClipboardResultIsInvalid));
    std::shared_ptr<PendingClipboard> pending;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->pendingClipboards.find(requestID);
        if (found == media_->pendingClipboards.end())
            throw Error(std::string(errClipboardRequestNotFound));
        // Taking the entry out under the lock makes completion single: a second call for the same
        // identifier finds nothing and throws.
        pending = std::move(found->second);
        media_->pendingClipboards.erase(found);
    }
    ClipboardResult result;
    result.accepted = accepted;
    // An update request needs only the verdict; text and error code are passed on for a fetch.
    if (pending->action == "fetch") {
        result.update = update;  // its own copy of the text
        result.errorCode = std::string(errorCode);
    }
    pending->result.trySend(std::move(result));
}

// ---- Requests -------------------------------------------------------------------------------

std::optional<ClipboardResult> Server::dispatchClipboardRequest(StreamCall& call,
                                                                ClipboardRequest request) {
    const ServerConnection& connection = call.connection;
    const auto wipeCarried = [&] {
        if (request.update) request.update->clear();
    };
    try {
        request.requestID = newRequestID();
    } catch (const std::exception&) {
        wipeCarried();
        return std::nullopt;
    }
    auto pending = std::make_shared<PendingClipboard>();
    pending->connection = &connection;
    pending->action = request.action;
    const std::string requestID = request.requestID;
    {
        // Registered before it is offered, because the host app may complete the request the
        // moment it has taken it.
        std::lock_guard lock(mutex_);
        media_->pendingClipboards[requestID] = pending;
    }
    const auto removePending = [&] {
        std::lock_guard lock(mutex_);
        auto found = media_->pendingClipboards.find(requestID);
        if (found != media_->pendingClipboards.end() && found->second == pending)
            media_->pendingClipboards.erase(found);
    };
    {
        auto [take, endTake] = withTimeout(call.ctx, clipboardTakeLimit);
        SendCase<ClipboardRequest> offered(media_->clipboardRequests, request);
        DoneCase closed(connection.quic().context());
        const FirstOfResult first = firstOf(take, offered, closed);
        // Index 0 is the offer. A time limit, an ended call or a closed connection means the host
        // app took nothing, so the entry and the contents are cleaned up here.
        if (first.error != ContextError::none || first.index != 0) {
            removePending();
            wipeCarried();
            return std::nullopt;
        }
    }
    // Taken: the update now belongs to the host app's side.
    auto [wait, endWait] = withTimeout(call.ctx, clipboardAnswerLimit);
    ReceiveCase<ClipboardResult> result(pending->result);
    DoneCase closed(connection.quic().context());
    const FirstOfResult first = firstOf(wait, result, closed);
    // The entry is already gone on success, since completeClipboardRequest removed it before
    // sending.
    if (first.error == ContextError::none && first.index == 0 && result.value)
        return std::move(result.value);
    removePending();
    return std::nullopt;
}

std::optional<Bytes> Server::handleClipboardFetch(ControlRequest& request) {
    auto body = json::tryDecode<ClipboardFetchControl>(asText(request.bytes));
    if (!body || body->type != "clipboard-fetch") return std::nullopt;
    ClipboardRequest fetch;
    fetch.action = "fetch";
    {
        std::lock_guard lock(mutex_);
        auto client = clientIDByConnection_.find(&request.call.connection);
        // The switch being off and a connection without a client identifier give the same refusal,
        // with an empty error code.
        if (!media_->clipboardAvailable || client == clientIDByConnection_.end())
            return refusedFetch("");
        fetch.controllerID = client->second;
    }
    std::optional<ClipboardResult> result =
        dispatchClipboardRequest(request.call, std::move(fetch));
    if (!result) return refusedFetch("busy");
    ClipboardFetchResponse reply;
    reply.accepted = result->accepted;
    reply.errorCode = std::move(result->errorCode);
    reply.update = std::move(result->update);
    std::optional<Bytes> encoded = encodedClipboardReply(reply);
    if (reply.update) reply.update->clear();
    // A text too large for one control reply is refused as too large rather than dropped.
    if (!encoded || encoded->size() > maximumControlResponseBytes) {
        if (encoded) wipe(*encoded);
        return refusedFetch("too-large");
    }
    return encoded;
}

void Server::handleClipboardUpdateStream(StreamCall& call) {
    quic::Stream& stream = call.stream;
    {
        std::lock_guard lock(mutex_);
        // Refused before any of the body is read, so at most clipboardUpdateSlots bodies are held
        // at a time.
        if (media_->clipboardUpdatesRunning >= clipboardUpdateSlots) {
            stream.cancelRead(clipboardStreamRefused);
            return;
        }
        ++media_->clipboardUpdatesRunning;
    }
    // Declared after the count went up, so a refused stream gives nothing back, and every later
    // return frees its slot once. The slot stays taken while the host app decides and the reply is
    // written.
    struct SlotRelease {
        Server& server;
        ~SlotRelease() {
            std::lock_guard lock(server.mutex_);
            --server.media_->clipboardUpdatesRunning;
        }
    } slotRelease{*this};

    stream.setDeadline(std::chrono::steady_clock::now() + clipboardStreamLimit);
    auto body = stream.readAll(call.ctx, maximumClipboardUpdateRequestBytes);
    if (!body) {
        stream.cancelRead(clipboardStreamRefused);
        return;
    }
    // The plain buffer is wiped before the request is handled, as the wait for the host app may be
    // long.
    SecureBuffer request{ByteView(body.value())};
    wipe(body.value());
    std::optional<Bytes> reply = handleClipboardUpdate(call, request.view());
    request.clear();
    // A refused or failed update gets no reply bytes and no reason; only an applied one is
    // answered.
    if (!reply) return;
    (void)writeAll(call.ctx, stream, *reply);
    wipe(*reply);
}

std::optional<Bytes> Server::handleClipboardUpdate(StreamCall& call, ByteView body) {
    auto decoded = json::tryDecode<ClipboardUpdateControl>(asText(body));
    if (!decoded) return std::nullopt;  // "clipboard update is invalid"
    ClipboardRequest update;
    update.action = "update";
    update.update = std::move(decoded->update);
    // The contents were moved first, so that a wrong type and a failed check can wipe them in one
    // place.
    if (decoded->type != "clipboard-update" || !validClipboardUpdate(*update.update)) {
        update.update->clear();
        return std::nullopt;  // "clipboard update is invalid"
    }
    {
        std::lock_guard lock(mutex_);
        auto client = clientIDByConnection_.find(&call.connection);
        if (!media_->clipboardAvailable || client == clientIDByConnection_.end()) {
            update.update->clear();
            return std::nullopt;  // "clipboard transfer is unavailable"
        }
        update.controllerID = client->second;
    }
    std::optional<ClipboardResult> result = dispatchClipboardRequest(call, std::move(update));
    if (!result || !result->accepted) return std::nullopt;  // "clipboard update was not applied"
    return encodedClipboardReply(ClipboardUpdateResponse{});
}

}  // namespace corvane::transport
