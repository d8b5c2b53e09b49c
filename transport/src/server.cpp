/*
 * Runs the host's QUIC endpoint. start() opens the listener and submits an accept loop, which
 * gives a new connection an unauthenticated slot and a pool task. That task reads one first
 * request, a probe or a sign-in, and after a successful sign-in stays on as the connection's
 * stream loop until it ends. The connection maps, the identity record and the availability
 * switches are shared under mutex_; where deliveryMutex_ is needed as well, it is taken first.
 * close() takes the parts down in an order that lets running tasks record their ends before the
 * private key is zeroed.
 */
#include "corvane/transport/server.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/content_polls.hpp"
#include "corvane/transport/delivery_pump.hpp"
#include "corvane/transport/delivery_sync.hpp"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/upload_server.hpp"
#include "media_state.hpp"

namespace corvane::transport {

namespace {

const log::Logger serverLogger("net.halberk.corvane", "host-server");

// Counted in characters of the client identifier, not in bytes of the decoded hash.
constexpr std::size_t fingerprintLength = 12;
constexpr std::size_t clientIdentifierBytes = 32;  // SHA-256 of the phone's public key
// Bounds how long a finished stream loop waits for the connection's own end, so that the real
// reason can reach the diagnostics.
constexpr std::chrono::milliseconds connectionEndWait{250};

// Runs a first-request handler; a handler that throws has refused the request, so a fault in one
// handler ends its connection rather than the host.
template <typename Function>
auto guarded(std::string_view what, Function function) -> decltype(function()) {
    try {
        return function();
    } catch (const std::exception& error) {
        serverLogger.error("{} failed: {}", what, error.what());
        // The value-initialised result is false for the probe and an empty optional for
        // authentication, so both callers treat a throw like a handler that said no.
        return {};
    }
}

}  // namespace

// ---- Admission ------------------------------------------------------------------------------

bool ConnectionLimiter::acquire(const std::string& key) {
    // Both limits are checked and both counts raised under one lock, so two callers cannot share
    // the last slot. With maximumPerHost_ at 2, a key's third acquire finds count 2 and returns
    // false with nothing changed. A true result must be paired with one release() of the same key.
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    const std::size_t count = it == held_.end() ? 0 : it->second;
    if (total_ >= maximumTotal_ || count >= maximumPerHost_) return false;
    ++held_[key];
    ++total_;
    return true;
}

// Looks at the per-key limit alone: acquire() can still refuse a key that is not full because the
// total is used up. The answer is a snapshot and reserves nothing.
bool ConnectionLimiter::keyFull(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    return it != held_.end() && it->second >= maximumPerHost_;
}

void ConnectionLimiter::release(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    // A release without a matching acquire is ignored, which keeps total_ equal to the sum of the
    // per-key counts.
    if (it == held_.end() || it->second < 1) return;
    --total_;
    // Dropping the entry at zero keeps the map down to the keys that hold slots now, instead of
    // growing with each address ever seen.
    if (--it->second == 0) held_.erase(it);
}

std::string remoteHostKey(const quic::SocketAddress& address) {
    // Connections without an address share the empty key, and so share one per-host allowance.
    if (address.size() == 0) return {};
    return address.normalized().ip();
}

bool localNetworkAddress(std::string_view text) {
    const std::string address(text);
    in_addr v4{};
    in6_addr v6{};
    std::uint8_t b[4];
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        std::memcpy(b, &v4, 4);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        const std::uint8_t* a = v6.s6_addr;
        static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(a, mappedPrefix, 12) == 0) {
            std::memcpy(b, a + 12, 4);
        } else {
            static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
            if (std::memcmp(a, loopback, 16) == 0) return true;
            // The mask ignores the lowest bit of the first byte, so 0xfc and 0xfd both match. The
            // next test keeps the top two bits of the second byte: fe80 and febf match, fec0 does
            // not.
            if ((a[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
            if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
            return false;
        }
    } else {
        return false;
    }
    // b is filled on both paths that get here. For the 172 range the mask keeps the high half of
    // the second byte: 172.20.x.x gives 20 & 0xf0 = 16 and matches, 172.32.x.x gives 32 and does
    // not.
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

// ---- Connections ----------------------------------------------------------------------------

ServerConnection::ServerConnection(std::shared_ptr<quic::Connection> quic,
                                   std::string remoteHostKey, ConnectionLimiter& limiter)
    : quic_(std::move(quic)), remoteHostKey_(std::move(remoteHostKey)), limiter_(limiter) {}

// Catches a connection dropped before its task ran, such as one whose submission the pool turned
// down. limiter_ is a reference, so the limiter must outlive the connection.
ServerConnection::~ServerConnection() {
    releaseSlot();
}

// To be called once per connection: the flag remembers a single slot, whatever number was
// acquired.
bool ServerConnection::takeSlot() {
    if (!limiter_.acquire(remoteHostKey_)) return false;
    slotHeld_ = true;
    return true;
}

void ServerConnection::releaseSlot() {
    // Registration, authenticated(), the exit guard in handleConnection() and the destructor can
    // all reach this, from different threads. The exchange lets one of them through, so the
    // limiter's count drops once.
    if (slotHeld_.exchange(false)) limiter_.release(remoteHostKey_);
}

// The flag is what stops the exit guard in handleConnection() from closing the connection as
// refused.
void ServerConnection::authenticated() {
    authenticated_ = true;
    releaseSlot();
}

void ServerConnection::endSignInBusy(std::string_view why) const {
    serverLogger.notice("sign-in from {} ended busy: {}", remoteHostKey_, why);
    // Closing here, before handleConnection() returns, settles the reason the phone sees; the
    // guard's later close as a failed authentication has no effect.
    quic_->close(closeBusy, "busy");
}

void ServerConnection::endSignInUnsaved(std::optional<PersistenceResult> result,
                                        std::string_view why) const {
    // An empty result is reported as a save that took too long. A full disk has its own close
    // code, and any other outcome passed in is reported as a failed save.
    serverLogger.notice("sign-in from {} ended unsaved: {}", remoteHostKey_, why);
    if (!result)
        quic_->close(closeSaveTooSlow, "save too slow");
    else if (*result == PersistenceResult::diskFull)
        quic_->close(closeDiskFull, "disk full");
    else
        quic_->close(closeSaveFailed, "save failed");
}

// ---- Server ---------------------------------------------------------------------------------

struct Server::Runtime {
    // Null until start() has a working listener, which is why close() tests it first.
    std::unique_ptr<quic::Server> listener;
    // Carries the accept loop, the connection tasks and their streams, and is lent to the upload
    // server too.
    ElasticThreadPool tasks;
};

Server::Server(std::unique_ptr<IdentityKeeper> keeper, ServerOptions options,
               ServerComponents components, const Clock& clock)
    : clock_(clock),
      options_(std::move(options)),
      components_(std::move(components)),
      serverContext_(withCancel(Context::background(clock))),
      waitsContext_(withCancel(serverContext_.context)),
      runtime_(std::make_unique<Runtime>()),
      keeper_(std::move(keeper)),
      channels_(std::make_unique<HostChannels>(clock)),
      media_(std::make_unique<MediaState>()) {
    // Created in the body because deliveryEnvironment() is called on this server, whose other
    // members must exist by then.
    deliveries_ = std::make_unique<DeliveryQueue>(clock, deliveryEnvironment());
    push_ = std::make_unique<NotificationPushState>();
}

Server::~Server() {
    close();
}

// Returns a server that is already listening, or throws. The built-in routes go in before the
// components are moved into the server, and the accept loop is submitted last, so it finds the
// port, diagnostics and uploads in place.
std::shared_ptr<Server> Server::start(SecureBuffer identityJSON, std::uint16_t port,
                                      ServerOptions options, ServerComponents components,
                                      const Clock& clock) {
    SecureBuffer input = std::move(identityJSON);
    addChannelRoutes(components.routes);
    addMediaRoutes(components.routes);
    addContentRoutes(components.routes);
    // try_emplace leaves a handler the caller has already registered under this key untouched.
    components.routes.streams.try_emplace(
        fileUploadMagic, [](StreamCall& call) { call.server.handleFileUploadGrant(call); });
    Identity identity = parseIdentity(asText(input.view()));
    input.clear();
    // The keeper drops any invitation kept in the record: none survives a restart.
    auto keeper = std::make_unique<IdentityKeeper>(std::move(identity), clock);
    // Taken from the record before the keeper moves into the server. The pin is computed now as
    // well, because the credentials may be moved away below, and it names the default upload
    // folder.
    TlsCredentials credentials = tlsCredentials(keeper->record());
    const std::string pin = publicKeyPin(credentials.certificateDER);

    std::shared_ptr<Server> server(
        new Server(std::move(keeper), std::move(options), std::move(components), clock));

    quic::ServerOptions listen;
    listen.certificate = credentials.certificateDER;
    listen.privateKey.assign(credentials.privateKeyPKCS8.view().begin(),
                             credentials.privateKeyPKCS8.view().end());
    listen.alpn = credentials.alpn;
    listen.port = port;
    auto listener = quic::Server::listen(std::move(listen));
    wipe(listen.privateKey);
    if (!listener) {
        serverLogger.error("host server could not start: {}", listener.error().message());
        // The server object already owns the identity, so its key is zeroed before the throw. The
        // message separates a socket failure from other QUIC failures.
        server->keeper_->zeroPrivateKey();
        throw Error(listener.error().kind() == quic::ErrorKind::socket
                        ? "session UDP listener could not start"
                        : "session QUIC listener could not start");
    }
    server->runtime_->listener = std::move(listener.value());
    // Read back from the listener instead of copied from the argument, so that status() and the
    // upload server use the port really bound, which differs from the request when the caller
    // passes 0.
    server->port_ = server->runtime_->listener->port();
    server->diagnostics_ = newSessionDiagnostics(server->options_.diagnosticsDirectory, clock);
    if (server->options_.enableFileUploads) {
        try {
            server->startFileUploads(std::move(credentials), pin);
        } catch (...) {
            // Unwinds what has started: context, listener, diagnostics, the private key.
            server->close();
            throw;
        }
    }
    // Matters when uploads are off, since the credentials were then not moved away.
    credentials.privateKeyPKCS8.clear();
    // The loop gets a raw pointer on purpose: a shared one would keep the server alive for as long
    // as its own loop runs, and the destructor that ends the loop could not start.
    server->runtime_->tasks.submit([raw = server.get()] { raw->serve(); });
    return server;
}

// Needs the listener and port_ to be set: it reuses the port number and asks the listener's local
// address whether to stay on IPv4. The two permission callbacks hold this server's pointer, so the
// upload server must be closed before the server goes.
void Server::startFileUploads(TlsCredentials credentials, const std::string& pin) {
    FileUploadServerOptions uploads;
    if (!options_.uploadDirectory.empty()) {
        uploads.root = options_.uploadDirectory;
    } else {
        try {
            // The pin in the path keeps the uploads of different identities in different folders.
            uploads.root = files::dataFolder() / "FileUploads" / pin;
        } catch (const std::exception& error) {
            throw Error(fmt::format("file upload directory unavailable: {}", error.what()));
        }
    }
    uploads.port = port_;
    uploads.ipv4Only = ipv4Only();
    uploads.certificate = std::move(credentials.certificateDER);
    uploads.privateKey = std::move(credentials.privateKeyPKCS8);
    uploads.uploadAllowed = [this](std::string_view controllerID, std::string_view kind) {
        return uploadAllowed(controllerID, kind);
    };
    uploads.filesAllowed = [this](std::string_view owner) { return filesAllowed(owner); };
    uploads.quota = options_.uploadQuota;
    uploads.freeBytes = options_.uploadFreeBytes;
    uploads.resultReplied = options_.uploadResultReplied;
    uploads_ = FileUploadServer::start(std::move(uploads), clock_, runtime_->tasks);
}

bool Server::ipv4Only() const {
    return runtime_->listener->localAddress().isIPv4();
}

// Ends when accept fails, as it does once the server context is cancelled, or when the pool takes
// no more tasks. A connection refused for want of a slot is closed and the loop goes on.
void Server::serve() {
    const Context& ctx = serverContext_.context;
    while (true) {
        auto accepted = runtime_->listener->accept(ctx);
        if (!accepted) break;
        // Read first, because the accepted connection is moved into its wrapper in the next
        // statement.
        auto remote = accepted.value()->remoteAddress();
        auto connection = std::make_shared<ServerConnection>(
            std::move(accepted.value()), remoteHostKey(remote), unauthenticatedSlots_);
        // Slots are taken in accept order, so the connection refused is always the newest.
        if (!connection->takeSlot()) {
            connection->quic().close(closeBusy, "busy");
            continue;
        }
        if (!runtime_->tasks.submit([this, connection] { handleConnection(connection); })) break;
    }
}

void Server::waitForConnectionEnd(const ServerConnection& connection,
                                  std::chrono::milliseconds limit) {
    auto [wait, endWait] = withTimeout(serverContext_.context, limit);
    // The connection's end triggers endWait, so the wait finishes at the earliest of three events:
    // the limit, the connection ending, or the server stopping, whose context is the parent. The
    // registration has to live until the wait returns.
    DoneRegistration ended = connection.quic().context().onDone(endWait);
    wait.wait();
}

// Occupies one pool task for the connection's whole life. A return before authenticated() is a
// refusal unless the connection was already closed with another reason, so a new early return
// needs no close of its own.
void Server::handleConnection(const std::shared_ptr<ServerConnection>& connection) {
    quic::Connection& quic = connection->quic();
    // Runs on all return paths, exceptions included. Giving the slot back here is harmless when
    // registration has already done so.
    struct Exit {
        ServerConnection& connection;
        ~Exit() {
            connection.releaseSlot();
            if (!connection.isAuthenticated())
                connection.quic().close(closeAuthenticationFailed, "authentication failed");
        }
    } exit{*connection};

    // A phone that is slow to send its sign-in (a loaded network or phone) is sent away busy, to
    // try again, not told that it was refused.
    const Context& ctx = serverContext_.context;
    auto [firstStreamCtx, endFirstStreamLimit] = withTimeout(ctx, firstStreamTimeout);
    auto stream = quic.acceptStream(firstStreamCtx);
    if (!stream) {
        // Only an expired limit counts as slowness. If the server stopped or the connection broke,
        // the function just returns.
        if (firstStreamCtx.err() == ContextError::expired)
            connection->endSignInBusy(
                fmt::format("no first stream within {} s", firstStreamTimeout.count()));
        return;
    }
    // The request has 10 s from its stream's opening, whatever is left of the wait for the stream.
    auto [requestCtx, endRequestLimit] = withTimeout(ctx, firstRequestReadTimeout);
    auto read = stream.value()->readAll(requestCtx, maximumFirstRequestBytes);
    // Ended before the error is examined: a read that failed for another reason then cannot look
    // expired merely because the limit ran out a moment later.
    endRequestLimit();
    if (!read) {
        if (requestCtx.err() == ContextError::expired)
            connection->endSignInBusy(fmt::format("the first request was not complete within {} s",
                                                  firstRequestReadTimeout.count()));
        return;
    }
    // The request may carry sign-in secrets, so it moves to a buffer made for them and the plain
    // copy is wiped at once.
    SecureBuffer request(ByteView(read.value()));
    wipe(read.value());

    const std::optional<std::string> requestedType = requestType(request.view());
    if (!requestedType) return;
    const std::string& type = *requestedType;

    // Holds references to the stream and a view of the request, so it must not be used after
    // request.clear() or the stream's reset below.
    FirstRequest first{*this, connection, *stream.value(), request.view(), ctx};
    if (type == "probe") {
        // Without a probe handler the expression is false, and the probe is refused like a failed
        // one.
        if (!guarded("pairing probe", [&] {
                return components_.firstRequest.probe && components_.firstRequest.probe(first);
            }))
            return;
        request.clear();
        // Gives the phone time to read the answer and close first; closing at once could cut the
        // reply off.
        waitForConnectionEnd(*connection, probeCloseWait);
        // Once closed here, the refusal on the way out does nothing.
        quic.close(closeNormal, "probe complete");
        return;
    }
    // An unknown type and a missing handler end the same way, in the guard's refusal.
    if (type != "authenticate" || !components_.firstRequest.authenticate) return;
    std::optional<std::string> clientID =
        guarded("authentication", [&] { return components_.firstRequest.authenticate(first); });
    request.clear();
    if (!clientID) return;
    connection->authenticated();
    // This function now stays for as long as the connection does, so the limit and the sign-in
    // stream are let go here instead of at the return.
    endFirstStreamLimit();
    stream.value().reset();
    // Blocks until no more streams can be accepted or run.
    handleAuthenticatedConnection(connection);
    {
        // Not cut short by the server's stop, which closes the connection with its own reason.
        auto [wait, endWait] = withTimeout(Context::background(clock_), connectionEndWait);
        DoneRegistration ended = quic.context().onDone(endWait);
        wait.wait();
    }
    // A connection still open here outlived the server's accepting.
    if (diagnostics_) {
        // Has to come before unregisterConnection(), whose fallback reason counts only if no end
        // was recorded. If the connection has no end yet, the server is the side that stopped.
        auto end = quic.end();
        diagnostics_->disconnected(connection.get(), end ? sessionEndReason(end) : "mac-stopped");
    }
    unregisterConnection(*connection);
}

bool Server::submitTask(std::function<void()> task) {
    return runtime_->tasks.submit(std::move(task));
}

bool Server::runStream(const std::shared_ptr<ServerConnection>& connection,
                       std::shared_ptr<quic::Stream> stream) {
    // Counted before the submission, so a request is recorded even if the pool then turns it down.
    if (diagnostics_) diagnostics_->request(connection.get());
    // The task shares ownership of the connection and the stream because StreamCall carries only
    // references to them.
    return runtime_->tasks.submit([this, connection, stream = std::move(stream)] {
        handleAuthenticatedStream(components_.routes,
                                  StreamCall{*this, *connection, *stream, serverContext_.context});
    });
}

void Server::handleAuthenticatedConnection(const std::shared_ptr<ServerConnection>& connection) {
    const Context& ctx = serverContext_.context;
    // The connection's loop answers the requests whose handlers never wait as they arrive, and
    // hands every other stream straight to its task. The answerer holds the connection only
    // while it looks at a stream: the connection holds the answerer until it is removed on the
    // way out.
    const std::weak_ptr<ServerConnection> answered = connection;
    connection->quic().answerStreams([this, answered](ByteView received, bool ended) {
        const std::shared_ptr<ServerConnection> strong = answered.lock();
        if (!strong) return quic::StreamAnswer::accept();
        return answerStream(components_.routes, *this, strong, received, ended);
    });
    struct RemoveAnswerer {
        quic::Connection& quic;
        ~RemoveAnswerer() { quic.answerStreams({}); }
    } removeAnswerer{connection->quic()};
    // Streams the answerer did not take: those that came before it was set, and those that kept
    // it waiting too long.
    while (true) {
        // Waits on the server's context, so stopping the server ends the loop even on an idle
        // connection.
        auto accepted = connection->quic().acceptStream(ctx);
        if (!accepted || !runStream(connection, std::move(accepted.value()))) return;
    }
}

// stillAllowed runs under the same lock as the insertion, which closes the gap to revokeClient():
// either the revocation comes first and the check can see the client gone, or it comes later and
// finds the connection in the maps. A false result leaves nothing registered.
bool Server::registerConnection(const std::shared_ptr<ServerConnection>& connection,
                                const std::string& clientID,
                                std::optional<MonotonicTime> permanentProof,
                                const std::function<bool(IdentityKeeper&)>& stillAllowed) {
    {
        std::lock_guard lock(mutex_);
        if (closing_ || (stillAllowed && !stillAllowed(*keeper_))) return false;
        activeByClientID_[clientID].insert(connection.get());
        // This entry owns the connection. The other maps use its raw address as key or element, so
        // they must be cleared together with it, as forgetConnectionLocked() does.
        authenticatedConns_[connection.get()] = connection;
        clientIDByConnection_[connection.get()] = clientID;
        if (permanentProof) permanentProofByConnection_[connection.get()] = *permanentProof;
    }
    // Before the success reply goes out: a phone told it is signed in finds its slot free.
    connection->releaseSlot();
    if (diagnostics_) diagnostics_->connected(connection.get(), clientID);
    statusWake_.notify();
    return true;
}

void Server::dropResumptionGrantLocked(std::string_view clientID) {
    auto grant = resumptionGrants_.find(clientID);
    if (grant != resumptionGrants_.end()) resumptionGrants_.erase(grant);
}

// Needs mutex_ held by the caller. Empty for a connection that was not registered or has been
// forgotten, for example through a revocation.
std::optional<std::string> Server::clientIDLocked(const ServerConnection& connection) const {
    auto client = clientIDByConnection_.find(&connection);
    if (client == clientIDByConnection_.end()) return std::nullopt;
    return client->second;
}

std::optional<MonotonicTime> Server::permanentProofLocked(
    const ServerConnection& connection) const {
    auto proof = permanentProofByConnection_.find(&connection);
    if (proof == permanentProofByConnection_.end()) return std::nullopt;
    return proof->second;
}

// Removes the connection from all maps in one step, with mutex_ held, and returns the owning
// pointer so that the caller can let go of it after unlocking. A second call for the same
// connection returns null, which tells the caller that someone else has done the clean-up.
std::shared_ptr<ServerConnection> Server::forgetConnectionLocked(
    const ServerConnection* connection) {
    permanentProofByConnection_.erase(connection);
    media_->forgetConnection(connection);
    auto client = clientIDByConnection_.find(connection);
    if (client != clientIDByConnection_.end()) {
        auto active = activeByClientID_.find(client->second);
        if (active != activeByClientID_.end()) {
            active->second.erase(connection);
            // An entry exists only while the client has a connection. With two connections,
            // forgetting one leaves the client connected; forgetting the other removes the entry,
            // and status() and connectedClientCount() rely on that.
            if (active->second.empty()) activeByClientID_.erase(active);
        }
        clientIDByConnection_.erase(client);
    }
    std::shared_ptr<ServerConnection> registered;
    auto it = authenticatedConns_.find(connection);
    if (it != authenticatedConns_.end()) {
        registered = std::move(it->second);
        authenticatedConns_.erase(it);
    }
    return registered;
}

void Server::unregisterConnection(const ServerConnection& connection) {
    // Stands only when no other end was recorded for the connection.
    if (diagnostics_) diagnostics_->disconnected(&connection, "authentication-response-failed");
    std::shared_ptr<ServerConnection> released;  // dropped after the lock
    {
        std::lock_guard lock(mutex_);
        released = forgetConnectionLocked(&connection);
    }
    // A revoked client's connections were forgotten at the revocation already.
    if (!released) return;
    // Called without mutex_, and once per registered connection: whichever of this method and
    // revokeClient() got the owning pointer makes the call.
    if (components_.hooks.connectionEnded) components_.hooks.connectionEnded(connection);
    statusWake_.notify();
}

// Copies the values under one lock so that they belong to the same moment. clientID stays unset
// for a connection that is no longer registered.
ConnectionGate Server::connectionGate(const ServerConnection& connection) const {
    std::lock_guard lock(mutex_);
    ConnectionGate gate;
    if (auto client = clientIDByConnection_.find(&connection);
        client != clientIDByConnection_.end())
        gate.clientID = client->second;
    gate.terminalsAvailable = terminalsAvailable_;
    gate.recordingsVersion = recordingsVersion_;
    gate.stopping = stopping_ || closing_;
    return gate;
}

// Changes only what connectionGate() reports. Accepting goes on until close().
void Server::beginStopping() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
}

void Server::setTerminalsAvailable(bool available) {
    // Held from the switch to the end of the clean-up, so no holder of this lock sees terminals
    // off with the old deliveries still in place. mutex_ is nested inside, the same order as in
    // revokeClient().
    std::lock_guard deliveryLock(deliveryMutex_);
    {
        std::lock_guard lock(mutex_);
        terminalsAvailable_ = available;
    }
    // Requests and follows in flight notice the switch at their next reply.
    if (!available) endDeliveriesForSwitchOffLocked();
}

void Server::setRecordingsAvailable(bool available) {
    std::lock_guard lock(mutex_);
    recordingsVersion_ = available ? 1 : 0;
}

std::int64_t Server::recordingsVersion() const {
    std::lock_guard lock(mutex_);
    return recordingsVersion_;
}

// Reading can change the record, since an invitation past its time is dropped first. That wakes
// the waiters once more, but the next call finds nothing to drop, so a loop of waiting and reading
// settles.
HostStatus Server::status() {
    HostStatus status;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = keeper_->dropExpiredInvitation();
        const Identity& identity = keeper_->record();
        status.port = port_;
        status.publicKeyPin = identity.publicKeyPin;
        if (keeper_->invitationAvailable()) {
            status.invitationToken = std::string(identity.invitationToken.view());
            status.invitationExpiresUnix = identity.invitationExpiresUnix;
            status.invitationAvailable = true;
        }
        status.identityRevision = keeper_->revision();
        for (const AuthorizedClient& client : identity.clients) {
            AuthorizedClientStatus entry;
            entry.id = client.id;
            entry.name = client.name;
            // An identifier shorter than the limit is shown whole, as substr stops at the end.
            entry.fingerprint = client.id.substr(0, fingerprintLength);
            entry.addedUnix = client.addedUnix;
            entry.lastSeenUnix = client.lastSeenUnix;
            entry.connected = activeByClientID_.contains(client.id);
            status.clients.push_back(std::move(entry));
        }
        const auto nowMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         clock_.wallNow().time_since_epoch())
                                         .count();
        // Strictly below the floor: with a floor of 5000, a clock at 4999 is reported and one at
        // 5000 is not.
        if (nowMilliseconds < identity.authenticationFloorUnixMilliseconds)
            status.authenticationClockIssue = "clock-behind";
        status.previewRequests = previewRequestsLocked();
        status.motionRequests = motionRequestsLocked();
        status.audioRequests = audioRequestsLocked();
        status.microphoneRequests = microphoneRequestsLocked();
        status.clipboardAvailable = media_->clipboardAvailable;
    }
    // Sorted after unlocking, on the copy. Clients with equal names keep the order of the record.
    std::stable_sort(status.clients.begin(), status.clients.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    if (changed) statusWake_.notify();
    return status;
}

bool Server::waitForStatusChange(std::chrono::milliseconds timeout) {
    // A change already signalled is reported however short the limit: the limit may have run
    // out before the wait looks at the signal.
    if (statusWake_.tryConsume()) return true;
    // Built on the background context, so stopping the server does not cut the wait short; it
    // lasts until a signal or the timeout.
    auto [wait, endWait] = withTimeout(Context::background(clock_), timeout);
    return statusWake_.wait(wait) == ContextError::none;
}

// ---- Identity record operations -------------------------------------------------------------

void Server::createInvitation() {
    // The token is made outside the lock; it throws with the record unchanged.
    SecretText token = generateInvitationToken();
    {
        std::lock_guard lock(mutex_);
        keeper_->openInvitation(std::move(token));
    }
    statusWake_.notify();
}

void Server::cancelInvitation() {
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        cancelled = keeper_->cancelInvitation();
    }
    // Nothing changed if no invitation was open, so nobody is woken.
    if (cancelled) statusWake_.notify();
}

