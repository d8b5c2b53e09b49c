/*
 * Builds the byte transcripts that tie a host pin, client identifier, nonce, public key and client
 * name together, and the nonce and identifier that go into them. The identifier is the SHA-256
 * digest of the public key; the full transcript works it out again and compares, while the
 * resumption transcript takes in a grant identifier as well. Inputs are checked before anything is
 * joined, and a failed check throws an error whose sentence follows from its kind. Two small
 * helpers at the end read the minimum phone level and format a version.
 */
#include "corvane/core/client_authentication.hpp"

#include "corvane/core/sentences.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::core {

namespace {

constexpr std::size_t transcriptPartBytes = 32;  // host pin, client id, nonce, grant id
// With the 8 bytes of the time in front, these make up the 32 bytes that the transcripts demand of
// a nonce.
constexpr std::size_t nonceRandomBytes = 24;

std::string clientAuthenticationSentence(ClientAuthenticationError::Kind kind) {
    using Kind = ClientAuthenticationError::Kind;
    // There is no default case, so that a compiler can warn when a new kind lacks a sentence. The
    // empty return below is reached only by a value outside the enumeration.
    switch (kind) {
        case Kind::invalidPublicKey:
            return localized(sentences::table, sentences::deviceSigningKeyInvalid);
        case Kind::invalidHostPin:
            return localized(sentences::table, sentences::pairedHostIdentityInvalid);
        case Kind::invalidClientIdentifier:
            return localized(sentences::table, sentences::deviceIdentifierMismatch);
        case Kind::invalidNonce:
            return localized(sentences::table, sentences::authenticationChallengeFailed);
        case Kind::invalidClientName:
            return localized(sentences::table, sentences::phoneNameInvalid);
    }
    return {};
}

[[noreturn]] void refuseAuthentication(ClientAuthenticationError::Kind kind) {
    throw ClientAuthenticationError(kind);
}

}  // namespace

ClientAuthenticationError::ClientAuthenticationError(Kind kind)
    : std::runtime_error(clientAuthenticationSentence(kind)), kind_(kind) {}

Bytes ClientAuthentication::nonce(std::uint64_t issuedAtUnixMilliseconds, ByteView random) {
    if (random.size() != nonceRandomBytes)
        refuseAuthentication(ClientAuthenticationError::Kind::invalidNonce);
    Bytes nonce;
    nonce.reserve(transcriptPartBytes);
    // Writes the time with its highest byte first: 0x0102 becomes six zero bytes, then 01 and 02.
    // Nonces therefore sort bytewise by time of issue.
    for (int shift = 56; shift >= 0; shift -= 8)
        nonce.push_back(static_cast<std::uint8_t>(issuedAtUnixMilliseconds >> shift));
    nonce.insert(nonce.end(), random.begin(), random.end());
    return nonce;
}

Bytes ClientAuthentication::identifier(ByteView publicKey) {
    // The length is tested first, so that the first byte is not read from an empty view. 0x04
    // marks an uncompressed point.
    if (publicKey.size() != p256UncompressedPointBytes || publicKey[0] != 0x04)
        refuseAuthentication(ClientAuthenticationError::Kind::invalidPublicKey);
    const Sha256Digest digest = sha256(publicKey);
    return Bytes(digest.begin(), digest.end());
}

