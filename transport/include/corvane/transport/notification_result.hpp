// The host's reply to a notification sync, also what the host app is shown of push: the phone's
// messages and other history entries, the policy version held for it, and the push status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/transport/delivery_interactions.hpp"
#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/delivery_records.hpp"

namespace corvane::transport {

struct NotificationResult {
    std::optional<InteractionResult> interaction;
    // Null when the sync did not get that far.
    std::optional<std::vector<DeliverySummary>> events;
    std::vector<DeliverySummary> messages;
    std::int64_t policyVersion = 0;
    NotificationProviderStatus provider;
    std::string hostID;
    std::string error;
    std::uint64_t revision = 0;
    std::int64_t waitSeconds = 0;
    // Whether the sync changed the stored device record; not sent.
    bool settingsChanged = false;

    static constexpr auto jsonFields() {
        using S = NotificationResult;
        return std::tuple{json::field("interaction", &S::interaction),
                          json::field("events", &S::events),
                          json::field("messages", &S::messages, json::defaulted),
                          json::field("policyVersion", &S::policyVersion, json::defaulted),
                          json::field("provider", &S::provider, json::defaulted),
                          json::field("hostID", &S::hostID, json::defaulted),
                          json::field("error", &S::error, json::omitEmpty),
                          json::field("revision", &S::revision, json::omitEmpty),
                          json::field("waitSeconds", &S::waitSeconds, json::omitEmpty)};
    }
};

}  // namespace corvane::transport
