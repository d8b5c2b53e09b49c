/*
 * Hands out time-limited upload tokens and keeps one ticket per upload id, cached in tickets_ and
 * stored as ticket.json in that id's folder. A grant first sweeps out expired tickets, then loads
 * or creates its own, reserves space for it, saves it with the hash of a new token and returns the
 * token. The sweep also reads stored tickets back into the cache, so their reservations count
 * again after a restart. Where locks nest, the order is mutex_, then a ticket's own mutex, then
 * quotaMutex_.
 */
#include "corvane/transport/upload_tickets.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/random.hpp"

namespace corvane::transport {

namespace fs = std::filesystem;

namespace {

// Doubles as the filter for reading: readUploadTicket drops a key that is not listed here, so a
// new stored field must be added to this list or its value is lost on the next load.
constexpr std::array<std::string_view, 7> ticketKeys = {
    "manifest", "controllerID", "tokenHash", "expires", "result", "handedOff", "retryableRejected"};

std::string lowered(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Drops the fraction of a second, so 12.9 s becomes 12; stored expiry times and the sweep's
// current time are both rounded this way before they are compared.
std::int64_t unixSeconds(WallTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

[[noreturn]] void throwUpload(std::string_view code, std::string_view sentence) {
    throw FileUploadError(code, sentence);
}

// Compares the JSON encodings, so a difference counts exactly when it shows in the encoded form.
bool sameManifest(const FileUploadManifest& a, const FileUploadManifest& b) {
    return json::encode(a) == json::encode(b);
}

// Writes, flushes and closes one file, created 0600 without following a link.
void writeFlushed(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    // write may take only part of the text: if 4 of 10 bytes go out, the next round starts at
    // offset 4 with 6 left. A call interrupted by a signal is simply repeated.
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is kept first because close may overwrite it.
            int code = errno;
            ::close(fd);
            throw fs::filesystem_error("write", path,
                                       std::error_code(code, std::generic_category()));
        }
        written += static_cast<std::size_t>(n);
    }
    int rc = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (rc != 0)
        throw fs::filesystem_error("fsync", path, std::error_code(code, std::generic_category()));
}

// Flushing the folder itself is what makes a rename inside it durable; flushing the file covers
// only its content.
void flushFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("open", folder, std::error_code(errno, std::generic_category()));
    int rc = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (rc != 0)
        throw fs::filesystem_error("fsync", folder, std::error_code(code, std::generic_category()));
}

// Rethrows the stored exception to look at its type. Only a filesystem error for a missing path
// gives true, which lets grant tell a new upload from a ticket that exists but cannot be opened.
bool notFound(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const fs::filesystem_error& error) {
        return error.code() == std::errc::no_such_file_or_directory;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Counts the compressed body plus every unpacked file, as both can be on disk together. Negative
// sizes count as 0: gzipBytes 40 with files of 100 and -5 gives 140. Reserving and releasing both
// use this sum, so the manifest must not change in between without adjusting reservedBytes_.
std::uint64_t uploadReservationBytes(const FileUploadManifest& manifest) {
    std::uint64_t bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(manifest.gzipBytes, 0));
    for (const UploadFile& file : manifest.files) {
        bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.byteCount, 0));
    }
    return bytes;
}

bool uploadTokenMatches(const UploadTicketRecord& record, std::string_view token) {
    // An empty stored hash means no token is valid, the state grant sets when a manifest is
    // replaced and no new token has been saved yet.
    if (record.tokenHash.empty() || token.empty()) return false;
    const std::string hash = sha256Hex(asBytes(token));
    // The comparison takes the same time wherever the hashes differ, so timing does not show how
    // much of a guess was right.
    return constantTimeEqual(asBytes(hash), asBytes(record.tokenHash));
}

