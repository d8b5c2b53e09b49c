// Host control: the host session's identity, start and stop, status, pairing and switches.
#include <string_view>

#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

namespace {

// The start of the library's envelope; an identity document has no "ok" key.
constexpr std::string_view envelopeStart = R"({"ok":)";

// Common ending of the host calls that answer with a full status. A successful envelope lacking
// its host member is still an error, raised by requireMember.
HostTransportStatus takeHostStatus(char* result) {
    return requireMember(std::move(decodeOperation(result).host));
}

// The identity member as a secret buffer, the envelope's copy wiped.
SecureBuffer takeIdentity(char* result) {
    // Order matters: the bytes are copied into the SecureBuffer first and zeroed in the ordinary
    // buffer afterwards.
    TransportOperationResponse response = decodeOperation(result);
    Bytes identity = requireMember(std::move(response.identity));
    SecureBuffer secret(ByteView(identity.data(), identity.size()));
    secureZero(identity.data(), identity.size());
    return secret;
}

}  // namespace

// Handles the raw result itself, where other calls leave that to decodeOperation, because success
// here is a bare identity document and only a failure comes as an envelope.
asio::awaitable<SecureBuffer> TransportController::generateHostIdentity() {
    return onActor([] {
        const TransportExports& exports = transportExports();
        char* result = exports.generateHostIdentity();
        // Must precede the length query and the view, both of which use the pointer.
        if (result == nullptr) throw TransportBridgeError::allocationFailed();
        const auto length = static_cast<std::uint32_t>(exports.resultLength(result));
        // A view into the library's memory, not a copy, so it may not be used once freeResult has
        // run.
        const std::string_view text(result, length);
        // Tells the two forms apart by their first six characters: text beginning {"ok": is an
        // envelope, and anything else is taken as the identity document.
        if (text.starts_with(envelopeStart)) {
            // A failure envelope in place of the document: its sentence, not an identity to store.
            std::string envelope(text);
            // The text was copied just before, so the library's memory can be released ahead of
            // the decoding, which is expected to throw.
            exports.freeResult(result);
            decodeOperationText(envelope);
            // Reached when the envelope decodes without an error: it still holds no identity, so
            // the call has to fail.
            throw TransportBridgeError::invalidResponse();
        }
        // Copy, wipe, free, in that order: the wipe would destroy an identity not yet copied, and
        // after the free the memory is no longer ours to write to.
        SecureBuffer identity(asBytes(text));
        secureZero(result, length);
        exports.freeResult(result);
        return identity;
    });
}

// The identity is moved into the closure, so it lives there for the call and is released with it.
// Failure to start appears as an exception; success returns the status as the library reports it.
asio::awaitable<HostTransportStatus> TransportController::startHost(
    SecureBuffer identity, std::uint16_t port,
    std::optional<std::filesystem::path> fileUploadDirectory, std::string hostVersion,
    std::int64_t minimumClientCompatibility) {
    return onActor([identity = std::move(identity), port, uploads = std::move(fileUploadDirectory),
                    hostVersion = std::move(hostVersion), minimumClientCompatibility] {
        const std::int32_t identityLength = cLength(identity.size());
        // Kept as a named local so that the pointer passed below stays valid during the call. With
        // no directory the library gets a null pointer, not this empty string, which keeps "none"
        // distinct from an empty path.
        const std::string uploadPath = uploads ? uploads->string() : std::string();
        return takeHostStatus(transportExports().startHost(
            identity.data(), identityLength, port, 0, uploads ? uploadPath.c_str() : nullptr,
            hostVersion.c_str(), cClamped(minimumClientCompatibility)));
    });
}

asio::awaitable<void> TransportController::stopHost() {
    return onActor([] { decodeOperation(transportExports().stopHost()); });
}

// Differs from stopHost in handing back the identity, which arrives as part of the stop's own
// response, so no separate export is needed after the host is gone.
asio::awaitable<SecureBuffer> TransportController::stopHostPreservingIdentity() {
    return onActor([] { return takeIdentity(transportExports().stopHostPreservingIdentity()); });
}

