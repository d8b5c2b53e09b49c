// Client authentication on the first stream of a connection: a phone proves it holds its P-256
// key by signing a transcript bound to this host's pin and to a fresh nonce; a phone not yet
// paired does the same while carrying the open pairing invitation. Each nonce is remembered as a
// claim in the identity record, so a request can be accepted once only, and every accepted
// authentication completes only once the app side has saved the changed record. A save that
// fails, finds the disk full or does not finish in time ends the sign-in with the close code that
// says so (server.hpp); the phone tries again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/json.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

inline constexpr std::int64_t nonceMaximumAgeMilliseconds = 75000;
inline constexpr std::int64_t nonceMaximumLeadMilliseconds = 45000;
inline constexpr std::int64_t nonceClaimLifetimeMilliseconds = 30000;
inline constexpr std::int64_t claimPruneAgeMilliseconds = 86400000;
inline constexpr std::size_t maximumClaimsPerClient = 512;
inline constexpr std::size_t maximumClientVersionBytes = 64;
// How long the phone gives a sign-in's exchange (attemptAuthenticateLimit is this).
inline constexpr std::chrono::seconds signInLimit{15};
// How long an accepted sign-in waits for the app side to save the changed record: as long as the
// phone waits, less the time the answer needs to reach it, so that a save the phone would still
// take lets it in, and one it would not take is told as the computer's slow disk rather than left
// to the phone's own time-out.
inline constexpr std::chrono::seconds persistenceWait = signInLimit - std::chrono::seconds{2};
inline constexpr std::chrono::seconds rejectionCloseWait{2};
inline constexpr std::int64_t sessionIdleSeconds = 600;

// The authenticate request, the first stream's content. Secret members are zeroed on release.
struct AuthenticateRequest {
    std::string resumptionID;
    std::string type;
    bool debugBypass = false;
    SecretText pairingToken;
    std::string clientID;
    std::string clientName;
    std::string publicKey;
    SecretText nonce;
    SecretText signature;
    std::int64_t clientCompatibility = 0;
    std::string clientVersion;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = AuthenticateRequest;
        return std::tuple{
            json::field("resumptionID", &S::resumptionID, json::omitEmpty),
            json::field("type", &S::type),
            json::field("debugBypass", &S::debugBypass, json::omitEmpty),
            json::field("pairingToken", &S::pairingToken, json::omitEmpty),
            json::field("clientID", &S::clientID),
            json::field("clientName", &S::clientName),
            json::field("publicKey", &S::publicKey),
            json::field("nonce", &S::nonce),
            json::field("signature", &S::signature),
            json::field("clientCompatibility", &S::clientCompatibility, json::omitEmpty),
            json::field("clientVersion", &S::clientVersion, json::omitEmpty)};
    }
};

// The host's answer to an accepted authentication.
struct AuthenticateResponse {
    std::int64_t resumptionVersion = 0;
    std::string type = "authenticate-ok";
    std::string clientID;
    bool registered = false;
    std::int64_t serverUnix = 0;
    std::int64_t safeDatagramPayload = 0;
    bool inputAvailable = false;
    bool clipboardAvailable = false;
    std::int64_t recordingsVersion = 0;
    std::int64_t terminalsVersion = 1;
    std::int64_t urlOpenVersion = 1;
    std::int64_t contentVersion = 2;
    std::int64_t filesVersion = 1;
    std::int64_t todosVersion = 1;
    std::int64_t sessionIdleSeconds = transport::sessionIdleSeconds;
    std::string hostVersion;

    static constexpr auto jsonFields() {
        using S = AuthenticateResponse;
        return std::tuple{
            json::field("resumptionVersion", &S::resumptionVersion, json::omitEmpty),
            json::field("type", &S::type),
            json::field("clientID", &S::clientID),
            json::field("registered", &S::registered),
            json::field("serverUnix", &S::serverUnix),
            json::field("safeDatagramPayload", &S::safeDatagramPayload),
            json::field("inputAvailable", &S::inputAvailable),
            json::field("clipboardAvailable", &S::clipboardAvailable),
            json::field("recordingsVersion", &S::recordingsVersion),
            json::field("terminalsVersion", &S::terminalsVersion),
            json::field("urlOpenVersion", &S::urlOpenVersion),
            json::field("contentVersion", &S::contentVersion),
            json::field("filesVersion", &S::filesVersion),
            json::field("todosVersion", &S::todosVersion, json::omitEmpty),
            json::field("sessionIdleSeconds", &S::sessionIdleSeconds, json::omitEmpty),
            json::field("hostVersion", &S::hostVersion, json::omitEmpty)};
    }
};

