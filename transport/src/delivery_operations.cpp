// The agent's interaction operations, their response waits, the phone's answers, and the
// notification queries of the host app.
#include "corvane/transport/delivery_operations.hpp"

#include "corvane/transport/delivery_pump.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/channel.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/delivery_pump.hpp"
#include "corvane/transport/delivery_queue.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

constexpr std::size_t maximumThreadIDBytes = 256;
constexpr std::size_t maximumReceiptTextBytes = 8192;
// Counts the encoded JSON of a pending page's items. A first item that is larger by itself is
// still sent, so paging can move past it.
constexpr std::size_t maximumPendingPageBytes = 524288;

InteractionError storageUnavailable() {
    return InteractionError("storage_unavailable", "",
                            "The interaction could not be durably saved or loaded");
}

InteractionError unpairedDevice() {
    return InteractionError("unpaired", "", "The device is no longer paired");
}

// Reads the host ID through the queue, so the caller must hold the delivery mutex, as with the
// other helpers that use deliveriesLocked.
std::string pinOf(Server& server) {
    return server.deliveriesLocked().hostIDLocked();
}

bool pairedPhone(Server& server, std::string_view clientID) {
    return server.deliveriesLocked().pairedClientLocked(clientID);
}

std::int64_t nowUnixSeconds(const Server& server) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               server.clock().wallNow().time_since_epoch())
        .count();
}

std::int64_t nowUnixMilliseconds(const Server& server) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               server.clock().wallNow().time_since_epoch())
        .count();
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A UUID in its 36-character text form.
bool uuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Dashes at 8, 13, 18 and 23 give groups of 8, 4, 4, 4 and 12 digits. Hex digits of either
        // case pass, and the version and variant digits are not examined.
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        if (dash ? text[index] != '-' : !isHexDigit(text[index])) return false;
    }
    return true;
}

// The digest serves to recognise a repeated submission inside the host, so it is cleared from the
// responses handed out.
std::vector<InteractionResponse> withoutDigests(std::vector<InteractionResponse> responses) {
    for (InteractionResponse& response : responses)
        response.requestDigest.clear();
    return responses;
}

// The phone's record of the interaction, after loading and expiring the queue.
DeliveryRecord interactionRecordLocked(Server& server, std::string_view clientID,
                                       std::string_view id) {
    // Checked before the queue is loaded, so an unpaired device gets the unpaired error rather
    // than a storage error or an unknown ID.
    if (!pairedPhone(server, clientID)) throw unpairedDevice();
    DeliveryQueue& queue = server.deliveriesLocked();
    queue.loadLocked();
    queue.expireLocked();
    const auto& records = queue.recordsLocked();
    auto found = records.find(id);
    // A record that belongs to another client, or that holds no interaction, is refused exactly
    // like an ID that does not exist.
    if (found == records.end() || found->second->clientID != clientID ||
        !found->second->interaction)
        throw InteractionError("unknown_interaction", "/id",
                               "No interaction matches this device and ID");
    // The caller gets a copy. Changes to it reach the queue when it is passed to
    // saveInteractionLocked.
    return *found->second;
}

// The terminal session an interaction's answers are typed into; empty when it asked for none.
std::string terminalReplySession(const DeliveryRecord& record) {
    // A reply mode other than terminal gives an empty session too, and callers take that as a sign
    // to leave the terminal hooks alone.
    const std::optional<InteractionReplyTo>& replyTo = record.interaction->replyTo;
    if (!replyTo || replyTo->mode != "terminal") return {};
    return record.summary.sessionID;
}

// Final statuses end a response's life: terminalAnswers stops offering it, and a later receipt
// cannot change its outcome.
bool finalResponseStatus(std::string_view status) {
    return status == "completed" || status == "rejected";
}

// Checks the parts of a new interaction that lie outside its document. A terminal reply needs both
// a session and a valid conversation ID, since terminalAnswers hands out both with each answer.
void validateAgentContext(const ContentCommand& command) {
    if (command.replyTo) {
        if (command.replyTo->mode != "result" && command.replyTo->mode != "terminal")
            throw InteractionError("invalid_document", "/replyTo/mode", "Use result or terminal");
        if (command.replyTo->mode == "terminal" &&
            (command.sessionID.empty() || !interactionIDValid(command.replyTo->conversationID)))
            throw InteractionError("invalid_document", "/replyTo",
                                   "Terminal replies need a bound session and conversation");
    }
    if (!command.taskState.empty() && command.taskState != taskWatching)
        throw InteractionError("invalid_document", "/taskState",
                               "A new task starts in watching state");
    // A watched task reports progress and cannot ask for input in the same document, so a submit
    // action is refused here.
    if (command.taskState == taskWatching && command.document &&
        command.document->hasSubmitAction())
        throw InteractionError("invalid_document", "/document/actions",
                               "A task tracks an outcome; present a separate question for input");
}

