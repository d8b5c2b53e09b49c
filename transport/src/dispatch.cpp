/*
 * Sorts the streams a client opens and gets each one to its handler, either at once from the bytes
 * already received or in a task that can wait for more. A stream starts with a known four-byte
 * magic, which selects a channel, or else holds one JSON control request chosen by its "type"
 * member. answerStream makes the early decision and passes on what it cannot finish, while
 * handleAuthenticatedStream reads a stream from its beginning with deadlines. A handler that
 * throws is logged and does not end the dispatching.
 */
#include "corvane/transport/dispatch.hpp"

#include <algorithm>
#include <exception>

#include "corvane/platform/json.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

const log::Logger dispatchLogger("net.halberk.corvane", "stream-dispatch");

constexpr std::size_t requestIDBytes = 16;
constexpr std::string_view problemReportType = "mark-problem";

// Reads, checks and dispatches one control request whose first four bytes are already read.
void handleControlRequest(const ServerRoutes& routes, StreamCall& call, const Magic& firstFour) {
    // The type is known only after the whole request is read, so the read allows the size of a
    // problem report. The smaller limit for all other types is applied below.
    auto rest = call.stream.readAll(call.ctx, maximumProblemReportBytes - firstFour.size());
    if (!rest) {
        call.stream.cancelRead(0);
        return;
    }
    // Joins the four bytes already read with the rest, since the JSON starts at the first of them.
    // The separate copy of the rest is wiped as soon as it is no longer needed.
    SecureBuffer request(firstFour.size() + rest.value().size());
    std::copy(firstFour.begin(), firstFour.end(), request.data());
    std::copy(rest.value().begin(), rest.value().end(), request.data() + firstFour.size());
    wipe(rest.value());

    const std::optional<std::string> type = requestType(request.view());
    if (!type) return;
    if (request.size() > maximumControlRequestBytes && *type != problemReportType) return;
    auto handler = routes.controls.find(*type);
    auto prompt = routes.promptControls.find(*type);
    // An unknown type gets no reply; the caller then closes the stream. If a type is in both maps,
    // the entry in controls is used.
    if (handler == routes.controls.end() && prompt == routes.promptControls.end()) return;
    std::optional<Bytes> reply;
    try {
        if (handler != routes.controls.end()) {
            ControlRequest control{call, *type, request.view()};
            reply = handler->second(control);
        } else {
            // A prompt request that came slowly, or alongside an answerer that was not yet set.
            reply = prompt->second({call.server, call.connection, *type, request.view()});
        }
    } catch (const std::exception& error) {
        dispatchLogger.error("control request {} failed: {}", *type, error.what());
    }
    // Nothing follows the handler's reply, so the end leaves with its last bytes.
    if (reply) writeControlResponse(call.ctx, call.stream, std::move(*reply), ReplyEnd::endStream);
}

