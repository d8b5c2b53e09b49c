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

/* ---- Request channels, host side: terminals and terminal follows, presentations, recordings,
 * todos. Receives block for at most 5 s and then answer errorCode "receive-idle" ("No pending
 * request"), except the todo receive, which waits until a request comes or the host stops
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
/* "todoRequest"; waits without limit. Replies up to 1,048,576 bytes. */
CORVANE_EXPORT char* CorvaneReceiveTodoRequest(void);
CORVANE_EXPORT char* CorvaneCompleteTodoRequest(const char* requestID, const uint8_t* reply,
                                                int32_t replyLength);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_TRANSPORT_CORVANE_TRANSPORT_H */
