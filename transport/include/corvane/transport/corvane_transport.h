/*
 * The exported flat functions of the transport library.
 *
 * Texts come in as NUL-terminated UTF-8 (a null pointer reads as an empty text) and are copied
 * before use. Every function that returns a `char*` returns a newly allocated NUL-terminated
 * result text that the caller owns: read it (`CorvaneResultLength` gives its length) and release it
 * exactly once with `CorvaneFreeResult`. The text is the JSON envelope
 *   {"ok":true, <at most one payload member>}  or  {"ok":false,"error":"...","errorCode":"..."}
 * except the successful result of `CorvaneGenerateHostIdentity`, which is the host identity JSON
 * itself. A null result means only that the copy could not be allocated. No function throws or
 * unwinds into the caller: an internal failure comes back with errorCode "bridge-panic".
 */
#ifndef CORVANE_TRANSPORT_CORVANE_TRANSPORT_H
#define CORVANE_TRANSPORT_CORVANE_TRANSPORT_H

#include <stdint.h>

#if defined(__GNUC__)
#define CORVANE_EXPORT __attribute__((visibility("default")))
#else
#define CORVANE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a result text before its terminating NUL. `result` must not be null. */
CORVANE_EXPORT int32_t CorvaneResultLength(const char* result);

/* Releases a result text (with free). A null pointer is ignored. */
CORVANE_EXPORT void CorvaneFreeResult(char* result);

/* A new host identity: on success the identity JSON itself (a secret: the caller stores it and
 * should overwrite its copy when done); on failure an envelope with "Host identity generation
 * failed". */
CORVANE_EXPORT char* CorvaneGenerateHostIdentity(void);

/* ---- Host control ---------------------------------------------------------------------------
 *
 * The host status below is the envelope member "host": {"running", "port", "publicKeyPin",
 * "invitationToken" (while an invitation is open), "invitationExpiresUnix", "invitationAvailable",
 * "identityRevision", "clients" [{"id", "name", "fingerprint", "addedUnix", "lastSeenUnix",
 * "connected", "selectedSourceTitle"}], "previewRequests", "motionRequests", "audioRequests",
 * "microphoneRequests", "clipboardAvailable", "authenticationClockIssue"}, taken after the call's
 * change. Every host export except CorvaneGenerateHostIdentity and the wait of
 * CorvaneWaitHostStatusChange holds the library's one state lock for its whole call, so starting
 * and stopping the host block the other exports until they finish. Without a running host each
 * of them fails with "The Corvane host session is not running", except CorvaneStopHost.
 *
 * Saving the identity: whenever "identityRevision" rises, export the record
 * (CorvaneExportHostIdentity), store it, then acknowledge that revision
 * (CorvaneAcknowledgeHostIdentity). Phones that sign in wait up to 13 s for that acknowledgement.
 */

/* Starts the host on UDP port `port` (0: the system chooses) on all interfaces, from the identity
 * JSON (`identity`, `identityLength` bytes; the library's copy is zeroed). A non-zero
 * `allowDebugAuthentication` admits the debug sign-in of test builds from loopback. A non-empty
 * `fileUploadDirectory` starts the file upload server there (HTTPS on TCP at the same port number);
 * its start failures ("file upload directory unavailable: …", "file upload listener could not
 * start: …") fail the host start. `hostVersion` (null: empty) is told to
 * phones; phones below `minimumClientCompatibility` (negative: 0) are refused as too old.
 * Success: the host status. Failures: "The request is invalid" (negative length), "The Corvane
 * host session is already running" (the running host is left untouched), "host identity is
 * invalid", "session UDP listener could not start" (also for a port outside 0-65535), "session
 * QUIC listener could not start". */
CORVANE_EXPORT char* CorvaneStartHost(const uint8_t* identity, int32_t identityLength, int32_t port,
                                      int32_t allowDebugAuthentication,
                                      const char* fileUploadDirectory, const char* hostVersion,
                                      int32_t minimumClientCompatibility);

/* Seals the host for an app update: "appUpdateReady" true when no phone is connected and no
 * identity change waits to be saved; a sealed host keeps running but admits no new sign-in, until
 * a stop export closes it. "appUpdateReady" false changes nothing. */
CORVANE_EXPORT char* CorvanePrepareHostAppUpdate(void);

/* Stops the host: connected phones are closed with "server stopped". Succeeds (an empty envelope)
 * also when no host runs. */
CORVANE_EXPORT char* CorvaneStopHost(void);

/* Stops the host and returns its identity record in "identity" (the JSON in standard base64; a
 * secret). Failure "host identity encoding failed" leaves the host closing but in place. */
CORVANE_EXPORT char* CorvaneStopHostPreservingIdentity(void);

/* The host status. */
CORVANE_EXPORT char* CorvaneHostStatus(void);

