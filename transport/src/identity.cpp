/*
 * Creates, encodes, reads back and checks the host's long-term identity: an Ed25519 key, a
 * certificate signed with that same key, a pin for its public key, and the stored invitation,
 * claims and clients. generateIdentity builds the OpenSSL objects, turns them into DER and passes
 * them to encodeIdentity, which writes the JSON text. parseIdentity takes such text, checks its
 * parts against each other and lifts version 1 records to the current form. The functions after it
 * derive TLS credentials and pins, and check tokens, client keys and names, partly on behalf of
 * parseIdentity.
 */
#include "corvane/transport/identity.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <set>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/transport/error.hpp"

namespace corvane::transport {

namespace {

constexpr std::string_view identityInvalid = "host identity is invalid";
// Raw length before base64url encoding. generateInvitationToken and validBase64Url32 share it, so
// changing it makes tokens already handed out invalid.
constexpr std::size_t tokenBytes = 32;
// An uncompressed P-256 point: one format byte and two 32-byte coordinates, 1 + 32 + 32 = 65.
constexpr std::size_t identityClientKeyBytes = 65;

// One deleter with an overload per OpenSSL type, so that an early return frees whatever was made
// up to then. BN_clear_free also zeroes the number before releasing it.
struct OpenSslFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
    void operator()(X509_EXTENSION* extension) const noexcept { X509_EXTENSION_free(extension); }
    void operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
    void operator()(ASN1_INTEGER* number) const noexcept { ASN1_INTEGER_free(number); }
    void operator()(PKCS8_PRIV_KEY_INFO* info) const noexcept { PKCS8_PRIV_KEY_INFO_free(info); }
};
template <class T>
using Owned = std::unique_ptr<T, OpenSslFree>;

[[noreturn]] void failIdentity(std::string_view sentence) {
    throw Error(std::string(sentence));
}

// `now` plus ten calendar years, normalised as a calendar does (29 February becomes 1 March).
std::time_t tenYearsAfter(std::time_t now) {
    // gmtime_r and timegm both work in UTC, so the host's time zone and daylight saving do not
    // shift the result. tm_year counts from 1900: 2025 is held as 125 and becomes 135, which is
    // 2035.
    std::tm parts{};
    gmtime_r(&now, &parts);
    parts.tm_year += 10;
    return timegm(&parts);
}

// The value is OpenSSL's configuration syntax, such as "critical,CA:FALSE". The certificate serves
// as both issuer and subject because it is signed with its own key. X509_add_ext appends a copy
// (position -1), so the local extension is still freed here.
bool addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, const_cast<char*>(value)));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Encodes in two passes: with a null output i2d_X509 only returns the length, then it writes into
// a buffer of that size. The second call moves the pointer it is given, hence the separate cursor.
// An empty result means failure.
Bytes certificateDer(X509* certificate) {
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return {};
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509(certificate, &cursor) != length) return {};
    return der;
}

// The same two passes as certificateDer, but into a SecureBuffer because the output is the private
// key. An empty result means failure, and generateIdentity tests for it.
SecureBuffer pkcs8Der(EVP_PKEY* key) {
    Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    if (!info) return {};
    int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0) return {};
    SecureBuffer der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length) return {};
    return der;
}

Owned<EVP_PKEY> parsePkcs8(ByteView der) {
    const unsigned char* cursor = der.data();
    Owned<PKCS8_PRIV_KEY_INFO> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
    // The decoder moves the cursor past what it read, so it must land exactly on the end. A good
    // key followed by one extra byte is refused.
    if (!info || cursor != der.data() + der.size()) return nullptr;
    return Owned<EVP_PKEY>(EVP_PKCS82PKEY(info.get()));
}

// Decodes only to measure the length. The text may be an invitation token, so the decoded bytes
// are wiped before returning.
bool validBase64Url32(std::string_view text) {
    std::optional<Bytes> decoded = base64UrlDecode(text);
    if (!decoded) return false;
    bool valid = decoded->size() == tokenBytes;
    wipe(*decoded);
    return valid;
}

