// The host server: one UDP port (IPv4 and IPv6) on which paired phones connect over QUIC. Each
// connection must first send one request on its first stream (a pairing probe or an
// authentication) before anything else is served; until then it holds one of a limited number of
// unauthenticated slots. An authenticated connection then carries any number of streams, each
// dispatched by its first four bytes (dispatch.hpp).
//
// Lock order: the delivery lock is taken before the server lock (revokeClient holds both); the
// server lock is otherwise a leaf except where a component says otherwise; the admission limiter
// has its own leaf lock. No lock is held across a network wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/transport/application_menu.hpp"
#include "corvane/transport/clipboard.hpp"
#include "corvane/transport/content_polls.hpp"
#include "corvane/transport/delivery_queue.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/input.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/notification_result.hpp"
#include "corvane/transport/resumption.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::quic {
class Connection;
class SocketAddress;
}  // namespace corvane::quic

namespace corvane::transport {

class IdentityKeeper;
class SessionDiagnostics;
class HostChannels;
class FileUploadServer;
struct FileUploadDelivery;
struct FileUploadResult;
struct TlsCredentials;
struct MediaState;
struct AudioSession;
struct AudioControl;
struct InputLease;
struct MicrophoneSession;
struct NotificationProviderConfig;
struct NotificationPushState;
class NotificationProvider;
struct ClipboardResult;
struct ApplicationMenuResult;
struct PendingApplicationMenu;

inline constexpr std::size_t maximumFirstRequestBytes = 4096;
inline constexpr std::size_t maximumUnauthenticatedTotal = 64;
inline constexpr std::size_t maximumUnauthenticatedPerHost = 4;
inline constexpr std::chrono::seconds firstStreamTimeout{5};
inline constexpr std::chrono::seconds firstRequestReadTimeout{10};
inline constexpr std::chrono::seconds probeCloseWait{2};

// Application close codes of the session protocol.
inline constexpr std::uint64_t closeNormal = 0;
inline constexpr std::uint64_t closeAuthenticationFailed = 1;
inline constexpr std::uint64_t closeClientRevoked = 2;
inline constexpr std::uint64_t closeBusy = 3;
inline constexpr std::uint64_t closeInvitationUnavailable = 4;
// A sign-in whose changed record was not saved: within the wait (the disk is slow), for want of
// room on the disk, or for another failure of the store.
inline constexpr std::uint64_t closeSaveTooSlow = 5;
inline constexpr std::uint64_t closeDiskFull = 6;
inline constexpr std::uint64_t closeSaveFailed = 7;

struct ServerOptions {
    bool enableFileUploads = false;
    std::string uploadDirectory;
    std::string deliveryDirectory;
    // The CA file (PEM) the push relay's certificate is verified against; empty: the system's
    // trust store.
    std::string relayCAFile;
    bool allowDebugAuthentication = false;
    std::string debugClientID;
    std::string debugClientName;
    std::string diagnosticsDirectory;
    std::string hostVersion;
    std::int64_t minimumClientCompatibility = 0;
    // Replacements of the upload storage measurements, for tests: the quota, and the free bytes
    // of the upload folder's volume (measured otherwise).
    std::optional<std::uint64_t> uploadQuota;
    std::function<std::optional<std::uint64_t>()> uploadFreeBytes;
    // For tests: called once a request has written an upload's result to the phone
    // (FileUploadServerOptions::resultReplied).
    std::function<void(std::string_view uploadID)> uploadResultReplied;
};

// Counts unauthenticated connections, in all and per remote host.
class ConnectionLimiter {
  public:
    ConnectionLimiter(std::size_t maximumTotal, std::size_t maximumPerHost)
        : maximumTotal_(maximumTotal), maximumPerHost_(maximumPerHost) {}

    // True when a slot was taken for `key`.
    bool acquire(const std::string& key);
    // Whether `key` holds all the slots one key may (so that freeing another's would not help).
    bool keyFull(const std::string& key);
    // Gives one slot of `key` back; does nothing when `key` holds none.
    void release(const std::string& key);