// Checks an agent's new interaction, derives the ordinary delivery fields from its document and
// hands it to queueDelivery. Each check throws before anything is queued.
ContentResult presentInteraction(Server& server, const std::string& clientID,
                                 ContentCommand command) {
    validateAgentContext(command);
    if (!command.document)
        throw InteractionError("invalid_document", "/document", "A document is required");
    // Validation comes before the title and lifetime are taken from the document further down.
    command.document->validate();
    if (!interactionIDValid(command.eventID))
        throw InteractionError("invalid_document", "/eventID", "A stable event ID is required");
    if (!command.sessionID.empty() && !uuidText(command.sessionID))
        throw InteractionError("invalid_document", "/sessionID", "Invalid session ID");
    if (command.threadID.size() > maximumThreadIDBytes)
        throw InteractionError("invalid_document", "/threadID", "Thread ID is too long");
    if (command.source.empty()) command.source = "agent";
    // The document's title and lifetime replace whatever the command carried. A body is kept if
    // given and otherwise repeats the title, so the notification has text to show.
    command.title = command.document->title;
    if (command.body.empty()) command.body = command.document->title;
    command.validFor = command.document->validFor;
    command.category = "custom_message";
    command.action = "message";
    return queueDelivery(server, clientID, std::move(command));
}

// Whether the cursor text names a position; the cursor is the decimal count of responses seen.
std::optional<std::size_t> responseCursor(std::string_view text, std::size_t count) {
    // No cursor means that the agent has seen nothing, so reading starts with the first response.
    if (text.empty()) return 0;
    // With three responses, "2" gives the last one and "3" gives an empty tail, which is what a
    // wait starts from. "4", "2x", "-1" and a number too large for 32 bits are all refused.
    std::uint32_t value = 0;
    auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (fault != std::errc() || end != text.data() + text.size() || value > count)
        return std::nullopt;
    return value;
}

// The position a pending page starts after.
struct PendingCursor {
    // Creation time alone is not unique, so the ID settles the order between records of the same
    // millisecond.
    std::int64_t created = 0;
    std::string id;

    static constexpr auto jsonFields() {
        using S = PendingCursor;
        return std::tuple{json::field("Created", &S::created, json::defaulted),
                          json::field("ID", &S::id, json::defaulted)};
    }
};

