/*
 * Runs one service request at a time and publishes its outcome as values a view can draw.
 * refresh() and sendTest() both go through perform(), which raises busy and spawns run() on the
 * main executor. run() awaits the reply, decodes it and stores either a new status or a failure
 * message, then lowers busy. The remaining methods read those values or turn raw states into
 * sentences, and change nothing.
 */
#include "settings/notification_settings_model.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

namespace corvane::host::ui {

NotificationSettingsModel::Requests NotificationSettingsModel::Requests::of(
    std::shared_ptr<CorvaneServiceClient> client) {
    return {
        [client] { return client->notificationProviderStatus(); },
        [client](std::string clientID) { return client->testNotification(std::move(clientID)); }};
}

std::shared_ptr<NotificationSettingsModel> NotificationSettingsModel::create(
    asio::any_io_executor main, Requests requests) {
    // Uses plain new because the constructor is private. A shared_ptr must own the object before
    // perform() is called: otherwise weak_from_this() is empty, run() returns early and busy stays
    // true.
    return std::shared_ptr<NotificationSettingsModel>(
        new NotificationSettingsModel(std::move(main), std::move(requests)));
}

NotificationSettingsModel::NotificationSettingsModel(asio::any_io_executor main, Requests requests)
    : main_(std::move(main)), requests_(std::move(requests)) {}

NotificationSettingsModel::Status NotificationSettingsModel::initialStatus() {
    Status status;
    status.detail =
        "Push is not configured in this build. Remote access and Inbox delivery remain available.";
    return status;
}

void NotificationSettingsModel::refresh() {
    perform(requests_.status);
}

void NotificationSettingsModel::sendTest() {
    // The request and the chosen id are copied now, so picking another phone while the test runs
    // does not redirect it.
    perform([test = requests_.test, chosen = target.value()] { return test(chosen); });
}

bool NotificationSettingsModel::canTest() const {
    if (!status.value().configured || target.value().empty()) return false;
    // A phone without a device record gives nullopt here and cannot be tested.
    const std::optional<Device> chosen = device(target.value());
    return chosen && chosen->authorized && chosen->registered;
}

std::optional<NotificationSettingsModel::Device> NotificationSettingsModel::device(
    std::string_view clientID) const {
    for (const Device& entry : status.value().devices)
        if (entry.clientID == clientID) return entry;
    return std::nullopt;
}

std::string NotificationSettingsModel::detailLine() const {
    return message.value() ? *message.value() : status.value().detail;
}

void NotificationSettingsModel::perform(std::function<asio::awaitable<std::string>()> request) {
    if (busy.value()) return;
    busy.set(true);
    // Drops the last failure, so detailLine() falls back to the status text while the new request
    // runs.
    message.set(std::nullopt);
    asio::co_spawn(main_, run(weak_from_this(), std::move(request)), asio::detached);
}

asio::awaitable<void> NotificationSettingsModel::run(
    std::weak_ptr<NotificationSettingsModel> weak,
    std::function<asio::awaitable<std::string>()> request) {
    std::optional<Status> reply;
    std::string failure;
    try {
        reply = decodeServiceReply<Status>(co_await request());
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Only a weak pointer is held across the wait, so a pending request does not keep the model
    // alive; once the model is gone, the reply is dropped.
    auto self = weak.lock();
    if (!self) co_return;
    if (reply) {
        self->status.set(std::move(*reply));
        // With exactly one paired phone and no choice yet, that phone becomes the target; an
        // earlier choice is kept.
        if (self->target.value().empty() && self->clients_.size() == 1)
            self->target.set(self->clients_.front().id);
    } else {
        self->message.set(std::move(failure));
    }
    self->busy.set(false);
}

std::string NotificationSettingsModel::deviceStatusText(const std::optional<Device>& device) {
    if (!device) return "Enable push on iPhone";
    // Permission is tested before registration, so a registered phone that is not authorized is
    // still asked to allow notifications.
    if (!device->authorized) return "Allow notifications on iPhone";
    if (device->registered)
        return device->environment == "sandbox" ? "Ready for sandbox push" : "Ready for push";
    return "Sign in and enable push on iPhone";
}

std::string NotificationSettingsModel::pushStatusText(std::string_view raw) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> known{{
        {"apns_accepted", "Accepted by Apple; presentation unconfirmed"},
        {"pending", "Waiting to send"},
        {"suppressed", "Suppressed by notification preferences"},
        {"invalid_registration", "Authorization expired; enable push again on iPhone"},
        {"relay_unauthorized", "Authorization expired; enable push again on iPhone"},
        {"expired", "Expired"},
        {"apns_rejected", "Apple rejected the notification"},
        {"relay_unavailable", "Push service temporarily unavailable"},
    }};
    for (const auto& [value, text] : known)
        if (value == raw) return std::string(text);
    // Any other outcome: its words, each capitalised (ASCII letters only; other bytes stay).
    std::string text(raw);
    // True until the first character of a word has been handled. For example, "relay_HTTP_error"
    // becomes "Relay Http Error", and "4xx_error" becomes "4xx Error" because the digit already
    // counts as the word's start.
    bool wordStart = true;
    for (char& c : text) {
        if (c == '_') c = ' ';
        if (c == ' ') {
            wordStart = true;
            continue;
        }
        if (c >= 'a' && c <= 'z' && wordStart) c = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z' && !wordStart) c = static_cast<char>(c - 'A' + 'a');
        wordStart = false;
    }
    return text;
}

}  // namespace corvane::host::ui
