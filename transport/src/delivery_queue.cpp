/*
 * Keeps deliveries as JSON files named by id in one root folder, some with a .gz archive beside
 * them, and mirrors the records in a table in memory. The table is filled from disk once; later
 * saves write the file first and then publish the record, raise revision_ and wake those waiting
 * on contentWake. Separately, contentJobs_ holds at most one running job per client, built from
 * the client's oldest unfinished record. Nothing here takes a lock, so callers must serialise the
 * methods that share this state.
 */
#include "corvane/transport/delivery_queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/transport/error.hpp"

namespace corvane::transport {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view recordExtension = ".json";
constexpr std::string_view archiveExtension = ".gz";
constexpr std::string_view quarantineFolder = "Quarantine";

fs::path fileOf(const fs::path& root, std::string_view id, std::string_view extension) {
    return root / (std::string(id) + std::string(extension));
}

void removeIgnoringErrors(const fs::path& path) {
    try {
        files::removeFile(path);
    } catch (const std::exception&) {
        // A file that cannot be removed now is removed by the next load's clean-up, or stays.
    }
}

}  // namespace

// The temporary name is the known prefix plus 16 hex digits, so two writes do not share a
// temporary and loadLocked can recognise one that was left behind.
void writeDeliveryJSON(const fs::path& path, std::string_view json) {
    files::writeFileAtomicallyAs(path, asBytes(json),
                                 std::string(deliveryTemporaryPrefix) + hexEncode(randomBytes(8)));
}

// Callers between two fires share one channel, so a single close reaches them all. A signal taken
// after a fire belongs to the next one, so take it before examining the state it guards.
DeliveryWake::Signal DeliveryWake::takeLocked() {
    if (!current_) current_ = std::make_shared<Channel<std::monostate>>(1);
    return current_;
}

// The closed channel is also dropped; otherwise the next caller of takeLocked would get one that
// has already fired. A fire with no signal taken leaves no trace.
void DeliveryWake::fireLocked() {
    if (current_) current_->close();
    current_.reset();
}

InteractionError interactionStorageFull() {
    return InteractionError(
        "storage_full", "",
        "This interaction's durable history reached its storage limit; start a new interaction");
}

// The callback captures this, so the queue must stay at one address for as long as
// notificationDevices may call it. The environment's members are copied for notificationDevices
// before the move into environment_, which relies on the order in which the two members are
// declared.
DeliveryQueue::DeliveryQueue(const Clock& clock, DeliveryQueueEnvironment environment)
    : notificationDevices(NotificationDeviceEnvironment{
          environment.root, environment.pairedClient, environment.cipher,
          [this](const fs::path& path, std::string_view json) {
              persistDeliveryJSON(path, json);
          }}),
      clock_(clock),
      environment_(std::move(environment)) {}

std::int64_t DeliveryQueue::nowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch())
        .count();
}

std::uint64_t DeliveryQueue::nowUnixNanoseconds() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wallNow().time_since_epoch())
            .count());
}

fs::path DeliveryQueue::rootLocked() const {
    return environment_.root();
}

// Before the first load this yields a shared empty table, so readers see no records instead of
// failing. It does not trigger a load.
const DeliveryQueue::Records& DeliveryQueue::recordsLocked() const {
    static const Records none;
    return records_ ? *records_ : none;
}