/* Waits for the host status to change: `timeoutMilliseconds` when it is 1 to 5000, otherwise 5 s.
 * Returns an empty envelope whether a change came or the time ran out; read the status again with
 * CorvaneHostStatus. Any number of changes since the previous wait end the next wait at once. */
CORVANE_EXPORT char* CorvaneWaitHostStatusChange(int32_t timeoutMilliseconds);

/* The identity record in "identity" (the JSON in standard base64; a secret), for the app to store.
 * The host keeps running. Failure: "host identity encoding failed". */
CORVANE_EXPORT char* CorvaneExportHostIdentity(void);

/* Tells the host what became of storing the record exported for `revision`: `succeeded` is 0 when
 * it could not be stored, 2 when it could not be stored for want of room on the disk, any other
 * value when it was stored; covers every lower revision. An empty envelope. */
CORVANE_EXPORT char* CorvaneAcknowledgeHostIdentity(uint64_t revision, int32_t succeeded);

/* Opens a pairing invitation for ten minutes, replacing an open one. Success: the host status
 * with the new "invitationToken" and "invitationExpiresUnix". Failure: "pairing invitation
 * generation failed". */
CORVANE_EXPORT char* CorvaneCreatePairingInvitation(void);

/* Closes the open pairing invitation, if any. Success: the host status. */
CORVANE_EXPORT char* CorvaneCancelPairingInvitation(void);

/* Forgets every used sign-in nonce and replay floor, for a Mac whose clock was set back. Success:
 * the host status. Failure: "the Corvane host session is stopping". */
CORVANE_EXPORT char* CorvaneResetAuthenticationReplayState(void);

/* Unpairs the phone with client id `clientID`; its connections close with "client revoked".
 * Success: the host status without it. Failures: "authorized client identifier is invalid",
 * "authorized client was not found". */
CORVANE_EXPORT char* CorvaneRevokeAuthorizedClient(const char* clientID);

/* ---- Client sessions and the crash breadcrumb ---------------------------------------- */

/* Tears down everything this process keeps for the Mac with that public-key pin. Always returns
 * an envelope with "ok" true, also when there was nothing to stop. */
CORVANE_EXPORT char* CorvaneStopClientSession(const char* pin);

/* Opens (creating with mode 0600) the crash breadcrumb file at `path` for caught failures and
 * installs the fatal-signal handlers; an envelope. */
CORVANE_EXPORT char* CorvaneConfigureCrashBreadcrumb(const char* path);

/* Installs the fatal-signal handlers writing to `path`: 0 on success or when already installed
 * (signal lines keep going to the first file), -1 for a null path or a file that cannot be opened.
 */
CORVANE_EXPORT int corvane_crash_breadcrumb_install(const char* path);

/* Appends one time-stamped line with `text` to the signal breadcrumb file; does nothing before
 * installation or for a null text. */
CORVANE_EXPORT void corvane_crash_breadcrumb_write(const char* text);

/* Home tunnel: at most one userspace WireGuard tunnel per process. */

/* Starts the tunnel from a WireGuard configuration text (`length` bytes; the library copies them,
 * zeroes its copy and leaves the caller's buffer alone). An envelope with "tunnel", the status
 * right after the start, or the refusal ("The home tunnel is already running", "WireGuard
 * configuration rejected", ...). */
CORVANE_EXPORT char* CorvaneStartTunnel(const uint8_t* configuration, int32_t length);

/* Asks the running tunnel for a handshake with its peer now; an envelope without payload. */
CORVANE_EXPORT char* CorvaneInitiateTunnelHandshake(void);

/* Moves the running tunnel to a new UDP socket after a network change; an envelope without
 * payload. Until the next handshake the status reads "handshakeCompleted" false. */
CORVANE_EXPORT char* CorvaneRebindTunnel(void);

/* An envelope with "tunnel": {"running", "handshakeCompleted", "lastHandshakeUnix" (left out when
 * none), "receivedBytes", "transmittedBytes"}; all zero and "running" false when none runs. */
CORVANE_EXPORT char* CorvaneTunnelStatus(void);

/* Stops the tunnel and every session and client operation that reaches a Mac through it; direct
 * sessions stay. Always an envelope with "ok" true. */
CORVANE_EXPORT char* CorvaneStopTunnel(void);

/* Client operations. */

/* Registers `operationID` (exactly 36 bytes) for a cancellable request on the current client
 * session of the Mac with pin `hostPin`. Refusals: errorCode "invalid" (not 36 bytes), "busy"
 * (already registered), or "A Corvane client session is not running" without a code. */
CORVANE_EXPORT char* CorvaneBeginClientOperation(const char* hostPin, const char* operationID);

/* Cancels a registered operation; the request that uses it then fails with errorCode "canceled".
 * Unknown identifiers are ignored. */
CORVANE_EXPORT void CorvaneCancelClientOperation(const char* operationID);