// The host's answer to a refusal that the phone can act on.
struct AuthenticateRejectedResponse {
    std::string type = "authenticate-rejected";
    std::string reason;  // "clock-skew", "resumption-unavailable" or "client-too-old"
    std::int64_t serverUnixMilliseconds = 0;
    std::string hostVersion;
    std::int64_t minimumClientCompatibility = 0;

    static constexpr auto jsonFields() {
        using S = AuthenticateRejectedResponse;
        return std::tuple{
            json::field("type", &S::type), json::field("reason", &S::reason),
            json::field("serverUnixMilliseconds", &S::serverUnixMilliseconds, json::omitEmpty),
            json::field("hostVersion", &S::hostVersion, json::omitEmpty),
            json::field("minimumClientCompatibility", &S::minimumClientCompatibility,
                        json::omitEmpty)};
    }
};

struct ProbeRequest {
    std::string type;
    SecretText pairingToken;
    std::string nonce;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = ProbeRequest;
        return std::tuple{json::field("type", &S::type),
                          json::field("pairingToken", &S::pairingToken, json::omitEmpty),
                          json::field("nonce", &S::nonce, json::omitEmpty)};
    }
};

struct ProbeResponse {
    std::string type = "probe-ok";
    std::string nonce;
    std::int64_t serverUnix = 0;

    static constexpr auto jsonFields() {
        using S = ProbeResponse;
        return std::tuple{json::field("type", &S::type), json::field("nonce", &S::nonce),
                          json::field("serverUnix", &S::serverUnix)};
    }
};

// Whether both texts are base64url without padding of exactly 32 bytes and equal, compared
// without early exit. Empty or malformed tokens never match.
bool constantTimeTokenEqual(std::string_view a, std::string_view b);

// The claim expiry (nonce time + 30 s, Unix ms) when `nonce` is canonical base64url of 32 bytes
// whose first 8 bytes (big-endian Unix ms) lie within 75 s before and 45 s after `nowMs`.
std::optional<std::int64_t> authenticationNonceExpiry(std::string_view nonce, std::int64_t nowMs);

// The transcript a full authentication signs, or nullopt when a field does not decode to its
// size. `hostPin` is the base64url pin.
std::optional<SecureBuffer> authenticationTranscript(std::string_view hostPin,
                                                     std::string_view clientID,
                                                     std::string_view nonce,
                                                     std::string_view publicKey,
                                                     std::string_view clientName);

// Checks the request's form and its signature over the transcript with its public key.
bool verifyAuthenticationRequest(std::string_view hostPin, const AuthenticateRequest& request);

// Whether `signature` (base64url of an ASN.1 DER ECDSA signature) verifies over the SHA-256 of
// `transcript` with the P-256 `key`. The transcript is zeroed.
bool verifyTranscriptSignature(const PublicKey& key, SecureBuffer transcript,
                               std::string_view signature);

// Records the nonce as used by `clientID`; false for a stale, floored or replayed nonce. Prunes
// and caps the claims, raising the floors for what it drops.
bool claimAuthenticationNonce(Identity& identity, const std::string& clientID,
                              std::string_view nonce, std::int64_t nowMs);
// Drops the claim of `clientID` (of anyone when empty) with the earliest expiry, raising its
// floor; false when there is none.
bool dropOldestAuthenticationClaim(Identity& identity, std::string_view clientID);

// Empties the replay state (claims, floors, clock) and raises the revision. Throws Error "the
// Corvane host session is stopping" while the host stops.
void resetAuthenticationReplayState(Server& server);

// The probe and authenticate handlers of the host server.
FirstRequestHandlers authenticationHandlers();

}  // namespace corvane::transport