// Reads the folder into a fresh table, and does nothing while a table is present. A bad record is
// moved aside and the load goes on, but a folder or file that cannot be read ends it with an
// error, because its content is then unknown rather than wrong.
void DeliveryQueue::loadLocked() {
    if (records_) return;
    const fs::path root = rootLocked();
    files::createFolders(root, {}, files::privateFolderMode);

    // Names are gathered before any file is moved or deleted, since changing a folder while
    // iterating over it leaves open which entries still turn up.
    std::vector<std::string> names;
    std::error_code fault;
    for (fs::directory_iterator entry(root, fault), end; !fault && entry != end;
         entry.increment(fault))
        names.push_back(entry->path().filename().string());
    if (fault) throw Error(std::string(errDeliveryHistoryUnreadable));
    // Sorting makes the order of processing independent of the file system.
    std::sort(names.begin(), names.end());

    Records loaded;
    for (const std::string& name : names) {
        if (!name.ends_with(recordExtension)) continue;
        const std::string id = name.substr(0, name.size() - recordExtension.size());
        // Files with other names are passed over, not quarantined.
        if (!validContentID(id)) continue;
        const fs::path path = root / name;
        // lstat does not follow links, so a link named like a record fails the regular-file test
        // below and is quarantined. The size is tested here as well, before any content is read.
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            throw Error(std::string(errDeliveryHistoryUnreadable));
        if (!S_ISREG(status.st_mode) ||
            static_cast<std::uintmax_t>(status.st_size) > maximumDeliveryRecordBytes) {
            quarantine(root, id);
            continue;
        }
        Bytes contents;
        try {
            contents = files::readFileBounded(path, maximumDeliveryRecordBytes);
        } catch (const std::exception&) {
            // A failed read may be temporary, so the file stays in place and the whole load fails;
            // a later call tries again.
            throw Error(std::string(errDeliveryHistoryUnreadable));
        }
        DeliveryRecord record;
        try {
            record = json::decode<DeliveryRecord>(asText(contents));
        } catch (const json::DecodeError&) {
            quarantine(root, id);
            continue;
        }
        // The file name, the summary and the delivery must agree on the id, because later saves
        // and removals derive the path from it.
        if (record.summary.id != id || record.delivery.requestID != id) {
            quarantine(root, id);
            continue;
        }
        // Records of a client that is no longer paired are deleted together with their archive,
        // not quarantined.
        if (!environment_.pairedClient(record.clientID)) {
            removeDeliveryFiles(root, id);
            continue;
        }
        record.refreshInteractionCopies();
        loaded.emplace(id, std::make_shared<const DeliveryRecord>(std::move(record)));
    }
    // The table is set only once every record has been handled. An exception above leaves it
    // unset, so the next call starts over.
    records_ = std::move(loaded);
    // Starting from the clock instead of zero keeps revisions from repeating after a restart or
    // reload, as long as the clock does not step back. Later changes add one.
    revision_ = nowUnixNanoseconds();
    contentWake.fireLocked();

    // Temporaries of writes that never finished, and archives whose record is gone.
    for (const std::string& name : names) {
        const bool staleTemporary = name.size() >= 10 && name.starts_with(deliveryTemporaryPrefix);
        // The name list predates the loop above, so an archive may already have been moved or
        // deleted by now; the removal below ignores that.
        const bool orphanArchive =
            name.ends_with(archiveExtension) && !records_->contains(std::string_view(name).substr(
                                                    0, name.size() - archiveExtension.size()));
        if (staleTemporary || orphanArchive) removeIgnoringErrors(root / name);
    }
}

// Moves a record and its archive out of the load's way while keeping them for inspection. The time
// in the new name keeps apart several copies of the same id. If either cannot be moved, the error
// ends the load.
void DeliveryQueue::quarantine(const fs::path& root, std::string_view id) {
    const fs::path folder = root / quarantineFolder;
    try {
        files::createFolders(folder, root, files::privateFolderMode);
        for (std::string_view extension : {recordExtension, archiveExtension}) {
            const fs::path from = fileOf(root, id, extension);
            struct stat status {};
            if (::lstat(from.c_str(), &status) != 0) {
                // A missing file is normal here, as when a delivery has no archive. Other lstat
                // errors count as failures.
                if (errno == ENOENT) continue;
                throw Error(std::string(errCannotQuarantine));
            }
            // The entry itself moves, whatever it is: a link goes as a link, never its target.
            files::moveItemNoReplace(
                from, folder / (std::string(id) + "-" + std::to_string(nowUnixNanoseconds()) +
                                std::string(extension)));
        }
    } catch (const std::exception&) {
        throw Error(std::string(errCannotQuarantine));
    }
}

// The record goes first. If the process stops between the two, what remains is an archive without
// a record, which the next load clears, and not a record whose archive is gone.
void DeliveryQueue::removeDeliveryFiles(const fs::path& root, std::string_view id) {
    removeIgnoringErrors(fileOf(root, id, recordExtension));
    removeIgnoringErrors(fileOf(root, id, archiveExtension));
}

