// A real host on the manual clock whose push provider talks to the fake relay, with a paired
// test phone, for the tests of the pump and of the activity and widget pushes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/transport/delivery_pump.hpp"
#include "corvane/transport/delivery_relay.hpp"
#include "delivery_fixture.hpp"
#include "fake_relay.hpp"

namespace corvane::transport::relay_test {

using delivery_test::DeliveryHostTest;

inline const Bytes phoneKey(32, 9);

inline NotificationPreviewKey phoneImageKey() {
    return NotificationPreviewKey{"key-1", SecretBytes(SecureBuffer(phoneKey))};
}

// A host on the manual clock whose provider talks to a fake relay, and a paired phone.
class RelayHostTest : public DeliveryHostTest {
  protected:
    void SetUp() override {
        root_ = folder_.path() / "Deliveries";
        relay_.emplace(folder_.path(), answeredByRelay_);
        ServerOptions options;
        options.deliveryDirectory = root_.string();
        options.relayCAFile = relay_->caFile();
        startHost({}, authenticationHandlers(), options);
        session_ = pairedSession();
        server_->setTerminalsAvailable(true);
    }

    NotificationResult configure(bool sandbox = true, bool production = false) {
        NotificationProviderConfig config;
        config.sandboxRelayURL = relay_->address() + "/";
        config.productionRelayURL = relay_->address();
        config.enabledSandbox = sandbox;
        config.enabledProduction = production;
        return server_->configureNotificationProvider(config);
    }

    // Gives the phone a device record: a policy, a grant of `environment` and an image key.
    void registerPhone(std::string previewLevel = "encrypted", std::string environment = "sandbox",
                       bool enabled = true) {
        withQueue([&](DeliveryQueue& queue) {
            NotificationDevice device;
            device.policy.version = 1;
            device.policy.enabled = enabled;
            device.policy.previewLevel = std::move(previewLevel);
            device.relayGrant.token = SecretText("relay-token-1234");
            device.relayGrant.environment = std::move(environment);
            device.relayGrant.expiresUnix = nowUnix() + 3600;
            device.relayGrant.authorized = true;
            device.previewKey = phoneImageKey();
            queue.notificationDevices.putLocked(phone_.clientID, std::move(device));
        });
    }

    std::uint64_t pumpSteps() {
        return withQueue(
            [&](DeliveryQueue&) { return server_->notificationPushLocked().pumpSteps; });
    }

    // Waits until the pump has finished more than `steps` steps; the limit is a safety net.
    bool waitForStepAfter(std::uint64_t steps,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(server_->deliveryMutex());
        NotificationPushState& push = server_->notificationPushLocked();
        const auto stepped = push.pumpStepped;
        return stepped->wait_for(lock, limit, [&] { return push.pumpSteps > steps; });
    }

    // Moves the host's clock to the next tick and waits for that step.
    void tick() {
        const std::uint64_t steps = pumpSteps();
        hostClock_.advance(notificationPumpInterval);
        ASSERT_TRUE(waitForStepAfter(steps));
    }

    std::string queueMessage(ContentCommand command = message()) {
        const ContentResult result = queue(std::move(command));
        EXPECT_TRUE(result.delivery) << result.error;
        return result.delivery ? result.delivery->id : std::string();
    }

    // Changes the stored record.
    void edit(const std::string& id, const std::function<void(DeliveryRecord&)>& change) {
        withQueue([&](DeliveryQueue& queue) {
            DeliveryRecord record = *queue.recordsLocked().at(id);
            change(record);
            queue.saveLocked(record);
        });
    }

    // The paths the fake relay answers itself; a derived fixture's constructor may change them.
    std::string_view answeredByRelay_ = widgetListsAnsweredByRelay;
    std::optional<FakeRelay> relay_;
};

}  // namespace corvane::transport::relay_test
