// The host side of the notification sync, the test notification and the content-poll stream.
#include "corvane/transport/delivery_sync.hpp"

#include <algorithm>
#include <mutex>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/delivery_pump.hpp"
#include "corvane/transport/delivery_queue.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

std::int64_t syncNowUnix(const Server& server) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               server.clock().wallNow().time_since_epoch())
        .count();
}

std::int64_t syncNowUnixMilliseconds(const Server& server) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               server.clock().wallNow().time_since_epoch())
        .count();
}

NotificationPreviewKey copyOfPreviewKey(const NotificationPreviewKey& key) {
    NotificationPreviewKey copy;
    copy.id = key.id;
    copy.key = SecretBytes(SecureBuffer(key.key.view()));
    return copy;
}

// Copies the sealed strings as well, because the sync stores this copy back in the device map; a
// field left out here would be lost from the record.
NotificationDevice copyOfDevice(const NotificationDevice& device) {
    NotificationDevice copy;
    copy.interactions = device.interactions;
    copy.policy = device.policy;
    copy.relayGrant = copyRelayGrant(device.relayGrant);
    copy.sealedGrant = device.sealedGrant;
    copy.previewKey = copyOfPreviewKey(device.previewKey);
    copy.sealedPreviewKey = device.sealedPreviewKey;
    copy.presence = device.presence;
    return copy;
}