/* ---- Request channels, host side: terminals and terminal follows, presentations, recordings,
 * todos. Receives block for at most 5 s and then answer errorCode "receive-idle" ("No pending
 * request"); the todo receive waits until a request comes. The host's stop ends each at once
 * ("context canceled"). Completes take the request id and the reply (1 byte up to the channel's
 * limit, one JSON value); an id no longer pending answers "<feature> request expired". Without a
 * running host: "The Corvane host session is not running" (completes check the reply first). */

/* Turns "Terminals and Files" on (non-zero) or off; off when the host starts. Presentations share
 * the switch. */
CORVANE_EXPORT char* CorvaneSetTerminalsAvailable(int available);
/* The next terminal request as "terminalRequest": {"requestID", "controllerID", "command"}. A
 * "follow" command's requestID is the follow id for the follow exports below. */
CORVANE_EXPORT char* CorvaneReceiveTerminalRequest(void);
/* Reply up to 4,194,304 bytes: "Terminal reply is too large", "Terminal reply is invalid". */
CORVANE_EXPORT char* CorvaneCompleteTerminalRequest(const char* id, const uint8_t* reply,
                                                    int32_t replyLength);
/* Hands one record (1 to 1,048,576 bytes, else "Terminal record is too large") to the follow `id`,
 * waiting up to 30 s for the stream to take it; a failed send answers errorCode "ended" with
 * "terminal follow ended" or "terminal follow stalled". */
CORVANE_EXPORT char* CorvaneSendTerminalFollowRecord(const char* id, const uint8_t* payload,
                                                     int32_t payloadLength);
/* Ends the follow `id`; an unknown id is not an error. */
CORVANE_EXPORT char* CorvaneFinishTerminalFollow(const char* id);

/* "presentationRequest"; replies up to 1,048,576 bytes. */
CORVANE_EXPORT char* CorvaneReceivePresentationRequest(void);
CORVANE_EXPORT char* CorvaneCompletePresentationRequest(const char* requestID, const uint8_t* reply,
                                                        int32_t replyLength);
/* Recordings are refused (silently, to the phone) until turned on with a non-zero value. */
CORVANE_EXPORT char* CorvaneSetRecordingsAvailable(int32_t available);
/* "recordingRequest"; the reply is a RecordingReply object of up to 65,536 bytes. */
CORVANE_EXPORT char* CorvaneReceiveRecordingRequest(void);
CORVANE_EXPORT char* CorvaneCompleteRecordingRequest(const char* requestID, const uint8_t* reply,
                                                     int32_t replyLength);
/* "todoRequest"; "receive-idle" after 5 s without one. Replies up to 1,048,576 bytes. */
CORVANE_EXPORT char* CorvaneReceiveTodoRequest(void);
CORVANE_EXPORT char* CorvaneCompleteTodoRequest(const char* requestID, const uint8_t* reply,
                                                int32_t replyLength);
/* "remoteFileRequest"; "receive-idle" after 5 s without one. Replies up to 1,048,576 bytes of
 * one JSON value, whose transfer members the host turns into a grant. */
CORVANE_EXPORT char* CorvaneReceiveRemoteFileRequest(void);
CORVANE_EXPORT char* CorvaneCompleteRemoteFileRequest(const char* requestID, const uint8_t* reply,
                                                      int32_t replyLength);

/* ---- Host media: the host app feeds the running host what only it can produce. Byte lengths
 * below 0 answer "The request is invalid"; without a running host every export answers "The
 * Corvane host session is not running"; the session's own sentences come through unchanged
 * ("motion datagram is invalid", "source preview request is no longer pending", ...). Request ids
 * are those the host status lists. */

/* A SourceCatalog object; only "availability" and "sources" take effect. Broken JSON answers "The
 * source catalog is invalid". Returns once every connected phone was told (up to 2 s each). */
CORVANE_EXPORT char* CorvaneSetSourceCatalog(const uint8_t* catalog, int32_t length);
/* Answers a pending preview with an "image/heic" image of that size. */
CORVANE_EXPORT char* CorvaneCompleteSourcePreview(const char* requestID, const uint8_t* payload,
                                                  int32_t length, uint32_t pixelWidth,
                                                  uint32_t pixelHeight);
CORVANE_EXPORT char* CorvaneFailSourcePreview(const char* requestID);
/* Answers a pending motion start with its stream configuration ("CVC1", 4 to 65,536 bytes). */
CORVANE_EXPORT char* CorvaneCompleteMotionStart(const char* requestID, const uint8_t* configuration,
                                                int32_t length);
CORVANE_EXPORT char* CorvaneFailMotionStart(const char* requestID);
/* Ends an active motion under its source epoch; the phone is told "motion-ended". */
CORVANE_EXPORT char* CorvaneFailMotion(const char* requestID, uint64_t sourceEpoch);
/* One "CVM1" datagram of 52 bytes up to the motion's maximum. */
CORVANE_EXPORT char* CorvaneSendMotionDatagram(const char* requestID, const uint8_t* payload,
                                               int32_t length);
