// The tickets of granted uploads and their storage: one folder per upload below the upload folder
// ("ticket.json", "body.gz", "file-0", …), the periodic sweep of expired uploads, the storage
// quota with its reservations, and the grant that creates or refreshes a ticket and issues its
// bearer token. Only the token's SHA-256 is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "corvane/platform/clock.hpp"
#include "corvane/transport/file_uploads.hpp"
#include "corvane/transport/upload_records.hpp"

namespace corvane::transport {

inline constexpr std::size_t maximumUploadTickets = 128;
inline constexpr std::size_t maximumUploadTicketBytes = 131072;
inline constexpr std::chrono::minutes uploadGrantLifetime{30};
inline constexpr std::chrono::seconds uploadSweepInterval{60};
inline constexpr std::uint64_t minimumUploadQuotaBytes = std::uint64_t{8} << 30;      // 8 GiB
inline constexpr std::uint64_t uploadFreeSpaceMarginBytes = std::uint64_t{64} << 20;  // 64 MiB

// The persisted part of a ticket, "ticket.json".
struct UploadTicketRecord {
    FileUploadManifest manifest;
    std::string controllerID;
    std::string tokenHash;     // lower-case hexadecimal SHA-256 of the current token's text
    std::int64_t expires = 0;  // Unix seconds
    std::optional<FileUploadResult> result;
    bool handedOff = false;
    bool retryableRejected = false;

    static constexpr auto jsonFields() {
        using S = UploadTicketRecord;
        return std::tuple{json::field("manifest", &S::manifest),
                          json::field("controllerID", &S::controllerID),
                          json::field("tokenHash", &S::tokenHash),
                          json::field("expires", &S::expires),
                          json::field("result", &S::result),
                          json::field("handedOff", &S::handedOff, json::omitEmpty),
                          json::field("retryableRejected", &S::retryableRejected, json::omitEmpty)};
    }
};

// One upload's ticket. The flags below `record` live in memory only; everything is guarded by
// `mutex`.
struct UploadTicket {
    std::mutex mutex;
    UploadTicketRecord record;
    bool uploadActive = false;         // a request handler is receiving the body now
    bool retired = false;              // swept: whoever still holds it treats it as gone
    bool reservationReleased = false;  // its bytes are not counted in the reservations
};

// The bytes an upload holds on disk at most: the body and the unpacked files together.
std::uint64_t uploadReservationBytes(const FileUploadManifest& manifest);

// Whether `token` is the ticket's current bearer token: its SHA-256 compared in constant time. An
// empty token hash (a manifest changed since the last grant) matches nothing.
bool uploadTokenMatches(const UploadTicketRecord& record, std::string_view token);

// Reads and checks one "ticket.json" for upload `id`. Throws std::filesystem::filesystem_error
// when the file cannot be opened (a missing one with no_such_file_or_directory), and
// FileUploadError "corrupt upload ticket" for a file that is too long or does not hold a valid
// ticket of this id. Keys are matched without regard to case.
UploadTicketRecord readUploadTicket(const std::filesystem::path& path, std::string_view id);

// The size of every entry of a folder tree that is not a folder; entries that vanish during the
// walk are skipped. Throws std::filesystem::filesystem_error for any other failure.
std::uint64_t directoryBytes(const std::filesystem::path& folder);

struct UploadTicketStoreOptions {
    std::filesystem::path root;  // the upload folder
    std::uint16_t port = 0;      // named in every grant
    // Whether the controller may upload the kind now (Server::uploadAllowed).
    std::function<bool(std::string_view controllerID, std::string_view kind)> uploadAllowed;
    // The host certificate named in every grant.
    std::function<Bytes()> certificate;
    // Replacements for the measurements, for tests: the quota itself, and the free bytes of the
    // folder's volume (statvfs otherwise; nullopt when it cannot be read).
    std::optional<std::uint64_t> quota;
    std::function<std::optional<std::uint64_t>()> freeBytes;
};

class UploadTicketStore {
  public:
    UploadTicketStore(UploadTicketStoreOptions options, const Clock& clock);
    ~UploadTicketStore();  // stops the sweeper
    UploadTicketStore(const UploadTicketStore&) = delete;
    UploadTicketStore& operator=(const UploadTicketStore&) = delete;

    // Sweeps every 60 s on the store's clock until stopSweeper() or destruction.
    void startSweeper();
    void stopSweeper();

    // Creates or refreshes the upload's ticket and issues a new token. Throws FileUploadError.
    FileUploadGrant grant(const FileUploadManifest& manifest, const std::string& controllerID);

    std::shared_ptr<UploadTicket> cached(std::string_view id);
    // The ticket from memory or from its folder (then cached, its reservation counted unless it
    // holds a result). Throws FileUploadError "invalid upload" for a malformed id, and the
    // failures of readUploadTicket.
    std::shared_ptr<UploadTicket> load(std::string_view id);
    // Writes the ticket through "ticket.new" and a rename; the caller holds the ticket's lock.
    void save(const UploadTicket& ticket);
    // Deletes expired uploads that nothing is receiving or waiting for, and caches the valid
    // tickets found on disk (deleting the body of those with a result).
    void sweep(WallTime now);
    // Deletes "body.gz" and the unpacked files; failures are ignored.
    void removeBody(const UploadTicket& ticket);

    std::uint64_t storageQuota();
    // Throws FileUploadError "file upload storage is full" or "not enough free space for file
    // upload" when `bytes` more do not fit.
    void capacityFor(std::uint64_t bytes);
    // Adds `delta` to the reservations; false (and nothing changed) when a positive delta would
    // pass the quota.
    bool reserve(std::int64_t delta);
    // Gives a ticket's reservation back once; the caller holds the ticket's lock.
    void releaseReservation(UploadTicket& ticket);
    std::uint64_t reservedBytes();

    // Hand-offs waiting for the host application, by upload id; the sweep skips their tickets.
    void setPending(const std::string& id, bool waiting);

    std::filesystem::path folderOf(std::string_view id) const {
        return options_.root / std::string(id);
    }
    const Clock& clock() const { return clock_; }

  private:
    std::optional<std::uint64_t> freeBytes();
    std::shared_ptr<UploadTicket> loadUncached(std::string_view id);
    void cacheLoadedLocked(std::string_view id, const std::shared_ptr<UploadTicket>& ticket);
    void removeFolder(std::string_view id);
    void scheduleSweep();

    UploadTicketStoreOptions options_;
    const Clock& clock_;
    std::mutex mutex_;  // guards tickets_ and pending_; taken before a ticket's lock
    std::map<std::string, std::shared_ptr<UploadTicket>, std::less<>> tickets_;
    std::set<std::string, std::less<>> pending_;
    std::mutex quotaMutex_;  // guards reservedBytes_; taken after a ticket's lock
    std::uint64_t reservedBytes_ = 0;
    std::mutex sweeperMutex_;  // guards the two below; never held while a sweep runs
    bool sweeperStopped_ = true;
    ClockTimer sweeperTimer_;
};

}  // namespace corvane::transport