  private:
    std::mutex mutex_;
    std::map<std::string, std::size_t> held_;
    std::size_t total_ = 0;
    const std::size_t maximumTotal_;
    const std::size_t maximumPerHost_;
};

// The host part of a remote address: the IP text, an IPv4-mapped IPv6 address as IPv4.
std::string remoteHostKey(const quic::SocketAddress& address);

// Whether `text` is an IP address (IPv4-mapped IPv6 counts as IPv4) that is loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local unicast (169.254/16, fe80::/10).
bool localNetworkAddress(std::string_view text);

struct AuthorizedClientStatus {
    std::string id;
    std::string name;
    std::string fingerprint;  // the first 12 characters of the id
    std::int64_t addedUnix = 0;
    std::int64_t lastSeenUnix = 0;
    bool connected = false;
    std::string selectedSourceTitle;

    static constexpr auto jsonFields() {
        using S = AuthorizedClientStatus;
        return std::tuple{
            json::field("id", &S::id),
            json::field("name", &S::name),
            json::field("fingerprint", &S::fingerprint),
            json::field("addedUnix", &S::addedUnix),
            json::field("lastSeenUnix", &S::lastSeenUnix),
            json::field("connected", &S::connected),
            json::field("selectedSourceTitle", &S::selectedSourceTitle, json::omitEmpty)};
    }
};

// A snapshot of the running host.
struct HostStatus {
    bool running = true;
    std::int64_t port = 0;
    std::string publicKeyPin;
    std::string invitationToken;
    std::int64_t invitationExpiresUnix = 0;
    bool invitationAvailable = false;
    std::uint64_t identityRevision = 0;
    std::vector<AuthorizedClientStatus> clients;
    std::vector<SourcePreviewRequest> previewRequests;
    std::vector<MotionRequest> motionRequests;
    std::vector<AudioRequest> audioRequests;
    std::vector<MicrophoneRequest> microphoneRequests;  // zero or one
    bool clipboardAvailable = false;
    std::string authenticationClockIssue;

    HostStatus() = default;
    HostStatus(const HostStatus&) = default;
    HostStatus(HostStatus&&) noexcept = default;
    HostStatus& operator=(const HostStatus&) = default;
    HostStatus& operator=(HostStatus&&) noexcept = default;
    ~HostStatus() { secureZero(invitationToken.data(), invitationToken.size()); }

    static constexpr auto jsonFields() {
        using S = HostStatus;
        return std::tuple{
            json::field("running", &S::running),
            json::field("port", &S::port),
            json::field("publicKeyPin", &S::publicKeyPin),
            json::field("invitationToken", &S::invitationToken, json::omitEmpty),
            json::field("invitationExpiresUnix", &S::invitationExpiresUnix, json::omitEmpty),
            json::field("invitationAvailable", &S::invitationAvailable),
            json::field("identityRevision", &S::identityRevision),
            json::field("clients", &S::clients),
            json::field("previewRequests", &S::previewRequests),
            json::field("motionRequests", &S::motionRequests),
            json::field("audioRequests", &S::audioRequests),
            json::field("microphoneRequests", &S::microphoneRequests),
            json::field("clipboardAvailable", &S::clipboardAvailable),
            json::field("authenticationClockIssue", &S::authenticationClockIssue, json::omitEmpty)};
    }
};

// One accepted QUIC connection of the host. It holds an unauthenticated slot from its accept until
// its registration as a client's (Server::registerConnection), `authenticated()` or its end.
class ServerConnection {
  public:
    ServerConnection(std::shared_ptr<quic::Connection> quic, std::string remoteHostKey,
                     ConnectionLimiter& limiter);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    quic::Connection& quic() const { return *quic_; }
    const std::string& remoteHostKey() const { return remoteHostKey_; }

    // The connection passed authentication: its unauthenticated slot goes back at once.
    void authenticated();
    bool isAuthenticated() const { return authenticated_.load(); }
    // Ends the sign-in of this unauthenticated connection because `why` (a wait that ran out)
    // and not because the phone was refused: closed "busy", so that the phone tries again, and
    // logged with `why`.
    void endSignInBusy(std::string_view why) const;
    // Ends the sign-in because the changed record could not be saved (`result`) or was not saved
    // within the wait: closed with the code that tells the phone so, and logged with `why`.
    void endSignInUnsaved(std::optional<PersistenceResult> result, std::string_view why) const;

  private:
    friend class Server;
    bool takeSlot();
    void releaseSlot();

