// QUIC connections over libngtcp2 with TLS 1.3 from GnuTLS.
//
// Each endpoint (a Server, or one dialled client connection) has one event loop that makes every
// ngtcp2 and GnuTLS call for its connections, one at a time, and reads a kernel socket itself (a
// socket that can only be read by blocking gets a reader thread of its own). The loop's thread
// does that work, except that while it waits for work, a caller ending a stream's sending side
// (or cancelling a side) runs that short task on the loop itself, so the packet leaves from the
// caller's thread and no thread is woken. The blocking calls below may be made from any thread:
// they hand work to the loop and wait under the caller's Context (cancel or deadline) and, for
// streams, the stream's own read or write deadline. A connection's answerer, which runs on the
// loop, may answer the peer's streams without any thread of the application, or hand a stream
// straight to the thread that will answer it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/quic/error.hpp"
#include "corvane/quic/socket.hpp"

namespace corvane::quic {

inline constexpr const char* diagnosticAlpn = "corvane-diagnostic/1";

using Duration = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// Transport settings of one side. The defaults are the host's.
struct TransportSettings {
    std::uint64_t maxIncomingBidiStreams = 32;  // concurrent streams the peer may open
    std::uint64_t maxIncomingUniStreams = 100;
    Duration handshakeTimeout = std::chrono::seconds(10);  // the whole handshake, from the start
    Duration idleTimeout = std::chrono::seconds(600);
    Duration keepAlive = Duration::zero();  // zero: no keep-alive pings from this side
    std::size_t initialPacketSize = 1200;   // UDP payload of every packet (no MTU probing)
    bool pathMtuDiscovery = false;
    bool datagrams = true;
    // Flow-control windows: a stream starts at streamWindow and grows up to maxStreamWindow while
    // the reader keeps up, so a 4 MiB reply needs only a few window updates.
    std::uint64_t streamWindow = 1024 * 1024;
    std::uint64_t maxStreamWindow = 8 * 1024 * 1024;
    std::uint64_t connectionWindow = 4 * 1024 * 1024;
    std::uint64_t maxConnectionWindow = 32 * 1024 * 1024;
    // Bytes a stream accepts from write() before the peer acknowledges them.
    std::size_t streamSendBuffer = 1024 * 1024;
};

// The client's defaults: keep-alive every 10 s; handshake 10 s (3 s suits a local direct route).
TransportSettings clientTransportSettings(Duration handshakeTimeout = std::chrono::seconds(10));

enum class Side { local, peer };

// Why a connection ended.
struct ConnectionEnd {
    enum class Cause {
        idleTimeout,
        handshakeTimeout,
        statelessReset,
        applicationClose,  // code and reason are the application's
        transportError,    // code is the QUIC transport error code
        endpointClosed,    // the server or client endpoint shut down under it
    };
    Cause cause = Cause::endpointClosed;
    Side side = Side::local;  // who closed (applicationClose, transportError)
    std::uint64_t code = 0;
    std::string reason;
};

class Stream;
class Connection;
struct ClientOptions;

namespace detail {
struct ConnectionState;
struct StreamState;
class Endpoint;
}  // namespace detail

// One QUIC stream. Bidirectional streams read and write; a unidirectional stream only writes (when
// opened here) or only reads (when accepted). Methods may be called from any thread; one reader
// and one writer at a time. Dropping a Stream stops what it left unfinished: an unread receiving
// side is cancelled (STOP_SENDING 0) and a sending side without closeWrite is reset (code 0).
class Stream {
  public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    std::int64_t id() const;
    bool isBidirectional() const;

    // Reads what is available (at least one byte), waiting for data; 0 at the end of the stream.
    Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer);
    // Reads exactly buffer.size() bytes; false when the stream ends or fails first (the bytes
    // read by then are in the buffer). An empty buffer succeeds at once.
    bool readExactly(const Context& ctx, std::span<std::uint8_t> buffer);
    // Reads to the end of the stream. More than `limit` bytes gives tooLarge (the stream is left
    // unread from there on; the caller usually cancels it).
    Result<Bytes> readAll(const Context& ctx, std::size_t limit);
    // Waits until every byte is accepted by the stream's send buffer (backpressure). After the
    // peer's STOP_SENDING it fails with stopSending; code() is the peer's code once the stream
    // has ended, 0 before (ngtcp2 0.12 reports a received STOP_SENDING code only then).
    Error write(const Context& ctx, ByteView data);
    // Ends the sending side (FIN) after the data written so far.
    Error closeWrite();
    // write() and then closeWrite(), with the end in the packet of the last bytes: what a request
    // or a reply that is all there is to say calls, so that it leaves as one flight.
    Error writeAndClose(const Context& ctx, ByteView data);
    // Stops reading: the peer's writes fail with this code (STOP_SENDING).
    void cancelRead(std::uint64_t code);
    // Abandons the sending side: the peer's reads fail with this code (RESET_STREAM).
    void cancelWrite(std::uint64_t code);

