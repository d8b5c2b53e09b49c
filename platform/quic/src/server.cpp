// The server endpoint: routes packets by connection id, admits new connections under caps on
// unfinished handshakes, in all and per source address (with Retry address validation near the
// total cap), and queues completed ones for accept().
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include "corvane/platform/random.hpp"
#include "engine.hpp"
#include "tls.hpp"
#include "wait.hpp"

namespace corvane::quic {

using detail::ConnectionState;

namespace {

// Short-header packets carry no id length on the wire, so every id this endpoint issues has this
// one length, and handlePacket() passes the same number to the decoder. An id of any other length
// would be cut wrongly and never match a key in byId_.
constexpr std::size_t serverConnectionIdLength = 18;
// How long a Retry token proves the client's address.
constexpr ngtcp2_duration retryTokenLifetime = 10 * NGTCP2_SECONDS;
// QUIC transport error codes sent when refusing.
constexpr std::uint64_t connectionRefused = 0x2;
constexpr std::uint64_t invalidToken = 0xb;

// Copies the id bytes into a vector because byId_ needs an ordered key that owns its data; the
// ngtcp2 id is a fixed array plus a length.
std::vector<std::uint8_t> keyOf(const ngtcp2_cid& cid) {
    return {cid.data, cid.data + cid.datalen};
}

// Must build the same key as the overload above: ids are stored from an ngtcp2_cid but looked up
// from pointers into the received packet.
std::vector<std::uint8_t> keyOf(const std::uint8_t* data, std::size_t length) {
    return {data, data + length};
}

// Packets enter through handlePacket(), which finds the connection in byId_ or tries to admit a
// new one. An admitted state sits in all_, counts against the handshake caps, and moves to ready_
// once handshakeCompleted() runs; forget() undoes whichever count it still holds. The maps marked
// "loop" have no lock, so only the loop may touch them, while ready_, closed_ and the per-source
// counts have mutexes because accept() and stats() come from other threads.
class ServerEndpoint final : public detail::Endpoint {
  public:
    // The base class is built first, so it reads the reset key from the parameter before options
    // is moved into options_.
    ServerEndpoint(std::shared_ptr<DatagramSocket> socket, ServerOptions options,
                   std::shared_ptr<detail::ServerCredentials> credentials)
        : Endpoint(std::move(socket), options.statelessResetKey),
          options_(std::move(options)),
          credentials_(std::move(credentials)) {
        // The endpoint holds the key now.
        std::fill(options_.statelessResetKey.begin(), options_.statelessResetKey.end(), 0);
        options_.statelessResetKey.clear();
    }
    // Stopping has to happen in this destructor: once it ends, the members are gone and virtual
    // calls no longer reach the overrides of this class.
    ~ServerEndpoint() override { stop(); }

    // Blocks until a completed connection is queued, the endpoint closes or the context ends the
    // wait.
    Result<std::shared_ptr<ConnectionState>> accept(const Context& ctx) {
        std::unique_lock lock(acceptMutex_);
        Error waited = detail::waitUntil(lock, acceptChanged_, ctx, nullptr,
                                         [&] { return !ready_.empty() || closed_; });
        // The queue is checked before the wait error, so a connection that arrives just as the
        // context ends is still returned and not left behind.
        if (!ready_.empty()) {
            auto state = std::move(ready_.front());
            ready_.pop_front();
            return state;
        }
        if (waited) return waited;
        return Error(ErrorKind::connectionClosed, "server closed");
    }

    // Each counter is loaded on its own, so the numbers may come from slightly different moments.
    // A handshake finishing in between can be missing from both handshakes and connections,
    // because handshakeCompleted() lowers one before it raises the other.
    ServerStats stats() const {
        ServerStats stats{handshakes_.load(), connections_.load(), retries_.load(),
                          dropped_.load(),    replaced_.load(),    0};
        std::lock_guard lock(sourcesMutex_);
        for (const auto& [source, count] : handshakesBySource_)
            stats.busiestAddressHandshakes = std::max(stats.busiestAddressHandshakes, count);
        return stats;
    }

