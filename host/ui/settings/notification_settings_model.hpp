// The push status section of the Settings window without widgets: the last status record the
// service sent, the paired phone chosen for a test notification, and the one request at a time
// that refreshes the status or sends the test. A failed request keeps the status shown and puts
// its sentence in `message`.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/host/notification_records.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/service-protocol/snapshot.hpp"

namespace corvane::host::ui {

class NotificationSettingsModel : public std::enable_shared_from_this<NotificationSettingsModel> {
  public:
    using Status = NotificationProviderSettingsStatus;
    using Device = NotificationProviderDeviceStatus;
    using Client = service_protocol::AuthorizedClientSnapshot;

    // The two requests, each answered with the payload of a status record.
    struct Requests {
        std::function<asio::awaitable<std::string>()> status;
        std::function<asio::awaitable<std::string>(std::string clientID)> test;
        // Both through `client`, with its 10 s limit.
        static Requests of(std::shared_ptr<CorvaneServiceClient> client);
    };

    static std::shared_ptr<NotificationSettingsModel> create(asio::any_io_executor main,
                                                             Requests requests);

    // The record shown until the first reply.
    static Status initialStatus();

    Published<Status> status{initialStatus()};
    Published<std::string> target;  // the chosen phone's id; "" for none
    Published<bool> busy{false};
    Published<std::optional<std::string>> message;

    // The paired phones, as the home model lists them.
    void setClients(std::vector<Client> clients) { clients_ = std::move(clients); }
    const std::vector<Client>& clients() const noexcept { return clients_; }

    // Asks for the status, or sends the test to `target`; dropped while a request runs.
    void refresh();
    void sendTest();
    bool canTest() const;

    // The device record of the phone `clientID`: the first one listed.
    std::optional<Device> device(std::string_view clientID) const;
    // The detail line: the failure's sentence, else the service's.
    std::string detailLine() const;

    static std::string deviceStatusText(const std::optional<Device>& device);
    static std::string pushStatusText(std::string_view raw);

  private:
    NotificationSettingsModel(asio::any_io_executor main, Requests requests);
    void perform(std::function<asio::awaitable<std::string>()> request);
    static asio::awaitable<void> run(std::weak_ptr<NotificationSettingsModel> weak,
                                     std::function<asio::awaitable<std::string>()> request);

    asio::any_io_executor main_;
    Requests requests_;
    std::vector<Client> clients_;
};

}  // namespace corvane::host::ui
