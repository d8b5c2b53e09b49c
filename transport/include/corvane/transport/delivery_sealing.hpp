// The host's sealing of what the device file keeps for a phone (its relay grant, its image key):
// AES-256-GCM under a key derived by HKDF-SHA256 from the host identity's private key, so that
// the sealed texts open only for this host identity, and only for the phone they were sealed
// for (its client id is the associated data).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/secure_buffer.hpp"

namespace corvane::transport {

class Server;

inline constexpr std::string_view errHostIdentityUnavailableForPush =
    "Host identity unavailable for push authorization";

class NotificationGrantCipher {
  public:
    // Derives the key from the identity's PKCS#8 private key. Throws Error "Host identity
    // unavailable for push authorization" for a key shorter than 32 bytes.
    static NotificationGrantCipher derive(ByteView privateKeyPKCS8);

    // `plaintext` sealed with `associatedData`: nonce, ciphertext and tag in standard base64
    // without padding.
    std::string seal(ByteView plaintext, ByteView associatedData) const;
    // What `seal` sealed; none when the text is no such seal for this key and associated data.
    std::optional<SecureBuffer> open(std::string_view sealed, ByteView associatedData) const;

  private:
    explicit NotificationGrantCipher(SecureBuffer key) : key_(std::move(key)) {}
    SecureBuffer key_;  // zeroed when the cipher goes
};

// The host's sealing key, derived again from the server's identity on every call (under the
// server lock, only while deriving). Throws Error "Host identity unavailable for push
// authorization".
NotificationGrantCipher notificationGrantCipher(Server& server);

// The associated data of a phone's sealed relay grant: its client id.
SecureBuffer grantAssociatedData(std::string_view clientID);
// The associated data of a phone's sealed image key: the preview-key prefix, then its client id.
SecureBuffer previewKeyAssociatedData(std::string_view clientID);

}  // namespace corvane::transport
