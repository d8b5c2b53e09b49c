/*
 * Keeps recordings on disk, one folder per recording ID under a common root, each holding a JSON
 * record, the movie and the prepared upload body. The public methods that return awaitables pass
 * their work to an OnStrand counterpart, which takes the current state from disk, since no record
 * is cached between calls. A recording goes from capturing to pending when it is finished, to
 * ready when a matching receipt arrives, and to consumed just before its folder is deleted. The
 * new state is saved before files are deleted, so a later scan can complete a cleanup that was cut
 * short.
 */
#include "corvane/core/local_recording_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

#include "corvane/core/recording_files.hpp"
#include "corvane/core/sentences.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/uuid.hpp"
#include "file_copy.hpp"

namespace corvane::core {

namespace {

namespace fs = std::filesystem;
using files::FileDescriptor;
using files::FileError;
using files::FileErrorKind;
using StoreState = LocalRecording::State;
using StoreCase = RecordingFiles::Failure::Case;

// These names are the on-disk layout, so changing one cuts off the recordings already stored. The
// movie's name is also written into upload manifests and compared again in
// preparedUploadOnStrand().
constexpr const char* recordFileName = "record.json";
constexpr const char* movieFileName = "recording.mp4";
constexpr const char* bodyFileName = "upload.gz";
constexpr const char* summaryFileName = "Recording.txt";

[[noreturn]] void failRecordingStore(StoreCase which) {
    throw RecordingFiles::Failure(which);
}

[[noreturn]] void failRecordingStoreCall(int errorNumber, std::string_view operation,
                                         const fs::path& path) {
    // Only a missing item and a path component that is not a folder get a kind of their own; the
    // original errno is passed along in each case.
    FileErrorKind kind = FileErrorKind::io;
    if (errorNumber == ENOENT) kind = FileErrorKind::notFound;
    if (errorNumber == ENOTDIR) kind = FileErrorKind::notFolder;
    throw FileError(kind, errorNumber, operation, path);
}

// The names in `folder`, hidden ones included.
std::vector<std::string> recordingStoreEntries(const fs::path& folder) {
    // The names are collected in full before returning, so callers can delete folders while
    // looping over them without disturbing a live directory iterator.
    std::vector<std::string> names;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    } catch (const fs::filesystem_error& error) {
        failRecordingStoreCall(error.code().value(), "list", folder);
    }
    return names;
}

// Removals that only tidy up: a failure (the item being gone already, say) changes nothing.
void removeRecordingFileQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void removeRecordingFolderQuietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Removals that are the operation's purpose report their failure.
void removeRecordingFolder(const fs::path& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) failRecordingStoreCall(error.value(), "remove", folder);
}

// An overflow is always answered with the maximum, which suits operands that are not negative. The
// caller adds file sizes to a total that starts at zero.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

std::int64_t saturatingDifference(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    // Subtracting a positive number can only overflow downwards and subtracting a negative one
    // only upwards, so the sign of `b` picks the limit. For example, 5 minus the smallest int64
    // gives the largest one.
    if (__builtin_sub_overflow(a, b, &difference))
        return b > 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    return difference;
}

// "Recording.txt": when, for which computer, in which state, then the note.
std::string recordingSummaryText(const LocalRecording& record) {
    std::tm parts{};
    const auto seconds = static_cast<std::time_t>(record.createdUnix);
    // Converts to UTC, which the fixed "+0000" relies on. A `createdUnix` of 0 gives tm_year 70
    // and tm_mon 0, printed as "1970-01-01 00:00:00 +0000".
    gmtime_r(&seconds, &parts);
    const std::string created =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", parts.tm_year + 1900,
                    parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return fmt::format("Recorded on iPhone: {}\nComputer: {}\nState: {}\n\n{}\n", created,
                       record.hostName, json::rawText(record.state), record.note);
}

}  // namespace

// Touches no disk; the root folder is created by the first scan. `reserve` is the free disk space
// to leave alone and `capacity` the limit for the store's own files, both in bytes.
LocalRecordingStore::LocalRecordingStore(const asio::any_io_executor& executor, fs::path root,
                                         std::int64_t reserve, std::int64_t capacity)
    : Actor(executor), root_(std::move(root)), reserve_(reserve), capacity_(capacity) {}

