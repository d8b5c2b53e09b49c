// The records of one file upload from the phone to the Mac: the phone's manifest of the body (one
// UploadFile per file), the Mac's grant to send it, the delivery the Mac's transport hands the
// host, and the host's result.
//
// JSON: every key is written and required, except the manifest's "recording" and the result's
// "recording" and "error", which are left out when absent and read a missing or null key as
// absent (a present empty "error" is written). "certificate" is standard padded base64.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/core/recording_records.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

// One file of an upload, in body order.
struct UploadFile {
    std::string name;
    std::int64_t byteCount = 0;  // bytes this file occupies in the body
    std::string sha256;          // of those bytes

    static constexpr std::size_t maximumNameBytes = 255;

    // A plain file name: not empty, at most 255 bytes of valid UTF-8, not "." or "..", not
    // beginning with "-", without "/" or "\", and without control or format characters.
    static bool validName(std::string_view name);

    bool operator==(const UploadFile&) const = default;

    static constexpr auto jsonFields() {
        using S = UploadFile;
        return std::tuple{json::field("name", &S::name), json::field("byteCount", &S::byteCount),
                          json::field("sha256", &S::sha256)};
    }
};

// One source file of an upload body: the name it bears and where it is read from.
struct UploadSource {
    std::string name;
    std::filesystem::path url;
};

struct FileUploadManifest {
    std::string id;    // upper-case UUID
    std::string kind;  // "clipboard" or "recording"
    std::vector<UploadFile> files;
    std::optional<RecordingDescriptor> recording;  // exactly for "recording"
    std::int64_t gzipBytes = 0;                    // length of the body file
    std::string gzipSHA256;                        // digest of the body file

    bool operator==(const FileUploadManifest&) const = default;

    // Checks the request, streams the sources into one gzip member (level 1; the files' bytes
    // back to back, nothing else) beside `destination`, and moves it there without replacing
    // anything. Throws RecordingFiles::Failure (invalid, full, mismatch), the file layer's error,
    // or std::system_error(operation_aborted) once `stop` is requested. A failure leaves no
    // temporary body and `destination` untouched.
    static FileUploadManifest prepare(std::string id, std::string kind,
                                      const std::vector<UploadSource>& files,
                                      std::optional<RecordingDescriptor> recording,
                                      const std::filesystem::path& destination,
                                      std::stop_token stop = {});

    static constexpr std::size_t maximumClipboardFiles = 256;
    static constexpr std::int64_t maximumClipboardBytes = std::int64_t(1) << 40;

    static constexpr auto jsonFields() {
        using S = FileUploadManifest;
        return std::tuple{json::field("id", &S::id),
                          json::field("kind", &S::kind),
                          json::field("files", &S::files),
                          json::field("recording", &S::recording),
                          json::field("gzipBytes", &S::gzipBytes),
                          json::field("gzipSHA256", &S::gzipSHA256)};
    }
};

// The Mac's permission to send one body.
struct FileUploadGrant {
    std::string id;
    std::int64_t port = 0;  // of the HTTPS upload listener
    std::string token;      // bearer token for this one upload
    Bytes certificate;      // DER of the Mac's TLS certificate, which the uploader pins

    bool operator==(const FileUploadGrant&) const = default;

    static constexpr auto jsonFields() {
        using S = FileUploadGrant;
        return std::tuple{json::field("id", &S::id), json::field("port", &S::port),
                          json::field("token", &S::token),
                          json::field("certificate", &S::certificate)};
    }
};

// A completed upload, as the Mac's transport hands it to the host.
struct FileUploadDelivery {
    std::string id;
    std::string controllerID;  // the paired client that uploaded it
    FileUploadManifest manifest;
    std::vector<std::string> paths;  // where each manifest file was unpacked, in order

    bool operator==(const FileUploadDelivery&) const = default;

    static constexpr auto jsonFields() {
        using S = FileUploadDelivery;
        return std::tuple{json::field("id", &S::id), json::field("controllerID", &S::controllerID),
                          json::field("manifest", &S::manifest), json::field("paths", &S::paths)};
    }
};

// The host's answer for one delivery.
struct FileUploadResult {
    bool accepted = false;
    std::optional<RecordingReceipt> recording;  // what was stored, for an accepted recording
    std::optional<std::string> error;           // the sentence when not accepted

    bool operator==(const FileUploadResult&) const = default;

    static constexpr auto jsonFields() {
        using S = FileUploadResult;
        return std::tuple{json::field("accepted", &S::accepted),
                          json::field("recording", &S::recording), json::field("error", &S::error)};
    }
};

}  // namespace corvane::core