// Builds one page of the client's interactions that still need attention, oldest first. Records
// are filtered, sorted, and then added until the byte limit is reached, and the cursor carries the
// position on to the next call.
ContentResult pendingInteractionsLocked(Server& server, const std::string& clientID,
                                        const ContentCommand& command) {
    std::optional<PendingCursor> cursor;
    // Text that is not base64url, text that does not decode, and a cursor without an ID all get
    // the same refusal, before the queue is touched.
    if (!command.cursor.empty()) {
        std::optional<Bytes> bytes = base64UrlDecode(command.cursor);
        if (bytes) cursor = json::tryDecode<PendingCursor>(asText(*bytes));
        if (!cursor || cursor->id.empty())
            throw InteractionError("invalid_document", "/cursor",
                                   "Use the nextCursor from the previous pending page");
    }
    if (!pairedPhone(server, clientID)) throw unpairedDevice();
    DeliveryQueue& queue = server.deliveriesLocked();
    queue.loadLocked();
    queue.expireLocked();
    const std::string hostID = pinOf(server);

    // These pointers lead into the queue's own records. They hold because the mutex stays locked
    // and nothing after expireLocked changes the queue.
    std::vector<const DeliveryRecord*> candidates;
    for (const auto& [id, record] : queue.recordsLocked()) {
        const DeliverySummary& summary = record->summary;
        if (record->clientID != clientID || !record->interaction) continue;
        const InteractionRecord& interaction = *record->interaction;
        // Keeps what lies strictly after the cursor. For a cursor at 100 and "b", the record at
        // 100 and "b" is skipped, as is 99 and "z", while 100 and "c" is kept.
        if (cursor && (summary.createdUnixMilliseconds < cursor->created ||
                       (summary.createdUnixMilliseconds == cursor->created && id <= cursor->id)))
            continue;
        // An empty filter in the command matches everything, and the filters that are set must all
        // match.
        if (!command.sessionID.empty() && summary.sessionID != command.sessionID) continue;
        if (!command.threadID.empty() && interaction.threadID != command.threadID) continue;
        if (!command.state.empty() && interaction.state != command.state) continue;
        if (command.replyTo && !command.replyTo->mode.empty() &&
            (!interaction.replyTo || interaction.replyTo->mode != command.replyTo->mode))
            continue;
        candidates.push_back(record.get());
    }
    // This order must agree with the cursor comparison above, or a later page could repeat records
    // or leave some out.
    std::sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
        if (a->summary.createdUnixMilliseconds != b->summary.createdUnixMilliseconds)
            return a->summary.createdUnixMilliseconds < b->summary.createdUnixMilliseconds;
        return a->summary.id < b->summary.id;
    });

    ContentResult result;
    InteractionResult& page = result.interaction.emplace();
    std::size_t pageBytes = 0;
    const DeliveryRecord* last = nullptr;
    for (const DeliveryRecord* record : candidates) {
        const InteractionRecord& interaction = *record->interaction;
        InteractionPending item;
        // Responses with a final outcome are left out, so the agent sees the ones it has yet to
        // settle.
        for (const InteractionResponse& response : interaction.responses)
            if (response.status == "accepted" || response.status == "received")
                item.responses.push_back(response);
        item.responses = withoutDigests(std::move(item.responses));
        // An interaction with nothing left to settle, no chance of an answer and no watched task
        // is not pending. It is dropped here without using up page space.
        if (item.responses.empty() && interaction.state != interactionOpen &&
            interaction.taskState != taskWatching)
            continue;
        item.snapshot = interactionSnapshot(*record, hostID);
        const std::size_t size = json::encode(item).size();
        // With 500000 bytes on the page, an item of 30000 would make 530000, above 524288, so the
        // page ends before it. The cursor names the last record included, and the next page starts
        // with the one that did not fit. Because the page is not empty here, last has been set.
        if (!page.pending.empty() && pageBytes + size > maximumPendingPageBytes) {
            const PendingCursor next{last->summary.createdUnixMilliseconds, last->summary.id};
            page.nextCursor = base64UrlEncode(asBytes(json::encode(next)));
            break;
        }
        pageBytes += size;
        page.pending.push_back(std::move(item));
        last = record;
    }
    return result;
}

// A device that has reported no capabilities still gets a result, made of default values and the
// host's wait limit.
ContentResult capabilitiesLocked(Server& server, const std::string& clientID) {
    if (!pairedPhone(server, clientID)) throw unpairedDevice();
    NotificationDevices& devices = server.deliveriesLocked().notificationDevices;
    devices.loadLocked();
    ContentResult result;
    InteractionCapabilities capabilities;
    if (const NotificationDevice* device = devices.deviceLocked(clientID);
        device && device->interactions)
        capabilities = *device->interactions;
    // The wait is served by the host, so its own limit replaces whatever the device's record says.
    capabilities.maxWaitMilliseconds = maximumInteractionWaitMilliseconds;
    result.interaction.emplace().capabilities = std::move(capabilities);
    return result;
}

