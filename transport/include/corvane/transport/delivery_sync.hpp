// The notification sync: one exchange on the content-poll stream ("CVC2") in which a paired phone
// reports its policy, relay grant, image key, presence, interaction capabilities and stored
// messages, and may answer an interaction or ask for a test notification; the host answers with
// the messages still waiting, the other history, its policy version, the push status and its own
// id. A request with nothing to report may be held up to 8 seconds until the delivery table
// changes, so the exchange doubles as a long poll.
//
// Functions ending in "Locked" run with Server::deliveryMutex() held; the others take it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/delivery_interactions.hpp"
#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/notification_result.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class Server;
class ServerConnection;

inline constexpr std::string_view notificationSyncType = "notification-sync";

// The content-poll stream: the request read to its end, at most this much, the whole exchange
// within the limit; the phone reads at most maximumContentResponseBytes of the reply.
inline constexpr std::size_t maximumContentPollBytes = 524288;
inline constexpr std::chrono::seconds contentPollStreamLimit{10};
inline constexpr std::size_t maximumContentResponseBytes = 2097152;

inline constexpr std::int64_t maximumSyncWaitSeconds = 8;
inline constexpr std::size_t maximumAcknowledgedIDs = 1000;
inline constexpr std::size_t maximumCapabilitiesBytes = 16384;
inline constexpr std::size_t maximumAppBuildBytes = 256;
inline constexpr std::size_t minimumRelayTokenBytes = 32;
inline constexpr std::size_t maximumRelayTokenBytes = 1024;
inline constexpr std::int64_t maximumRelayGrantSeconds = 8640000;  // 100 days
inline constexpr std::int64_t presenceSeconds = 15;
inline constexpr std::size_t maximumTestEventIDBytes = 256;
inline constexpr std::int64_t testNotificationWindowSeconds = 30;
inline constexpr std::size_t maximumUnfinishedForTest = 50;
inline constexpr std::int64_t testNotificationValiditySeconds = 300;
inline constexpr std::string_view testNotificationSource = "corvane-test";

// The phone's answer to an interaction, or its read-back of one.
struct InteractionRequest {
    std::string id;
    std::optional<InteractionSubmission> submission;
    std::string responseID;

    bool operator==(const InteractionRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionRequest;
        return std::tuple{json::field("id", &S::id, json::defaulted),
                          json::field("submission", &S::submission),
                          json::field("responseID", &S::responseID, json::omitEmpty)};
    }
};

// Where the phone's user is, as the phone reports it.
struct NotificationPresenceReport {
    std::string sessionID;
    bool active = false;
    std::int64_t expiresUnix = 0;

    static constexpr auto jsonFields() {
        using S = NotificationPresenceReport;
        return std::tuple{json::field("sessionID", &S::sessionID, json::defaulted),
                          json::field("active", &S::active, json::defaulted),
                          json::field("expiresUnix", &S::expiresUnix, json::omitEmpty)};
    }
};

// The phone's request.
struct NotificationExchange {
    std::optional<InteractionRequest> interaction;
    std::optional<InteractionCapabilities> interactions;
    std::string expectedHostID;
    bool test = false;
    std::string testEventID;
    std::string type{notificationSyncType};
    std::optional<NotificationPolicy> policy;
    std::optional<NotificationRelayGrant> relayGrant;
    std::optional<NotificationPreviewKey> previewKey;
    std::optional<NotificationPresenceReport> presence;
    std::vector<std::string> acknowledgedIDs;
    std::int64_t waitSeconds = 0;
    std::uint64_t revision = 0;

    static constexpr auto jsonFields() {
        using S = NotificationExchange;
        return std::tuple{json::field("interaction", &S::interaction),
                          json::field("interactions", &S::interactions),
                          json::field("expectedHostID", &S::expectedHostID, json::omitEmpty),
                          json::field("test", &S::test, json::omitEmpty),
                          json::field("testEventID", &S::testEventID, json::omitEmpty),
                          json::field("type", &S::type, json::defaulted),
                          json::field("policy", &S::policy),
                          json::field("relayGrant", &S::relayGrant),
                          json::field("previewKey", &S::previewKey),
                          json::field("presence", &S::presence),
                          json::field("acknowledgedIDs", &S::acknowledgedIDs, json::omitEmpty),
                          json::field("waitSeconds", &S::waitSeconds, json::omitEmpty),
                          json::field("revision", &S::revision, json::omitEmpty)};
    }
};

// At most 16384 bytes of JSON, schema version 1, an app build of at most 256 bytes and a
// notification support of "supported", "unverified" or "unsupported".
bool validInteractionCapabilities(const InteractionCapabilities& capabilities);
// The reported grant as it is stored: an authorized one checked (a "sandbox" or "production"
// environment, a token of 32 to 1024 visible ASCII bytes, an expiry after now and at most 100
// days ahead), an unauthorized one without token and expiry, keeping the `current` environment.
// Throws Error "Invalid APNs environment" or "Invalid push relay grant".
NotificationRelayGrant checkedRelayGrant(const NotificationRelayGrant& reported,
                                         const NotificationRelayGrant& current,
                                         std::int64_t nowUnix);

// Decodes a phone's request; none for one that is not a sync request of at most
// maximumContentPollBytes.
std::optional<NotificationExchange> decodeNotificationExchange(ByteView request);

// One sync for the phone; the result built so far and the refusal's sentence (empty on success).
std::pair<NotificationResult, std::string> syncNotificationsLocked(
    Server& server, const std::string& clientID, const NotificationExchange& exchange);

// The whole host side of a sync request on the connection: the reply's JSON.
std::string pollNotifications(Server& server, const ServerConnection& connection, ByteView request);

// Queues the test notification for the phone unless one of the same (non-empty) event id, or one
// less than 30 seconds old, exists. Throws Error "Invalid test event ID", "Delivery queue is
// full" (50 unfinished deliveries of all phones) and the queue's save errors. The queue is
// loaded and expired first.
void queueTestNotificationLocked(Server& server, const std::string& clientID,
                                 const std::string& testEventID);
// The same for the host app's test of one paired phone: takes the delivery lock and throws
// "The iPhone is not paired" for a phone that is not.
void queueTestNotification(Server& server, const std::string& clientID);

}  // namespace corvane::transport
