// The host's durable delivery queue: one JSON record file per delivery in a folder of the host
// identity, loaded lazily into a table that every reader expires first, with the phones' current
// content jobs and the broadcast wake-ups of content polls and interaction waits.
//
// The folder holds "<id>.json" (one DeliveryRecord, at most 524288 bytes), "<id>.gz" (the archive
// of a content bundle until its delivery finishes), ".delivery-*" temporaries of the atomic
// write, "Quarantine" (records that failed to load, moved aside as "<id>-<ns>.json" / ".gz") and
// the notification device store.
//
// Every operation ending in "Locked" runs with the server's delivery lock held (Server::
// deliveryMutex()); it is the queue's only lock. The queue never takes the server lock itself:
// what it needs from the host (its folder, whether a phone is paired) it asks through its
// environment, which may take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/transport/delivery_activity.hpp"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_documents.hpp"
#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

// The largest record file the queue loads, and the largest it writes.
inline constexpr std::size_t maximumDeliveryRecordBytes = 524288;
// New records and the agent's and phone's interaction changes stay this far below it, so that
// the status changes and error text a record gathers later still fit.
inline constexpr std::size_t maximumNewDeliveryRecordBytes = maximumDeliveryRecordBytes - 16384;
// The history a phone is shown: its newest entries, plus older ones still in use.
inline constexpr std::size_t deliveryHistoryLength = 200;

// The refusal of an interaction save that would outgrow the record bound.
InteractionError interactionStorageFull();

// The prefix of the atomic write's temporary files.
inline constexpr std::string_view deliveryTemporaryPrefix = ".delivery-";

// Writes `json` to `path` atomically: a ".delivery-<random>" temporary beside it (0600) is
// written, synced and renamed over it, then the folder is synced. Throws the file error.
void writeDeliveryJSON(const std::filesystem::path& path, std::string_view json);

// A broadcast wake-up that fires once: a waiter takes the current signal (made when none exists)
// while it holds the delivery lock, then waits for it outside; a writer fires it and clears it,
// so every waiter wakes once per change. A fired signal is a closed channel.
class DeliveryWake {
  public:
    using Signal = std::shared_ptr<Channel<std::monostate>>;
    Signal takeLocked();
    void fireLocked();

  private:
    Signal current_;
};

// What the queue needs from its host.
struct DeliveryQueueEnvironment {
    // The queue folder; throws Error when it cannot be named.
    std::function<std::filesystem::path()> root;
    // Whether the phone is one of the host's paired clients.
    std::function<bool(std::string_view clientID)> pairedClient;
    // The host's sealing key for the device store.
    std::function<NotificationGrantCipher()> cipher;
    // The host's public-key pin.
    std::function<std::string()> hostID;
    // Called under the delivery lock when a delivery was cancelled or expired: its push, if one
    // is with the relay, is stopped.
    std::function<void(std::string_view clientID, std::string_view deliveryID)> pushEnded;
};

class DeliveryQueue {
  public:
    using Records = std::map<std::string, std::shared_ptr<const DeliveryRecord>, std::less<>>;

    DeliveryQueue(const Clock& clock, DeliveryQueueEnvironment environment);

    // The queue folder (made 0700 by the first load). Throws the environment's Error.
    std::filesystem::path rootLocked() const;
    // Loads the table once; does nothing while it is loaded. A damaged record is quarantined and
    // the load goes on; a record of a phone no longer paired is deleted with its archive. Throws
    // "Delivery history is unreadable", "Cannot quarantine corrupt delivery" and file errors; the
    // table then stays unloaded and the next call tries again.
    void loadLocked();
    bool loadedLocked() const { return records_.has_value(); }
    // The loaded table (empty when not loaded).
    const Records& recordsLocked() const;
    // Whether the phone is one of the host's paired clients (takes the server lock).
    bool pairedClientLocked(std::string_view clientID) const {
        return environment_.pairedClient(clientID);
    }
    // The host's public-key pin (takes the server lock).
    std::string hostIDLocked() const { return environment_.hostID(); }
    // The history revision: the load's Unix time in nanoseconds, plus one per save and purge.
    std::uint64_t revisionLocked() const { return revision_; }

