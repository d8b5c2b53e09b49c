// Creating deliveries: the checks of a content command, packing, de-duplication, the rate and
// capacity limits, the notification decision, and the stored record with its archive.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/transport/content_bundles.hpp"
#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/delivery_queue.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace fs = std::filesystem;

namespace {

// Width of the sliding window in which messages of one client and source are counted against the
// rate limit.
constexpr std::int64_t messageRateWindowMilliseconds = 60000;
constexpr std::size_t archiveCopyChunkBytes = 262144;

// Reads errno, so it must be called straight after the failed call. A failed open of an absent
// file gives "content archive could not be stored: open: No such file or directory".
[[noreturn]] void failArchiveCopy(const char* step) {
    throw Error(std::string("content archive could not be stored: ") + step + ": " +
                std::strerror(errno));
}

// Copies the packed archive into the queue folder as `target` through a ".delivery-"
// temporary that is synced before it is moved into place; the temporary never outlives a failure.
void storeArchive(const fs::path& packed, const fs::path& target) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    files::FileDescriptor source(::open(packed.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) failArchiveCopy("open");
    // The temporary sits in the target's own folder, so the move needs no copy between file
    // systems. Eight random bytes add 16 hex digits to the prefix.
    const fs::path temporary =
        target.parent_path() / (std::string(deliveryTemporaryPrefix) + hexEncode(randomBytes(8)));
    files::FileDescriptor copy(::open(temporary.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      files::privateFileMode));
    // Checked before the try block: when O_EXCL refuses a name already taken, the cleanup below
    // must not unlink a file this call did not create.
    if (!copy) failArchiveCopy("create");
    try {
        std::vector<char> buffer(archiveCopyChunkBytes);
        for (;;) {
            const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failArchiveCopy("read");
            if (got == 0) break;
            // A write may take fewer bytes than asked. If 262144 were read and 100000 written, the
            // next pass writes the remaining 162144 from offset 100000.
            for (ssize_t written = 0; written < got;) {
                const ssize_t put = ::write(copy.get(), buffer.data() + written,
                                            static_cast<std::size_t>(got - written));
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) failArchiveCopy("write");
                written += put;
            }
        }
        if (::fsync(copy.get()) != 0) failArchiveCopy("sync");
        // Closing by hand lets a late write error be reported. release() gives up ownership first,
        // so the descriptor is not closed a second time.
        if (::close(copy.release()) != 0) failArchiveCopy("close");
        files::moveNoReplace(temporary, target);
    } catch (...) {
        copy.reset();
        ::unlink(temporary.c_str());
        throw;
    }
}

// Removes the packed archive when creation ends, whichever way.
struct TemporaryArchive {
    // Stays empty when nothing was packed, and the destructor then removes nothing.
    fs::path path;
    ~TemporaryArchive() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Serves both a new record and an earlier one found by event ID, so a repeated request gets the
// same shape of answer. The interaction part is filled only for records that have one.
ContentResult resultOf(const DeliveryRecord& record, std::string_view hostID) {
    ContentResult result;
    result.delivery = record.summary;
    if (record.interaction) {
        result.interaction.emplace();
        result.interaction->snapshot = interactionSnapshot(record, hostID);
    }
    return result;
}

}  // namespace

