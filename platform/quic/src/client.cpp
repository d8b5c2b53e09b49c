// Dialling: one endpoint per client connection, over the caller's datagram socket.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "corvane/platform/random.hpp"
#include "engine.hpp"
#include "tls.hpp"
#include "wait.hpp"

namespace corvane::quic {

using detail::ConnectionState;

namespace {

// QUIC wants at least 8 bytes in a client's first destination id and allows at most 20 in version
// 1, so 18 fits both ids made below.
constexpr std::size_t clientConnectionIdLength = 18;
// Certificates in a chain we look at, and the size of each.
constexpr unsigned maxChainLength = 8;
// Together with the chain limit this bounds the copy kept per connection to 8 * 64 KiB = 512 KiB.
constexpr std::size_t maxCertificateBytes = 64 * 1024;

// Serves exactly one connection, so packets need no lookup by connection id: whatever the socket
// receives goes to `state`.
class ClientEndpoint final : public detail::Endpoint {
  public:
    using Endpoint::Endpoint;
    // The loop thread calls the overrides below, so it must be joined while this class's part
    // still exists; the base destructor would be too late.
    ~ClientEndpoint() override { stop(); }

    // Stays null until createConnection has succeeded on the loop; packets that arrive before then
    // are dropped.
    std::shared_ptr<ConnectionState> state;  // loop, once started