// The ID becomes a path component, so it is checked before it is joined to the root. Each
// operation that takes an ID passes through here, directly or by way of read().
fs::path LocalRecordingStore::directory(std::string_view id) const {
    if (!isCanonicalRecordingID(id)) failRecordingStore(StoreCase::invalid);
    return root_ / std::string(id);
}

fs::path LocalRecordingStore::movieURL(std::string_view id) const {
    return directory(id) / movieFileName;
}

LocalRecording LocalRecordingStore::read(std::string_view id) const {
    const fs::path folder = directory(id);
    struct stat status {};
    // lstat does not follow links, so a link in place of the recording's folder fails the folder
    // test below. A missing folder is reported as a FileError, not as a RecordingFiles::Failure.
    if (::lstat(folder.c_str(), &status) != 0)
        failRecordingStoreCall(errno, "read the attributes of", folder);
    if (!S_ISDIR(status.st_mode)) failRecordingStore(StoreCase::invalid);
    LocalRecording record = RecordingFiles::read<LocalRecording>(folder / recordFileName);
    // The record must name the folder it lies in. Otherwise a later save() of it, which derives
    // the path from the record's ID, would write into another recording's folder.
    if (record.id != id) failRecordingStore(StoreCase::invalid);
    return record;
}

void LocalRecordingStore::save(const LocalRecording& record) const {
    const fs::path folder = directory(record.id);
    // Written as RecordingFiles::write writes records. A record that read() would refuse as too
    // large is never written, so the last readable one stays.
    json::EncodeOptions options;
    options.escapeSlash = true;
    const std::string text = json::encode(record, options);
    // The limit is applied to the exact bytes to be written, after escaping, because escaping
    // makes the text longer.
    if (text.size() > maximumRecordBytes) failRecordingStore(StoreCase::invalid);
    RecordingFiles::writeData(asBytes(text), folder / recordFileName);
}

// Lists the readable records and tidies up on the way. With `recoverInterrupted`, an upload or
// capture still marked as running is taken for one that was cut off, so pass true only when
// neither is in progress.
std::vector<LocalRecording> LocalRecordingStore::scan(bool recoverInterrupted) const {
    RecordingFiles::prepareDirectory(root_, true);
    std::vector<LocalRecording> listed;
    for (const std::string& name : recordingStoreEntries(root_)) {
        if (!isCanonicalRecordingID(name)) continue;
        // Declared outside the try block so that only read() is guarded. An exception from save()
        // further down ends the scan instead of passing for an unreadable folder.
        std::optional<LocalRecording> found;
        try {
            found = read(name);
        } catch (const std::exception&) {
            continue;  // unreadable folders stay for the unpaired-host sweep
        }
        LocalRecording& record = *found;
        const fs::path folder = root_ / name;
        if (record.state == StoreState::consumed) {
            // consumedOnStrand() saves this state before deleting the folder, so finding it here
            // means the deletion did not complete.
            removeRecordingFolderQuietly(folder);
            continue;
        }
        if (recoverInterrupted && record.state == StoreState::uploading) {
            // The upload manifest stays in the record, so the next preparedUpload() can check and
            // reuse the body already on disk.
            record.state = StoreState::pending;
            save(record);
        } else if (recoverInterrupted && record.state == StoreState::capturing) {
            record.state = StoreState::failed;
            record.error = localized(sentences::table, sentences::interruptedSentence);
            save(record);
        }
        // Repeats the cleanup of deliveredOnStrand() in case it stopped after saving. The receipt
        // is compared again because the movie is about to be deleted.
        if (record.state == StoreState::ready && record.descriptor && record.receipt &&
            record.receipt->matches(*record.descriptor)) {
            removeRecordingFileQuietly(folder / movieFileName);
            removeRecordingFileQuietly(folder / bodyFileName);
        }
        listed.push_back(std::move(record));
    }
    // Newest first. Recordings of the same second are ordered by descending ID, so the result does
    // not depend on the order in which the directory lists them.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const LocalRecording& a, const LocalRecording& b) {
                         if (a.createdUnix != b.createdUnix) return a.createdUnix > b.createdUnix;
                         return a.id > b.id;
                     });
    return listed;
}

