// The notification-sync message by which a paired phone keeps its notification state in step
// with a Mac: its policy, push relay grant, preview key and presence, acknowledgements, a test
// request, its interaction capabilities, or instead one interaction exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/core/interaction_capabilities.hpp"
#include "corvane/core/interaction_result.hpp"
#include "corvane/core/notifications_policy.hpp"
#include "corvane/core/secret.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

// The phone's permission for the push relay to deliver to it. The token is a secret.
struct NotificationsRelayGrant {
    SecretText token;
    std::string environment;  // "sandbox" or "production"
    std::int64_t expiresUnix = 0;
    bool authorized = false;

    NotificationsRelayGrant() = default;
    NotificationsRelayGrant(SecretText token, std::string environment, std::int64_t expiresUnix,
                            bool authorized)
        : token(std::move(token)),
          environment(std::move(environment)),
          expiresUnix(expiresUnix),
          authorized(authorized) {}

    bool operator==(const NotificationsRelayGrant&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationsRelayGrant;
        return std::tuple{
            json::field("token", &S::token), json::field("environment", &S::environment),
            json::field("expiresUnix", &S::expiresUnix), json::field("authorized", &S::authorized)};
    }
};

// The key with which the host encrypts previews and images for the phone. The key is a secret.
struct NotificationsPreviewKey {
    std::string id;
    SecretBytes key;

    NotificationsPreviewKey() = default;
    NotificationsPreviewKey(std::string id, SecretBytes key)
        : id(std::move(id)), key(std::move(key)) {}

    bool operator==(const NotificationsPreviewKey&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationsPreviewKey;
        return std::tuple{json::field("id", &S::id), json::field("key", &S::key)};
    }
};

// The terminal session the phone shows now.
struct NotificationsPresence {
    std::string sessionID;
    bool active = false;
    std::int64_t expiresUnix = 0;

    NotificationsPresence() = default;
    NotificationsPresence(std::string sessionID, bool active, std::int64_t expiresUnix)
        : sessionID(std::move(sessionID)), active(active), expiresUnix(expiresUnix) {}

    bool operator==(const NotificationsPresence&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationsPresence;
        return std::tuple{json::field("sessionID", &S::sessionID),
                          json::field("active", &S::active),
                          json::field("expiresUnix", &S::expiresUnix)};
    }
};

// Text forms for logs and test output; the secrets never appear in them.
std::ostream& operator<<(std::ostream& out, const NotificationsRelayGrant& grant);
std::ostream& operator<<(std::ostream& out, const NotificationsPreviewKey& key);

struct NotificationsExchange {
    static constexpr std::string_view messageType = "notification-sync";

    std::optional<InteractionRequest> interaction;
    std::optional<InteractionCapabilities> interactions;
    std::string type{messageType};
    std::optional<std::string> expectedHostID;
    std::optional<NotificationsPolicy> policy;
    std::optional<NotificationsRelayGrant> relayGrant;
    std::optional<NotificationsPreviewKey> previewKey;
    std::optional<NotificationsPresence> presence;
    std::vector<std::string> acknowledgedIDs;
    std::optional<bool> test;
    std::optional<std::string> testEventID;
    std::optional<std::int64_t> waitSeconds;

    NotificationsExchange() = default;
    NotificationsExchange(std::optional<std::string> expectedHostID,
                          std::optional<NotificationsPolicy> policy,
                          std::optional<NotificationsRelayGrant> relayGrant,
                          std::optional<NotificationsPreviewKey> previewKey,
                          std::optional<NotificationsPresence> presence,
                          std::vector<std::string> acknowledgedIDs, std::optional<bool> test,
                          std::optional<std::string> testEvent)
        : expectedHostID(std::move(expectedHostID)),
          policy(std::move(policy)),
          relayGrant(std::move(relayGrant)),
          previewKey(std::move(previewKey)),
          presence(std::move(presence)),
          acknowledgedIDs(std::move(acknowledgedIDs)),
          test(test),
          testEventID(std::move(testEvent)) {}

    // The message as JSON, written into memory that is zeroed when released, since it may
    // carry the grant's token and the preview key.
    SecretText encoded() const;

    bool operator==(const NotificationsExchange&) const = default;
    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = NotificationsExchange;
        return std::tuple{json::field("interaction", &S::interaction),
                          json::field("interactions", &S::interactions),
                          json::field("type", &S::type),
                          json::field("expectedHostID", &S::expectedHostID),
                          json::field("policy", &S::policy),
                          json::field("relayGrant", &S::relayGrant),
                          json::field("previewKey", &S::previewKey),
                          json::field("presence", &S::presence),
                          json::field("acknowledgedIDs", &S::acknowledgedIDs),
                          json::field("test", &S::test),
                          json::field("testEventID", &S::testEventID),
                          json::field("waitSeconds", &S::waitSeconds)};
    }
};

}  // namespace corvane::core
