// The host side of the phone's content work: the content poll ("content-next" waits for the next
// delivery and the delivery history, "content-complete" and "content-progress" report on one),
// served on the "CVC2" stream and as control requests, and the "CVC1" archive stream that sends a
// bundle's archive from an offset so that a cut download resumes. The host never pushes content:
// the phone asks.
//
// Lock order: the delivery lock, then the server lock. A waiting poll holds no lock; the archive
// sender holds the delivery lock only for its checks before each chunk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class Server;
class ServerConnection;

inline constexpr std::string_view contentNextType = "content-next";
inline constexpr std::string_view contentCompleteType = "content-complete";
inline constexpr std::string_view contentProgressType = "content-progress";
inline constexpr std::string_view urlOpenNextType = "url-open-next";

// A "content-next" waits at most this long for work.
inline constexpr std::int64_t maximumContentWaitSeconds = 8;
// The archive stream: its request read to its end, at most this much; the whole stream within
// the limit, each chunk written within it again.
inline constexpr std::size_t maximumArchiveRequestBytes = 4096;
inline constexpr std::chrono::seconds contentStreamLimit{120};
inline constexpr std::size_t contentStreamChunkBytes = 262144;
// How long a handed-out link may be opened, at most.
inline constexpr std::chrono::seconds urlOpenValidity{120};

// One content poll of the phone.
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

// The answer to a "content-next": the delivery to work on, the history when the phone's copy is
// out of date (a sent history may be empty), and the host's delivery revision.
struct ContentNextReply {
    std::optional<ContentDelivery> delivery;
    std::optional<std::vector<DeliverySummary>> history;
    std::uint64_t historyRevision = 0;
    // The phone reads the failure reply, {"error": ...}, and `{}` with this record too.
    std::string error;

    static constexpr auto jsonFields() {
        using S = ContentNextReply;
        return std::tuple{json::field("delivery", &S::delivery),
                          json::field("history", &S::history),
                          json::field("historyRevision", &S::historyRevision, json::defaulted),
                          json::field("error", &S::error, json::omitEmpty)};
    }
};

// What the phone asks of the archive stream: the job's request id and how many bytes of its
// archive it already has.
struct ArchiveRequest {
    std::string id;
    std::int64_t offset = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &ArchiveRequest::id),
                          json::field("offset", &ArchiveRequest::offset)};
    }
};

// The phone's request; none for text that is not one.
std::optional<ContentPoll> decodeContentPoll(ByteView request);
// None for a request of more than 4096 bytes or that is not one.
std::optional<ArchiveRequest> decodeArchiveRequest(ByteView request);

// A link the phone is asked to open. The phone requires an id of exactly 32 characters.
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

// The reply to "url-open-next"; no request when nothing is pending.
struct URLOpenResponse {
    std::string type{urlOpenNextType};
    std::optional<URLOpenRequest> request;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("type", &URLOpenResponse::type),
                          json::field("request", &URLOpenResponse::request)};
    }
};

// The phone's content poll on the connection: a "notification-sync" goes to the notification
// sync, any other type is a content poll. The reply's JSON: `{}` when the connection has no
// client (or Terminals and Files is off) or names nothing of its client, `{"ok":true}` for a
// report taken, the next reply, or {"error": "Delivery history unavailable" or "Delivery queue
// unavailable"}.
std::string pollContent(Server& server, const ServerConnection& connection, ByteView request);
// Runs one "CVC2" stream: the request read to its end within 10 s, the poll's reply written.
void handleContentPollStream(StreamCall& call);
// Runs one "CVC1" stream: the archive of the client's current job from the requested offset to
// its end, in chunks of at most 262144 bytes with the job checked again before each; nothing at
// all for a request that names no current job of the client.
void handleContentStream(StreamCall& call);
// For tests: called before each chunk of an archive transfer, with the offset it would start
// at, so that a test can change the job at that moment. Empty: nothing is called. Returns once
// the calls of the hook it replaces have returned; none of it starts after.
void setContentChunkHookForTesting(std::function<void(std::int64_t offset)> hook);

// Adds the content poll and archive streams and the "content-next", "content-complete" and
// "url-open-next" control requests.
void addContentRoutes(ServerRoutes& routes);

}  // namespace corvane::transport
