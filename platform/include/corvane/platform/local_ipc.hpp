// The service's local control socket: a Unix stream socket in the runtime folder that carries
// one request and one response per connection.
//
// A frame is a 4-byte big-endian length followed by that many bytes (at most maxFrameBytes). A
// request frame holds the JSON object {"selector": text, "arguments": [...]}, whose arguments are
// flags (true/false), texts, or bytes as padded base64 texts; the response frame holds
// {"data": text, "error": text}, each member optional, `data` being the reply's payload text.
//
// Before either end sends or reads a byte it checks the other: same user id (SO_PEERCRED), and an
// executable (the resolved /proc/<pid>/exe) the caller accepts. A refused peer is disconnected
// without a byte; a peer the server has no place for gets the busy answer of its limits. Frames
// live in SecureBuffers, which are wiped when released.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/secure_buffer.hpp"

namespace corvane::local_ipc {

// The control socket's file name in the runtime folder.
inline constexpr std::string_view controlSocketName = "net.halberk.corvane.service.control";
// Largest frame payload either end sends or accepts.
inline constexpr std::size_t maxFrameBytes = 16 * 1024 * 1024;
// A frame header: the payload's length, big-endian.
inline constexpr std::size_t frameHeaderBytes = 4;

// files::runtimeSocketPath(controlSocketName): in the runtime folder, or in the shared socket
// folder when the path is too long there. The service and every client find it here.
std::filesystem::path controlSocketPath();
// The same path for the service, which listens there: files::servedSocketPath, which tells why
// no folder serves when the path is too long for both.
std::filesystem::path servedControlSocketPath();

enum class IpcErrorKind {
    pathTooLong,     // the socket path does not fit a socket address
    unreachable,     // nothing listens there, or the connection failed or broke
    peerRefused,     // the other end is another user or an executable not accepted
    frameTooLarge,   // a frame's length is above maxFrameBytes
    malformedFrame,  // a frame's JSON is not the expected object
    alreadyServed,   // another live server listens on the path
    notOurSocket,    // something else than this user's socket stands at the path
};

// The one error of this layer; the message never contains frame contents.
class IpcError : public std::runtime_error {
  public:
    IpcError(IpcErrorKind kind, const std::string& message);
    IpcErrorKind kind() const noexcept { return kind_; }

  private:
    IpcErrorKind kind_;
};

// ---- Frames --------------------------------------------------------------------------------

// The header and payload of one frame; throws frameTooLarge above maxFrameBytes.
SecureBuffer encodeFrame(ByteView payload);

// Splits a byte stream into frame payloads. Bytes handed to `feed` are kept in wiped memory;
// `next` returns each complete payload in turn. A header naming more than maxFrameBytes throws
// frameTooLarge (from feed, or from next for a frame behind others), and the decoder stays failed.
class FrameDecoder {
  public:
    void feed(ByteView bytes);
    std::optional<SecureBuffer> next();
    // Bytes received that do not yet make a whole frame.
    std::size_t pendingBytes() const noexcept { return size_ - consumed_; }

  private:
    SecureBuffer buffered_;  // its first size_ bytes are received, the first consumed_ taken
    std::size_t size_ = 0;
    std::size_t consumed_ = 0;
    bool failed_ = false;
};

// ---- Messages ------------------------------------------------------------------------------

enum class ArgumentKind { flag, text, bytes };

// One argument of a request.
using Argument = std::variant<bool, std::string, SecureBuffer>;
ArgumentKind kindOf(const Argument& argument);

struct Request {
    std::string selector;
    std::vector<Argument> arguments;
};

// The argument kinds a selector takes, or nullopt for a selector the reader does not know.
using SignatureLookup =
    std::function<std::optional<std::vector<ArgumentKind>>(std::string_view selector)>;

// The request's JSON text, in wiped memory.
SecureBuffer encodeRequest(const Request& request);
// Reads a request payload; its selector must be known to `signatures` and its arguments must be
// of that signature's kinds, one for one. Anything else throws malformedFrame.
Request decodeRequest(ByteView payload, const SignatureLookup& signatures);

struct Response {
    std::optional<std::string> data;
    std::optional<std::string> error;
    bool operator==(const Response&) const = default;
};

SecureBuffer encodeResponse(const Response& response);
// Reads a response payload: a JSON object whose "data" and "error" are texts when present.
// Anything else throws malformedFrame.
Response decodeResponse(ByteView payload);

// ---- Peers ---------------------------------------------------------------------------------

// The process at the other end of a connected socket.
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    std::filesystem::path executable;  // resolved; empty when it could not be read
};

