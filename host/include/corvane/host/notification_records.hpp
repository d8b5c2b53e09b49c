// The reply records of the settings window's notification section and of the audience window,
// as they come through the service's control socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/core/presentation_library_records.hpp"
#include "corvane/core/presentation_show.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::host {

// One paired device's push-notification state.
struct NotificationProviderDeviceStatus {
    std::string clientID;  // the value the test notification takes
    std::string environment;
    bool authorized = false;
    bool registered = false;
    std::optional<std::string> lastStatus;
    bool operator==(const NotificationProviderDeviceStatus&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationProviderDeviceStatus;
        return std::tuple{
            json::field("clientID", &S::clientID), json::field("environment", &S::environment),
            json::field("authorized", &S::authorized), json::field("registered", &S::registered),
            json::field("lastStatus", &S::lastStatus)};
    }
};

// The payload of the notification status and test notification replies.
struct NotificationProviderSettingsStatus {
    std::vector<NotificationProviderDeviceStatus> devices;
    bool configured = false;
    bool enabledSandbox = false;
    bool enabledProduction = false;
    std::string detail;
    bool operator==(const NotificationProviderSettingsStatus&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationProviderSettingsStatus;
        return std::tuple{json::field("devices", &S::devices),
                          json::field("configured", &S::configured),
                          json::field("enabledSandbox", &S::enabledSandbox),
                          json::field("enabledProduction", &S::enabledProduction),
                          json::field("detail", &S::detail)};
    }
};

// How the audience window reads a presentation command's reply; every member is optional.
struct AudienceReply {
    std::optional<core::PresentationShowReport> show;
    std::optional<std::uint64_t> generation;
    std::optional<std::uint64_t> reports;
    std::optional<core::PresentationSnapshot> snapshot;
    std::optional<core::PresentationHandoff> handoff;
    std::optional<std::vector<core::PresentationControl>> hostControls;
    std::optional<bool> takeback;
    bool operator==(const AudienceReply&) const = default;
    static constexpr auto jsonFields() {
        using S = AudienceReply;
        return std::tuple{
            json::field("show", &S::show),        json::field("generation", &S::generation),
            json::field("reports", &S::reports),  json::field("snapshot", &S::snapshot),
            json::field("handoff", &S::handoff),  json::field("macControls", &S::hostControls),
            json::field("takeback", &S::takeback)};
    }
};

}  // namespace corvane::host