    std::shared_ptr<quic::Connection> quic_;
    std::string remoteHostKey_;
    ConnectionLimiter& limiter_;
    std::atomic<bool> slotHeld_{false};
    std::atomic<bool> authenticated_{false};
};

// What a first-request handler is given: the connection, its first stream and the whole first
// request (at most 4096 bytes, zeroed after handling).
struct FirstRequest {
    Server& server;
    std::shared_ptr<ServerConnection> connection;
    quic::Stream& stream;
    ByteView bytes;
    const Context& ctx;
};

// The handlers of the first request's two types. `probe` answers a pairing probe (true: answered).
// `authenticate` registers the connection (Server::registerConnection) and answers; it returns
// the client id on success. A missing handler refuses its type.
struct FirstRequestHandlers {
    std::function<bool(FirstRequest&)> probe;
    std::function<std::optional<std::string>(FirstRequest&)> authenticate;
};

// Where the notification and delivery service, the upload server and the media channels join the
// host's lifecycle. Each hook is optional.
struct ServerHooks {
    // Called once per authenticated connection when it is unregistered or its client is revoked,
    // after the server lock is released: the connection's media, menu and clipboard state goes.
    std::function<void(const ServerConnection&)> connectionEnded;
    // An interaction whose agent asked for the answer in its terminal session `sessionID`: called
    // when a phone's answer to it is stored (or sent again), and when the agent's receipt
    // completes or rejects the answer `responseID`. Called under the delivery lock, so each may
    // only hand the work on.
    std::function<void(const std::string& sessionID)> terminalAnswerStored;
    std::function<void(const std::string& sessionID, const std::string& responseID)>
        terminalAnswerSettled;
};

// What a channel reads under the server lock before it queues a request or writes a reply.
struct ConnectionGate {
    std::optional<std::string> clientID;  // none: the connection is not (or no longer) registered
    bool terminalsAvailable = false;
    std::int64_t recordingsVersion = 0;
    bool stopping = false;  // the app side is stopping the host (beginStopping)
};

// Everything the components of the host add to a server.
struct ServerComponents {
    FirstRequestHandlers firstRequest;
    ServerRoutes routes;
    ServerHooks hooks;
};

class Server {
  public:
    // Starts the host on `port` (0: the system chooses) on all interfaces, IPv4 and IPv6. The
    // identity bytes are zeroed on every path. With uploads enabled it also starts the upload
    // server (upload_server.hpp) on the same port number over TCP. Throws Error: the identity's
    // own errors, "session UDP listener could not start", "session QUIC listener could not
    // start" and the upload server's start failures (everything started is stopped again).
    static std::shared_ptr<Server> start(SecureBuffer identityJSON, std::uint16_t port,
                                         ServerOptions options, ServerComponents components,
                                         const Clock& clock = systemClock());
    // Stops the server (Close).
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    // Whether the port takes IPv4 only (a system without IPv6), not both families.
    bool ipv4Only() const;
    const ServerOptions& options() const { return options_; }
    const Clock& clock() const { return clock_; }

    HostStatus status();
    // Seals the host for an app update: true when no client is connected and no identity change
    // awaits saving; a sealed host keeps running but admits no new authentication.
    bool sealForAppUpdate();
    bool closing() const;
    // Whether `controllerID` may upload `kind` ("clipboard" or "recording") now: the host is not
    // closing, the kind's switch is on and the controller is one of the paired clients.
    bool uploadAllowed(std::string_view controllerID, std::string_view kind) const;
    // Whether `owner` may move remote file bodies now: Terminals and Files is on and the owner is
    // one of the paired clients.
    bool filesAllowed(std::string_view owner) const;
    // The app side's remote file reply as the phone gets it: a reply that names a transfer file
    // has its four transfer members replaced by a "grant" backed by a transfer ticket; a "saved"
    // reply without one ends the owner's upload ticket of that id and passes unchanged. Throws
    // Error errInvalidFileGrant or errTooManyFileTransfers, json::DecodeError for a reply that is
    // not an object.
    std::string authorizeRemoteFileTransfer(std::string_view reply, const std::string& owner,
                                            const std::string& commandID);
    // Marks the host closing, exports the identity and stops the host. Throws Error "host
    // identity encoding failed" (the host then keeps running, closing).
    SecureBuffer stopAndExportIdentity();
    // Stops everything: no new connections, authenticated connections closed with code 0
    // "server stopped", identity persistence waiters told false, the private key zeroed. Safe to
    // call more than once and from any thread except the server's own tasks.
    void close();
    // The host begins to stop: every content command waiting for a change or a phone is answered
    // now, an interaction response wait with what it has, as when its time runs out, and any such
    // wait begun later is answered at once. The host keeps running until close(). Safe to call
    // more than once and from any thread.
    void endWaits();