void Server::revokeClient(std::string_view clientID) {
    {
        // The check comes before any lock. An identifier must decode to 32 bytes, which is 43
        // characters of unpadded base64url; anything else throws with no state changed.
        std::optional<Bytes> decoded = base64UrlDecode(clientID);
        const bool valid = decoded && decoded->size() == clientIdentifierBytes;
        if (decoded) wipe(*decoded);
        if (!valid) throw Error(std::string(errClientIdentifierInvalid));
    }
    // The delivery lock is held throughout: the client's content and delivery state goes in the
    // same step as its pairing and its connections.
    std::lock_guard deliveryLock(deliveryMutex_);
    const std::string id(clientID);
    std::vector<std::shared_ptr<ServerConnection>> revoked;
    {
        std::lock_guard lock(mutex_);
        // Comes first under the lock, so an unknown client throws before grants or connections are
        // touched.
        if (!keeper_->removeClient(id)) throw Error(std::string(errClientNotFound));
        dropResumptionGrantLocked(id);
        auto active = activeByClientID_.find(id);
        if (active != activeByClientID_.end()) {
            // A copy, because forgetConnectionLocked() erases from this very set and removes it
            // when it becomes empty.
            const std::set<const ServerConnection*> connections = active->second;
            for (const ServerConnection* connection : connections)
                if (auto registered = forgetConnectionLocked(connection))
                    revoked.push_back(std::move(registered));
        }
    }
    endClientDeliveriesLocked(id);
    // Runs after mutex_ is released but with the delivery lock still held. The hooks are told
    // before the connections close; the connections' own tasks then find them forgotten and do not
    // call the hook again.
    for (const auto& connection : revoked)
        if (components_.hooks.connectionEnded) components_.hooks.connectionEnded(*connection);
    for (const auto& connection : revoked)
        connection->quic().close(closeClientRevoked, "client revoked");
    statusWake_.notify();
}

