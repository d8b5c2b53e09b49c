// The push relay: the HTTPS service outside the system that forwards pushes to the phones' push
// service. The host app sets one base address per push environment; the provider in force holds
// that configuration and the HTTPS client of every relay request. Notification text and images
// are sealed with the phone's image key before they leave, so the relay only carries ciphertext.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/https/client.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class Server;
struct ContentCommand;

// Every relay request ends by this limit; an image upload also by its own, longer one.
inline constexpr std::chrono::seconds relayRequestLimit{15};
inline constexpr std::chrono::seconds relayUploadLimit{20};
// The longest relay answer the host accepts; one more byte is read to tell a longer one.
inline constexpr std::size_t maximumRelayAnswerBytes = 4096;
inline constexpr std::size_t maximumPushRequestBytes = 16384;
inline constexpr std::size_t maximumNotificationImageBytes = 900000;
inline constexpr std::size_t maximumSealedTextBytes = 2000;
inline constexpr std::string_view notificationImageType = "public.jpeg";
inline constexpr std::string_view interactionPreviewType = "net.halberk.corvane.interaction+json";

// The relay's paths below a base address.
inline constexpr std::string_view relayNotificationsPath = "/v1/notifications";
inline constexpr std::string_view relayAttachmentsPath = "/v1/attachments";

struct NotificationProviderConfig {
    std::string sandboxRelayURL;
    std::string productionRelayURL;
    bool enabledSandbox = false;
    bool enabledProduction = false;

    static constexpr auto jsonFields() {
        using S = NotificationProviderConfig;
        return std::tuple{
            json::field("sandboxRelayURL", &S::sandboxRelayURL, json::defaulted),
            json::field("productionRelayURL", &S::productionRelayURL, json::defaulted),
            json::field("enabledSandbox", &S::enabledSandbox, json::defaulted),
            json::field("enabledProduction", &S::enabledProduction, json::defaulted)};
    }
};
// "Push relay configuration (redacted)", whatever the configuration holds.
std::string_view describe(const NotificationProviderConfig& config);

// The configuration with its addresses checked and their trailing slash removed. An address
// must be "https" with a host (a port allowed), no user information, query or fragment, and an
// empty path or "/". Throws Error "Invalid Corvane push service address" or "An enabled push
// environment requires its own relay address".
NotificationProviderConfig checkedNotificationProviderConfig(NotificationProviderConfig config);

// What one push came to.
struct RelayPushOutcome {
    std::string status;
    std::string reason;
    bool retry = false;
    bool grantRejected = false;
    bool operator==(const RelayPushOutcome&) const = default;
};

// The outcome of the relay's answer to a push request.
RelayPushOutcome relayPushOutcome(const https::HttpsAnswer& answer);
// The attachment id of the relay's answer to an upload. Throws Error "push relay unreachable",
// "push relay refused the image" or "push relay answered without an image reference".
std::string relayAttachmentID(const https::HttpsAnswer& answer);
// Whether the text has the form of a relay attachment id.
bool validAttachmentID(std::string_view text);

// 36 characters with "-" at 8, 13, 18 and 23 and hexadecimal digits (either case) elsewhere.
bool validNotificationSessionID(std::string_view text);
// The relay's event id of a push: the delivery id, ":revision-<n>" for an interaction revision
// above 1, then ":transfer-failed" for a failed transfer.
std::string pushEventID(const DeliverySummary& summary);

// The title and body sealed for the phone: the JSON object {"b": body, "t": title}, its body
// shortened by tenths (ending in "…") until it fits 2000 bytes, under the phone's image key with
// the text label, the host id, a zero byte and the delivery id as associated data; base64url.
// None when the key is not valid or the text cannot be made to fit.
std::optional<std::string> sealText(const NotificationPreviewKey& key, std::string_view hostID,
                                    std::string_view deliveryID, std::string_view title,
                                    std::string_view body);

// A phone's widget push state while one provider stays in force.
struct WidgetPushState {
    // The delivery revision at the last check or successful push.
    std::uint64_t checkedRevision = 0;
    // The grant the state belongs to; another grant pushes the list again.
    NotificationRelayGrant grant;
    // Digest of the list the relay last stored.
    std::string fingerprint;
    // No new attempt before this time after a failure.
    std::optional<MonotonicTime> retryAfter;
    // Whether the phone allowed question content at the last check.
    bool allowed = false;
};

// The configuration in force and the HTTPS client of all its requests.
class NotificationProvider {
  public:
    // Servers are verified against `caFile`, or the system's trust store when it is empty.
    NotificationProvider(NotificationProviderConfig config, std::string caFile);

    const NotificationProviderConfig& config() const { return config_; }
    // The base address of the environment ("sandbox", "production") when it is enabled.
    std::optional<std::string> relayAddress(std::string_view environment) const;

    // POSTs `body` to the address + `path`, authorised by the bearer token, within the request
    // limit (and `limit` when shorter). The header lines are zeroed after use.
    https::HttpsAnswer post(const Context& ctx, std::string_view address, std::string_view path,
                            std::string_view token, std::string_view contentType, ByteView body,
                            std::chrono::nanoseconds limit = relayRequestLimit) const;

    // Uploads an attachment with the phone's grant and gives its id. Throws Error "push relay
    // unavailable" and relayAttachmentID's errors.
    std::string uploadAttachment(const Context& ctx, const NotificationRelayGrant& grant,
                                 ByteView bytes, std::int64_t nowUnix) const;

    // Pushes one delivery with the phone's grant.
    RelayPushOutcome send(const Context& ctx, const NotificationRelayGrant& grant,
                          std::string_view hostID, const DeliverySummary& summary,
                          std::string_view previewLevel, const NotificationPreviewKey& key,
                          std::int64_t nowUnix) const;

    // Each phone's widget push state, by client id, under the delivery lock. It lives and dies
    // with the provider, so a new configuration pushes every list again; the provider in force
    // is shared as const, and this state is the one thing that changes while it is.
    mutable std::map<std::string, WidgetPushState, std::less<>> widgetPush;

  private:
    NotificationProviderConfig config_;
    https::HttpsClient client_;
};

// The body of the push request of a delivery (title and body prepared and sealed as the
// preview level allows); none when it cannot be encoded within 16384 bytes.
std::optional<std::string> pushRequestBody(std::string_view hostID, DeliverySummary summary,
                                           std::string_view previewLevel,
                                           const NotificationPreviewKey& key, std::int64_t nowUnix);

// Takes the image out of a "message" or interaction command and leaves the outcome of its upload
// in the command's attachment members (id, key id, media type, or the error). Never throws: the
// command is queued whatever happens here.
void attachNotificationImage(Server& server, const Context& ctx, const std::string& clientID,
                             ContentCommand& command);

// Seals the record's interaction snapshot for the phone and uploads it as a relay attachment,
// filling the summary's attachment members (or its attachment error). Nothing is done when the
// summary already refers to a preview under the device's current image key.
void prepareInteractionPreview(const Context& ctx, const NotificationProvider& provider,
                               DeliveryRecord& record, std::string_view hostID,
                               const NotificationDevice& device, std::int64_t nowUnix);

}  // namespace corvane::transport
