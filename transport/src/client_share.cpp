// The phone's clipboard and application menu calls: fetching the Mac's clipboard, sending the
// phone's on a "CVP2" stream, and fetching and invoking the menus of the watched application.
#include "corvane/platform/json.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"
#include "share_controls.hpp"

namespace corvane::transport {

namespace {

// Carries clipboard content and application menus between the phone and the host. Three of the
// calls encode a control message, pass it to the session's exchange and check the decoded reply
// before using it. Sending the clipboard opens its own stream instead: magic, request, end of
// writing, then one bounded reply. Reply buffers are cleared right after decoding. A refusal by
// the host is kept apart from a malformed reply: the first is mapped from its error code, the
// second gets a fixed sentence.
constexpr std::uint64_t clipboardStreamAbandoned = 1;  // application code

[[noreturn]] void shareFailure(std::string_view sentence) {
    throw Error(std::string(sentence));
}

// `value` as one request; `encodingFailed` when it cannot be encoded or exceeds `limit`.
template <class Request>
SecureBuffer encodedShareRequest(const Request& value, std::string_view encodingFailed,
                                 std::size_t limit) {
    std::string encoded;
    try {
        encoded = json::encode(value);
    } catch (const json::EncodeError&) {
        shareFailure(encodingFailed);
    }
    // The limit applies to the encoded JSON, so escaping counts: a text that fits as it is can
    // still be refused here. The string is wiped first, because the throw would leave its content
    // in freed memory.
    if (encoded.size() > limit) {
        wipe(encoded);
        shareFailure(encodingFailed);
    }
    SecureBuffer out{asBytes(encoded)};
    wipe(encoded);
    return out;
}

// An empty code is known too: it goes with an accepted reply, and on a refusal it leads to the
// general "transfer unavailable" error. A code outside this list makes the whole reply invalid.
bool knownFetchCode(std::string_view code) {
    return code.empty() || code == "busy" || code == "too-large";
}

// Wipes the text of the files and the text a reply carried.
void clearCarried(std::optional<ClipboardUpdate>& update) {
    if (update) update->clear();
}

// The phone's error for the host's refusal of a menu request.
[[noreturn]] void throwMenuRefusal(std::string_view errorCode) {
    if (errorCode == "menu-expired" || errorCode == "source-changed") shareFailure(errMenuChanged);
    if (errorCode == "action-unconfirmed") shareFailure(errMenuCommandUnconfirmed);
    shareFailure(errApplicationMenusUnavailable);
}

}  // namespace

std::optional<ClipboardUpdate> ClientSession::fetchClipboard(const Context& ctx) {
    SecureBuffer reply = exchange(
        ctx, encodedShareRequest(ClipboardFetchControl{}, "clipboard fetch request encoding failed",
                                 maximumControlRequestBytes));
    auto response = json::tryDecode<ClipboardFetchResponse>(asText(reply.view()));
    reply.clear();
    // Replies that contradict themselves are refused as a whole, such as an acceptance that also
    // names an error. An update that lists files is refused here even if it is otherwise valid.
    if (!response || response->type != "clipboard-fetch-result" ||
        (response->accepted && !response->errorCode.empty()) ||
        !knownFetchCode(response->errorCode) ||
        (response->update &&
         (!validClipboardUpdate(*response->update) || !response->update->files.empty()))) {
        if (response) clearCarried(response->update);
        shareFailure(errClipboardFetchResponseInvalid);
    }
    if (response->accepted) return std::move(response->update);
    // The check above lets a refusal carry an update, so its text is wiped here and not returned.
    clearCarried(response->update);
    if (response->errorCode == "busy") shareFailure(errClipboardNoAnswer);
    if (response->errorCode == "too-large") throw ClipboardTooLargeError();
    shareFailure(errClipboardTransferUnavailable);
}

void ClientSession::sendClipboardUpdate(const Context& ctx, std::string_view expectedHostPin,
                                        const ClipboardUpdate& update) {
    // Both checks come before the clipboard is copied, encoded or put on a stream, so nothing of
    // it is sent to a host that fails the pin check.
    if (!validClipboardUpdate(update)) shareFailure(errClipboardUpdateIsInvalid);
    verifyPeerHostPin(expectedHostPin, errClipboardHostUnavailable, errClipboardHostChanged);
    ClipboardUpdateControl control;
    control.update = update;
    SecureBuffer request;
    try {
        request = encodedShareRequest(control, "clipboard update encoding failed",
                                      maximumClipboardUpdateRequestBytes);
    } catch (const Error&) {
        // The control holds its own copy of the clipboard, which is wiped on this path and on the
        // normal one below; the caller's update stays untouched.
        control.update.clear();
        throw;
    }
    control.update.clear();

    auto opened = connection_->openStream(ctx);
    if (!opened) shareFailure(errClipboardStreamCouldNotOpen);
    std::unique_ptr<quic::Stream> stream = std::move(opened.value());
    const auto abandon = [&] {
        stream->cancelRead(clipboardStreamAbandoned);
        stream->cancelWrite(clipboardStreamAbandoned);
    };
    // The context's deadline is on the context's clock and the stream's on steady_clock, so the
    // time left is carried over and not the instant. With 3 seconds left the stream gets now plus
    // 3 seconds; a deadline passed 2 seconds ago gives now.
    if (auto deadline = ctx.deadline()) {
        const auto remaining = *deadline - ctx.clock().monotonicNow();
        stream->setDeadline(std::chrono::steady_clock::now() +
                            std::max(remaining, MonotonicTime::duration::zero()));
    }
    // Declared after the stream and the lambda, so the registration is destroyed before either of
    // them, which its callback uses by reference.
    DoneRegistration watch = ctx.onDone(abandon);

    const ByteView magic(reinterpret_cast<const std::uint8_t*>(clipboardClientUpdateMagic.data()),
                         clipboardClientUpdateMagic.size());
    if (writeAll(ctx, *stream, magic) || writeAll(ctx, *stream, request.view()) ||
        stream->closeWrite()) {
        request.clear();
        abandon();
        shareFailure(errClipboardUpdateCouldNotBeSent);
    }
    request.clear();
    auto reply = stream->readAll(ctx, maximumClipboardUpdateReplyBytes);
    if (!reply) {
        abandon();
        shareFailure(errClipboardUpdateResponseFailed);
    }
    auto accepted = json::tryDecode<ClipboardUpdateResponse>(asText(reply.value()));
    wipe(reply.value());
    if (!accepted || accepted->type != "clipboard-update-accepted")
        shareFailure(errClipboardUpdateResponseInvalid);
}

ApplicationMenuSnapshot ClientSession::fetchApplicationMenu(const Context& ctx) {
    SecureBuffer reply =
        exchange(ctx, encodedShareRequest(ApplicationMenuFetchControl{},
                                          "application menu request encoding failed",
                                          maximumControlRequestBytes));
    auto response = json::tryDecode<ApplicationMenuResponse>(asText(reply.view()));
    reply.clear();
    constexpr std::string_view invalid = errApplicationMenuResponseInvalid;
    if (!response || response->type != "application-menu-result") shareFailure(invalid);
    if (!response->accepted) {
        // A refusal that still brings a snapshot contradicts itself and counts as malformed, so
        // its error code is not looked at.
        if (response->snapshot) shareFailure(invalid);
        throwMenuRefusal(response->errorCode);
    }
    if (!response->snapshot) shareFailure(invalid);
    try {
        validateApplicationMenuSnapshot(*response->snapshot);
    } catch (const Error&) {
        shareFailure(invalid);
    }
    return std::move(*response->snapshot);
}

void ClientSession::invokeApplicationMenuItem(const Context& ctx, std::string_view sessionID,
                                              std::string_view itemID) {
    if (!validRequestID(sessionID) || !validApplicationMenuItemID(itemID))
        shareFailure(errApplicationMenuInvocationInvalid);
    ApplicationMenuInvokeControl control;
    control.sessionID = std::string(sessionID);
    control.itemID = std::string(itemID);
    SecureBuffer reply =
        exchange(ctx, encodedShareRequest(control, "application menu invocation encoding failed",
                                          maximumControlRequestBytes));
    auto response = json::tryDecode<ApplicationMenuResponse>(asText(reply.view()));
    reply.clear();
    // The reply has the same type as that of a menu fetch, but for an invocation a snapshot in it
    // is an error.
    if (!response || response->type != "application-menu-result" || response->snapshot)
        shareFailure(errApplicationMenuResponseInvalid);
    if (!response->accepted) throwMenuRefusal(response->errorCode);
}

}  // namespace corvane::transport
