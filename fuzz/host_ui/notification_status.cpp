// Reads arbitrary bytes as the service's push status reply, the way the Settings window does:
// refused as an invalid reply or decoded, never a crash; a decoded record encodes and reads back
// equal, and each of its devices has a readiness and an outcome text.
#include <cstdlib>

#include "corvane/host/notification_records.hpp"
#include "corvane/host/service_client.hpp"
#include "settings/notification_settings_model.hpp"

namespace host = corvane::host;
using Model = corvane::host::ui::NotificationSettingsModel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Model::Status status;
    try {
        status = host::decodeServiceReply<Model::Status>(text);
    } catch (const host::CorvaneServiceClientError& error) {
        if (error.kind() != host::CorvaneServiceClientError::Kind::invalidResponse) std::abort();
        return 0;
    }
    const auto again = corvane::json::tryDecode<Model::Status>(corvane::json::encode(status));
    if (!again || *again != status) std::abort();
    for (const Model::Device& device : status.devices) {
        if (Model::deviceStatusText(device).empty()) std::abort();
        // A known outcome reads as a longer sentence; an unknown one keeps every byte.
        if (device.lastStatus &&
            Model::pushStatusText(*device.lastStatus).size() < device.lastStatus->size())
            std::abort();
    }
    return 0;
}