  protected:
    void handlePacket(ByteView packet, const SocketAddress& from) override;

    // Returns a copy, so a caller can walk the list while forget() removes entries from all_.
    std::vector<std::shared_ptr<ConnectionState>> connections() override { return all_; }

    // Drops the references held by byId_ and all_, so the caller must keep its own while this
    // runs. A second call changes no counter, because both flags are cleared the first time. A
    // reference in ready_ stays, so accept() can still hand out that state.
    void forget(ConnectionState& state) override {
        // Erases from the map directly: removeConnectionId() would shrink the very list this loop
        // walks.
        for (const auto& id : state.connectionIds)
            byId_.erase(id);
        state.connectionIds.clear();
        std::erase_if(all_, [&](const auto& entry) { return entry.get() == &state; });
        if (state.countedAsHandshake) {
            uncountHandshake(state);
        } else if (state.handshakeCompletedOnLoop) {
            // Set by handshakeCompleted() together with the increment of connections_, so clearing
            // it here keeps the two in step.
            state.handshakeCompletedOnLoop = false;
            --connections_;
        }
    }

    void stopping() override {
        std::lock_guard lock(acceptMutex_);
        closed_ = true;
        // Connections completed but not yet accepted are dropped, so a waiting accept() wakes to
        // an empty queue and reports that the server closed.
        ready_.clear();
        acceptChanged_.notify_all();
    }

  public:
    // One connection may be registered under several ids, each map entry holding a reference. The
    // key is also noted in the state, so that forget() can remove all of them without searching
    // the map.
    void addConnectionId(ConnectionState& state, const ngtcp2_cid& cid) override {
        auto key = keyOf(cid);
        byId_[key] = state.shared_from_this();
        state.connectionIds.push_back(std::move(key));
    }

    void removeConnectionId(ConnectionState& state, const ngtcp2_cid& cid) override {
        auto key = keyOf(cid);
        byId_.erase(key);
        std::erase(state.connectionIds, key);
    }

    // Moves the connection from the handshake count to the connection count, then queues it for
    // accept() or refuses it.
    void handshakeCompleted(ConnectionState& state) override {
        if (state.countedAsHandshake) uncountHandshake(state);
        // Set even when the connection is refused below, because connections_ has been raised by
        // then and forget() lowers it only when it sees this flag.
        state.handshakeCompletedOnLoop = true;
        ++connections_;
        std::lock_guard lock(acceptMutex_);
        // With a backlog of 2 and two connections waiting, a third is closed with
        // connectionRefused although its handshake succeeded. A backlog of 0 refuses every
        // connection.
        if (closed_ || ready_.size() >= options_.acceptBacklog) {
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_set_transport_error(&error, connectionRefused, nullptr,
                                                              0);
            closeConnection(state, error);
            return;
        }
        ready_.push_back(state.shared_from_this());
        acceptChanged_.notify_all();
    }

  private:
    void accept(ByteView packet, const SocketAddress& from);
    void countHandshake(ConnectionState& state, std::string source);
    void uncountHandshake(ConnectionState& state);
    std::size_t handshakesFrom(const std::string& source) const;
    bool replaceBusiestHandshake(std::size_t heldByNewcomer);
    void sendRetry(const ngtcp2_pkt_hd& header, const SocketAddress& from);
    void sendStatelessReset(ByteView packet, const std::uint8_t* dcid, std::size_t dcidLength,
                            const SocketAddress& from);

    ServerOptions options_;
    std::shared_ptr<detail::ServerCredentials> credentials_;
    // loop
    std::vector<std::shared_ptr<ConnectionState>> all_;
    // Several keys can lead to the same state: our own id, the client's first one, and those added
    // later through addConnectionId().
    std::map<std::vector<std::uint8_t>, std::shared_ptr<ConnectionState>> byId_;

    std::mutex acceptMutex_;
    detail::Signal acceptChanged_;
    std::deque<std::shared_ptr<ConnectionState>> ready_;  // guarded by acceptMutex_
    bool closed_ = false;                                 // guarded by acceptMutex_

