// Notifications and links: the host's push relay configuration, status and notification level,
// the phone's notification exchange and interaction answers, and the next link to open.
#include "corvane/transport-bridge/notifications.hpp"

#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

namespace {

// The provider status inside a host-side notification result, which it must carry.
NotificationsProviderStatus requiredProvider(char* result) {
    NotificationsExchangeResult answer =
        requireMember(std::move(decodeOperation(result).notificationResult));
    return requireMember(std::move(answer.provider));
}

}  // namespace

asio::awaitable<NotificationsProviderStatus> TransportController::configureNotificationProvider(
    std::string configuration) {
    auto configure = [configuration = std::move(configuration)] {
        return requiredProvider(
            transportExports().configureNotificationProvider(configuration.c_str()));
    };
    co_return co_await blocking(QualityOfService::utility, std::move(configure));
}

asio::awaitable<NotificationsProviderStatus> TransportController::notificationProviderStatus() {
    co_return co_await blocking(QualityOfService::utility, [] {
        return requiredProvider(transportExports().notificationProviderStatus());
    });
}

asio::awaitable<std::string> TransportController::notificationLevel(std::string clientID,
                                                                    std::string category,
                                                                    std::string sessionID,
                                                                    std::string projectID) {
    auto level = [clientID = std::move(clientID), category = std::move(category),
                  sessionID = std::move(sessionID), projectID = std::move(projectID)] {
        // The library leaves an empty level out, so that one is invalid too.
        return requireMember(std::move(decodeOperation(transportExports().notificationLevel(
                                                           clientID.c_str(), category.c_str(),
                                                           sessionID.c_str(), projectID.c_str()))
                                           .notificationLevel));
    };
    co_return co_await blocking(QualityOfService::utility, std::move(level));
}

asio::awaitable<NotificationsExchangeResult> TransportController::notificationExchange(
    core::NotificationsExchange exchange, std::stop_token task) {
    const bool cancellable = exchange.waitSeconds.has_value();
    std::string pin = exchange.expectedHostID.value_or(std::string());
    // The text may hold the relay token and the preview key: it lives in zeroing memory and is
    // wiped as soon as the library has its copy.
    core::SecretText encoded = exchange.encoded();
    auto send = [encoded = std::move(encoded), pin](const char* operationID) mutable {
        char* result = transportExports().notificationExchange(operationID, encoded.view().data());
        encoded.clear();
        TransportOperationResponse response = decodeOperation(result);
        RemoteLiveness::succeeded(pin);
        return requireMember(std::move(response.notificationResult));
    };
    co_return co_await runClientOperation(std::move(pin), cancellable, std::move(send),
                                          std::move(task));
}

asio::awaitable<core::InteractionResult> TransportController::interaction(
    core::InteractionRequest request, std::string hostPin) {
    core::NotificationsExchange exchange;
    exchange.expectedHostID = hostPin;
    exchange.interaction = std::move(request);
    NotificationsExchangeResult answer = co_await notificationExchange(std::move(exchange));
    if (answer.hostID != hostPin) throw TransportBridgeError::invalidResponse();
    co_return requireMember(std::move(answer.interaction));
}

asio::awaitable<std::optional<RemoteURLOpen>> TransportController::takeURLOpen(
    std::string hostPin) {
    auto take = [hostPin = std::move(hostPin)] {
        return std::move(decodeOperation(transportExports().takeURLOpen(hostPin.c_str())).urlOpen);
    };
    co_return co_await blocking(QualityOfService::utility, std::move(take));
}

}  // namespace corvane::transport_bridge