bool sameBytes(ByteView a, ByteView b) {
    // This form of std::equal also compares the lengths, so a key that is only a prefix of the
    // other is not equal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// A token becomes an HTTP header value: only visible ASCII is allowed, so that no byte can end
// the header or start another.
static bool headerSafeToken(std::string_view token) {
    return std::all_of(token.begin(), token.end(), [](char c) {
        // The cast gives bytes from 0x80 up their positive value even where char is signed. The
        // range leaves out space (0x20), DEL (0x7F) and the line-ending characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x21 && byte <= 0x7E;
    });
}

// The size limit applies to the encoded JSON, so every encoded field counts towards it, and a
// value that cannot be encoded counts as too large.
bool validInteractionCapabilities(const InteractionCapabilities& capabilities) {
    const std::string& support = capabilities.notification;
    bool fits = false;
    try {
        fits = json::encode(capabilities).size() <= maximumCapabilitiesBytes;
    } catch (const std::exception&) {
        fits = false;
    }
    return fits && capabilities.schemaVersion == 1 &&
           capabilities.appBuild.size() <= maximumAppBuildBytes &&
           (support == "supported" || support == "unverified" || support == "unsupported");
}

NotificationRelayGrant checkedRelayGrant(const NotificationRelayGrant& reported,
                                         const NotificationRelayGrant& current, std::int64_t now) {
    // A phone withdraws its grant by reporting it as unauthorized. The result is then an empty
    // grant that keeps only the stored environment, whatever else was reported.
    if (!reported.authorized) {
        NotificationRelayGrant grant;
        grant.environment = current.environment;
        return grant;
    }
    if (reported.environment != "sandbox" && reported.environment != "production")
        throw Error(std::string(errInvalidAPNsEnvironment));
    const std::string_view token = reported.token.view();
    // The expiry must lie after now and at most maximumRelayGrantSeconds ahead. If that maximum
    // were 500 and now 1000, then 1001 to 1500 would pass, and 1000 and 1501 would be refused.
    if (token.size() < minimumRelayTokenBytes || token.size() > maximumRelayTokenBytes ||
        !headerSafeToken(token) || reported.expiresUnix <= now ||
        reported.expiresUnix > now + maximumRelayGrantSeconds)
        throw Error(std::string(errInvalidPushRelayGrant));
    return copyRelayGrant(reported);
}

namespace {

// Steps 5 to 12 of a sync: the phone's reported state checked and stored in its device record.
// Acknowledgement failures are remembered in `remembered`; a refusal throws.
bool applyReportedStateLocked(Server& server, const std::string& clientID,
                              const NotificationExchange& exchange, std::string& remembered) {
    DeliveryQueue& queue = server.deliveriesLocked();
    NotificationDevices& devices = queue.notificationDevices;
    const std::int64_t now = syncNowUnix(server);

    const NotificationDevice* existing = devices.deviceLocked(clientID);
    // The steps below work on a copy, so the record in the map keeps its old state until the copy
    // is stored at a refusal or at the end.
    NotificationDevice device = existing ? copyOfDevice(*existing) : NotificationDevice{};
    bool changed = false;
    // A refusal stops the sync at its step: what came before stays in memory, unsaved.
    auto refuse = [&](std::string_view sentence) {
        // Moving the copy away is sound only because the throw follows at once and no later step
        // reads it.
        devices.devicesLocked()[clientID] = std::move(device);
        throw Error(std::string(sentence));
    };

    // Acknowledgements beyond the limit are ignored without an error.
    const std::size_t acknowledged =
        std::min(exchange.acknowledgedIDs.size(), maximumAcknowledgedIDs);
    for (std::size_t index = 0; index < acknowledged; ++index) {
        const auto& records = queue.recordsLocked();
        auto found = records.find(exchange.acknowledgedIDs[index]);
        if (found == records.end()) continue;
        // Holding the shared pointer keeps the record alive while finishLocked works on it, even
        // if the queue replaces its own entry. The ID is looked up afresh on each pass for the
        // same reason.
        const std::shared_ptr<const DeliveryRecord> record = found->second;
        // A phone can finish only its own open messages; other IDs are passed over silently.
        if (record->clientID != clientID || record->summary.action != "message" || record->finished)
            continue;
        try {
            queue.finishLocked(*record, deliverySaved);
        } catch (const std::exception& error) {
            // One failure does not stop the remaining acknowledgements. The first error text is
            // kept and goes back with the otherwise complete result.
            if (remembered.empty()) remembered = error.what();
        }
    }

    if (exchange.interactions) {
        if (!validInteractionCapabilities(*exchange.interactions))
            refuse(errInvalidInteractionCapabilities);
        InteractionCapabilities reported = *exchange.interactions;
        // The time is set to zero on both sides of the comparison, so a report that differs only
        // in when it was observed causes no save and cancels no push.
        reported.observedUnix = 0;
        std::optional<InteractionCapabilities> stored = device.interactions;
        if (stored) stored->observedUnix = 0;
        if (stored != reported) changed = true;
        device.interactions = *exchange.interactions;
        device.interactions->observedUnix = now;
    }

    if (exchange.policy) {
        try {
            validateNotificationPolicy(*exchange.policy);
        } catch (const std::exception& error) {
            refuse(error.what());
        }
        // With version 5 stored, an identical version 5 changes nothing, a different version 5 is
        // refused, version 4 is ignored and version 6 replaces it.
        if (exchange.policy->version == device.policy.version && *exchange.policy != device.policy)
            refuse(errPreferencesNeedNewerRevision);
        if (exchange.policy->version > device.policy.version) {
            device.policy = *exchange.policy;
            changed = true;
        }
    }

    if (exchange.relayGrant) {
        NotificationRelayGrant grant;
        try {
            grant = checkedRelayGrant(*exchange.relayGrant, device.relayGrant, now);
        } catch (const std::exception& error) {
            refuse(error.what());
        }
        // A phone may report the same grant on every sync; only a real difference leads to a save
        // and cancels the push in flight.
        if (!sameRelayGrant(grant, device.relayGrant)) {
            device.relayGrant = std::move(grant);
            changed = true;
        }
    }

    if (exchange.previewKey) {
        if (!validPreviewKey(*exchange.previewKey)) refuse(errInvalidNotificationImageKey);
        // The bytes are compared as well as the ID, so new key bytes under an old ID are still
        // stored.
        if (exchange.previewKey->id != device.previewKey.id ||
            !sameBytes(exchange.previewKey->key.view(), device.previewKey.key.view())) {
            device.previewKey = copyOfPreviewKey(*exchange.previewKey);
            changed = true;
        }
    }

    if (exchange.presence) {
        // Presence does not set changed, so by itself it causes no save. Its expiry runs from the
        // host's clock, and the phone has to report again to extend it.
        device.presence.sessionID = exchange.presence->sessionID;
        device.presence.active = exchange.presence->active;
        device.presence.expiresUnix = now + presenceSeconds;
    }

    // Must be copied before the next line, which overwrites the map entry that existing may point
    // to.
    std::optional<NotificationDevice> previous;
    if (existing) previous = copyOfDevice(*existing);
    devices.devicesLocked()[clientID] = std::move(device);
    if (changed) {
        try {
            devices.saveLocked();
        } catch (...) {
            // When saving fails, memory goes back to the earlier record, or to none for a new
            // phone, so it does not claim settings that were never written.
            if (previous)
                devices.devicesLocked()[clientID] = std::move(*previous);
            else
                devices.devicesLocked().erase(clientID);
            throw;
        }
        // The phone's push in flight was made with the old grant, key or policy; the next one
        // uses the new ones.
        server.notificationPushLocked().cancelPushLocked(clientID);
    }
    return changed;
}

}  // namespace

std::optional<NotificationExchange> decodeNotificationExchange(ByteView request) {
    // The size is tested before any parsing. Too long, undecodable and wrongly typed requests all
    // give the same empty result.
    if (request.size() > maximumContentPollBytes) return std::nullopt;
    std::optional<NotificationExchange> exchange =
        json::tryDecode<NotificationExchange>(asText(request));
    if (!exchange || exchange->type != notificationSyncType) return std::nullopt;
    return exchange;
}

// One complete sync, run with the delivery mutex held by the caller. It returns the result
// together with an error text, which is empty on success.
std::pair<NotificationResult, std::string> syncNotificationsLocked(
    Server& server, const std::string& clientID, const NotificationExchange& exchange) {
    NotificationResult result;
    DeliveryQueue& queue = server.deliveriesLocked();
    const std::string hostID = queue.hostIDLocked();
    // An empty expected host ID skips the check. On a mismatch the result goes back before the
    // provider status and host ID are filled in.
    if (!exchange.expectedHostID.empty() && exchange.expectedHostID != hostID)
        return {std::move(result), std::string(errNotificationAnotherHost)};

    result.provider = notificationProviderStatusLocked(server);
    result.hostID = hostID;
    // Also used for success, with an empty text. It moves the result out, so each call has to be a
    // return.
    auto failed = [&](std::string error) { return std::pair{std::move(result), std::move(error)}; };

    if (!queue.pairedClientLocked(clientID)) return failed(std::string(errIPhoneNotPaired));
    std::string remembered;
    try {
        // Devices and records are loaded and old deliveries expired before anything reads them, so
        // the lists below do not depend on an earlier call.
        queue.notificationDevices.loadLocked();
        queue.loadLocked();
        queue.expireLocked();

        // An interaction exchange ends here: its reported state, acknowledgements and test request
        // are not processed, and no lists are built.
        if (exchange.interaction) {
            const InteractionRequest& request = *exchange.interaction;
            result.interaction = exchangeInteractionLocked(server, clientID, request.id,
                                                           request.submission, request.responseID);
            return failed({});
        }

        // Comes before the lists are built, so they reflect the acknowledgements in this same
        // request.
        result.settingsChanged = applyReportedStateLocked(server, clientID, exchange, remembered);

        if (exchange.test) queueTestNotificationLocked(server, clientID, exchange.testEventID);
    } catch (const std::exception& error) {
        return failed(error.what());
    }

    std::vector<DeliverySummary> messages;
    for (const auto& [id, record] : queue.recordsLocked())
        if (record->clientID == clientID && !record->finished &&
            record->summary.action == "message")
            messages.push_back(record->summary);
    // Oldest first. Messages created in the same millisecond keep the order of the record map, so
    // repeated polls list them alike.
    std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
        return a.createdUnixMilliseconds < b.createdUnixMilliseconds;
    });
    result.messages = std::move(messages);

    std::vector<DeliverySummary> events;
    // Plain messages are left out because they have a list of their own; a message that belongs to
    // an interaction is kept here as well.
    for (DeliverySummary& summary : queue.historyLocked(clientID))
        if (summary.action != "message" || summary.interactionRevision != 0)
            events.push_back(std::move(summary));
    result.events = std::move(events);
    if (const NotificationDevice* device = queue.notificationDevices.deviceLocked(clientID))
        result.policyVersion = device->policy.version;
    return failed(std::move(remembered));
}

