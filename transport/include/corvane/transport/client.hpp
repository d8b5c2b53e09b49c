// The phone's side of the session protocol: dialling a host over a packet route with the host
// verified by its public-key pin during the TLS 1.3 handshake, the pairing probe, the signed
// authenticate request, and the authenticated `ClientSession` that every client feature then runs
// on, most of them through one control-request exchange.
//
// Failures throw transport::Error (or one of the subclasses below) with the sentence the user
// reads. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/application_menu.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/clipboard.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/input.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/packet_route.hpp"
#include "corvane/transport/resumption.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server_events.hpp"

namespace corvane::transport {

struct ClientTelemetry;
struct DiagnosticReport;
struct TerminalCommand;
struct ActionCommand;
struct RecordingCommand;
struct RecordingReply;
struct FileUploadManifest;
struct FileUploadGrant;
struct FileUploadResult;
struct ContentDelivery;
struct ContentResult;
struct URLOpenRequest;
class TerminalFollowStream;

inline constexpr std::chrono::seconds localHandshakeTimeout{3};
inline constexpr std::chrono::seconds remoteHandshakeTimeout{10};
inline constexpr std::size_t maximumAuthenticationRequestBytes = 4096;

// A context that ended before the work did: "context canceled" or "context deadline exceeded",
// after `prefix` and ": " when one is given. Closing a pending connection ends its work this way
// too, as cancelled.
class ContextEndedError : public Error {
  public:
    explicit ContextEndedError(ContextError reason, std::string_view prefix = {});
    ContextError reason() const { return reason_; }

  private:
    ContextError reason_;
};

// A refusal the host signalled by closing the connection with one of its application codes.
class AuthenticationRefusalError : public Error {
  public:
    AuthenticationRefusalError(std::string code, const std::string& message)
        : Error(message), code_(std::move(code)) {}
    // "authentication-rejected", "client-revoked", "connection-busy",
    // "pairing-invitation-unavailable", or, for a sign-in the computer could not save, "disk-slow"
    // (not within the wait: try again), "disk-full" (not before room is made) or "save-failed".
    const std::string& code() const { return code_; }

  private:
    std::string code_;
};

// The host refused the nonce's time: the phone's clock is off.
class AuthenticationClockSkewError : public Error {
  public:
    explicit AuthenticationClockSkewError(std::int64_t serverUnixMilliseconds)
        : Error(std::string(errClockDifference)), serverUnixMilliseconds(serverUnixMilliseconds) {}
    std::int64_t serverUnixMilliseconds;
};

// The host needs a newer phone app.
class AuthenticationClientTooOldError : public Error {
  public:
    AuthenticationClientTooOldError(std::string hostVersion,
                                    std::int64_t minimumClientCompatibility,
                                    std::string clientVersion, std::int64_t clientCompatibility);
    std::string hostVersion;
    std::int64_t minimumClientCompatibility;
    std::string clientVersion;
    std::int64_t clientCompatibility;
};

// The refusal that a connection end with application code 1 to 4 stands for; nullopt for any
// other end (or none).
std::optional<AuthenticationRefusalError> authenticationRefusal(
    const std::optional<quic::ConnectionEnd>& end);

// The route over the local network: private or loopback IP literals only, kernel UDP sockets.
class DirectPacketRoute final : public PacketRoute {
  public:
    // Throws Error "direct host is not a private address" for anything but an IP literal in
    // 10/8, 172.16/12, 192.168/16, fc00::/7 or loopback. No name lookup.
    std::string resolve(std::string_view host) override;
    // A UDP socket of the target's family; throws Error "direct UDP transport could not start".
    std::shared_ptr<quic::DatagramSocket> packetConnection(const std::string& ip) override;
    // A kernel TCP connection to the resolved address; throws the resolve refusal or Error with
    // the dial's message.
    std::unique_ptr<https::ByteStream> dialTcp(const Context& ctx, std::string_view host,
                                               std::uint16_t port) override;
};

using SteadyTime = std::chrono::steady_clock::time_point;

struct DialedConnection {
    std::shared_ptr<quic::Connection> connection;
    std::shared_ptr<quic::DatagramSocket> socket;
    SteadyTime started;
};

// Dials `host`:`port` over `route` and completes the handshake, accepting only a host whose single
// certificate's SubjectPublicKeyInfo hashes to `expectedPin` (base64url of 32 bytes). Throws the
// route's errors, Error "host public key pin is invalid", ContextEndedError(cancelled),
// errConnectionTimedOut, or errSecureConnectionFailed (a pin mismatch included).
DialedConnection dial(const Context& ctx, PacketRoute& route, std::string_view host,
                      std::uint16_t port, std::string_view expectedPin, bool keepAlive,
                      quic::Duration handshakeTimeout);

// Sends one control request on a new stream of `connection` and reads the whole reply, at most
// 2 MiB. The end of `ctx` cancels the stream. The request is zeroed on return; the caller zeroes
// the reply after decoding it. Throws what exchangeFailure gives: ContextEndedError,
// errConnectionTimedOut, or "session control stream failed", "session request failed",
// "session response failed".
SecureBuffer exchange(const Context& ctx, quic::Connection& connection, SecureBuffer request);

// Throws the error an exchange step failed with: the context's cancellation, errConnectionTimedOut
// for a passed deadline or a network time-out, otherwise Error(message).
[[noreturn]] void exchangeFailure(const Context& ctx, const quic::Error& error,
                                  std::string_view message);

struct ProbeResult {
    bool authenticated = false;
    std::int64_t roundTripMS = 0;
    std::int64_t serverUnix = 0;