// Reports failures in two ways: a file that cannot be opened gives a filesystem error carrying
// errno, while failed reads, oversized text and bad content give the corrupt-ticket upload error.
// The callers rely on this difference.
UploadTicketRecord readUploadTicket(const fs::path& path, std::string_view id) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    std::string text;
    bool failed = false;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so at most one buffer beyond the limit is held in memory. A
        // file of exactly the maximum size is still accepted.
        if (text.size() > maximumUploadTicketBytes) {
            failed = true;
            break;
        }
    }
    ::close(fd);
    if (failed) throwUpload(uploadCodeCorrupt, errUploadCorruptTicket);
    try {
        // Keys are matched without regard to case: the known ones are renamed to their own
        // spelling, the others left out, and the result decoded as usual.
        json::Document document = json::Document::parse(text);
        json::Value root = document.root();
        if (!root.isObject()) throwUpload(uploadCodeCorrupt, errUploadCorruptTicket);
        std::string canonical = "{";
        std::set<std::string_view> seen;
        for (const auto& [key, value] : root.members()) {
            for (std::string_view known : ticketKeys) {
                // The insert runs only when the names match, so the first of several spellings of
                // a key wins and later ones are skipped.
                if (lowered(key) != lowered(known) || !seen.insert(known).second) continue;
                // The text is longer than its opening brace once a member is in it, so the comma
                // goes only between members. For example, {"EXPIRES":5,"x":1} becomes
                // {"expires":5}.
                if (canonical.size() > 1) canonical += ',';
                canonical += fmt::format("\"{}\":{}", known, value.dump());
            }
        }
        canonical += '}';
        auto record = json::decode<UploadTicketRecord>(canonical);
        // The id inside the ticket must equal the id it was looked up by, so a ticket copied into
        // another upload's folder is refused.
        if (record.manifest.id != id || !validUploadManifest(record.manifest) ||
            record.expires <= 0) {
            throwUpload(uploadCodeCorrupt, errUploadCorruptTicket);
        }
        return record;
    } catch (const FileUploadError&) {
        throw;
    } catch (const std::exception&) {
        throwUpload(uploadCodeCorrupt, errUploadCorruptTicket);
    }
}

// Adds up the regular files below the folder. Symbolic links are neither followed nor counted, and
// entries that vanish between being listed and being measured are skipped, since uploads can be
// removed during the walk.
std::uint64_t directoryBytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error), end;
    if (error) throw fs::filesystem_error("walk", folder, error);
    // A failed increment turns the iterator into the end iterator and stops the loop, which is why
    // the error is looked at again afterwards.
    for (; walk != end; walk.increment(error)) {
        if (error) break;
        std::error_code statError;
        fs::file_status status = walk->symlink_status(statError);
        if (statError == std::errc::no_such_file_or_directory) continue;
        if (statError) throw fs::filesystem_error("stat", walk->path(), statError);
        if (fs::is_directory(status)) continue;
        if (fs::is_regular_file(status)) {
            std::uintmax_t size = walk->file_size(statError);
            if (statError == std::errc::no_such_file_or_directory) continue;
            if (statError) throw fs::filesystem_error("stat", walk->path(), statError);
            total += size;
        }
    }
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("walk", folder, error);
    }
    return total;
}

