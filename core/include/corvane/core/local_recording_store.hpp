// The phone's store of screen recordings made for a paired Mac, kept until that Mac has taken
// them. Each recording has a folder of its own under the root, named by its id (a UUID in
// canonical upper-case text):
//
//   <id>/record.json    the LocalRecording, compact JSON of at most 262,144 bytes
//   <id>/recording.mp4  the movie, written by the capture at movieURL(id); gone once delivered
//   <id>/upload.gz      the prepared upload body; gone once delivered
//
// Folders are 0700 and files 0600; record files are replaced atomically and flushed with their
// folder. Entries of the root that are not named by a canonical id are left alone.
//
// The store's own failures are the bare cases of RecordingFiles::Failure; failures of the file
// layer, of the JSON reader and writer and of the body preparation pass through unchanged.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/core/recording_files.hpp"
#include "corvane/core/recording_records.hpp"
#include "corvane/core/recording_upload_workflow.hpp"
#include "corvane/core/upload_records.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

// One stored recording: the content of "record.json". A reader requires the first six members,
// reads the optional ones when present (absent ones are never written), ignores unknown members
// and fails on a state name outside the six.
struct LocalRecording {
    enum class State { capturing, pending, uploading, ready, failed, consumed };

    std::string id;
    std::string hostPin;   // public-key pin of the Mac it is meant for; never empty
    std::string hostName;  // that Mac's name when the recording was made
    std::int64_t createdUnix = 0;
    std::string note;
    State state = State::capturing;
    std::optional<RecordingDescriptor> descriptor;     // from finish on
    std::optional<FileUploadManifest> uploadManifest;  // of the prepared body
    std::optional<RecordingReceipt> receipt;           // the Mac's confirmation
    std::optional<std::string> error;                  // the last failure sentence for the user

    bool operator==(const LocalRecording&) const = default;

    friend constexpr auto jsonEnumValues(State) {
        return std::array{std::pair{State::capturing, std::string_view("capturing")},
                          std::pair{State::pending, std::string_view("pending")},
                          std::pair{State::uploading, std::string_view("uploading")},
                          std::pair{State::ready, std::string_view("ready")},
                          std::pair{State::failed, std::string_view("failed")},
                          std::pair{State::consumed, std::string_view("consumed")}};
    }

    static constexpr auto jsonFields() {
        using S = LocalRecording;
        return std::tuple{json::field("id", &S::id),
                          json::field("hostPin", &S::hostPin),
                          json::field("hostName", &S::hostName),
                          json::field("createdUnix", &S::createdUnix),
                          json::field("note", &S::note),
                          json::field("state", &S::state),
                          json::field("descriptor", &S::descriptor),
                          json::field("uploadManifest", &S::uploadManifest),
                          json::field("receipt", &S::receipt),
                          json::field("error", &S::error)};
    }
};

// An actor: its operations run one at a time, each to its end without waiting inside. Creation
// times come from the wall reading of the executor's clock.
class LocalRecordingStore : public Actor {
  public:
    // Touches no file. `reserve`: free volume bytes a new recording must leave; `capacity`: bytes
    // the stored movies and bodies may occupy together.
    LocalRecordingStore(const asio::any_io_executor& executor, std::filesystem::path root,
                        std::int64_t reserve, std::int64_t capacity);