// False is an ordinary answer and is returned as such; a response without the member is an error.
asio::awaitable<bool> TransportController::prepareHostAppUpdate() {
    return onActor([] {
        return requireMember(
            std::move(decodeOperation(transportExports().prepareHostAppUpdate()).appUpdateReady));
    });
}

asio::awaitable<HostTransportStatus> TransportController::hostStatus() {
    return onActor([] { return takeHostStatus(transportExports().hostStatus()); });
}

// Waits on the blocking pool, since on the actor it would hold up other host calls for up to the
// whole timeout. A change, a timeout and a failure all look alike on return, so the caller has to
// read hostStatus to learn what is true now.
asio::awaitable<void> TransportController::waitForHostStatusChange(
    std::chrono::nanoseconds timeout) {
    const std::int32_t milliseconds = cMilliseconds(timeout);
    auto wait = [milliseconds] {
        try {
            decodeOperation(transportExports().waitHostStatusChange(milliseconds));
        } catch (...) {
            // Neither a missing host nor any other failure ends a wait differently.
        }
    };
    co_await blocking(QualityOfService::userInitiated, std::move(wait));
}

asio::awaitable<SecureBuffer> TransportController::exportHostIdentity() {
    return onActor([] { return takeIdentity(transportExports().exportHostIdentity()); });
}

// Reports a failed attempt as well as a successful one: succeeded is passed on as given, together
// with the revision it refers to.
asio::awaitable<void> TransportController::acknowledgeHostIdentity(std::uint64_t revision,
                                                                   bool succeeded) {
    return onActor([revision, succeeded] {
        decodeOperation(transportExports().acknowledgeHostIdentity(revision, cBool(succeeded)));
    });
}

// Returns the whole status and not just the invitation, so a caller can replace its previous
// status with the result.
asio::awaitable<HostTransportStatus> TransportController::createPairingInvitation() {
    return onActor([] { return takeHostStatus(transportExports().createPairingInvitation()); });
}

asio::awaitable<HostTransportStatus> TransportController::cancelPairingInvitation() {
    return onActor([] { return takeHostStatus(transportExports().cancelPairingInvitation()); });
}

asio::awaitable<HostTransportStatus> TransportController::resetAuthenticationReplayState() {
    return onActor(
        [] { return takeHostStatus(transportExports().resetAuthenticationReplayState()); });
}

asio::awaitable<HostTransportStatus> TransportController::revokeAuthorizedClient(std::string id) {
    return onActor([id = std::move(id)] {
        return takeHostStatus(transportExports().revokeAuthorizedClient(id.c_str()));
    });
}

// Takes the catalog by value, so filling in the defaults leaves the caller's object unchanged.
asio::awaitable<void> TransportController::setSourceCatalog(RemoteSourceCatalog catalog) {
    // The library reads these members as always present: an unset one goes as its default.
    for (RemoteSourceDescriptor& source : catalog.sources)
        source.isForeground = source.isForeground.value_or(false);
    catalog.audioVersion = catalog.audioVersion.value_or(0);
    catalog.microphoneVersion = catalog.microphoneVersion.value_or(0);
    // Encoded after the defaults are in place. For example, a source with no isForeground goes out
    // as false, while one already set to true keeps its value.
    std::string encoded = json::encode(catalog);
    auto publish = [encoded = std::move(encoded)] {
        decodeOperation(
            transportExports().setSourceCatalog(cBytes(encoded), cLength(encoded.size())));
    };
    // Goes through the blocking pool, unlike the availability switches below, so the actor does
    // not fix its order relative to them. A caller that needs an order must await one call before
    // making the next.
    co_await blocking(QualityOfService::userInitiated, std::move(publish));
}

asio::awaitable<void> TransportController::setInputAvailable(bool available) {
    return onActor(
        [available] { decodeOperation(transportExports().setInputAvailable(cBool(available))); });
}

asio::awaitable<void> TransportController::setClipboardAvailable(bool available) {
    return onActor([available] {
        decodeOperation(transportExports().setClipboardAvailable(cBool(available)));
    });
}

}  // namespace corvane::transport_bridge