    // Called by authentication under no lock: records the connection as the client's, with the
    // time of its permanent-key proof when it made one, gives its unauthenticated slot back and
    // reports it to the diagnostics. False when the host is closing or `stillAllowed` (run under
    // the server lock) says no (the connection must then be refused).
    bool registerConnection(const std::shared_ptr<ServerConnection>& connection,
                            const std::string& clientID,
                            std::optional<MonotonicTime> permanentProof = std::nullopt,
                            const std::function<bool(IdentityKeeper&)>& stillAllowed = {});
    // Forgets everything kept for an authenticated connection.
    void unregisterConnection(const ServerConnection& connection);

    // Runs `function` with the identity record under the server lock.
    template <typename Function>
    auto withIdentity(Function function) {
        std::lock_guard lock(mutex_);
        return function(*keeper_);
    }

    // Whether the host is closing; only from inside a withIdentity function (the lock is held).
    bool closingLocked() const { return closing_; }

    // The resumption grants; only from inside a withIdentity function.
    ResumptionGrants& resumptionGrantsLocked() { return resumptionGrants_; }
    // Deletes the phone's resumption grant, as revoking it must; inside a withIdentity function.
    void dropResumptionGrantLocked(std::string_view clientID);
    // The client of an authenticated connection; inside a withIdentity function.
    std::optional<std::string> clientIDLocked(const ServerConnection& connection) const;
    // When the connection proved the permanent key (none after a resumed authentication); inside a
    // withIdentity function.
    std::optional<MonotonicTime> permanentProofLocked(const ServerConnection& connection) const;

    // The session diagnostics; null when the server keeps none.
    SessionDiagnostics* diagnostics() const { return diagnostics_.get(); }

    // Coalescing wake-up for whoever waits on the host status.
    Signal& statusWake() { return statusWake_; }
    // Waits at most `timeout` on the server's clock for the status signal; true when it came
    // (consumed, also when it was pending and the limit is already over), false when the time
    // ran out. Every change of what status() reports signals it, so any number of changes
    // between two waits leaves one pending signal.
    bool waitForStatusChange(std::chrono::milliseconds timeout);

    // ---- Operations on the identity record (each change raises its revision once) ----------
    // Opens a pairing invitation for ten minutes, replacing an open one. Throws Error "pairing
    // invitation generation failed", with the record unchanged.
    void createInvitation();
    // Closes the open invitation; changes nothing when none is open.
    void cancelInvitation();
    // Unpairs a client: removes it from the record, forgets its live connections and closes them
    // with code 2 "client revoked". Its nonce claims and replay floor stay, and nothing waits for
    // persistence. Throws Error errClientIdentifierInvalid (not base64url of 32 bytes) or
    // errClientNotFound, with nothing changed.
    void revokeClient(std::string_view clientID);
    // The app side stored the record up to `revision`, or failed to (for want of room, or
    // otherwise): every authentication waiting for that revision or a lower one is told.
    void acknowledgePersistence(std::uint64_t revision, PersistenceResult result);
    // The record's JSON, for the app side to store. Throws Error "host identity encoding failed".
    SecureBuffer exportIdentity();

    // The upload server; null when uploads are off.
    FileUploadServer* fileUploads() const { return uploads_.get(); }
    // Runs one "CVU1" stream: the phone's manifest read whole, the grant or refusal written.
    // Nothing is written for a stream that is too long, malformed or not a client's, or when
    // uploads are off.
    void handleFileUploadGrant(StreamCall& call);
    // The next verified upload (FileUploadServer::receive); throws FileUploadError "file upload
    // unavailable" (unavailable) when uploads are off.
    FileUploadDelivery receiveFileUpload(const Context& ctx);
    // The host application's verdict (FileUploadServer::complete); throws as receiveFileUpload.
    void completeFileUpload(const std::string& id, const FileUploadResult& result, bool retryable);

    // Runs `task` on the server's task pool; false when the pool has stopped.
    bool submitTask(std::function<void()> task);
    // Runs a phone-opened stream of the authenticated connection on a task of its own
    // (handleAuthenticatedStream with the server's routes); it only queues the task, so the
    // connection's loop may call it. False when the pool has stopped (the stream is dropped).
    bool runStream(const std::shared_ptr<ServerConnection>& connection,
                   std::shared_ptr<quic::Stream> stream);

