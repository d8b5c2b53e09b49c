/*
 * Builds the relay configuration from compile-time URLs and reports the state of push
 * notifications for the settings, with or without a running transport server.
 */
#include "corvane/service/notification_settings.hpp"

#include "corvane/service/sentences.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::service {

transport::NotificationProviderConfig builtRelayConfiguration() {
    transport::NotificationProviderConfig config;
    config.sandboxRelayURL = CORVANE_SANDBOX_RELAY_URL;
    config.productionRelayURL = CORVANE_PRODUCTION_RELAY_URL;
    // Each environment is enabled exactly when its relay URL is not empty.
    config.enabledSandbox = !config.sandboxRelayURL.empty();
    config.enabledProduction = !config.productionRelayURL.empty();
    return config;
}

NotificationSettingsStatus notificationSettingsStatus(transport::Server& server,
                                                      std::string detail) {
    transport::NotificationProviderStatus provider = server.notificationStatus().provider;
    NotificationSettingsStatus status;
    status.devices = std::move(provider.devices);
    status.configured = provider.configured;
    status.enabledSandbox = provider.enabledSandbox;
    status.enabledProduction = provider.enabledProduction;
    // The caller's detail is used only when a provider is configured; otherwise the fixed sentence
    // replaces it.
    status.detail = status.configured ? std::move(detail) : std::string(pushNotConfiguredDetail);
    return status;
}

// Without a server there is nothing to ask, so just the detail is filled in.
NotificationSettingsStatus notificationSettingsWithoutHost() {
    NotificationSettingsStatus status;
    status.detail = std::string(pushNotConfiguredDetail);
    return status;
}

}  // namespace corvane::service