    // Writes the record's file (through `persistDeliveryJSON`) and puts it in the table. Throws
    // "Delivery record is too large" (over 524288 bytes encoded; nothing is written) and the
    // writer's errors (the table then keeps the old record; for a record with an interaction the
    // table is dropped instead, so the next access reads the files again).
    void saveLocked(const DeliveryRecord& record);
    // Replaces the table's record without writing its file (a retry time the host keeps only
    // while it runs).
    void keepInMemoryLocked(const DeliveryRecord& record);
    // Saves a record that carries an interaction, with its summary's copies refreshed, and wakes
    // the response waits. Throws InteractionError "storage_full" for a record over `limit` bytes
    // encoded, and the save's errors. The host's own status changes (expiry, cancellation) may
    // use the whole record bound.
    void saveInteractionLocked(DeliveryRecord record,
                               std::size_t limit = maximumNewDeliveryRecordBytes);
    // Gives a copy of the record the final status `status` with up to 2048 bytes of `errorText`,
    // saves it, ends the phone's content job of this delivery and deletes its archive. A failed
    // send of content is re-titled so that the phone is told about it. Throws the save's errors
    // (nothing else happens then).
    void finishLocked(const DeliveryRecord& record, std::string_view status,
                      std::string_view errorText = {});
    // Expires every open interaction and running task whose expiry has passed, then finishes
    // every unfinished delivery past its expiry with "expired".
    void expireLocked();
    // The phone's summaries: unfinished first, then newest first (creation time, then id, both
    // descending), the first 200 and, of the older ones, those with a live interaction.
    std::vector<DeliverySummary> historyLocked(std::string_view clientID) const;
    // Loads, expires, and gives the phone's current content job, or makes one of its oldest
    // unfinished delivery that is not a message (nor a link for poll version 1 and below; ties
    // to the smaller id). None when there is nothing to do.
    std::shared_ptr<ContentJob> nextQueuedLocked(const std::string& clientID,
                                                 std::int64_t pollVersion);
    // Drops the phone's finished records that are out of its history and wait for no push,
    // deleting their files.
    void trimLocked(std::string_view clientID);
    // The archive file of a delivery.
    std::filesystem::path archivePathLocked(std::string_view id) const;
    // Deletes every delivery and the device record of the phone, files and all; an unloadable
    // queue is left alone.
    void purgeClientLocked(std::string_view clientID);

    // The phone's current content job, or null.
    std::shared_ptr<ContentJob> contentJobLocked(std::string_view clientID) const;
    // Sets the phone's current content job.
    void setContentJobLocked(const std::string& clientID, std::shared_ptr<ContentJob> job);
    // Ends the phone's current content job (if any) with a result carrying `error`.
    void failContentJobLocked(std::string_view clientID, std::string_view error);
    // Ends every phone's current content job with a result carrying `error`.
    void failAllContentJobsLocked(std::string_view error);
    // Forgets the phone's current content job when it is still `job`.
    void endContentJobLocked(std::string_view clientID, const ContentJob* job);

    // When each phone's latest content poll was seen, on the host's monotonic clock.
    std::map<std::string, MonotonicTime, std::less<>> contentSeen;
    // How many content polls of each phone wait at this moment; no entry at zero.
    std::map<std::string, std::size_t, std::less<>> contentPolling;

    // Fired on every change of the table; content polls wait on it.
    DeliveryWake contentWake;
    // Fired on every saved interaction change.
    DeliveryWake interactionChanged;

    // The record writer; tests replace it to make writes fail.
    std::function<void(const std::filesystem::path&, std::string_view)> persistDeliveryJSON =
        writeDeliveryJSON;

    // The phones' device records, in a file of the queue folder.
    NotificationDevices notificationDevices;
    // The phones' interests in terminal session activity (memory only).
    ActivityInterests activityInterests;

  private:
    // Moves "<id>.json" and "<id>.gz" aside into the quarantine folder.
    void quarantine(const std::filesystem::path& root, std::string_view id);
    void removeDeliveryFiles(const std::filesystem::path& root, std::string_view id);
    void publishLocked(const DeliveryRecord& record);
    std::int64_t nowUnix() const;
    std::uint64_t nowUnixNanoseconds() const;

    const Clock& clock_;
    DeliveryQueueEnvironment environment_;
    std::optional<Records> records_;
    std::uint64_t revision_ = 0;
    std::map<std::string, std::shared_ptr<ContentJob>, std::less<>> contentJobs_;
};

}  // namespace corvane::transport
