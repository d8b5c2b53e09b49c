// The push pump and the relay configuration of the host.
#include "corvane/transport/delivery_pump.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "corvane/platform/log.hpp"
#include "corvane/transport/delivery_activity.hpp"
#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

const log::Logger pushLogger("net.halberk.corvane", "push");

// 604,800 seconds, compared below with the age of a delivery in whole seconds.
constexpr std::int64_t pushValiditySeconds = 7 * 24 * 60 * 60;
// The pause after a failed push is a power of two in seconds, so this caps it at 2^10 = 1,024
// seconds.
constexpr std::int64_t longestPushPauseExponent = 10;

std::int64_t pumpNowUnix(const Server& server) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               server.clock().wallNow().time_since_epoch())
        .count();
}

// Tells whether the grant a push was sent with is still the stored one. The mutex is released
// during the send, so the grant can be replaced meanwhile.
bool sameGrant(const NotificationRelayGrant& a, const NotificationRelayGrant& b) {
    return a.token.view() == b.token.view() && a.environment == b.environment &&
           a.expiresUnix == b.expiresUnix && a.authorized == b.authorized;
}

// Saves a copy of the record in a final push state; a failed save is left for the next step.
void savePushStateLocked(DeliveryQueue& queue, const DeliveryRecord& record,
                         std::string_view status, std::string_view reason) {
    DeliveryRecord copy = record;
    copy.summary.notificationStatus = std::string(status);
    copy.summary.suppressionReason = std::string(reason);
    try {
        queue.saveLocked(copy);
    } catch (const std::exception& error) {
        pushLogger.error("a push state could not be saved: {}", error.what());
    }
}

}  // namespace

// Cancels the push in flight for this client, if there is one, and drops its entry. The send
// itself ends later, on the pump's own task, which copes with the entry being gone.
void NotificationPushState::cancelPushLocked(std::string_view clientID) {
    const auto found = pushCancel.find(clientID);
    if (found == pushCancel.end()) return;
    found->second.cancel();
    pushCancel.erase(found);
}

// A client has at most one entry, so the delivery id is compared first; otherwise a push for
// another delivery of the same client would be stopped.
void NotificationPushState::cancelDeliveryPushLocked(std::string_view clientID,
                                                     std::string_view deliveryID) {
    const auto found = pushCancel.find(clientID);
    if (found != pushCancel.end() && found->second.deliveryID == deliveryID)
        cancelPushLocked(clientID);
}

// The push step calls this while it holds the delivery mutex, so the order is delivery mutex
// first, then mutex_. Taking them the other way round elsewhere could deadlock.
bool Server::terminalsAvailable() const {
    std::lock_guard lock(mutex_);
    return terminalsAvailable_;
}

// Only asks the pump to stop. The caller must release the delivery mutex before waiting on the
// returned future, because the pump takes that mutex to finish its step. The future is not valid
// when no pump was running.
std::shared_future<void> Server::stopNotificationPumpLocked() {
    std::shared_future<void> ended = std::move(push_->pumpEnded);
    if (push_->pumpCancel) (*push_->pumpCancel)();
    push_->pumpCancel.reset();
    push_->pumpEnded = {};
    return ended;
}

NotificationResult Server::configureNotificationProvider(const NotificationProviderConfig& config) {
    // Checking the configuration and building the provider come before the lock and the stop, so
    // an exception from either leaves the running pump as it was.
    const NotificationProviderConfig checked = checkedNotificationProviderConfig(config);
    std::shared_ptr<const NotificationProvider> provider;
    if (checked.enabledSandbox || checked.enabledProduction)
        provider = std::make_shared<NotificationProvider>(checked, options_.relayCAFile);
    NotificationResult result;
    std::shared_future<void> previousEnded;
    {
        std::lock_guard lock(deliveryMutex_);
        previousEnded = stopNotificationPumpLocked();
        // This pointer also marks which pump is current: a push step compares it with its own
        // provider and does nothing once they differ. That lets the new pump start before the old
        // one has ended.
        push_->provider = provider;
        if (provider) {
            ContextAndCancel pump = withCancel(serverContext_.context);
            auto ended = std::make_shared<std::promise<void>>();
            std::shared_future<void> endedFuture = ended->get_future().share();
            const MonotonicTime firstTick =
                timeAfter(clock_.monotonicNow(), notificationPumpInterval);
            const bool started = submitTask([this, ctx = pump.context, provider, ended, firstTick] {
                runNotificationPump(ctx, provider, firstTick);
                ended->set_value();
            });
            push_->pumpCancel = pump.cancel;
            // Only a task that was accepted fulfils the promise, so the future is kept only then;
            // otherwise a later reconfiguration has nothing to wait for.
            if (started) push_->pumpEnded = std::move(endedFuture);
        }
        result.provider = notificationProviderStatusLocked(*this);
        result.hostID = deliveries_->hostIDLocked();
    }
    // Waits outside the lock, since the old pump may need the delivery mutex to reach its end.
    if (previousEnded.valid()) previousEnded.wait();
    return result;
}