// Unicode White_Space, the characters that trimming removes.
bool isUnicodeSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Refuses control characters (C0, DEL and C1) and the Unicode marks that embed, override or
// isolate text direction, since those can reorder how a name and the text around it are displayed.
bool isRefusedNameCharacter(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// A rough upper bound of the encoded record, so that the text is written into one buffer and no
// reallocation leaves a copy of the key behind.
std::size_t identitySizeEstimate(const Identity& identity) {
    // Base64 turns 3 bytes into 4 characters, hence 4 / 3. With 300 bytes of certificate, 48 of
    // key and empty lists this gives 1024 + 464 = 1488. A new or longer field in the record needs
    // its share here, or the text may outgrow its buffer.
    return 1024 + (identity.certificateDER.size() + identity.privateKeyPKCS8.size()) * 4 / 3 +
           identity.authenticationClaims.size() * 192 +
           identity.clientAuthenticationFloors.size() * 112 + identity.clients.size() * 320;
}

}  // namespace

// The decoder returns ordinary Bytes, so they are copied into a SecureBuffer and then wiped. Bad
// base64 is thrown as DecodeError, the type that parseIdentity turns into its own failure.
SecretBytes SecretBytes::fromJson(json::Value value) {
    std::optional<Bytes> decoded = base64Decode(value.asString());
    if (!decoded) throw json::DecodeError("invalid base64");
    SecretBytes secret{SecureBuffer(ByteView(*decoded))};
    wipe(*decoded);
    return secret;
}

}  // namespace corvane::transport

// The streaming counterpart of SecretBytes::fromJson, with the same decoding and wiping. It stands
// outside corvane::transport because a member of corvane::json::Codec can only be defined in a
// namespace that encloses it.
void corvane::json::Codec<corvane::transport::SecretBytes>::read(Reader& reader,
                                                                 transport::SecretBytes& out) {
    std::optional<Bytes> decoded = base64Decode(reader.readString());
    if (!decoded) Reader::refuse();
    out = transport::SecretBytes{SecureBuffer(ByteView(*decoded))};
    transport::wipe(*decoded);
}

namespace corvane::transport {

// The base64 text reveals as much as the bytes do, so the local copy is wiped once the writer has
// it. Wiping the writer's own output is up to its owner, as encodeIdentity does.
void SecretBytes::toJson(json::Writer& writer) const {
    std::string text = base64Encode(view());
    writer.string(text);
    wipe(text);
}

// Makes the key first, since the certificate both contains its public half and is signed with it.
// A failure at any stage throws Error, so no partly filled identity is returned.
SecureBuffer generateIdentity(const Clock& clock) {
    Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) failIdentity("host identity generation failed");

    // 16 random bytes give a 128-bit serial number, so no counter has to be stored. BN_bin2bn
    // reads them as an unsigned big-endian number, so the serial is not negative even when the top
    // bit is set.
    std::array<std::uint8_t, 16> serialBytes{};
    try {
        fillRandom(serialBytes);
    } catch (const std::exception&) {
        failIdentity("host identity generation failed");
    }
    Owned<BIGNUM> serialNumber(BN_bin2bn(serialBytes.data(), serialBytes.size(), nullptr));
    Owned<ASN1_INTEGER> serial(serialNumber ? BN_to_ASN1_INTEGER(serialNumber.get(), nullptr)
                                            : nullptr);
    if (!serial) failIdentity("host identity generation failed");

    std::time_t now = std::chrono::system_clock::to_time_t(clock.wallNow());
    Owned<X509> certificate(X509_new());
    // The chain stops at the first step that fails. Signing has to come last because the signature
    // covers all the fields and extensions set before it. Validity starts 3600 seconds early, so a
    // peer whose clock is up to an hour slow still accepts the certificate. The digest is null
    // because Ed25519 does its own hashing and OpenSSL accepts no separate one.
    bool built =
        certificate && X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
        X509_set_serialNumber(certificate.get(), serial.get()) == 1 &&
        ASN1_TIME_set(X509_getm_notBefore(certificate.get()), now - 3600) != nullptr &&
        ASN1_TIME_set(X509_getm_notAfter(certificate.get()), tenYearsAfter(now)) != nullptr &&
        X509_set_pubkey(certificate.get(), key.get()) == 1 &&
        addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") &&
        addExtension(certificate.get(), NID_ext_key_usage, "serverAuth") &&
        addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        X509_sign(certificate.get(), key.get(), nullptr) > 0;
    // Empty DER stands for a failed build as well as a failed encoding, so one test covers both.
    Bytes der = built ? certificateDer(certificate.get()) : Bytes{};
    if (der.empty()) failIdentity("host certificate generation failed");