// Writes the file, then updates the table. When the write fails, the table keeps the old record,
// except for an interaction, where the whole table is dropped.
void DeliveryQueue::saveLocked(const DeliveryRecord& record) {
    const std::string encoded = json::encode(record);
    // loadLocked quarantines files above this same limit, so a larger record must be refused
    // before it reaches the disk. A record of exactly the limit passes in both places.
    if (encoded.size() > maximumDeliveryRecordBytes)
        throw Error(std::string(errDeliveryRecordTooLarge));
    try {
        persistDeliveryJSON(fileOf(rootLocked(), record.summary.id, recordExtension), encoded);
    } catch (...) {
        // What reached the disk of an interaction is unknown; the next access reads it back.
        if (record.interaction) records_.reset();
        throw;
    }
    publishLocked(record);
    // A cancelled or expired delivery needs no push: one still with the relay is stopped.
    const std::string_view pushState = record.summary.notificationStatus;
    // Runs after file and table are up to date. Each later save of a cancelled or expired record
    // calls it again, so the callback must tolerate repeats.
    if ((pushState == deliveryCancelled || pushState == deliveryExpired) && environment_.pushEnded)
        environment_.pushEnded(record.clientID, record.summary.id);
}

// Replaces the table entry with a new immutable copy. Whoever still holds the old pointer keeps an
// unchanged snapshot.
void DeliveryQueue::publishLocked(const DeliveryRecord& record) {
    // Without a loaded table the next load reads the record from its file.
    if (records_) (*records_)[record.summary.id] = std::make_shared<const DeliveryRecord>(record);
    ++revision_;
    contentWake.fireLocked();
}

// Neither writes the file nor raises the revision nor wakes anyone. The change is lost on a reload
// unless a later save includes it.
void DeliveryQueue::keepInMemoryLocked(const DeliveryRecord& record) {
    if (records_) (*records_)[record.summary.id] = std::make_shared<const DeliveryRecord>(record);
}

// Takes the record by value so that refreshing its copies leaves the caller's record alone. The
// size is checked against the caller's limit before saveLocked, so a refused record changes
// neither file nor table.
void DeliveryQueue::saveInteractionLocked(DeliveryRecord record, std::size_t limit) {
    record.refreshInteractionCopies();
    std::string encoded;
    try {
        encoded = json::encode(record);
    } catch (const json::EncodeError&) {
        // A record that cannot be encoded is reported to the caller in the same way as one that is
        // too large.
        throw interactionStorageFull();
    }
    if (encoded.size() > limit) throw interactionStorageFull();
    saveLocked(record);
    // Fires only after a successful save, by which time contentWake has already fired in
    // publishLocked.
    interactionChanged.fireLocked();
}

// Drops a client's finished records that historyLocked no longer lists. Unfinished records and
// those with a pending notification stay, however old they are.
void DeliveryQueue::trimLocked(std::string_view clientID) {
    if (!records_) return;
    std::vector<DeliverySummary> history = historyLocked(clientID);
    std::vector<std::string> kept;
    kept.reserve(history.size());
    for (const DeliverySummary& summary : history)
        kept.push_back(summary.id);
    // History comes ordered by state and age, while the binary search below needs it ordered by
    // id.
    std::sort(kept.begin(), kept.end());
    const fs::path root = rootLocked();
    bool changed = false;
    for (auto record = records_->begin(); record != records_->end();) {
        const DeliveryRecord& r = *record->second;
        if (r.clientID == clientID && r.finished && r.summary.notificationStatus != "pending" &&
            !std::binary_search(kept.begin(), kept.end(), record->first)) {
            // Only the record file is removed, since finishLocked has already tried to remove the
            // archive; a leftover one goes at the next load. The path must be built before the
            // erase, which invalidates the entry.
            removeIgnoringErrors(fileOf(root, record->first, recordExtension));
            record = records_->erase(record);
            changed = true;
        } else {
            ++record;
        }
    }
    if (changed) {
        ++revision_;
        contentWake.fireLocked();
    }
}

fs::path DeliveryQueue::archivePathLocked(std::string_view id) const {
    return fileOf(rootLocked(), id, archiveExtension);
}