NotificationResult Server::notificationStatus() {
    NotificationResult result;
    std::lock_guard lock(deliveryMutex_);
    try {
        deliveries_->loadLocked();
    } catch (const std::exception&) {
        // The status is shown without the delivery table.
    }
    result.provider = notificationProviderStatusLocked(*this);
    result.hostID = deliveries_->hostIDLocked();
    return result;
}

void Server::runNotificationPump(const Context& ctx,
                                 std::shared_ptr<const NotificationProvider> provider,
                                 MonotonicTime nextTick) {
    // Ticks fall on fixed times from the configuration on, so a clock that moved before the task
    // ran, or while a step ran, brings the step at once rather than a whole interval later.
    while (true) {
        if (ctx.waitUntil(nextTick)) return;
        if (ctx.done()) return;
        // Missed ticks collapse into one step and the next tick is strictly in the future. With an
        // interval of 5, a tick at 100 and the clock at 112, nextTick goes 105, 110, 115.
        while (nextTick <= clock_.monotonicNow())
            nextTick = timeAfter(nextTick, notificationPumpInterval);
        processNotificationPush(*this, ctx, provider);
        if (ctx.done()) return;
        processWidgetPush(*this, ctx, provider);
        // The lock lasts to the end of this pass, so it is released before the next wait. A step
        // cut short by cancellation between the two pushes is not counted.
        std::lock_guard lock(deliveryMutex_);
        ++push_->pumpSteps;
        push_->pumpStepped->notify_all();
    }
}

