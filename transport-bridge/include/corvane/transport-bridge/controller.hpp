// The one object through which the app side calls the transport library.
//
// `TransportController::shared()` is an actor on a thread of its own: its operations run one at a
// time on its strand and interleave only at their `co_await`s. Short library calls (host control,
// completions and failures of host requests, availability switches) are made on the strand;
// calls that can wait (receives, sends, waits, client commands) are made on a thread of one of
// two elastic pools through `blocking`, so that neither the caller nor the actor is held.
//
// Cancellation of a calling task is its `std::stop_token` (a Context's `stopToken()` serves);
// the bridge reports it as TransportCancellation.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "corvane/core/interaction_result.hpp"
#include "corvane/core/notifications_exchange.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/todos/sync_wire.hpp"
#include "corvane/transport-bridge/attempts.hpp"
#include "corvane/transport-bridge/client_policy.hpp"
#include "corvane/transport-bridge/client_receive.hpp"
#include "corvane/transport-bridge/diagnostics.hpp"
#include "corvane/transport-bridge/exports.hpp"
#include "corvane/transport-bridge/file_upload_transport.hpp"
#include "corvane/transport-bridge/response.hpp"
#include "corvane/transport-bridge/terminal_follow_channel.hpp"

namespace corvane::transport_bridge {

// The two classes of blocking work: live media, input and session work, and background work
// (content, uploads, the host features' request channels, client operations). Each has a pool of
// its own, so that one class cannot starve the other.
enum class QualityOfService { userInitiated, utility };

// ---- Calling convention: how values cross into the library's C functions ------------------

// Whole milliseconds, truncated toward zero and clamped into the 32-bit signed range.
std::int32_t cMilliseconds(std::chrono::nanoseconds duration);
// A signed value clamped into the 32-bit signed range.
std::int32_t cClamped(std::int64_t value);
// An unsigned 32-bit value; above 2,147,483,647 it saturates there (the library's own ranges then
// refuse it).
std::int32_t cUnsigned(std::uint32_t value);
// A byte count; a buffer over 2^31 - 1 bytes cannot cross and is refused with "The request is
// invalid" (operationFailed) before any call.
std::int32_t cLength(std::size_t size);
inline std::int32_t cBool(bool value) {
    return value ? 1 : 0;
}
// A byte buffer's pointer; the library does not read it for length 0.
inline const std::uint8_t* cBytes(ByteView bytes) {
    return bytes.data();
}
inline const std::uint8_t* cBytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Throws TransportCancellation when `task` has been asked to stop.
void checkCancellation(const std::stop_token& task);

// The wait before trying again: from 250 ms, doubling up to 5 s, and from the start again after a
// success.
class RetryBackoff {
  public:
    static constexpr std::chrono::milliseconds first{250};
    static constexpr std::chrono::milliseconds longest{5000};
    std::chrono::milliseconds next();
    void reset() { next_ = first; }

  private:
    std::chrono::milliseconds next_ = first;
};

// How often a client operation is sent again after the Mac answered that it was too busy to read
// it (RetryBackoff apart: 250 ms, 0.5, 1, 2, 4, then every 5 s, about 33 s in all).
inline constexpr int maximumBusyRetries = 10;

namespace detail {

ElasticThreadPool& blockingPool(QualityOfService qos);

// Waits `pause` on the current executor's clock; a stop of `task`, before or meanwhile, throws
// TransportCancellation.
asio::awaitable<void> pauseBeforeRetry(std::chrono::nanoseconds pause, std::stop_token task);

template <class R>
struct BlockingOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
    std::exception_ptr error;
};

// Runs `job` on a thread of the pool for `qos` and resumes the caller, in its own executor, once
// it has returned; the caller's cancellation does not cut the wait short. The one coroutine behind
// every blocking call: the calls themselves only wrap their bodies, so that each body does not
// make a coroutine of its own.
asio::awaitable<void> runOnPool(QualityOfService qos, std::function<void()> job);

// The body's value or exception, once `finished` ran.
template <class R>
asio::awaitable<R> blockingResult(QualityOfService qos, std::function<void()> finished,
                                  std::shared_ptr<BlockingOutcome<R>> outcome) {
    co_await runOnPool(qos, std::move(finished));
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

// The call's value, made on the actor's strand.
template <class R>
asio::awaitable<R> callOnStrand(std::function<R()> call) {
    if constexpr (std::is_void_v<R>) {
        call();
        co_return;
    } else {
        co_return call();
    }
}

// A callable that std::function can hold, for bodies that capture move-only values.
template <class Body>
auto sharedCallable(Body body) {
    return [shared = std::make_shared<Body>(std::move(body))](auto&&... arguments) {
        return (*shared)(std::forward<decltype(arguments)>(arguments)...);
    };
}

}  // namespace detail

class TransportController : public Actor {
  public:
    // The one instance, made on first use; it lives until the process ends.
    static TransportController& shared();

