// Activity interests, activity updates and the widget step of a push tick.
#include "corvane/transport/delivery_activity.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "corvane/transport/delivery_pump.hpp"
#include "corvane/transport/delivery_queue.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

constexpr std::array<std::string_view, 5> activityStates{"working", "attention", "finished",
                                                         "failed", "exited"};

// Whole seconds from the server's clock, the unit in which interests and relay grants store their
// expiry.
std::int64_t activityNowUnix(const Server& server) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               server.clock().wallNow().time_since_epoch())
        .count();
}

// The NUL between the parts keeps different pairs apart: "ab" with "c" and "a" with "bc" would
// otherwise both give "abc".
std::string interestKey(std::string_view clientID, std::string_view sessionID) {
    std::string key(clientID);
    key += '\0';
    key += sessionID;
    return key;
}

// Changes ASCII letters only, whatever the locale. Session IDs pass through here before they
// become part of a key, so spellings that differ in case reach the same interest.
std::string lowerCased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// An authorized grant with a token that has not expired.
bool usableGrant(const NotificationRelayGrant& grant, std::int64_t nowUnix) {
    return grant.authorized && !grant.token.empty() && nowUnix < grant.expiresUnix;
}

// The relay's {"status": text} of a 200 answer of at most 4096 bytes; empty otherwise.
std::string relayStatus(const https::HttpsAnswer& answer) {
    if (answer.kind != https::HttpsAnswer::Kind::answered || answer.status != 200 ||
        answer.body.size() > maximumRelayAnswerBytes)
        return {};
    const std::optional<ActivityResult> decoded =
        json::tryDecode<ActivityResult>(asText(answer.body));
    // A body that does not decode gives the same empty text as a refused request, so callers need
    // one test for both.
    return decoded ? decoded->status : std::string();
}

// One open interaction as the widget sees it. The list of these is both sent to the relay and
// digested to detect a change.
struct WidgetQuestion {
    std::string id;
    std::uint64_t revision = 0;
    std::int64_t expiresUnix = 0;

    static constexpr auto jsonFields() {
        using S = WidgetQuestion;
        return std::tuple{json::field("id", &S::id), json::field("revision", &S::revision),
                          json::field("expiresUnix", &S::expiresUnix)};
    }
};

struct WidgetBody {
    // Text made from the wall clock in nanoseconds when the body is built. It is not the delivery
    // queue's revision.
    std::string revision;
    std::vector<WidgetQuestion> pending;

    static constexpr auto jsonFields() {
        using S = WidgetBody;
        return std::tuple{json::field("revision", &S::revision),
                          json::field("pending", &S::pending)};
    }
};

struct ActivityBody {
    std::string sessionID;
    std::string state;
    std::int64_t sinceUnix = 0;

    static constexpr auto jsonFields() {
        using S = ActivityBody;
        return std::tuple{json::field("sessionID", &S::sessionID), json::field("state", &S::state),
                          json::field("sinceUnix", &S::sinceUnix)};
    }
};

ContentResult activityStatus(std::string status) {
    ContentResult result;
    result.activity = ActivityResult{std::move(status)};
    return result;
}

}  // namespace

bool validActivityState(std::string_view state) {
    return std::find(activityStates.begin(), activityStates.end(), state) != activityStates.end();
}

// One pass removes the expired interests of every client and collects this client's other live
// ones. Erasing a map entry leaves iterators to the other entries valid, so those kept in live can
// still be used below.
void ActivityInterests::noteLocked(const std::string& clientID, const std::string& sessionID,
                                   std::int64_t nowUnix) {
    const std::string key = interestKey(clientID, sessionID);
    std::vector<std::map<std::string, Interest, std::less<>>::iterator> live;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (nowUnix >= entry->second.expiresUnix) {
            entry = entries_.erase(entry);
            continue;
        }
        // A renewal replaces its own entry, so it never pushes another one out.
        if (entry->second.client == clientID && entry->first != key) live.push_back(entry);
        ++entry;
    }
    // Makes room before the insertion: with the maximum already held by other sessions, the one
    // that expires first goes, and the new entry brings the count back to the maximum.
    while (live.size() >= maximumActivityInterests) {
        auto oldest = std::min_element(live.begin(), live.end(), [](auto a, auto b) {
            return a->second.expiresUnix < b->second.expiresUnix;
        });
        entries_.erase(*oldest);
        live.erase(oldest);
    }
    entries_[key] = Interest{clientID, nowUnix + activityInterestSeconds};
}

bool ActivityInterests::interestedLocked(std::string_view clientID, std::string_view sessionID,
                                         std::int64_t nowUnix) {
    auto entry = entries_.find(interestKey(clientID, sessionID));
    if (entry == entries_.end()) return false;
    // An interest ends at the very second of its expiry. An expired one is erased on lookup, so
    // this query can change the map.
    if (nowUnix < entry->second.expiresUnix) return true;
    entries_.erase(entry);
    return false;
}

