// The host app's content commands: dispatch to the delivery queue, the interactions and the
// activity push, and the two the host answers itself: "list", a live round trip to the phone,
// and "cancel" / "history" on the delivery history.
#include "corvane/transport/content_commands.hpp"

#include <algorithm>
#include <mutex>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/transport/content_bundles.hpp"
#include "corvane/transport/delivery_activity.hpp"
#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/delivery_queue.hpp"
#include "corvane/transport/delivery_relay.hpp"
#include "corvane/transport/delivery_sync.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

// Everything under this prefix goes to waitInteraction, so an action spelled with it never reaches
// the "unknown action" throw in runContent.
constexpr std::string_view interactionPrefix = "interaction-";

// Builds a refusal as a value: the result holds an interaction with nothing but its error record.
// Because it is returned and not thrown, runContentCommandJSON treats it like any other result and
// still calls steps.ran for it.
ContentResult interactionRefusal(std::string code, std::string pointer, std::string message) {
    ContentResult result;
    result.interaction.emplace();
    result.interaction->error =
        InteractionErrorRecord{std::move(code), std::move(pointer), std::move(message)};
    return result;
}

// Whether cancelling the delivery also closes its interaction: it is open, or a task watches.
bool interactionRunning(const DeliveryRecord& record) {
    // A record without an interaction gives false here, and runHistoryCommand relies on that when
    // it dereferences the interaction after this test.
    return record.interaction &&
           (record.interaction->state == "open" || record.interaction->taskState == "watching");
}

}  // namespace

// Picks the handler by action name and returns its result; an action that matches no branch
// throws. `action` refers into `command`, so it must not be read once the command has been moved
// into queueDelivery.
ContentResult Server::runContent(const Context& ctx, const std::string& clientID,
                                 ContentCommand command) {
    const std::string& action = command.action;
    if (action.starts_with(interactionPrefix)) {
        // An image is taken only by "interaction-present" with a document. A present without a
        // document, or any other interaction action, is refused when it carries an image instead
        // of having the image dropped silently.
        if (action == "interaction-present" && command.document)
            attachNotificationImage(*this, ctx, clientID, command);
        else if (!command.image.empty())
            return interactionRefusal("invalid_request", "/imagePath",
                                      std::string(errImageNeedsInteraction));
        return waitInteraction(*this, ctx, clientID, command);
    }
    if (action == "send" || action == "show" || action == "link")
        return queueDelivery(*this, clientID, std::move(command));
    if (action == "open" || action == "delete") {
        // These two name their target by id, so a malformed id is thrown out before anything is
        // queued.
        if (!validContentID(command.id)) throw Error(std::string(errInvalidContentID));
        return queueDelivery(*this, clientID, std::move(command));
    }
    if (action == "message") {
        // Overwrites whatever category the caller sent, and does so before the image step and the
        // queue see the command.
        command.category = "custom_message";
        attachNotificationImage(*this, ctx, clientID, command);
        return queueDelivery(*this, clientID, std::move(command));
    }
    if (action == "list") return listPhoneContent(ctx, clientID, command);
    if (action == "cancel" || action == "history") return runHistoryCommand(clientID, command);
    if (action == "activity-update") return pushActivityUpdate(*this, ctx, clientID, command);
    throw Error(std::string(errUnknownContentAction));
}

// Works in three phases: under the delivery mutex it checks that the phone can answer and installs
// a live job, then it waits with no lock held, then it locks again to remove the job. The wait
// must stay unlocked, because the phone's poll needs the same mutex to fetch the job and to
// deliver its answer through completeContentLocked.
ContentResult Server::listPhoneContent(const Context& ctx, const std::string& clientID,
                                       const ContentCommand& command) {
    std::shared_ptr<ContentJob> job;
    {
        std::lock_guard deliveryLock(deliveryMutex_);
        DeliveryQueue& queue = *deliveries_;
        const MonotonicTime now = clock_.monotonicNow();
        bool reachable = false;
        {
            // mutex_ is taken inside deliveryMutex_. Code that needs both has to keep this order,
            // or two threads could each wait for the other.
            std::lock_guard lock(mutex_);
            const auto seen = queue.contentSeen.find(clientID);
            // nextContentLocked refreshes contentSeen only around its wait, so a phone parked in a
            // long poll may look stale there; its entry in contentPolling covers that time.
            const bool polling =
                (seen != queue.contentSeen.end() && now - seen->second < contentPollRecency) ||
                queue.contentPolling.contains(clientID);
            const auto active = activeByClientID_.find(clientID);
            const bool connected = active != activeByClientID_.end() && !active->second.empty();
            const auto& clients = keeper_->record().clients;
            const bool paired =
                std::any_of(clients.begin(), clients.end(),
                            [&](const AuthorizedClient& client) { return client.id == clientID; });
            reachable = terminalsAvailable_ && polling && connected && paired;
        }
        if (!reachable) throw Error(std::string(errPhoneUnreachable));
        // A client has one live job at a time; a second "list" fails at once and does not wait its
        // turn.
        if (queue.contentJobLocked(clientID))
            throw Error(std::string(errContentOperationInProgress));
        job = std::make_shared<ContentJob>();
        // completeContentLocked compares this id with the one in the phone's answer, so an answer
        // meant for an earlier job is not taken for this one.
        job->delivery.requestID = contentID();
        job->delivery.action = "list";
        job->delivery.id = command.id;
        queue.setContentJobLocked(clientID, job);
        // Wakes polls parked in nextContentLocked. It has to follow setContentJobLocked, so that a
        // woken poll finds the job when it looks again.
        queue.contentWake.fireLocked();
    }

    // Index 0 is the phone's answer and index 1 the end of the host's waits; the end of the
    // caller's own context shows up as first.error instead.
    ReceiveCase answered(*job->result);
    DoneCase ending(waitsContext());
    const FirstOfResult first = firstOf(ctx, answered, ending);
    {
        // Removes the job before the outcome is examined. The throws below would otherwise leave
        // it in place, and the client's next "list" would be refused as already in progress.
        std::lock_guard deliveryLock(deliveryMutex_);
        deliveries_->endContentJobLocked(clientID, job.get());
    }
    if (first.error == ContextError::none && first.index == 1)
        throw Error(std::string(errHostStopping));
    if (first.error != ContextError::none || !answered.value)
        throw Error(std::string(errContentOperationTimedOut));
    if (!answered.value->error.empty()) throw Error(answered.value->error);
    return std::move(*answered.value);
}

