// Server events: notices the Mac pushes to a connected phone without being asked (the source
// catalog changed, a motion stream ended, input became available ...). Each travels alone on a
// unidirectional stream that the Mac opens, as "CVE1" followed by the JSON envelope
// {"type": "server-event", "event": ...}, at most 4096 bytes in all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/dispatch.hpp"

namespace corvane::quic {
class Connection;
class Stream;
}  // namespace corvane::quic

namespace corvane::transport {

class ServerConnection;

inline constexpr std::size_t maximumServerEventBytes = 4096;
inline constexpr std::size_t maximumSourceIDBytes = 128;
inline constexpr std::chrono::seconds serverEventOpenTimeout{1};
inline constexpr std::chrono::seconds serverEventWriteTimeout{1};

struct ServerEvent {
    std::uint64_t revision = 0;         // the connection's event revision
    std::uint64_t catalogRevision = 0;  // the source catalog's revision
    std::string kind;
    std::string sourceID;
    std::string requestID;
    std::uint64_t sourceEpoch = 0;
    std::uint64_t viewportGeneration = 0;
    bool inputAvailable = false;
    bool clipboardAvailable = false;

    bool operator==(const ServerEvent&) const = default;

    static constexpr auto jsonFields() {
        using S = ServerEvent;
        return std::tuple{
            json::field("revision", &S::revision),
            json::field("catalogRevision", &S::catalogRevision),
            json::field("kind", &S::kind),
            json::field("sourceID", &S::sourceID, json::omitEmpty),
            json::field("requestID", &S::requestID, json::omitEmpty),
            json::field("sourceEpoch", &S::sourceEpoch, json::omitEmpty),
            json::field("viewportGeneration", &S::viewportGeneration, json::omitEmpty),
            json::field("inputAvailable", &S::inputAvailable, json::omitEmpty),
            json::field("clipboardAvailable", &S::clipboardAvailable, json::omitEmpty)};
    }
};

struct ServerEventEnvelope {
    std::string type = "server-event";
    ServerEvent event;

    static constexpr auto jsonFields() {
        using S = ServerEventEnvelope;
        return std::tuple{json::field("type", &S::type), json::field("event", &S::event)};
    }
};

// Whether the event has both revisions, a known kind and the fields its kind needs.
bool validServerEvent(const ServerEvent& event);

// "CVE1" and the envelope. Throws Error "server event is invalid" or "server event encoding
// failed" (also beyond 4096 bytes).
SecureBuffer encodeServerEvent(const ServerEvent& event);

// The event of one whole push, magic included. Throws Error "server event was invalid".
ServerEvent decodeServerEvent(ByteView push);

// Sends the event on a stream of its own, opened within 1 s and written within 1 s. Throws Error
// with the sentences of encodeServerEvent, "server event stream could not open", "server event
// could not be sent" (the stream reset with code 1) or "server event stream could not close".
// The connection stays up either way. Callers hold no lock: it may block about 2 s.
void sendServerEvent(quic::Connection& connection, const ServerEvent& event);
void sendServerEvent(ServerConnection& connection, const ServerEvent& event);

// `header` followed by the rest of the stream; nullopt when reading fails or ends with ctx, or the
// whole would exceed `limit` bytes.
std::optional<SecureBuffer> readServerPush(const Context& ctx, quic::Stream& stream,
                                           const Magic& header, std::size_t limit);

}  // namespace corvane::transport
