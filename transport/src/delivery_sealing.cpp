#include "corvane/transport/delivery_sealing.hpp"

#include <array>

#include "corvane/platform/crypto.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/notification_labels.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

NotificationGrantCipher NotificationGrantCipher::derive(ByteView privateKeyPKCS8) {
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
    if (!bytes || bytes->size() < aesGcmNonceBytes) return std::nullopt;
    return aes256GcmOpen(key_.view(), *bytes, associatedData);
}

NotificationGrantCipher notificationGrantCipher(Server& server) {
    return server.withIdentity([](IdentityKeeper& keeper) {
        return NotificationGrantCipher::derive(keeper.record().privateKeyPKCS8.view());
    });
}

SecureBuffer grantAssociatedData(std::string_view clientID) {
    return SecureBuffer(asBytes(clientID));
}

SecureBuffer previewKeyAssociatedData(std::string_view clientID) {
    const std::array<ByteView, 2> parts{asBytes(previewKeyPrefix), asBytes(clientID)};
    return SecureBuffer::joined(parts);
}

}  // namespace corvane::transport