// Works in two stages. Validation, packing and filling the record run without the delivery lock,
// so slow packing does not hold up the queue. The lock is then held to the end, while duplicates,
// limits and size are checked and the archive and record are stored. Refusals are thrown, and the
// command is taken by value because a missing message validity is filled in.
ContentResult queueDelivery(Server& server, const std::string& clientID, ContentCommand command) {
    const Clock& clock = server.clock();
    const bool message = command.action == "message";
    if (message) {
        validateMessage(command);
        if (command.validFor == "never") throw Error(std::string(errMessageValidityRequired));
        if (command.validFor.empty()) command.validFor = "7d";
    }
    const std::int64_t now = wallUnixSeconds(clock);
    std::int64_t expires = 0;
    if (message) {
        // An over-long validity is named before any other validity error.
        std::optional<std::int64_t> computed;
        std::string validityError;
        try {
            // The error is held back as text so that a too-large validity gets the
            // message-specific sentence, like a computed expiry beyond the limit. Other errors are
            // rethrown unchanged below.
            computed = deliveryExpiry(command.validFor, now);
        } catch (const Error& error) {
            validityError = error.what();
        }
        if (validityError == errValidityTooLarge ||
            (computed &&
             *computed > now + static_cast<std::int64_t>(maximumMessageValiditySeconds)))
            throw Error(std::string(errMessageValidityTooLong));
        if (!computed) throw Error(validityError);
        expires = *computed;
    } else {
        expires = deliveryExpiry(command.validFor, now);
    }
    if (command.action == "link" && !validOpenURL(command.url))
        throw Error(std::string(errInvalidLinkURL));
    // The limit counts bytes, not characters: 128 two-byte characters fit exactly, 129 are
    // refused.
    if (command.sessionID.size() > 256 || !utf8::isValid(command.sessionID))
        throw Error(std::string(errInvalidSession));
    // Asked here to spare the packing when files are not allowed, and again under the lock because
    // the answer can change meanwhile.
    if (!server.filesAllowed(clientID)) throw Error(std::string(errDeliveryUnavailable));

    DeliveryRecord record;
    // One ID serves as the summary's ID, the request ID and the name of the stored files.
    const std::string id = contentID();
    record.clientID = clientID;
    record.delivery.url = command.url;
    record.delivery.expiresUnix = expires;
    record.delivery.requestID = id;
    record.delivery.action = command.action;
    record.delivery.id = command.id;

    // Must outlive the storing step below, which copies the packed file rather than moving it. Its
    // destructor also covers each throw after packing.
    TemporaryArchive archive;
    std::string title = command.title;
    if (command.action == "show" || command.action == "send") {
        PreparedContent prepared =
            prepareContent(command.source, command.entry, command.title, clock);
        archive.path = prepared.archive;
        record.delivery.id = prepared.receipt.id;
        title = prepared.receipt.title;
        // Moved last, since the ID and title are read from the receipt just above.
        record.delivery.receipt = std::move(prepared.receipt);
    }
    if (title.empty()) title = command.action == "link" ? command.url : command.id;

    // A reference into the record, so notification fields set later under the lock are saved with
    // it.
    DeliverySummary& summary = record.summary;
    summary.id = id;
    summary.action = command.action;
    summary.title = title;
    summary.contentID = record.delivery.id;
    summary.url = command.url;
    summary.createdUnixMilliseconds = wallUnixMilliseconds(clock);
    summary.expiresUnix = expires;
    summary.status = std::string(deliveryQueued);
    summary.body = command.body;
    summary.category = command.category;
    summary.eventID = command.eventID;
    summary.source = command.source;
    summary.sessionID = command.sessionID;
    summary.projectID = command.projectID;
    summary.attachmentID = command.attachmentID;
    summary.attachmentKey = command.attachmentKeyID;
    summary.attachmentType = command.attachmentType;
    summary.attachmentError = command.attachmentError;

    if (command.document) {
        if (!command.notificationLevel.empty() &&
            !validNotificationLevel(command.notificationLevel))
            throw InteractionError("invalid_document", "/notification/level",
                                   "Unknown notification level");
        summary.notificationLevel = command.notificationLevel;
        InteractionRecord& interaction = record.interaction.emplace();
        interaction.document = *command.document;
        interaction.revision = 1;
        // A document without a submit action has nothing to wait for and starts closed.
        interaction.state =
            std::string(command.document->hasSubmitAction() ? interactionOpen : interactionClosed);
        interaction.threadID = command.threadID;
        interaction.replyTo = command.replyTo;
        interaction.taskState = command.taskState;
        // Kept with the record so that a later request with the same event ID can be told apart as
        // a repeat or a conflict.
        interaction.createDigest = interactionDigest(command);
        if (!command.attachmentID.empty() && command.attachmentType == "public.jpeg")
            interaction.image = InteractionImage{command.attachmentID, command.attachmentKeyID};
        summary.attachmentID.clear();
        summary.attachmentKey.clear();
        summary.attachmentType.clear();
        summary.interactionDeviceID = clientID;
        record.refreshInteractionCopies();
    }

    // Held through the save, so two requests with the same event ID cannot both miss each other,
    // nor can two together pass a limit with one place left.
    std::lock_guard lock(server.deliveryMutex());
    if (!server.filesAllowed(clientID)) throw Error(std::string(errDeliveryConditionsChanged));
    DeliveryQueue& queue = server.deliveriesLocked();
    queue.loadLocked();
    // Runs before the duplicate search and the counts, so both see the queue after expiry.
    queue.expireLocked();
    const std::string hostID = queue.hostIDLocked();

    if (message) {
        if (!command.eventID.empty()) {
            for (const auto& [otherID, other] : queue.recordsLocked()) {
                if (other->clientID != clientID || other->summary.source != command.source ||
                    other->summary.eventID != command.eventID)
                    continue;
                // Without a document, matching client, source and event ID are enough for a
                // repeat; with one, the digests must match too. A repeat returns before the rate
                // check, so retrying uses up no allowance.
                const bool same = !record.interaction ||
                                  (other->interaction && other->interaction->createDigest ==
                                                             record.interaction->createDigest);
                if (!same)
                    throw InteractionError("idempotency_conflict", "/eventID",
                                           "This event ID already names another document");
                const DeliveryRecord existing = *other;
                if (existing.interaction)
                    queue.saveInteractionLocked(existing, maximumDeliveryRecordBytes);
                return resultOf(existing, hostID);
            }
        }
        std::size_t recent = 0;
        // The comparison is strict: for a message created at 100000 ms the window starts at 40000,
        // so a record from 40000 is left out and one from 40001 counts.
        const std::int64_t windowStart =
            summary.createdUnixMilliseconds - messageRateWindowMilliseconds;
        for (const auto& [otherID, other] : queue.recordsLocked())
            if (other->clientID == clientID && other->summary.source == command.source &&
                other->summary.createdUnixMilliseconds > windowStart)
                ++recent;
        if (recent >= maximumMessagesPerSourceMinute) {
            // An interaction's refusal carries its code, which its asker matches.
            if (record.interaction)
                throw InteractionError(std::string(errInteractionRateLimitedCode), "",
                                       std::string(errInteractionRateLimited));
            throw Error(std::string(errMessageRateLimited));
        }

        summary.notificationStatus = "pending";
        queue.notificationDevices.loadLocked();
        if (const NotificationDevice* device = queue.notificationDevices.deviceLocked(clientID)) {
            auto [level, reason] =
                notificationDecision(device->policy, device->presence, now, summary, hostID);
            // Suppression affects only the notification fields; the message is still queued. A
            // client without a known device keeps "pending".
            if (!reason.empty()) {
                summary.notificationStatus = "suppressed";
                summary.suppressionReason = reason;
            }
        }
    } else {
        summary.category = "content_ready";
        summary.notificationStatus = "pending";
    }

    std::size_t activeMessages = 0;
    std::size_t activeOthers = 0;
    // Starts with the new archive's own size, so a total equal to the limit still passes. The
    // counts leave the new delivery out, hence their >= tests. Inactive records take up no room,
    // and the active ones of all clients are counted together.
    std::uint64_t archiveBytes =
        record.delivery.receipt ? static_cast<std::uint64_t>(record.delivery.receipt->gzipBytes)
                                : 0;
    for (const auto& [otherID, other] : queue.recordsLocked()) {
        if (!other->active()) continue;
        (other->summary.action == "message" ? activeMessages : activeOthers) += 1;
        if (other->delivery.receipt)
            archiveBytes += static_cast<std::uint64_t>(other->delivery.receipt->gzipBytes);
    }
    if (archiveBytes > maximumQueuedArchiveBytes ||
        (message && activeMessages >= maximumActiveMessages) ||
        (!message && activeOthers >= maximumActiveContentDeliveries))
        throw Error(std::string(errDeliveryQueueFull));

    // Room is left for the status changes and error text a record gathers later.
    if (json::encode(record).size() > maximumNewDeliveryRecordBytes) {
        // Thrown before anything is written, so an oversized record leaves no archive behind.
        if (record.interaction) throw interactionStorageFull();
        throw Error(std::string(errDeliveryRecordTooLarge));
    }

    const fs::path archiveTarget = queue.archivePathLocked(id);
    // The archive goes in before the record, so a saved record does not name an archive still to
    // be copied.
    if (!archive.path.empty()) storeArchive(archive.path, archiveTarget);
    try {
        queue.saveLocked(record);
    } catch (...) {
        // A save can fail after the record file is in place. The archive is removed only when no
        // such file exists, since a record on disk still needs it.
        if (!files::exists(queue.rootLocked() / (id + ".json"))) ::unlink(archiveTarget.c_str());
        throw;
    }
    // Fired only after a successful save, so those woken do not look for a record that failed to
    // store.
    if (record.interaction) queue.interactionChanged.fireLocked();
    queue.trimLocked(clientID);
    return resultOf(record, hostID);
}

}  // namespace corvane::transport
