/*
 * Lets a known client register a second, time-limited key and authenticate with it later.
 * registerResumption keeps one grant per client id in the server's grant map, and verifyResumption
 * looks that grant up, copies it and checks a signature made with the registered key. Both touch
 * the map and the identity record only inside withIdentity, while signature checks and random
 * draws run outside it. A grant's lifetime counts from the time permanentProofLocked reports for
 * the connection, so registering again on the same proof cannot stretch it.
 */
#include "corvane/transport/resumption.hpp"

#include <algorithm>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/authentication_labels.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

const log::Logger resumptionLogger("net.halberk.corvane", "resumption");

constexpr std::size_t digestBytes = 32;

// The result points into identity.clients, so it may be used only while the lock that guards the
// record is held.
const AuthorizedClient* findResumingClient(const Identity& identity, std::string_view id) {
    auto found = std::find_if(identity.clients.begin(), identity.clients.end(),
                              [&](const AuthorizedClient& client) { return client.id == id; });
    return found == identity.clients.end() ? nullptr : &*found;
}

RegisterResumptionResponse rejected() {
    return {std::string(resumptionRejected), std::nullopt};
}

}  // namespace

// Accepts one spelling per value: the bytes must have the exact length and encode back to the same
// text. For example, 32 bytes fill 43 characters with two bits to spare, so texts differing only
// in those bits could otherwise name the same bytes.
std::optional<SecureBuffer> canonicalBytes(std::string_view text, std::size_t length) {
    auto decoded = base64UrlDecode(text);
    if (!decoded) return std::nullopt;
    SecureBuffer bytes(*decoded);
    // Wiped before the checks, so the early return below leaves no decoded copy in this buffer
    // either.
    wipe(*decoded);
    if (bytes.size() != length || base64UrlEncode(bytes.view()) != text) return std::nullopt;
    return bytes;
}

// Yields a null key for text that is not canonical or has the wrong length; callers test for that.
// The id passed to the parser is the SHA-256 of the raw key bytes.
PublicKey resumptionPublicKey(std::string_view text) {
    auto bytes = canonicalBytes(text, resumptionKeyBytes);
    if (!bytes) return nullptr;
    const Sha256Digest id = sha256(bytes->view());
    return parseClientPublicKey(bytes->view(), id);
}

// Builds the bytes the client signs, or nothing if any encoded field is malformed. The order of
// the parts is part of the protocol. The decoded fields have fixed lengths and the client name,
// the one part of free length, comes last, so no two sets of fields share a transcript.
std::optional<SecureBuffer> resumptionTranscript(std::string_view hostPin,
                                                 std::string_view clientID, std::string_view nonce,
                                                 std::string_view resumptionKey,
                                                 std::string_view grantID,
                                                 std::string_view clientName) {
    auto pin = canonicalBytes(hostPin, digestBytes);
    auto id = canonicalBytes(clientID, digestBytes);
    auto nonceBytes = canonicalBytes(nonce, digestBytes);
    auto key = canonicalBytes(resumptionKey, resumptionKeyBytes);
    auto grant = canonicalBytes(grantID, resumptionIDBytes);
    if (!pin || !id || !nonceBytes || !key || !grant) return std::nullopt;
    const ByteView parts[] = {resumptionTranscriptLabel, pin->view(), id->view(),
                              nonceBytes->view(),        key->view(), grant->view(),
                              asBytes(clientName)};
    return SecureBuffer::joined(parts);
}

// The caller must hold the server lock. The grant has to be live on both the monotonic and the
// wall clock, and it is already over at the exact moment of either deadline.
bool resumptionAllowedLocked(const IdentityKeeper& keeper, const ResumptionGrants& grants,
                             MonotonicTime now, std::int64_t nowUnixMilliseconds,
                             const AuthenticateRequest& request) {
    auto found = grants.find(request.clientID);
    if (found == grants.end()) return false;
    const HostResumptionGrant& grant = found->second;
    // The grant id is a bearer secret: compared in constant time.
    if (request.resumptionID.empty() ||
        !constantTimeEqual(asBytes(request.resumptionID), asBytes(grant.grant.id)) ||
        request.publicKey != grant.permanentPublicKey || now >= grant.deadline ||
        nowUnixMilliseconds >= grant.grant.expiresUnixMilliseconds)
        return false;
    // The record is consulted again because a grant can outlive its client's entry: a client since
    // removed, or now listed with another key, is refused.
    const AuthorizedClient* client = findResumingClient(keeper.record(), request.clientID);
    return client != nullptr && client->publicKey == grant.permanentPublicKey;
}