    static constexpr auto jsonFields() {
        using S = ProbeResult;
        return std::tuple{json::field("authenticated", &S::authenticated),
                          json::field("roundTripMS", &S::roundTripMS),
                          json::field("serverUnix", &S::serverUnix)};
    }
};

// Asks the host whether `pairingToken` is its open invitation, over a connection that is closed
// afterwards. Throws the dial's and the exchange's errors, or errPairingCodeRefused.
ProbeResult probe(const Context& ctx, PacketRoute& route, std::string_view host, std::uint16_t port,
                  std::string_view expectedPin, std::string_view pairingToken);

// What a successful authentication reports to the app side.
struct AuthenticationResult {
    std::int64_t resumptionVersion = 0;
    bool authenticated = true;
    bool registered = false;
    std::string clientID;
    std::int64_t roundTripMS = 0;
    std::int64_t dialMS = 0;
    std::int64_t signatureWaitMS = 0;
    std::int64_t sessionIdleSeconds = 0;
    std::int64_t serverUnix = 0;
    std::int64_t safeDatagramPayload = 0;
    bool inputAvailable = false;
    bool clipboardAvailable = false;
    std::int64_t recordingsVersion = 0;
    std::int64_t terminalsVersion = 0;
    std::int64_t urlOpenVersion = 0;
    std::int64_t contentVersion = 0;
    std::int64_t filesVersion = 0;
    std::int64_t todosVersion = 0;
    std::string hostVersion;

    static constexpr auto jsonFields() {
        using S = AuthenticationResult;
        return std::tuple{
            json::field("resumptionVersion", &S::resumptionVersion, json::omitEmpty),
            json::field("authenticated", &S::authenticated),
            json::field("registered", &S::registered),
            json::field("clientID", &S::clientID),
            json::field("roundTripMS", &S::roundTripMS),
            json::field("dialMS", &S::dialMS),
            json::field("signatureWaitMS", &S::signatureWaitMS, json::omitEmpty),
            json::field("sessionIdleSeconds", &S::sessionIdleSeconds, json::omitEmpty),
            json::field("serverUnix", &S::serverUnix),
            json::field("safeDatagramPayload", &S::safeDatagramPayload),
            json::field("inputAvailable", &S::inputAvailable),
            json::field("clipboardAvailable", &S::clipboardAvailable),
            json::field("recordingsVersion", &S::recordingsVersion),
            json::field("terminalsVersion", &S::terminalsVersion),
            json::field("urlOpenVersion", &S::urlOpenVersion),
            json::field("contentVersion", &S::contentVersion),
            json::field("filesVersion", &S::filesVersion),
            json::field("todosVersion", &S::todosVersion, json::omitEmpty),
            json::field("hostVersion", &S::hostVersion, json::omitEmpty)};
    }
};

// The authenticate request's JSON with its type set to "authenticate". Throws Error
// errClientNameTooLong beyond 4096 bytes, "authentication request encoding failed".
SecureBuffer authenticationPayload(AuthenticateRequest& request);

class ClientSession;
struct NotificationExchange;
struct NotificationResult;
struct RemoteFileCommand;
struct RemoteFileGrant;

// A dialled connection that waits for the app to sign its authenticate request.
class PendingConnection {
  public:
    PendingConnection(std::shared_ptr<PacketRoute> route, std::string host, std::uint16_t port,
                      std::string expectedPin, quic::Duration handshakeTimeout);
    ~PendingConnection();
    PendingConnection(const PendingConnection&) = delete;
    PendingConnection& operator=(const PendingConnection&) = delete;