// Applies one agent update to a copy of the record and saves it once at the end. A refusal on the
// way throws before the save, so a partly applied update is not stored. The caller must hold the
// delivery mutex.
ContentResult updateInteractionLocked(Server& server, const ContentCommand& command,
                                      DeliveryRecord current) {
    const std::string hostID = pinOf(server);
    if (!interactionIDValid(command.operationID))
        throw InteractionError("invalid_update", "/operationID",
                               "An update operation ID is required");
    const std::string digest = interactionDigest(command);
    const InteractionRecord& stored = *current.interaction;
    // Repeats are recognised before the revision check. An update sent with ifRevision 3 raises
    // the revision to 4, and its retry still says 3, which would otherwise be a conflict. The
    // retry gets the interaction as it is now, which may include later changes.
    if (auto update = stored.updates.find(command.operationID); update != stored.updates.end()) {
        if (update->second.digest != digest)
            throw InteractionError("idempotency_conflict", "/operationID",
                                   "This operation ID already names a different update");
        ContentResult replay;
        replay.delivery = current.summary;
        replay.interaction.emplace().snapshot = interactionSnapshot(current, hostID);
        return replay;
    }
    // The agent must have seen the latest revision, so two updates based on the same one cannot
    // both apply.
    if (command.ifRevision != stored.revision)
        throw InteractionError("revision_conflict", "/ifRevision",
                               "The interaction has changed; read it before updating");
    if (!command.document && command.state.empty() && !command.responseReceipt &&
        command.taskState.empty())
        throw InteractionError("invalid_update", "", "The update is empty");

    DeliveryRecord record = current;  // the interaction is copied whole with it
    InteractionRecord& interaction = *record.interaction;
    if (!command.taskState.empty()) {
        const std::string& next = command.taskState;
        // A task moves on only from watching and needs a new document each time. Repeating
        // watching reports progress, while completed, failed and cancelled end the task, after
        // which this check refuses further task updates.
        if (interaction.taskState != taskWatching || !command.document ||
            (next != "watching" && next != "completed" && next != "failed" && next != "cancelled"))
            throw InteractionError("invalid_task", "/taskState",
                                   "Update an active task with its new document and outcome");
        interaction.taskState = next;
    }
    // Worked out before the state changes below, because both the expiry and the document rule
    // depend on the state the interaction had.
    const bool reopening = command.state == interactionOpen && interaction.state != interactionOpen;
    if (command.document) {
        command.document->validate();
        // An update with an unchanged lifetime keeps the old deadline, so frequent edits do not
        // extend it. A different lifetime or a reopening counts afresh from now.
        if (command.document->validFor != interaction.document.validFor || reopening) {
            // No 30-day cap here: an agent may keep a task it updates open longer.
            const std::int64_t expires =
                deliveryExpiry(command.document->validFor, nowUnixSeconds(server));
            // The deadline is kept in both the summary and the delivery, and the two must stay
            // equal.
            record.summary.expiresUnix = expires;
            record.delivery.expiresUnix = expires;
        }
        interaction.document = *command.document;
        record.summary.title = command.document->title;
    }
    if (!command.state.empty()) {
        if (command.state != interactionOpen && command.state != interactionClosed)
            throw InteractionError("invalid_update", "/state", "State must be open or closed");
        // An answered or closed interaction cannot be opened again with its old document, which
        // has already run its course.
        if (reopening && !command.document)
            throw InteractionError("invalid_update", "/document",
                                   "Reopening requires a new document");
        interaction.state = command.state;
    }
    // Without a submit action there is nothing the phone could answer, so this closes the
    // interaction even if the command asked for open. It has to follow the state change above to
    // have the last word.
    if (!interaction.document.hasSubmitAction()) interaction.state = std::string(interactionClosed);
    if (const auto& receipt = command.responseReceipt) {
        if ((receipt->outcome != "received" && receipt->outcome != "completed" &&
             receipt->outcome != "rejected") ||
            receipt->text.size() > maximumReceiptTextBytes)
            throw InteractionError("invalid_update", "/responseReceipt",
                                   "Invalid response outcome");
        bool matched = false;
        for (InteractionResponse& response : interaction.responses) {
            if (response.responseID != receipt->responseID) continue;
            matched = true;
            // Repeating the same final outcome is accepted and may replace its text. Going from
            // completed to rejected, or back to received, is refused.
            if ((response.status == "completed" || response.status == "rejected") &&
                response.status != receipt->outcome)
                throw InteractionError("receipt_conflict", "/responseReceipt",
                                       "A final response outcome cannot be changed");
            response.status = receipt->outcome;
            response.outcomeText = receipt->text;
        }
        // Throwing here also discards the document and state changes already made to the copy.
        if (!matched)
            throw InteractionError("unknown_response", "/responseReceipt/responseID",
                                   "No accepted response matches this ID");
    }
    // Each applied update counts, even one with just a receipt. An answer given to an earlier
    // revision is then refused by exchangeInteractionLocked.
    interaction.revision += 1;
    // Notifies again for a new document when the interaction is open, a task moved, or the agent
    // named a level or body. A receipt alone, or a document that quietly replaces a closed one,
    // leaves the push state as it was.
    if (command.document && (interaction.state == interactionOpen || !command.taskState.empty() ||
                             !command.notificationLevel.empty() || !command.body.empty())) {
        if (!command.notificationLevel.empty() &&
            !validNotificationLevel(command.notificationLevel))
            throw InteractionError("invalid_document", "/notification/level",
                                   "Unknown notification level");
        record.summary.body = command.body.empty() ? command.document->title : command.body;
        record.summary.notificationLevel = command.notificationLevel;
        record.summary.notificationStatus = "pending";
        record.summary.suppressionReason.clear();
        // Clearing the attempts and the next time gives this revision a fresh push schedule
        // instead of the delays gathered by the previous one.
        record.pushAttempts = 0;
        record.pushNextUnix = 0;
    }
    // A preview belongs to one revision.
    record.summary.attachmentID.clear();
    record.summary.attachmentKey.clear();
    record.summary.attachmentType.clear();
    // Recorded before the save so that the operation ID is stored together with its effect. A
    // retry can then be matched against the digest.
    interaction.updates[command.operationID] = {digest, interaction.revision};

    DeliveryQueue& queue = server.deliveriesLocked();
    queue.saveInteractionLocked(record);
    // The reply is built from the record the queue now holds, not from the local copy.
    const DeliveryRecord& saved = *queue.recordsLocked().at(record.summary.id);
    const std::string session = terminalReplySession(saved);
    // The hook is told after the save has succeeded, so a failed save does not settle an answer.
    // It runs while the delivery mutex is held. A receipt of received does not trigger it, since
    // that answer is not final.
    if (const auto& receipt = command.responseReceipt;
        receipt && finalResponseStatus(receipt->outcome) && !session.empty() &&
        server.hooks().terminalAnswerSettled)
        server.hooks().terminalAnswerSettled(session, receipt->responseID);
    ContentResult result;
    result.delivery = saved.summary;
    result.interaction.emplace().snapshot = interactionSnapshot(saved, hostID);
    return result;
}

