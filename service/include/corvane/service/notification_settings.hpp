// Push notifications as the service sets them up and the settings window sees them: the relay
// addresses this build was made with, and the provider status with its detail sentence.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/delivery_relay.hpp"

namespace corvane::transport {
class Server;
}

namespace corvane::service {

struct NotificationSettingsStatus {
    std::vector<transport::NotificationDeviceStatus> devices;
    bool configured = false;
    bool enabledSandbox = false;
    bool enabledProduction = false;
    std::string detail;

    static constexpr auto jsonFields() {
        using S = NotificationSettingsStatus;
        return std::tuple{json::field("devices", &S::devices),
                          json::field("configured", &S::configured),
                          json::field("enabledSandbox", &S::enabledSandbox),
                          json::field("enabledProduction", &S::enabledProduction),
                          json::field("detail", &S::detail)};
    }
};

// The relay configuration of this build: an environment is on when its address was given.
transport::NotificationProviderConfig builtRelayConfiguration();

// The host's provider status; `detail` is the sentence for a host without a provider, else
// `detail` as given.
NotificationSettingsStatus notificationSettingsStatus(transport::Server& server,
                                                      std::string detail = {});
// The same for a service whose host is not running.
NotificationSettingsStatus notificationSettingsWithoutHost();

}  // namespace corvane::service
