// The push state the library reports for the Mac's notification relay and its phones, the Mac's
// answer to a phone's notification exchange, and one link the Mac asks a phone to open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/core/interaction_result.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport-bridge/content_transport.hpp"

namespace corvane::transport_bridge {

// The push state of one paired phone.
struct NotificationsDeviceStatus {
    std::string clientID;
    std::string environment;  // the push environment the phone registered with
    bool authorized = false;
    bool registered = false;                // it holds a relay grant that has not expired
    std::optional<std::string> lastStatus;  // of its newest delivery

    bool operator==(const NotificationsDeviceStatus&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationsDeviceStatus;
        return std::tuple{
            json::field("clientID", &S::clientID), json::field("environment", &S::environment),
            json::field("authorized", &S::authorized), json::field("registered", &S::registered),
            json::field("lastStatus", &S::lastStatus)};
    }
};

// The push relay as configured on the Mac.
struct NotificationsProviderStatus {
    std::optional<std::vector<NotificationsDeviceStatus>> devices;  // ascending by clientID
    bool configured = false;
    bool enabledSandbox = false;
    bool enabledProduction = false;

    bool operator==(const NotificationsProviderStatus&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationsProviderStatus;
        return std::tuple{json::field("devices", &S::devices),
                          json::field("configured", &S::configured),
                          json::field("enabledSandbox", &S::enabledSandbox),
                          json::field("enabledProduction", &S::enabledProduction)};
    }
};

// The Mac's answer to one notification exchange; every member is optional.
struct NotificationsExchangeResult {
    std::optional<core::InteractionResult> interaction;
    std::optional<std::vector<DeliverySummary>> messages;
    std::optional<std::vector<DeliverySummary>> events;
    std::optional<std::int64_t> policyVersion;
    std::optional<NotificationsProviderStatus> provider;
    std::optional<std::string> hostID;  // the pin of the computer that answered
    std::optional<std::int64_t> waitSeconds;

    bool operator==(const NotificationsExchangeResult&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationsExchangeResult;
        return std::tuple{json::field("interaction", &S::interaction),
                          json::field("messages", &S::messages),
                          json::field("events", &S::events),
                          json::field("policyVersion", &S::policyVersion),
                          json::field("provider", &S::provider),
                          json::field("hostID", &S::hostID),
                          json::field("waitSeconds", &S::waitSeconds)};
    }
};

// One link the Mac wants the phone to open.
struct RemoteURLOpen {
    std::string id;  // the link delivery on the computer
    std::string url;
    std::int64_t expiresUnix = 0;  // not to be opened after this

    bool operator==(const RemoteURLOpen&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteURLOpen;
        return std::tuple{json::field("id", &S::id), json::field("url", &S::url),
                          json::field("expiresUnix", &S::expiresUnix)};
    }
};

}  // namespace corvane::transport_bridge