// Queues one test message for the phone. If a matching or recent one exists, it returns without
// adding another and without an error.
void queueTestNotificationLocked(Server& server, const std::string& clientID,
                                 const std::string& testEventID) {
    if (testEventID.size() > maximumTestEventIDBytes)
        throw Error(std::string(errInvalidTestEventID));
    DeliveryQueue& queue = server.deliveriesLocked();
    queue.loadLocked();
    queue.expireLocked();
    const std::int64_t nowMilliseconds = syncNowUnixMilliseconds(server);
    // The window is given in seconds and creation times in milliseconds, hence the factor.
    const std::int64_t windowStart = nowMilliseconds - testNotificationWindowSeconds * 1000;
    std::size_t unfinished = 0;
    bool found = false;
    for (const auto& [id, record] : queue.recordsLocked()) {
        // Counts the open deliveries of all phones, whereas the search for an earlier test looks
        // only at this one.
        if (!record->finished) ++unfinished;
        if (record->clientID != clientID || record->summary.source != testNotificationSource)
            continue;
        // The same non-empty event ID matches a test of whatever age that is still among the
        // records. Any test created inside the window matches too, even under another ID.
        if ((!testEventID.empty() && record->summary.eventID == testEventID) ||
            record->summary.createdUnixMilliseconds > windowStart)
            found = true;
    }
    // Tested before the queue limit, so repeating a request whose test is already queued succeeds
    // even when the queue is full.
    if (found) return;
    if (unfinished >= maximumUnfinishedForTest) throw Error(std::string(errTestQueueFull));

    const std::int64_t expires = nowMilliseconds / 1000 + testNotificationValiditySeconds;
    DeliveryRecord record;
    record.clientID = clientID;
    DeliverySummary& summary = record.summary;
    summary.id = contentID();
    summary.action = "message";
    summary.title = "Corvane notification test";
    summary.body = "This is a Corvane notification test.";
    summary.category = "custom_message";
    summary.source = std::string(testNotificationSource);
    summary.eventID = testEventID;
    summary.createdUnixMilliseconds = nowMilliseconds;
    summary.expiresUnix = expires;
    summary.status = std::string(deliveryQueued);
    summary.notificationStatus = "pending";
    record.delivery.requestID = summary.id;
    record.delivery.action = "message";
    record.delivery.expiresUnix = expires;
    queue.saveLocked(record);
}