// One interaction operation; refusals are thrown.
ContentResult runInteraction(Server& server, const std::string& clientID,
                             const ContentCommand& command) {
    // This branch comes before the lock is taken, so queueDelivery is called without the delivery
    // mutex held by this function.
    if (command.action == "interaction-present")
        return presentInteraction(server, clientID, command);
    std::lock_guard lock(server.deliveryMutex());
    if (command.action == "interaction-pending")
        return pendingInteractionsLocked(server, clientID, command);
    if (command.action == "interaction-capabilities") return capabilitiesLocked(server, clientID);
    const bool known = command.action == "interaction-get" ||
                       command.action == "interaction-responses" ||
                       command.action == "interaction-update";
    // Refused before the lookup, so a mistyped operation is not reported as an unknown
    // interaction.
    if (!known) throw InteractionError("invalid_operation", "", "Unknown interaction operation");
    DeliveryRecord record = interactionRecordLocked(server, clientID, command.id);
    ContentResult result;
    if (command.action == "interaction-get") {
        result.delivery = record.summary;
        result.interaction.emplace().snapshot = interactionSnapshot(record, pinOf(server));
        return result;
    }
    if (command.action == "interaction-responses") {
        const auto& responses = record.interaction->responses;
        std::optional<std::size_t> from = responseCursor(command.cursor, responses.size());
        if (!from) throw InteractionError("invalid_cursor", "/cursor", "Unknown response cursor");
        InteractionResult& interaction = result.interaction.emplace();
        interaction.responses = withoutDigests(std::vector<InteractionResponse>(
            responses.begin() + static_cast<long>(*from), responses.end()));
        // The cursor is the total count, not the number returned. With five responses and a cursor
        // of "3", the last two come back with "5", and asking again with "5" gives an empty list
        // until another answer arrives.
        interaction.nextCursor = std::to_string(responses.size());
        return result;
    }
    return updateInteractionLocked(server, command, std::move(record));
}

// Tells the host that an answer waits to be typed into the interaction's terminal, if it asked
// for that.
void noteTerminalAnswer(Server& server, const DeliveryRecord& record) {
    // Called after the answer has been saved, and again when the phone repeats it, so the host can
    // be told of the same session more than once.
    const std::string session = terminalReplySession(record);
    if (!session.empty() && server.hooks().terminalAnswerStored)
        server.hooks().terminalAnswerStored(session);
}

// The operation's refusal as the result's interaction error.
ContentResult refusal(const InteractionError& error) {
    ContentResult result;
    result.interaction.emplace().error = errorRecord(error);
    return result;
}

// Runs the operation, turning every refusal and failure into the result's interaction error.
std::pair<ContentResult, bool> runCatching(Server& server, const std::string& clientID,
                                           const ContentCommand& command) {
    // The flag tells waitInteraction to stop at a refusal instead of waiting on. Other standard
    // exceptions are reported as storage_unavailable, and their own text does not reach the agent.
    try {
        return {runInteraction(server, clientID, command), true};
    } catch (const InteractionError& error) {
        return {refusal(error), false};
    } catch (const std::exception&) {
        return {refusal(storageUnavailable()), false};
    }
}

}  // namespace

