/*
 * Turns a phone's relay grant and preview key into encrypted text and back, using AES-256-GCM
 * under a key derived from the host's private key. A caller first gets a cipher from
 * notificationGrantCipher and passes it, with the client ID, to a seal or open function. The
 * client ID is bound in as associated data, so text sealed for one phone does not open for
 * another. The last function instead encrypts under a key that its caller supplies.
 */
#include "corvane/transport/delivery_sealing.hpp"

#include <array>

#include "corvane/platform/crypto.hpp"
#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/notification_labels.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

NotificationGrantCipher NotificationGrantCipher::derive(ByteView privateKeyPKCS8) {
    // The derivation gives the same key for the same private key, so the key itself need not be
    // stored. A different host identity can no longer open what was sealed before.
    if (privateKeyPKCS8.size() < 32) throw Error(std::string(errHostIdentityUnavailableForPush));
    return NotificationGrantCipher(
        hkdfSha256(privateKeyPKCS8, {}, asBytes(pushGrantLabel), aesGcmKeyBytes));
}

std::string NotificationGrantCipher::seal(ByteView plaintext, ByteView associatedData) const {
    return base64EncodeUnpadded(aes256GcmSeal(key_.view(), plaintext, associatedData));
}

std::optional<SecureBuffer> NotificationGrantCipher::open(std::string_view sealed,
                                                          ByteView associatedData) const {
    std::optional<Bytes> bytes = base64DecodeUnpadded(sealed);
    // Text that is not base64 or is shorter than a nonce cannot be a sealed value, so it is turned
    // away before decryption.
    if (!bytes || bytes->size() < aesGcmNonceBytes) return std::nullopt;
    return aes256GcmOpen(key_.view(), *bytes, associatedData);
}

NotificationGrantCipher notificationGrantCipher(Server& server) {
    // Derives inside the callback, so only the finished cipher leaves the keeper and not the
    // private key.
    return server.withIdentity([](IdentityKeeper& keeper) {
        return NotificationGrantCipher::derive(keeper.record().privateKeyPKCS8.view());
    });
}

SecureBuffer grantAssociatedData(std::string_view clientID) {
    return SecureBuffer(asBytes(clientID));
}

// The prefix sets this apart from a grant, which binds the bare client ID. Both are sealed under
// the same key, and without the prefix one could be opened as the other.
SecureBuffer previewKeyAssociatedData(std::string_view clientID) {
    const std::array<ByteView, 2> parts{asBytes(previewKeyPrefix), asBytes(clientID)};
    return SecureBuffer::joined(parts);
}

namespace {

// The record's JSON as a buffer that zeroes itself; the encoding's own text is wiped.
template <class T>
SecureBuffer secretJSON(const T& value) {
    std::string text = json::encode(value);
    SecureBuffer buffer(asBytes(text));
    wipe(text);
    return buffer;
}

}  // namespace

std::string sealNotificationGrant(const NotificationGrantCipher& cipher, std::string_view clientID,
                                  const NotificationRelayGrant& grant) {
    const SecureBuffer plaintext = secretJSON(grant);
    return cipher.seal(plaintext.view(), grantAssociatedData(clientID).view());
}

NotificationRelayGrant openNotificationGrant(const NotificationGrantCipher& cipher,
                                             std::string_view clientID, std::string_view sealed) {
    std::optional<SecureBuffer> plaintext =
        cipher.open(sealed, grantAssociatedData(clientID).view());
    if (!plaintext) throw Error(std::string(errInvalidPushAuthorization));
    return json::decode<NotificationRelayGrant>(asText(plaintext->view()));
}

std::string sealNotificationPreviewKey(const NotificationGrantCipher& cipher,
                                       std::string_view clientID,
                                       const NotificationPreviewKey& key) {
    const SecureBuffer plaintext = secretJSON(key);
    return cipher.seal(plaintext.view(), previewKeyAssociatedData(clientID).view());
}

// Text that fails to decrypt, does not decode or holds an invalid key gives the same error, so
// callers have one case to handle.
NotificationPreviewKey openNotificationPreviewKey(const NotificationGrantCipher& cipher,
                                                  std::string_view clientID,
                                                  std::string_view sealed) {
    std::optional<SecureBuffer> plaintext =
        cipher.open(sealed, previewKeyAssociatedData(clientID).view());
    if (!plaintext) throw Error(std::string(errInvalidNotificationImageKey));
    NotificationPreviewKey key;
    try {
        key = json::decode<NotificationPreviewKey>(asText(plaintext->view()));
    } catch (const json::DecodeError&) {
        throw Error(std::string(errInvalidNotificationImageKey));
    }
    if (!validPreviewKey(key)) throw Error(std::string(errInvalidNotificationImageKey));
    return key;
}

Bytes encryptNotificationData(ByteView key, ByteView plaintext, ByteView associatedData) {
    // Stops a key of the wrong length, such as one that was never set, before it reaches the
    // cipher.
    if (key.size() != aesGcmKeyBytes) throw Error(std::string(errInvalidNotificationImageKey));
    return aes256GcmSeal(key, plaintext, associatedData);
}

}  // namespace corvane::transport