void ActivityInterests::forgetLocked(std::string_view clientID, std::string_view sessionID) {
    auto entry = entries_.find(interestKey(clientID, sessionID));
    if (entry != entries_.end()) entries_.erase(entry);
}

void ActivityInterests::forgetClientLocked(std::string_view clientID) {
    // Matches the stored client rather than a key prefix, and so has to visit all entries.
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.client == clientID; });
}

void noteActivityInterest(Server& server, const std::string& clientID, std::string_view sessionID) {
    const std::string session = lowerCased(sessionID);
    // An invalid session ID is ignored without an error, before the lock is taken.
    if (!validNotificationSessionID(session)) return;
    std::lock_guard lock(server.deliveryMutex());
    server.deliveriesLocked().activityInterests.noteLocked(clientID, session,
                                                           activityNowUnix(server));
}

// The caller holds the delivery mutex, as pushActivityUpdate does. Lowering an already lowered ID
// again changes nothing.
bool activityInterestedLocked(Server& server, std::string_view clientID,
                              std::string_view sessionID) {
    return server.deliveriesLocked().activityInterests.interestedLocked(
        clientID, lowerCased(sessionID), activityNowUnix(server));
}

void forgetActivityInterest(Server& server, std::string_view clientID, std::string_view sessionID) {
    std::lock_guard lock(server.deliveryMutex());
    server.deliveriesLocked().activityInterests.forgetLocked(clientID, lowerCased(sessionID));
}

// Works in three steps: checks interest and copies the grant under the delivery mutex, posts to
// the relay without it, then forgets the interest if the answer ends it. Invalid input throws,
// while each refusal handled here comes back as a status text.
ContentResult pushActivityUpdate(Server& server, const Context& ctx, const std::string& clientID,
                                 const ContentCommand& command) {
    const std::string session = lowerCased(command.sessionID);
    if (!validNotificationSessionID(session) || !validActivityState(command.state))
        throw Error(std::string(errActivityUpdateInvalid));

    std::shared_ptr<const NotificationProvider> provider;
    NotificationRelayGrant grant;
    {
        // The lock ends with this block, so a slow relay does not hold up other deliveries. The
        // shared pointer and the copied grant stay usable after it is released.
        std::lock_guard lock(server.deliveryMutex());
        if (!activityInterestedLocked(server, clientID, session))
            return activityStatus("no_interest");
        DeliveryQueue& queue = server.deliveriesLocked();
        provider = server.notificationPushLocked().provider;
        try {
            queue.notificationDevices.loadLocked();
            if (const NotificationDevice* device = queue.notificationDevices.deviceLocked(clientID))
                grant = copyRelayGrant(device->relayGrant);
        } catch (const std::exception&) {
            // An unreadable device store counts as no record.
        }
    }
    const std::int64_t now = activityNowUnix(server);
    if (!provider || !usableGrant(grant, now)) return activityStatus("push_unavailable");
    const std::optional<std::string> address = provider->relayAddress(grant.environment);
    if (!address) return activityStatus("environment_disabled");

    // A start time of zero in the command means the state began now.
    const std::string body = json::encode(
        ActivityBody{session, command.state, command.sinceUnix != 0 ? command.sinceUnix : now});
    const https::HttpsAnswer answer = provider->post(
        ctx, *address, activityRoute, grant.token.view(), "application/json", asBytes(body));

    // The address was checked when the provider was made, so every request can be built and
    // "invalid_configuration" does not arise here.
    if (answer.kind == https::HttpsAnswer::Kind::none) return activityStatus("network_unavailable");
    // Size is checked before the status code, so an oversized 410 answer is reported as invalid
    // and leaves the interest in place.
    if (answer.kind == https::HttpsAnswer::Kind::unreadable ||
        answer.body.size() > maximumRelayAnswerBytes)
        return activityStatus("invalid_relay_response");
    if (answer.status == 410) {
        forgetActivityInterest(server, clientID, session);
        return activityStatus("no_activity");
    }
    std::string status = relayStatus(answer);
    if (status.empty()) return activityStatus("relay_rejected");
    // An exited session has no further updates to send, so its interest goes once the relay has
    // answered with a status. After a rejection it stays.
    if (status == "no_activity" || command.state == "exited")
        forgetActivityInterest(server, clientID, session);
    return activityStatus(std::move(status));
}