void Server::acknowledgePersistence(std::uint64_t revision, PersistenceResult result) {
    std::vector<PersistenceWaiter> waiters;
    {
        std::lock_guard lock(mutex_);
        // The waiters are taken out under the lock and told after it, so one that reacts by
        // calling the server does not meet a held mutex_.
        waiters = keeper_->takeAcknowledged(revision);
    }
    tellWaiters(waiters, result);
}

SecureBuffer Server::exportIdentity() {
    std::lock_guard lock(mutex_);
    return keeper_->exportJson();
}

// The idle test and closing_ are one step under the lock, so no sign-in can register in between.
// It refuses while a client is connected, a save is outstanding or closing has begun. The listener
// stays open until close().
bool Server::sealForAppUpdate() {
    std::lock_guard lock(mutex_);
    if (closing_ || !authenticatedConns_.empty() || keeper_->persistencePending()) return false;
    closing_ = true;
    return true;
}

bool Server::closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

SecureBuffer Server::stopAndExportIdentity() {
    SecureBuffer exported;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        // The export must come before close(), which zeroes the private key. Setting closing_ in
        // the same step keeps new connections from registering after the export.
        exported = keeper_->exportJson();
    }
    close();
    return exported;
}

void Server::endWaits() {
    // Cancels only the context derived from the server's, so waits on it end while connections and
    // the accept loop carry on.
    waitsContext_.cancel();
}