// Closes a delivery with its final status, working on a copy because the argument may live in the
// table that the save updates.
void DeliveryQueue::finishLocked(const DeliveryRecord& record, std::string_view status,
                                 std::string_view errorText) {
    DeliveryRecord finished = record;
    DeliverySummary& summary = finished.summary;
    summary.status = std::string(status);
    // A failed message keeps its notification as it was. Other failures start a new one, with the
    // attempt count and next time back at zero.
    if (status == deliveryFailed && summary.action != "message") {
        // The phone is notified of the failed transfer.
        summary.category = "transfer_failed";
        summary.notificationStatus = "pending";
        finished.pushAttempts = 0;
        finished.pushNextUnix = 0;
        summary.title = "Transfer failed";
        summary.body = "Open Corvane for delivery details.";
    }
    // This overrides any pending notification: saveLocked then reports the push as ended, and
    // trimLocked may later drop the record.
    if (status == deliveryCancelled || status == deliveryExpired)
        summary.notificationStatus = std::string(status);
    summary.error = truncatedUTF8(errorText, maximumDeliveryErrorBytes);
    finished.finished = true;
    // The archive is deleted below, and nextQueuedLocked takes a receipt as the sign that there is
    // one.
    finished.delivery.receipt.reset();
    finished.refreshInteractionCopies();
    // Saving comes before the job and the archive are dropped. If it throws, both are still there
    // for the unfinished delivery.
    saveLocked(finished);

    // The client's current job may belong to another delivery, which must keep running.
    if (auto job = contentJobs_.find(finished.clientID);
        job != contentJobs_.end() && job->second->delivery.requestID == summary.id)
        contentJobs_.erase(job);
    removeIgnoringErrors(fileOf(rootLocked(), summary.id, archiveExtension));
}

// Ends deliveries whose time has come: with an expiry of 1000, a record is due from second 1000
// on, and an expiry of 0 means none. A finished record is still due while its interaction is open
// or its task is being watched.
void DeliveryQueue::expireLocked() {
    if (!records_) return;
    const std::int64_t now = nowUnix();
    // Due records are collected first, as the saves below replace table entries or drop the table.
    // The shared pointers keep the records alive meanwhile.
    std::vector<std::shared_ptr<const DeliveryRecord>> due;
    for (const auto& [id, record] : *records_)
        if (record->summary.expiresUnix != 0 && now >= record->summary.expiresUnix &&
            (!record->finished ||
             (record->interaction && (record->interaction->state == interactionOpen ||
                                      record->interaction->taskState == taskWatching))))
            due.push_back(record);
    for (const auto& record : due) {
        // One copy goes through both steps, so finishLocked saves the expired interaction state
        // and does not bring back the old one.
        DeliveryRecord current = *record;
        if (current.interaction && (current.interaction->state == interactionOpen ||
                                    current.interaction->taskState == taskWatching)) {
            current.interaction->state = std::string(interactionExpired);
            if (current.interaction->taskState == taskWatching)
                current.interaction->taskState = std::string(interactionExpired);
            saveInteractionLocked(current, maximumDeliveryRecordBytes);
            // A failed interaction save drops the table; the next reader loads it again.
            if (!records_) return;
        }
        if (!current.finished) finishLocked(current, deliveryExpired);
    }
}

std::vector<DeliverySummary> DeliveryQueue::historyLocked(std::string_view clientID) const {
    std::vector<const DeliveryRecord*> mine;
    for (const auto& [id, record] : recordsLocked())
        if (record->clientID == clientID) mine.push_back(record.get());
    // Unfinished records come first, then newer before older, with the larger id first on a tie.
    // An unfinished record created at 100 thus precedes a finished one created at 900.
    std::sort(mine.begin(), mine.end(), [](const DeliveryRecord* a, const DeliveryRecord* b) {
        if (a->finished != b->finished) return !a->finished;
        if (a->summary.createdUnixMilliseconds != b->summary.createdUnixMilliseconds)
            return a->summary.createdUnixMilliseconds > b->summary.createdUnixMilliseconds;
        return a->summary.id > b->summary.id;
    });
    std::vector<DeliverySummary> history;
    history.reserve(std::min(mine.size(), deliveryHistoryLength));
    // Live interactions past the cut are still listed, so the result can exceed
    // deliveryHistoryLength. trimLocked relies on this to keep them.
    for (std::size_t index = 0; index < mine.size(); ++index)
        if (index < deliveryHistoryLength ||
            (mine[index]->interaction && mine[index]->interaction->live()))
            history.push_back(mine[index]->summary);
    return history;
}

