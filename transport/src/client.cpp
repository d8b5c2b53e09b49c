/*
 * Implements the client side of a QUIC transport whose host is identified by a pinned public key.
 * A dial resolves the host through a packet route, opens a UDP socket and checks the pin during
 * the handshake. The resulting connection serves either one short probe or a pending connection
 * that later authenticates and becomes a client session. Requests travel through one shared
 * exchange routine, which sends on a fresh stream and reads a single bounded reply. A session also
 * accepts one-way streams from the host, sorts them by their leading magic and queues the decoded
 * content on channels for consumers, with slot channels limiting the concurrent work. Ownership of
 * connection and socket moves along this path, and scope guards close them whenever a step throws.
 */
#include "corvane/transport/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/transport/datagram_payload.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

namespace {

constexpr std::size_t clientPinBytes = 32;
constexpr std::size_t probeNonceBytes = 16;
constexpr std::uint64_t streamCancelCode = 1;

// Truncates toward zero, so 1.9 ms counts as 1 and anything under a millisecond as 0.
std::int64_t millisecondsBetween(SteadyTime from, SteadyTime to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Any reason other than expired reads as canceled. With the prefix "session" an expired context
// gives "session: context deadline exceeded"; without a prefix the separator is left out too.
std::string contextEndedText(ContextError reason, std::string_view prefix) {
    const std::string_view base =
        reason == ContextError::expired ? "context deadline exceeded" : "context canceled";
    if (prefix.empty()) return std::string(base);
    return fmt::format("{}: {}", prefix, base);
}

std::string versionText(const std::string& version) {
    return version.empty() ? "unknown version" : version;
}

// Accepts numeric addresses alone: inet_pton does no name lookup, so a host name fails both parses
// and is refused. Both IPv4 and IPv4-mapped IPv6 input end up as one host-order integer, which
// lets the range test at the end serve both.
bool privateOrLoopback(std::string_view host) {
    const std::string text(host);
    in_addr v4{};
    in6_addr v6{};
    std::uint32_t address = 0;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // Host order puts the first octet in the top eight bits, which the shifts below rely on.
        address = ntohl(v4.s_addr);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if ((v6.s6_addr[0] & 0xfe) == 0xfc) return true;  // fc00::/7
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
        // In a mapped address the IPv4 octets are the last four bytes. They are assembled most
        // significant first, giving the same value ntohl yields for the plain form.
        address = static_cast<std::uint32_t>(v6.s6_addr[12]) << 24 |
                  static_cast<std::uint32_t>(v6.s6_addr[13]) << 16 |
                  static_cast<std::uint32_t>(v6.s6_addr[14]) << 8 | v6.s6_addr[15];
    } else {
        return false;
    }
    // Covers 127/8, 10/8, 172.16/12 and 192.168/16. For the third, 172.31 starts with 0xac1f,
    // whose top twelve bits are 0xac1, while 172.32 starts with 0xac20 and is refused.
    return (address >> 24) == 127 || (address >> 24) == 10 || (address >> 20) == 0xac1 ||
           (address >> 16) == 0xc0a8;
}

// Closes a connection and its socket when it goes, unless disarmed.
struct ConnectionCloser {
    // Shared ownership keeps both objects alive until the destructor has run, even if the other
    // holders have let go by then.
    std::shared_ptr<quic::Connection> connection;
    std::shared_ptr<quic::DatagramSocket> socket;
    std::uint64_t code = 0;
    std::string_view reason;
    bool armed = true;
    // The connection is closed before its socket, so the close is issued while there is still a
    // socket to carry it. Null members are skipped, which allows a guard to be created empty and
    // filled later, or to have its contents moved out.
    ~ConnectionCloser() {
        if (!armed) return;
        if (connection) connection->close(code, reason);
        if (socket) socket->close();
    }
};

// A wait of at most `limit` on `clock` that also ends when `connection` ends.
struct ConnectionWait {
    // The timer starts from a background context, so a caller's cancellation does not reach this
    // wait; the time limit and the end of the connection do.
    ConnectionWait(const Clock& clock, std::chrono::milliseconds limit,
                   const quic::Connection& connection)
        : timer(withTimeout(Context::background(clock), limit)),
          ended(connection.context().onDone(timer.cancel)) {}
    const Context& context() const { return timer.context; }