/* A MediaDeliveryDirective object whose "requestID" is `requestID`; broken JSON answers "The
 * media directive is invalid". */
CORVANE_EXPORT char* CorvaneSendMediaDirective(const char* requestID, const uint8_t* directive,
                                               int32_t length);
/* One whole "CVT1" batch (52 bytes to 8 MiB) that advances or repeats the motion's newest. */
CORVANE_EXPORT char* CorvaneSendLosslessTileBatch(const char* requestID, const uint8_t* payload,
                                                  int32_t length);
/* ok with "mediaFeedback" when the active motion has feedback, ok without it otherwise. */
CORVANE_EXPORT char* CorvaneMotionFeedback(const char* requestID);

/* Host attempts
 *
 * Reaching a Mac as a client, per route (0 = direct, 1 = home tunnel): begin an attempt, optionally
 * wait for its dial, then authenticate it with the request the app has signed; cancel at any time.
 * Each Mac has one attempt slot per route; the first attempt that authenticates becomes the Mac's
 * client session and the other route's attempt ends with errorCode "superseded". Failures of the
 * await and authenticate calls may carry errorCode "superseded", "resumption-unavailable",
 * "clock-skew", "client-too-old", "connection-timeout" or a sign-in refusal code. */

/* Starts an attempt; ok result "attempt": its token. `route` must be 0 or 1 and `port` 1 to 65535
 * ("The connection attempt is invalid"); `localNetwork` nonzero shortens the handshake limit. */
CORVANE_EXPORT char* CorvaneBeginHostAttempt(const char* host, int32_t port,
                                             const char* publicKeyPin, int32_t route,
                                             int32_t localNetwork);

/* Waits until the attempt's dial has finished; ok without payload. */
CORVANE_EXPORT char* CorvaneAwaitHostAttemptDial(uint64_t attempt);

/* Authenticates the attempt (waiting for its dial first); ok result "authentication". A null
 * `clientVersion` reads as empty. */
CORVANE_EXPORT char* CorvaneAuthenticateHostAttempt(uint64_t attempt, const char* pairingToken,
                                                    const char* clientID, const char* clientName,
                                                    const char* publicKey, const char* nonce,
                                                    const char* signature, int32_t debugBypass,
                                                    const char* clientVersion,
                                                    int32_t clientCompatibility);

/* As CorvaneAuthenticateHostAttempt, resuming the session named by `resumptionID`. */
CORVANE_EXPORT char* CorvaneAuthenticateHostAttemptWithResumption(
    uint64_t attempt, const char* pairingToken, const char* clientID, const char* clientName,
    const char* publicKey, const char* nonce, const char* signature, const char* resumptionID,
    int32_t debugBypass, const char* clientVersion, int32_t clientCompatibility);

/* Cancels the attempt and forgets its token; an unknown token is ignored. */
CORVANE_EXPORT void CorvaneCancelHostAttempt(uint64_t attempt);

/* Asks a Mac through the home tunnel whether it accepts a pairing code, without signing in; ok
 * result "probe" {"authenticated", "roundTripMS", "serverUnix"}. */
CORVANE_EXPORT char* CorvaneProbeHost(const char* host, int32_t port, const char* publicKeyPin,
                                      const char* pairingToken);

/* Route upgrade of a Mac reached through the home tunnel. Begin dials the Mac directly beside the
 * tunnel session (ok result "attempt"; authenticate it with the attempt exports above, after which
 * its session waits as the standby); "A Corvane client session is not running", "The session
 * already reaches the computer directly", "An upgrade of this session is already running". Promote
 * makes the standby the Mac's session, selecting the watched source on it first ("No upgraded
 * connection to the computer is waiting"); pending receives return ok without payload and new ones
 * begin on the new session. The old session is retired: its client operations are cancelled 20 s
 * later and it closes once no call uses it, at the latest after 32 minutes. Discard closes a
 * waiting standby; await returns once the retired session is closed (at once when none). */
CORVANE_EXPORT char* CorvaneBeginHostUpgrade(const char* host, int32_t port,
                                             const char* publicKeyPin);
CORVANE_EXPORT char* CorvanePromoteClientSession(const char* hostPin);
CORVANE_EXPORT void CorvaneDiscardStandbySession(const char* hostPin);
CORVANE_EXPORT char* CorvaneAwaitRetiredClientSession(const char* hostPin);

/* ---- Request channels, phone side. Exports that take an `operationID` (registered first with
 * CorvaneBeginClientOperation) run on that operation's session and finish it when they return,
 * every refusal included; a follow keeps its operation from a successful begin until
 * CorvaneEndTerminalFollow. After the app cancels the operation a failed call answers errorCode
 * "canceled" ("The operation was cancelled"); other failures carry the channel's sentence. A Mac
 * too busy to read the command (every request of the channel in flight) answers errorCode
 * "host-busy" ("The computer is busy with other requests. Try again in a moment."), on every
 * channel and on a follow's first receive: the command was not read, so it may be sent again. */

