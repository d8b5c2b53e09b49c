// What a phone signs to prove it holds a key: the transcript of a full authentication (its
// device key) and of a resumption (a short-lived resumption key), with the challenge value, the
// client identifier and the name check they use; and the phone client's compatibility level.
// The host rebuilds the same bytes to verify the signature, so the layout binds both sides.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/platform/secure_buffer.hpp"

namespace corvane {
class UserDefaults;
}

namespace corvane::core {

class ClientAuthenticationError : public std::runtime_error {
  public:
    enum class Kind {
        invalidPublicKey,
        invalidHostPin,
        invalidClientIdentifier,
        invalidNonce,
        invalidClientName,
    };
    explicit ClientAuthenticationError(Kind kind);
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

struct ClientAuthentication {
    // The domain-separation labels that begin the two transcripts, each ending in one zero byte.
    static constexpr std::array<std::uint8_t, 25> transcriptLabel{
        'c', 'o', 'r', 'v', 'a', 'n', 'e', '-', 'c', 'l', 'i', 'e', 'n',
        't', '-', 'a', 'u', 't', 'h', '-', 'v', '0', '0', '1', '\0'};
    static constexpr std::array<std::uint8_t, 31> resumptionTranscriptLabel{
        'c', 'o', 'r', 'v', 'a', 'n', 'e', '-', 'c', 'l', 'i', 'e', 'n', 't', '-', 'r',
        'e', 's', 'u', 'm', 'p', 't', 'i', 'o', 'n', '-', 'v', '0', '0', '1', '\0'};

    // The issue time as 8 big-endian bytes of Unix milliseconds, then the 24 random bytes.
    // Throws invalidNonce unless `random` holds exactly 24 bytes.
    static Bytes nonce(std::uint64_t issuedAtUnixMilliseconds, ByteView random);
    // SHA-256 of the device's public key. Throws invalidPublicKey unless the key has the length
    // and first byte (0x04) of an uncompressed P-256 point; the point itself is not checked.
    static Bytes identifier(ByteView publicKey);

    // label ‖ host pin ‖ client id ‖ nonce ‖ device public key ‖ client name. Throws the first
    // failed check: pin, client id, nonce, key, the id of that key, name.
    static SecureBuffer transcript(ByteView hostPin, ByteView clientID, ByteView nonce,
                                   ByteView publicKey, std::string_view clientName);
    // label ‖ host pin ‖ client id ‖ nonce ‖ resumption public key ‖ grant id ‖ client name. The
    // resumption key must be a P-256 point on the curve (invalidPublicKey otherwise); it is not
    // compared with the client id, which names the device key.
    static SecureBuffer resumptionTranscript(ByteView hostPin, ByteView clientID, ByteView nonce,
                                             ByteView publicKey, ByteView grantID,
                                             std::string_view clientName);

    // Not empty, no white space at either end, no control character (Cc) and neither
    // directional override (U+202D, U+202E). Looser than the host's check, which also refuses
    // the embeddings, the pop and the isolates.
    static bool isValidName(std::string_view name);

    // base64url without padding.
    static std::string encodeBase64URL(ByteView bytes);
    // base64url with or without its padding: "-" and "_" read as "+" and "/", then the text is
    // padded to a multiple of 4 and decoded as base64. Nothing for a character outside the
    // alphabet or a length no bytes have.
    static std::optional<Bytes> decodeBase64URL(std::string_view text);
};

struct AppCompatibility {
    // The compatibility level of this phone client.
    static constexpr std::int64_t iPhoneLevel = 1;
    // The lowest phone level a host accepts unless the user defaults say otherwise.
    static constexpr std::int64_t defaultMinimumIPhoneLevel = 0;
    static constexpr std::string_view minimumIPhoneLevelKey = "MinimumIPhoneLevel";

    // The integer stored under "MinimumIPhoneLevel" (the default when there is none), raised to
    // 0 when negative.
    static std::int64_t minimumIPhoneLevel(const UserDefaults& defaults);
    // "<CFBundleShortVersionString> (<CFBundleVersion>)" of an application's information table;
    // a missing value, or one that is not a text, reads "?".
    static std::string version(const json::MutableValue& info);
};

}  // namespace corvane::core