    // Dials (keep-alive on). A close() while it dials discards the new connection and throws
    // ContextEndedError(cancelled). Throws the dial's errors.
    void dial(const Context& ctx);
    // Discards the pending connection; a dial in progress discards its result.
    void close();

    struct Taken {
        std::shared_ptr<quic::Connection> connection;
        std::shared_ptr<quic::DatagramSocket> socket;
        std::int64_t dialMS = 0;
        SteadyTime dialed;
    };
    // Hands over the dialled connection, leaving none.
    Taken take();
    // Whether a dialled connection is held whose QUIC connection has already ended.
    bool heldConnectionEnded() const;

    // Sends the signed request and turns an accepted connection into a session; dials once more
    // when the dialled connection is gone. The connection is closed (code 1 "authentication
    // failed") on every failure. The session's own time limits follow ctx's clock. Throws the
    // dial's and exchange's errors, ContextEndedError(cancelled) once closed, the refusal errors
    // above, errResumptionUnavailable or errSignInRefused.
    std::pair<std::shared_ptr<ClientSession>, AuthenticationResult> authenticate(
        const Context& ctx, AuthenticateRequest request);

  private:
    const std::shared_ptr<PacketRoute> route_;
    const std::string host_;
    const std::uint16_t port_;
    const std::string expectedPin_;
    const quic::Duration handshakeTimeout_;

    mutable std::mutex mutex_;  // guards the fields below; never held while dialling
    std::shared_ptr<quic::Connection> connection_;
    std::shared_ptr<quic::DatagramSocket> packetConnection_;
    std::int64_t dialMS_ = 0;
    SteadyTime dialed_;
    bool closed_ = false;
};

// Makes a pending connection and dials it.
std::shared_ptr<PendingConnection> dialPending(const Context& ctx,
                                               std::shared_ptr<PacketRoute> route, std::string host,
                                               std::uint16_t port, std::string expectedPin,
                                               quic::Duration handshakeTimeout);
// dialPending over the direct route: a 3 s handshake on the local network, 10 s otherwise.
std::shared_ptr<PendingConnection> dialDirect(const Context& ctx, std::string host,
                                              std::uint16_t port, std::string expectedPin,
                                              bool localNetwork);

// An authenticated connection to one host. It lives until close() or until its connection ends;
// it is never authenticated again. The queues are filled by the receivers of the host's pushes
// and are never closed, so their readers also watch connectionContext().
class ClientSession {
  public:
    static constexpr std::size_t serverEventCapacity = 8;
    static constexpr std::size_t mediaDirectiveCapacity = 8;
    static constexpr std::size_t losslessTileBatchCapacity = 2;
    static constexpr std::size_t motionDatagramCapacity = 128;
    static constexpr std::size_t audioDatagramCapacity = 6;

    ClientSession(std::shared_ptr<quic::Connection> connection,
                  std::shared_ptr<quic::DatagramSocket> packetConnection,
                  std::int64_t safeDatagramPayload, std::shared_ptr<PacketRoute> route,
                  std::string host, std::string expectedHostPin, const Clock& clock);
    // Closes the session.
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Once only: closes the connection (code 0 "client disconnected") and the socket, and waits
    // for the push receivers to end.
    void close();

