/*
 * Holds the rules and texts of recording records. A descriptor describes one recording and can
 * check itself, name its folder and write its text forms; a receipt repeats the ID, size and
 * digest with a movie path, and matches ties it back to a descriptor. Construction checks nothing,
 * so callers run isValid on a descriptor before relying on its fields.
 */
#include "corvane/core/recording_records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/platform/uuid.hpp"
#include "decimal_text.hpp"

namespace corvane::core {

namespace {

// Uses UTC, so the names and texts made from it do not depend on the machine's time zone.
std::tm recordingUtcTime(std::int64_t unixSeconds) {
    std::tm parts{};
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    gmtime_r(&seconds, &parts);
    return parts;
}

}  // namespace

bool isCanonicalRecordingID(std::string_view id) {
    const std::optional<Uuid> uuid = Uuid::parse(id);
    // Parsing alone is not enough: the text must equal the one the parsed value writes, which
    // leaves one accepted spelling for each ID.
    return uuid && uuid->text() == id;
}

bool isRecordingDigest(std::string_view digest) {
    // A SHA-256 digest has 32 bytes, two digits each. Capital letters are refused below, so a
    // digest has a single spelling.
    if (digest.size() != 64) return false;
    for (char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isValidRecordingNote(std::string_view note) {
    // The limit counts bytes, not characters. A zero byte is valid UTF-8 and therefore needs its
    // own test.
    return note.size() <= RecordingPolicy::maximumNoteBytes && utf8::isValid(note) &&
           note.find('\0') == std::string_view::npos;
}

bool RecordingDescriptor::operator==(const RecordingDescriptor& other) const {
    // Texts are compared by canonical equivalence, so an accented letter equals its base letter
    // followed by the combining accent. The duration is compared exactly.
    return unicode::canonicallyEqual(id, other.id) && createdUnix == other.createdUnix &&
           durationSeconds == other.durationSeconds && byteCount == other.byteCount &&
           unicode::canonicallyEqual(sha256, other.sha256) &&
           unicode::canonicallyEqual(note, other.note);
}

bool RecordingDescriptor::isValid() const {
    // The finite test also turns away NaN. Empty recordings fail because at least one byte is
    // required.
    return isCanonicalRecordingID(id) && createdUnix >= 1 &&
           createdUnix <= RecordingPolicy::maximumCreatedUnix && std::isfinite(durationSeconds) &&
           durationSeconds > 0 && durationSeconds <= RecordingPolicy::maximumDescriptorSeconds &&
           byteCount >= 1 && byteCount <= RecordingPolicy::maximumPendingBytes &&
           isRecordingDigest(sha256) && isValidRecordingNote(note);
}

std::string RecordingDescriptor::folderName() const {
    const std::tm t = recordingUtcTime(createdUnix);
    // The year counts from 1900 and the month from 0. A createdUnix of 1700000000 gives
    // "2023-11-14_22-13-20_" and then the ID. The padded fields make names sort by time.
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}_{}", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, id);
}

std::string RecordingDescriptor::contextMarkdown() const {
    const std::tm t = recordingUtcTime(createdUnix);
    std::string text = "# iPhone screen recording\n\n";
    if (!note.empty()) text += note + "\n\n";
    text += fmt::format("Captured: {:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    text += "\nDuration: " + shortestDecimalText(durationSeconds);
    text += " seconds\nMovie: recording.mp4\n";
    return text;
}

RecordingDescriptor RecordingDescriptor::replacingNote(std::string newNote) const {
    RecordingDescriptor copy = *this;
    // The new note is not checked here; isValid on the copy does that.
    copy.note = std::move(newNote);
    return copy;
}

std::string RecordingDescriptor::clipboardText(std::string_view moviePath) const {
    if (note.empty()) return std::string(moviePath);
    return note + "\n\nRecording: " + std::string(moviePath);
}

RecordingReceipt::RecordingReceipt(std::string id, std::int64_t byteCount, std::string sha256,
                                   std::string moviePath)
    : id(std::move(id)),
      byteCount(byteCount),
      sha256(std::move(sha256)),
      moviePath(std::move(moviePath)) {}

RecordingReceipt::RecordingReceipt(const RecordingDescriptor& descriptor, std::string moviePath)
    : RecordingReceipt(descriptor.id, descriptor.byteCount, descriptor.sha256,
                       std::move(moviePath)) {}

bool RecordingReceipt::operator==(const RecordingReceipt& other) const {
    return unicode::canonicallyEqual(id, other.id) && byteCount == other.byteCount &&
           unicode::canonicallyEqual(sha256, other.sha256) &&
           unicode::canonicallyEqual(moviePath, other.moviePath);
}

bool RecordingReceipt::matches(const RecordingDescriptor& descriptor) const {
    // The leading slash belongs to the ending, so a name such as "/a/myrecording.mp4" does not
    // match.
    constexpr std::string_view movieEnding = "/recording.mp4";
    // The path must be absolute and free of zero bytes and line breaks, on top of the agreement in
    // ID, size and digest.
    return unicode::canonicallyEqual(id, descriptor.id) && byteCount == descriptor.byteCount &&
           unicode::canonicallyEqual(sha256, descriptor.sha256) && moviePath.starts_with('/') &&
           moviePath.ends_with(movieEnding) && moviePath.find('\0') == std::string::npos &&
           moviePath.find('\n') == std::string::npos;
}

}  // namespace corvane::core