    // Must stay declared before the registration: members are initialised in this order, and the
    // registration is built from this timer's cancel. Destruction runs in reverse, so the
    // registration goes first.
    ContextAndCancel timer;
    DoneRegistration ended;
};

// Puts a slot back when it goes.
struct SlotReturn {
    // A slot is a token in a bounded channel: receiving one claims capacity and sending it back
    // frees it. Create this guard only after a token has been received, or the channel's count no
    // longer matches the work in progress.
    Channel<std::monostate>& slots;
    ~SlotReturn() { slots.trySend(std::monostate{}); }
};

// Starts a channel with all its tokens available. Without this, the first receive would wait for a
// token that nobody holds.
void fillSlots(Channel<std::monostate>& slots) {
    for (std::size_t i = 0; i < slots.capacity(); ++i)
        slots.trySend(std::monostate{});
}

}  // namespace

ContextEndedError::ContextEndedError(ContextError reason, std::string_view prefix)
    : Error(contextEndedText(reason, prefix)), reason_(reason) {}

// The base class is initialised before the members, so the sentence is built from the parameters
// while they still hold their text; the moves come afterwards.
AuthenticationClientTooOldError::AuthenticationClientTooOldError(
    std::string hostVersion, std::int64_t minimumClientCompatibility, std::string clientVersion,
    std::int64_t clientCompatibility)
    : Error(appTooOldSentence(versionText(clientVersion), clientCompatibility,
                              versionText(hostVersion), minimumClientCompatibility)),
      hostVersion(std::move(hostVersion)),
      minimumClientCompatibility(minimumClientCompatibility),
      clientVersion(std::move(clientVersion)),
      clientCompatibility(clientCompatibility) {}

// Turns the way a connection ended into a sign-in refusal, or into nothing when the end says
// nothing about one.
std::optional<AuthenticationRefusalError> authenticationRefusal(
    const std::optional<quic::ConnectionEnd>& end) {
    // The side matters because this client uses some of the same codes itself: the push receiver,
    // for one, closes with closeAuthenticationFailed when header capacity runs out. A local close
    // must not be reported as the host's refusal.
    if (!end || end->cause != quic::ConnectionEnd::Cause::applicationClose ||
        end->side != quic::Side::peer)
        return std::nullopt;
    switch (end->code) {
        case closeAuthenticationFailed:
            return AuthenticationRefusalError("authentication-rejected",
                                              std::string(errSignInRefused));
        case closeClientRevoked:
            return AuthenticationRefusalError("client-revoked", std::string(errClientRevoked));
        case closeBusy:
            return AuthenticationRefusalError("connection-busy", std::string(errConnectionBusy));
        case closeInvitationUnavailable:
            return AuthenticationRefusalError("pairing-invitation-unavailable",
                                              std::string(errInvitationUnavailable));
        case closeSaveTooSlow:
            return AuthenticationRefusalError("disk-slow", std::string(errSignInSaveTooSlow));
        case closeDiskFull:
            return AuthenticationRefusalError("disk-full", std::string(errSignInDiskFull));
        case closeSaveFailed:
            return AuthenticationRefusalError("save-failed", std::string(errSignInSaveFailed));
        default:
            return std::nullopt;
    }
}

namespace {

// A host that refuses a first request ends the stream and then closes the connection, and the
// stream's end can arrive first. Before a failed exchange is judged, the close gets this long
// (real time, whatever the caller's clock) to arrive.
constexpr std::chrono::milliseconds refusalCloseGrace{500};

// The wait's own result is ignored, since the recorded end decides: a connection still open after
// the grace yields no refusal. The caller's context is not consulted, so this can add up to half a
// second after its deadline has passed.
std::optional<AuthenticationRefusalError> refusalOnceClosed(quic::Connection& connection) {
    connection.context().waitFor(refusalCloseGrace);
    return authenticationRefusal(connection.end());
}

}  // namespace

// No lookup takes place. The text is returned unchanged once it has proved to be a private or
// loopback address, so this route cannot be pointed at a public host.
std::string DirectPacketRoute::resolve(std::string_view host) {
    if (!privateOrLoopback(host)) throw Error("direct host is not a private address");
    return std::string(host);
}

std::shared_ptr<quic::DatagramSocket> DirectPacketRoute::packetConnection(const std::string& ip) {
    // Port 0 is enough here because this address only serves to choose the socket. The real port
    // enters later, in the target handed to the QUIC dial.
    auto target = quic::SocketAddress::parse(ip, 0);
    if (!target) throw Error("direct UDP transport could not start");
    auto socket = quic::UdpSocket::forTarget(target.value());
    if (!socket) throw Error("direct UDP transport could not start");
    return socket.value();
}

