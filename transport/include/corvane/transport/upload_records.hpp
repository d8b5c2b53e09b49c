// The upload records as the transport carries them between the phone and the Mac. A missing key
// reads as its empty value; on writing, the manifest leaves out an absent recording, the result an
// absent recording and an empty error, and the grant every empty member (a refused grant carries
// only errorCode and error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/host_channels.hpp"

namespace corvane::transport {

struct UploadFile {
    std::string name;
    std::int64_t byteCount = 0;
    std::string sha256;

    // The quoted keys are the wire names and the member pointers tie them to the struct, so a C++
    // member can be renamed freely, while a changed key would read as empty on a peer that still
    // sends the old one.
    static constexpr auto jsonFields() {
        using S = UploadFile;
        // An empty member is still written, so a file of no bytes carries "byteCount": 0. A reader
        // cannot tell that from a missing key, since both give 0.
        return std::tuple{json::field("name", &S::name, json::defaulted),
                          json::field("byteCount", &S::byteCount, json::defaulted),
                          json::field("sha256", &S::sha256, json::defaulted)};
    }
};

struct FileUploadManifest {
    std::string id;
    std::string kind;
    std::vector<UploadFile> files;
    // Absence is held by the optional itself: nullopt writes no key, and a missing key reads as
    // nullopt.
    std::optional<RecordingDescriptor> recording;
    std::int64_t gzipBytes = 0;
    std::string gzipSHA256;

    static constexpr auto jsonFields() {
        using S = FileUploadManifest;
        return std::tuple{json::field("id", &S::id, json::defaulted),
                          json::field("kind", &S::kind, json::defaulted),
                          json::field("files", &S::files, json::defaulted),
                          json::field("recording", &S::recording),
                          json::field("gzipBytes", &S::gzipBytes, json::defaulted),
                          json::field("gzipSHA256", &S::gzipSHA256, json::defaulted)};
    }
};

// One record serves both answers. A refusal decodes with port 0 and an empty id, token and
// certificate, so check errorCode and error before using the others.
struct FileUploadGrant {
    std::string id;
    std::int64_t port = 0;
    std::string token;
    Bytes certificate;
    std::string errorCode;  // a refusal's code
    std::string error;      // a refusal's sentence

    static constexpr auto jsonFields() {
        using S = FileUploadGrant;
        // With json::defaulted here, a refusal would also carry "port": 0 and empty strings.
        // Dropping them loses nothing, because a missing key reads back as the same empty value.
        return std::tuple{json::field("id", &S::id, json::omitEmpty),
                          json::field("port", &S::port, json::omitEmpty),
                          json::field("token", &S::token, json::omitEmpty),
                          json::field("certificate", &S::certificate, json::omitEmpty),
                          json::field("errorCode", &S::errorCode, json::omitEmpty),
                          json::field("error", &S::error, json::omitEmpty)};
    }
};

struct FileUploadDelivery {
    std::string id;
    std::string controllerID;
    FileUploadManifest manifest;
    std::vector<std::string> paths;

    static constexpr auto jsonFields() {
        using S = FileUploadDelivery;
        // The manifest is nested as an object with its own jsonFields, so an absent recording is
        // left out here too.
        return std::tuple{json::field("id", &S::id, json::defaulted),
                          json::field("controllerID", &S::controllerID, json::defaulted),
                          json::field("manifest", &S::manifest, json::defaulted),
                          json::field("paths", &S::paths, json::defaulted)};
    }
};

struct FileUploadResult {
    // Starts false, so a result without this key reads as not accepted.
    bool accepted = false;
    std::optional<RecordingReceipt> recording;
    std::string error;

    static constexpr auto jsonFields() {
        using S = FileUploadResult;
        // A refusal states "accepted": false outright, while a plain success is just {"accepted":
        // true}.
        return std::tuple{json::field("accepted", &S::accepted, json::defaulted),
                          json::field("recording", &S::recording),
                          json::field("error", &S::error, json::omitEmpty)};
    }
};

}  // namespace corvane::transport