    Identity identity;
    identity.version = identityVersion;
    identity.privateKeyPKCS8 = SecretBytes(pkcs8Der(key.get()));
    if (identity.privateKeyPKCS8.empty()) failIdentity("host identity encoding failed");
    // parseIdentity recomputes the pin from the DER through this same function, so a freshly
    // generated identity passes that comparison.
    identity.publicKeyPin = certificateKeyPin(certificate.get());
    identity.certificateDER = std::move(der);
    return encodeIdentity(identity);
}

// The JSON text contains the private key, so it is wiped on both the failing and the normal path,
// and the caller receives it in a SecureBuffer. Space is reserved before writing so that the
// string need not grow and free an unwiped block.
SecureBuffer encodeIdentity(const Identity& identity) {
    std::string text;
    text.reserve(identitySizeEstimate(identity));
    try {
        json::Writer writer(text);
        json::encodeInto(writer, identity);
    } catch (const std::exception&) {
        wipe(text);
        failIdentity("host identity encoding failed");
    }
    SecureBuffer out(asBytes(text));
    wipe(text);
    return out;
}

// Returns a fully checked identity in the current version or throws. Every refusal uses the same
// sentence, so the message does not tell which check failed.
Identity parseIdentity(std::string_view text) {
    Identity identity;
    try {
        identity = json::decode<Identity>(text);
    } catch (const json::DecodeError&) {
        failIdentity(identityInvalid);
    }
    // The empty test must stay: publicKeyPin returns an empty string for an unreadable
    // certificate, which would otherwise equal an empty stored pin.
    if (identity.publicKeyPin.empty() ||
        publicKeyPin(identity.certificateDER) != identity.publicKeyPin ||
        !parsePkcs8(identity.privateKeyPKCS8.view()))
        failIdentity(identityInvalid);

    // Version 1 kept its token in pairingToken and had to have one. It moves to invitationToken,
    // and the version is raised so that the next encoding writes the current form.
    if (identity.version == 1) {
        if (!validInvitationToken(identity.pairingToken.view())) failIdentity(identityInvalid);
        identity.invitationToken = std::move(identity.pairingToken);
        // A current record with a pairingToken is refused, so this must be empty before the
        // identity is encoded again.
        identity.pairingToken.clear();
        identity.version = identityVersion;
    } else if (identity.version == identityVersion) {
        // Unlike in version 1, the invitation may be missing here; if present, it must be well
        // formed.
        if (!identity.pairingToken.empty()) failIdentity(identityInvalid);
        if (!identity.invitationToken.empty() &&
            !validInvitationToken(identity.invitationToken.view()))
            failIdentity(identityInvalid);
    } else {
        failIdentity(identityInvalid);
    }

    // The limits are inclusive: a list of exactly the maximum size passes. Zero is allowed for the
    // clock and the floor.
    if (identity.authenticationClaims.size() > maximumAuthenticationClaims ||
        identity.authenticationClockUnixMilliseconds < 0 ||
        identity.authenticationFloorUnixMilliseconds < 0 ||
        identity.clientAuthenticationFloors.size() > maximumClientFloors)
        failIdentity(identityInvalid);
    for (const auto& [client, floor] : identity.clientAuthenticationFloors) {
        if (client.empty() || client.size() > maximumClientIdBytes || floor < 0)
            failIdentity(identityInvalid);
    }
    for (const AuthenticationClaim& claim : identity.authenticationClaims) {
        // The digest must be hex for 32 bytes, that is 64 digits. A claim's clientID may be empty,
        // while a client floor needs a non-empty one.
        std::optional<Bytes> digest = hexDecode(claim.digest);
        if (!digest || digest->size() != 32 || claim.expiresUnixMilliseconds < 1 ||
            claim.clientID.size() > maximumClientIdBytes)
            failIdentity(identityInvalid);
    }
    // Finds duplicates: insert reports false when an id is already there, so a second client with
    // the same id refuses the whole record. The views point into identity.clients, which must not
    // change while the set is in use.
    std::set<std::string_view> ids;
    for (const AuthorizedClient& client : identity.clients) {
        if (!validStoredClient(client) || !ids.insert(client.id).second)
            failIdentity(identityInvalid);
    }
    return identity;
}