// Sends at most one push per call. A delivery is chosen under the delivery mutex, sent without it,
// and the result is recorded under it again after checking that nothing relevant changed in
// between.
void processNotificationPush(Server& server, const Context& ctx,
                             const std::shared_ptr<const NotificationProvider>& provider) {
    DeliveryQueue& queue = server.deliveriesLocked();
    NotificationPushState& push = server.notificationPushLocked();
    std::unique_lock lock(server.deliveryMutex());
    if (server.closing() || !server.terminalsAvailable() || push.provider != provider) return;
    try {
        queue.loadLocked();
        queue.notificationDevices.loadLocked();
    } catch (const std::exception&) {
        return;
    }
    const std::string hostID = queue.hostIDLocked();
    const std::int64_t now = pumpNowUnix(server);

    // Creation order, then id, so the oldest pending delivery goes first.
    std::vector<std::shared_ptr<const DeliveryRecord>> pending;
    // The due records are gathered first because the loop below saves records, which should not
    // happen while walking the table. The shared pointers keep them alive.
    for (const auto& [id, record] : queue.recordsLocked())
        if (record->summary.notificationStatus == "pending" && now >= record->pushNextUnix)
            pending.push_back(record);
    std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
        return std::tie(a->summary.createdUnixMilliseconds, a->summary.id) <
               std::tie(b->summary.createdUnixMilliseconds, b->summary.id);
    });
    std::shared_ptr<const DeliveryRecord> chosen;
    for (const auto& record : pending) {
        // Deliveries skipped with a plain continue stay pending and are looked at again on a later
        // step; they do not hold up those of other clients.
        if (!queue.pairedClientLocked(record->clientID)) continue;
        const std::int64_t createdUnix = record->summary.createdUnixMilliseconds / 1000;
        // An expiry of 0 means the delivery has none of its own, and the seven-day limit still
        // applies. Created at 1,000,000,999 ms, it counts as second 1,000,000, can still go out at
        // 1,604,800 and expires at 1,604,801.
        if ((record->summary.expiresUnix != 0 && now >= record->summary.expiresUnix) ||
            now - createdUnix > pushValiditySeconds) {
            savePushStateLocked(queue, *record, "expired", record->summary.suppressionReason);
            continue;
        }
        const NotificationDevice* device = queue.notificationDevices.deviceLocked(record->clientID);
        if (!device) continue;
        const auto [level, suppression] =
            notificationDecision(device->policy, device->presence, now, record->summary, hostID);
        if (!suppression.empty()) {
            savePushStateLocked(queue, *record, "suppressed", suppression);
            continue;
        }
        const NotificationRelayGrant& grant = device->relayGrant;
        if (!grant.authorized || grant.token.empty() || !provider->relayAddress(grant.environment))
            continue;
        chosen = record;
        break;
    }
    if (!chosen) return;

    // The record and device are copied because both may change or vanish once the mutex is
    // released.
    DeliveryRecord pushed = *chosen;
    const NotificationDevice device =
        copiedNotificationDevice(*queue.notificationDevices.deviceLocked(pushed.clientID));
    auto [pushContext, cancelPush] = withCancel(ctx);
    // Any older entry has to go first, since emplace does not replace an existing key and the new
    // push could then not be cancelled.
    push.cancelPushLocked(pushed.clientID);
    push.pushCancel.emplace(pushed.clientID,
                            NotificationPushState::PushInFlight{pushed.summary.id, cancelPush});
    // The send may take long, and cancelling it through the entry needs this mutex.
    lock.unlock();

    const std::string previewLevel(device.policy.effectivePreviewLevel());
    if (pushed.interaction && previewLevel != "connection" && validPreviewKey(device.previewKey))
        prepareInteractionPreview(pushContext, *provider, pushed, hostID, device, now);
    const RelayPushOutcome outcome =
        provider->send(pushContext, device.relayGrant, hostID, pushed.summary, previewLevel,
                       device.previewKey, now);

    lock.lock();
    cancelPush();
    // This check comes before the erase: after a provider change, the client's entry may belong to
    // a push of the new pump.
    if (push.provider != provider) return;
    const auto entry = push.pushCancel.find(pushed.clientID);
    if (entry != push.pushCancel.end()) push.pushCancel.erase(entry);
    // If the delivery was removed, settled, revised or moved to another category during the send,
    // the outcome describes an outdated state and is dropped.
    const auto current = queue.recordsLocked().find(pushed.summary.id);
    if (current == queue.recordsLocked().end() ||
        current->second->summary.notificationStatus != "pending" ||
        current->second->summary.interactionRevision != pushed.summary.interactionRevision ||
        current->second->summary.category != pushed.summary.category)
        return;
    // Looked up afresh, as the earlier pointer may no longer hold. An outcome for a replaced grant
    // must not clear the new one.
    NotificationDevice* stored = queue.notificationDevices.deviceLocked(pushed.clientID);
    if (!stored || !sameGrant(stored->relayGrant, device.relayGrant)) return;

    // Starts from the current record rather than the sent copy, so other changes made during the
    // send survive. Only the attachment fields are taken from the copy.
    DeliveryRecord recorded = *current->second;
    if (recorded.interaction) {
        recorded.summary.attachmentID = pushed.summary.attachmentID;
        recorded.summary.attachmentKey = pushed.summary.attachmentKey;
        recorded.summary.attachmentType = pushed.summary.attachmentType;
        recorded.summary.attachmentError = pushed.summary.attachmentError;
    }
    recorded.pushAttempts = current->second->pushAttempts + 1;
    if (outcome.retry) {
        // The first failure waits 2 seconds, the second 4, the third 8, and from the tenth on
        // 1,024. The pause counts from the start of the step, and the status stays pending so that
        // the delivery is picked again.
        recorded.pushNextUnix = now + (std::int64_t{1} << std::min<std::int64_t>(
                                           recorded.pushAttempts, longestPushPauseExponent));
        recorded.summary.suppressionReason = outcome.status;
    } else {
        recorded.summary.notificationStatus = outcome.status;
        recorded.summary.suppressionReason = outcome.reason;
    }
    if (outcome.grantRejected) {
        // Cleared in memory before the save, so even if the save fails, later steps skip this
        // client until it has an authorized grant again.
        stored->relayGrant.token.clear();
        stored->relayGrant.authorized = false;
        try {
            queue.notificationDevices.saveLocked();
        } catch (const std::exception& error) {
            pushLogger.error("a rejected grant could not be cleared on disk: {}", error.what());
        }
    }
    try {
        queue.saveLocked(recorded);
    } catch (const std::exception& error) {
        pushLogger.error("a push receipt could not be saved: {}", error.what());
        // Built from the current record, so the status stays pending and the attempt is not
        // counted; the delivery falls due again after the retry pause.
        DeliveryRecord retried = *current->second;
        retried.pushNextUnix = now + pushReceiptRetrySeconds;
        retried.summary.suppressionReason = "receipt_persistence_unavailable";
        // In memory only: the table takes the record without a write.
        queue.keepInMemoryLocked(retried);
    }
}

}  // namespace corvane::transport