    // One control request on its own stream (see transport::exchange). Several may run at once.
    SecureBuffer exchange(const Context& ctx, SecureBuffer request);

    // Succeeds when the host presented exactly one certificate and its pin is `pin`; throws
    // Error(otherPinText) for one certificate of another pin, Error(noCertificateText) otherwise.
    void verifyPeerHostPin(std::string_view pin, std::string_view noCertificateText,
                           std::string_view otherPinText) const;

    // Registers `publicKey` (a P-256 point, canonical base64url) as this phone's resumption key
    // for `allowanceSeconds` from its latest permanent-key proof on this connection; allowance 0
    // withdraws the grant and gives nullopt. Throws the exchange's errors, and
    // Error(errResumptionUnavailable) for a refusal or any grant that does not fit the request.
    std::optional<ResumptionGrant> registerResumption(const Context& ctx,
                                                      std::string_view publicKey,
                                                      std::int64_t allowanceSeconds);

    // Sends the phone's telemetry, with a problem report when one is given, to the host pinned as
    // `expectedHostPin`; nothing is sent to another host. Throws Error "diagnostics host is
    // unavailable" / "diagnostics host changed", errDiagnosticsRequestInvalid, the exchange's
    // errors, "Mac could not save diagnostics", and DiagnosticReportRejected for a failure the
    // report causes ("report fields are invalid", "request exceeds the 64 KiB transport limit",
    // "Mac rejected the report").
    void sendDiagnostics(const Context& ctx, std::string_view expectedHostPin,
                         const std::optional<DiagnosticReport>& report,
                         const ClientTelemetry& telemetry);

    // Request channels (client_channels.hpp). Each checks the command's shape and the host's pin
    // first, then runs on a stream of its own; the end of ctx cancels the stream. They throw
    // Error with the channel's sentence ("terminal command is invalid", "todo reply invalid", ...)
    // or, for a failed write, the transport's own message; and CodedError hostBusyCode
    // (host_channels.hpp) when the host was too busy to read the command, which may then be sent
    // again; hostStillWorkingCode when the host took it but could not answer in time (it may
    // still take effect: ask again with the same ids); hostNoAnswerCode when the host ended the
    // stream with no reply at all.
    //
    // The host app's reply as raw JSON text, checked to be one JSON value.
    SecureBuffer terminalCommand(const Context& ctx, std::string_view expectedHostPin,
                                 const TerminalCommand& command);
    // Opens a follow; ctx bounds the whole follow, not only the opening.
    std::unique_ptr<TerminalFollowStream> terminalFollow(const Context& ctx,
                                                         std::string_view expectedHostPin,
                                                         const TerminalCommand& command);
    SecureBuffer presentationCommand(const Context& ctx, std::string_view expectedHostPin,
                                     const ActionCommand& command);
    SecureBuffer todoCommand(const Context& ctx, std::string_view expectedHostPin,
                             const ActionCommand& command);
    // Asks the host for a grant for one prepared upload (upload_grants.cpp). Throws
    // FileUploadError "invalid upload metadata", "upload host changed", "upload metadata too
    // large", "upload authorization failed" or the host's refusal with its code, and the
    // stream's failures.
    FileUploadGrant authorizeFileUpload(const Context& ctx, std::string_view hostPin,
                                        const FileUploadManifest& manifest);
    // One content poll on a "CVC2" stream of its own (client_sync.cpp): the request written after
    // the magic, the sending side closed, the reply read to its end. ctx's deadline bounds the
    // stream and its end cancels it. Throws Error "Content response too large" (over 2 MiB), the
    // stream's failures and ContextEndedError.
    std::string exchangeContent(const Context& ctx, std::string_view request);
    // Content on the phone (client_content.cpp, client_content.hpp). The next content delivery
    // for the content root `root`: one "content-next" poll that may wait 8 s, the delivery
    // history it brings kept as ".history.json", and for "send" and "show" the bundle's archive
    // downloaded into ".download-<id>.gz" (an interrupted download continues there next time)
    // and installed; an install's failure is the delivery's `error`. None when nothing is due or
    // the delivery has expired. One runs at a time per session. Throws Error "Invalid content
    // response", the Mac's error, "Invalid content request", "Invalid content manifest",
    // "Content transfer interrupted; return to Corvane to resume", the exchanges' failures and
    // FileError.
    std::optional<ContentDelivery> nextContent(const Context& ctx,
                                               const std::filesystem::path& root);
    // Reports a delivery's outcome. Throws Error "Content receipt was not acknowledged" and
    // exchangeContent's failures.
    void completeContent(const Context& ctx, std::string_view requestID,
                         const ContentResult& result);
    // Reports "saved" or "opening_requested" for a pending delivery. Throws Error "Delivery is
    // no longer pending" and exchangeContent's failures.
    void contentProgress(const Context& ctx, std::string_view requestID, std::string_view status);
    // The next link the Mac asks this phone to open, or none; the reply bytes are wiped. Throws
    // the exchange's errors, Error "Invalid URL response" and "Invalid URL request".
    std::optional<URLOpenRequest> takeURLOpen(const Context& ctx);