    // Ends when the server stops.
    const Context& context() const { return serverContext_.context; }
    // Ends when the server begins to stop (endWaits) or stops: what the content commands' waits
    // end on.
    const Context& waitsContext() const { return waitsContext_.context; }
    const ServerHooks& hooks() const { return components_.hooks; }
    // The request queues and terminal follows.
    HostChannels& channels() { return *channels_; }
    // The connection's client id and the feature switches, read together under the server lock.
    ConnectionGate connectionGate(const ServerConnection& connection) const;
    // The "Terminals and Files" switch; off when the server starts. Takes the delivery lock, then
    // the server lock.
    void setTerminalsAvailable(bool available);
    // The app side has begun to stop the host: a request refused because a switch is off from
    // now on is told that the service is stopping, not that the switch is off.
    void beginStopping();
    // Recordings are accepted while the recording version is 1; it is 0 when the server starts.
    void setRecordingsAvailable(bool available);
    std::int64_t recordingsVersion() const;

    // ---- Deliveries (delivery_queue.hpp) ----------------------------------------------------
    //
    // The lock of the delivery queue and the rest of the notification and delivery state; taken
    // before the server lock, never while holding it.
    std::mutex& deliveryMutex() { return deliveryMutex_; }
    // The delivery queue; only with deliveryMutex() held. Its folder is the deliveryDirectory
    // option, else the data folder's "Deliveries/<sha256 hex of the host's public-key pin>".
    DeliveryQueue& deliveriesLocked() { return *deliveries_; }
    // Runs one content command of the host app for the paired phone `clientID` within ctx:
    // deliveries are queued, interactions and activity updates handed on, and "list" asks the
    // phone itself, waiting for its answer (Error errHostStopping when the host begins to stop
    // first). Interaction refusals come back in the result's interaction error; other refusals
    // throw Error with their sentence (content_commands.cpp).
    ContentResult runContent(const Context& ctx, const std::string& clientID,
                             ContentCommand command);
    // Hands out the oldest pending link delivery of the connection's phone, finished as
    // "opening_requested" and valid for at most 120 s; none when there is none, the connection
    // has no client or Terminals and Files is off.
    std::optional<URLOpenRequest> takeURLOpen(const ServerConnection& connection);

    // ---- Push relay (delivery_relay.hpp, delivery_pump.hpp) ------------------------------------
    //
    // Checks and installs the relay configuration: the running pump is cancelled (and joined
    // after the delivery lock is released), and with an enabled environment a provider and a new
    // pump take over; without one push is off. Throws the configuration's Error; nothing changes
    // then.
    NotificationResult configureNotificationProvider(const NotificationProviderConfig& config);
    // The push status of every phone, with the host id.
    NotificationResult notificationStatus();
    // The push state; only with deliveryMutex() held.
    NotificationPushState& notificationPushLocked() { return *push_; }
    // Whether Terminals and Files is on (takes the server lock).
    bool terminalsAvailable() const;
    // The phones with an authenticated connection now (takes the server lock).
    std::size_t connectedClientCount() const;

    // ---- Media: catalog, selections, previews, motions, directives, tile batches ------------
    // Sentences of the failures are in media.hpp and beside each method's definition.
    //
    // Validates and installs the host app's catalog; an unchanged one changes nothing. Tells every
    // authenticated connection by a server event and ends what depended on a changed source.
    // Throws the validation Error. Blocks while the events go out (about 2 s per connection).
    void setSourceCatalog(const SourceCatalog& catalog);
    // The catalog as one connection sees it, with the server's feature flags and its event
    // revision.
    SourceCatalog sourceCatalogForConnection(const ServerConnection& connection) const;
    // Selects a source of the ready catalog for the connection; none when refused.
    std::optional<SourceDescriptor> selectSource(const ServerConnection& connection,
                                                 std::string_view sourceID);
    void completeSourcePreview(std::string_view requestID, SourcePreview preview);
    void failSourcePreview(std::string_view requestID);
    void completeMotionStart(std::string_view requestID, ByteView configuration);
    void failMotionStart(std::string_view requestID);
    // Ends an active motion with a "motion-ended" event; the motion stays when the event fails.
    void failMotion(std::string_view requestID, std::uint64_t sourceEpoch);
    void sendMotionDatagram(std::string_view requestID, ByteView datagram);
    void sendMediaDirective(std::string_view requestID, const MediaDeliveryDirective& directive);
    std::optional<MediaDeliveryFeedback> motionFeedback(std::string_view requestID) const;
    void sendLosslessTileBatch(std::string_view requestID, ByteView batch);
    void completeAudioStart(std::string_view requestID, const AudioConfiguration& configuration);
    // Ends the request's audio session: any with stream id 0, else only a completed one of that
    // stream id.
    void failAudio(std::string_view requestID, std::uint64_t streamID);
    void sendAudioDatagram(std::string_view requestID, ByteView datagram);

