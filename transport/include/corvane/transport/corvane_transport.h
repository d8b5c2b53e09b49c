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

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_TRANSPORT_CORVANE_TRANSPORT_H */