// parseIdentity accepts any PKCS#8 key that parses; the Ed25519 requirement is enforced here. The
// credentials get their own copies, so the identity stays usable.
TlsCredentials tlsCredentials(const Identity& identity) {
    Owned<EVP_PKEY> key = parsePkcs8(identity.privateKeyPKCS8.view());
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) failIdentity(identityInvalid);
    return {identity.certificateDER, SecureBuffer(identity.privateKeyPKCS8.view()),
            std::string(sessionAlpn)};
}

// An empty string means that the DER did not parse or had bytes after the certificate. Callers
// must not treat two empty pins as a match.
std::string publicKeyPin(ByteView der) {
    const unsigned char* cursor = der.data();
    Owned<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate || cursor != der.data() + der.size()) return {};
    return certificateKeyPin(certificate.get());
}

// Hashes the DER of the public key structure with SHA-256, not the whole certificate. A new
// certificate for the same key therefore keeps its pin, while a new key changes it.
std::string certificateKeyPin(const x509_st* certificate) {
    const X509_PUBKEY* info = X509_get_X509_PUBKEY(certificate);
    if (info == nullptr) return {};
    int length = i2d_X509_PUBKEY(info, nullptr);
    if (length <= 0) return {};
    Bytes spki(static_cast<std::size_t>(length));
    unsigned char* cursor = spki.data();
    if (i2d_X509_PUBKEY(info, &cursor) != length) return {};
    Sha256Digest digest = sha256(spki);
    return base64UrlEncode(digest);
}

// The 32 random bytes are held in a SecureBuffer while they are encoded, and the result has the
// form that validInvitationToken accepts.
SecretText generateInvitationToken() {
    SecureBuffer bytes(tokenBytes);
    try {
        fillRandom(bytes.span());
    } catch (const std::exception&) {
        failIdentity("pairing invitation generation failed");
    }
    return SecretText(base64UrlEncode(bytes.view()));
}

bool validInvitationToken(std::string_view text) {
    return validBase64Url32(text);
}

// An identifier is the SHA-256 of the client's public key, hence the same 32-byte form as a token.
// This checks the form only; parseClientPublicKey ties it to a key.
bool validClientIdentifier(std::string_view text) {
    return validBase64Url32(text);
}

// Accepts a key only under the id that is its own SHA-256, so a stored key cannot be listed under
// another id. Returns null for a wrong length or a wrong hash; the sizes are checked first.
PublicKey parseClientPublicKey(ByteView key, ByteView id) {
    if (key.size() != identityClientKeyBytes || id.size() != 32) return nullptr;
    if (!constantTimeEqual(sha256(key), id)) return nullptr;
    return parseP256PublicKey(key);
}

// Walks the name once, remembering the last character to test the end. "My phone" passes, while "
// phone" and "phone " are refused: spaces are allowed inside a name but not at its edges.
bool validClientName(std::string_view name) {
    if (name.empty() || !utf8::isValid(name)) return false;
    std::size_t index = 0;
    bool first = true;
    char32_t last = 0;
    while (index < name.size()) {
        std::optional<char32_t> c = utf8::decodeNext(name, index);
        if (!c || isRefusedNameCharacter(*c)) return false;
        if (first && isUnicodeSpace(*c)) return false;
        first = false;
        last = *c;
    }
    return !isUnicodeSpace(last);
}

// The result is kept in a variable so that both decoded values are wiped whatever the outcome. key
// and id are tested first because the call after them dereferences both. lastSeenUnix may equal
// addedUnix, as for a client not seen since it was added.
bool validStoredClient(const AuthorizedClient& client) {
    std::optional<Bytes> key = base64UrlDecode(client.publicKey);
    std::optional<Bytes> id = base64UrlDecode(client.id);
    bool valid = key && id && parseClientPublicKey(*key, *id) && validClientName(client.name) &&
                 client.addedUnix > 0 && client.lastSeenUnix >= client.addedUnix;
    if (key) wipe(*key);
    if (id) wipe(*id);
    return valid;
}

}  // namespace corvane::transport