    // Every readable record except consumed ones (whose folders are removed), newest first, equal
    // times by greater id first. Unreadable folders are passed over and left. With
    // `recoverInterrupted`, an uploading record becomes pending and a capturing one failed with
    // "Recording was interrupted before its movie was finalized.". A ready record whose receipt
    // matches its descriptor loses its movie and body.
    asio::awaitable<std::vector<LocalRecording>> load(bool recoverInterrupted);
    // A new capturing record. `invalid` for an empty pin or a note over 16,384 bytes, with a NUL
    // or not UTF-8; `full` while another record is capturing, when remainingBytes() is 0, or when
    // the free space is not above the reserve.
    asio::awaitable<LocalRecording> create(std::string hostPin, std::string hostName,
                                           std::string note);
    // Where the capture writes the movie; no file needs to exist. Depends only on the fixed root,
    // so it may be called from any thread. `invalid` for an id that is not canonical.
    std::filesystem::path movieURL(std::string_view id) const;
    // Describes the finished movie and makes the record pending; `invalid` unless it was
    // capturing and the movie gives a valid descriptor (the record then stays as it was).
    asio::awaitable<LocalRecording> finish(std::string id, double durationSeconds);
    // Stores a state and failure sentence (none clears it); a ready or consumed record is left.
    asio::awaitable<void> setState(std::string id, LocalRecording::State state,
                                   std::optional<std::string> error);
    // Edits the note of a record that is neither capturing nor consumed (those are left); the
    // descriptor keeps its note. `invalid` for a note that create would refuse.
    asio::awaitable<void> setNote(std::string id, std::string note);
    // The upload body and its manifest, prepared once and then reused while the body still
    // matches the manifest (`mismatch` otherwise). `invalid` without a descriptor or unless
    // pending, uploading or failed.
    asio::awaitable<PreparedRecordingUpload> preparedUpload(std::string id);
    // Up to RecordingPolicy::chunkBytes bytes of the movie from `offset`. `invalid` without a
    // descriptor or for an offset outside the movie; `mismatch` when the movie's size changed;
    // `missing` when nothing could be read.
    asio::awaitable<Bytes> readChunk(std::string id, std::int64_t offset);
    // Records the Mac's receipt and makes the record ready, removing the movie and the body;
    // `mismatch`, writing nothing, without a descriptor or when the receipt does not match it.
    asio::awaitable<void> delivered(std::string id, RecordingReceipt receipt);
    // Forgets a ready record that has a receipt (`invalid` otherwise) and removes its folder.
    asio::awaitable<void> consumed(std::string id);
    // Removes a readable recording's folder, in any state; a failed removal is reported.
    asio::awaitable<void> discard(std::string id);
    // Removes every recording whose host pin begins with none of the non-empty texts of
    // `keeping`, and every folder named by an id whose record cannot be read. The first failed
    // removal ends the sweep.
    asio::awaitable<void> removeUnpairedHosts(std::set<std::string> keeping);
    // Copies the undelivered recordings (neither ready nor consumed) of the Mac whose pin begins
    // with `hostFingerprint` into `folder`/<id>/: the movie, when there is one, as
    // "recording.mp4" (never replacing a file there) and a summary "Recording.txt". `invalid`
    // for an empty fingerprint; the first failure ends the export.
    asio::awaitable<void> exportPending(std::string hostFingerprint, std::filesystem::path folder);
    // Bytes that may still be recorded: the smaller of the capacity less the stored movies and
    // bodies and the free space less the reserve, never below 0. `invalid` for a stored file that
    // is not a regular file, or a folder named by a UUID in other than canonical form.
    asio::awaitable<std::int64_t> remainingBytes();

    // The largest "record.json" the store reads or writes.
    static constexpr std::size_t maximumRecordBytes = RecordingFiles::maximumRecordBytes;

  private:
    std::filesystem::path directory(std::string_view id) const;
    LocalRecording read(std::string_view id) const;
    void save(const LocalRecording& record) const;
    std::vector<LocalRecording> scan(bool recoverInterrupted) const;
    std::int64_t measureRemainingBytes() const;

    asio::awaitable<std::vector<LocalRecording>> loadOnStrand(bool recoverInterrupted);
    asio::awaitable<LocalRecording> createOnStrand(std::string hostPin, std::string hostName,
                                                   std::string note);
    asio::awaitable<LocalRecording> finishOnStrand(std::string id, double durationSeconds);
    asio::awaitable<void> setStateOnStrand(std::string id, LocalRecording::State state,
                                           std::optional<std::string> error);
    asio::awaitable<void> setNoteOnStrand(std::string id, std::string note);
    asio::awaitable<PreparedRecordingUpload> preparedUploadOnStrand(std::string id);
    asio::awaitable<Bytes> readChunkOnStrand(std::string id, std::int64_t offset);
    asio::awaitable<void> deliveredOnStrand(std::string id, RecordingReceipt receipt);
    asio::awaitable<void> consumedOnStrand(std::string id);
    asio::awaitable<void> discardOnStrand(std::string id);
    asio::awaitable<void> removeUnpairedHostsOnStrand(std::set<std::string> keeping);
    asio::awaitable<void> exportPendingOnStrand(std::string hostFingerprint,
                                                std::filesystem::path folder);
    asio::awaitable<std::int64_t> remainingBytesOnStrand();

    std::filesystem::path root_;
    std::int64_t reserve_;
    std::int64_t capacity_;
};

}  // namespace corvane::core