    // The input and clipboard switches, as the authentication reply reports them.
    struct SharingSwitches {
        bool inputAvailable = false;
        bool clipboardAvailable = false;
    };
    SharingSwitches sharingSwitches() const;
    // The connection's measured datagram payload, kept while it is authenticated.
    void setSafeDatagramPayload(const ServerConnection& connection, std::int64_t payload);
    // Records that the phone opened a stream now: it keeps the connection's motions alive.
    void markClientActivity(const ServerConnection& connection);

    // ---- Microphone (media.hpp) ---------------------------------------------------------------
    //
    // Turns the microphone on or off (off when the server starts). A real change steps the
    // catalog revision and sends every phone "source-catalog-changed"; turning it off ends the
    // session.
    void setMicrophoneAvailable(bool available);
    // The host app is ready for the session's packets. Throws Error "microphone request is no
    // longer current".
    void completeMicrophoneStart(std::string_view requestID);
    // Ends the session of the request: any with stream id 0, else only the one of that stream id.
    void failMicrophone(std::string_view requestID, std::uint64_t streamID);
    // The next admitted "CVA1" datagram of the session, header included. Throws Error
    // "microphone request ended" (also when the session ends while waiting), ContextEndedError
    // when ctx ends.
    Bytes receiveMicrophoneDatagram(const Context& ctx, std::string_view requestID);
    // Starts, once per connection, the task that takes the phone's datagrams to the microphone.
    void startMicrophoneReceive(const std::shared_ptr<ServerConnection>& connection);

    // ---- Remote input (input.hpp) --------------------------------------------------------
    //
    // Turns remote input on or off (off when the server starts); a real change sends every
    // phone "input-availability-changed". Events already handed out can then no longer be
    // claimed and end through their expiry; turning it off also ends every application menu
    // session and answers every pending menu request "input-disabled".
    void setInputAvailable(bool available);
    // The next event, or a controller's release-all, for the host app; none when ctx ends first.
    // Looks for silent input streams once a second on the server's clock while it waits.
    std::optional<InputRequest> receiveInputEvent(const Context& ctx);
    // The host app's outcome of one event. Throws Error "input acknowledgement is invalid" and
    // "input request was not found" (unknown, expired or already completed).
    void completeInputEvent(std::string_view requestID, bool posted, std::string_view errorCode,
                            const std::optional<PointerPosition>& pointerPosition);
    // Runs one "CVI1" stream: reads each event, acknowledges it once, in order.
    void handleInputStream(StreamCall& call);

    // ---- Clipboard (clipboard.hpp) ------------------------------------------------------------
    //
    // Turns clipboard sharing on or off (off when the server starts); a real change sends every
    // phone "clipboard-availability-changed". Pending requests stay.
    void setClipboardAvailable(bool available);
    // The next clipboard request, taken hand to hand; none when ctx ends first.
    std::optional<ClipboardRequest> receiveClipboardRequest(const Context& ctx);
    // The host app's answer to one request; the update is copied, so the caller may wipe its own
    // at once. Throws Error "clipboard result is invalid" and "clipboard request was not found"
    // (unknown, answered or timed out).
    void completeClipboardRequest(std::string_view requestID, bool accepted,
                                  const std::optional<ClipboardUpdate>& update,
                                  std::string_view errorCode);
    std::optional<Bytes> handleClipboardFetch(ControlRequest& request);
    // Runs one "CVP2" stream: the phone's clipboard read whole, then the reply.
    void handleClipboardUpdateStream(StreamCall& call);