bool verifyResumption(Server& server, const AuthenticateRequest& request) {
    if (request.type != "authenticate" || request.debugBypass || !request.pairingToken.empty() ||
        !validClientName(request.clientName) || request.clientCompatibility < 0 ||
        request.clientVersion.size() > maximumClientVersionBytes)
        return false;
    const Clock& clock = server.clock();
    std::optional<HostResumptionGrant> grant;
    std::string pin;
    server.withIdentity([&](IdentityKeeper& keeper) {
        if (server.closingLocked()) return;
        const ResumptionGrants& grants = server.resumptionGrantsLocked();
        if (!resumptionAllowedLocked(keeper, grants, clock.monotonicNow(),
                                     wallUnixMilliseconds(clock), request))
            return;
        // Copied because the map entry may be replaced or erased once the lock is released. The
        // lookup cannot miss, as the check above found the entry under the same lock.
        grant = grants.find(request.clientID)->second;
        pin = keeper.record().publicKeyPin;
    });
    if (!grant) return false;

    // The signature is checked against the key stored in the grant; request.publicKey is the
    // permanent key and was only compared.
    PublicKey key = resumptionPublicKey(grant->grant.publicKey);
    if (!key) return false;
    std::optional<SecureBuffer> transcript =
        resumptionTranscript(pin, request.clientID, request.nonce.view(), grant->grant.publicKey,
                             request.resumptionID, request.clientName);
    if (!transcript) return false;
    return verifyTranscriptSignature(key, std::move(*transcript), request.signature.view());
}

// An allowance of zero withdraws the client's grant; a positive one creates or renews it. Every
// refusal gives the same rejected response without a grant.
RegisterResumptionResponse registerResumption(Server& server, const ServerConnection& connection,
                                              ByteView request) {
    auto body = json::tryDecode<RegisterResumptionRequest>(asText(request));
    if (!body || body->type != "register-resumption") return rejected();
    // A negative allowance counts as too large.
    if (body->allowanceSeconds < 0 || body->allowanceSeconds > maximumResumptionAllowanceSeconds)
        return rejected();
    if (body->allowanceSeconds > 0 && !resumptionPublicKey(body->publicKey)) return rejected();

    // Drawn before the lock; used only when the phone needs a new grant id.
    std::optional<std::string> freshID;
    if (body->allowanceSeconds > 0) {
        // A failed draw is only logged, since renewing a live grant reuses its id and needs no
        // fresh one.
        try {
            SecureBuffer random(resumptionIDBytes);
            fillRandom(random.span());
            freshID = base64UrlEncode(random.view());
        } catch (const std::exception& error) {
            resumptionLogger.error("resumption grant id could not be drawn: {}", error.what());
        }
    }

    const Clock& clock = server.clock();
    return server.withIdentity([&](IdentityKeeper& keeper) -> RegisterResumptionResponse {
        if (server.closingLocked()) return rejected();
        std::optional<std::string> clientID = server.clientIDLocked(connection);
        if (!clientID) return rejected();
        ResumptionGrants& grants = server.resumptionGrantsLocked();
        // Withdrawal comes before the proof check, so it needs only a client id, and it succeeds
        // even when no grant exists.
        if (body->allowanceSeconds == 0) {
            grants.erase(*clientID);
            return {std::string(resumptionRegistered), std::nullopt};
        }

        std::optional<MonotonicTime> proof = server.permanentProofLocked(connection);
        const AuthorizedClient* client = findResumingClient(keeper.record(), *clientID);
        if (!proof || client == nullptr) return rejected();
        const MonotonicTime now = clock.monotonicNow();
        // With a proof at 100 s, an allowance of 300 s and the time now 160 s, the deadline is 400
        // s and 240000 ms remain.
        const MonotonicTime deadline = *proof + std::chrono::seconds(body->allowanceSeconds);
        const std::int64_t remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Zero or less means the allowance has run out, including a last fraction of a
        // millisecond; more than the full allowance would mean a proof later than now.
        if (remaining <= 0 || remaining > body->allowanceSeconds * 1000) return rejected();

        std::string id;
        // Renewing with the same key before the deadline keeps the grant id, so an id the phone
        // already holds stays usable. A changed key or an expired grant takes the fresh id.
        auto existing = grants.find(*clientID);
        if (existing != grants.end() && existing->second.grant.publicKey == body->publicKey &&
            now < existing->second.deadline) {
            id = existing->second.grant.id;
        } else if (freshID) {
            id = *freshID;
        } else {
            return rejected();
        }
        // The wall-clock expiry is derived from the remaining time, so both deadlines mark the
        // same moment when the grant is made.
        const std::int64_t nowMs = wallUnixMilliseconds(clock);
        HostResumptionGrant grant{
            {id, body->publicKey, nowMs + remaining, nowMs}, client->publicKey, deadline};
        grants.insert_or_assign(*clientID, grant);
        return {std::string(resumptionRegistered), grant.grant};
    });
}

void addResumptionRoutes(ServerRoutes& routes) {
    // Only the identity's state under the server's lock: answered without waiting.
    routes.promptControls["register-resumption"] =
        [](const PromptControlRequest& request) -> std::optional<Bytes> {
        return toBytes(
            json::encode(registerResumption(request.server, request.connection, request.bytes)));
    };
}

}  // namespace corvane::transport