// Takes the smaller of two margins: what the capacity leaves after the stored files, and what the
// disk has free beyond the reserve. With capacity 1000, used 300, available 900 and reserve 400,
// that is min(700, 500) = 500. A negative margin is returned as 0.
std::int64_t LocalRecordingStore::measureRemainingBytes() const {
    std::int64_t used = 0;
    for (const std::string& name : recordingStoreEntries(root_)) {
        if (!Uuid::parse(name)) continue;
        const fs::path folder = directory(name);  // `invalid` for a non-canonical spelling
        // The JSON record does not count towards the capacity.
        for (const char* stored : {movieFileName, bodyFileName}) {
            const fs::path file = folder / stored;
            struct stat status {};
            if (::lstat(file.c_str(), &status) != 0) {
                // An absent file counts as zero bytes: a new capture has no upload body and a
                // delivered recording has neither file. ENOTDIR arises when a plain file bears a
                // recording's name.
                if (errno == ENOENT || errno == ENOTDIR) continue;
                failRecordingStoreCall(errno, "read the attributes of", file);
            }
            if (!S_ISREG(status.st_mode)) failRecordingStore(StoreCase::invalid);
            used = saturatingSum(used, static_cast<std::int64_t>(status.st_size));
        }
    }
    const std::int64_t available = RecordingFiles::availableBytes(root_);
    const std::int64_t remaining =
        std::min(saturatingDifference(capacity_, used), saturatingDifference(available, reserve_));
    return std::max<std::int64_t>(remaining, 0);
}

asio::awaitable<std::vector<LocalRecording>> LocalRecordingStore::load(bool recoverInterrupted) {
    return onStrand(loadOnStrand(recoverInterrupted));
}

asio::awaitable<std::vector<LocalRecording>> LocalRecordingStore::loadOnStrand(
    bool recoverInterrupted) {
    co_return scan(recoverInterrupted);
}

// Takes the strings by value and moves them into the coroutine, so the returned awaitable does not
// refer to the caller's variables. The other methods with string arguments do the same.
asio::awaitable<LocalRecording> LocalRecordingStore::create(std::string hostPin,
                                                            std::string hostName,
                                                            std::string note) {
    return onStrand(createOnStrand(std::move(hostPin), std::move(hostName), std::move(note)));
}

asio::awaitable<LocalRecording> LocalRecordingStore::createOnStrand(std::string hostPin,
                                                                    std::string hostName,
                                                                    std::string note) {
    if (hostPin.empty() || !isValidRecordingNote(note)) failRecordingStore(StoreCase::invalid);
    // Passes false because a true scan would mark a running capture as failed and so let a second
    // one start. The scan also creates the root and drops consumed folders before the space is
    // measured.
    const std::vector<LocalRecording> listed = scan(false);
    if (std::any_of(listed.begin(), listed.end(), [](const LocalRecording& record) {
            return record.state == StoreState::capturing;
        }))
        failRecordingStore(StoreCase::full);
    if (measureRemainingBytes() < 1) failRecordingStore(StoreCase::full);
    if (RecordingFiles::availableBytes(root_) <= reserve_) failRecordingStore(StoreCase::full);

    LocalRecording record;
    record.id = Uuid::random().text();
    record.createdUnix =
        std::chrono::duration_cast<std::chrono::seconds>(clock().wallNow().time_since_epoch())
            .count();
    record.hostPin = std::move(hostPin);
    record.hostName = std::move(hostName);
    record.note = std::move(note);
    // Stored before any movie exists, so a capture that is cut off leaves a record which a
    // recovering scan can mark as failed.
    record.state = StoreState::capturing;
    const fs::path folder = directory(record.id);
    RecordingFiles::prepareDirectory(folder, true);
    try {
        save(record);
        // The new folder is itself an entry of the root, so the root has to be synchronized for
        // that entry to be durable.
        RecordingFiles::synchronizeDirectory(root_);
    } catch (...) {
        // The quiet removal keeps a second error from replacing the one being rethrown.
        removeRecordingFolderQuietly(folder);
        throw;
    }
    co_return record;
}