    // The counters are atomic because the loop changes them while stats() may read them from
    // another thread.
    std::atomic<std::size_t> handshakes_{0};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::uint64_t> retries_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> replaced_{0};
    // Unfinished handshakes by source IP; written on the loop, read by stats().
    mutable std::mutex sourcesMutex_;
    std::map<std::string, std::size_t> handshakesBySource_;  // guarded by sourcesMutex_
};

void ServerEndpoint::countHandshake(ConnectionState& state, std::string source) {
    state.countedAsHandshake = true;
    ++handshakes_;
    std::lock_guard lock(sourcesMutex_);
    ++handshakesBySource_[source];
    // The string moves only after it has served as the map key. uncountHandshake() later finds the
    // entry by this stored copy, so it must not change while the handshake is counted.
    state.handshakeSource = std::move(source);
}

// The caller checks countedAsHandshake first: a second call for the same state would take
// handshakes_ one too low.
void ServerEndpoint::uncountHandshake(ConnectionState& state) {
    state.countedAsHandshake = false;
    --handshakes_;
    std::lock_guard lock(sourcesMutex_);
    auto found = handshakesBySource_.find(state.handshakeSource);
    // Entries that reach zero are erased, so the map holds only addresses with a handshake in
    // progress and does not grow with every address ever seen.
    if (found != handshakesBySource_.end() && --found->second == 0)
        handshakesBySource_.erase(found);
}

std::size_t ServerEndpoint::handshakesFrom(const std::string& source) const {
    std::lock_guard lock(sourcesMutex_);
    auto found = handshakesBySource_.find(source);
    return found == handshakesBySource_.end() ? 0 : found->second;
}

// Drops the oldest unfinished handshake of the address holding the most, when that address holds
// more than the newcomer's. True when a slot was freed.
bool ServerEndpoint::replaceBusiestHandshake(std::size_t heldByNewcomer) {
    std::string busiest;
    {
        // The lock covers only the search. Dropping a handshake leads to uncountHandshake(), which
        // takes the same non-recursive mutex, so holding it further down would deadlock.
        std::lock_guard lock(sourcesMutex_);
        std::size_t most = 0;
        for (const auto& [source, count] : handshakesBySource_) {
            if (count > most) {
                most = count;
                busiest = source;
            }
        }
        // If the newcomer's address holds 2 and the busiest holds 5, the busiest loses one. If the
        // busiest also holds 2, the newcomer is refused. An address that is itself the busiest
        // therefore cannot push out its own handshakes or those of others.
        if (most <= heldByNewcomer) return false;
    }
    // all_ is in the order the connections were admitted.
    auto oldest = std::find_if(all_.begin(), all_.end(), [&](const auto& state) {
        return state->countedAsHandshake && state->handshakeSource == busiest;
    });
    if (oldest == all_.end()) return false;
    // The entries that own the state are erased while it is being released; this copy keeps the
    // object alive until the function returns.
    std::shared_ptr<ConnectionState> dropped = *oldest;
    release(*dropped);
    ++replaced_;
    return true;
}

// Sorts a datagram by what can be read without keys: an unknown version gets a version negotiation
// reply, a known id goes to its connection, an unknown short header gets a stateless reset, and an
// unknown long header may open a connection.
void ServerEndpoint::handlePacket(ByteView packet, const SocketAddress& from) {
    if (packet.empty()) return;  // ngtcp2 asserts on an empty packet
    ngtcp2_version_cid ids;
    int rv =
        ngtcp2_pkt_decode_version_cid(&ids, packet.data(), packet.size(), serverConnectionIdLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
        std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        std::uint8_t unused = 0;
        // The low bits of the first byte have no meaning in a version negotiation packet, so they
        // are filled at random.
        fillRandom({&unused, 1});
        // The ids are swapped: the client's source id becomes the destination of the reply, which
        // lets the client match it to its attempt.
        ngtcp2_ssize written =
            ngtcp2_pkt_write_version_negotiation(buffer.data(), buffer.size(), unused, ids.scid,
                                                 ids.scidlen, ids.dcid, ids.dcidlen, versions, 1);
        if (written > 0)
            sendPacket(from, ByteView(buffer.data(), static_cast<std::size_t>(written)));
        return;
    }
    if (rv != 0) return;
    auto found = byId_.find(keyOf(ids.dcid, ids.dcidlen));
    if (found != byId_.end()) {
        // A copy and not a reference into the map: if reading this packet ends the connection,
        // forget() erases the entry while the state is still in use.
        std::shared_ptr<ConnectionState> state = found->second;
        readPacket(*state, packet, from);
        return;
    }
    // The top bit marks a long header. Without it the packet belongs to an established connection,
    // which this endpoint does not know, so it cannot start a new one.
    if ((packet[0] & 0x80) == 0) {
        sendStatelessReset(packet, ids.dcid, ids.dcidlen, from);
        return;
    }
    accept(packet, from);
}

// Checks run from cheap to costly: the packet form, the token, the cap per address, then the total
// cap. Only after these are a connection and a TLS session allocated.
void ServerEndpoint::accept(ByteView packet, const SocketAddress& from) {
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
    // The port is left out, so all sockets of one host share a count, and normalizing makes an
    // IPv4 client count the same whether or not its address arrived in mapped form.
    std::string source = from.normalized().ip();
    // After a Retry the client sends to the id we chose, so verification overwrites this with the
    // id of its very first packet, which the token carries.
    ngtcp2_cid originalDcid = header.dcid;
    bool validated = false;
    // The length is tested before the first byte is read. A token of another kind is not an error:
    // the packet is handled as if it had none.
    if (header.type == NGTCP2_PKT_INITIAL && header.token.len > 0 &&
        header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        const auto& secret = resetSecret();
        if (ngtcp2_crypto_verify_retry_token(&originalDcid, header.token.base, header.token.len,
                                             secret.data(), secret.size(), header.version,
                                             from.data(), from.size(), &header.dcid,
                                             retryTokenLifetime, detail::timestampNow()) != 0) {
            std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
            // The refusal is written straight from the header fields, so a bad token costs no
            // connection state.
            ngtcp2_ssize written = ngtcp2_crypto_write_connection_close(
                buffer.data(), buffer.size(), header.version, &header.scid, &header.dcid,
                invalidToken, nullptr, 0);
            if (written > 0) {
                sendPacket(from, ByteView(buffer.data(), static_cast<std::size_t>(written)));
            }
            return;
        }
        validated = true;
    } else if (handshakes_.load() >= options_.retryThreshold ||
               handshakes_.load() >= options_.maxHandshakes) {
        // With retryThreshold 100 and maxHandshakes 200, the 101st unfinished handshake already
        // needs a token. The test against maxHandshakes matters when the threshold is set higher
        // than the cap. Only an Initial can be answered with a Retry; other types are counted as
        // dropped.
        if (header.type == NGTCP2_PKT_INITIAL)
            sendRetry(header, from);
        else
            ++dropped_;
        return;
    }
    const std::size_t heldBySource = handshakesFrom(source);
    if (heldBySource >= options_.maxHandshakesPerAddress) {
        ++dropped_;
        return;
    }
    // Only a proven address gets here at the total cap.
    if (handshakes_.load() >= options_.maxHandshakes && !replaceBusiestHandshake(heldBySource)) {
        ++dropped_;
        return;
    }

    auto state = std::make_shared<ConnectionState>();
    // Needs the endpoint to be owned by a shared_ptr, which Server::listen() sees to. The weak
    // reference avoids a cycle, since the endpoint owns its connections.
    state->endpoint = weak_from_this();
    state->isServer = true;
    state->settings = options_.transport;
    state->local = localAddress();
    state->remote = from;

    ngtcp2_callbacks callbacks{};
    detail::fillCommonCallbacks(callbacks);
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    detail::applySettings(options_.transport, settings, params);
    // The client compares this id, and retry_scid after a Retry, with what it saw during the
    // handshake, and gives up on a mismatch. After a Retry, header.dcid is the id that sendRetry()
    // made up.
    params.original_dcid = originalDcid;
    if (validated) {
        params.retry_scid = header.dcid;
        params.retry_scid_present = 1;
        settings.token = header.token;
    }
    ngtcp2_cid scid;
    scid.datalen = serverConnectionIdLength;
    fillRandom({scid.data, scid.datalen});
    const auto& secret = resetSecret();
    // The token depends only on the secret and the id, so sendStatelessReset() can compute it
    // again after the connection is forgotten.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                     secret.size(), &scid) != 0) {
        return;
    }
    params.stateless_reset_token_present = 1;