/* Sends one terminal command (1 to 4,194,304 bytes of JSON: "Terminal command is too large",
 * "Terminal command is invalid"; an unknown operation: "The client operation is not registered")
 * to the Mac with pin `expectedHostPin`, within 120 s; ok result "terminalReply", the Mac's raw
 * JSON. */
CORVANE_EXPORT char* CorvaneTerminalCommand(const char* operationID, const uint8_t* command,
                                            int32_t commandLength, const char* expectedHostPin);
/* Opens a terminal follow for a "follow" command; ok without payload. An unknown operation
 * answers errorCode "canceled". */
CORVANE_EXPORT char* CorvaneBeginTerminalFollow(const char* operationID, const uint8_t* command,
                                                int32_t commandLength, const char* expectedHostPin);
/* The follow's next record as "terminalRecord" (base64), waiting up to 45 s ("terminal follow
 * interrupted"); errorCode "ended" ("The computer ended the terminal follow") at its clean end. */
CORVANE_EXPORT char* CorvaneReceiveTerminalFollowRecord(const char* operationID);
/* Closes the follow and finishes its operation; an unknown operation does nothing. */
CORVANE_EXPORT void CorvaneEndTerminalFollow(const char* operationID);

/* File uploads. An operation id (36 bytes) is registered with its kind and pin, then serves one
 * call: "authorize" (CorvaneAuthorizeFileUpload) and "upload" (CorvaneUploadFile) with the pin of
 * a running client session, "receive" (CorvaneReceiveFileUpload) with an empty pin. Its limit is
 * 35 s (1,860 s for "upload"); unused, it goes 5 s after that. Refusals: errorCode "invalid"
 * ("Invalid upload operation", "Invalid upload operation session"), "busy" ("Upload operation is
 * already registered"), and "A Corvane client session is not running". */
CORVANE_EXPORT char* CorvaneBeginFileUploadOperation(const char* operationID, const char* kind,
                                                     const char* pin);
/* Stops the operation's call, from any thread; an unknown id is ignored. Stopping a client session
 * stops the operations of its pin. */
CORVANE_EXPORT void CorvaneCancelFileUploadOperation(const char* operationID);
/* Asks the Mac of `expectedHostPin` for a grant for the upload that the manifest (1 to 131,072
 * bytes of FileUploadManifest JSON) describes; ok "fileUploadGrant". Failures carry the upload
 * error's code ("invalid", "host-changed", "unavailable", "quota", …) and sentence; an unclaimable
 * operation "upload operation was not registered" ("invalid") or "upload operation is already
 * running" ("busy"). */
CORVANE_EXPORT char* CorvaneAuthorizeFileUpload(const uint8_t* manifest, int32_t manifestLength,
                                                const char* expectedHostPin,
                                                const char* operationID);
/* Sends the prepared gzip body at `bodyPath` for the granted upload (manifest and grant JSON, 1 to
 * 131,072 bytes each) to the Mac of `expectedHostPin`; ok "fileUploadResult". Failures carry the
 * upload error's code and sentence. */
CORVANE_EXPORT char* CorvaneUploadFile(const uint8_t* manifest, int32_t manifestLength,
                                       const uint8_t* grant, int32_t grantLength,
                                       const char* bodyPath, const char* expectedHostPin,
                                       const char* operationID);
/* The next verified upload on the running host, waiting up to 5 s: ok "fileUploadDelivery", or ok
 * without a member when nothing arrived in time. The files it names belong to the host until
 * CorvaneCompleteFileUpload deletes them. */
CORVANE_EXPORT char* CorvaneReceiveFileUpload(const char* operationID);
/* The host application's verdict on a delivered upload (FileUploadResult JSON, 1 to 65,536
 * bytes; "Invalid upload result"), always retryable when refused. Failures: "upload no longer
 * waiting" ("expired"), "upload has a different result" ("conflict"). */
CORVANE_EXPORT char* CorvaneCompleteFileUpload(const char* uploadID, const uint8_t* result,
                                               int32_t resultLength);
/* Moves the document body of a remote file grant (RemoteFileGrant JSON, 1 to 131,072 bytes;
 * "Invalid document grant") between `localPath` and the Mac of `expectedHostPin` ("Connect to the
 * computer before transferring files"), on an "upload" operation; ok without a member. Failures
 * carry the transfer's sentence without a code. */
CORVANE_EXPORT char* CorvaneTransferRemoteFile(const uint8_t* grant, int32_t grantLength,
                                               const char* localPath, const char* expectedHostPin,
                                               const char* operationID);