std::unique_ptr<https::ByteStream> DirectPacketRoute::dialTcp(const Context& ctx,
                                                              std::string_view host,
                                                              std::uint16_t port) {
    // Going through resolve puts TCP connections under the same address restriction as the UDP
    // path.
    const std::string ip = resolve(host);
    auto stream = https::SocketStream::connect(ctx, ip, port);
    if (!stream) throw Error(stream.error().message());
    return std::move(stream.value());
}

// Opens a socket, decodes the pin and runs the handshake, returning connection, socket and start
// time together. From the moment the socket exists, the explicit failure branches close it before
// they throw, because the caller has received nothing to close yet.
DialedConnection dial(const Context& ctx, PacketRoute& route, std::string_view host,
                      std::uint16_t port, std::string_view expectedPin, bool keepAlive,
                      quic::Duration handshakeTimeout) {
    const std::string ip = route.resolve(host);
    std::shared_ptr<quic::DatagramSocket> socket = route.packetConnection(ip);
    // Shared because the verification callback below keeps its own reference, which stays valid
    // however long the options holding it live.
    auto pin = std::make_shared<SecureBuffer>();
    if (auto decoded = base64UrlDecode(expectedPin)) {
        // A pin that fails to decode or has any length other than 32 bytes leaves the buffer
        // empty, so both mistakes meet in the single check below. The decoded copy is wiped either
        // way.
        if (decoded->size() == clientPinBytes) *pin = SecureBuffer(ByteView(*decoded));
        wipe(*decoded);
    }
    if (pin->empty()) {
        socket->close();
        throw Error("host public key pin is invalid");
    }
    auto target = quic::SocketAddress::parse(ip, port);
    if (!target) {
        socket->close();
        throw Error(std::string(errSecureConnectionFailed));
    }

    quic::ClientOptions options;
    options.transport = quic::clientTransportSettings(handshakeTimeout);
    // A zero duration replaces the default keep-alive for callers that need the connection for one
    // exchange, such as the probe.
    if (!keepAlive) options.transport.keepAlive = quic::Duration::zero();
    // The host is known by its pin alone: exactly one certificate whose key hashes to it.
    options.verifyPeer = [pin](const std::vector<Bytes>& chain) {
        if (chain.size() != 1) return false;
        auto presented = base64UrlDecode(publicKeyPin(chain.front()));
        if (!presented) return false;
        // The length is compared first, so the constant-time comparison gets inputs of equal size.
        // An emptied pin can never match a presented key of non-zero length.
        return presented->size() == pin->size() && constantTimeEqual(*presented, pin->view());
    };

    // Taken after route resolution and socket setup, so the reported dial time covers the
    // handshake and not the preparation.
    const SteadyTime started = std::chrono::steady_clock::now();
    auto connection = quic::dial(ctx, socket, target.value(), std::move(options));
    // The handshake is over at this point, whether it succeeded or failed, so the pin bytes need
    // not stay in memory any longer.
    pin->clear();
    if (!connection) {
        socket->close();
        const quic::Error& error = connection.error();
        // The context is asked as well as the error, because a cancelled dial may surface as some
        // other transport error. Cancellation gets its own exception type, while an expired
        // deadline becomes an ordinary Error with the timeout text, just as in exchangeFailure.
        if (ctx.err() == ContextError::cancelled || error.kind() == quic::ErrorKind::cancelled)
            throw ContextEndedError(ContextError::cancelled);
        if (ctx.err() == ContextError::expired || error.isTimeout())
            throw Error(std::string(errConnectionTimedOut));
        throw Error(std::string(errSecureConnectionFailed));
    }
    return {std::move(connection.value()), std::move(socket), started};
}

// Throws on every path, and callers depend on that: they use the opened stream or the reply
// straight after calling this in the failure case. The message is used only when neither
// cancellation nor a timeout explains the error.
void exchangeFailure(const Context& ctx, const quic::Error& error, std::string_view message) {
    if (ctx.err() == ContextError::cancelled || error.kind() == quic::ErrorKind::cancelled)
        throw ContextEndedError(ContextError::cancelled);
    if (ctx.err() == ContextError::expired || error.isTimeout())
        throw Error(std::string(errConnectionTimedOut));
    throw Error(std::string(message));
}