// The record must hold an interaction, as it is read without a check. Responses are not part of
// the snapshot and are returned separately where they are wanted.
InteractionSnapshot interactionSnapshot(const DeliveryRecord& record, std::string_view hostID) {
    const InteractionRecord& interaction = *record.interaction;
    InteractionSnapshot snapshot;
    snapshot.image = interaction.image;
    snapshot.replyTo = interaction.replyTo;
    snapshot.taskState = interaction.taskState;
    snapshot.id = record.summary.id;
    snapshot.hostID = std::string(hostID);
    snapshot.deviceID = record.clientID;
    snapshot.revision = interaction.revision;
    snapshot.state = interaction.state;
    snapshot.expiresUnix = record.summary.expiresUnix;
    snapshot.threadID = interaction.threadID;
    snapshot.document = interaction.document;
    snapshot.createdUnixMilliseconds = record.summary.createdUnixMilliseconds;
    snapshot.source = record.summary.source;
    snapshot.sessionID = record.summary.sessionID;
    snapshot.projectID = record.summary.projectID;
    return snapshot;
}

// Collects the unsettled answers for one terminal session, in the order they were accepted. The
// answers are copied out under the mutex, and sorting runs after it has been released.
std::vector<TerminalAnswer> terminalAnswers(Server& server, std::string_view sessionID) {
    struct Waiting {
        std::int64_t accepted;
        TerminalAnswer answer;
    };
    std::vector<Waiting> waiting;
    {
        std::lock_guard lock(server.deliveryMutex());
        DeliveryQueue& queue = server.deliveriesLocked();
        queue.loadLocked();
        queue.expireLocked();
        for (const auto& [id, record] : queue.recordsLocked()) {
            if (!record->interaction || terminalReplySession(*record) != sessionID) continue;
            const InteractionRecord& interaction = *record->interaction;
            for (const InteractionResponse& response : interaction.responses) {
                // An answer marked received is still offered. It drops out once the agent's
                // receipt says completed or rejected, so callers can be given the same answer more
                // than once.
                if (finalResponseStatus(response.status)) continue;
                waiting.push_back({response.acceptedUnixMilliseconds,
                                   {record->clientID, record->summary.sessionID,
                                    interaction.replyTo->conversationID, response.responseID,
                                    interactionAnswerText(interaction.document, response.actionID,
                                                          response.values)}});
            }
        }
    }
    // A stable sort keeps answers accepted in the same millisecond in the order they were
    // collected.
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const Waiting& a, const Waiting& b) { return a.accepted < b.accepted; });
    std::vector<TerminalAnswer> answers;
    for (Waiting& entry : waiting)
        answers.push_back(std::move(entry.answer));
    return answers;
}

// Runs an interaction operation and, for responses, can hold the call until there is one to
// return. Each round takes a wake signal, reads the responses, and sleeps until a change, the
// host's stop or the timeout. It takes the delivery mutex itself for short stretches, so the
// caller must not hold it.
ContentResult waitInteraction(Server& server, const Context& ctx, const std::string& clientID,
                              const ContentCommand& command) {
    if (command.waitMilliseconds < 0 ||
        command.waitMilliseconds > maximumInteractionWaitMilliseconds ||
        (command.waitMilliseconds != 0 && command.action != "interaction-responses"))
        return refusal(InteractionError("invalid_document", "/waitMilliseconds",
                                        "Response waits must be between 0 and 25000 ms"));
    if (command.waitMilliseconds == 0) return runCatching(server, clientID, command).first;

    // The timer hangs on a background context, not on ctx. Running out of time can then return an
    // ordinary empty result, while the end of ctx throws.
    auto [timer, cancelTimer] = withTimeout(Context::background(server.clock()),
                                            std::chrono::milliseconds(command.waitMilliseconds));
    for (;;) {
        DeliveryWake::Signal signal;
        {
            std::lock_guard lock(server.deliveryMutex());
            // The signal is taken before the responses are read. An answer stored between the read
            // and the sleep then still wakes this wait; taken afterwards, the signal would miss
            // it.
            signal = server.deliveriesLocked().interactionChanged.takeLocked();
        }
        auto [result, ok] = runCatching(server, clientID, command);
        // A refusal ends the wait as well, since waiting longer would not answer a bad cursor or
        // an unknown ID.
        if (!ok || !result.interaction || !result.interaction->responses.empty()) return result;
        {
            std::lock_guard lock(server.deliveryMutex());
            try {
                // The mutex was released after the read, so the record is looked up again and may
                // have gone or expired meanwhile. When the interaction is no longer open, the wait
                // ends with the result already read.
                if (interactionRecordLocked(server, clientID, command.id).interaction->state !=
                    interactionOpen)
                    return result;
            } catch (const InteractionError& error) {
                result.interaction->error = errorRecord(error);
                return result;
            } catch (const std::exception&) {
                result.interaction->error = errorRecord(storageUnavailable());
                return result;
            }
        }
        ReceiveCase changed(*signal);
        DoneCase ending(server.waitsContext());
        DoneCase expired(timer);
        // The index follows the argument order: 0 is a change, 1 the host stopping, 2 the timeout.
        // After a change the loop reads again, because the signal belongs to the whole queue and
        // may concern another interaction.
        const FirstOfResult first = firstOf(ctx, changed, ending, expired);
        // When the caller's own context has ended there is nobody to answer, so this throws
        // instead of returning a result.
        if (first.error != ContextError::none) throw ContextEndedError(first.error);
        if (first.index == 1) {
            // A host that begins to stop answers what there is, as when the wait runs out, so
            // that no agent's wait holds the stop; a host that stopped answers nothing.
            if (server.context().done()) throw ContextEndedError(ContextError::cancelled);
            return result;
        }
        if (first.index == 2) return result;
    }
}

