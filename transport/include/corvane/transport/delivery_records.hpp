// The records of the host's delivery queue: one `DeliveryRecord` per delivery file, with the
// summary the phone and the host app are shown and the content-poll part the phone works from,
// and the small rules around them (delivery ids, validities, the URL check).
//
// Members that are always written read absent or null as their default, so a record that lacks
// one still decodes and its validation can name what is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/transport/delivery_interactions.hpp"

namespace corvane::transport {

// One file of a content bundle: its path in the site, its size and the SHA-256 of its bytes.
struct ContentFile {
    std::string path{};
    std::int64_t bytes = 0;
    std::string sha256{};

    bool operator==(const ContentFile&) const = default;
    static constexpr auto jsonFields() {
        using S = ContentFile;
        return std::tuple{json::field("path", &S::path, json::defaulted),
                          json::field("bytes", &S::bytes, json::defaulted),
                          json::field("sha256", &S::sha256, json::defaulted)};
    }
};

// The manifest of a content bundle (content_bundles.hpp): its files in archive order, their
// total, and the archive's size and digest.
struct ContentReceipt {
    std::string id{};
    std::string title{};
    std::string entry{};
    std::vector<ContentFile> files{};
    std::int64_t bytes = 0;
    std::int64_t gzipBytes = 0;
    std::string gzipSHA256{};
    std::int64_t created = 0;