    // Deadlines for later and pending reads and writes; nullopt removes one.
    void setReadDeadline(std::optional<SteadyTime> deadline);
    void setWriteDeadline(std::optional<SteadyTime> deadline);
    void setDeadline(std::optional<SteadyTime> deadline);

  private:
    friend class Connection;
    friend class detail::Endpoint;
    Stream(std::shared_ptr<detail::ConnectionState> connection,
           std::shared_ptr<detail::StreamState> state);
    Error writeData(const Context& ctx, ByteView data, bool end);

    std::shared_ptr<detail::ConnectionState> connection_;
    std::shared_ptr<detail::StreamState> state_;
};

// Takes a peer's stream that an answerer handed over, on the endpoint's loop thread; so, like the
// answerer, it must not block (it gives the stream to a thread of its own, say).
using StreamTaker = std::function<void(std::unique_ptr<Stream> stream)>;

// What an answerer does with a peer's new bidirectional stream.
struct StreamAnswer {
    enum class Action {
        waitForMore,  // look again when more of the stream has come, or its end
        accept,       // hand it to acceptStream, every byte of it still to be read
        reply,        // write `reply`, end the sending side, and drop what the peer sent (a peer
                      // still sending is told to stop, with code 0)
        handOver,     // give it to `taker` there and then, every byte of it still to be read:
                      // the thread the taker gives it to is then the only one between the loop
                      // and the reply (a taker that throws drops the stream)
    };
    Action action = Action::accept;
    Bytes reply;
    StreamTaker taker;

    static StreamAnswer waitForMore() { return {Action::waitForMore, {}, {}}; }
    static StreamAnswer accept() { return {Action::accept, {}, {}}; }
    static StreamAnswer replyWith(Bytes bytes) { return {Action::reply, std::move(bytes), {}}; }
    static StreamAnswer handTo(StreamTaker taker) {
        return {Action::handOver, {}, std::move(taker)};
    }
};

// Looks at a peer's new bidirectional stream before acceptStream would: `received` is every byte
// the stream brought so far and `ended` whether its end came too. It runs on the endpoint's loop
// thread, in the turn that read those bytes, so a reply leaves with the acknowledgement of the
// request and no other thread takes part; and so it must not block: no wait on the network, a
// disk, a process or another thread, no blocking call of this layer, and only brief locks that
// no thread holds while it waits on a connection. A stream it keeps waiting longer than
// `longestAnswerWait` is accepted as it stands. An exception counts as accept.
using StreamAnswerer = std::function<StreamAnswer(ByteView received, bool ended)>;
inline constexpr std::chrono::milliseconds longestAnswerWait{100};

// One QUIC connection. Dropping the last handle closes it (code 0, no reason) if it is still open.
class Connection {
  public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens a bidirectional stream, waiting for stream credit from the peer.
    Result<std::unique_ptr<Stream>> openStream(const Context& ctx);
    // Opens a unidirectional (send-only) stream, waiting for stream credit from the peer.
    Result<std::unique_ptr<Stream>> openUniStream(const Context& ctx);
    // Waits for the peer's next bidirectional stream.
    Result<std::unique_ptr<Stream>> acceptStream(const Context& ctx);
    // Waits for the peer's next unidirectional (receive-only) stream.
    Result<std::unique_ptr<Stream>> acceptUniStream(const Context& ctx);
    // Bidirectional streams the peer opens from now on go to `answerer` first, which may answer
    // them on the loop (see StreamAnswerer); the others reach acceptStream as before. It takes
    // effect before it returns: an answerer replaced (an empty one removes it) is not running
    // and is not called again, so it may refer to what its owner releases after removing it.
    // Not to be called from an answerer.
    void answerStreams(StreamAnswerer answerer);

    // Whether both sides enabled DATAGRAM frames.
    bool datagramsNegotiated() const;
    // The largest datagram payload that fits one packet now (0 without datagrams).
    std::size_t maxDatagramPayload() const;
    // Queues one datagram. Too large: an error of kind tooLarge whose maxPayload() is the largest
    // payload that fits. Datagrams that meet congestion beyond a small queue are dropped.
    Error sendDatagram(ByteView payload);
    // Waits for the next datagram from the peer (the newest 128 are kept).
    Result<Bytes> receiveDatagram(const Context& ctx);