    // The executor of the controller's own thread (callers may run their coroutines there).
    asio::any_io_executor executor() const { return strand().get_inner_executor(); }

    // Runs `body` on a thread of the pool for `qos` and resumes the caller, in its own executor,
    // with the body's value or exception once the body has returned. The caller's cancellation
    // does not cut the wait short.
    template <class Body>
    static asio::awaitable<std::invoke_result_t<Body&>> blocking(QualityOfService qos, Body body) {
        using R = std::invoke_result_t<Body&>;
        auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
        std::function<void()> finished = [outcome, body = detail::sharedCallable(std::move(body))] {
            try {
                if constexpr (std::is_void_v<R>) {
                    body();
                } else {
                    outcome->value.emplace(body());
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
        };
        return detail::blockingResult<R>(qos, std::move(finished), std::move(outcome));
    }

    // Runs a client-side library call under a new operation id registered for the client session
    // of `hostPin`. `body` receives the id as a C string (valid while it runs), on a utility pool
    // thread, and passes it to the one export that takes it. When `cancellable`, a task already
    // stopped makes no call at all, and a stop while the body runs cancels the library's work.
    // A Mac too busy to read the command (isHostBusy) is asked again, under a new id, after a
    // RetryBackoff pause, up to maximumBusyRetries times; no other failure is retried, since the
    // Mac may have acted on the command.
    template <class Body>
    asio::awaitable<std::invoke_result_t<Body&, const char*>> runClientOperation(
        std::string hostPin, bool cancellable, Body body, std::stop_token task = {}) {
        using R = std::invoke_result_t<Body&, const char*>;
        return onStrand(runClientOperationOnStrand<R>(
            std::move(hostPin), cancellable,
            std::function<R(const char*)>(detail::sharedCallable(std::move(body))),
            std::move(task)));
    }

    // ---- Host control ----------------------------------------------------------------------

    // A new host identity document (a secret). Throws operationFailed with the library's
    // sentence when it could not make one.
    asio::awaitable<SecureBuffer> generateHostIdentity();
    // Starts the host on `port` (0: any). An absent upload folder passes none; a non-empty one
    // asks for uploads.
    asio::awaitable<HostTransportStatus> startHost(
        SecureBuffer identity, std::uint16_t port,
        std::optional<std::filesystem::path> fileUploadDirectory, std::string hostVersion,
        std::int64_t minimumClientCompatibility);
    asio::awaitable<void> stopHost();
    // Stops the host and returns its identity document, to be stored.
    asio::awaitable<SecureBuffer> stopHostPreservingIdentity();
    // Whether the host could be sealed for an app update now (it then admits no new sign-in).
    asio::awaitable<bool> prepareHostAppUpdate();
    asio::awaitable<HostTransportStatus> hostStatus();
    // Returns when the host's status changed or after `timeout` (the library waits 1 to 5000 ms,
    // and 5000 ms for any other count); never throws.
    asio::awaitable<void> waitForHostStatusChange(std::chrono::nanoseconds timeout);
    asio::awaitable<SecureBuffer> exportHostIdentity();
    asio::awaitable<void> acknowledgeHostIdentity(std::uint64_t revision, bool succeeded);
    asio::awaitable<HostTransportStatus> createPairingInvitation();
    asio::awaitable<HostTransportStatus> cancelPairingInvitation();
    asio::awaitable<HostTransportStatus> resetAuthenticationReplayState();
    asio::awaitable<HostTransportStatus> revokeAuthorizedClient(std::string id);
    // Publishes the catalog. The library tells every connected phone before it returns, so the
    // call runs off the actor.
    asio::awaitable<void> setSourceCatalog(RemoteSourceCatalog catalog);
    asio::awaitable<void> setInputAvailable(bool available);
    asio::awaitable<void> setClipboardAvailable(bool available);

    // ---- The host's request channels for the live features ---------------------------------
    //
    // A receive waits up to 5 s for a phone's next request and then throws the coded
    // "receive-idle" (isIdleReceive), which a receive loop treats as an empty poll.

    asio::awaitable<RemoteClipboardRequest> receiveClipboardRequest();
    asio::awaitable<void> completeClipboardRequest(std::string requestID, bool accepted,
                                                   std::optional<RemoteClipboardUpdate> update,
                                                   std::optional<std::string> errorCode);
    asio::awaitable<RemoteApplicationMenuRequest> receiveApplicationMenuRequest();
    asio::awaitable<void> completeApplicationMenuRequest(
        std::string requestID, bool accepted, std::string errorCode,
        std::optional<RemoteApplicationMenuSnapshot> snapshot);
    // Also returns, with an empty requestID, a "release-all" pointer event for a controller whose
    // input ended; it takes no completion.
    asio::awaitable<RemoteInputRequest> receiveInputEvent();
    // Reports no pointer position.
    asio::awaitable<void> completeInputEvent(std::string requestID, bool posted,
                                             std::string errorCode);
    asio::awaitable<void> completeSourcePreview(std::string requestID, Bytes payload,
                                                std::uint32_t pixelWidth,
                                                std::uint32_t pixelHeight);
    asio::awaitable<void> failSourcePreview(std::string requestID);
    asio::awaitable<void> completeAudioStart(std::string requestID,
                                             PixelAudioConfiguration configuration);
    asio::awaitable<void> failAudio(std::string requestID, std::uint64_t sourceEpoch);
    // Checks `task` before the send and after it (the datagram has then gone out).
    asio::awaitable<void> sendAudioDatagram(std::string requestID, Bytes payload,
                                            std::stop_token task = {});
    asio::awaitable<void> completeMotionStart(std::string requestID, Bytes configuration);
    asio::awaitable<void> failMotionStart(std::string requestID);
    asio::awaitable<void> failMotion(std::string requestID, std::uint64_t sourceEpoch);
    // Checks `task` before the send and after it.
    asio::awaitable<void> sendMotionDatagram(std::string requestID, Bytes payload,
                                             std::stop_token task = {});
    // Sends the directive to the phone of its running motion stream. The library opens and writes
    // a stream for it (up to 1 s each), so the call runs off the actor.
    asio::awaitable<void> sendMediaDirective(RemoteMediaDeliveryDirective directive);
    // No cancellation checks: a batch that was started is sent (the library may take up to 15 s).
    asio::awaitable<void> sendLosslessTileBatch(std::string requestID, Bytes payload);

    // ---- The host's feature channels: terminals (with their follows), todos, presentations
    // and recordings ---------------------------------------------------------------------------
    //
    // Each receive waits up to 5 s and then throws the coded "receive-idle"; the host's stop
    // ends each at once. A taken request must be completed within 25 s (recording 80 s); an id no
    // longer pending fails with "<feature> request expired". Presentation commands and replies
    // are kept as their JSON.

    asio::awaitable<void> setTerminalsAvailable(bool available);
    asio::awaitable<void> setRecordingsAvailable(bool available);
    asio::awaitable<RemoteTerminalRequest> receiveTerminalRequest();
    asio::awaitable<RemoteTodoRequest> receiveTodoRequest();
    asio::awaitable<RemotePresentationRequest> receivePresentationRequest();
    asio::awaitable<RemoteRecordingRequest> receiveRecordingRequest();
    asio::awaitable<void> completeTerminalRequest(std::string requestID,
                                                  terminal::TerminalReply reply);
    // Throws the todo tooLarge failure, before any call, for a reply over 1,048,576 bytes.
    asio::awaitable<void> completeTodoRequest(std::string requestID, todos::TodoSyncReply reply);
    asio::awaitable<void> completePresentationRequest(std::string requestID, json::RawValue reply);
    asio::awaitable<void> completeRecordingRequest(std::string requestID,
                                                   core::RecordingReply reply);
    // Remote files: the command as the Mac's store reads it; the reply's transfer members become
    // the phone's grant in the library.
    asio::awaitable<RemoteFileRequest> receiveRemoteFileRequest();
    asio::awaitable<void> completeRemoteFileRequest(std::string requestID,
                                                    core::RemoteFileReply reply);

    // Pushes one encoded follow record to the follow `followID` (the id of the "follow" request
    // that announced it), after every record sent before. A failure with the code "ended" means
    // the follow is over.
    asio::awaitable<void> sendTerminalFollowRecord(std::string followID, Bytes payload);
    // Ends the follow from the Mac's side; never fails.
    asio::awaitable<void> finishTerminalFollow(std::string followID);

    // ---- The phone's home tunnel, probe, host attempts and session hand-over ---------------
    //
    // The library owns the one home tunnel and, per host pin, one attempt slot per route, the
    // client session, a standby and a retiring session; the bridge keeps none of it. Secrets
    // (the tunnel configuration, pairing token, nonce and signature) are zeroed in the bridge's
    // copies once the call returns.

    // Starts the tunnel from its WireGuard configuration text, passed unread; the status just
    // after the start.
    asio::awaitable<TunnelTransportStatus> startTunnel(SecureBuffer configuration);
    // Read on the actor; with no tunnel, a status with everything false, zero or absent.
    asio::awaitable<TunnelTransportStatus> tunnelStatus();
    // Ends what reaches a host through the tunnel, then the tunnel; direct sessions stay.
    asio::awaitable<void> stopTunnel();
    asio::awaitable<void> initiateTunnelHandshake();
    // After a network change: a new socket, and no handshake counts until the next one.
    asio::awaitable<void> rebindTunnel();
    // Asks the host, through the tunnel, whether it accepts `pairingToken` (an empty one is
    // sent as empty). Not cancellable: it returns when the library does, within about 15 s.
    asio::awaitable<HostProbeResult> probe(std::string host, std::uint16_t port,
                                           std::string publicKeyPin, std::string pairingToken);

    // Registers an attempt and starts its dial in the background; `localNetwork` shortens a
    // direct dial's handshake limit. The caller ends every attempt it begins, by authenticate or
    // cancel.
    asio::awaitable<HostAttempt> beginHostAttempt(std::string host, std::uint16_t port,
                                                  std::string publicKeyPin,
                                                  ConnectionAttemptRoute route, bool localNetwork);
    // Waits until the dial finished (its error, or the attempt's end reason). A stop of `task`
    // cancels the attempt and throws TransportCancellation; a task already stopped makes no call.
    asio::awaitable<void> awaitDial(HostAttempt attempt, std::stop_token task = {});
    // Signs in over the attempt (an empty `resumptionID` for an ordinary sign-in); the winner
    // becomes the host's client session, an upgrade its standby. Cancellation as for awaitDial.
    asio::awaitable<HostAuthenticationResult> authenticate(
        HostAttempt attempt, std::string pairingToken, std::string clientID, std::string clientName,
        std::string publicKey, std::string nonce, std::string signature, std::string resumptionID,
        std::string clientVersion, std::int64_t clientCompatibility, std::stop_token task = {});
    // Ends the attempt at once; an unknown or finished one is ignored.
    asio::awaitable<void> cancel(HostAttempt attempt);
    // Dials the host directly beside its session over the tunnel; the attempt's route is direct.
    asio::awaitable<HostAttempt> beginHostUpgrade(std::string host, std::uint16_t port,
                                                  std::string publicKeyPin);
    // Makes the standby the host's session and retires the former one.
    asio::awaitable<void> promoteClientSession(std::string hostPin);
    // Closes a waiting standby; never throws.
    asio::awaitable<void> discardStandbySession(std::string hostPin);
    // Returns once the retired session has closed (at once when there is none); never throws.
    asio::awaitable<void> awaitRetiredClientSession(std::string hostPin);

    // ---- The phone's commands to a Mac's feature channels ------------------------------------
    //
    // Each goes only to the Mac whose public-key pin is `expectedHostPin`. A command over its
    // channel's limit is refused before any call: invalidResponse, for todo the tooLarge failure.

    // Cancellable by `task` only for the actions list, directories, read, receipt and history.
    // A reply that did not accept the command throws operationFailed with its error.
    asio::awaitable<terminal::TerminalReply> terminalCommand(terminal::TerminalCommand command,
                                                             std::string expectedHostPin,
                                                             std::stop_token task = {});
    asio::awaitable<todos::TodoSyncReply> todoCommand(todos::TodoSyncCommand command,
                                                      std::string expectedHostPin,
                                                      std::stop_token task = {});
    asio::awaitable<json::RawValue> presentationCommand(json::RawValue command,
                                                        std::string expectedHostPin);
    // A reply that did not accept the command throws operationFailed with its error, or "The Mac
    // could not accept this recording." when it has none.
    asio::awaitable<core::RecordingReply> recordingCommand(core::RecordingCommand command,
                                                           std::string expectedHostPin);
    // The Mac's reply as it is, also when it did not accept the command; a command over
    // 1,048,576 encoded bytes is refused with invalidResponse before any call.
    asio::awaitable<core::RemoteFileReply> remoteFileCommand(core::RemoteFileCommand command,
                                                             std::string expectedHostPin);
    // Moves the body of a granted remote file between `localPath` (as it is, never
    // percent-decoded) and the Mac of `expectedHostPin`; a download continues a partial local
    // file. A stop of `task` ends the transfer with TransportCancellation.
    asio::awaitable<void> transferRemoteFile(core::RemoteFileGrant grant,
                                             std::filesystem::path localPath,
                                             std::string expectedHostPin,
                                             std::stop_token task = {});

    // Runs `body` (given the operation id) on the utility pool under a file-upload operation of
    // `kind` ("authorize", "upload" or "receive") and `pin`: a task already stopped makes no call,
    // a stop while the body runs cancels the library's work, and a task stopped by the end fails
    // with TransportCancellation (but for "receive", whose result stands).
    template <class Body>
    asio::awaitable<std::invoke_result_t<Body&, const char*>> fileUploadOperation(
        std::string kind, std::string pin, Body body, std::stop_token task = {}) {
        using R = std::invoke_result_t<Body&, const char*>;
        checkCancellation(task);
        const std::string operationID = Uuid::random().text();
        decodeOperation(transportExports().beginFileUploadOperation(operationID.c_str(),
                                                                    kind.c_str(), pin.c_str()));
        // Runs at once when the task was stopped after the check above.
        std::stop_callback<std::function<void()>> cancelHandler(
            task, std::function<void()>([operationID] {
                transportExports().cancelFileUploadOperation(operationID.c_str());
            }));
        auto work = [operationID, body = detail::sharedCallable(std::move(body))]() mutable -> R {
            const std::string id = operationID;
            return body(id.c_str());
        };
        const bool recheck = kind != "receive";
        try {
            if constexpr (std::is_void_v<R>) {
                co_await blocking(QualityOfService::utility, std::move(work));
                if (recheck) checkCancellation(task);
            } else {
                R value = co_await blocking(QualityOfService::utility, std::move(work));
                if (recheck) checkCancellation(task);
                co_return value;
            }
        } catch (const TransportCancellation&) {
            throw;
        } catch (...) {
            if (recheck) checkCancellation(task);
            throw;
        }
    }
    // ---- File uploads ------------------------------------------------------------------------
    //
    // None records the Mac's liveness. Authorise, upload and receive each run under an upload
    // operation of their own (fileUploadOperation) and end with TransportCancellation when `task`
    // stops; a receive whose delivery has been taken returns it even then, since it must still be
    // answered.

    // Phone: the Mac of `expectedHostPin` grants the manifest's upload (an empty pin fails with
    // "invalid" at registration).
    asio::awaitable<core::FileUploadGrant> authorizeFileUpload(core::FileUploadManifest manifest,
                                                               std::string expectedHostPin,
                                                               std::stop_token task = {});
    // Phone: sends the prepared gzip body at `body` (passed as it is, never percent-decoded) under
    // the manifest's grant, continuing from what the Mac already holds, and returns the Mac's
    // verdict; a refusal is a result, not a failure.
    asio::awaitable<core::FileUploadResult> uploadFile(std::filesystem::path body,
                                                       core::FileUploadManifest manifest,
                                                       core::FileUploadGrant grant,
                                                       std::string expectedHostPin,
                                                       std::stop_token task = {});
    // Mac: the next upload that has fully arrived, or none after the library's 5 s wait.
    asio::awaitable<std::optional<core::FileUploadDelivery>> receiveFileUpload(
        std::stop_token task = {});
    // Mac: the verdict on delivery `uploadID`, handed to its waiting sender; the same verdict again
    // succeeds. Not cancellable.
    asio::awaitable<void> completeFileUpload(std::string uploadID, core::FileUploadResult result);

    // Opens a follow of a "follow" command (any other action: invalidResponse, nothing sent).
    asio::awaitable<std::unique_ptr<TerminalFollowChannel>> openTerminalFollow(
        terminal::TerminalCommand command, std::string expectedHostPin, std::stop_token task = {});

    // Registers `publicKey` for resumed sign-ins for `allowanceSeconds` (0 withdraws it); the
    // Mac's grant, or none. Not cancellable.
    asio::awaitable<std::optional<ConnectionResumptionGrant>> registerResumption(
        std::string publicKey, std::int64_t allowanceSeconds, std::string hostPin);

    // ---- The microphone a phone lends the Mac ------------------------------------------------

    // Phone: starts a stream of `configuration` for the Mac's source `sourceID`; the stream as
    // the Mac took it (its streamID is the Mac's). Cancellable by `task`.
    asio::awaitable<RemoteAudioStream> startMicrophone(std::string sourceID, std::string hostPin,
                                                       PixelAudioConfiguration configuration,
                                                       std::stop_token task = {});
    asio::awaitable<void> renewMicrophone(std::string requestID, std::string hostPin,
                                          std::stop_token task = {});
    asio::awaitable<void> stopMicrophone(std::string requestID, std::string hostPin);
    // One whole audio datagram (1 to 1000 bytes), on the caller's thread without waiting for the
    // network.
    static void sendMicrophoneDatagram(const std::string& requestID, const std::string& hostPin,
                                       ByteView payload);
    // Mac side: plain calls that return at once.
    static void setMicrophoneAvailable(bool available);
    static void completeMicrophoneStart(const std::string& requestID);
    // Ends the stream `requestID` when `sourceEpoch` is 0 or its streamID.
    static void failMicrophone(const std::string& requestID, std::uint64_t sourceEpoch);
    // The next admitted datagram of the stream, or none. A stop of `task` ends the stream
    // (failMicrophone with `sourceEpoch`), which wakes the wait.
    asio::awaitable<std::optional<Bytes>> receiveMicrophoneDatagram(std::string requestID,
                                                                    std::uint64_t sourceEpoch,
                                                                    std::stop_token task = {});

    // ---- The connecting side: receives, audio, session stop, sources, motion, clipboard,
    // menus, input and diagnostics ---------------------------------------------------------------
    //
    // A Mac is named by its host public-key pin; the library refuses a pin without a running
    // client session with "A Corvane client session is not running". A receive registers on the
    // actor (also for a `task` already stopped) and waits up to 5 s (tiles 15 s) from there on a
    // user-initiated pool thread; a stop of `task` ends the wait early. An idle or stopped wait
    // yields no value; the required forms throw invalidResponse then. One receive per kind and pin
    // at a time: a second one fails with "A client receive of that kind is already in progress".

    asio::awaitable<std::optional<Bytes>> receiveAudioDatagram(std::string hostPin,
                                                               std::stop_token task = {});
    asio::awaitable<std::optional<RemoteServerEvent>> receiveServerEventIfAny(
        std::string hostPin, std::stop_token task = {});
    asio::awaitable<RemoteServerEvent> receiveServerEvent(std::string hostPin,
                                                          std::stop_token task = {});
    // Cancellable by `task`, also once the Mac holds the start (the library then stops the new
    // stream). A stream whose configuration is not valid is invalidResponse.
    asio::awaitable<RemoteAudioStream> startAudio(std::string sourceID, std::string hostPin,
                                                  std::stop_token task = {});
    asio::awaitable<void> renewAudio(std::string requestID, std::string hostPin,
                                     std::stop_token task = {});
    asio::awaitable<void> stopAudio(std::string requestID, std::string hostPin);
    // Ends everything the library holds for the pin; succeeds also when nothing ran.
    asio::awaitable<void> stopClientSession(std::string hostPin);

    asio::awaitable<RemoteSourceCatalog> sourceCatalog(std::string hostPin);
    // Waits `within` (1 to 5000 ms; any other wait is 5 s) for the catalog.
    asio::awaitable<RemoteSourceCatalog> sourceCatalog(std::string hostPin,
                                                       std::chrono::nanoseconds within);
    asio::awaitable<RemoteSourceDescriptor> selectSource(std::string id,
                                                         std::string expectedHostPin);
    asio::awaitable<RemoteSourcePreview> sourcePreview(std::uint32_t maximumDimension,
                                                       std::string expectedHostPin);
    asio::awaitable<RemoteMotionStream> startMotion(RemoteViewport viewport,
                                                    std::uint32_t maximumFramesPerSecond,
                                                    std::string expectedHostPin);
    asio::awaitable<void> stopMotion(std::string requestID, std::string hostPin);
    asio::awaitable<std::optional<Bytes>> receiveMotionDatagram(std::string hostPin,
                                                                std::stop_token task = {});
    // An empty batch counts as none.
    asio::awaitable<std::optional<Bytes>> receiveLosslessTileBatch(std::string hostPin,
                                                                   std::stop_token task = {});
    asio::awaitable<std::optional<RemoteMediaDeliveryDirective>> receiveMediaDirective(
        std::string hostPin, std::stop_token task = {});
    asio::awaitable<void> sendMediaFeedback(RemoteMediaDeliveryFeedback feedback,
                                            std::string hostPin);
    // Mac side, on the caller's thread: the newest feedback a phone reported for the host's
    // motion stream `requestID`, or none.
    static std::optional<RemoteMediaDeliveryFeedback> motionFeedback(const std::string& requestID);

    // The Mac's clipboard text, or none when it had none to give.
    asio::awaitable<std::optional<RemoteClipboardUpdate>> fetchClipboard(
        std::string expectedHostPin);
    // An update that fails isValid is refused with "The clipboard content is invalid or exceeds
    // the transfer limit.", one whose file data alone would encode beyond what the library takes
    // with "The clipboard update is too large"; both before any encoding or call.
    asio::awaitable<void> sendClipboardUpdate(RemoteClipboardUpdate update,
                                              std::string expectedHostPin);
    asio::awaitable<RemoteApplicationMenuSnapshot> fetchApplicationMenu(
        std::string expectedHostPin);
    asio::awaitable<void> invokeApplicationMenu(std::string sessionID, std::string itemID,
                                                std::string expectedHostPin);
    // Events reach the Mac in order only when each send is awaited before the next.
    asio::awaitable<void> sendInputEvent(RemoteInputEvent event, std::string expectedHostPin);
    asio::awaitable<std::optional<RemoteInputAck>> receiveInputAckIfAny(std::string hostPin,
                                                                        std::stop_token task = {});
    asio::awaitable<RemoteInputAck> receiveInputAck(std::string hostPin, std::stop_token task = {});
    // A refused problem report throws the coded "diagnostics-rejected" (isDiagnosticRejection).
    asio::awaitable<void> sendDiagnostics(RemoteClientTelemetry telemetry,
                                          std::string expectedHostPin,
                                          std::optional<RemoteProblemReport> report = std::nullopt);

    // ---- Content deliveries, notifications and links ----------------------------------------
    //
    // Host side: each is one blocking call into the running host ("The Corvane host session is
    // not running" without one), made on a utility pool thread and never cut short by the caller.
    // Commands are ContentCommand JSON, passed unread.

    // Runs one content command for the paired phone `clientID` (the library allows 120 s).
    asio::awaitable<ContentResult> contentCommand(std::string clientID, std::string command);
    // Queues `command` as a message for `clientID`, whatever action it names.
    asio::awaitable<ContentResult> trustedNotification(std::string clientID, std::string command);
    // Installs the push relay configuration (JSON with "sandboxRelayURL", "productionRelayURL",
    // "enabledSandbox" and "enabledProduction").
    asio::awaitable<NotificationsProviderStatus> configureNotificationProvider(
        std::string configuration);
    asio::awaitable<NotificationsProviderStatus> notificationProviderStatus();
    // The level a message of `category` for `clientID` would get now, as the library names it.
    asio::awaitable<std::string> notificationLevel(std::string clientID, std::string category,
                                                   std::string sessionID, std::string projectID);

    // Phone side. The next delivery of the Mac of `expectedHostPin`, downloaded and installed
    // below `root`, or none when nothing is due; a client operation cancellable by `task`. A
    // successful answer records the pin's liveness.
    asio::awaitable<std::optional<ContentDelivery>> receiveContent(std::filesystem::path root,
                                                                   std::string expectedHostPin,
                                                                   std::stop_token task = {});
    // Reports how far the handling of delivery `id` got ("saved", "opening_requested").
    asio::awaitable<void> contentProgress(std::string id, std::string status, std::string hostPin);
    // Hands the Mac the result of delivery `id`.
    asio::awaitable<void> completeContent(std::string id, ContentResult result,
                                          std::string hostPin);
    // Runs `action` ("list", "open", "delete", "history", ...) on the content stored below
    // `root`, without any session.
    asio::awaitable<ContentResult> localContent(std::filesystem::path root, std::string action,
                                                std::string id);
    // One notification exchange with the Mac of its `expectedHostID` (the empty pin without
    // one): cancellable by `task` exactly when it has `waitSeconds`. The encoded exchange, which
    // may hold the relay token and the preview key, is wiped after the call.
    asio::awaitable<NotificationsExchangeResult> notificationExchange(
        core::NotificationsExchange exchange, std::stop_token task = {});
    // Answers or reads one agent interaction on the Mac of `hostPin`; never cancellable. An
    // answer from another Mac, or one without its interaction result, is invalidResponse.
    asio::awaitable<core::InteractionResult> interaction(core::InteractionRequest request,
                                                         std::string hostPin);
    // The next link the Mac of `hostPin` wants opened, or none.
    asio::awaitable<std::optional<RemoteURLOpen>> takeURLOpen(std::string hostPin);

  private:
    explicit TransportController(const asio::any_io_executor& executor) : Actor(executor) {}

    // Runs `call` on the strand and returns its value.
    template <class Call>
    asio::awaitable<std::invoke_result_t<Call&>> onActor(Call call) {
        using R = std::invoke_result_t<Call&>;
        return onStrand(
            detail::callOnStrand<R>(std::function<R()>(detail::sharedCallable(std::move(call)))));
    }

    // ---- The connecting side's receive protocol ------------------------------------------------

    // Registers a receive of `kind` on the actor, then waits for it on a user-initiated pool
    // thread and returns `read` of the decoded envelope. A stop of `task`, also one made before,
    // cancels the library's wait.
    template <class Read>
    asio::awaitable<std::invoke_result_t<Read&, TransportOperationResponse&&>> receiveFromClient(
        std::string hostPin, ClientReceiveKind kind, Read read, std::stop_token task) {
        using R = std::invoke_result_t<Read&, TransportOperationResponse&&>;
        return onStrand(
            receiveFromClientOnStrand<R>(std::move(hostPin), kind,
                                         std::function<R(TransportOperationResponse &&)>(
                                             detail::sharedCallable(std::move(read))),
                                         std::move(task)));
    }
    template <class R>
    asio::awaitable<R> receiveFromClientOnStrand(
        std::string hostPin, ClientReceiveKind kind,
        std::function<R(TransportOperationResponse&&)> read, std::stop_token task) {
        std::shared_ptr<ClientReceive> receive = ClientReceive::begin(std::move(hostPin), kind);
        std::stop_callback<std::function<void()>> cancelOnStop(
            task, std::function<void()>([receive] { receive->cancel(); }));
        auto wait = [receive, read = std::move(read)]() mutable { return read(receive->wait()); };
        co_return co_await blocking(QualityOfService::userInitiated, std::move(wait));
    }

    template <class R>
    asio::awaitable<R> runClientOperationOnStrand(std::string hostPin, bool cancellable,
                                                  std::function<R(const char*)> body,
                                                  std::stop_token task) {
        RetryBackoff backoff;
        for (int retries = 0;; ++retries) {
            try {
                co_return co_await attemptClientOperation<R>(hostPin, cancellable, body, task);
            } catch (const TransportBridgeError& error) {
                if (!error.isHostBusy() || retries == maximumBusyRetries) throw;
            }
            // A named token: GCC 12 destroys a conditional expression's temporary twice when it
            // is an argument inside co_await, releasing the stop state one time too many.
            const std::stop_token pauseEndsWith = cancellable ? task : std::stop_token();
            co_await detail::pauseBeforeRetry(backoff.next(), pauseEndsWith);
        }
    }

    template <class R>
    asio::awaitable<R> attemptClientOperation(const std::string& hostPin, bool cancellable,
                                              const std::function<R(const char*)>& body,
                                              const std::stop_token& task) {
        const std::string operationID = Uuid::random().text();
        if (cancellable) checkCancellation(task);
        decodeOperation(
            transportExports().beginClientOperation(hostPin.c_str(), operationID.c_str()));
        std::optional<std::stop_callback<std::function<void()>>> cancelHandler;
        if (cancellable) {
            cancelHandler.emplace(task, std::function<void()>([operationID] {
                                      transportExports().cancelClientOperation(operationID.c_str());
                                  }));
        }
        auto work = [operationID, body]() mutable -> R {
            const std::string id = operationID;
            return body(id.c_str());
        };
        asio::awaitable<R> running = blocking(QualityOfService::utility, std::move(work));
        if constexpr (std::is_void_v<R>) {
            co_await std::move(running);
            cancelHandler.reset();
        } else {
            R value = co_await std::move(running);
            cancelHandler.reset();
            co_return value;
        }
    }
};

}  // namespace corvane::transport_bridge