// Returns the client's running job, or starts one from its oldest waiting record. Expiry runs
// first so that an overdue delivery is not handed out; it may also end the running job.
std::shared_ptr<ContentJob> DeliveryQueue::nextQueuedLocked(const std::string& clientID,
                                                            std::int64_t pollVersion) {
    loadLocked();
    expireLocked();
    // Repeated polls get the same job until it is ended, failed or replaced.
    if (auto current = contentJobLocked(clientID)) return current;
    const DeliveryRecord* next = nullptr;
    for (const auto& [id, record] : *records_) {
        const DeliverySummary& summary = record->summary;
        // Messages never become jobs, and links only for a poll version above 1.
        if (record->clientID != clientID || record->finished || summary.action == "message" ||
            (pollVersion <= 1 && summary.action == "link"))
            continue;
        // Oldest first, the reverse of the history: of records created at 500 and 700, the one at
        // 500 wins, and equal times go to the smaller id.
        if (!next || summary.createdUnixMilliseconds < next->summary.createdUnixMilliseconds ||
            (summary.createdUnixMilliseconds == next->summary.createdUnixMilliseconds &&
             summary.id < next->summary.id))
            next = record.get();
    }
    if (!next) return nullptr;
    auto job = std::make_shared<ContentJob>();
    job->durable = true;
    job->delivery = next->delivery;
    if (next->delivery.receipt)
        job->archive = fileOf(rootLocked(), next->summary.id, archiveExtension).string();
    contentJobs_[clientID] = job;
    return job;
}

// Devices are purged first, so that happens even when the records cannot be loaded. In that case
// the files stay until a later load finds the client unpaired.
void DeliveryQueue::purgeClientLocked(std::string_view clientID) {
    notificationDevices.purgeLocked(clientID);
    try {
        loadLocked();
    } catch (const std::exception&) {
        return;
    }
    const fs::path root = rootLocked();
    for (auto record = records_->begin(); record != records_->end();) {
        if (record->second->clientID == clientID) {
            removeDeliveryFiles(root, record->first);
            record = records_->erase(record);
        } else {
            ++record;
        }
    }
    ++revision_;
    contentWake.fireLocked();
}

std::shared_ptr<ContentJob> DeliveryQueue::contentJobLocked(std::string_view clientID) const {
    auto job = contentJobs_.find(clientID);
    return job == contentJobs_.end() ? nullptr : job->second;
}

// Replaces any job the client had, without sending that job a result.
void DeliveryQueue::setContentJobLocked(const std::string& clientID,
                                        std::shared_ptr<ContentJob> job) {
    contentJobs_[clientID] = std::move(job);
}

// Sends the error to the job and forgets it, but leaves the stored record alone, so an unfinished
// delivery can be handed out again.
void DeliveryQueue::failContentJobLocked(std::string_view clientID, std::string_view error) {
    auto job = contentJobs_.find(clientID);
    if (job == contentJobs_.end()) return;
    ContentResult result;
    result.error = std::string(error);
    job->second->result->trySend(std::move(result));
    contentJobs_.erase(job);
}

// Comparing the pointer keeps a late end of an old job from removing the newer one that took its
// place.
void DeliveryQueue::endContentJobLocked(std::string_view clientID, const ContentJob* job) {
    auto current = contentJobs_.find(clientID);
    if (current != contentJobs_.end() && current->second.get() == job) contentJobs_.erase(current);
}

void DeliveryQueue::failAllContentJobsLocked(std::string_view error) {
    for (auto& [clientID, job] : contentJobs_) {
        ContentResult result;
        result.error = std::string(error);
        job->result->trySend(std::move(result));
    }
    // Cleared after the loop, because erasing entries inside it would invalidate the iteration.
    contentJobs_.clear();
}

}  // namespace corvane::transport