    // Closes with an application code and reason (at most 1024 bytes are sent); returns once the
    // end is recorded, so end() reads it at once. Does nothing to a connection already ended.
    void close(std::uint64_t code, std::string_view reason);
    // Why the connection ended; nullopt while it is open.
    std::optional<ConnectionEnd> end() const;
    // Ends when the connection ends.
    const Context& context() const;

    // The peer's certificate chain (DER), leaf first; empty when it presented none.
    std::vector<Bytes> peerCertificates() const;
    SocketAddress remoteAddress() const;
    SocketAddress localAddress() const;

  private:
    friend class Server;
    friend Result<std::shared_ptr<Connection>> dial(const Context&, std::shared_ptr<DatagramSocket>,
                                                    const SocketAddress&, ClientOptions);
    Connection(std::shared_ptr<detail::ConnectionState> state,
               std::shared_ptr<detail::Endpoint> owner);
    Result<std::unique_ptr<Stream>> open(const Context& ctx, bool bidirectional);
    Result<std::unique_ptr<Stream>> accept(const Context& ctx, bool bidirectional);

    std::shared_ptr<detail::ConnectionState> state_;
    std::shared_ptr<detail::Endpoint> owner_;  // a dialled connection's own endpoint
};

struct ServerOptions {
    Bytes certificate;  // DER or PEM; the leaf first when PEM holds a chain
    Bytes privateKey;   // PKCS#8 DER or PEM (Ed25519 or any key GnuTLS takes)
    std::string alpn = diagnosticAlpn;
    // The IPv6 unspecified address with IPv4 mapped in (dual stack) unless set; on a system
    // without IPv6, the IPv4 unspecified address.
    std::optional<SocketAddress> bindAddress;
    std::uint16_t port = 0;
    TransportSettings transport;
    // Handshakes not yet complete are capped; from retryThreshold on, and always once the cap is
    // reached, a client must first prove its address with a Retry round trip, so spoofed Initial
    // packets cost no connection state.
    std::size_t maxHandshakes = 128;
    std::size_t retryThreshold = 64;
    // Unfinished handshakes one source IP address may hold (any port; IPv4-mapped counts as
    // IPv4), so one sender cannot take every slot. At the total cap, a proven address below this
    // takes the slot of the oldest handshake of the address holding the most.
    std::size_t maxHandshakesPerAddress = 8;
    // Completed connections waiting for accept(); more are refused.
    std::size_t acceptBacklog = 128;
    // 32 bytes behind the stateless reset tokens (and Retry tokens). Keeping it across restarts
    // on the same port lets clients of the previous run learn at once that their connection is
    // gone; empty picks a random one.
    Bytes statelessResetKey;
};

struct ServerStats {
    std::size_t handshakes = 0;                // in progress now
    std::size_t connections = 0;               // completed and not yet ended
    std::uint64_t retriesSent = 0;             // Retry packets sent since start
    std::uint64_t initialsDropped = 0;         // Initial packets refused at the handshake caps
    std::uint64_t handshakesReplaced = 0;      // handshakes dropped for an address holding fewer
    std::size_t busiestAddressHandshakes = 0;  // the most handshakes one address holds now
};

// A QUIC server on one UDP port.
class Server {
  public:
    static Result<std::unique_ptr<Server>> listen(ServerOptions options);
    // Closes every connection (code 0, no reason), then the socket.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // The bound address: IPv4 when the system has no IPv6 (or an IPv4 address was asked for).
    SocketAddress localAddress() const;
    // Waits for the next connection whose handshake completed.
    Result<std::shared_ptr<Connection>> accept(const Context& ctx);
    // Stops accepting and closes everything; accept() then fails. Idempotent.
    void close();
    ServerStats stats() const;

  private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
    std::string alpn = diagnosticAlpn;
    std::string serverName;  // SNI; empty sends none
    TransportSettings transport = clientTransportSettings();
    // Called during the handshake, on the endpoint's loop thread (so it must not block), with the
    // server's chain (DER, leaf first, at most 8); false refuses the server. No CA or host-name
    // checks are made: this is the only verification. Required.
    std::function<bool(const std::vector<Bytes>& chain)> verifyPeer;
};

// Dials `server` over `socket` and waits for the handshake. The socket then belongs to the
// connection, which closes it when released; a failed dial closes it too. Errors: cancelled /
// expired (the context), handshakeTimeout, handshakeFailed (including a refused certificate or
// ALPN), socket.
Result<std::shared_ptr<Connection>> dial(const Context& ctx, std::shared_ptr<DatagramSocket> socket,
                                         const SocketAddress& server, ClientOptions options);

}  // namespace corvane::quic