// Locks the delivery mutex itself, unlike the function above, which expects it to be held. With no
// event ID given, only the time window prevents a second test.
void queueTestNotification(Server& server, const std::string& clientID) {
    std::lock_guard lock(server.deliveryMutex());
    if (!server.deliveriesLocked().pairedClientLocked(clientID))
        throw Error(std::string(errIPhoneNotPaired));
    queueTestNotificationLocked(server, clientID, {});
}

// Answers at once when there is something to report, and otherwise holds the request until the
// queue's revision changes, the wait runs out or the connection ends. Refusals are returned as
// JSON with an error field.
std::string pollNotifications(Server& server, const ServerConnection& connection,
                              ByteView request) {
    const std::optional<NotificationExchange> exchange = decodeNotificationExchange(request);
    if (!exchange) return R"({"error":")" + std::string(errInvalidNotificationExchange) + "\"}";

    std::unique_lock lock(server.deliveryMutex());
    const ConnectionGate gate = server.connectionGate(connection);
    if (!gate.clientID || !gate.terminalsAvailable)
        return R"({"error":")" + std::string(errAuthenticateToSync) + "\"}";
    // The client ID comes from the connection and not from the request, so a phone can sync only
    // its own record.
    const std::string& clientID = *gate.clientID;
    DeliveryQueue& queue = server.deliveriesLocked();

    auto [result, error] = syncNotificationsLocked(server, clientID, *exchange);

    // A negative wait becomes 0, which means an immediate answer.
    const std::int64_t wait =
        std::clamp<std::int64_t>(exchange->waitSeconds, 0, maximumSyncWaitSeconds);
    // Waiting makes sense only if the phone already has the current revision and its request
    // changed nothing and asked for nothing; otherwise the result is due now.
    if (error.empty() && wait > 0 && exchange->revision == queue.revisionLocked() &&
        !exchange->interaction && !exchange->test && exchange->acknowledgedIDs.empty() &&
        !result.settingsChanged) {
        // The deadline is fixed once, so wake-ups that leave the revision unchanged do not
        // lengthen the wait. The monotonic clock keeps it independent of changes to the wall
        // clock.
        const MonotonicTime deadline = server.clock().monotonicNow() + std::chrono::seconds(wait);
        while (queue.revisionLocked() == exchange->revision) {
            const auto remaining = deadline - server.clock().monotonicNow();
            if (remaining <= std::chrono::nanoseconds::zero()) break;
            // Taken while the lock is still held. A change made between the unlock and the wait
            // then reaches this signal and is not missed.
            DeliveryWake::Signal signal = queue.contentWake.takeLocked();
            // The queue can only change while the lock is free, and every other delivery would
            // stall if it were held through the wait.
            lock.unlock();
            auto [timer, cancelTimer] = withTimeout(server.context(), remaining);
            ReceiveCase changed(*signal);
            DoneCase ended(connection.quic().context());
            (void)firstOf(timer, changed, ended);
            cancelTimer();
            lock.lock();
            // Once the connection has ended, there is no reader for a result. A stopping server
            // instead leaves the loop and answers with what it has.
            if (connection.quic().context().done()) return "{}";
            if (server.context().done()) break;
        }
        if (queue.revisionLocked() != exchange->revision) {
            // Settings were already applied by the first sync, so the second repeats only the host
            // check and presence, whose expiry then counts from the end of the wait.
            NotificationExchange fresh;
            fresh.expectedHostID = exchange->expectedHostID;
            if (exchange->presence) fresh.presence = *exchange->presence;
            std::tie(result, error) = syncNotificationsLocked(server, clientID, fresh);
        }
    }

    result.error = error;
    // Read last and under the lock, so it covers changes made by this sync itself. The phone can
    // send it back to wait for the next change.
    result.revision = queue.revisionLocked();
    // Tells the phone the longest wait the host grants, not the one it asked for.
    if (exchange->waitSeconds > 0) result.waitSeconds = maximumSyncWaitSeconds;
    return json::encode(result);
}

}  // namespace corvane::transport