  protected:
    void handlePacket(ByteView packet, const SocketAddress& from) override {
        if (state) readPacket(*state, packet, from);
    }
    std::vector<std::shared_ptr<ConnectionState>> connections() override {
        // A released connection has a null conn and is no longer listed, so the shutdown pass in
        // runLoop skips it.
        if (state && state->conn != nullptr) return {state};
        return {};
    }
    // There is no table to clean up: connections() already filters on conn, and `state` lives as
    // long as the endpoint.
    void forget(ConnectionState&) override {}
};

// GnuTLS calls this during the handshake with the server's certificates.
int verifyServer(gnutls_session_t session) {
    // The session pointer is the connRef set in createConnection, and its user_data is the
    // ConnectionState itself.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& state = *static_cast<ConnectionState*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
    std::vector<Bytes> chain;
    // Certificates past the eighth are left out of the chain rather than refused: a server sending
    // ten has its first eight checked. An oversized one among those eight fails the handshake.
    for (unsigned i = 0; i < count && i < maxChainLength; ++i) {
        if (certificates[i].size > maxCertificateBytes) return -1;
        chain.emplace_back(certificates[i].data, certificates[i].data + certificates[i].size);
    }
    {
        // The lock covers only the store, so the caller's verifyPeer below does not run with the
        // connection's mutex held.
        std::lock_guard lock(state.mutex);
        state.peerCertificates = chain;
    }
    if (!state.clientOptions.verifyPeer || !state.clientOptions.verifyPeer(chain)) {
        // Kept for dial, which otherwise would see only a generic handshake failure.
        state.verifyFailure = "server certificate was refused";
        return -1;
    }
    return 0;
}

// Runs on the loop thread. On failure, whatever was already created stays in `state`, whose
// destructor frees it; that is why each failed creation sets its handle back to null.
Error createConnection(ConnectionState& state, const SocketAddress& local) {
    ngtcp2_callbacks callbacks{};
    detail::fillCommonCallbacks(callbacks);
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    detail::applySettings(state.settings, settings, params);
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = clientConnectionIdLength;
    scid.datalen = clientConnectionIdLength;
    fillRandom({dcid.data, dcid.datalen});
    fillRandom({scid.data, scid.datalen});
    SocketAddress localCopy = local;
    SocketAddress remote = state.remote;
    ngtcp2_path path{{localCopy.data(), localCopy.size()}, {remote.data(), remote.size()}, nullptr};
    if (ngtcp2_conn_client_new(&state.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                               &settings, &params, nullptr, &state) != 0) {
        state.conn = nullptr;
        return Error(ErrorKind::handshakeFailed, "QUIC connection could not be created");
    }
    if (gnutls_certificate_allocate_credentials(&state.clientCredentials) != 0) {
        state.clientCredentials = nullptr;
        return Error(ErrorKind::handshakeFailed, "TLS credentials could not be allocated");
    }
    if (gnutls_init(&state.tls, GNUTLS_CLIENT) != 0) {
        state.tls = nullptr;
        return Error(ErrorKind::handshakeFailed, "TLS session could not be created");
    }
    if (Error error = detail::configureClientSession(state.tls, state.clientCredentials,
                                                     state.clientOptions.alpn,
                                                     state.clientOptions.serverName)) {
        return error;
    }
    // The verify function and both links between session and connection must be in place before
    // the first writeConnection, which starts the handshake.
    gnutls_session_set_verify_function(state.tls, verifyServer);
    gnutls_session_set_ptr(state.tls, &state.connRef);
    ngtcp2_conn_set_tls_native_handle(state.conn, state.tls);
    detail::applyKeepAlive(state);
    return {};
}

}  // namespace

// Blocks until the handshake completes, the connection ends or ctx stops the wait. It takes over
// the socket: every failure past the null check closes it, directly or through endpoint->stop().
Result<std::shared_ptr<Connection>> dial(const Context& ctx, std::shared_ptr<DatagramSocket> socket,
                                         const SocketAddress& server, ClientOptions options) {
    if (!socket) return Error(ErrorKind::invalidArgument, "datagram socket is missing");
    if (!options.verifyPeer) {
        socket->close();
        return Error(ErrorKind::invalidArgument, "server verification is missing");
    }
    // TLS carries the length of a protocol name in one byte, hence 255.
    if (options.alpn.empty() || options.alpn.size() > 255) {
        socket->close();
        return Error(ErrorKind::invalidArgument, "ALPN protocol is invalid");
    }
    if (Error invalid = detail::validateSettings(options.transport)) {
        socket->close();
        return invalid;
    }
    auto endpoint = std::make_shared<ClientEndpoint>(socket);
    auto state = std::make_shared<ConnectionState>();
    state->endpoint = endpoint;
    state->settings = options.transport;
    state->clientOptions = std::move(options);
    state->local = socket->localAddress();
    state->remote = server.normalized();
    endpoint->start();

    Error created;
    bool startedOnLoop = false;
    std::mutex startMutex;
    std::condition_variable startChanged;
    // The task refers to locals of this function, so dial must not return before it has run; the
    // wait on startedOnLoop below ensures that.
    bool posted = endpoint->post([&] {
        created = createConnection(*state, state->local);
        if (!created) {
            // Set before the first packet leaves, so the server's reply finds the connection in
            // handlePacket.
            endpoint->state = state;
            endpoint->writeConnection(*state);
        }
        // Notifying under the lock keeps the waiting thread from returning, and destroying the
        // condition variable, while notify_all is still using it.
        std::lock_guard lock(startMutex);
        startedOnLoop = true;
        startChanged.notify_all();
    });
    if (posted) {
        std::unique_lock lock(startMutex);
        startChanged.wait(lock, [&] { return startedOnLoop; });
    } else {
        created = Error(ErrorKind::handshakeFailed, "client endpoint stopped");
    }
    if (created) {
        endpoint->stop();
        return created;
    }

    Error waited;
    std::optional<ConnectionEnd> ended;
    bool completed = false;
    {
        std::unique_lock lock(state->mutex);
        waited = detail::waitUntil(lock, state->changed, ctx, nullptr,
                                   [&] { return state->handshakeCompleted || state->ended; });
        // Copied before endpoint->stop(), which would itself end a still-open connection with
        // endpointClosed; the copy keeps the original cause, or stays empty if only the wait
        // failed.
        ended = state->ended;
        completed = state->handshakeCompleted;
    }
    // A completed handshake is a connection even if the server has closed it since: the caller
    // sees that close (a busy server's reason, say) on the connection.
    if (completed || (!waited && !ended)) {
        return std::shared_ptr<Connection>(new Connection(state, endpoint));
    }
    endpoint->stop();  // closes the connection (code 0) and the socket
    // Written on the loop thread, and read here without a lock because stop() has joined that
    // thread.
    std::string refusal = state->verifyFailure;
    // The caller's own cancellation or deadline comes first. Past this line `ended` must be set,
    // because the wait succeeded without a completed handshake.
    if (waited) return waited;
    if (ended->cause == ConnectionEnd::Cause::handshakeTimeout ||
        ended->cause == ConnectionEnd::Cause::idleTimeout) {
        return Error(ErrorKind::handshakeTimeout, "QUIC handshake timed out");
    }
    // A refused certificate also ends the connection with a TLS alert, so the specific reason is
    // reported ahead of the bare close code.
    if (!refusal.empty()) return Error(ErrorKind::handshakeFailed, refusal);
    return Error(ErrorKind::handshakeFailed, "QUIC handshake failed", ended->code);
}

}  // namespace corvane::quic