// Serves the phone's side: without a submission it reads the interaction and, if asked, one stored
// response; with one it records the answer. Refusals and standard exceptions from the lookup and
// the save come back in reply.error. The caller must hold the delivery mutex.
InteractionResult exchangeInteractionLocked(Server& server, const std::string& clientID,
                                            const std::string& interactionID,
                                            const std::optional<InteractionSubmission>& submission,
                                            const std::string& responseID) {
    InteractionResult reply;
    const std::string hostID = pinOf(server);
    DeliveryRecord record;
    try {
        record = interactionRecordLocked(server, clientID, interactionID);
    } catch (const InteractionError& error) {
        reply.error = errorRecord(error);
        return reply;
    } catch (const std::exception&) {
        reply.error = errorRecord(storageUnavailable());
        return reply;
    }
    // Filled before the submission is judged, so a refused phone also receives the current
    // revision and state.
    reply.snapshot = interactionSnapshot(record, hostID);
    const InteractionRecord& interaction = *record.interaction;
    if (!submission) {
        // An empty or unknown response ID is no error: the reply then holds the snapshot without a
        // response.
        for (const InteractionResponse& response : interaction.responses)
            if (!responseID.empty() && response.responseID == responseID) {
                reply.response = response;
                reply.response->requestDigest.clear();
            }
        return reply;
    }
    // The submission repeats the interaction ID, which must match the one addressed, so an answer
    // cannot land on a different interaction.
    if (submission->interactionID != interactionID || !interactionIDValid(submission->responseID) ||
        (submission->origin != "app" && submission->origin != "notification" &&
         submission->origin != "watch")) {
        reply.error =
            errorRecord(InteractionError("invalid_response", "", "Invalid response identity"));
        return reply;
    }
    const std::string digest = interactionDigest(*submission);
    DeliveryQueue& queue = server.deliveriesLocked();
    try {
        // Repeats are looked for before the state is checked. The first acceptance sets the state
        // to answered, so a phone that lost the reply would otherwise get already_answered for its
        // own answer.
        for (const InteractionResponse& stored : interaction.responses) {
            if (stored.responseID != submission->responseID) continue;
            // The same response ID with other content is a conflict, and the stored answer stays
            // as it was.
            if (stored.requestDigest != digest)
                throw InteractionError("idempotency_conflict", "/responseID",
                                       "This response ID already names another submission");
            // A retry wakes the waits again, whatever the interaction's state is now, and offers
            // the answer to its terminal again.
            queue.saveInteractionLocked(record, maximumDeliveryRecordBytes);
            noteTerminalAnswer(server, record);
            reply.response = stored;
            reply.response->requestDigest.clear();
            return reply;
        }
        if (interaction.state == interactionAnswered)
            throw InteractionError("already_answered", "", "This revision already has an answer");
        if (interaction.state != interactionOpen)
            throw InteractionError("interaction_closed", "",
                                   "This interaction no longer accepts answers");
        // If the phone shows revision 4 and the agent has moved on to 5, the answer is refused,
        // because it may rest on a document that no longer applies.
        if (submission->revision != interaction.revision)
            throw InteractionError("revision_conflict", "/revision",
                                   "The agent updated this interaction; review the latest version");
        InteractionResponse response;
        response.interactionID = submission->interactionID;
        response.responseID = submission->responseID;
        response.revision = submission->revision;
        response.actionID = submission->actionID;
        // The values are worked out against the document of the stored revision, which the check
        // above has shown to be the one the phone answered.
        response.values =
            responseValues(submission->actionID, submission->values, interaction.document);
        response.deviceID = clientID;
        response.origin = submission->origin;
        response.status = "accepted";
        response.acceptedUnixMilliseconds = nowUnixMilliseconds(server);
        response.requestDigest = digest;

        // The answer and the new state go into a copy and are saved together. If the save throws,
        // reply.snapshot still shows the interaction unanswered.
        DeliveryRecord answered = record;
        answered.interaction->responses.push_back(response);
        answered.interaction->state = std::string(interactionAnswered);
        queue.saveInteractionLocked(answered);
        noteTerminalAnswer(server, answered);
        // The saved record already has its own copy with the digest, which later retries need.
        // This clears just the copy that goes to the phone.
        response.requestDigest.clear();
        reply.response = std::move(response);
        answered.refreshInteractionCopies();
        reply.snapshot = interactionSnapshot(answered, hostID);
    } catch (const InteractionError& error) {
        reply.error = errorRecord(error);
    } catch (const std::exception&) {
        reply.error = errorRecord(storageUnavailable());
    }
    return reply;
}

