// Reads a device file as the device store's load does, checks each policy, and writes the
// records back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/error.hpp"

// Decodes the input into devices keyed by client ID, then runs policy validation, a notification
// decision and JSON encoding on each, comparing no result, so a finding is a crash or an exception
// not caught here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    NotificationDevices::Devices devices;
    try {
        devices = decodeNotificationDevices(text);
    } catch (const Error&) {
        return 0;
    }
    for (const auto& [clientID, device] : devices) {
        try {
            validateNotificationPolicy(device.policy);
        } catch (const Error&) {
        }
        // Reached even when validation threw, so the decision also has to cope with policies that
        // validateNotificationPolicy refuses.
        DeliverySummary summary;
        summary.category = "agent_finished";
        summary.sessionID = clientID;
        notificationDecision(device.policy, device.presence, 0, summary, clientID);
        try {
            corvane::json::encode(device);
        } catch (const corvane::json::EncodeError&) {
        }
    }
    return 0;
}