    // ---- Application menus (application_menu.hpp) --------------------------------------------
    //
    // The next menu request, taken hand to hand; none when ctx ends first.
    std::optional<ApplicationMenuRequest> receiveApplicationMenuRequest(const Context& ctx);
    // The host app's answer. Throws Error "application menu result is invalid" (the phone is then
    // told "invalid-result") and "application menu request was not found".
    void completeApplicationMenuRequest(std::string_view requestID, bool accepted,
                                        std::string_view errorCode,
                                        const std::optional<ApplicationMenuSnapshot>& snapshot);
    std::optional<Bytes> handleApplicationMenuFetch(ControlRequest& request);
    std::optional<Bytes> handleApplicationMenuInvoke(ControlRequest& request);

    // Control handlers of the media requests (media.hpp's addMediaRoutes); those taking a
    // PromptControlRequest never wait.
    std::optional<Bytes> handleSourceCatalogRequest(const PromptControlRequest& request);
    std::optional<Bytes> handleSourceSelection(const PromptControlRequest& request);
    std::optional<Bytes> handleSourcePreview(ControlRequest& request);
    std::optional<Bytes> handleMotionStart(ControlRequest& request);
    std::optional<Bytes> handleMotionStop(const PromptControlRequest& request);
    std::optional<Bytes> handleMediaFeedback(const PromptControlRequest& request);
    std::optional<Bytes> handleAudioControl(ControlRequest& request);
    std::optional<Bytes> handleMicrophoneControl(ControlRequest& request);

  private:
    Server(std::unique_ptr<IdentityKeeper> keeper, ServerOptions options,
           ServerComponents components, const Clock& clock);

    // Delivery helpers (server_deliveries.cpp); the delivery lock is held, the server lock not.
    DeliveryQueueEnvironment deliveryEnvironment();
    // Terminals and Files went off: content jobs fail and unfinished deliveries are cancelled.
    void endDeliveriesForSwitchOffLocked();
    // The phone was unpaired: its content job fails and its deliveries go.
    void endClientDeliveriesLocked(const std::string& clientID);
    // Content commands (content_commands.cpp).
    ContentResult listPhoneContent(const Context& ctx, const std::string& clientID,
                                   const ContentCommand& command);
    ContentResult runHistoryCommand(const std::string& clientID, const ContentCommand& command);