// The lengths are compared too, so firstFour must hold exactly four bytes. The cast matters where
// char is signed: a magic byte above 127 would otherwise never equal the received one.
bool isClientStreamMagic(ByteView firstFour) {
    return std::any_of(clientStreamMagics.begin(), clientStreamMagics.end(), [&](const Magic& m) {
        return std::equal(m.begin(), m.end(), firstFour.begin(), firstFour.end(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    });
}

}  // namespace

// Decides from all bytes received so far, and may ask for more as long as the stream has not
// ended. Activity is marked only on the paths that finish here, because a stream given to a task
// has it marked there. Three bytes without an end mean waiting; three bytes with an end hold no
// type and go to the task.
quic::StreamAnswer answerStream(const ServerRoutes& routes, Server& server,
                                const std::shared_ptr<ServerConnection>& connection,
                                ByteView received, bool ended) {
    using quic::StreamAnswer;
    // Holds the connection by shared pointer, so it lives as long as a stream may still be run for
    // it. The server is only referenced and must outlive the function.
    const std::function<void(std::shared_ptr<quic::Stream>)> runTask =
        [&server, connection](std::shared_ptr<quic::Stream> stream) {
            server.runStream(connection, std::move(stream));
        };
    const auto toTask = [&] {
        return StreamAnswer::handTo(
            [runTask](std::unique_ptr<quic::Stream> stream) { runTask(std::move(stream)); });
    };
    if (received.size() >= 4 && isClientStreamMagic(received.first(4))) {
        Magic magic{};
        std::copy_n(received.begin(), magic.size(), magic.begin());
        auto prompt = routes.promptStreams.find(magic);
        // Tested before the end of the stream, so a channel without a prompt handler reaches its
        // task at once instead of waiting for an end that may come much later.
        if (prompt == routes.promptStreams.end() || received.size() > maximumPromptCommandBytes)
            return toTask();
        if (!ended) return StreamAnswer::waitForMore();
        std::optional<StreamHandOver> taker;
        try {
            taker = prompt->second({server, connection, received.subspan(4), runTask});
        } catch (const std::exception& error) {
            dispatchLogger.error("prompt channel failed: {}", error.what());
        }
        // A handler that declines and one that throws are treated alike: the task gets the stream.
        if (!taker) return toTask();
        // What the stream's task would do first.
        server.markClientActivity(*connection);
        if (SessionDiagnostics* diagnostics = server.diagnostics())
            diagnostics->request(connection.get());
        return StreamAnswer::handTo(std::move(*taker));
    }
    // More than a prompt request may hold (only a problem report, which is written to disk).
    if (received.size() > maximumControlRequestBytes) return toTask();
    if (!ended) return StreamAnswer::waitForMore();
    const std::optional<std::string> type = requestType(received);
    if (!type) return toTask();
    auto handler = routes.promptControls.find(*type);
    if (handler == routes.promptControls.end()) return toTask();
    // What the stream's task would do first.
    server.markClientActivity(*connection);
    if (SessionDiagnostics* diagnostics = server.diagnostics())
        diagnostics->request(connection.get());
    std::optional<Bytes> reply;
    try {
        // Unlike a prompt channel, a request whose handler throws is not passed to the task, so it
        // does not run a second time. The stream gets an empty reply.
        reply = handler->second({server, *connection, *type, received});
    } catch (const std::exception& error) {
        dispatchLogger.error("control request {} failed: {}", *type, error.what());
    }
    // No reply, or one too large to write, closes the stream without one.
    if (!reply || reply->size() > maximumControlResponseBytes) {
        if (reply) wipe(*reply);
        return StreamAnswer::replyWith({});
    }
    return StreamAnswer::replyWith(std::move(*reply));
}

void handleAuthenticatedStream(const ServerRoutes& routes, StreamCall call) {
    quic::Stream& stream = call.stream;
    // Every read of the stream must arrive within this unless its channel says otherwise.
    stream.setReadDeadline(std::chrono::steady_clock::now() + streamReadTimeout);
    // Every stream the phone opens keeps its motions alive.
    call.server.markClientActivity(call.connection);
    // If four bytes do not arrive in time or the stream ends early, nothing is dispatched and only
    // the closing at the end remains.
    Magic firstFour{};
    if (stream.readExactly(call.ctx,
                           {reinterpret_cast<std::uint8_t*>(firstFour.data()), firstFour.size()})) {
        auto magic = std::find(clientStreamMagics.begin(), clientStreamMagics.end(), firstFour);
        if (magic == clientStreamMagics.end()) {
            // These four bytes are already consumed from the stream, so they are handed on as the
            // start of the request.
            handleControlRequest(routes, call, firstFour);
        } else if (auto handler = routes.streams.find(*magic); handler != routes.streams.end()) {
            // Input may pause for longer than the general read timeout, so this channel reads
            // without a deadline.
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

// Returns whether the reply was written; one over the size limit is not sent. The reply is taken
// by value and wiped on every normal return.
bool writeControlResponse(const Context& ctx, quic::Stream& stream, Bytes reply, ReplyEnd end) {
    bool written = false;
    if (reply.size() <= maximumControlResponseBytes) {
        stream.setWriteDeadline(std::chrono::steady_clock::now() + controlResponseWriteTimeout);
        // Both calls return an error that tests true on failure, hence the negation. An empty
        // reply goes through writeAll, which sends nothing and succeeds, and ending the stream is
        // then left to the caller.
        written = end == ReplyEnd::endStream && !reply.empty() ? !stream.writeAndClose(ctx, reply)
                                                               : !writeAll(ctx, stream, reply);
    }
    wipe(reply);
    return written;
}

quic::Error writeAll(const Context& ctx, quic::Stream& stream, ByteView bytes) {
    if (bytes.empty()) return {};
    // The stream's write returns only once every byte is taken, or with the error that stopped it.
    return stream.write(ctx, bytes);
}

// Reads the whole object before answering, so a decoding error after the type still gives none. If
// "type" occurs twice the last one counts: {"type":"a","type":5} gives none, because a value that
// is not a string clears the earlier one.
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

// Checks the decoded length, not the text, so it accepts what newRequestID makes: 16 bytes in
// base64url. The decoded copy is wiped whether or not it is valid.
bool validRequestID(std::string_view text) {
    auto decoded = base64UrlDecode(text);
    const bool valid = decoded && decoded->size() == requestIDBytes;
    if (decoded) wipe(*decoded);
    return valid;
}

}  // namespace corvane::transport