    SocketAddress local = localAddress();
    SocketAddress remote = from;
    // The path only points at local and remote, so both must stay in scope through the call below.
    ngtcp2_path path{{local.data(), local.size()}, {remote.data(), remote.size()}, nullptr};
    if (ngtcp2_conn_server_new(&state->conn, &header.scid, &scid, &path, header.version, &callbacks,
                               &settings, &params, nullptr, state.get()) != 0) {
        state->conn = nullptr;
        return;
    }
    if (gnutls_init(&state->tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != 0) {
        state->tls = nullptr;
        return;
    }
    if (detail::configureServerSession(state->tls, *credentials_)) return;
    // The ngtcp2 helpers for GnuTLS reach the connection through this session pointer, so it has
    // to be set before the first packet is read.
    gnutls_session_set_ptr(state->tls, &state->connRef);
    ngtcp2_conn_set_tls_native_handle(state->conn, state->tls);
    detail::applyKeepAlive(*state);

    // From here on the state is visible to the rest of the endpoint; the failing returns above
    // leave nothing in all_, byId_ or the counts. Appending at the end keeps the admission order
    // that replaceBusiestHandshake() relies on.
    all_.push_back(state);
    countHandshake(*state, std::move(source));
    // Packets reach the connection by our id, and by the client's first id until it learns ours.
    addConnectionId(*state, scid);
    addConnectionId(*state, header.dcid);
    // Comes last because reading the packet can already change or end the connection, and the
    // callbacks then expect it to be listed, counted and reachable by id.
    readPacket(*state, packet, from);
}

// Keeps nothing about the client: the token carries the original id and is bound to the address
// and the new id, so accept() can check it when the client returns.
void ServerEndpoint::sendRetry(const ngtcp2_pkt_hd& header, const SocketAddress& from) {
    ngtcp2_cid retryScid;
    retryScid.datalen = serverConnectionIdLength;
    fillRandom({retryScid.data, retryScid.datalen});
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    const auto& secret = resetSecret();
    ngtcp2_ssize tokenLength = ngtcp2_crypto_generate_retry_token(
        token.data(), secret.data(), secret.size(), header.version, from.data(), from.size(),
        &retryScid, &header.dcid, detail::timestampNow());
    if (tokenLength < 0) return;
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
    ngtcp2_ssize written = ngtcp2_crypto_write_retry(
        buffer.data(), buffer.size(), header.version, &header.scid, &retryScid, &header.dcid,
        token.data(), static_cast<std::size_t>(tokenLength));
    if (written <= 0) return;
    ++retries_;
    sendPacket(from, ByteView(buffer.data(), static_cast<std::size_t>(written)));
}

// Answers a packet for an unknown connection with a token the peer can recognise, so that it stops
// sending.
void ServerEndpoint::sendStatelessReset(ByteView packet, const std::uint8_t* dcid,
                                        std::size_t dcidLength, const SocketAddress& from) {
    // A reset must be smaller than what provoked it, so it cannot be used to amplify; and it
    // needs room for its random bytes and the token.
    constexpr std::size_t minimumReset = 41;
    if (packet.size() <= minimumReset || dcidLength == 0) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, dcid, dcidLength);
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
    const auto& secret = resetSecret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(),
                                                     &cid) != 0) {
        return;
    }
    // A 42-byte packet gives 42 - 1 - 16 - 1 = 24 random bytes and a 40-byte reset. From 82 bytes
    // up the limit of 64 applies and the reset stays at 80, within the 128-byte buffer.
    std::size_t randomLength = std::min<std::size_t>(packet.size() - 1 - token.size() - 1, 64);
    std::array<std::uint8_t, 64> random;
    fillRandom({random.data(), randomLength});
    std::array<std::uint8_t, 128> buffer;
    ngtcp2_ssize written = ngtcp2_pkt_write_stateless_reset(
        buffer.data(), buffer.size(), token.data(), random.data(), randomLength);
    if (written > 0) sendPacket(from, ByteView(buffer.data(), static_cast<std::size_t>(written)));
}

}  // namespace

