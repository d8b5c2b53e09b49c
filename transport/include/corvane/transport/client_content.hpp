// Content on the phone: the records of the content poll and of the URL request as the phone sends
// and reads them, the phone's local actions on its saved content, and the clean-up of abandoned
// downloads and installs. The session's own content calls are ClientSession::nextContent,
// completeContent, contentProgress and takeURLOpen (client.hpp).
//
// A content root is a folder the app names. Nothing inside it is reached through a symbolic link:
// every look-up and open below the root is made under the root's descriptor without following
// links, and every removal takes a link itself, never what it points to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/transport/content_bundles.hpp"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_records.hpp"

namespace corvane::transport {

inline constexpr std::string_view errInvalidContentResponse = "Invalid content response";
inline constexpr std::string_view errInvalidContentRequest = "Invalid content request";
inline constexpr std::string_view errContentTransferInterrupted =
    "Content transfer interrupted; return to Corvane to resume";
inline constexpr std::string_view errContentReceiptNotAcknowledged =
    "Content receipt was not acknowledged";
inline constexpr std::string_view errDeliveryNoLongerPending = "Delivery is no longer pending";
inline constexpr std::string_view errDeliveryHistoryUnavailable = "Delivery history unavailable";
inline constexpr std::string_view errUnknownContentAction = "Unknown content action";
inline constexpr std::string_view errInvalidURLResponse = "Invalid URL response";
inline constexpr std::string_view errInvalidURLRequest = "Invalid URL request";

// What the phone's polls say about themselves: it takes the history and link deliveries.
inline constexpr std::int64_t contentPollVersion = 2;
// How long a phone's "content-next" lets the Mac wait for work.
inline constexpr std::int64_t contentPollWaitSeconds = 8;
// The archive is copied from its stream in pieces of this size.
inline constexpr std::size_t contentCopyChunkBytes = 262144;
// The longest ".history.json" read back: no longer than the reply it came in.
inline constexpr std::size_t maximumContentHistoryFileBytes = 2097152;
// A URL request's expiry may lie this far ahead of the phone's clock: the Mac's 120 s and 5 s
// for a phone clock that runs behind the Mac's.
inline constexpr std::int64_t maximumURLOpenLeadSeconds = 125;
inline constexpr std::size_t urlOpenIDLength = 32;

inline constexpr std::string_view contentHistoryFile = ".history.json";
inline constexpr std::string_view contentRequestsFolder = ".requests";
inline constexpr std::string_view contentDownloadPrefix = ".download-";

// One content poll: "content-next", "content-complete" or "content-progress".
struct ContentPoll {
    std::int64_t version = 0;
    std::uint64_t historyRevision = 0;
    std::string status;
    std::string type;
    std::string requestID;
    std::optional<ContentResult> result;
    std::int64_t wait = 0;

    static constexpr auto jsonFields() {
        using S = ContentPoll;
        return std::tuple{json::field("version", &S::version, json::omitEmpty),
                          json::field("historyRevision", &S::historyRevision, json::omitEmpty),
                          json::field("status", &S::status, json::omitEmpty),
                          json::field("type", &S::type),
                          json::field("requestID", &S::requestID, json::omitEmpty),
                          json::field("result", &S::result),
                          json::field("wait", &S::wait, json::omitEmpty)};
    }
};

// What the phone asks of the archive stream: the job's request id and how many bytes of the
// archive it already has.
struct ContentArchiveRequest {
    std::string id;
    std::int64_t offset = 0;

    static constexpr auto jsonFields() {
        using S = ContentArchiveRequest;
        return std::tuple{json::field("id", &S::id), json::field("offset", &S::offset)};
    }
};

// The answer to a "content-next" as the phone reads it; every member may be absent.
struct ContentNextReply {
    std::optional<ContentDelivery> delivery;
    std::optional<std::vector<DeliverySummary>> history;
    std::uint64_t historyRevision = 0;
    std::string error;

    static constexpr auto jsonFields() {
        using S = ContentNextReply;
        return std::tuple{json::field("delivery", &S::delivery),
                          json::field("history", &S::history),
                          json::field("historyRevision", &S::historyRevision, json::omitEmpty),
                          json::field("error", &S::error, json::omitEmpty)};
    }
};

// A link the Mac asks the phone to open.
struct URLOpenRequest {
    std::string id;
    std::string url;
    std::int64_t expiresUnix = 0;

    bool operator==(const URLOpenRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = URLOpenRequest;
        return std::tuple{json::field("id", &S::id), json::field("url", &S::url),
                          json::field("expiresUnix", &S::expiresUnix)};
    }
};

// The reply to "url-open-next": "request" only when a link was handed out.
struct URLOpenResponse {
    std::string type;
    std::optional<URLOpenRequest> request;

    static constexpr auto jsonFields() {
        using S = URLOpenResponse;
        return std::tuple{json::field("type", &S::type), json::field("request", &S::request)};
    }
};

inline constexpr std::string_view urlOpenNextType = "url-open-next";

// Checks a "url-open-next" reply at `nowUnix`: none when nothing is pending, else the request.
// Throws Error "Invalid URL response" for a reply that does not decode or is of another type,
// "Invalid URL request" for a URL that fails validOpenURL, an id that is not 32 characters, or an
// expiry not after now or more than 125 s ahead.
std::optional<URLOpenRequest> checkedURLOpen(std::string_view reply, std::int64_t nowUnix);

// Runs the app's own action on the saved content of `root`, under the content store lock:
// "list" (the saved manifests, newest first, their file lists written as null), "send", "show"
// and "open" (that site's manifest), "delete" (the site's folder), "purge" (the whole root) and
// "history" (the last delivery history received). Throws Error "Invalid content ID", "Delivery
// history unavailable", "Unknown content action", the saved-content sentences and FileError.
ContentResult localContent(const std::filesystem::path& root, const ContentCommand& command);

// Removes, with everything inside, each ".download-" and ".install-" entry of `root` but the one
// named `keep` (may be empty). A root that cannot be listed, and removals that fail, are left.
// The caller holds the content store lock.
void cleanupContentStaging(const std::filesystem::path& root, std::string_view keep);

}  // namespace corvane::transport
