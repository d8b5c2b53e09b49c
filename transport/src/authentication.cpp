/*
 * Decides whether the first request on a new connection may sign in, as a known client, with a
 * pairing invitation or by resumption, and answers the pairing probe. A sign-in is verified first,
 * then admitted under the server lock, where its nonce is claimed and the identity record changed.
 * It next waits for that change to be saved, and only then is the connection registered and the
 * success reply written. Replay protection lives in the identity record as claims of used nonces
 * plus time floors, which stand in for claims that were dropped. Permission is checked again at
 * registration because the lock is not held during the wait.
 */
#include "corvane/transport/authentication.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "corvane/platform/crypto.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/authentication_labels.hpp"
#include "corvane/transport/datagram_payload.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/resumption.hpp"

namespace corvane::transport {

namespace {

// These are lengths after base64url decoding, not lengths of the text in a request.
constexpr std::size_t nonceBytes = 32;
constexpr std::size_t pinBytes = 32;
constexpr std::size_t clientIdBytes = 32;
constexpr std::size_t clientKeyBytes = 65;
constexpr std::size_t maximumSignatureBytes = 128;  // a DER P-256 ECDSA signature is at most 72

// A decoded secret that is zeroed when it goes.
struct DecodedBytes {
    Bytes bytes;
    ~DecodedBytes() { wipe(bytes); }
};

// A size of 0 accepts any decoded length, which the signature checks use before applying their own
// limits. Text that does not decode and a wrong length both give nullopt, and a decoded value of
// the wrong length is still zeroed on the way out.
std::optional<DecodedBytes> decodeExact(std::string_view text, std::size_t size) {
    auto decoded = base64UrlDecode(text);
    if (!decoded) return std::nullopt;
    DecodedBytes out{std::move(*decoded)};
    if (size != 0 && out.bytes.size() != size) return std::nullopt;
    return out;
}

#ifdef CORVANE_DEBUG_AUTHENTICATION
bool loopbackAddress(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}
#endif

// The pointer goes into identity.clients, so it holds only while the server lock is held and until
// the vector grows or shrinks.
AuthorizedClient* findClient(Identity& identity, std::string_view id) {
    auto found = std::find_if(identity.clients.begin(), identity.clients.end(),
                              [&](const AuthorizedClient& client) { return client.id == id; });
    return found == identity.clients.end() ? nullptr : &*found;
}

// The newest nonce time that is refused without looking at the claims: the larger of the shared
// floor and the client's own. With a shared floor of 1000 and an own floor of 1500 the result is
// 1500; a client without an entry gets 1000.
std::int64_t replayFloor(const Identity& identity, const std::string& clientID) {
    std::int64_t floor = identity.authenticationFloorUnixMilliseconds;
    auto own = identity.clientAuthenticationFloors.find(clientID);
    if (own != identity.clientAuthenticationFloors.end()) floor = std::max(floor, own->second);
    return floor;
}

// Writes a JSON reply and ends the sending side; the reply's bytes are zeroed afterwards.
bool writeReply(FirstRequest& request, std::string reply) {
    // Both calls return something that tests true on failure, so the sending side is closed here
    // only after the whole reply was written.
    const bool written =
        !writeAll(request.ctx, request.stream, asBytes(reply)) && !request.stream.closeWrite();
    wipe(reply);
    return written;
}

// Sets the reason alone; callers add the fields that belong to it, such as the host's time for
// "clock-skew".
AuthenticateRejectedResponse rejection(std::string reason) {
    AuthenticateRejectedResponse response;
    response.reason = std::move(reason);
    return response;
}

// Answers a refusal the phone can act on, then gives the phone up to 2 s to close first.
void rejectAuthentication(FirstRequest& request, AuthenticateRejectedResponse response) {
    // If the reply could not be written there is nothing for the phone to read, so the wait is
    // skipped.
    if (!writeReply(request, json::encode(response))) return;
    auto [wait, endWait] = withTimeout(request.ctx, rejectionCloseWait);
    // Ends the wait early when the connection's own context is done. The registration has to stay
    // in scope until the wait returns.
    DoneRegistration ended = request.connection->quic().context().onDone(endWait);
    wait.wait();
}

// The measured datagram payload of the connection; 0 when it cannot be measured.
std::int64_t safeDatagramPayload(const ServerConnection& connection) {
    try {
        return datagramPayloadLimit(connection.quic());
    } catch (const Error&) {
        return 0;
    }
}

// Registers the connection (with its permanent-key proof time, when it made one, and unless
// `stillAllowed` says no under the server lock) and writes the success reply; nullopt (the
// connection unregistered) when either fails.
std::optional<std::string> completeAuthentication(
    FirstRequest& request, AuthenticateResponse response,
    std::optional<MonotonicTime> permanentProof = std::nullopt,
    const std::function<bool(IdentityKeeper&)>& stillAllowed = {}) {
    // Registration comes before the reply, so a phone that reads a success is already registered.
    // stillAllowed is evaluated in the same locked step, which leaves no gap for a revocation
    // between the check and the registration.
    if (!request.server.registerConnection(request.connection, response.clientID, permanentProof,
                                           stillAllowed))
        return std::nullopt;
    response.safeDatagramPayload = safeDatagramPayload(*request.connection);
    request.server.setSafeDatagramPayload(*request.connection, response.safeDatagramPayload);
    response.recordingsVersion = request.server.recordingsVersion();
    const Server::SharingSwitches switches = request.server.sharingSwitches();
    response.inputAvailable = switches.inputAvailable;
    response.clipboardAvailable = switches.clipboardAvailable;
    if (!writeReply(request, json::encode(response))) {
        // The phone never got its success, so the registration above is undone.
        request.server.unregisterConnection(*request.connection);
        return std::nullopt;
    }
    // Reached only once the reply has been written in full.
    request.server.startMicrophoneReceive(request.connection);
    return response.clientID;
}

// Skips the signature, the nonce and the identity record. It therefore demands a build with the
// debug path, the option switched on, an exact match of the configured client and a loopback peer.
// An empty configured ID turns the path off; otherwise a request with an empty client ID would
// match it. No permanent-key proof is recorded.
std::optional<std::string> completeDebugAuthentication(FirstRequest& request,
                                                       const AuthenticateRequest& body) {
#ifdef CORVANE_DEBUG_AUTHENTICATION
    const ServerOptions& options = request.server.options();
    if (!options.allowDebugAuthentication || body.type != "authenticate" ||
        options.debugClientID.empty() || body.clientID != options.debugClientID ||
        body.clientName != options.debugClientName ||
        !loopbackAddress(request.connection->remoteHostKey()))
        return std::nullopt;
    AuthenticateResponse response;
    response.clientID = body.clientID;
    response.serverUnix = wallUnixSeconds(request.server.clock());
    return completeAuthentication(request, std::move(response));
#else
    // Builds without the debug path refuse every such request.
    (void)request;
    (void)body;
    return std::nullopt;
#endif
}

// Decides who may learn the host's time after a nonce outside the accepted window: a known client
// whose key matches the record, or a holder of the current invitation token. A known client with a
// different key is refused even if its token is right.
bool mayReportAuthenticationClock(Server& server, const AuthenticateRequest& body) {
    bool dropped = false;
    const bool may = server.withIdentity([&](IdentityKeeper& keeper) {
        if (server.closingLocked()) return false;
        if (const AuthorizedClient* client = findClient(keeper.record(), body.clientID))
            return client->publicKey == body.publicKey;
        dropped = keeper.dropExpiredInvitation();
        return keeper.invitationAvailable() &&
               constantTimeTokenEqual(body.pairingToken.view(),
                                      keeper.record().invitationToken.view());
    });
    // Notified after withIdentity has returned, so the wake-up happens outside the lock.
    if (dropped) server.statusWake().notify();
    return may;
}

// What the locked part of an authentication decided.
struct Admission {
    // refused is the default, so an early return from admit refuses without setting anything. The
    // waiter is set only together with awaitingPersistence, and handleAuthentication dereferences
    // it on that outcome alone.
    enum class Outcome { refused, tooOld, invitationUnavailable, awaitingPersistence };
    Outcome outcome = Outcome::refused;
    bool registered = false;
    bool statusChanged = false;
    std::int64_t serverUnix = 0;
    std::optional<PersistenceWaiter> waiter;
};

// Whether a resumed request's grant still allows it; true for any other request. The server lock
// is held.
bool resumptionStillAllowedLocked(Server& server, const IdentityKeeper& keeper,
                                  const AuthenticateRequest& body) {
    if (body.resumptionID.empty()) return true;
    const Clock& clock = server.clock();
    return resumptionAllowedLocked(keeper, server.resumptionGrantsLocked(), clock.monotonicNow(),
                                   wallUnixMilliseconds(clock), body);
}

// Runs entirely under the server lock, so checking the client or invitation, claiming the nonce
// and changing the record are one step to other requests. Any outcome may carry statusChanged, for
// example when an expired invitation was dropped before a refusal.
Admission admit(Server& server, const AuthenticateRequest& body) {
    const Clock& clock = server.clock();
    return server.withIdentity([&](IdentityKeeper& keeper) {
        Admission admission;
        if (server.closingLocked() || !resumptionStillAllowedLocked(server, keeper, body))
            return admission;
        const std::int64_t now = wallUnixSeconds(clock);
        const std::int64_t nowMs = wallUnixMilliseconds(clock);
        admission.serverUnix = now;
        Identity& identity = keeper.record();
        const bool compatible =
            body.clientCompatibility >= server.options().minimumClientCompatibility;
        if (AuthorizedClient* client = findClient(identity, body.clientID)) {
            if (client->publicKey != body.publicKey) return admission;
            // Claimed before the compatibility check, so a request from a client that is too old
            // also uses up its nonce.
            if (!claimAuthenticationNonce(identity, body.clientID, body.nonce.view(), nowMs))
                return admission;
            if (!compatible) {
                // The claim stays, and is saved with the next revision.
                keeper.raiseRevision();
                admission.statusChanged = true;
                admission.outcome = Admission::Outcome::tooOld;
                return admission;
            }
            client->name = body.clientName;
            // Keeps lastSeen from falling before the time the client was added when the wall clock
            // was set back: added at 1000 with now at 990 stores 1000.
            client->lastSeenUnix = std::max(now, client->addedUnix);
        } else {
            // A resumption never adds a client; an ID that is no longer in the record is refused
            // here.
            if (!body.resumptionID.empty()) return admission;
            admission.statusChanged = keeper.dropExpiredInvitation();
            if (!keeper.invitationAvailable() ||
                !constantTimeTokenEqual(body.pairingToken.view(),
                                        identity.invitationToken.view())) {
                // Only a request that brought a token is told that the invitation is unavailable.
                // One without a token stays refused and gets no reason.
                if (!body.pairingToken.empty())
                    admission.outcome = Admission::Outcome::invitationUnavailable;
                return admission;
            }
            if (!claimAuthenticationNonce(identity, body.clientID, body.nonce.view(), nowMs))
                return admission;
            // Returns before the invitation is consumed, so a phone that is too old does not use
            // it up.
            if (!compatible) {
                keeper.raiseRevision();
                admission.statusChanged = true;
                admission.outcome = Admission::Outcome::tooOld;
                return admission;
            }
            // Adding the client and consuming the invitation share the lock with the token check,
            // so no second request can get in between with the same token.
            identity.clients.push_back({body.clientID, body.clientName, body.publicKey, now, now});
            keeper.consumeInvitation();
            admission.registered = true;
        }
        keeper.raiseRevision();
        admission.statusChanged = true;
        // The waiter is for the revision raised just above and is taken under the same lock, so it
        // covers exactly this change or a later state that includes it.
        admission.waiter = keeper.awaitPersistence(keeper.revision());
        admission.outcome = Admission::Outcome::awaitingPersistence;
        return admission;
    });
}

std::optional<std::string> handleAuthentication(FirstRequest& request) {
    // Closes the sending side on every return path, including the silent refusals. After a written
    // reply this is a second close.
    struct EndSending {
        quic::Stream& stream;
        ~EndSending() { stream.closeWrite(); }
    } endSending{request.stream};

    Server& server = request.server;
    auto body = json::tryDecode<AuthenticateRequest>(asText(request.bytes));
    if (!body) return std::nullopt;
    // Branches off before any signature or nonce check; completeDebugAuthentication does its own
    // checks.
    if (body->debugBypass) return completeDebugAuthentication(request, *body);

    const bool resuming = !body->resumptionID.empty();
    if (resuming) {
        if (!verifyResumption(server, *body)) {
            rejectAuthentication(request, rejection("resumption-unavailable"));
            return std::nullopt;
        }
    } else {
        // The pin is copied out under the lock so that the signature is verified without holding
        // it.
        const std::string pin = server.withIdentity(
            [](IdentityKeeper& keeper) { return keeper.record().publicKeyPin; });
        if (!verifyAuthenticationRequest(pin, *body)) return std::nullopt;
    }

    const std::int64_t nowMs = wallUnixMilliseconds(server.clock());
    // claimAuthenticationNonce checks the time again later. This earlier check exists to tell a
    // wrong clock apart from a replay, and it gives the expiry from which the proof time is
    // derived below.
    const std::optional<std::int64_t> expiry = authenticationNonceExpiry(body->nonce.view(), nowMs);
    if (!expiry) {
        if (mayReportAuthenticationClock(server, *body)) {
            AuthenticateRejectedResponse skew = rejection("clock-skew");
            skew.serverUnixMilliseconds = nowMs;
            rejectAuthentication(request, std::move(skew));
        }
        return std::nullopt;
    }

    // The wait for the change to be saved is timed from before anyone can see the change, so
    // whoever sees it pending knows the wait's end is already set.
    auto [persistence, endPersistence] = withTimeout(request.ctx, persistenceWait);
    // From here on the identity may have changed, even if the sign-in fails later.
    Admission admission = admit(server, *body);
    if (admission.statusChanged) server.statusWake().notify();
    switch (admission.outcome) {
        case Admission::Outcome::refused:
            return std::nullopt;
        case Admission::Outcome::invitationUnavailable:
            request.connection->quic().close(closeInvitationUnavailable,
                                             "pairing invitation unavailable");
            return std::nullopt;
        case Admission::Outcome::tooOld: {
            AuthenticateRejectedResponse tooOld = rejection("client-too-old");
            tooOld.hostVersion = server.options().hostVersion;
            tooOld.minimumClientCompatibility = server.options().minimumClientCompatibility;
            rejectAuthentication(request, std::move(tooOld));
        }
            return std::nullopt;
        case Admission::Outcome::awaitingPersistence:
            break;
    }

    // The change stays in memory whatever happens here; a later revision saves it. A save that
    // is slow or failed (a loaded or full disk, say) tells the phone to try again, never that it
    // was removed; a stopping host refuses as before.
    const std::optional<PersistenceResult> saved = admission.waiter->wait(persistence);
    // No value means that the wait ended before the save did, by timeout or because the request's
    // context ended. The waiter is then handed back under the lock, and only a timeout on a host
    // that is not closing is reported as unsaved.
    if (!saved) {
        server.withIdentity(
            [&](IdentityKeeper& keeper) { keeper.abandonWaiter(*admission.waiter); });
        if (persistence.err() == ContextError::expired && !server.closing())
            request.connection->endSignInUnsaved(
                std::nullopt, fmt::format("the identity save did not finish within {} s",
                                          persistenceWait.count()));
        return std::nullopt;
    }
    if (*saved != PersistenceResult::saved) {
        if (!server.closing())
            request.connection->endSignInUnsaved(*saved,
                                                 *saved == PersistenceResult::diskFull
                                                     ? "the identity save found the disk full"
                                                     : "the identity save failed");
        return std::nullopt;
    }

    // A revocation or a withdrawn grant during the wait ends the authentication here.
    auto stillAllowed = [&](IdentityKeeper& keeper) {
        return findClient(keeper.record(), body->clientID) != nullptr &&
               resumptionStillAllowedLocked(server, keeper, *body);
    };
    // A permanent-key proof counts from the nonce's time, never later than now.
    std::optional<MonotonicTime> permanentProof;
    // The expiry minus the claim lifetime is the nonce's own time. With now at 10000 ms and a
    // nonce from 7000 the age is 3000, so the proof is dated 3 s back on the monotonic clock. A
    // nonce from 11000 would give -1000, which is raised to 0. A resumption proves no permanent
    // key and leaves this empty.
    if (!resuming) {
        const std::int64_t proofAge = std::max<std::int64_t>(
            wallUnixMilliseconds(server.clock()) - (*expiry - nonceClaimLifetimeMilliseconds), 0);
        permanentProof = server.clock().monotonicNow() - std::chrono::milliseconds(proofAge);
    }

    AuthenticateResponse response;
    response.resumptionVersion = resumptionVersion;
    response.clientID = body->clientID;
    response.registered = admission.registered;
    response.serverUnix = admission.serverUnix;
    response.hostVersion = server.options().hostVersion;
    return completeAuthentication(request, std::move(response), permanentProof, stillAllowed);
}

// Tells a phone whether its invitation token is current, without consuming the invitation or
// touching the record's clients. The reply repeats the request's nonce, so the phone can match it
// to its probe; a wrong token gets no reply.
bool handlePairingProbe(FirstRequest& request) {
    struct EndSending {
        quic::Stream& stream;
        ~EndSending() { stream.closeWrite(); }
    } endSending{request.stream};

    auto body = json::tryDecode<ProbeRequest>(asText(request.bytes));
    if (!body || body->nonce.empty()) return false;
    Server& server = request.server;
    bool dropped = false;
    const bool matches = server.withIdentity([&](IdentityKeeper& keeper) {
        dropped = keeper.dropExpiredInvitation();
        return keeper.invitationAvailable() &&
               constantTimeTokenEqual(body->pairingToken.view(),
                                      keeper.record().invitationToken.view());
    });
    if (dropped) server.statusWake().notify();
    if (!matches) return false;
    ProbeResponse response{.nonce = body->nonce, .serverUnix = wallUnixSeconds(server.clock())};
    return writeReply(request, json::encode(response));
}

}  // namespace

// Compares the decoded bytes, and both sides must decode to exactly 32. A missing or malformed
// token therefore matches nothing, not even another missing one.
bool constantTimeTokenEqual(std::string_view a, std::string_view b) {
    auto left = decodeExact(a, 32);
    auto right = decodeExact(b, 32);
    if (!left || !right) return false;
    return constantTimeEqual(left->bytes, right->bytes);
}

// Returns when a claim on the nonce expires, or nullopt if the nonce is malformed or its time lies
// outside the accepted window around nowMs.
std::optional<std::int64_t> authenticationNonceExpiry(std::string_view nonce, std::int64_t nowMs) {
    auto decoded = decodeExact(nonce, nonceBytes);
    // Encoding the bytes again must give the same text. Claims are hashed from the text, so a
    // second spelling of the same bytes would otherwise pass as a fresh nonce.
    if (!decoded || base64UrlEncode(decoded->bytes) != nonce || nowMs < 0) return std::nullopt;
    std::uint64_t time = 0;
    // The first 8 bytes are the time in Unix milliseconds, most significant byte first: six zero
    // bytes followed by 1 and 2 give 258.
    for (std::size_t i = 0; i < 8; ++i)
        time = time << 8 | decoded->bytes[i];
    const auto now = static_cast<std::uint64_t>(nowMs);
    // The values are unsigned, so a clock reading below the maximum age has to stop at 0 instead
    // of wrapping to a huge lower bound.
    const std::uint64_t earliest =
        now > static_cast<std::uint64_t>(nonceMaximumAgeMilliseconds)
            ? now - static_cast<std::uint64_t>(nonceMaximumAgeMilliseconds)
            : 0;
    if (time < earliest || time > now + static_cast<std::uint64_t>(nonceMaximumLeadMilliseconds))
        return std::nullopt;
    return static_cast<std::int64_t>(time) + nonceClaimLifetimeMilliseconds;
}

// Builds the bytes the client signs. Every decoded part has a fixed length and the name, the only
// part of variable length, comes last, so two different sets of fields cannot join into the same
// bytes. The order is part of the protocol: changing it invalidates the clients' signatures.
std::optional<SecureBuffer> authenticationTranscript(std::string_view hostPin,
                                                     std::string_view clientID,
                                                     std::string_view nonce,
                                                     std::string_view publicKey,
                                                     std::string_view clientName) {
    auto pin = decodeExact(hostPin, pinBytes);
    auto id = decodeExact(clientID, clientIdBytes);
    auto nonceBytesDecoded = decodeExact(nonce, nonceBytes);
    auto key = decodeExact(publicKey, clientKeyBytes);
    if (!pin || !id || !nonceBytesDecoded || !key) return std::nullopt;
    const ByteView parts[] = {authenticationTranscriptLabel, pin->bytes, id->bytes,
                              nonceBytesDecoded->bytes,      key->bytes, asBytes(clientName)};
    return SecureBuffer::joined(parts);
}

// Covers the permanent-key sign-in only; a request with a resumption ID is turned away here. The
// cheap field checks run before the key is parsed and the signature verified. The nonce's time and
// reuse are not judged here.
bool verifyAuthenticationRequest(std::string_view hostPin, const AuthenticateRequest& request) {
    if (!request.resumptionID.empty() || request.type != "authenticate" ||
        !validClientName(request.clientName) || request.clientCompatibility < 0 ||
        request.clientVersion.size() > maximumClientVersionBytes)
        return false;
    auto key = decodeExact(request.publicKey, clientKeyBytes);
    auto id = decodeExact(request.clientID, clientIdBytes);
    auto signature = decodeExact(request.signature.view(), 0);
    if (!key || !id || !signature || signature->bytes.empty() ||
        signature->bytes.size() > maximumSignatureBytes)
        return false;
    PublicKey publicKey = parseClientPublicKey(key->bytes, id->bytes);
    if (!publicKey) return false;
    std::optional<SecureBuffer> transcript = authenticationTranscript(
        hostPin, request.clientID, request.nonce.view(), request.publicKey, request.clientName);
    if (!transcript) return false;
    return verifyTranscriptSignature(publicKey, std::move(*transcript), request.signature.view());
}

// Takes the transcript by value so that it can be cleared as soon as it is hashed. The digest is
// zeroed on success and failure alike.
bool verifyTranscriptSignature(const PublicKey& key, SecureBuffer transcript,
                               std::string_view signatureText) {
    auto signature = decodeExact(signatureText, 0);
    if (!key || !signature || signature->bytes.empty() ||
        signature->bytes.size() > maximumSignatureBytes)
        return false;
    Sha256Digest digest = sha256(transcript.view());
    transcript.clear();

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    // EVP_PKEY_verify expects the digest, not the message, and returns 0 for a mismatch but may
    // return a negative value for other errors, so only a result of exactly 1 counts as verified.
    const bool verified =
        context && EVP_PKEY_verify_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
        EVP_PKEY_verify(context.get(), signature->bytes.data(), signature->bytes.size(),
                        digest.data(), digest.size()) == 1;
    secureZero(digest.data(), digest.size());
    return verified;
}

// Removes the claim that expires first, among one client's claims or, with an empty ID, among all
// of them; false when there is none. The floor rises to the dropped nonce's time so that it stays
// refused. Dropping a claim from 5000 also refuses that client's unused nonces up to 5000, while
// 5001 still passes.
bool dropOldestAuthenticationClaim(Identity& identity, std::string_view clientID) {
    auto& claims = identity.authenticationClaims;
    auto oldest = claims.end();
    for (auto it = claims.begin(); it != claims.end(); ++it) {
        if (!clientID.empty() && it->clientID != clientID) continue;
        if (oldest == claims.end() || it->expiresUnixMilliseconds < oldest->expiresUnixMilliseconds)
            oldest = it;
    }
    if (oldest == claims.end()) return false;
    const std::int64_t time = oldest->expiresUnixMilliseconds - nonceClaimLifetimeMilliseconds;
    // A claim that names no client can only be covered by the shared floor, which applies to
    // everyone.
    if (oldest->clientID.empty()) {
        identity.authenticationFloorUnixMilliseconds =
            std::max(identity.authenticationFloorUnixMilliseconds, time);
    } else {
        std::int64_t& floor = identity.clientAuthenticationFloors[oldest->clientID];
        floor = std::max(floor, time);
    }
    claims.erase(oldest);
    return true;
}

// Records a nonce as used, or returns false if its time is out of range, at or below a floor, or
// already claimed. The caller holds the server lock and raises the revision. The refusals before
// the pruning loop leave the identity untouched; the last one may follow pruning.
bool claimAuthenticationNonce(Identity& identity, const std::string& clientID,
                              std::string_view nonce, std::int64_t nowMs) {
    const std::optional<std::int64_t> expiry = authenticationNonceExpiry(nonce, nowMs);
    if (!expiry) return false;
    const std::int64_t time = *expiry - nonceClaimLifetimeMilliseconds;
    if (replayFloor(identity, clientID) >= time) return false;

    // The client ID is part of the hash, so equal nonces from two clients are separate claims.
    std::string material = clientID + ":" + std::string(nonce);
    const std::string digest = sha256Hex(asBytes(material));
    wipe(material);
    auto& claims = identity.authenticationClaims;
    for (const AuthenticationClaim& claim : claims)
        if (claim.digest == digest) return false;

    std::vector<AuthenticationClaim> kept;
    kept.reserve(claims.size() + 1);
    std::size_t ownCount = 0;
    for (AuthenticationClaim& claim : claims) {
        if (claim.expiresUnixMilliseconds < nowMs - claimPruneAgeMilliseconds) {
            // The claim goes, so the shared floor takes over its protection. It rises to the
            // nonce's time, not to the claim's expiry, which would also refuse newer nonces.
            identity.authenticationFloorUnixMilliseconds =
                std::max(identity.authenticationFloorUnixMilliseconds,
                         claim.expiresUnixMilliseconds - nonceClaimLifetimeMilliseconds);
            continue;
        }
        if (claim.clientID == clientID) ++ownCount;
        kept.push_back(std::move(claim));
    }
    claims = std::move(kept);
    // Makes room for the new claim: a client already at the limit loses its oldest one, so the
    // push below brings it back to the limit and not past it.
    for (; ownCount >= maximumClaimsPerClient; --ownCount)
        if (!dropOldestAuthenticationClaim(identity, clientID)) break;
    // The total limit may evict another client's claim; that raises the floor of the client who
    // owned it, not of the one signing in.
    while (claims.size() >= maximumAuthenticationClaims)
        if (!dropOldestAuthenticationClaim(identity, "")) break;

    // Floors older than the maximum nonce age can go, because authenticationNonceExpiry already
    // refuses every nonce they would cover. This keeps the map from growing with clients that stay
    // away.
    std::erase_if(identity.clientAuthenticationFloors, [&](const auto& entry) {
        return entry.second < nowMs - nonceMaximumAgeMilliseconds;
    });
    // Checked again because the pruning and dropping above may have raised a floor to or past this
    // nonce's time.
    if (replayFloor(identity, clientID) >= time) return false;

    // Only moves forward, even when the wall clock is set back.
    identity.authenticationClockUnixMilliseconds =
        std::max(identity.authenticationClockUnixMilliseconds, nowMs);
    claims.push_back({digest, clientID, *expiry});
    return true;
}

// Claims, floors and clock are cleared in one locked step, so no sign-in sees some of them reset
// and others not. Throws when the host is closing, in which case nothing was changed.
void resetAuthenticationReplayState(Server& server) {
    const bool reset = server.withIdentity([&](IdentityKeeper& keeper) {
        if (server.closingLocked()) return false;
        Identity& identity = keeper.record();
        identity.authenticationClaims.clear();
        identity.clientAuthenticationFloors.clear();
        identity.authenticationClockUnixMilliseconds = 0;
        identity.authenticationFloorUnixMilliseconds = 0;
        keeper.raiseRevision();
        return true;
    });
    if (!reset) throw Error("the Corvane host session is stopping");
    server.statusWake().notify();
}

// The order matters: the probe handler comes first, the sign-in handler second.
FirstRequestHandlers authenticationHandlers() {
    return {handlePairingProbe, handleAuthentication};
}

}  // namespace corvane::transport
