// Content deliveries as they cross between the app side and the transport library: the manifest
// of a content bundle and its files, one row of a phone's delivery history, the result of a
// content command or of a delivery, and one delivery the phone fetches from the Mac.
//
// The library writes and reads these very objects: keys equal the member names, an absent
// optional is left out, null reads as absent and unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/core/interaction_result.hpp"
#include "corvane/core/interaction_snapshot.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::transport_bridge {

// One file of a content bundle.
struct SavedContentFile {
    std::string path;  // relative, "/" between folders
    std::int64_t bytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits

    bool operator==(const SavedContentFile&) const = default;
    static constexpr auto jsonFields() {
        using S = SavedContentFile;
        return std::tuple{json::field("path", &S::path), json::field("bytes", &S::bytes),
                          json::field("sha256", &S::sha256)};
    }
};

// The manifest (receipt) of one content bundle: a small static site shipped as a gzip archive.
struct SavedContent {
    std::string id;  // 32 lower-case hexadecimal digits
    std::string title;
    std::string entry;  // the path of the page that opens first
    std::optional<std::vector<SavedContentFile>> files;
    std::int64_t bytes = 0;  // all files together
    std::int64_t gzipBytes = 0;
    std::string gzipSHA256;
    std::int64_t created = 0;  // Unix seconds

    bool operator==(const SavedContent&) const = default;
    static constexpr auto jsonFields() {
        using S = SavedContent;
        return std::tuple{json::field("id", &S::id),
                          json::field("title", &S::title),
                          json::field("entry", &S::entry),
                          json::field("files", &S::files),
                          json::field("bytes", &S::bytes),
                          json::field("gzipBytes", &S::gzipBytes),
                          json::field("gzipSHA256", &S::gzipSHA256),
                          json::field("created", &S::created)};
    }
};

// One row of a phone's delivery history: a message, link, content bundle or agent interaction
// the Mac queued for it. Rows the library writes may carry "interactionDeviceID" and
// "notificationLevel"; this record does not keep them, so they are never written back.
struct DeliverySummary {
    std::optional<std::uint64_t> interactionRevision;
    std::optional<std::string> interactionState;
    std::optional<bool> interactionHasSubmitAction;
    std::optional<std::string> body;
    std::optional<std::string> category;
    std::optional<std::string> eventID;
    std::optional<std::string> source;
    std::optional<std::string> sessionID;
    std::optional<std::string> projectID;
    std::optional<std::string> notificationStatus;
    std::optional<std::string> suppressionReason;
    std::string id;
    std::string action;  // "message", "link", "send", "show", ...
    std::string title;
    std::optional<std::string> contentID;
    std::optional<std::string> attachmentID;
    std::optional<std::string> attachmentKey;
    std::optional<std::string> attachmentType;
    std::optional<std::string> attachmentError;
    std::optional<std::string> url;
    std::int64_t createdUnixMilliseconds = 0;
    std::int64_t expiresUnix = 0;  // 0: never
    std::string status;            // "queued", "saved", "failed", "received", ...
    std::optional<std::string> error;

    DeliverySummary() = default;
    // The history row of an agent interaction. A snapshot without its creation time takes the
    // clock's wall time, cut to whole milliseconds.
    explicit DeliverySummary(const core::InteractionSnapshot& interaction,
                             const Clock& clock = systemClock());

    bool operator==(const DeliverySummary&) const = default;
    static constexpr auto jsonFields() {
        using S = DeliverySummary;
        return std::tuple{json::field("interactionRevision", &S::interactionRevision),
                          json::field("interactionState", &S::interactionState),
                          json::field("interactionHasSubmitAction", &S::interactionHasSubmitAction),
                          json::field("body", &S::body),
                          json::field("category", &S::category),
                          json::field("eventID", &S::eventID),
                          json::field("source", &S::source),
                          json::field("sessionID", &S::sessionID),
                          json::field("projectID", &S::projectID),
                          json::field("notificationStatus", &S::notificationStatus),
                          json::field("suppressionReason", &S::suppressionReason),
                          json::field("id", &S::id),
                          json::field("action", &S::action),
                          json::field("title", &S::title),
                          json::field("contentID", &S::contentID),
                          json::field("attachmentID", &S::attachmentID),
                          json::field("attachmentKey", &S::attachmentKey),
                          json::field("attachmentType", &S::attachmentType),
                          json::field("attachmentError", &S::attachmentError),
                          json::field("url", &S::url),
                          json::field("createdUnixMilliseconds", &S::createdUnixMilliseconds),
                          json::field("expiresUnix", &S::expiresUnix),
                          json::field("status", &S::status),
                          json::field("error", &S::error)};
    }
};

// The result of a content command, a trusted notification or a local content action, and the
// result with which the phone completes a delivery. Results the library writes may carry
// "activity", which this record does not keep.
struct ContentResult {
    std::optional<core::InteractionResult> interaction;
    std::optional<DeliverySummary> delivery;
    std::optional<std::vector<DeliverySummary>> history;
    std::optional<SavedContent> receipt;
    std::optional<std::vector<SavedContent>> items;
    // In a completion: the content was opened on the phone (the Mac then records
    // "opening_requested" rather than "saved"). The one member a result must carry.
    bool openRequested = false;
    // In a completion it makes the Mac record the delivery as failed.
    std::optional<std::string> error;

    ContentResult() = default;
    ContentResult(std::optional<SavedContent> receipt,
                  std::optional<std::vector<SavedContent>> items, bool openRequested,
                  std::optional<std::string> error)
        : receipt(std::move(receipt)),
          items(std::move(items)),
          openRequested(openRequested),
          error(std::move(error)) {}

    bool operator==(const ContentResult&) const = default;
    static constexpr auto jsonFields() {
        using S = ContentResult;
        return std::tuple{json::field("interaction", &S::interaction),
                          json::field("delivery", &S::delivery),
                          json::field("history", &S::history),
                          json::field("receipt", &S::receipt),
                          json::field("items", &S::items),
                          json::field("openRequested", &S::openRequested),
                          json::field("error", &S::error)};
    }
};

// One delivery the phone fetched from the Mac. "send" and "show" carry a content bundle.
struct ContentDelivery {
    std::optional<std::string> url;  // a link delivery's address
    std::optional<std::int64_t> expiresUnix;
    std::optional<std::string> error;  // installing the received bundle failed
    std::string requestID;             // 32 lower-case hexadecimal digits
    std::string action;
    std::optional<std::string> id;  // the bundle's content id
    std::optional<SavedContent> receipt;

    bool operator==(const ContentDelivery&) const = default;
    static constexpr auto jsonFields() {
        using S = ContentDelivery;
        return std::tuple{
            json::field("url", &S::url),        json::field("expiresUnix", &S::expiresUnix),
            json::field("error", &S::error),    json::field("requestID", &S::requestID),
            json::field("action", &S::action),  json::field("id", &S::id),
            json::field("receipt", &S::receipt)};
    }
};

}  // namespace corvane::transport_bridge