// Holds the delivery mutex throughout, so the lookup, the change and the returned history belong
// together. Both actions answer with the history, but only "cancel" treats an unknown id as an
// error.
ContentResult Server::runHistoryCommand(const std::string& clientID,
                                        const ContentCommand& command) {
    std::lock_guard deliveryLock(deliveryMutex_);
    DeliveryQueue& queue = *deliveries_;
    if (!queue.pairedClientLocked(clientID)) throw Error(std::string(errIPhoneNotPaired));
    queue.loadLocked();
    queue.expireLocked();
    // Looks the id up afresh on each call and treats another client's delivery as absent. Records
    // are shared as const, so a change is made on a copy and saved, and a pointer fetched earlier
    // must not be trusted to show it.
    auto clientRecord = [&]() -> std::shared_ptr<const DeliveryRecord> {
        const auto& records = queue.recordsLocked();
        const auto found = records.find(command.id);
        if (found == records.end() || found->second->clientID != clientID) return nullptr;
        return found->second;
    };

    if (command.action == "cancel") {
        std::shared_ptr<const DeliveryRecord> record = clientRecord();
        if (!record) throw Error(std::string(errDeliveryNotFound));
        if (interactionRunning(*record)) {
            // An ifRevision of 0 skips the check. With ifRevision 3 against a stored revision 4,
            // the cancel is refused and nothing changes.
            if (command.ifRevision != 0 && command.ifRevision != record->interaction->revision)
                return interactionRefusal("revision_conflict", "",
                                          std::string(errInteractionChangedBeforeCancellation));
            DeliveryRecord closed = *record;
            InteractionRecord& interaction = *closed.interaction;
            interaction.state = "closed";
            if (interaction.taskState == "watching") interaction.taskState = "cancelled";
            // Raising the revision makes a caller that still holds the old number meet the
            // conflict above.
            ++interaction.revision;
            closed.summary.notificationStatus = "cancelled";
            // The host's own change may use the whole record bound.
            queue.saveInteractionLocked(std::move(closed), maximumDeliveryRecordBytes);
            // Fetched again because the old pointer predates the save; finishing from it could
            // bring the open interaction back.
            record = clientRecord();
        }
        // Cancelling a delivery that has already finished leaves its status alone and still
        // returns the history.
        if (record && !record->finished) queue.finishLocked(*record, deliveryCancelled);
    }

    ContentResult result;
    result.history = queue.historyLocked(clientID);
    if (const std::shared_ptr<const DeliveryRecord> record = clientRecord();
        record && record->interaction) {
        result.interaction.emplace();
        result.interaction->snapshot = interactionSnapshot(*record, queue.hostIDLocked());
    }
    return result;
}

// Decodes, runs and encodes one command. An InteractionError from decoding or running becomes an
// ordinary JSON result, while other exceptions pass to the caller.
std::string runContentCommandJSON(Server& server, const std::string& clientID,
                                  std::string_view text, const ContentCommandSteps& steps) {
    // An interaction refusal travels inside the result, as the interaction actions answer.
    auto refusedInteraction = [](const InteractionError& refusal) {
        ContentResult result;
        result.interaction.emplace();
        result.interaction->error = errorRecord(refusal);
        return json::encode(result);
    };
    ContentCommand command;
    try {
        command = decodeContentCommand(text);
    } catch (const InteractionError& invalid) {
        return refusedInteraction(invalid);
    }
    // Sits outside both try blocks and ahead of the time limit: whatever prepare throws reaches
    // the caller unchanged, and its time does not count against the command.
    if (steps.prepare) steps.prepare(command);
    // Bounded by the host's clock alone: the caller cannot cut a delivery short half way.
    auto [limit, cancelLimit] = withTimeout(server.context(), contentCommandLimit);
    ContentResult result;
    try {
        // Passes a copy, so steps.ran later sees the command as prepare left it, without changes
        // made inside runContent.
        result = server.runContent(limit, clientID, command);
        cancelLimit();
    } catch (const InteractionError& refusal) {
        cancelLimit();
        return refusedInteraction(refusal);
    } catch (...) {
        cancelLimit();
        throw;
    }
    // Also runs for a refusal that was returned inside the result, but not for one that was
    // thrown.
    if (steps.ran) steps.ran(command, result);
    return json::encode(result);
}

}  // namespace corvane::transport