asio::awaitable<LocalRecording> LocalRecordingStore::finish(std::string id,
                                                            double durationSeconds) {
    return onStrand(finishOnStrand(std::move(id), durationSeconds));
}

// Size and hash are taken from the file on disk, so the movie must be completely written before
// this is called. Receipts are later matched against the descriptor built here.
asio::awaitable<LocalRecording> LocalRecordingStore::finishOnStrand(std::string id,
                                                                    double durationSeconds) {
    LocalRecording record = read(id);
    // A second call for the same recording fails here, because the first has already moved it to
    // pending.
    if (record.state != StoreState::capturing) failRecordingStore(StoreCase::invalid);
    const fs::path movie = directory(id) / movieFileName;
    RecordingDescriptor descriptor;
    descriptor.id = record.id;
    descriptor.createdUnix = record.createdUnix;
    descriptor.durationSeconds = durationSeconds;
    descriptor.byteCount = RecordingFiles::size(movie);
    descriptor.sha256 = RecordingFiles::hash(movie);
    descriptor.note = record.note;
    // Checked before anything is saved, so a rejected descriptor leaves the stored record in the
    // capturing state.
    if (!descriptor.isValid()) failRecordingStore(StoreCase::invalid);
    record.state = StoreState::pending;
    record.descriptor = std::move(descriptor);
    record.error.reset();
    save(record);
    co_return record;
}

asio::awaitable<void> LocalRecordingStore::setState(std::string id, LocalRecording::State state,
                                                    std::optional<std::string> error) {
    return onStrand(setStateOnStrand(std::move(id), state, std::move(error)));
}

asio::awaitable<void> LocalRecordingStore::setStateOnStrand(std::string id,
                                                            LocalRecording::State state,
                                                            std::optional<std::string> error) {
    LocalRecording record = read(id);
    // A late report, such as an upload failure arriving after delivery, is dropped without an
    // error. It would otherwise reopen a recording whose movie has been deleted.
    if (record.state == StoreState::ready || record.state == StoreState::consumed) co_return;
    record.state = state;
    // Replaces the earlier message even when no new one is given, which clears it.
    record.error = std::move(error);
    save(record);
}

asio::awaitable<void> LocalRecordingStore::setNote(std::string id, std::string note) {
    return onStrand(setNoteOnStrand(std::move(id), std::move(note)));
}

asio::awaitable<void> LocalRecordingStore::setNoteOnStrand(std::string id, std::string note) {
    if (!isValidRecordingNote(note)) failRecordingStore(StoreCase::invalid);
    LocalRecording record = read(id);
    if (record.state == StoreState::capturing || record.state == StoreState::consumed) co_return;
    // Only the record's own note changes. The descriptor keeps the note it got in
    // finishOnStrand(), so a manifest already prepared from it still matches.
    record.note = std::move(note);
    save(record);
}

asio::awaitable<PreparedRecordingUpload> LocalRecordingStore::preparedUpload(std::string id) {
    return onStrand(preparedUploadOnStrand(std::move(id)));
}