// Sends one request on a new stream and returns the whole reply, limited to
// maximumControlResponseBytes. Takes ownership of the request so that it can be cleared as soon as
// it has been written. The connection stays open on failure; closing it is up to the caller.
SecureBuffer exchange(const Context& ctx, quic::Connection& connection, SecureBuffer request) {
    auto opened = connection.openStream(ctx);
    if (!opened) exchangeFailure(ctx, opened.error(), "session control stream failed");
    quic::Stream& stream = *opened.value();
    // Declared before the watch, so this runs after the watch has stopped.
    struct Release {
        // Refers to the stream owned by the opened result, which is declared earlier and therefore
        // outlives this guard.
        quic::Stream& stream;
        ~Release() {
            stream.cancelRead(streamCancelCode);
            stream.cancelWrite(streamCancelCode);
        }
    } release{stream};
    if (auto deadline = ctx.deadline()) {
        // The context's deadline belongs to its own clock, while the stream expects steady-clock
        // time, so the remaining duration is carried over rather than the time point. With 3 s
        // left, the stream deadline is three seconds from now; one already passed gives zero and
        // expires at once.
        const auto remaining = *deadline - ctx.clock().monotonicNow();
        stream.setDeadline(std::chrono::steady_clock::now() +
                           std::max(remaining, MonotonicTime::duration::zero()));
    }
    // Cancelling both directions unblocks a write or read in progress when the context ends. The
    // stream is captured by reference, so this registration must be gone before the stream is.
    DoneRegistration watch = ctx.onDone([&stream] {
        stream.cancelRead(streamCancelCode);
        stream.cancelWrite(streamCancelCode);
    });

    // The request and the end of it leave together, from this thread when the loop is free.
    if (quic::Error error = stream.writeAndClose(ctx, request.view()))
        exchangeFailure(ctx, error, "session request failed");
    // Cleared before waiting for the reply, so the request, which may carry a token or signature,
    // does not sit in memory for the length of the wait.
    request.clear();
    auto reply = stream.readAll(ctx, maximumControlResponseBytes);
    if (!reply) exchangeFailure(ctx, reply.error(), "session response failed");
    SecureBuffer out{ByteView(reply.value())};
    wipe(reply.value());
    return out;
}

// Checks that a host is reachable and accepts the pairing token, without creating a session. The
// connection is used for this one exchange and closed on the way out, on success as well.
ProbeResult probe(const Context& ctx, PacketRoute& route, std::string_view host, std::uint16_t port,
                  std::string_view expectedPin, std::string_view pairingToken) {
    DialedConnection dialed =
        dial(ctx, route, host, port, expectedPin, false, remoteHandshakeTimeout);
    ConnectionCloser closer{dialed.connection, dialed.socket, closeNormal, ""};

    std::string nonce;
    try {
        SecureBuffer raw(probeNonceBytes);
        fillRandom(raw.span());
        // The host must return this value unchanged, which ties the reply to this particular
        // request.
        nonce = base64UrlEncode(raw.view());
    } catch (const std::system_error&) {
        throw Error("session nonce generation failed");
    }
    ProbeRequest request{
        .type = "probe", .pairingToken = SecretText(std::string(pairingToken)), .nonce = nonce};
    std::string encoded;
    try {
        encoded = json::encode(request);
    } catch (const json::EncodeError&) {
        wipe(nonce);
        throw Error("session request encoding failed");
    }
    SecureBuffer requestBytes{asBytes(encoded)};
    wipe(encoded);
    SecureBuffer reply;
    try {
        // The handlers below depend on their order: ContextEndedError derives from Error, so
        // cancellation has to be caught first. Otherwise it would go through the refusal check and
        // its wait.
        reply = exchange(ctx, *dialed.connection, std::move(requestBytes));
    } catch (const ContextEndedError&) {
        throw;
    } catch (const Error&) {
        // A host that refuses the code closes the connection right after ending the reply, and
        // the close may overtake it: that is the same refusal.
        if (refusalOnceClosed(*dialed.connection)) {
            wipe(nonce);
            throw Error(std::string(errPairingCodeRefused));
        }
        throw;
    }
    auto response = json::tryDecode<ProbeResponse>(asText(reply.view()));
    // Undecodable JSON, another type and a foreign nonce are treated alike, as a refused pairing
    // code.
    const bool matches = response && response->type == "probe-ok" && response->nonce == nonce;
    wipe(nonce);
    if (!matches) throw Error(std::string(errPairingCodeRefused));
    // The time runs from the start of the handshake to the checked reply, so it includes both
    // connection setup and one request.
    return {true, millisecondsBetween(dialed.started, std::chrono::steady_clock::now()),
            response->serverUnix};
}

// Sets the type in the caller's request, then encodes it. The limit applies to the complete
// encoded JSON, not to one field, and an oversized text is wiped before the error is thrown.
SecureBuffer authenticationPayload(AuthenticateRequest& request) {
    request.type = "authenticate";
    std::string encoded;
    try {
        encoded = json::encode(request);
    } catch (const json::EncodeError&) {
        throw Error("authentication request encoding failed");
    }
    if (encoded.size() > maximumAuthenticationRequestBytes) {
        wipe(encoded);
        throw Error(std::string(errClientNameTooLong));
    }
    SecureBuffer payload{asBytes(encoded)};
    wipe(encoded);
    return payload;
}