// Handles at most one phone per call. Under the lock it picks the first device whose widget
// content needs sending, posts without the lock, then locks again to store the outcome. Phones
// left over wait for a later call.
void processWidgetPush(Server& server, const Context& ctx,
                       const std::shared_ptr<const NotificationProvider>& provider) {
    std::string clientID;
    NotificationRelayGrant grant;
    std::string fingerprint;
    bool allowed = false;
    std::uint64_t revision = 0;
    std::string body;
    {
        std::lock_guard lock(server.deliveryMutex());
        DeliveryQueue& queue = server.deliveriesLocked();
        // Compares provider identity, so a tick that still holds a replaced provider stops here.
        if (!provider || server.notificationPushLocked().provider != provider ||
            !provider->config().enabledSandbox)
            return;
        try {
            queue.loadLocked();
            queue.notificationDevices.loadLocked();
        } catch (const std::exception&) {
            return;
        }
        // Read before the post and stored after it. If the queue's revision moves on in between,
        // the stored value no longer matches and the phone is examined again.
        revision = queue.revisionLocked();
        const std::int64_t nowUnix = activityNowUnix(server);
        const MonotonicTime now = server.clock().monotonicNow();
        std::vector<WidgetQuestion> chosen;
        for (const auto& [id, device] : queue.notificationDevices.devicesLocked()) {
            const NotificationRelayGrant& phoneGrant = device.relayGrant;
            if (!queue.pairedClientLocked(id) || !usableGrant(phoneGrant, nowUnix) ||
                phoneGrant.environment != "sandbox")
                continue;
            // A phone that is not allowed keeps an empty question list instead of being skipped.
            // That list is still sent if its digest differs from the last one stored.
            const bool phoneAllowed =
                device.policy.enabled && device.policy.effectivePreviewLevel() != "connection";
            auto state = provider->widgetPush.find(id);
            // State recorded for another grant does not count: a phone with a new grant is sent
            // its list at once, even during a retry delay.
            const bool forGrant = state != provider->widgetPush.end() &&
                                  sameRelayGrant(state->second.grant, phoneGrant);
            if (forGrant) {
                // Nothing that decides the list has changed since the last check, so the records
                // need not be scanned.
                if (revision == state->second.checkedRevision &&
                    phoneAllowed == state->second.allowed)
                    continue;
                if (state->second.retryAfter && now < *state->second.retryAfter) continue;
            }
            std::vector<WidgetQuestion> pending;
            if (phoneAllowed)
                for (const auto& [deliveryID, record] : queue.recordsLocked())
                    if (record->clientID == id && record->interaction &&
                        record->interaction->state == interactionOpen)
                        pending.push_back({deliveryID, record->interaction->revision,
                                           record->summary.expiresUnix});
            // Sorting by ID makes the digest independent of the order in which the records are
            // stored.
            std::sort(pending.begin(), pending.end(),
                      [](const auto& a, const auto& b) { return a.id < b.id; });
            std::string digest = interactionDigest(pending);
            if (!forGrant || digest != state->second.fingerprint) {
                clientID = id;
                grant = copyRelayGrant(phoneGrant);
                fingerprint = std::move(digest);
                allowed = phoneAllowed;
                chosen = std::move(pending);
                break;
            }
            // The content is what the relay already has. Noting the revision lets the next call
            // skip this phone early.
            WidgetPushState& stored = state->second;
            stored.checkedRevision = revision;
            stored.allowed = phoneAllowed;
        }
        // An empty client ID means the loop found no phone to update.
        if (clientID.empty()) return;
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     server.clock().wallNow().time_since_epoch())
                                     .count();
        body = json::encode(WidgetBody{std::to_string(nanoseconds), std::move(chosen)});
    }

    const https::HttpsAnswer answer =
        provider->post(ctx, provider->config().sandboxRelayURL, widgetRoute, grant.token.view(),
                       "application/json", asBytes(body));
    const std::string status = relayStatus(answer);
    // A superseded push counts as delivered, so it is not repeated.
    const bool success = status == "stored" || status == "superseded";

    std::lock_guard lock(server.deliveryMutex());
    DeliveryQueue& queue = server.deliveriesLocked();
    // The provider, the device or its grant may have changed during the post. The outcome then
    // belongs to an old grant and is discarded.
    if (server.notificationPushLocked().provider != provider) return;
    const NotificationDevice* device = queue.notificationDevices.deviceLocked(clientID);
    if (!device || !sameRelayGrant(device->relayGrant, grant)) return;
    // Built from scratch, so a failure also drops the fingerprint of the last successful push and
    // keeps just the grant and the retry time.
    WidgetPushState state;
    state.grant = std::move(grant);
    if (success) {
        state.checkedRevision = revision;
        state.fingerprint = std::move(fingerprint);
        state.allowed = allowed;
    } else {
        // Uses the monotonic clock, so setting the wall clock neither shortens nor extends the
        // delay.
        state.retryAfter = server.clock().monotonicNow() + widgetRetryDelay;
    }
    provider->widgetPush[clientID] = std::move(state);
}

}  // namespace corvane::transport
