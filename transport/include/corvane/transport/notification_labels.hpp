// The fixed byte strings mixed into the sealing of notification data. Each is used for nothing
// else; the text and image labels are shared with the phone app, which opens what they seal.
#pragma once

#include <string_view>

namespace corvane::transport {

// The HKDF info of the host's sealing key for relay grants and image keys.
inline constexpr std::string_view pushGrantLabel = "corvane-push-grant-v0001";
static_assert(pushGrantLabel.size() == 24);

// Begins the associated data of a sealed image key, before the phone's client id.
inline constexpr std::string_view previewKeyPrefix{"corvane-pk1\0", 12};
static_assert(previewKeyPrefix.size() == 12 && previewKeyPrefix.back() == '\0');

// Begins the associated data of sealed notification text, before the host id, a zero byte and
// the delivery id.
inline constexpr std::string_view notificationTextLabel{"corvane-text-v001\0", 18};
static_assert(notificationTextLabel.size() == 18 && notificationTextLabel.back() == '\0');

// The whole associated data of a sealed notification image.
inline constexpr std::string_view notificationImageLabel = "corvane-notification-image-v001";
static_assert(notificationImageLabel.size() == 31);

// Begins the associated data of a sealed interaction preview (then a zero byte, the host id, the
// device id, the interaction id, the revision and the expiry, each after a zero byte).
inline constexpr std::string_view interactionPreviewLabel = "corvane-ix-preview-v0001";
static_assert(interactionPreviewLabel.size() == 24);

}  // namespace corvane::transport
