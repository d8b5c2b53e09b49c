// The push pump: one task per host while a push relay is configured. Every 2 seconds on the
// server's clock it takes one pending delivery (in creation order), applies the phone's policy
// once more, pushes it through the relay with the phone's grant and records the outcome: a final
// push state, or a retry after 2, 4, 8, ... up to 1024 seconds. The widget step of the same tick
// follows (delivery_activity.hpp). The delivery lock is held while
// choosing and while recording, never while the request runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/platform/context.hpp"
#include "corvane/transport/delivery_relay.hpp"

namespace corvane::transport {

class Server;

inline constexpr std::chrono::seconds notificationPumpInterval{2};
// How long a push waits after its delivery record could not be saved.
inline constexpr std::int64_t pushReceiptRetrySeconds = 60;

// The push state of a host; every member under the delivery lock.
struct NotificationPushState {
    // The provider in force; null while push is off.
    std::shared_ptr<const NotificationProvider> provider;
    // Cancels the running pump, and fires when it has ended.
    std::optional<Canceller> pumpCancel;
    std::shared_future<void> pumpEnded;
    // Each phone's push in flight: its delivery and what cancels it.
    struct PushInFlight {
        std::string deliveryID;
        Canceller cancel;
    };
    std::map<std::string, PushInFlight, std::less<>> pushCancel;
    // Steps the pump has finished, and a signal on each.
    std::uint64_t pumpSteps = 0;
    std::shared_ptr<std::condition_variable> pumpStepped =
        std::make_shared<std::condition_variable>();

    // Cancels the phone's push in flight, if any.
    void cancelPushLocked(std::string_view clientID);
    // Cancels the phone's push in flight when it is the push of that delivery.
    void cancelDeliveryPushLocked(std::string_view clientID, std::string_view deliveryID);
};

// A copy of a device record, secrets included.
NotificationDevice copiedNotificationDevice(const NotificationDevice& device);

// One pump step for `provider`: pushes at most one delivery. Does nothing when the host is
// closing, Terminals and Files are off, `provider` is no longer in force, or the delivery table
// or the device records cannot be loaded.
void processNotificationPush(Server& server, const Context& ctx,
                             const std::shared_ptr<const NotificationProvider>& provider);

}  // namespace corvane::transport
