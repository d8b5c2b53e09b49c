#include "corvane/core/notifications_exchange.hpp"

namespace corvane::core {

std::ostream& operator<<(std::ostream& out, const NotificationsRelayGrant&) {
    return out << "Push relay grant (redacted)";
}

std::ostream& operator<<(std::ostream& out, const NotificationsPreviewKey&) {
    return out << "Notification preview key (redacted)";
}

SecretText NotificationsExchange::encoded() const {
    // Sizes the buffer first from a copy whose secrets are replaced by harmless bytes: the
    // same number of key bytes gives the same base64 length, and a token's escaped form is at
    // most six bytes per byte. Writing then never outgrows the buffer, so no unzeroed copy of a
    // secret is left behind by a reallocation.
    constexpr std::size_t longestEscape = 6;
    NotificationsExchange standIn = *this;
    std::size_t tokenSize = 0;
    if (standIn.relayGrant) {
        tokenSize = standIn.relayGrant->token.size();
        standIn.relayGrant->token = SecretText(std::string(tokenSize, 'x'));
    }
    if (standIn.previewKey)
        standIn.previewKey->key = SecretBytes(std::string(standIn.previewKey->key.size(), '\0'));
    std::size_t capacity = json::encode(standIn).size() + tokenSize * (longestEscape - 1) + 1;
    return SecretText::encoded(*this, capacity);
}

}  // namespace corvane::core