    // One notification sync. A waiting request carries the highest delivery revision seen; a
    // successful reply raises it. The host's refusal is the result's `error`. Throws Error
    // "Invalid notification response" and exchangeContent's failures.
    NotificationResult exchangeNotifications(const Context& ctx, NotificationExchange exchange);
    // Sends the prepared gzip body at `bodyPath` for the granted upload to the host's upload
    // server through the session's route, pinned to the granted certificate, and returns the
    // host application's result (upload_client.cpp). Throws FileUploadError with its code,
    // JoinedUploadError after a second lost connection, ContextEndedError when the caller's
    // context or the session's connection ends.
    FileUploadResult uploadFile(const Context& ctx, const FileUploadManifest& manifest,
                                const std::string& bodyPath, const FileUploadGrant& grant);
    RecordingReply recordingCommand(const Context& ctx, std::string_view expectedHostPin,
                                    const RecordingCommand& command);
    // A remote file command (remote_files.hpp): the host's reply as raw JSON text.
    SecureBuffer remoteFileCommand(const Context& ctx, std::string_view expectedHostPin,
                                   const RemoteFileCommand& command);
    // Moves the document body of a remote file grant between `localPath` and the host's upload
    // server, over the session's route, pinned to the grant's certificate; a download continues
    // a partial local file (remote_file_client.cpp). Throws Error with the transfer's sentences
    // (remote_files.hpp), file and HTTP errors unchanged, ContextEndedError when ctx or the
    // session's connection ends.
    void transferRemoteFile(const Context& ctx, const RemoteFileGrant& grant,
                            const std::string& localPath);

    // Starts, once, the receiver of the streams the host opens (events, directives, tile
    // batches). Every consumer of a push queue calls it first.
    void startServerPushReceiver();
    // The next server event. Throws Error "server event stream receive failed" when the
    // connection ends, ContextEndedError with that prefix when ctx ends.
    ServerEvent receiveServerEvent(const Context& ctx);

    // Media (media.hpp). Each control goes over its own exchange; its errors come through
    // unchanged, and the reply is checked strictly ("source catalog response was invalid", ...).
    SourceCatalog sourceCatalog(const Context& ctx);
    SourceDescriptor selectSource(const Context& ctx, std::string_view sourceID);
    // A still image of the selected source no larger than `maximumDimension` (64 to 4096).
    SourcePreview sourcePreview(const Context& ctx, std::uint32_t maximumDimension);
    MotionStream startMotion(const Context& ctx, const Viewport& viewport,
                             std::uint32_t maximumFramesPerSecond);
    void stopMotion(const Context& ctx, std::string_view requestID);
    void sendMediaFeedback(const Context& ctx, const MediaDeliveryFeedback& feedback);
    // The next motion datagram ("CVM1", 52 bytes up to the safe payload). Throws
    // ContextEndedError (no prefix) when ctx ends, "motion datagram receive failed" when the
    // connection ends, "motion datagram was invalid" for a datagram of the wrong shape.
    Bytes receiveMotionDatagram(const Context& ctx);
    // The next directive; "media control stream receive failed" when the connection ends,
    // ContextEndedError with that prefix when ctx ends.
    MediaDeliveryDirective receiveMediaDirective(const Context& ctx);
    // The next whole tile batch, magic included; "lossless tile stream receive failed" when the
    // connection ends, ContextEndedError with that prefix when ctx ends.
    Bytes receiveLosslessTileBatch(const Context& ctx);