SecureBuffer ClientAuthentication::transcript(ByteView hostPin, ByteView clientID, ByteView nonce,
                                              ByteView publicKey, std::string_view clientName) {
    using Kind = ClientAuthenticationError::Kind;
    if (hostPin.size() != transcriptPartBytes) refuseAuthentication(Kind::invalidHostPin);
    if (clientID.size() != transcriptPartBytes) refuseAuthentication(Kind::invalidClientIdentifier);
    if (nonce.size() != transcriptPartBytes) refuseAuthentication(Kind::invalidNonce);
    // Ties the identifier to the key. A malformed key does not reach the comparison, since
    // identifier throws invalidPublicKey for it.
    if (!constantTimeEqual(identifier(publicKey), clientID))
        refuseAuthentication(Kind::invalidClientIdentifier);
    if (!isValidName(clientName)) refuseAuthentication(Kind::invalidClientName);

    // The parts before the name have fixed lengths and the name comes last, so different inputs
    // cannot run together into the same bytes. Changing the order or adding a second part of
    // variable length would break that.
    const ByteView parts[] = {transcriptLabel, hostPin,   clientID,
                              nonce,           publicKey, asBytes(clientName)};
    return SecureBuffer::joined(parts);
}

SecureBuffer ClientAuthentication::resumptionTranscript(ByteView hostPin, ByteView clientID,
                                                        ByteView nonce, ByteView publicKey,
                                                        ByteView grantID,
                                                        std::string_view clientName) {
    using Kind = ClientAuthenticationError::Kind;
    if (hostPin.size() != transcriptPartBytes) refuseAuthentication(Kind::invalidHostPin);
    if (clientID.size() != transcriptPartBytes) refuseAuthentication(Kind::invalidClientIdentifier);
    // A grant identifier of the wrong length shares the kind, and so the sentence, of a wrong
    // client identifier.
    if (grantID.size() != transcriptPartBytes) refuseAuthentication(Kind::invalidClientIdentifier);
    if (nonce.size() != transcriptPartBytes) refuseAuthentication(Kind::invalidNonce);
    if (!parseP256PublicKey(publicKey)) refuseAuthentication(Kind::invalidPublicKey);
    if (!isValidName(clientName)) refuseAuthentication(Kind::invalidClientName);

    const ByteView parts[] = {
        resumptionTranscriptLabel, hostPin, clientID, nonce, publicKey, grantID,
        asBytes(clientName)};
    return SecureBuffer::joined(parts);
}

bool ClientAuthentication::isValidName(std::string_view name) {
    if (name.empty() || !utf8::isValid(name)) return false;
    if (unicode::trimmedWhiteSpace(name).size() != name.size()) return false;
    for (std::size_t index = 0; index < name.size();) {
        // The whole name was found to be valid UTF-8 above, so the result is dereferenced without
        // a test. decodeNext moves the index, which is why the loop has no step of its own. The
        // two scalars refused by number are the left-to-right and right-to-left overrides, which
        // can make a name display in another order than it is stored.
        const char32_t scalar = *utf8::decodeNext(name, index);
        if (unicode::isControl(scalar) || scalar == 0x202D || scalar == 0x202E) return false;
    }
    return true;
}

std::string ClientAuthentication::encodeBase64URL(ByteView bytes) {
    return base64UrlEncode(bytes);
}

std::optional<Bytes> ClientAuthentication::decodeBase64URL(std::string_view text) {
    // Maps the URL alphabet to the standard one and restores the padding: "-_8" becomes "+/8=",
    // which decodes to the bytes FB FF.
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    std::optional<Bytes> decoded = base64Decode(standard);
    // The text may be a credential.
    secureZero(standard.data(), standard.size());
    return decoded;
}

std::int64_t AppCompatibility::minimumIPhoneLevel(const UserDefaults& defaults) {
    // A missing level gives the default, and a negative stored one counts as 0.
    const std::int64_t stored =
        defaults.integer(minimumIPhoneLevelKey).value_or(defaultMinimumIPhoneLevel);
    return stored < 0 ? 0 : stored;
}

std::string AppCompatibility::version(const json::MutableValue& info) {
    // A key that is missing or holds something other than a string shows as "?", as in "1.2 (?)".
    auto text = [&](std::string_view key) -> std::string {
        const json::MutableValue* value = info.find(key);
        return value && value->string() ? *value->string() : "?";
    };
    return text("CFBundleShortVersionString") + " (" + text("CFBundleVersion") + ")";
}

}  // namespace corvane::core