// Answers which level a notification would get for a client, without queuing one. It takes the
// delivery mutex itself, so the caller must not hold it.
std::string notificationLevel(Server& server, std::string_view clientID, std::string_view category,
                              std::string_view sessionID, std::string_view projectID) {
    const std::optional<std::string_view> fallback = defaultNotificationLevel(category);
    if (!fallback) throw Error(std::string(errUnknownNotificationCategory));
    std::lock_guard lock(server.deliveryMutex());
    NotificationDevices& devices = server.deliveriesLocked().notificationDevices;
    devices.loadLocked();
    const NotificationDevice* device = devices.deviceLocked(clientID);
    // A client without a record has no policy to apply, so the category's default stands.
    if (!device) return std::string(*fallback);
    DeliverySummary summary;
    summary.category = std::string(category);
    summary.sessionID = std::string(sessionID);
    summary.projectID = std::string(projectID);
    // The summary carries just the category, session and project, and an empty presence is passed.
    // The answer therefore reflects the device's policy and overrides, not whether someone is
    // looking at the session now.
    return notificationDecision(device->policy, {}, nowUnixSeconds(server), summary, pinOf(server))
        .first;
}

// Reports the push provider's settings and one row per device. The caller must hold the delivery
// mutex.
NotificationProviderStatus notificationProviderStatusLocked(Server& server) {
    NotificationProviderStatus status;
    if (const auto& provider = server.notificationPushLocked().provider) {
        status.configured = true;
        status.enabledSandbox = provider->config().enabledSandbox;
        status.enabledProduction = provider->config().enabledProduction;
    }
    DeliveryQueue& queue = server.deliveriesLocked();
    try {
        // If the device records cannot be loaded, the provider's part is still returned, with no
        // device rows.
        queue.notificationDevices.loadLocked();
    } catch (const std::exception&) {
        return status;
    }
    const std::int64_t now = nowUnixSeconds(server);
    for (const auto& [clientID, device] : queue.notificationDevices.devicesLocked()) {
        NotificationDeviceStatus row;
        row.clientID = clientID;
        row.environment = device.relayGrant.environment;
        row.authorized = device.relayGrant.authorized;
        row.registered = device.registered(now);
        const DeliveryRecord* newest = nullptr;
        // Scans the records for the client's newest delivery by creation time. On a tie the one
        // met first is kept, and a client without deliveries gets no last status.
        for (const auto& [id, record] : queue.recordsLocked())
            if (record->clientID == clientID &&
                (!newest ||
                 record->summary.createdUnixMilliseconds > newest->summary.createdUnixMilliseconds))
                newest = record.get();
        if (newest) row.lastStatus = newest->summary.notificationStatus;
        status.devices.push_back(std::move(row));
    }
    return status;
}

}  // namespace corvane::transport