PendingConnection::PendingConnection(std::shared_ptr<PacketRoute> route, std::string host,
                                     std::uint16_t port, std::string expectedPin,
                                     quic::Duration handshakeTimeout)
    : route_(std::move(route)),
      host_(std::move(host)),
      port_(port),
      expectedPin_(std::move(expectedPin)),
      handshakeTimeout_(handshakeTimeout) {}

PendingConnection::~PendingConnection() {
    close();
}

// Connects without holding the mutex, so close() is not blocked by a slow handshake. The lock is
// taken just to store the result, and by then closed_ may have been set.
void PendingConnection::dial(const Context& ctx) {
    DialedConnection dialed =
        transport::dial(ctx, *route_, host_, port_, expectedPin_, true, handshakeTimeout_);
    const SteadyTime finished = std::chrono::steady_clock::now();
    // Declared before the lock, so it is destroyed after the unlock and its closing happens
    // outside the mutex. Until the swap it holds the new connection, which is what gets closed if
    // the object was closed meanwhile.
    ConnectionCloser discard{std::move(dialed.connection), std::move(dialed.socket), closeNormal,
                             ""};
    std::lock_guard lock(mutex_);
    if (closed_) throw ContextEndedError(ContextError::cancelled);
    // A connection dialled earlier and not taken is replaced; it is closed on the way out.
    std::swap(connection_, discard.connection);
    std::swap(packetConnection_, discard.socket);
    // The end of the handshake, from which authenticate measures how long the connection sat
    // unused.
    dialed_ = finished;
    dialMS_ = millisecondsBetween(dialed.started, finished);
}

// Final: closed_ is never reset here, so a dial still in progress throws its result away on
// finishing. The handles are moved out under the lock and closed after it is released.
void PendingConnection::close() {
    ConnectionCloser closer;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        closer.connection = std::move(connection_);
        closer.socket = std::move(packetConnection_);
    }
}

// Hands ownership to the caller and leaves null pointers behind, so a second call without a new
// dial returns no connection. After this, close() no longer reaches what was taken.
PendingConnection::Taken PendingConnection::take() {
    std::lock_guard lock(mutex_);
    return {std::move(connection_), std::move(packetConnection_), dialMS_, dialed_};
}

// False also when nothing is held, either before a dial or after a take, so false does not promise
// a live connection.
bool PendingConnection::heldConnectionEnded() const {
    std::lock_guard lock(mutex_);
    return connection_ && connection_->context().done();
}