    // Audio of the selected source. Throws "audio datagrams were not negotiated", the exchange's
    // errors, "the Mac could not start sound for this source".
    AudioStream startAudio(const Context& ctx, std::string_view sourceID);
    // One stop or renew control ("stop-audio", "renew-audio"). Throws "invalid audio request
    // identifier", "ended by the Mac. Turn it on again to retry.", "audio control was refused".
    void audioControl(const Context& ctx, std::string_view type, std::string_view requestID);
    // The next "CVA1" datagram, header included; "invalid audio datagram" for a malformed one.
    Bytes receiveAudioDatagram(const Context& ctx);

    // The phone's microphone lent to the Mac (media.hpp). Throws "microphone format or datagrams
    // are unavailable", the exchange's errors, "Remote Mic is already in use on this Mac. Turn it
    // off on the other iPhone first.", "Install Corvane Microphone on the Mac, then reload audio
    // or restart it.", "the Mac could not start Remote Microphone; check its driver and other
    // senders". Packets must carry the returned stream id.
    AudioStream startMicrophone(const Context& ctx, std::string_view sourceID,
                                const AudioConfiguration& configuration);
    // Queues one "CVA1" packet of the started stream, dropping the oldest of 6 when full; returns
    // before it is sent. Throws "invalid microphone packet", "microphone sender is no longer
    // current".
    void sendMicrophoneDatagram(std::string_view requestID, ByteView datagram);
    // Stops sending the stream's packets, then sends "stop-microphone" (see audioControl).
    void stopMicrophone(const Context& ctx, std::string_view requestID);

    // Remote input (input.hpp). Sends one event on the session's input stream, opening the
    // stream first when none is open; returns once the event is written, not when it is
    // acknowledged. ctx's deadline bounds the write. Throws "input event is invalid", "input
    // event sequence is stale" (a failed send still uses its sequence up), "input stream could
    // not open", "input stream could not start", "input event could not be sent" (the stream is
    // then reset and the next call opens a new one).
    void sendInputEvent(const Context& ctx, const InputEvent& event);
    // The next acknowledgement, in arrival order. Throws Error "input acknowledgement receive
    // failed" when the connection ends, ContextEndedError with that prefix when ctx ends.
    InputAck receiveInputAck(const Context& ctx);

    // Clipboard (clipboard.hpp). The Mac's clipboard text, none when it is empty. Throws the
    // exchange's errors, "clipboard fetch response was invalid", "The Mac did not answer the
    // clipboard request. Try again.", ClipboardTooLargeError, "clipboard transfer is
    // unavailable". The host pin is the caller's to check.
    std::optional<ClipboardUpdate> fetchClipboard(const Context& ctx);
    // Sends the phone's clipboard on a stream of its own. Throws "clipboard update is invalid",
    // "clipboard host is unavailable", "clipboard host changed; send again to the selected Mac",
    // "clipboard update encoding failed", "clipboard stream could not open", "clipboard update
    // could not be sent", "clipboard update response failed", "clipboard update response was
    // invalid" (also when the Mac did not apply it).
    void sendClipboardUpdate(const Context& ctx, std::string_view expectedHostPin,
                             const ClipboardUpdate& update);

    // Application menus (application_menu.hpp) of the watched source's application. Throw the
    // exchange's errors, "application menu response was invalid", and for a refusal "the
    // application menu changed; open it again", "the Mac did not confirm whether the menu
    // command ran" or "application menus are unavailable for this stream".
    ApplicationMenuSnapshot fetchApplicationMenu(const Context& ctx);
    // Also "application menu invocation is invalid" for ids of the wrong shape.
    void invokeApplicationMenuItem(const Context& ctx, std::string_view sessionID,
                                   std::string_view itemID);

