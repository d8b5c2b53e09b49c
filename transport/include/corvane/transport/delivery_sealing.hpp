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
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class Server;
struct NotificationRelayGrant;
struct NotificationPreviewKey;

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

// The phone's relay grant sealed for it. The JSON plaintext is wiped.
std::string sealNotificationGrant(const NotificationGrantCipher& cipher, std::string_view clientID,
                                  const NotificationRelayGrant& grant);
// Opens a sealed grant. Throws Error "Invalid push authorization" for a text that does not open
// for this host and phone, json::DecodeError for a plaintext that is no grant.
NotificationRelayGrant openNotificationGrant(const NotificationGrantCipher& cipher,
                                             std::string_view clientID, std::string_view sealed);
// The phone's image key sealed for it.
std::string sealNotificationPreviewKey(const NotificationGrantCipher& cipher,
                                       std::string_view clientID,
                                       const NotificationPreviewKey& key);
// Opens a sealed image key. Throws Error "Invalid notification image key" for anything that is
// not a valid key sealed for this host and phone.
NotificationPreviewKey openNotificationPreviewKey(const NotificationGrantCipher& cipher,
                                                  std::string_view clientID,
                                                  std::string_view sealed);

// AES-GCM under the phone's key (32 bytes: AES-256) with a fresh random nonce: nonce,
// ciphertext and tag. Throws Error "Invalid notification image key" for a key of another length.
Bytes encryptNotificationData(ByteView key, ByteView plaintext, ByteView associatedData);

}  // namespace corvane::transport
