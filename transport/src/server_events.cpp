/*
 * Checks, encodes, sends and reads back the events a host pushes to its client. Each event travels
 * alone on a one-way stream as a magic header followed by a JSON envelope, and the stream's end
 * marks the end of the event. Encoding and decoding apply the same validity rules and the same
 * size limit, so an event one side would refuse is not sent by the other. On the reading side the
 * header is taken off the stream first to tell what the push is; readServerPush then puts it back
 * in front of the rest, ready for decodeServerEvent.
 */
#include "corvane/transport/server_events.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "corvane/quic/quic.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

constexpr std::uint64_t streamFailureCode = 1;

// Both encoding and decoding refuse a kind that is not listed here, so a new kind has to be known
// to both ends before it is sent.
constexpr std::array<std::string_view, 8> serverEventKinds{"source-catalog-changed",
                                                           "source-vanished",
                                                           "source-changed",
                                                           "capture-availability-changed",
                                                           "motion-ended",
                                                           "session-ending",
                                                           "input-availability-changed",
                                                           "clipboard-availability-changed"};

// The size test comes first so the comparison never reads past a short input. The cast matters
// where char is signed: a magic byte of 0x80 or more would otherwise be negative and never equal
// the received byte.
bool startsWith(ByteView bytes, const Magic& magic) {
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

}  // namespace

// Revisions start at 1, so 0 means unset and is refused. A "motion-ended" event must name its
// source, request, epoch and viewport: with epoch 3 but viewport generation 0 it is refused.
bool validServerEvent(const ServerEvent& event) {
    if (event.revision == 0 || event.catalogRevision == 0) return false;
    if (std::find(serverEventKinds.begin(), serverEventKinds.end(), event.kind) ==
        serverEventKinds.end())
        return false;
    if (event.sourceID.size() > maximumSourceIDBytes) return false;
    // An empty request ID means the event answers no request; one that is present must be well
    // formed.
    if (!event.requestID.empty() && !validRequestID(event.requestID)) return false;
    const bool needsSource = event.kind == "source-vanished" || event.kind == "source-changed" ||
                             event.kind == "motion-ended";
    if (needsSource && event.sourceID.empty()) return false;
    if (event.kind == "motion-ended" &&
        (event.requestID.empty() || event.sourceEpoch == 0 || event.viewportGeneration == 0))
        return false;
    return true;
}

SecureBuffer encodeServerEvent(const ServerEvent& event) {
    if (!validServerEvent(event)) throw Error("server event is invalid");
    std::string encoded;
    try {
        encoded = json::encode(ServerEventEnvelope{.event = event});
    } catch (const json::EncodeError&) {
        throw Error("server event encoding failed");
    }
    // The limit covers header and JSON together, just as the decoder measures the whole push.
    if (serverEventMagic.size() + encoded.size() > maximumServerEventBytes) {
        wipe(encoded);
        throw Error("server event encoding failed");
    }
    SecureBuffer push(serverEventMagic.size() + encoded.size());
    std::copy(serverEventMagic.begin(), serverEventMagic.end(), push.data());
    std::copy(encoded.begin(), encoded.end(), push.data() + serverEventMagic.size());
    // The plain string is wiped once its bytes are in the secure buffer, so no readable copy of
    // the event stays behind.
    wipe(encoded);
    return push;
}

ServerEvent decodeServerEvent(ByteView push) {
    if (push.size() > maximumServerEventBytes || !startsWith(push, serverEventMagic))
        throw Error("server event was invalid");
    auto envelope =
        json::tryDecode<ServerEventEnvelope>(asText(push.subspan(serverEventMagic.size())));
    // A failed parse, another envelope type and an invalid event all give the same error, so the
    // caller learns only that the push is unusable.
    if (!envelope || envelope->type != "server-event" || !validServerEvent(envelope->event))
        throw Error("server event was invalid");
    return std::move(envelope->event);
}

void sendServerEvent(quic::Connection& connection, const ServerEvent& event) {
    SecureBuffer push = encodeServerEvent(event);
    // This timeout bounds the opening of the stream only. The write runs on the connection's own
    // context with a separate deadline.
    auto [openContext, endOpen] = withTimeout(connection.context(), serverEventOpenTimeout);
    auto stream = connection.openUniStream(openContext);
    if (!stream) throw Error("server event stream could not open");
    stream.value()->setWriteDeadline(std::chrono::steady_clock::now() + serverEventWriteTimeout);
    // A true result is a failure. The stream is then cancelled rather than closed, so the peer
    // does not take a cut-off event for a whole one.
    if (stream.value()->write(connection.context(), push.view())) {
        stream.value()->cancelWrite(streamFailureCode);
        throw Error("server event could not be sent");
    }
    if (stream.value()->closeWrite()) throw Error("server event stream could not close");
}

void sendServerEvent(ServerConnection& connection, const ServerEvent& event) {
    sendServerEvent(connection.quic(), event);
}

// Expects the header to have been read from the stream already. The limit includes it: with a
// limit of 100 and an 8-byte header, at most 92 more bytes are asked for. A limit below the
// header's size or a failed read gives none.
std::optional<SecureBuffer> readServerPush(const Context& ctx, quic::Stream& stream,
                                           const Magic& header, std::size_t limit) {
    if (limit < header.size()) return std::nullopt;
    auto rest = stream.readAll(ctx, limit - header.size());
    if (!rest) return std::nullopt;
    SecureBuffer push(header.size() + rest.value().size());
    std::copy(header.begin(), header.end(), push.data());
    std::copy(rest.value().begin(), rest.value().end(), push.data() + header.size());
    wipe(rest.value());
    return push;
}

}  // namespace corvane::transport