    quic::Connection& connection() const { return *connection_; }
    std::int64_t safeDatagramPayload() const { return safeDatagramPayload_; }
    const std::shared_ptr<PacketRoute>& route() const { return route_; }
    const std::string& host() const { return host_; }
    const std::string& expectedHostPin() const { return expectedHostPin_; }
    // Ends when the connection ends.
    const Context& connectionContext() const { return connection_->context(); }
    const Clock& clock() const { return clock_; }

    Channel<ServerEvent>& serverEvents() { return serverEvents_; }
    // Each directive push's checked directive.
    Channel<MediaDeliveryDirective>& mediaDirectives() { return mediaDirectives_; }
    // Each whole tile batch push, magic included.
    Channel<Bytes>& losslessTileBatches() { return losslessTileBatches_; }

  private:
    void receiveServerPushes();
    void handleServerPush(std::shared_ptr<quic::Stream> stream);
    // Starts, once, the one reader of the connection's datagrams, which sorts them into the audio
    // and motion queues, dropping the oldest when a queue is full.
    void startDatagramReader();
    void readDatagrams();
    // The next datagram of one queue. Throws ContextEndedError when ctx ends, Error "media
    // connection ended" when the connection does.
    Bytes receiveMediaDatagram(const Context& ctx, bool audio);
    // Reads the acknowledgements of one input stream into inputAcks_ until the stream ends.
    void readInputAcks(const std::shared_ptr<quic::Stream>& stream);
    // Sends the queued microphone packets of the current stream until the connection ends.
    void sendMicrophonePackets();

    const std::shared_ptr<quic::Connection> connection_;
    const std::shared_ptr<quic::DatagramSocket> packetConnection_;
    const std::int64_t safeDatagramPayload_;
    Once close_;
    Once serverPushOnce_;
    Once datagramReaderOnce_;
    Channel<MediaDeliveryDirective> mediaDirectives_{mediaDirectiveCapacity};
    Channel<Bytes> motionDatagrams_{motionDatagramCapacity};
    Channel<Bytes> audioDatagrams_{audioDatagramCapacity};
    Channel<ServerEvent> serverEvents_{serverEventCapacity};
    Channel<Bytes> losslessTileBatches_{losslessTileBatchCapacity};
    const std::shared_ptr<PacketRoute> route_;
    const std::string host_;
    const std::string expectedHostPin_;
    const Clock& clock_;

    // Remote input: the lock serialises every send (sequence check, stream opening, write).
    std::mutex inputMutex_;
    std::shared_ptr<quic::Stream> inputStream_;  // the open "CVI1" stream, or none
    std::uint64_t lastInputSequence_ = 0;        // the highest sequence handed to a send
    Channel<InputAck> inputAcks_{inputAckQueueCapacity};

    // The microphone sender: the lock guards the current stream and the queue hand-off.
    struct MicrophonePacket {
        std::string requestID;
        Bytes datagram;
    };
    std::mutex microphoneMutex_;
    Once microphoneOnce_;  // starts the sender task on the first start
    std::optional<AudioStream> microphoneCurrent_;
    Channel<MicrophonePacket> microphonePackets_{microphonePacketQueueCapacity};

    // The receiver and one task per pushed stream (and the input acknowledgement readers and the
    // microphone sender); bounded by the slot sets.
    ElasticThreadPool pushTasks_;
    Channel<std::monostate> headerSlots_;
    Channel<std::monostate> tileSlots_;
    Channel<std::monostate> controlSlots_;

    // Held for a whole nextContent, so one runs at a time; guards contentHistoryRevision_, the
    // "historyRevision" of the last history received.
    std::mutex contentMutex_;
    std::uint64_t contentHistoryRevision_ = 0;

    std::mutex notificationMutex_;  // guards notificationRevision_ only
    std::uint64_t notificationRevision_ = 0;
};

}  // namespace corvane::transport
