// File uploads from a paired phone: the coded error every upload failure carries, and the rules
// that the phone, the grant exchange, the upload server and the ticket store share for upload
// names and manifests.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/context.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/upload_records.hpp"

namespace corvane::transport {

// Codes of FileUploadError.
inline constexpr std::string_view uploadCodeInvalid = "invalid";
inline constexpr std::string_view uploadCodeHostChanged = "host-changed";
inline constexpr std::string_view uploadCodeInvalidResponse = "invalid-response";
inline constexpr std::string_view uploadCodeUnavailable = "unavailable";
inline constexpr std::string_view uploadCodeExpired = "expired";
inline constexpr std::string_view uploadCodeConflict = "conflict";
inline constexpr std::string_view uploadCodeCompleted = "completed";
inline constexpr std::string_view uploadCodeBusy = "busy";
inline constexpr std::string_view uploadCodeIdentityChanged = "identity-changed";
inline constexpr std::string_view uploadCodeQuota = "quota";
inline constexpr std::string_view uploadCodeCorrupt = "corrupt";
inline constexpr std::string_view uploadCodeRevoked = "revoked";
inline constexpr std::string_view uploadCodeHTTP = "http";
inline constexpr std::string_view uploadCodeIO = "io";

// An upload failure with its code. Its sentence is its cause's; the cause stays reachable, so
// that a cancellation or a deadline behind it is still recognised.
class FileUploadError : public CodedError {
  public:
    // A failure of its own, whose cause is a plain Error with `sentence`.
    FileUploadError(std::string_view code, std::string_view sentence);
    // A failure caused by `cause` (an exception carrying the sentence).
    FileUploadError(std::string_view code, std::exception_ptr cause);
    // "upload returned HTTP %d".
    static FileUploadError http(int status);

    const std::exception_ptr& cause() const noexcept { return cause_; }

  private:
    std::exception_ptr cause_;
};

// Several failures of one attempt, reported together: the sentences joined by new lines.
class JoinedUploadError : public Error {
  public:
    explicit JoinedUploadError(std::vector<std::exception_ptr> members);
    const std::vector<std::exception_ptr>& members() const noexcept { return members_; }

  private:
    std::vector<std::exception_ptr> members_;
};

// The code of any failure: the first FileUploadError's in its chain (joined failures searched
// member by member, in order), otherwise "canceled" for a cancellation, "timeout" for a passed
// deadline, and "io" for everything else.
std::string fileUploadErrorCode(const std::exception_ptr& failure);
// Whether the chain holds a cancellation or a passed deadline (ContextEndedError), seen through
// coded and joined failures; none otherwise.
ContextError uploadFailureContextEnd(const std::exception_ptr& failure);

// Limits of manifests, by kind.
inline constexpr std::size_t maximumClipboardUploadFiles = 256;
inline constexpr std::int64_t maximumClipboardUploadBytes = std::int64_t{1} << 40;  // 1 TiB
inline constexpr std::int64_t maximumRecordingUploadBytes = std::int64_t{2} << 30;  // 2 GiB
inline constexpr std::int64_t uploadGzipAllowanceBytes = 1 << 20;  // beyond 1 % of the content
inline constexpr std::size_t maximumUploadNameBytes = 255;

// One file name of a manifest: 1 to 255 bytes of UTF-8, not "." or "..", not starting with "-",
// without "/", "\", control or format characters.
bool validUploadName(std::string_view name);

// The whole manifest: id and digests, the kind's file count and sizes, unique valid names, a gzip
// size at most 1 % plus 1 MiB above the content, and for a recording one file that agrees with
// its valid "begin" descriptor.
bool validUploadManifest(const FileUploadManifest& manifest);

// Whether a grant's bearer token can be sent: 1 to 512 characters of A-Z, a-z, 0-9, "-", "_", "=".
bool validUploadToken(std::string_view token);

// The time limit of the request that ends a body: 30 s beyond the server's hand-off limit for
// it, from 150 s to 1,830 s.
std::chrono::seconds uploadEndingRequestTimeout(std::int64_t gzipBytes);

// The host's reply on a grant stream, checked against the upload it was asked for: a refusal
// becomes FileUploadError with the host's code and sentence; a grant for another upload or host,
// outside ports 1 to 65535 or without a 43-character token fails with "upload authorization
// failed" (invalid-response); text that is not a grant fails with the decoder's Error.
FileUploadGrant readFileUploadGrant(ByteView reply, std::string_view id, std::string_view hostPin);

}  // namespace corvane::transport