void Server::close() {
    // Reached from start()'s failure path, stopAndExportIdentity() and the destructor, so the same
    // server can get here more than once; close_ guards the body.
    close_.call([this] {
        {
            std::lock_guard lock(mutex_);
            // Set before the connections are collected below: no registration can succeed from
            // here on, so that list misses none.
            closing_ = true;
        }
        serverContext_.cancel();
        // The pump may be waiting for the delivery lock to record a push: it is cancelled under
        // the lock and joined after it is released.
        std::shared_future<void> pumpEnded;
        {
            std::lock_guard lock(deliveryMutex_);
            pumpEnded = stopNotificationPumpLocked();
        }
        if (pumpEnded.valid()) pumpEnded.wait();
        // Its permission callbacks call into this server, and it works on the pool that is shut
        // down further on.
        if (uploads_) uploads_->close();
        std::vector<std::shared_ptr<ServerConnection>> connections;
        std::vector<PersistenceWaiter> waiters;
        {
            std::lock_guard lock(mutex_);
            // Copied so that the closing happens without mutex_, which the connections' tasks need
            // to unregister themselves.
            for (const auto& [key, connection] : authenticatedConns_)
                connections.push_back(connection);
            waiters = keeper_->takeAllWaiters();
        }
        // Sign-ins still waiting for a save get an answer now instead of holding up their tasks.
        tellWaiters(waiters, PersistenceResult::notSaved);
        // Authenticated connections are told before the listener goes, since closing the
        // listener ends every connection still open without a reason.
        for (const auto& connection : connections)
            connection->quic().close(closeNormal, "server stopped");
        if (runtime_->listener) runtime_->listener->close();
        // mutex_ must be free here, because tasks on their way out take it in
        // unregisterConnection().
        runtime_->tasks.shutdown();
        // After every connection's end is recorded: the last flush writes them.
        if (diagnostics_) diagnostics_->stop();
        // The key goes last, when the listener and the tasks that could use the record have ended.
        std::lock_guard lock(mutex_);
        keeper_->zeroPrivateKey();
    });
}

// Counts clients, not connections: a phone connected twice counts once.
std::size_t Server::connectedClientCount() const {
    std::lock_guard lock(mutex_);
    return activeByClientID_.size();
}

}  // namespace corvane::transport