/* Commands on the borrowed client session of `expectedHostPin` ("A Corvane client session is not
 * running"): presentations (1 to 1,048,576 bytes, 30 s, ok "presentationReply") and recordings
 * (1 to 393,216 bytes, 90 s, ok "recordingReply"). */
CORVANE_EXPORT char* CorvanePresentationCommand(const uint8_t* command, int32_t commandLength,
                                                const char* expectedHostPin);
CORVANE_EXPORT char* CorvaneRecordingCommand(const uint8_t* command, int32_t commandLength,
                                             const char* expectedHostPin);
/* A remote file command (1 to 1,048,576 bytes) within 30 s; ok "remoteFileReply". */
CORVANE_EXPORT char* CorvaneRemoteFileCommand(const uint8_t* command, int32_t commandLength,
                                              const char* expectedHostPin);
/* A todo command (1 to 1,048,576 bytes) within 30 s of the operation; ok "todoReply". */
CORVANE_EXPORT char* CorvaneTodoCommand(const char* operationID, const uint8_t* command,
                                        int32_t commandLength, const char* expectedHostPin);
/* Registers `publicKey` as the resumption key for `allowanceSeconds` (0 withdraws it), within
 * 5 s of the operation; ok "resumptionGrant", absent when the Mac granted none. */
CORVANE_EXPORT char* CorvaneRegisterResumption(const char* operationID, const char* publicKey,
                                               int32_t allowanceSeconds);

/* ---- Client media: requests on the borrowed current session of the pin ("A Corvane client
 * session is not running" without one); the session's sentences come through unchanged. */

/* ok "sourceCatalog", within 5 s (or `milliseconds` when 1 to 5000). */
CORVANE_EXPORT char* CorvaneSourceCatalog(const char* hostPin);
CORVANE_EXPORT char* CorvaneSourceCatalogWithin(const char* hostPin, int32_t milliseconds);
/* ok "selectedSource", within 5 s; another Mac's pin: "The input computer changed. Try again." */
CORVANE_EXPORT char* CorvaneSelectSource(const char* id, const char* expectedHostPin);
/* ok "sourcePreview", within 12 s; another Mac's pin: "The viewing computer changed. Try again." */
CORVANE_EXPORT char* CorvaneSourcePreview(int32_t maximumDimension, const char* expectedHostPin);
/* ok "motionStream", within 12 s, with the viewing computer check of the preview. */
CORVANE_EXPORT char* CorvaneStartMotion(int32_t drawableWidth, int32_t drawableHeight,
                                        uint64_t generation, int32_t maximumFramesPerSecond,
                                        const char* expectedHostPin, double normalizedX,
                                        double normalizedY, double normalizedWidth,
                                        double normalizedHeight);
CORVANE_EXPORT char* CorvaneStopMotion(const char* hostPin, const char* requestID);
/* A MediaDeliveryFeedback object; broken JSON: "The media feedback is invalid". */
CORVANE_EXPORT char* CorvaneSendMediaFeedback(const char* hostPin, const uint8_t* feedback,
                                              int32_t length);
/* {"expectedHostPin", "telemetry", "report"?}; a refused report answers errorCode
 * "diagnostics-rejected". */
CORVANE_EXPORT char* CorvaneSendDiagnostics(const uint8_t* request, int32_t length);

/* ---- Audio of the selected source. Phone: start (12 s) and renew (5 s) on a client operation,
 * stop through the pin's session, receive on a registered "audio-datagram" receive ("The audio
 * receive is not registered"). Mac: complete with an AudioConfiguration of 1 to 1,024 bytes of
 * JSON ("Invalid audio configuration"), fail by stream id (0: any), send "CVA1" datagrams of 1 to
 * 1,000 bytes ("Invalid audio datagram"). */
CORVANE_EXPORT char* CorvaneStartAudio(const char* operationID, const char* sourceID);
CORVANE_EXPORT char* CorvaneRenewAudio(const char* operationID, const char* requestID);
CORVANE_EXPORT char* CorvaneStopAudio(const char* hostPin, const char* requestID);
/* ok "audioDatagram" (bytes), or ok without it when the receive ended idle or cancelled. */
CORVANE_EXPORT char* CorvaneReceiveAudioDatagram(const char* hostPin, const char* receiveID);
CORVANE_EXPORT char* CorvaneCompleteAudioStart(const char* requestID, const uint8_t* configuration,
                                               int32_t length);
CORVANE_EXPORT char* CorvaneFailAudio(const char* requestID, uint64_t sourceEpoch);
CORVANE_EXPORT char* CorvaneSendAudioDatagram(const char* requestID, const uint8_t* payload,
                                              int32_t length);