    void serve();
    // Starts the upload server with the host's certificate and key; throws its start failure.
    void startFileUploads(TlsCredentials credentials, const std::string& pin);
    void handleConnection(const std::shared_ptr<ServerConnection>& connection);
    void handleAuthenticatedConnection(const std::shared_ptr<ServerConnection>& connection);
    // With the server lock held: forgets everything kept for an authenticated connection. The
    // connection when it was still registered, else null.
    std::shared_ptr<ServerConnection> forgetConnectionLocked(const ServerConnection* connection);
    // Media helpers; the server lock is held.
    std::vector<SourcePreviewRequest> previewRequestsLocked() const;
    // Drops the active motions whose phone has been silent too long, then lists every motion.
    std::vector<MotionRequest> motionRequestsLocked();
    // Drops the audio sessions that are no longer current, then lists the rest.
    std::vector<AudioRequest> audioRequestsLocked();
    // Whether the session's connection, source and lifetime still hold.
    bool audioCurrentLocked(const AudioSession& session, MonotonicTime now) const;
    // Removes every audio session that is no longer current; true when one went.
    bool dropStaleAudioLocked();
    std::optional<Bytes> startAudio(ControlRequest& request, const AudioControl& body);
    // Microphone helpers; the ...Locked ones run with the server lock held.
    std::optional<Bytes> startMicrophone(ControlRequest& request, const AudioControl& body);
    // Forgets the session, closes its done signal and answers a waiting start with nothing.
    void endMicrophoneLocked();
    bool microphoneCurrentLocked(const MicrophoneSession& session) const;
    // Ends a session that is no longer current, then lists the one that is.
    std::vector<MicrophoneRequest> microphoneRequestsLocked();
    void admitMicrophonePacket(const ServerConnection& connection, ByteView datagram);
    // Cancels the running pump and forgets it; what it gives fires when the pump has ended
    // (invalid when none ran).
    std::shared_future<void> stopNotificationPumpLocked();
    // The pump of `provider`: a step every 2 seconds on the server's clock, the first at
    // `firstTick`, until `ctx` ends.
    void runNotificationPump(const Context& ctx,
                             std::shared_ptr<const NotificationProvider> provider,
                             MonotonicTime firstTick);
    // Input helpers; the ...Locked ones run with the server lock held.
    std::shared_ptr<InputLease> beginInputStreamLocked(const ServerConnection& connection,
                                                       const std::string& controllerID,
                                                       quic::Stream& stream);
    void endInputStream(const std::shared_ptr<InputLease>& lease);
    InputAck dispatchInputEvent(StreamCall& call, const std::string& controllerID,
                                const InputEvent& event, const std::shared_ptr<InputLease>& lease);
    void queueInputReleaseLocked(const std::string& controllerID);
    void expireSilentInputLocked(MonotonicTime now);
    bool claimInputRequestLocked(const InputRequest& request);
    // Clipboard helpers: one request offered to the host app and its answer, none when it was
    // not taken or not answered in time; the reply to one phone update, none for no reply.
    std::optional<ClipboardResult> dispatchClipboardRequest(StreamCall& call,
                                                            ClipboardRequest request);
    std::optional<Bytes> handleClipboardUpdate(StreamCall& call, ByteView body);
    // Menu helpers.
    ApplicationMenuResult dispatchApplicationMenuSnapshot(StreamCall& call);
    ApplicationMenuResult dispatchApplicationMenuInvocation(StreamCall& call,
                                                            const std::string& sessionID,
                                                            const std::string& itemID);
    // Offers the request (1 s) and waits `answerLimit` for its answer; the codes are the answer
    // when that passes, or when the connection closes first.
    ApplicationMenuResult sendApplicationMenuRequest(
        StreamCall& call, ApplicationMenuRequest request,
        const std::shared_ptr<PendingApplicationMenu>& pending, std::chrono::seconds answerLimit,
        std::string_view unanswered, std::string_view connectionClosed);
    void removePendingApplicationMenuRequest(
        const std::string& requestID, const std::shared_ptr<PendingApplicationMenu>& pending);
    // Input is on and the connection still watches the listed source of a ready catalog.
    bool applicationMenuBindingIsCurrentLocked(const ServerConnection* connection,
                                               std::string_view sourceID) const;
    // Steps the connection's event revision and gives the new one.
    std::uint64_t nextEventRevisionLocked(const ServerConnection* connection);
    // Waits until the connection ends or `limit` passes on the server's clock.
    void waitForConnectionEnd(const ServerConnection& connection, std::chrono::milliseconds limit);

    struct Runtime;

    const Clock& clock_;
    const ServerOptions options_;
    const ServerComponents components_;
    std::uint16_t port_ = 0;
    ConnectionLimiter unauthenticatedSlots_{maximumUnauthenticatedTotal,
                                            maximumUnauthenticatedPerHost};
    Once close_;
    ContextAndCancel serverContext_;    // ends when the server stops
    ContextAndCancel waitsContext_;     // a child of serverContext_, ended by endWaits
    std::unique_ptr<Runtime> runtime_;  // QUIC listener and task pool

    // The lock of the notification and delivery state; taken before the server lock.
    std::mutex deliveryMutex_;
    std::unique_ptr<DeliveryQueue> deliveries_;    // under the delivery lock
    std::unique_ptr<NotificationPushState> push_;  // under the delivery lock
    mutable std::mutex mutex_;                     // the server lock; guards everything below
    bool closing_ = false;
    std::unique_ptr<IdentityKeeper> keeper_;
    std::map<std::string, std::set<const ServerConnection*>, std::less<>> activeByClientID_;
    std::map<const ServerConnection*, std::shared_ptr<ServerConnection>> authenticatedConns_;
    std::map<const ServerConnection*, std::string> clientIDByConnection_;
    std::map<const ServerConnection*, MonotonicTime> permanentProofByConnection_;
    ResumptionGrants resumptionGrants_;                // never persisted
    std::unique_ptr<SessionDiagnostics> diagnostics_;  // has its own locks
    bool terminalsAvailable_ = false;
    bool stopping_ = false;
    std::int64_t recordingsVersion_ = 0;
    Signal statusWake_;
    std::unique_ptr<HostChannels> channels_;
    std::unique_ptr<MediaState> media_;          // under the server lock
    std::unique_ptr<FileUploadServer> uploads_;  // runs on the task pool; closed by close()
};

}  // namespace corvane::transport