// Whether the checked peer is one the caller wants; called only for peers of this user.
using PeerFilter = std::function<bool(const Peer&)>;
// Accepts exactly the peers whose resolved executable is one of `paths` (each resolved too).
PeerFilter acceptExecutables(std::vector<std::filesystem::path> paths);
// The same for paths already resolved (as programs::acceptedPaths gives them), which it takes as
// they are.
PeerFilter acceptResolvedExecutables(std::vector<std::filesystem::path> resolved);
// The process at the other end of the connected Unix socket `fd` when it runs as this user and
// `accept` takes it; nullopt otherwise, and when its credentials cannot be read.
std::optional<Peer> checkedPeer(int fd, const PeerFilter& accept);

// ---- Client --------------------------------------------------------------------------------

// Connects to the socket at `path`, checks the listener with `accept`, sends `request` as one
// frame and returns the one response frame's payload. Throws IpcError (unreachable,
// peerRefused, frameTooLarge). Bound it with withTimeout: cancelling it closes
// the connection.
asio::awaitable<SecureBuffer> exchange(std::filesystem::path path, PeerFilter accept,
                                       SecureBuffer request);

// ---- Server --------------------------------------------------------------------------------

// Answers one request payload from a checked peer with one response payload.
using RequestHandler =
    std::function<asio::awaitable<SecureBuffer>(Peer peer, SecureBuffer request)>;

// How many connections the server holds open at once, and how much memory their requests may
// hold while they arrive. A connection past a limit is closed as it is accepted, after the busy
// answer when there is one.
struct ServerLimits {
    // A connection whose request has not arrived whole by then is closed.
    std::chrono::nanoseconds requestTime = std::chrono::seconds(10);
    // Open connections in all.
    std::size_t maxConnections = 64;
    // Of those, this many are kept for the peers `reservedFor` takes: every other peer shares
    // the rest, so that they cannot crowd those peers out.
    std::size_t reservedConnections = 0;
    PeerFilter reservedFor;
    // Open connections of one process (the peer's pid), so that one cannot take all the others'.
    std::size_t maxPerProcess = 64;
    // The error sentence of the one response frame a connection past a limit gets before it is
    // closed; none: it is closed without a byte.
    std::optional<std::string> busyError;
    // The memory that the requests of connections other than the reserved ones hold while they
    // arrive (their buffers' sizes, not the bytes received): past it, those connections are read
    // no further until requests are whole or dropped. The reserved ones, bounded by their count,
    // are read regardless. A frame larger than this still arrives once it is the only one.
    std::size_t maxPendingRequestBytes = 64 * 1024 * 1024;
};

// Listens on a socket file (mode 0600) and serves each accepted connection on its own coroutine.
// The socket's folder must be one no other user can change (files::trustSocketFolder, whose
// FileError names the folder and its owner). A stale socket of this user that refuses
// connections is replaced; a live one (alreadyServed) or anything else at the path
// (notOurSocket) is refused.
class Server {
  public:
    static std::unique_ptr<Server> listen(const asio::any_io_executor& executor,
                                          const std::filesystem::path& path, PeerFilter accept,
                                          RequestHandler handler, ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops accepting and removes the socket file (when it is still this server's).
    void close();
    // Waits at most `limit` until every connection accepted has ended: its request answered, or
    // refused, or its time run out. False when some connection was still open. Call it after
    // close(), from a thread other than the executor's, which must keep running meanwhile.
    bool waitForConnections(std::chrono::nanoseconds limit);
    const std::filesystem::path& path() const noexcept;
    // Connections being served now.
    std::size_t openConnections() const noexcept;
    // The memory that requests still arriving on shared connections hold now.
    std::size_t pendingRequestBytes() const;

    struct State;

  private:
    explicit Server(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace corvane::local_ipc