/* ---- Microphone lent to the Mac. Phone: start (12 s) on a client operation with an
 * AudioConfiguration of 1 to 1,024 bytes of JSON ("Invalid microphone configuration", which also
 * finishes the operation), renew (5 s) on a client operation, stop through the pin's session,
 * send "CVA1" packets of 1 to 1,000 bytes ("Invalid microphone packet") carrying the stream id the
 * start returned. Mac: the switch is off when the host starts; complete or fail a start (stream
 * id 0: any); receive the next admitted packet as "audioDatagram", waiting until one comes or the
 * session ends ("microphone request ended"). */
CORVANE_EXPORT char* CorvaneStartMicrophone(const char* operationID, const char* sourceID,
                                            const uint8_t* configuration, int32_t length);
CORVANE_EXPORT char* CorvaneRenewMicrophone(const char* operationID, const char* requestID);
CORVANE_EXPORT char* CorvaneStopMicrophone(const char* hostPin, const char* requestID);
CORVANE_EXPORT char* CorvaneSendMicrophoneDatagram(const char* hostPin, const char* requestID,
                                                   const uint8_t* payload, int32_t length);
CORVANE_EXPORT char* CorvaneSetMicrophoneAvailable(int32_t available);
CORVANE_EXPORT char* CorvaneCompleteMicrophoneStart(const char* requestID);
CORVANE_EXPORT char* CorvaneFailMicrophone(const char* requestID, uint64_t sourceEpoch);
CORVANE_EXPORT char* CorvaneReceiveMicrophoneDatagram(const char* requestID);

/* ---- Remote input. Phone: one InputEvent object (a negative length: "The request is invalid";
 * broken JSON: "The input event is invalid") to the Mac with pin `expectedHostPin` ("The input
 * computer changed. Try again." for another), written within 2 s; its acknowledgement arrives
 * through an "input-ack" receive. Mac: input is off when the host starts; the next event (or a
 * controller's release-all, with an empty "requestID") within 5 s as "inputEvent", errorCode
 * "receive-idle" ("No pending request") when none comes; each event with a "requestID" is
 * completed once within 2 s of its acceptance ("input acknowledgement is invalid", "input request
 * was not found"). */
CORVANE_EXPORT char* CorvaneSendInputEvent(const uint8_t* event, int32_t length,
                                           const char* expectedHostPin);
CORVANE_EXPORT char* CorvaneSetInputAvailable(int32_t available);
CORVANE_EXPORT char* CorvaneReceiveInputEvent(void);
/* `x` and `y` (each 0 to 1) count only when `hasPointerPosition` is non-zero, and then only with
 * `posted`. */
CORVANE_EXPORT char* CorvaneCompleteInputEvent(const char* requestID, int32_t posted,
                                               const char* errorCode, int32_t hasPointerPosition,
                                               double x, double y);

/* ---- Clipboard. Mac: sharing is off when the host starts; the next request within 5 s as
 * "clipboardRequest" ("receive-idle" when none); each answered once, `update` a ClipboardUpdate
 * object or none for a length of 0 or less ("The clipboard result is invalid"), `errorCode`
 * empty (or null) or "too-large". Phone: the Mac with pin `expectedHostPin` ("The clipboard
 * computer changed. Try again." for another): its text as "clipboardUpdate" (absent when empty)
 * within 30 s, errorCode "clipboard-too-large" for a text over what a transfer carries; the
 * phone's clipboard, 1 to 29,360,128 bytes of ClipboardUpdate JSON ("The clipboard update is too
 * large", "The clipboard update is invalid"), within 120 s. */
CORVANE_EXPORT char* CorvaneSetClipboardAvailable(int32_t available);
CORVANE_EXPORT char* CorvaneReceiveClipboardRequest(void);
CORVANE_EXPORT char* CorvaneCompleteClipboardRequest(const char* requestID, int32_t accepted,
                                                     const uint8_t* update, int32_t updateLength,
                                                     const char* errorCode);
CORVANE_EXPORT char* CorvaneFetchClipboard(const char* expectedHostPin);
CORVANE_EXPORT char* CorvaneSendClipboardUpdate(const uint8_t* update, int32_t length,
                                                const char* expectedHostPin);

/* ---- Application menus of the watched source's application. Mac: the next request within 5 s
 * as "applicationMenuRequest" ("receive-idle" when none); each answered once, `snapshot` an
 * ApplicationMenuSnapshot object or none for a length of 0 or less ("The application menu result
 * is invalid"). Phone: the computer with pin `expectedHostPin` ("The menu computer changed. Open
 * its menu again." for another): its menus as "applicationMenu" within 12 s; one command of that
 * menu session run within 7 s. */
CORVANE_EXPORT char* CorvaneReceiveApplicationMenuRequest(void);
CORVANE_EXPORT char* CorvaneCompleteApplicationMenuRequest(const char* requestID, int32_t accepted,
                                                           const char* errorCode,
                                                           const uint8_t* snapshot,
                                                           int32_t snapshotLength);
CORVANE_EXPORT char* CorvaneFetchApplicationMenu(const char* expectedHostPin);
CORVANE_EXPORT char* CorvaneInvokeApplicationMenu(const char* sessionID, const char* itemID,
                                                  const char* expectedHostPin);