asio::awaitable<PreparedRecordingUpload> LocalRecordingStore::preparedUploadOnStrand(
    std::string id) {
    LocalRecording record = read(id);
    // A failed recording qualifies only if it has a descriptor. That separates a failed upload,
    // which can be repeated, from a capture that was never finished.
    if (!record.descriptor ||
        !(record.state == StoreState::pending || record.state == StoreState::uploading ||
          record.state == StoreState::failed))
        failRecordingStore(StoreCase::invalid);
    const fs::path folder = directory(id);
    const fs::path body = folder / bodyFileName;
    if (!record.uploadManifest) {
        // Without a saved manifest, a body on disk can only be left over from an attempt that did
        // not get as far as saving.
        removeRecordingFileQuietly(body);
        FileUploadManifest manifest = FileUploadManifest::prepare(
            record.id, "recording", {{movieFileName, folder / movieFileName}}, record.descriptor,
            body);
        record.uploadManifest = manifest;
        // Saved only after the body has been prepared, so a stored manifest always refers to a
        // completed preparation.
        save(record);
        co_return PreparedRecordingUpload{std::move(manifest), body};
    }
    const FileUploadManifest& stored = *record.uploadManifest;
    const bool fits = stored.id == record.id && stored.kind == "recording" && stored.recording &&
                      *stored.recording == *record.descriptor && stored.files.size() == 1 &&
                      stored.files[0].name == movieFileName;
    // Later calls hand out the same body again and do not rebuild it, so it must still agree with
    // the manifest. The size is compared first, which spares hashing a body of the wrong length.
    if (!fits || RecordingFiles::size(body) != stored.gzipBytes ||
        RecordingFiles::hash(body) != stored.gzipSHA256)
        failRecordingStore(StoreCase::mismatch);
    co_return PreparedRecordingUpload{stored, body};
}

asio::awaitable<Bytes> LocalRecordingStore::readChunk(std::string id, std::int64_t offset) {
    return onStrand(readChunkOnStrand(std::move(id), offset));
}

