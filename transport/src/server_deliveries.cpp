// How the delivery queue joins the host: its folder, the paired-client check, the Terminals and
// Files switch and the revocation of a phone.
#include <algorithm>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/transport/delivery_pump.hpp"
#include "corvane/transport/delivery_sealing.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

const log::Logger deliveryLogger("net.halberk.corvane", "deliveries");

}  // namespace

// The queue gets callbacks instead of values, so the folder, the pairings and the pin are looked
// up at the time of each call. They capture this server, which must therefore outlive every use of
// the environment.
DeliveryQueueEnvironment Server::deliveryEnvironment() {
    DeliveryQueueEnvironment environment;
    environment.root = [this]() -> std::filesystem::path {
        // A configured directory is returned as it stands, before the lock is taken and without a
        // part named after the pin.
        if (!options_.deliveryDirectory.empty()) return options_.deliveryDirectory;
        std::string pin;
        {
            // The pin is copied under the lock and the lock dropped, so hashing and the folder
            // lookup run without holding up other users of the server's state.
            std::lock_guard lock(mutex_);
            pin = keeper_->record().publicKeyPin;
        }
        try {
            // Two host identities never share a queue.
            return files::dataFolder() / "Deliveries" / sha256Hex(asBytes(pin));
        } catch (const std::exception& error) {
            throw Error(std::string("delivery folder unavailable: ") + error.what());
        }
    };
    environment.pairedClient = [this](std::string_view clientID) {
        std::lock_guard lock(mutex_);
        const auto& clients = keeper_->record().clients;
        // Only an exact ID match counts; with no clients on record the answer is false.
        return std::any_of(clients.begin(), clients.end(),
                           [&](const AuthorizedClient& client) { return client.id == clientID; });
    };
    environment.cipher = [this] { return notificationGrantCipher(*this); };
    environment.hostID = [this] {
        std::lock_guard lock(mutex_);
        return keeper_->record().publicKeyPin;
    };
    // Takes no lock of its own, unlike the callbacks above, since it calls a Locked method: it
    // must run with that lock already held.
    environment.pushEnded = [this](std::string_view clientID, std::string_view deliveryID) {
        push_->cancelDeliveryPushLocked(clientID, deliveryID);
    };
    return environment;
}

namespace {

// Whether the queue may hold anything: loaded, or its folder exists. A host that never queued
// leaves the data folder alone.
bool queueMayHoldDeliveries(DeliveryQueue& queue) {
    // A loaded queue answers without touching the disk.
    if (queue.loadedLocked()) return true;
    try {
        return files::exists(queue.rootLocked());
    } catch (const std::exception&) {
        // A folder that cannot be named or examined counts as absent, so the callers skip the
        // stored records rather than fail.
        return false;
    }
}

}  // namespace

void Server::endDeliveriesForSwitchOffLocked() {
    DeliveryQueue& queue = *deliveries_;
    queue.failAllContentJobsLocked(errTerminalsTurnedOff);
    queue.contentSeen.clear();
    if (!queueMayHoldDeliveries(queue)) return;
    try {
        queue.loadLocked();
        queue.expireLocked();
        // Unfinished records are gathered first, so finishing one may change the queue's map
        // without upsetting a loop over it. The shared pointers keep each record alive meanwhile.
        std::vector<std::shared_ptr<const DeliveryRecord>> unfinished;
        for (const auto& [id, record] : queue.recordsLocked())
            if (!record->finished) unfinished.push_back(record);
        for (const auto& record : unfinished) {
            // Each delivery has its own try, so one that cannot be finished is logged and the rest
            // are still cancelled.
            try {
                queue.finishLocked(*record, deliveryCancelled, errTerminalsTurnedOff);
            } catch (const std::exception& error) {
                deliveryLogger.error("a delivery could not be cancelled: {}", error.what());
            }
        }
    } catch (const std::exception& error) {
        deliveryLogger.error("deliveries could not be cancelled: {}", error.what());
    }
}

// The content job, the seen mark, the activity interest and the pushes are dropped even for a host
// without a queue folder; only the purge of stored records depends on one.
void Server::endClientDeliveriesLocked(const std::string& clientID) {
    DeliveryQueue& queue = *deliveries_;
    queue.failContentJobLocked(clientID, errPairingRevoked);
    queue.contentSeen.erase(clientID);
    queue.activityInterests.forgetClientLocked(clientID);
    push_->cancelPushLocked(clientID);
    if (queueMayHoldDeliveries(queue)) queue.purgeClientLocked(clientID);
}

}  // namespace corvane::transport
