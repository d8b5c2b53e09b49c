#include "corvane/transport/dispatch.hpp"

#include <algorithm>

#include "corvane/platform/json.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

const log::Logger dispatchLogger("net.halberk.corvane", "stream-dispatch");

constexpr std::size_t requestIDBytes = 16;
constexpr std::string_view problemReportType = "mark-problem";

// Reads, checks and dispatches one control request whose first four bytes are already read.
void handleControlRequest(const ServerRoutes& routes, StreamCall& call, const Magic& firstFour) {
    auto rest = call.stream.readAll(call.ctx, maximumProblemReportBytes - firstFour.size());
    if (!rest) {
        call.stream.cancelRead(0);
        return;
    }
    SecureBuffer request(firstFour.size() + rest.value().size());
    std::copy(firstFour.begin(), firstFour.end(), request.data());
    std::copy(rest.value().begin(), rest.value().end(), request.data() + firstFour.size());
    wipe(rest.value());

    const std::optional<std::string> type = requestType(request.view());
    if (!type) return;
    if (request.size() > maximumControlRequestBytes && *type != problemReportType) return;
    auto handler = routes.controls.find(*type);
    if (handler == routes.controls.end()) return;
    ControlRequest control{call, *type, request.view()};
    std::optional<Bytes> reply;
    try {
        reply = handler->second(control);
    } catch (const std::exception& error) {
        dispatchLogger.error("control request {} failed: {}", *type, error.what());
    }
    if (reply) writeControlResponse(call.ctx, call.stream, std::move(*reply));
}

}  // namespace

void handleAuthenticatedStream(const ServerRoutes& routes, StreamCall call) {
    quic::Stream& stream = call.stream;
    // Every read of the stream must arrive within this unless its channel says otherwise.
    stream.setReadDeadline(std::chrono::steady_clock::now() + streamReadTimeout);
    // Every stream the phone opens keeps its motions alive.
    call.server.markClientActivity(call.connection);
    Magic firstFour{};
    if (stream.readExactly(call.ctx,
                           {reinterpret_cast<std::uint8_t*>(firstFour.data()), firstFour.size()})) {
        auto magic = std::find(clientStreamMagics.begin(), clientStreamMagics.end(), firstFour);
        if (magic == clientStreamMagics.end()) {
            handleControlRequest(routes, call, firstFour);
        } else if (auto handler = routes.streams.find(*magic); handler != routes.streams.end()) {
            if (*magic == inputStreamMagic) stream.setReadDeadline(std::nullopt);
            try {
                handler->second(call);
            } catch (const std::exception& error) {
                dispatchLogger.error("stream channel failed: {}", error.what());
            }
        }
    }
    stream.closeWrite();
}

bool writeControlResponse(const Context& ctx, quic::Stream& stream, Bytes reply) {
    bool written = false;
    if (reply.size() <= maximumControlResponseBytes) {
        stream.setWriteDeadline(std::chrono::steady_clock::now() + controlResponseWriteTimeout);
        written = !writeAll(ctx, stream, reply);
    }
    wipe(reply);
    return written;
}

quic::Error writeAll(const Context& ctx, quic::Stream& stream, ByteView bytes) {
    if (bytes.empty()) return {};
    // The stream's write returns only once every byte is taken, or with the error that stopped it.
    return stream.write(ctx, bytes);
}

std::optional<std::string> requestType(ByteView request) {
    try {
        json::Reader reader(asText(request));
        if (reader.peek() != json::Reader::Token::object) return std::nullopt;
        reader.beginObject();
        std::optional<std::string> type;
        std::string_view key;
        while (reader.nextMember(key)) {
            if (key != "type") {
                reader.skip();
            } else if (reader.peek() == json::Reader::Token::string) {
                type = std::string(reader.readString());
            } else {
                reader.skip();
                type.reset();
            }
        }
        reader.finish();
        return type;
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

std::string newRequestID() {
    SecureBuffer bytes(requestIDBytes);
    fillRandom(bytes.span());
    return base64UrlEncode(bytes.view());
}

bool validRequestID(std::string_view text) {
    auto decoded = base64UrlDecode(text);
    const bool valid = decoded && decoded->size() == requestIDBytes;
    if (decoded) wipe(*decoded);
    return valid;
}

}  // namespace corvane::transport
