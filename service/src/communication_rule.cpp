/*
 * Tells whether an agent's finished turn would notify no phone: true only when every authorized
 * client with a notification device has "agent_finished" at "off" for the session.
 */
#include "corvane/service/communication_rule.hpp"

#include <string>
#include <vector>

#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::service {

bool urgentOnly(transport::Server& server, std::string_view sessionID) {
    std::vector<std::string> phones;
    {
        // Held only while the ids are copied; the levels are asked after its release.
        std::lock_guard lock(server.deliveryMutex());
        transport::NotificationDevices& devices = server.deliveriesLocked().notificationDevices;
        devices.loadLocked();
        server.withIdentity([&](transport::IdentityKeeper& keeper) {
            for (const transport::AuthorizedClient& client : keeper.record().clients)
                if (devices.deviceLocked(client.id)) phones.push_back(client.id);
        });
    }
    // Without this, the loop below would pass over nothing and answer true.
    if (phones.empty()) return false;
    for (const std::string& phone : phones)
        if (transport::notificationLevel(server, phone, "agent_finished", sessionID, {}) != "off")
            return false;
    return true;
}

}  // namespace corvane::service