// Returns at most RecordingPolicy::chunkBytes bytes from `offset`. If chunks were 4 bytes and the
// movie 10, offset 8 would give 2 bytes and offset 10 would be refused as invalid.
asio::awaitable<Bytes> LocalRecordingStore::readChunkOnStrand(std::string id, std::int64_t offset) {
    const LocalRecording record = read(id);
    if (!record.descriptor || offset < 0 || offset >= record.descriptor->byteCount)
        failRecordingStore(StoreCase::invalid);
    const fs::path movie = directory(id) / movieFileName;
    // Checked for each chunk, so a movie whose length has changed since it was finished is not
    // sent in part.
    if (RecordingFiles::size(movie) != record.descriptor->byteCount)
        failRecordingStore(StoreCase::mismatch);
    const FileDescriptor opened(::open(movie.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) failRecordingStoreCall(errno, "open", movie);
    Bytes chunk(RecordingPolicy::chunkBytes);
    std::size_t filled = 0;
    // pread may return less than asked for, so `filled` advances both the place in the buffer and
    // the place in the file until the chunk is full or the file ends.
    while (filled < chunk.size()) {
        const ssize_t count = ::pread(opened.get(), chunk.data() + filled, chunk.size() - filled,
                                      static_cast<off_t>(offset) + static_cast<off_t>(filled));
        if (count < 0) {
            if (errno == EINTR) continue;
            failRecordingStoreCall(errno, "read", movie);
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    // The offset was inside the file when its size was checked, so reading nothing means the file
    // has shrunk since.
    if (filled == 0) failRecordingStore(StoreCase::missing);
    chunk.resize(filled);
    co_return chunk;
}

asio::awaitable<void> LocalRecordingStore::delivered(std::string id, RecordingReceipt receipt) {
    return onStrand(deliveredOnStrand(std::move(id), std::move(receipt)));
}

asio::awaitable<void> LocalRecordingStore::deliveredOnStrand(std::string id,
                                                             RecordingReceipt receipt) {
    LocalRecording record = read(id);
    // A receipt for other content must not get through, because the local movie is deleted below.
    if (!record.descriptor || !receipt.matches(*record.descriptor))
        failRecordingStore(StoreCase::mismatch);
    record.receipt = std::move(receipt);
    record.state = StoreState::ready;
    record.error.reset();
    // Saved before the files are removed. In the opposite order, an interruption could leave a
    // recording that still counts as pending but has no movie to upload.
    save(record);
    const fs::path folder = directory(id);
    removeRecordingFileQuietly(folder / movieFileName);
    removeRecordingFileQuietly(folder / bodyFileName);
    co_return;
}

asio::awaitable<void> LocalRecordingStore::consumed(std::string id) {
    return onStrand(consumedOnStrand(std::move(id)));
}

asio::awaitable<void> LocalRecordingStore::consumedOnStrand(std::string id) {
    LocalRecording record = read(id);
    // Consuming deletes the whole folder, so it is refused until a receipt shows that the movie
    // was delivered.
    if (record.state != StoreState::ready || !record.receipt)
        failRecordingStore(StoreCase::invalid);
    record.state = StoreState::consumed;
    save(record);
    // A folder left behind is removed by the next full scan.
    removeRecordingFolderQuietly(directory(id));
    co_return;
}

asio::awaitable<void> LocalRecordingStore::discard(std::string id) {
    return onStrand(discardOnStrand(std::move(id)));
}

// The record is read only as a check: a bad ID, a missing folder or an unreadable record throws
// before anything is deleted. The state does not matter, so this also removes recordings that were
// never uploaded.
asio::awaitable<void> LocalRecordingStore::discardOnStrand(std::string id) {
    (void)read(id);
    removeRecordingFolder(directory(id));
    co_return;
}

asio::awaitable<void> LocalRecordingStore::removeUnpairedHosts(std::set<std::string> keeping) {
    return onStrand(removeUnpairedHostsOnStrand(std::move(keeping)));
}

// Deletes each recording whose `hostPin` starts with none of the given values, whatever its state.
// Keeping "ab12" retains a `hostPin` of "ab12ff", while an empty set removes all recordings.
// Entries without a canonical recording ID are left alone.
asio::awaitable<void> LocalRecordingStore::removeUnpairedHostsOnStrand(
    std::set<std::string> keeping) {
    RecordingFiles::prepareDirectory(root_, true);
    std::vector<std::string> pins;
    for (const std::string& pin : keeping) {
        // An empty string is a prefix of every `hostPin` and would keep everything, so it is left
        // out.
        if (!pin.empty()) pins.push_back(pin);
    }
    for (const std::string& name : recordingStoreEntries(root_)) {
        if (!isCanonicalRecordingID(name)) continue;
        bool kept = false;
        try {
            const LocalRecording record = read(name);
            kept = std::any_of(pins.begin(), pins.end(), [&](const std::string& pin) {
                return record.hostPin.starts_with(pin);
            });
        } catch (const std::exception&) {
            kept = false;  // an unreadable folder is removed
        }
        if (!kept) removeRecordingFolder(root_ / name);
    }
    co_return;
}

asio::awaitable<void> LocalRecordingStore::exportPending(std::string hostFingerprint,
                                                         fs::path folder) {
    return onStrand(exportPendingOnStrand(std::move(hostFingerprint), std::move(folder)));
}

asio::awaitable<void> LocalRecordingStore::exportPendingOnStrand(std::string hostFingerprint,
                                                                 fs::path folder) {
    // Matching is by prefix here too, so an empty fingerprint would select the recordings of all
    // hosts.
    if (hostFingerprint.empty()) failRecordingStore(StoreCase::invalid);
    const fs::path target = fs::absolute(folder);
    for (const LocalRecording& record : scan(false)) {
        // Recordings in the ready state have nothing left to export, as their movie is deleted on
        // delivery.
        if (!record.hostPin.starts_with(hostFingerprint) || record.state == StoreState::ready ||
            record.state == StoreState::consumed)
            continue;
        const fs::path source = directory(record.id);
        const fs::path exported = target / record.id;
        files::createFolders(exported);
        // A capture that broke off early may have no movie; its summary is exported all the same.
        if (files::exists(source / movieFileName))
            copyFileNoReplace(source / movieFileName, exported / movieFileName);
        files::writeFileAtomically(exported / summaryFileName, recordingSummaryText(record));
    }
    co_return;
}

asio::awaitable<std::int64_t> LocalRecordingStore::remainingBytes() {
    return onStrand(remainingBytesOnStrand());
}

// Expects the root to exist, because measuring does not create it as a scan does. A missing root
// is reported as notFound.
asio::awaitable<std::int64_t> LocalRecordingStore::remainingBytesOnStrand() {
    co_return measureRemainingBytes();
}

}  // namespace corvane::core