UploadTicketStore::UploadTicketStore(UploadTicketStoreOptions options, const Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

UploadTicketStore::~UploadTicketStore() {
    stopSweeper();
}

void UploadTicketStore::startSweeper() {
    {
        // The lock ends with this block because scheduleSweep takes the same mutex. The flag makes
        // a second start a no-op while the sweeper is running.
        std::lock_guard lock(sweeperMutex_);
        if (!sweeperStopped_) return;
        sweeperStopped_ = false;
    }
    scheduleSweep();
}

void UploadTicketStore::scheduleSweep() {
    std::lock_guard lock(sweeperMutex_);
    // Checked under the same lock that stopSweeper uses to set the flag, so a sweep that ends
    // after the stop does not arm another timer.
    if (sweeperStopped_) return;
    sweeperTimer_ = clock_.callAt(clock_.monotonicNow() + uploadSweepInterval, [this] {
        sweep(clock_.wallNow());
        // Each timer fires once; the next interval is counted from the end of this sweep, so
        // sweeps from the timer do not pile up.
        scheduleSweep();
    });
}

void UploadTicketStore::stopSweeper() {
    ClockTimer timer;
    {
        std::lock_guard lock(sweeperMutex_);
        sweeperStopped_ = true;
        timer = std::move(sweeperTimer_);
    }
    // Cancelled outside the lock: a running sweep finishes first, then finds the sweeper stopped.
}

std::optional<std::uint64_t> UploadTicketStore::freeBytes() {
    if (options_.freeBytes) return options_.freeBytes();
    struct statvfs volume {};
    if (::statvfs(options_.root.c_str(), &volume) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening before
    // the multiplication keeps the product in 64 bits.
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

// The limit for all uploads together, unless the options fix one. Space already used is added to
// the free space, so the quota does not shrink as uploads fill the disk: with 20 used, 100 free
// and a margin of 10 it is 110, or the minimum if that is larger. If either figure cannot be read,
// the minimum applies.
std::uint64_t UploadTicketStore::storageQuota() {
    if (options_.quota) return *options_.quota;
    std::optional<std::uint64_t> free = freeBytes();
    std::uint64_t used = 0;
    try {
        used = directoryBytes(options_.root);
    } catch (const std::exception&) {
        return minimumUploadQuotaBytes;
    }
    if (!free) return minimumUploadQuotaBytes;
    std::uint64_t available = used + *free;
    // Without this test the unsigned subtraction below would wrap to a huge quota.
    if (available < uploadFreeSpaceMarginBytes) return minimumUploadQuotaBytes;
    return std::max(minimumUploadQuotaBytes, available - uploadFreeSpaceMarginBytes);
}

// Checks the real disk, whereas reserve checks only the promised bytes. The folder must be within
// the quota, and the volume must have room for the whole upload plus the margin. Unreadable
// figures count as no space.
void UploadTicketStore::capacityFor(std::uint64_t bytes) {
    std::uint64_t used = 0;
    try {
        used = directoryBytes(options_.root);
    } catch (const std::exception&) {
        throwUpload(uploadCodeQuota, errUploadStorageFull);
    }
    if (storageQuota() < used) throwUpload(uploadCodeQuota, errUploadStorageFull);
    std::optional<std::uint64_t> free = freeBytes();
    if (!free || *free < bytes + uploadFreeSpaceMarginBytes) {
        throwUpload(uploadCodeQuota, errUploadNotEnoughSpace);
    }
}

bool UploadTicketStore::reserve(std::int64_t delta) {
    std::lock_guard lock(quotaMutex_);
    // Only growth is checked against the quota; a zero or negative delta always succeeds, so
    // giving bytes back cannot fail here. With 100 reserved, a delta of -30 wraps round to 70.
    if (delta > 0 && reservedBytes_ + static_cast<std::uint64_t>(delta) > storageQuota()) {
        return false;
    }
    reservedBytes_ += static_cast<std::uint64_t>(delta);  // wraps back for a negative delta
    return true;
}

void UploadTicketStore::releaseReservation(UploadTicket& ticket) {
    std::lock_guard lock(quotaMutex_);
    // The flag makes a second release harmless; without it the counter could drop below zero and
    // wrap.
    if (ticket.reservationReleased) return;
    reservedBytes_ -= uploadReservationBytes(ticket.record.manifest);
    ticket.reservationReleased = true;
}

std::uint64_t UploadTicketStore::reservedBytes() {
    std::lock_guard lock(quotaMutex_);
    return reservedBytes_;
}

void UploadTicketStore::setPending(const std::string& id, bool waiting) {
    std::lock_guard lock(mutex_);
    if (waiting) {
        pending_.insert(id);
    } else {
        pending_.erase(id);
    }
}

std::shared_ptr<UploadTicket> UploadTicketStore::cached(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto found = tickets_.find(id);
    return found == tickets_.end() ? nullptr : found->second;
}

// The caller holds mutex_ and has checked that the id is not cached; otherwise emplace would keep
// the old ticket while the bytes were counted twice. A ticket with a result holds no reservation.
// Others are added without a quota check, so reloaded tickets can push the total past the quota.
void UploadTicketStore::cacheLoadedLocked(std::string_view id,
                                          const std::shared_ptr<UploadTicket>& ticket) {
    tickets_.emplace(std::string(id), ticket);
    if (ticket->record.result) {
        ticket->reservationReleased = true;
    } else {
        std::lock_guard lock(quotaMutex_);
        reservedBytes_ += uploadReservationBytes(ticket->record.manifest);
    }
}

std::shared_ptr<UploadTicket> UploadTicketStore::loadUncached(std::string_view id) {
    auto ticket = std::make_shared<UploadTicket>();
    ticket->record = readUploadTicket(folderOf(id) / "ticket.json", id);
    return ticket;
}

// The id is validated before it becomes part of a path. mutex_ is held through the file read, so
// two callers cannot both load one id and reserve its space twice.
std::shared_ptr<UploadTicket> UploadTicketStore::load(std::string_view id) {
    if (!validRecordingID(id)) throwUpload(uploadCodeInvalid, errUploadInvalid);
    std::lock_guard lock(mutex_);
    if (auto found = tickets_.find(id); found != tickets_.end()) return found->second;
    auto ticket = loadUncached(id);
    cacheLoadedLocked(id, ticket);
    return ticket;
}

void UploadTicketStore::save(const UploadTicket& ticket) {
    const std::string text = json::encode(ticket.record);
    const fs::path folder = folderOf(ticket.record.manifest.id);
    files::createFolders(folder);
    // The new text is flushed under a temporary name and then renamed over the old ticket, so a
    // crash leaves either the old or the new ticket complete. A leftover ticket.new is truncated
    // by the next save.
    writeFlushed(folder / "ticket.new", text);
    fs::rename(folder / "ticket.new", folder / "ticket.json");
    flushFolder(folder);
}

void UploadTicketStore::removeFolder(std::string_view id) {
    fs::remove_all(folderOf(id));
}

// Deletes only the data, named file-0, file-1 and so on beside body.gz. ticket.json stays, so the
// stored result can still be looked up.
void UploadTicketStore::removeBody(const UploadTicket& ticket) {
    const fs::path folder = folderOf(ticket.record.manifest.id);
    std::error_code ignored;
    fs::remove(folder / "body.gz", ignored);
    for (std::size_t i = 0; i < ticket.record.manifest.files.size(); ++i) {
        fs::remove(folder / fmt::format("file-{}", i), ignored);
    }
}

void UploadTicketStore::sweep(WallTime now) {
    const std::int64_t nowUnix = unixSeconds(now);
    std::lock_guard lock(mutex_);
    for (auto it = tickets_.begin(); it != tickets_.end();) {
        UploadTicket& ticket = *it->second;
        std::lock_guard ticketLock(ticket.mutex);
        // A ticket in use or waiting in pending_ is kept even when expired. The comparison is
        // strict: with expires at 1000, the ticket stays at 1000 and goes at 1001.
        if (!ticket.uploadActive && !pending_.contains(it->first) &&
            ticket.record.expires < nowUnix) {
            // Another thread may still hold a pointer to this ticket; the flag tells grant to
            // refuse it as expired.
            ticket.retired = true;
            releaseReservation(ticket);
            std::error_code ignored;
            fs::remove_all(folderOf(it->first), ignored);
            it = tickets_.erase(it);
        } else {
            ++it;
        }
    }
    std::error_code error;
    for (fs::directory_iterator entry(options_.root, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::error_code statError;
        // is_directory follows links, so links are excluded separately. Together with the id check
        // this limits the removal below to real folders named like an upload, and cached tickets
        // are left to the loop above.
        if (!entry->is_directory(statError) || entry->is_symlink(statError) ||
            !validRecordingID(name) || tickets_.contains(name)) {
            continue;
        }
        std::shared_ptr<UploadTicket> ticket;
        try {
            ticket = loadUncached(name);
        } catch (const std::exception&) {
        }
        if (!ticket || ticket->record.expires < nowUnix) {
            std::error_code ignored;
            fs::remove_all(entry->path(), ignored);
            continue;
        }
        // A hand-off does not outlive the host: an offer without a stored result is withdrawn,
        // so the upload can be finished or granted again.
        if (!ticket->record.result && ticket->record.handedOff) {
            // The ticket is not cached yet, so no other thread can see it and its mutex is not
            // needed. If the save fails, the ticket is still cached with the hand-off withdrawn.
            ticket->record.handedOff = false;
            try {
                save(*ticket);
            } catch (const std::exception&) {
            }
        }
        cacheLoadedLocked(name, ticket);
        // Once a result is stored the data is no longer needed, and the ticket's reservation is
        // not counted either.
        if (ticket->record.result) removeBody(*ticket);
    }
}

FileUploadGrant UploadTicketStore::grant(const FileUploadManifest& manifest,
                                         const std::string& controllerID) {
    if (!validUploadManifest(manifest)) throwUpload(uploadCodeInvalid, errUploadInvalidMetadata);
    // With no callback set, every upload is refused.
    if (!options_.uploadAllowed || !options_.uploadAllowed(controllerID, manifest.kind)) {
        throwUpload(uploadCodeUnavailable, errFileUploadUnavailable);
    }
    // Runs before the limits are checked, so expired tickets give back their slots and bytes to
    // this request.
    sweep(clock_.wallNow());
    const std::string& id = manifest.id;
    const std::uint64_t reservation = uploadReservationBytes(manifest);

    std::shared_ptr<UploadTicket> ticket;
    try {
        ticket = load(id);
    } catch (const FileUploadError& error) {
        // A corrupt ticket is discarded and the grant goes on as for a new upload. The cache is
        // searched again under the lock because another call may have created a good ticket
        // meanwhile, whose folder must stay.
        if (error.code() != uploadCodeCorrupt) throw;
        std::lock_guard lock(mutex_);
        if (auto found = tickets_.find(id); found != tickets_.end()) {
            ticket = found->second;
        } else {
            removeFolder(id);
        }
    } catch (const std::exception&) {
        // No stored ticket is the normal case for a new upload and leaves the pointer null.
        if (!notFound(std::current_exception())) throw;
    }

    // A ticket this call creates is dropped again, with its reservation, when the call fails.
    bool created = false;
    if (!ticket) {
        std::lock_guard lock(mutex_);
        // mutex_ was released after load, so another grant may have added this id since.
        if (auto found = tickets_.find(id); found != tickets_.end()) {
            ticket = found->second;
        } else {
            // The count is tested first, so reserve is not called when the table is full and there
            // is nothing to give back.
            if (tickets_.size() >= maximumUploadTickets ||
                !reserve(static_cast<std::int64_t>(reservation))) {
                throwUpload(uploadCodeQuota, errUploadStorageFull);
            }
            ticket = std::make_shared<UploadTicket>();
            ticket->record.manifest = manifest;
            ticket->record.controllerID = controllerID;
            // Set before the ticket enters tickets_, since a sweep judges it by this value as soon
            // as it is visible there.
            ticket->record.expires = unixSeconds(clock_.wallNow() + uploadGrantLifetime);
            tickets_.emplace(id, ticket);
            created = true;
        }
    }
    auto dropCreated = [&] {
        if (!created) return;
        std::lock_guard lock(mutex_);
        std::lock_guard ticketLock(ticket->mutex);
        if (auto found = tickets_.find(id); found != tickets_.end() && found->second == ticket) {
            tickets_.erase(found);
        }
        // A grant already waiting on this ticket's mutex then sees it as expired instead of using
        // a dropped ticket.
        ticket->retired = true;
        releaseReservation(*ticket);
        std::error_code ignored;
        fs::remove_all(folderOf(id), ignored);
    };
    try {
        // pending_ is guarded by mutex_, so it is read before that lock is let go. The ticket's
        // own mutex stays held to the end, which keeps two grants for one id from mixing their
        // changes.
        std::unique_lock lock(mutex_);
        std::unique_lock ticketLock(ticket->mutex);
        const bool waiting = pending_.contains(id);
        lock.unlock();
        UploadTicketRecord& record = ticket->record;

        if (ticket->retired) throwUpload(uploadCodeExpired, errUploadExpired);
        if (record.controllerID != controllerID) {
            throwUpload(uploadCodeIdentityChanged, errUploadControllerChanged);
        }
        if (record.result) {
            if (record.result->accepted)
                throwUpload(uploadCodeCompleted, errUploadAlreadyCompleted);
            if (ticket->uploadActive || waiting)
                throwUpload(uploadCodeBusy, errUploadResultReturning);
            // A rejected upload may be tried again only if its result was handed off, the
            // rejection allows a retry and the manifest is unchanged.
            if (!(record.handedOff && record.retryableRejected &&
                  sameManifest(manifest, record.manifest))) {
                throwUpload(uploadCodeConflict, errUploadRejectedMetadataChanged);
            }
        } else if (ticket->uploadActive || record.handedOff) {
            throwUpload(uploadCodeBusy, errUploadInProgress);
        }
        if (!sameManifest(manifest, record.manifest)) {
            // Only the change is reserved: from 500 to 800 bytes asks for 300 more, from 800 to
            // 500 gives 300 back. This branch is reached only without a result, while the old
            // reservation is still counted.
            const auto difference =
                static_cast<std::int64_t>(reservation) -
                static_cast<std::int64_t>(uploadReservationBytes(record.manifest));
            if (!reserve(difference)) throwUpload(uploadCodeQuota, errUploadStorageFull);
            try {
                // Files received under the old manifest do not fit the new one. If removal fails,
                // the old manifest stays, so the difference must be undone to match it.
                removeFolder(id);
            } catch (...) {
                reserve(-difference);
                throw;
            }
            record.manifest = manifest;
            record.tokenHash.clear();
        }
        // Done before reserving again, so a failure here has nothing to give back.
        capacityFor(reservation);
        bool reservedAgain = false;
        // The finished attempt had released its bytes, so a retry must reserve them anew;
        // reservedAgain records that they are to be returned if a later step fails.
        if (record.result && ticket->reservationReleased) {
            if (!reserve(static_cast<std::int64_t>(reservation))) {
                throwUpload(uploadCodeQuota, errUploadStorageFull);
            }
            reservedAgain = true;
        }
        auto giveBack = [&] {
            if (reservedAgain) reserve(-static_cast<std::int64_t>(reservation));
        };
        Bytes secret;
        try {
            secret = randomBytes(32);
        } catch (...) {
            giveBack();
            throw;
        }
        std::string token = base64UrlEncode(secret);
        std::fill(secret.begin(), secret.end(), 0);

        // save writes the record itself, so the changes must be made before it is known whether
        // they can be stored. These copies let a failed save put the ticket back.
        const auto previousResult = record.result;
        const bool previousHandedOff = record.handedOff;
        const bool previousRetryable = record.retryableRejected;
        const bool previousReleased = ticket->reservationReleased;
        const std::string previousHash = record.tokenHash;
        const std::int64_t previousExpires = record.expires;
        if (record.result) {
            record.result.reset();
            record.handedOff = false;
            record.retryableRejected = false;
            ticket->reservationReleased = false;
        }
        // Only the hash is stored; the token leaves solely in the returned grant. Replacing the
        // hash also ends the validity of an earlier token.
        record.tokenHash = sha256Hex(asBytes(token));
        record.expires = unixSeconds(clock_.wallNow() + uploadGrantLifetime);
        try {
            save(*ticket);
        } catch (...) {
            record.result = previousResult;
            record.handedOff = previousHandedOff;
            record.retryableRejected = previousRetryable;
            // Restoring this flag and calling giveBack belong together: a ticket marked as
            // released must have no bytes left in the count.
            ticket->reservationReleased = previousReleased;
            record.tokenHash = previousHash;
            record.expires = previousExpires;
            giveBack();
            std::fill(token.begin(), token.end(), '\0');
            throw;
        }
        FileUploadGrant grant;
        grant.id = id;
        grant.port = options_.port;
        grant.token = std::move(token);
        grant.certificate = options_.certificate ? options_.certificate() : Bytes{};
        return grant;
    } catch (...) {
        // The locks taken inside the try block are already released here, so dropCreated can take
        // them again in the usual order. It does nothing for a ticket that existed before this
        // call.
        dropCreated();
        throw;
    }
}

}  // namespace corvane::transport