// Encodes the request, takes the held connection or dials a new one, exchanges the request and
// turns an accepted reply into a session. Once the connection is taken, cancelling ctx is the way
// to stop the work, since close() cannot reach it any more.
std::pair<std::shared_ptr<ClientSession>, AuthenticationResult> PendingConnection::authenticate(
    const Context& ctx, AuthenticateRequest request) {
    SecureBuffer payload;
    try {
        // Done before the connection is taken, so a request that cannot be encoded or is too long
        // still finds it in this object, where close() releases it.
        payload = authenticationPayload(request);
    } catch (const Error&) {
        close();
        throw;
    }

    Taken taken = take();
    std::int64_t signatureWaitMS = 0;
    bool redial = false;
    if (!taken.connection) {
        {
            std::lock_guard lock(mutex_);
            // A missing connection has two meanings: it was taken earlier, which calls for a
            // redial, or the object was closed, which counts as cancellation.
            if (closed_) throw ContextEndedError(ContextError::cancelled);
        }
        redial = true;
    } else if (taken.connection->context().done()) {
        // The ended connection and its socket are disposed of at the end of this branch, before a
        // replacement is dialled.
        ConnectionCloser gone{std::move(taken.connection), std::move(taken.socket), closeNormal,
                              ""};
        redial = true;
    } else {
        // How long the finished connection waited for the signed request. A redial resets this to
        // 0, because the new connection is used immediately.
        signatureWaitMS = millisecondsBetween(taken.dialed, std::chrono::steady_clock::now());
    }
    if (redial) {
        dial(ctx);
        taken = take();
        // close() may run on another thread between the dial and the take, leaving nothing to take
        // even though the dial succeeded.
        if (!taken.connection) throw ContextEndedError(ContextError::cancelled);
        signatureWaitMS = 0;
    }

    const SteadyTime exchangeStart = std::chrono::steady_clock::now();
    // Holds its own copies of the pointers, so taken stays usable below. While armed, any throw
    // from here on closes the connection with the authentication failure code.
    ConnectionCloser failure{taken.connection, taken.socket, closeAuthenticationFailed,
                             "authentication failed"};
    quic::Connection& connection = *taken.connection;
    SecureBuffer reply;
    try {
        reply = exchange(ctx, connection, std::move(payload));
    } catch (const ContextEndedError&) {
        throw;
    } catch (const Error&) {
        // A refusal found in the host's close replaces the general stream error, because it names
        // the actual reason. Without one, the original error is passed on.
        if (auto refusal = refusalOnceClosed(connection)) throw *refusal;
        throw;
    }
    const std::string_view text = asText(reply.view());

    // The rejection form is tried first and recognised by its type. A reason not listed here falls
    // through to the acceptance check, which fails on the type and ends in the refusal handling
    // there.
    if (auto rejected = json::tryDecode<AuthenticateRejectedResponse>(text);
        rejected && rejected->type == "authenticate-rejected") {
        if (rejected->reason == "client-too-old")
            throw AuthenticationClientTooOldError(
                rejected->hostVersion, rejected->minimumClientCompatibility, request.clientVersion,
                request.clientCompatibility);
        if (rejected->reason == "resumption-unavailable")
            throw Error(std::string(errResumptionUnavailable));
        if (rejected->reason == "clock-skew")
            throw AuthenticationClockSkewError(rejected->serverUnixMilliseconds);
    }
    auto accepted = json::tryDecode<AuthenticateResponse>(text);
    // The reply must also echo the client ID that was sent; an acceptance for a different ID is
    // treated as a failed sign-in.
    if (!accepted || accepted->type != "authenticate-ok" ||
        accepted->clientID != request.clientID) {
        if (auto refusal = refusalOnceClosed(connection)) throw *refusal;
        throw Error(std::string(errSignInRefused));
    }

    const std::int64_t safePayload =
        negotiatedDatagramPayload(connection, accepted->safeDatagramPayload);
    // From here the connection is meant to outlive this call. Left armed, the guard would close it
    // on return and the caller would get a dead session.
    failure.armed = false;
    AuthenticationResult result;
    result.resumptionVersion = accepted->resumptionVersion;
    result.registered = accepted->registered;
    result.clientID = accepted->clientID;
    result.sessionIdleSeconds = accepted->sessionIdleSeconds;
    result.serverUnix = accepted->serverUnix;
    result.inputAvailable = accepted->inputAvailable;
    result.clipboardAvailable = accepted->clipboardAvailable;
    result.recordingsVersion = accepted->recordingsVersion;
    result.terminalsVersion = accepted->terminalsVersion;
    result.urlOpenVersion = accepted->urlOpenVersion;
    result.contentVersion = accepted->contentVersion;
    result.filesVersion = accepted->filesVersion;
    result.todosVersion = accepted->todosVersion;
    result.hostVersion = accepted->hostVersion;
    result.dialMS = taken.dialMS;
    // Dial plus exchange, leaving out the wait in between: a 40 ms dial, 900 ms spent waiting for
    // the signature and a 25 ms exchange give 65, with the 900 reported separately below.
    result.roundTripMS =
        taken.dialMS + millisecondsBetween(exchangeStart, std::chrono::steady_clock::now());
    result.signatureWaitMS = signatureWaitMS;
    result.safeDatagramPayload = safePayload;
    auto session =
        std::make_shared<ClientSession>(std::move(taken.connection), std::move(taken.socket),
                                        safePayload, route_, host_, expectedPin_, ctx.clock());
    return {std::move(session), std::move(result)};
}

std::shared_ptr<PendingConnection> dialPending(const Context& ctx,
                                               std::shared_ptr<PacketRoute> route, std::string host,
                                               std::uint16_t port, std::string expectedPin,
                                               quic::Duration handshakeTimeout) {
    auto pending = std::make_shared<PendingConnection>(std::move(route), std::move(host), port,
                                                       std::move(expectedPin), handshakeTimeout);
    // If this throws, the shared pointer goes away with it and the destructor closes the object,
    // so the caller never sees one that has not been dialled.
    pending->dial(ctx);
    return pending;
}

std::shared_ptr<PendingConnection> dialDirect(const Context& ctx, std::string host,
                                              std::uint16_t port, std::string expectedPin,
                                              bool localNetwork) {
    return dialPending(ctx, std::make_shared<DirectPacketRoute>(), std::move(host), port,
                       std::move(expectedPin),
                       localNetwork ? quic::Duration(localHandshakeTimeout)
                                    : quic::Duration(remoteHandshakeTimeout));
}