// The port and address are copied at listen time, so reading them does not depend on the state of
// the endpoint.
struct Server::Impl {
    std::shared_ptr<ServerEndpoint> endpoint;
    std::uint16_t port = 0;
    SocketAddress local;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    close();
}

// Validates the options, loads the credentials, binds the socket and starts the endpoint, in that
// order, so bad options or credentials fail before a socket is opened.
Result<std::unique_ptr<Server>> Server::listen(ServerOptions options) {
    // A cap of zero would turn away every client.
    if (options.maxHandshakes == 0 || options.maxHandshakesPerAddress == 0) {
        return Error(ErrorKind::invalidArgument, "handshake cap must be at least 1");
    }
    if (Error invalid = detail::validateSettings(options.transport)) return invalid;
    if (!options.statelessResetKey.empty() && options.statelessResetKey.size() != 32) {
        return Error(ErrorKind::invalidArgument, "stateless reset key must be 32 bytes");
    }
    auto credentials =
        detail::ServerCredentials::load(options.certificate, options.privateKey, options.alpn);
    // GnuTLS keeps its own copy of the key; ours is not needed any more.
    std::fill(options.privateKey.begin(), options.privateKey.end(), 0);
    options.privateKey.clear();
    // Checked only after the key bytes are overwritten, so they are cleared when loading fails as
    // well.
    if (!credentials) return credentials.error();
    SocketAddress bindAddress;
    if (options.bindAddress) {
        bindAddress = *options.bindAddress;
        // options.port takes the place of the port inside bindAddress. An address without an IP
        // family does not parse and is refused by UdpSocket::bind().
        auto parsed = SocketAddress::parse(bindAddress.ip(), options.port);
        if (parsed) bindAddress = parsed.value();
    } else {
        bindAddress = SocketAddress::parse("::", options.port).value();
    }
    auto socket = UdpSocket::bind(bindAddress, /*dualStack=*/true);
    // The fallback applies only when the caller named no address; a failure on a chosen address is
    // reported as it is.
    if (!socket && !options.bindAddress && socket.error().kind() == ErrorKind::socket &&
        (socket.error().code() == EAFNOSUPPORT || socket.error().code() == EPROTONOSUPPORT)) {
        // A kernel without IPv6 still serves IPv4 on the same port.
        socket = UdpSocket::bind(SocketAddress::parse("0.0.0.0", options.port).value());
    }
    if (!socket) return socket.error();
    auto impl = std::make_unique<Impl>();
    // Read back from the socket, because with port 0 the kernel picks the number.
    impl->port = socket.value()->localAddress().port();
    impl->local = socket.value()->localAddress();
    impl->endpoint = std::make_shared<ServerEndpoint>(socket.value(), std::move(options),
                                                      std::move(credentials.value()));
    // Started only once a shared_ptr owns the endpoint, as accept() uses weak_from_this().
    impl->endpoint->start();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
    return impl_->port;
}

SocketAddress Server::localAddress() const {
    return impl_->local;
}

Result<std::shared_ptr<Connection>> Server::accept(const Context& ctx) {
    auto state = impl_->endpoint->accept(ctx);
    if (!state) return state.error();
    return std::shared_ptr<Connection>(new Connection(std::move(state.value()), nullptr));
}

void Server::close() {
    // Runs again from the destructor after an explicit close(), so stop() has to accept repeated
    // calls.
    if (impl_ && impl_->endpoint) impl_->endpoint->stop();
}

ServerStats Server::stats() const {
    return impl_->endpoint->stats();
}

}  // namespace corvane::quic
