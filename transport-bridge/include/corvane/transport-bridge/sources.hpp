// What a Mac can show a phone: capture availability, the catalog of capturable displays and
// windows, a phone's pending request for a still picture, and that picture.
//
// These records check the JSON shape only; the value ranges of sources and previews are the
// transport library's to enforce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::transport_bridge {

enum class RemoteCaptureAvailability { disabled, permissionRequired, ready, unavailable };

constexpr auto jsonEnumValues(RemoteCaptureAvailability) {
    using A = RemoteCaptureAvailability;
    return std::array{std::pair{A::disabled, std::string_view("disabled")},
                      std::pair{A::permissionRequired, std::string_view("permission-required")},
                      std::pair{A::ready, std::string_view("ready")},
                      std::pair{A::unavailable, std::string_view("unavailable")}};
}

// One capturable display or window.
struct RemoteSourceDescriptor {
    enum class Kind { display, window };

    std::string id;
    Kind kind = Kind::display;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    double pointPixelScale = 0;  // pixels per point
    std::string owningBundleIdentifier;
    std::string title;
    std::optional<bool> isForeground;
    std::optional<std::string> displayID;

    bool operator==(const RemoteSourceDescriptor&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteSourceDescriptor;
        return std::tuple{json::field("id", &S::id),
                          json::field("kind", &S::kind),
                          json::field("pixelWidth", &S::pixelWidth),
                          json::field("pixelHeight", &S::pixelHeight),
                          json::field("pointPixelScale", &S::pointPixelScale),
                          json::field("owningBundleIdentifier", &S::owningBundleIdentifier),
                          json::field("title", &S::title),
                          json::field("isForeground", &S::isForeground),
                          json::field("displayID", &S::displayID)};
    }
};

constexpr auto jsonEnumValues(RemoteSourceDescriptor::Kind) {
    using K = RemoteSourceDescriptor::Kind;
    return std::array{std::pair{K::display, std::string_view("display")},
                      std::pair{K::window, std::string_view("window")}};
}

// The host's list of sources. Built from the first three members; the library fills the
// optional ones when it serves the catalog to a phone.
struct RemoteSourceCatalog {
    RemoteCaptureAvailability availability = RemoteCaptureAvailability::disabled;
    std::uint64_t revision = 0;
    std::vector<RemoteSourceDescriptor> sources;
    std::optional<bool> inputAvailable = std::nullopt;
    std::optional<bool> clipboardAvailable = std::nullopt;
    std::optional<std::uint64_t> eventRevision = std::nullopt;
    std::optional<std::int64_t> audioVersion = std::nullopt;
    std::optional<std::int64_t> microphoneVersion = std::nullopt;
    std::optional<bool> microphoneAvailable = std::nullopt;

    bool operator==(const RemoteSourceCatalog&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteSourceCatalog;
        return std::tuple{json::field("availability", &S::availability),
                          json::field("revision", &S::revision),
                          json::field("sources", &S::sources),
                          json::field("inputAvailable", &S::inputAvailable),
                          json::field("clipboardAvailable", &S::clipboardAvailable),
                          json::field("eventRevision", &S::eventRevision),
                          json::field("audioVersion", &S::audioVersion),
                          json::field("microphoneVersion", &S::microphoneVersion),
                          json::field("microphoneAvailable", &S::microphoneAvailable)};
    }
};

// A phone's pending request for a still picture of its selected source.
struct RemoteSourcePreviewRequest {
    std::string requestID;
    std::string sourceID;
    std::uint32_t maximumDimension = 0;  // pixels

    bool operator==(const RemoteSourcePreviewRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteSourcePreviewRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("sourceID", &S::sourceID),
                          json::field("maximumDimension", &S::maximumDimension)};
    }
};

// A still picture of a source.
struct RemoteSourcePreview {
    std::string sourceID;
    std::uint64_t catalogRevision = 0;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    std::string contentType;
    Bytes payload;

    bool operator==(const RemoteSourcePreview&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteSourcePreview;
        return std::tuple{json::field("sourceID", &S::sourceID),
                          json::field("catalogRevision", &S::catalogRevision),
                          json::field("pixelWidth", &S::pixelWidth),
                          json::field("pixelHeight", &S::pixelHeight),
                          json::field("contentType", &S::contentType),
                          json::field("payload", &S::payload)};
    }
};

}  // namespace corvane::transport_bridge

// Hashes every member; an optional member adds a presence marker before its value, so an unset
// flag and a false one hash apart.
template <>
struct std::hash<corvane::transport_bridge::RemoteSourceDescriptor> {
    std::size_t operator()(const corvane::transport_bridge::RemoteSourceDescriptor& source) const;
};