// Takes over an already authenticated connection. The slot counts allow 16 push handlers at once,
// of which 2 may be working on tile batches and 8 on control messages.
ClientSession::ClientSession(std::shared_ptr<quic::Connection> connection,
                             std::shared_ptr<quic::DatagramSocket> packetConnection,
                             std::int64_t safeDatagramPayload, std::shared_ptr<PacketRoute> route,
                             std::string host, std::string expectedHostPin, const Clock& clock)
    : connection_(std::move(connection)),
      packetConnection_(std::move(packetConnection)),
      safeDatagramPayload_(safeDatagramPayload),
      route_(std::move(route)),
      host_(std::move(host)),
      expectedHostPin_(std::move(expectedHostPin)),
      clock_(clock),
      headerSlots_(16),
      tileSlots_(2),
      controlSlots_(8) {
    fillSlots(headerSlots_);
    fillSlots(tileSlots_);
    fillSlots(controlSlots_);
}

ClientSession::~ClientSession() {
    close();
}

void ClientSession::close() {
    // Runs once, so an explicit close followed by the destructor is harmless. The connection has
    // to be closed before the tasks are shut down, since that is what ends the waits they may be
    // blocked in.
    close_.call([this] {
        connection_->close(closeNormal, "client disconnected");
        if (packetConnection_) packetConnection_->close();
        // The receivers end with the connection.
        pushTasks_.shutdown();
    });
}

SecureBuffer ClientSession::exchange(const Context& ctx, SecureBuffer request) {
    return transport::exchange(ctx, *connection_, std::move(request));
}

// Succeeds when the peer has exactly one certificate whose pin equals the given one. No
// certificate, several, or one that yields no pin produce the first text; a usable but different
// pin produces the second. The check for an empty result keeps an empty expected pin from
// matching.
void ClientSession::verifyPeerHostPin(std::string_view pin, std::string_view noCertificateText,
                                      std::string_view otherPinText) const {
    const std::vector<Bytes> certificates = connection_->peerCertificates();
    if (certificates.size() == 1) {
        const std::string presented = publicKeyPin(certificates.front());
        if (!presented.empty() && presented == pin) return;
        if (!presented.empty()) throw Error(std::string(otherPinText));
    }
    throw Error(std::string(noCertificateText));
}

// Started on demand and at most once, so repeated receive calls share a single accept loop.
void ClientSession::startServerPushReceiver() {
    serverPushOnce_.call([this] { pushTasks_.submit([this] { receiveServerPushes(); }); });
}

// Waits for whichever comes first: a queued event, the end of the connection or the end of ctx.
// The last throws ContextEndedError with its reason; an ended connection or a channel without a
// value throws a plain Error.
ServerEvent ClientSession::receiveServerEvent(const Context& ctx) {
    startServerPushReceiver();
    ReceiveCase<ServerEvent> event(serverEvents_);
    DoneCase ended(connection_->context());
    const FirstOfResult first = firstOf(ctx, event, ended);
    if (first.error != ContextError::none)
        throw ContextEndedError(first.error, "server event stream receive failed");
    if (first.index == 0 && event.status == ChannelStatus::ok) return std::move(*event.value);
    throw Error("server event stream receive failed");
}

// Accept loop for the host's one-way streams. It claims a header slot before handing a stream on,
// so at most 16 handlers exist at once, and it stops for good when accepting fails, no slot comes
// free in time or the task group refuses work.
void ClientSession::receiveServerPushes() {
    constexpr std::chrono::seconds headerSlotWait{2};
    while (true) {
        auto accepted = connection_->acceptUniStream(connection_->context());
        if (!accepted) return;
        std::shared_ptr<quic::Stream> stream = std::move(accepted.value());
        bool slot = false;
        {
            ConnectionWait wait(clock_, headerSlotWait, *connection_);
            // Waiting here also pauses accepting. If all 16 handlers stay busy for 2 s the
            // connection is closed, unless it has already ended.
            slot = headerSlots_.receive(wait.context()).ok();
        }
        if (!slot) {
            if (!connection_->context().done())
                connection_->close(closeAuthenticationFailed,
                                   "server push header capacity exceeded");
            return;
        }
        if (!pushTasks_.submit([this, stream] { handleServerPush(stream); })) {
            // The handler normally gives the slot back through its guard. It will not run in this
            // case, so the slot is returned by hand.
            headerSlots_.trySend(std::monostate{});
            return;
        }
    }
}

