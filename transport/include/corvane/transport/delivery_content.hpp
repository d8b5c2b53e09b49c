// The content side of deliveries: what a content command answers, and the one content job a phone
// works on at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/delivery_interactions.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

// The largest content command text the host decodes.
inline constexpr std::size_t maximumContentCommandBytes = 262144;

// The host app's content and delivery command. The four attachment members are set by the
// step that attaches a notification image, never from JSON.
struct ContentCommand {
    std::optional<InteractionReplyTo> replyTo;
    std::string taskState;
    std::int64_t waitMilliseconds = 0;
    std::string notificationLevel;
    std::optional<InteractionDocument> document;
    std::string threadID;
    std::string operationID;
    std::uint64_t ifRevision = 0;
    std::string state;
    std::string cursor;
    std::optional<InteractionReceipt> responseReceipt;
    std::string body;
    std::string category;
    std::string eventID;
    std::string sessionID;
    std::string projectID;
    std::string validFor;
    std::int64_t sinceUnix = 0;
    std::string url;
    std::string action;
    std::string source;
    std::string entry;
    std::string title;
    std::string id;
    std::string image;
    std::string imageType;

    std::string attachmentID;
    std::string attachmentKeyID;
    std::string attachmentType;
    std::string attachmentError;

    bool operator==(const ContentCommand&) const = default;
    static constexpr auto jsonFields() {
        using S = ContentCommand;
        return std::tuple{json::field("replyTo", &S::replyTo),
                          json::field("taskState", &S::taskState, json::omitEmpty),
                          json::field("waitMilliseconds", &S::waitMilliseconds, json::omitEmpty),
                          json::field("notificationLevel", &S::notificationLevel, json::omitEmpty),
                          json::field("document", &S::document),
                          json::field("threadID", &S::threadID, json::omitEmpty),
                          json::field("operationID", &S::operationID, json::omitEmpty),
                          json::field("ifRevision", &S::ifRevision, json::omitEmpty),
                          json::field("state", &S::state, json::omitEmpty),
                          json::field("cursor", &S::cursor, json::omitEmpty),
                          json::field("responseReceipt", &S::responseReceipt),
                          json::field("body", &S::body, json::omitEmpty),
                          json::field("category", &S::category, json::omitEmpty),
                          json::field("eventID", &S::eventID, json::omitEmpty),
                          json::field("sessionID", &S::sessionID, json::omitEmpty),
                          json::field("projectID", &S::projectID, json::omitEmpty),
                          json::field("validFor", &S::validFor, json::omitEmpty),
                          json::field("sinceUnix", &S::sinceUnix, json::omitEmpty),
                          json::field("url", &S::url, json::omitEmpty),
                          json::field("action", &S::action, json::omitEmpty),
                          json::field("source", &S::source, json::omitEmpty),
                          json::field("entry", &S::entry, json::omitEmpty),
                          json::field("title", &S::title, json::omitEmpty),
                          json::field("id", &S::id, json::omitEmpty),
                          json::field("image", &S::image, json::omitEmpty),
                          json::field("imageType", &S::imageType, json::omitEmpty)};
    }
};

// Decodes a content command; its document strictly, as InteractionDocument::decodeStrictly does.
// Throws Error "Content command is too large" (over 262144 bytes) or "Invalid content command",
// and the document's InteractionError.
ContentCommand decodeContentCommand(std::string_view text);

// What an activity update came to (delivery_activity.hpp).
struct ActivityResult {
    std::string status;

    bool operator==(const ActivityResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("status", &ActivityResult::status, json::defaulted)};
    }
};

// The file list of a "list" item: always written as null, whatever was read.
struct OmittedContentFiles {
    bool operator==(const OmittedContentFiles&) const = default;
    static OmittedContentFiles fromJson(json::Value) { return {}; }
    void toJson(json::Writer& writer) const { writer.null(); }
};

// One saved site in a "list" answer: its manifest, with the file list written as null.
struct ContentListItem {
    std::string id;
    std::string title;
    std::string entry;
    OmittedContentFiles files;
    std::int64_t bytes = 0;
    std::int64_t gzipBytes = 0;
    std::string gzipSHA256;
    std::int64_t created = 0;

    bool operator==(const ContentListItem&) const = default;
    static constexpr auto jsonFields() {
        using S = ContentListItem;
        return std::tuple{json::field("id", &S::id, json::defaulted),
                          json::field("title", &S::title, json::defaulted),
                          json::field("entry", &S::entry, json::defaulted),
                          json::field("files", &S::files, json::defaulted),
                          json::field("bytes", &S::bytes, json::defaulted),
                          json::field("gzipBytes", &S::gzipBytes, json::defaulted),
                          json::field("gzipSHA256", &S::gzipSHA256, json::defaulted),
                          json::field("created", &S::created, json::defaulted)};
    }
};

// The answer to a content command or a phone's content job.
struct ContentResult {
    std::optional<InteractionResult> interaction;
    std::optional<ActivityResult> activity;
    std::optional<DeliverySummary> delivery;
    std::vector<DeliverySummary> history;
    std::optional<ContentReceipt> receipt;
    std::vector<ContentListItem> items;  // the phone's saved sites, for "list"
    bool openRequested = false;
    std::string error;

    bool operator==(const ContentResult&) const = default;
    static constexpr auto jsonFields() {
        using S = ContentResult;
        return std::tuple{json::field("interaction", &S::interaction),
                          json::field("activity", &S::activity),
                          json::field("delivery", &S::delivery),
                          json::field("history", &S::history, json::omitEmpty),
                          json::field("receipt", &S::receipt),
                          json::field("items", &S::items, json::omitEmpty),
                          json::field("openRequested", &S::openRequested, json::defaulted),
                          json::field("error", &S::error, json::omitEmpty)};
    }
};

// A phone's current content job: a queued (durable) delivery or a direct one, the archive to
// stream when it carries a bundle, and where its one result goes.
struct ContentJob {
    bool durable = false;
    ContentDelivery delivery;
    std::string archive;  // empty: no archive
    std::shared_ptr<Channel<ContentResult>> result = std::make_shared<Channel<ContentResult>>(1);
};

}  // namespace corvane::transport