    bool operator==(const ContentReceipt&) const = default;
    static constexpr auto jsonFields() {
        using S = ContentReceipt;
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

// What a content poll hands the phone for one delivery.
struct ContentDelivery {
    std::string url;
    std::int64_t expiresUnix = 0;
    std::string error;
    std::string requestID;  // the delivery id
    std::string action;
    std::string id;  // the content bundle id
    std::optional<ContentReceipt> receipt;

    bool operator==(const ContentDelivery&) const = default;
    static constexpr auto jsonFields() {
        using S = ContentDelivery;
        return std::tuple{json::field("url", &S::url, json::omitEmpty),
                          json::field("expiresUnix", &S::expiresUnix, json::defaulted),
                          json::field("error", &S::error, json::omitEmpty),
                          json::field("requestID", &S::requestID, json::defaulted),
                          json::field("action", &S::action, json::defaulted),
                          json::field("id", &S::id, json::omitEmpty),
                          json::field("receipt", &S::receipt)};
    }
};

// Everything the phone and the host app are shown of one delivery.
struct DeliverySummary {
    std::optional<bool> interactionHasSubmitAction;
    std::string interactionDeviceID;
    std::string notificationLevel;
    std::uint64_t interactionRevision = 0;
    std::string interactionState;
    std::string body;
    std::string category;
    std::string eventID;
    std::string source;
    std::string sessionID;
    std::string projectID;
    std::string notificationStatus;
    std::string suppressionReason;
    std::string id;
    std::string action;
    std::string title;
    std::string contentID;
    std::string attachmentID;
    std::string attachmentKey;
    std::string attachmentType;
    std::string attachmentError;
    std::string url;
    std::int64_t createdUnixMilliseconds = 0;
    std::int64_t expiresUnix = 0;  // 0: never
    std::string status;
    std::string error;

    bool operator==(const DeliverySummary&) const = default;
    static constexpr auto jsonFields() {
        using S = DeliverySummary;
        return std::tuple{
            json::field("interactionHasSubmitAction", &S::interactionHasSubmitAction),
            json::field("interactionDeviceID", &S::interactionDeviceID, json::omitEmpty),
            json::field("notificationLevel", &S::notificationLevel, json::omitEmpty),
            json::field("interactionRevision", &S::interactionRevision, json::omitEmpty),
            json::field("interactionState", &S::interactionState, json::omitEmpty),
            json::field("body", &S::body, json::omitEmpty),
            json::field("category", &S::category, json::omitEmpty),
            json::field("eventID", &S::eventID, json::omitEmpty),
            json::field("source", &S::source, json::omitEmpty),
            json::field("sessionID", &S::sessionID, json::omitEmpty),
            json::field("projectID", &S::projectID, json::omitEmpty),
            json::field("notificationStatus", &S::notificationStatus, json::omitEmpty),
            json::field("suppressionReason", &S::suppressionReason, json::omitEmpty),
            json::field("id", &S::id, json::defaulted),
            json::field("action", &S::action, json::defaulted),
            json::field("title", &S::title, json::defaulted),
            json::field("contentID", &S::contentID, json::omitEmpty),
            json::field("attachmentID", &S::attachmentID, json::omitEmpty),
            json::field("attachmentKey", &S::attachmentKey, json::omitEmpty),
            json::field("attachmentType", &S::attachmentType, json::omitEmpty),
            json::field("attachmentError", &S::attachmentError, json::omitEmpty),
            json::field("url", &S::url, json::omitEmpty),
            json::field("createdUnixMilliseconds", &S::createdUnixMilliseconds, json::defaulted),
            json::field("expiresUnix", &S::expiresUnix, json::defaulted),
            json::field("status", &S::status, json::defaulted),
            json::field("error", &S::error, json::omitEmpty)};
    }
};

// One durable delivery for one paired phone: the contents of one "<id>.json" file.
struct DeliveryRecord {
    std::optional<InteractionRecord> interaction;
    DeliverySummary summary;
    std::string clientID;
    ContentDelivery delivery;
    bool finished = false;
    std::int64_t pushAttempts = 0;
    std::int64_t pushNextUnix = 0;

    bool operator==(const DeliveryRecord&) const = default;
    static constexpr auto jsonFields() {
        using S = DeliveryRecord;
        return std::tuple{json::field("interaction", &S::interaction),
                          json::field("summary", &S::summary, json::defaulted),
                          json::field("clientID", &S::clientID, json::defaulted),
                          json::field("delivery", &S::delivery, json::defaulted),
                          json::field("finished", &S::finished, json::defaulted),
                          json::field("pushAttempts", &S::pushAttempts, json::omitEmpty),
                          json::field("pushNextUnix", &S::pushNextUnix, json::omitEmpty)};
    }

    // Refreshes the summary's copies of the interaction's revision, state and submit action.
    void refreshInteractionCopies();
    // Whether the record still occupies the queue: unfinished, or carrying a live interaction.
    bool active() const { return !finished || (interaction && interaction->live()); }
};

// Delivery statuses.
inline constexpr std::string_view deliveryQueued = "queued";
inline constexpr std::string_view deliveryTransferring = "transferring";
inline constexpr std::string_view deliverySaved = "saved";
inline constexpr std::string_view deliveryOpeningRequested = "opening_requested";
inline constexpr std::string_view deliveryDeleted = "deleted";
inline constexpr std::string_view deliveryFailed = "failed";
inline constexpr std::string_view deliveryExpired = "expired";
inline constexpr std::string_view deliveryCancelled = "cancelled";

// The longest failure text a record keeps.
inline constexpr std::size_t maximumDeliveryErrorBytes = 2048;

// A new delivery or content id: 32 lower-case hexadecimal characters of 16 random bytes.
std::string contentID();
// Exactly 32 hexadecimal characters, all lower-case.
bool validContentID(std::string_view text);

// Whether a phone may be asked to open `url`: 1 to 2048 bytes, no control character (U+0000 to
// U+001F, U+007F to U+009F; a byte that is no UTF-8 counts as U+FFFD), and a URL with a scheme by
// the generic syntax, the query left unexamined.
bool validOpenURL(std::string_view url);

// The expiry, in Unix seconds, of a delivery given the validity `validity` at `nowUnix`: 0 for
// "never", 24 hours for an empty text, whole days for "<n>d", else a duration of decimal numbers
// (fractions allowed) each with a unit ns, us, ms, s, m or h ("1h30m"), which must come to a
// whole number of seconds, at least one. Throws Error "Use a positive validity such as 30m, 24h,
// 7d, or never", "Use a whole-second validity such as 30m, 24h, 7d, or never" or "Validity is too
// large".
std::int64_t deliveryExpiry(std::string_view validity, std::int64_t nowUnix);

// The first `maximumBytes` bytes of `text`, shortened further to end on a whole UTF-8 sequence.
std::string truncatedUTF8(std::string_view text, std::size_t maximumBytes);

}  // namespace corvane::transport