// Reads the magic, then follows one of two policies. Tile batches are expendable: a failure
// cancels that stream and leaves the connection up. Directives and events are not, so a failed
// read, bad content or a stalled consumer closes the whole connection.
void ClientSession::handleServerPush(std::shared_ptr<quic::Stream> stream) {
    constexpr std::chrono::seconds headerReadWait{2};
    constexpr std::chrono::seconds tileReadWait{15};
    constexpr std::chrono::seconds tileQueueWait{1};
    constexpr std::chrono::seconds controlWait{2};
    constexpr std::size_t maximumTileBatchBytes = 8388608;
    constexpr std::uint64_t pushFailed = 1;

    // Adopts the slot claimed by the accept loop and keeps it for the entire handler, not just
    // while the header is read.
    SlotReturn header{headerSlots_};
    quic::Connection& connection = *connection_;
    const auto fail = [&](std::string_view reason) { connection.close(pushFailed, reason); };
    Magic magic{};
    bool read = false;
    {
        ConnectionWait wait(clock_, headerReadWait, connection);
        read = stream->readExactly(wait.context(),
                                   {reinterpret_cast<std::uint8_t*>(magic.data()), magic.size()});
    }
    if (!read) {
        stream->cancelRead(pushFailed);
        fail("server push header failed");
        return;
    }

    if (magic == losslessTileBatchMagic) {
        // Does not wait: when two batches are already in progress, a third is dropped at once
        // instead of holding up a header slot.
        if (!tileSlots_.tryReceive().ok()) {
            stream->cancelRead(pushFailed);
            return;
        }
        SlotReturn tile{tileSlots_};
        std::optional<SecureBuffer> push;
        {
            ConnectionWait wait(clock_, tileReadWait, connection);
            // The magic has already been consumed from the stream, so it is passed along for the
            // reader to work with. The limit is 8 MiB.
            push = readServerPush(wait.context(), *stream, magic, maximumTileBatchBytes);
        }
        if (!push) {
            stream->cancelRead(pushFailed);
            return;
        }
        Bytes batch(push->view().begin(), push->view().end());
        push->clear();
        ChannelStatus queued;
        {
            ConnectionWait wait(clock_, tileQueueWait, connection);
            // The tile slot is still held during this wait of up to 1 s, so a slow consumer also
            // limits how many batches are taken in. A batch that cannot be queued in time is given
            // up.
            queued = losslessTileBatches_.send(wait.context(), std::move(batch));
        }
        if (queued != ChannelStatus::ok) {
            wipe(batch);
            if (!connection.context().done()) stream->cancelRead(pushFailed);
        }
        return;
    }

    bool slot = false;
    {
        ConnectionWait wait(clock_, controlWait, connection);
        // Control messages wait for a slot where tiles are dropped, because losing one is not
        // acceptable; running out of time closes the connection.
        slot = controlSlots_.receive(wait.context()).ok();
    }
    if (!slot) {
        if (!connection.context().done()) fail("server push control capacity exceeded");
        return;
    }
    SlotReturn control{controlSlots_};
    std::optional<SecureBuffer> push;
    {
        ConnectionWait wait(clock_, controlWait, connection);
        // The size limit and the read apply before the type is examined, so a stream with an
        // unknown magic is also read in full before it is rejected below.
        push = readServerPush(wait.context(), *stream, magic, maximumServerEventBytes);
    }
    if (!push) {
        fail("server push control read failed");
        return;
    }

    // Queues `value`, waiting at most 2 s; a consumer that stays behind loses the connection.
    const auto queue = [&](auto& channel, auto value, std::string_view stalled) {
        ChannelStatus queued;
        {
            ConnectionWait wait(clock_, controlWait, connection);
            queued = channel.send(wait.context(), std::move(value));
        }
        // A queue attempt that fails because the connection has already ended is not a stall, so
        // no second close is issued.
        if (queued != ChannelStatus::ok && !connection.context().done()) fail(stalled);
    };
    // Content is decoded before it is queued, so consumers receive finished values and malformed
    // input is dealt with here.
    if (magic == mediaDirectiveMagic) {
        MediaDeliveryDirective directive;
        try {
            directive = decodeMediaDirective(push->view());
        } catch (const Error&) {
            fail("media directive invalid");
            return;
        }
        queue(mediaDirectives_, std::move(directive), "media directive receiver stalled");
    } else if (magic == serverEventMagic) {
        ServerEvent event;
        try {
            event = decodeServerEvent(push->view());
        } catch (const Error&) {
            fail("server event invalid");
            return;
        }
        queue(serverEvents_, std::move(event), "server event receiver stalled");
    } else {
        stream->cancelRead(pushFailed);
        fail("server push type invalid");
    }
}

}  // namespace corvane::transport
