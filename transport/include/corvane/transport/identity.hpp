// The host identity: an Ed25519 key, its self-signed certificate and the certificate's public-key
// pin, together with the paired phones, the open pairing invitation and the replay-protection
// state of client authentication. The app side stores the record's JSON; the library only
// generates, checks and changes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/secret.hpp"

struct x509_st;

namespace corvane::transport {

inline constexpr int identityVersion = 2;
inline constexpr std::size_t maximumAuthenticationClaims = 4096;
inline constexpr std::size_t maximumClientFloors = 4096;
inline constexpr std::size_t maximumClientIdBytes = 64;
inline constexpr std::string_view sessionAlpn = "corvane-diagnostic/1";

// A paired phone.
struct AuthorizedClient {
    std::string id;         // base64url of SHA-256 of the 65 public-key bytes (43 characters)
    std::string name;       // as sent at its latest authentication
    std::string publicKey;  // uncompressed P-256 point, base64url (87 characters)
    std::int64_t addedUnix = 0;
    std::int64_t lastSeenUnix = 0;

    static constexpr auto jsonFields() {
        using S = AuthorizedClient;
        return std::tuple{json::field("id", &S::id), json::field("name", &S::name),
                          json::field("publicKey", &S::publicKey),
                          json::field("addedUnix", &S::addedUnix),
                          json::field("lastSeenUnix", &S::lastSeenUnix)};
    }
};

// A nonce that was used in an authentication.
struct AuthenticationClaim {
    std::string digest;    // lower-case hex SHA-256 of client id, ":" and the nonce text
    std::string clientID;  // empty when unknown
    std::int64_t expiresUnixMilliseconds = 0;

    static constexpr auto jsonFields() {
        using S = AuthenticationClaim;
        return std::tuple{json::field("digest", &S::digest),
                          json::field("clientID", &S::clientID, json::omitEmpty),
                          json::field("expiresUnixMilliseconds", &S::expiresUnixMilliseconds)};
    }
};

// The persisted identity record. Move-only: the private key and the tokens are zeroed when
// released.
struct Identity {
    std::int64_t authenticationClockUnixMilliseconds = 0;
    std::int64_t authenticationFloorUnixMilliseconds = 0;
    std::map<std::string, std::int64_t> clientAuthenticationFloors;
    std::int64_t invitationExpiresUnix = 0;
    std::vector<AuthenticationClaim> authenticationClaims;
    int version = 0;
    Bytes certificateDER;
    SecretBytes privateKeyPKCS8;
    std::string publicKeyPin;
    SecretText pairingToken;  // version 1 only
    SecretText invitationToken;
    std::vector<AuthorizedClient> clients;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = Identity;
        return std::tuple{
            json::field("authenticationClockUnixMilliseconds",
                        &S::authenticationClockUnixMilliseconds, json::omitEmpty),
            json::field("authenticationFloorUnixMilliseconds",
                        &S::authenticationFloorUnixMilliseconds, json::omitEmpty),
            json::field("clientAuthenticationFloors", &S::clientAuthenticationFloors,
                        json::omitEmpty),
            json::field("invitationExpiresUnix", &S::invitationExpiresUnix, json::omitEmpty),
            json::field("authenticationClaims", &S::authenticationClaims, json::omitEmpty),
            json::field("version", &S::version),
            json::field("certificateDER", &S::certificateDER),
            json::field("privateKeyPKCS8", &S::privateKeyPKCS8),
            json::field("publicKeyPin", &S::publicKeyPin),
            json::field("pairingToken", &S::pairingToken, json::omitEmpty),
            json::field("invitationToken", &S::invitationToken, json::omitEmpty),
            json::field("clients", &S::clients, json::omitEmpty)};
    }
};

// A new identity (version 2, nothing but key, certificate and pin) as JSON. The certificate is
// valid from one hour before `clock`'s wall time until ten calendar years after it. Throws Error
// "host identity generation failed", "host certificate generation failed" or "host identity
// encoding failed".
SecureBuffer generateIdentity(const Clock& clock = systemClock());

// Reads and checks a stored identity, migrating a version 1 record to version 2. Throws Error
// "host identity is invalid" for any broken rule.
Identity parseIdentity(std::string_view json);

// The record's JSON as the writer emits it. Throws Error "host identity encoding failed".
SecureBuffer encodeIdentity(const Identity& identity);

// What the host's TLS 1.3 server needs from the identity.
struct TlsCredentials {
    Bytes certificateDER;
    SecureBuffer privateKeyPKCS8;  // an Ed25519 key
    std::string alpn;
};
// Throws Error "host identity is invalid" unless the key is an Ed25519 PKCS#8 key.
TlsCredentials tlsCredentials(const Identity& identity);

// base64url (no padding) of SHA-256 over the certificate's SubjectPublicKeyInfo; empty when the
// DER does not parse as a certificate.
std::string publicKeyPin(ByteView certificateDER);
std::string certificateKeyPin(const x509_st* certificate);

// 32 random bytes as base64url without padding. Throws Error "pairing invitation generation
// failed".
SecretText generateInvitationToken();
// Whether `text` is base64url without padding of exactly 32 bytes.
bool validInvitationToken(std::string_view text);
// Whether `text` is base64url without padding of exactly 32 bytes (the form of a client id).
bool validClientIdentifier(std::string_view text);

using PublicKey = P256PublicKey;

// The P-256 key when `key` is a 65-byte uncompressed point on the curve whose SHA-256 is `id`
// (32 bytes, compared without early exit); empty otherwise.
PublicKey parseClientPublicKey(ByteView key, ByteView id);

bool validClientName(std::string_view name);
bool validStoredClient(const AuthorizedClient& client);

}  // namespace corvane::transport
