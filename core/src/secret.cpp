/*
 * Keeps secret bytes that are zeroed before they are replaced or cleared, and converts them to and
 * from JSON as text or base64. The base64 conversions also zero their own temporary copies.
 */
#include "corvane/core/secret.hpp"

#include <optional>

#include "corvane/platform/secure_buffer.hpp"

namespace corvane::core {

// Copies instead of moving, so the source still holds its bytes when clear() zeroes them.
SecretStorage::SecretStorage(SecretStorage&& other) noexcept : bytes_(other.bytes_) {
    other.clear();
}

SecretStorage& SecretStorage::operator=(const SecretStorage& other) {
    if (this != &other) {
        // Wiping must come before the assignment, which may release or reuse the old storage. The
        // self check keeps it from erasing the value about to be copied.
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretStorage& SecretStorage::operator=(SecretStorage&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
        other.clear();
    }
    return *this;
}

void SecretStorage::wipe() noexcept {
    secureZero(bytes_.data(), bytes_.size());
}

void SecretStorage::clear() noexcept {
    wipe();
    bytes_.clear();
    bytes_.shrink_to_fit();
}

SecretText SecretText::fromJson(json::Value json) {
    return SecretText(json.asString());
}

void SecretText::toJson(json::Writer& writer) const {
    writer.string(view());
}

SecretBytes SecretBytes::fromJson(json::Value json) {
    std::optional<Bytes> decoded = base64Decode(json.asString());
    if (!decoded) throw json::DecodeError("not valid padded base64");
    SecretBytes secret{ByteView(*decoded)};
    secureZero(decoded->data(), decoded->size());
    return secret;
}

void SecretBytes::toJson(json::Writer& writer) const {
    std::string text = base64Encode(bytes());
    writer.string(text);
    secureZero(text.data(), text.size());
}

}  // namespace corvane::core