/* ---- Client receives: begin one receive of a kind ("motion-datagram", "media-directive",
 * "server-event", "lossless-tile", "input-ack", "audio-datagram"), then call its receive once
 * with the same id. The limit (5 s, 15 s for tiles) runs from the begin; an idle or cancelled
 * receive answers ok without payload. */
CORVANE_EXPORT char* CorvaneBeginClientReceive(const char* hostPin, const char* receiveID,
                                               const char* kind);
CORVANE_EXPORT void CorvaneCancelClientReceive(const char* hostPin, const char* receiveID,
                                               const char* kind);
/* ok "motionDatagram" (bytes). */
CORVANE_EXPORT char* CorvaneReceiveMotionDatagram(const char* hostPin, const char* receiveID);
/* ok "mediaDirective". */
CORVANE_EXPORT char* CorvaneReceiveMediaDirective(const char* hostPin, const char* receiveID);
/* ok "serverEvent". */
CORVANE_EXPORT char* CorvaneReceiveServerEvent(const char* hostPin, const char* receiveID);
/* ok "losslessTiles" (bytes, magic included). */
CORVANE_EXPORT char* CorvaneReceiveLosslessTileBatch(const char* hostPin, const char* receiveID);
/* ok "inputAck". */
CORVANE_EXPORT char* CorvaneReceiveInputAck(const char* hostPin, const char* receiveID);

/* ---- Host content and notifications: each needs the running host (otherwise "The Corvane host
 * session is not running") and may be called from any thread; the content command blocks.
 *
 * Runs one content command (`command`, ContentCommand JSON) for the paired phone `clientID`,
 * within 120 s that the caller cannot shorten: ok "contentResult". A command whose interaction
 * document is invalid succeeds with only "contentResult"."interaction"."error". Failures: "Invalid
 * content command", "Content command is too large" and the command's own sentence. */
CORVANE_EXPORT char* CorvaneContentCommand(const char* clientID, const char* command);
/* Queues `command` (ContentCommand JSON) as a message for `clientID`, whatever its "action":
 * ok "contentResult". Failures: "Invalid notification" and the queue's sentence. */
CORVANE_EXPORT char* CorvaneTrustedNotification(const char* clientID, const char* command);
/* Installs the push relay configuration (NotificationProviderConfig JSON; the library's copy is
 * zeroed): ok "notificationResult". Without a host, two empty addresses succeed with an empty
 * result. Failures: "Invalid notification provider configuration" and the relay's sentences. */
CORVANE_EXPORT char* CorvaneConfigureNotificationProvider(const char* configuration);
/* ok "notificationResult": the push status of every phone and the host id. */
CORVANE_EXPORT char* CorvaneNotificationProviderStatus(void);
/* ok "notificationLevel": the level a message of that category would get now. */
CORVANE_EXPORT char* CorvaneNotificationLevel(const char* clientID, const char* category,
                                              const char* sessionID, const char* projectID);

/* Content, notifications and links on the phone.
 * CorvaneLocalContent runs the app's own action on the content folder `root` without any session:
 * "list", "send", "show", "open", "delete", "purge" or "history" (ContentCommand JSON; "Invalid
 * content command"); ok "contentResult". */
CORVANE_EXPORT char* CorvaneLocalContent(const char* root, const char* command);
/* The next content delivery for the folder `root`, within 90 s of the client operation, whose Mac
 * must be `expectedHostPin` ("The content connection belongs to another computer"); ok
 * "contentDelivery", or ok without a member when nothing is due. The operation is finished on
 * every way out. */
CORVANE_EXPORT char* CorvaneReceiveContent(const char* operationID, const char* root,
                                           const char* expectedHostPin);
/* Reports a delivery's outcome (ContentResult JSON; "Invalid content result") on the session of
 * `hostPin` within 5 s; ok without a member. */
CORVANE_EXPORT char* CorvaneCompleteContent(const char* hostPin, const char* requestID,
                                            const char* result);
/* Reports "saved" or "opening_requested" for a pending delivery within 5 s. */
CORVANE_EXPORT char* CorvaneContentProgress(const char* hostPin, const char* requestID,
                                            const char* status);
/* The next link the Mac asks this phone to open, within 3 s: ok "urlOpen", or ok without a member
 * when none is pending; every failure is "URL request failed". */
CORVANE_EXPORT char* CorvaneTakeURLOpen(const char* hostPin);
/* One notification exchange (NotificationExchange JSON; "Invalid notification exchange") within
 * the client operation: 15 s when it waits ("waitSeconds" above 0), else 5 s; ok
 * "notificationResult". */
CORVANE_EXPORT char* CorvaneNotificationExchange(const char* operationID, const char* exchange);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_TRANSPORT_CORVANE_TRANSPORT_H */
