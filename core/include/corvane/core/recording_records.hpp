// The records of one screen recording that the phone sends to the Mac: what the phone declares
// (descriptor), what the Mac stored (receipt), one request on the recording channel (command) and
// the Mac's answer (reply), with the limits every end applies.
//
// JSON: a descriptor and a receipt always write and require every key; a command writes
// "descriptor", "offset", "data" and "note" only when present (a present empty note or chunk is
// written) and reads a missing or null key as absent; a reply does the same for "offset",
// "receipt" and "error". An action other than the five exact texts fails the whole record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

// The limits of recordings; constants only.
struct RecordingPolicy {
    RecordingPolicy() = delete;
    static constexpr double maximumSeconds = 900;
    // A descriptor's duration may run this far past maximumSeconds.
    static constexpr double maximumDescriptorSeconds = maximumSeconds + 2;
    static constexpr std::int64_t maximumPendingBytes = 2'147'483'648;  // 2^31
    // Volume space that must stay free besides a recording's bytes.
    static constexpr std::int64_t freeSpaceReserve = 1'073'741'824;  // 2^30
    static constexpr std::size_t maximumNoteBytes = 16'384;
    static constexpr std::size_t chunkBytes = 262'144;  // largest "append" chunk
    // The last second of the year 9999, UTC.
    static constexpr std::int64_t maximumCreatedUnix = 253'402'300'799;
};

// Whether `id` is a UUID in its canonical upper-case text.
bool isCanonicalRecordingID(std::string_view id);
// Whether `digest` is 64 lower-case hexadecimal digits.
bool isRecordingDigest(std::string_view digest);
// At most maximumNoteBytes bytes of valid UTF-8 without a NUL character; the empty note passes.
bool isValidRecordingNote(std::string_view note);

struct RecordingDescriptor {
    std::string id;
    std::int64_t createdUnix = 0;
    double durationSeconds = 0;
    std::int64_t byteCount = 0;
    std::string sha256;
    std::string note;

    // Texts compare by canonical equivalence, the duration by floating-point equality.
    bool operator==(const RecordingDescriptor& other) const;

    bool isValid() const;
    // "yyyy-MM-dd_HH-mm-ss_" of the capture time in UTC, then the id.
    std::string folderName() const;
    // A Markdown description of the recording that names the movie "recording.mp4".
    std::string contextMarkdown() const;
    // A copy with another note; the note is not tested.
    RecordingDescriptor replacingNote(std::string newNote) const;
    // The movie path alone, or the note, an empty line, then "Recording: " and the path.
    std::string clipboardText(std::string_view moviePath) const;

    static constexpr auto jsonFields() {
        using S = RecordingDescriptor;
        return std::tuple{json::field("id", &S::id),
                          json::field("createdUnix", &S::createdUnix),
                          json::field("durationSeconds", &S::durationSeconds),
                          json::field("byteCount", &S::byteCount),
                          json::field("sha256", &S::sha256),
                          json::field("note", &S::note)};
    }
};

struct RecordingReceipt {
    std::string id;
    std::int64_t byteCount = 0;
    std::string sha256;
    std::string moviePath;  // absolute; the movie file is named "recording.mp4"

    RecordingReceipt() = default;
    RecordingReceipt(std::string id, std::int64_t byteCount, std::string sha256,
                     std::string moviePath);
    // The descriptor's id, size and digest with the stored movie's path.
    RecordingReceipt(const RecordingDescriptor& descriptor, std::string moviePath);

    bool operator==(const RecordingReceipt& other) const;

    // Whether this receipt answers `descriptor`: same id, size and digest, and an absolute movie
    // path ending "/recording.mp4" with no NUL or line feed in it.
    bool matches(const RecordingDescriptor& descriptor) const;

    static constexpr auto jsonFields() {
        using S = RecordingReceipt;
        return std::tuple{json::field("id", &S::id), json::field("byteCount", &S::byteCount),
                          json::field("sha256", &S::sha256),
                          json::field("moviePath", &S::moviePath)};
    }
};

enum class RecordingAction { begin, append, finish, status, copy };

constexpr auto jsonEnumValues(RecordingAction) {
    using A = RecordingAction;
    return std::array{std::pair{A::begin, std::string_view("begin")},
                      std::pair{A::append, std::string_view("append")},
                      std::pair{A::finish, std::string_view("finish")},
                      std::pair{A::status, std::string_view("status")},
                      std::pair{A::copy, std::string_view("copy")}};
}

// One request about one recording. Whole commands are tested by the transport on both ends.
struct RecordingCommand {
    RecordingAction action = RecordingAction::status;
    std::string id;
    std::optional<RecordingDescriptor> descriptor;  // only with "begin"
    std::optional<std::int64_t> offset;             // only with "append"
    std::optional<Bytes> data;                      // one chunk, only with "append"
    std::optional<std::string> note;                // only with "copy"

    bool operator==(const RecordingCommand&) const = default;
    static constexpr auto jsonFields() {
        using S = RecordingCommand;
        return std::tuple{json::field("action", &S::action),
                          json::field("id", &S::id),
                          json::field("descriptor", &S::descriptor),
                          json::field("offset", &S::offset),
                          json::field("data", &S::data),
                          json::field("note", &S::note)};
    }
};

struct RecordingReply {
    bool accepted = false;
    std::optional<std::int64_t> offset;
    std::optional<RecordingReceipt> receipt;
    std::optional<std::string> error;  // the sentence to show when not accepted

    bool operator==(const RecordingReply&) const = default;
    static constexpr auto jsonFields() {
        using S = RecordingReply;
        return std::tuple{json::field("accepted", &S::accepted), json::field("offset", &S::offset),
                          json::field("receipt", &S::receipt), json::field("error", &S::error)};
    }
};

}  // namespace corvane::core
