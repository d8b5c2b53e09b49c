// Streams of an authenticated connection: the 4-byte magics that name dedicated channels, the JSON
// control requests that every other stream carries, their size and time limits, and the writing of
// control replies. Components add their channels and control-request kinds to `ServerRoutes`,
// which the host server is started with. The connection's event loop hands each stream straight
// to a task of its own, which writes the reply itself, except a control request whose handler
// never waits: that is answered where its last packet is read, on the loop, so that no thread of
// the server's takes part in it; and a request channel's whole command, which the loop may hand
// straight to the app side (see PromptStreamHandler).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/context.hpp"

namespace corvane::quic {
class Stream;
class Error;
struct StreamAnswer;
}  // namespace corvane::quic

namespace corvane::transport {

class Server;
class ServerConnection;

// Four ASCII bytes, "CV", a letter and a digit, compared byte for byte. The same bytes can mean
// different things in the two directions.
using Magic = std::array<char, 4>;

// Streams the phone opens.
inline constexpr Magic contentPollMagic{'C', 'V', 'C', '2'};
inline constexpr Magic contentStreamMagic{'C', 'V', 'C', '1'};
inline constexpr Magic fileUploadMagic{'C', 'V', 'U', '1'};
inline constexpr Magic inputStreamMagic{'C', 'V', 'I', '1'};  // has no read deadline
inline constexpr Magic remoteFileStreamMagic{'C', 'V', 'F', '1'};
inline constexpr Magic todoStreamMagic{'C', 'V', 'D', '1'};
inline constexpr Magic presentationStreamMagic{'C', 'V', 'P', '1'};
inline constexpr Magic terminalStreamMagic{'C', 'V', 'T', '1'};
inline constexpr Magic recordingStreamMagic{'C', 'V', 'R', '1'};
inline constexpr Magic clipboardClientUpdateMagic{'C', 'V', 'P', '2'};
// Unidirectional streams the Mac opens.
inline constexpr Magic serverEventMagic{'C', 'V', 'E', '1'};
inline constexpr Magic mediaDirectiveMagic{'C', 'V', 'D', '1'};
inline constexpr Magic losslessTileBatchMagic{'C', 'V', 'T', '1'};
// Datagrams.
inline constexpr Magic motionDatagramMagic{'C', 'V', 'M', '1'};
inline constexpr Magic audioDatagramMagic{'C', 'V', 'A', '1'};
// Prefix of the motion configuration in the reply to "start-motion".
inline constexpr Magic motionConfigurationMagic{'C', 'V', 'C', '1'};

// The phone's stream magics in the order a stream's first four bytes are compared with them.
inline constexpr std::array<Magic, 10> clientStreamMagics{
    contentPollMagic,      contentStreamMagic,        fileUploadMagic,         inputStreamMagic,
    remoteFileStreamMagic, todoStreamMagic,           presentationStreamMagic, terminalStreamMagic,
    recordingStreamMagic,  clipboardClientUpdateMagic};

inline constexpr std::size_t maximumControlRequestBytes = 4096;
// A request channel's command is looked at on the connection's loop up to this many bytes (the
// magic included); a longer one is read by its stream's task.
inline constexpr std::size_t maximumPromptCommandBytes = 16384;
inline constexpr std::size_t maximumProblemReportBytes = 65536;  // type "mark-problem"
inline constexpr std::size_t maximumControlResponseBytes = 2097152;
inline constexpr std::chrono::seconds streamReadTimeout{10};
inline constexpr std::chrono::seconds controlResponseWriteTimeout{30};

// One stream of an authenticated connection, as its handler sees it. `ctx` ends when the server
// stops.
struct StreamCall {
    Server& server;
    ServerConnection& connection;
    quic::Stream& stream;
    const Context& ctx;
};

// One control request: its "type" and the whole request text (zeroed after handling).
struct ControlRequest {
    StreamCall call;
    std::string_view type;
    ByteView bytes;
};

// A control request whose handler never waits, answered by its returned bytes alone.
struct PromptControlRequest {
    Server& server;
    ServerConnection& connection;
    std::string_view type;
    ByteView bytes;
};

// Takes a stream off the connection's loop: quic::StreamTaker.
using StreamHandOver = std::function<void(std::unique_ptr<quic::Stream>)>;

// A request channel's whole command as the connection's loop read it: `command` is what followed
// the magic. `runTask` gives the stream to a task of its own, as every stream without a prompt
// handler goes.
struct PromptStreamCall {
    Server& server;
    const std::shared_ptr<ServerConnection>& connection;
    ByteView command;
    const std::function<void(std::shared_ptr<quic::Stream>)>& runTask;
};

// Runs a dedicated channel on the stream until its protocol ends.
using StreamHandler = std::function<void(StreamCall&)>;
// Takes a request channel's whole command without waiting: the taker the loop then hands the
// stream to, none to leave it to the channel's StreamHandler. It runs on the connection's event
// loop, under the rules of PromptControlHandler, as does the taker.
using PromptStreamHandler = std::function<std::optional<StreamHandOver>(const PromptStreamCall&)>;
// Answers a control request: the reply bytes, or none when the request is refused (no reply) or
// the handler wrote its reply itself with writeControlResponse.
using ControlHandler = std::function<std::optional<Bytes>(ControlRequest&)>;
// Answers a control request without waiting: the reply bytes, or none when it is refused. It
// may run on the connection's event loop, so it waits on nothing (the network, a disk, the app
// side, a timer, another thread) and takes only brief locks of the server's state that no thread
// holds while it waits on a connection.
using PromptControlHandler = std::function<std::optional<Bytes>(const PromptControlRequest&)>;

// The channels and control-request kinds a server serves. A phone magic without a handler closes
// its stream without a reply; so does an unknown control-request type. A type is in one of the
// two tables of control requests. A magic in `promptStreams` has its StreamHandler too, which
// runs whatever the prompt handler leaves.
struct ServerRoutes {
    std::map<Magic, StreamHandler> streams;
    std::map<Magic, PromptStreamHandler> promptStreams;
    std::map<std::string, ControlHandler, std::less<>> controls;
    std::map<std::string, PromptControlHandler, std::less<>> promptControls;
};

// Runs one phone-opened stream of an authenticated connection to its end, then ends the Mac's
// sending side.
void handleAuthenticatedStream(const ServerRoutes& routes, StreamCall call);

// On the connection's event loop, as a phone-opened stream of an authenticated connection brings
// `received` (everything so far) and maybe its end: answers a whole control request of a type in
// `routes.promptControls` there and then, hands a whole command of a channel in
// `routes.promptStreams` to its prompt handler's taker, waits for more of what may become either,
// and hands every other stream straight to a task of the server's that runs
// handleAuthenticatedStream (Server::runStream).
quic::StreamAnswer answerStream(const ServerRoutes& routes, Server& server,
                                const std::shared_ptr<ServerConnection>& connection,
                                ByteView received, bool ended);

// Whether the Mac's sending side ends with a control reply (nothing may follow it then): its end
// leaves in the packet of the reply's last bytes.
enum class ReplyEnd { leaveOpen, endStream };

// Writes a control reply of at most 2 MiB within 30 s; true when written. Larger replies are not
// written. The reply bytes are zeroed before it returns.
bool writeControlResponse(const Context& ctx, quic::Stream& stream, Bytes reply,
                          ReplyEnd end = ReplyEnd::leaveOpen);

// Writes every byte of `bytes`; an empty buffer succeeds at once.
quic::Error writeAll(const Context& ctx, quic::Stream& stream, ByteView bytes);

// The "type" of a request that is a JSON object with a string "type" (the last one, when named
// twice), read without building a tree, so that no copy of the request's secrets is left behind.
std::optional<std::string> requestType(ByteView request);

// A fresh request identifier: 16 random bytes as base64url without padding (22 characters).
std::string newRequestID();
// Whether a peer's request identifier is unpadded base64url of exactly 16 bytes.
bool validRequestID(std::string_view text);

}  // namespace corvane::transport
