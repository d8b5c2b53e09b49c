// The host's exports of the request channels: the feature switches, the blocking receives and the
// completions by request id, and the terminal follow records.
#include <chrono>
#include <memory>
#include <string>

#include "channel_relay.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "export_inputs.hpp"

using namespace corvane;
using namespace corvane::transport;

namespace {

// Runs `body` with the running host; the host sentence when none runs.
template <class Body>
char* withHost(Body&& body) {
    // This local shared_ptr keeps the Server alive for the whole body, so a receive that blocks
    // for a long time still has a valid host and queue under it, even if the process lets go of
    // its own reference meanwhile.
    std::shared_ptr<Server> host;
    try {
        // Only the lookup sits inside the try. An Error thrown by the body is not answered here;
        // it passes on to the caller's frame.
        host = currentHost();
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
    return body(*host);
}

// Places the encoded request in its envelope member, then wipes every copy but the result.
template <class Request>
char* requestResult(JsonRecord OperationResponse::*member, Request& request) {
    OperationResponse response;
    // Encoding must come before the wipe, because wipeCommand clears the very object the text is
    // made from. The request arrives by reference, so the wipe reaches the value the receive got
    // from the queue, not a copy.
    response.*member = json::RawValue{json::encode(request)};
    transport::detail::wipeCommand(request.command);
    return responseOKWiped(response);
}

// Takes the next request of `queue` within the receive wait (its limits), timed on the host's
// clock; "receive-idle" when none comes. Without a wait it waits until a request comes. Either
// wait ends with "context canceled" when the host stops, which no request can follow.
template <class Queue>
char* receiveRequest(Server& host, Queue& queue, JsonRecord OperationResponse::*member) {
    const std::optional<std::chrono::seconds> wait = queue.limits().receiveWait;
    // Both forms derive from the host's context, so a stopping host wakes the receive either way;
    // the wait only adds a second reason to end.
    ContextAndCancel limit = wait ? withTimeout(host.context(), *wait) : withCancel(host.context());
    auto received = queue.receive(limit.context);
    if (!received.ok()) {
        // The context, not the queue, tells why nothing came: expired means the wait ran out,
        // anything else is reported as canceled.
        const ContextError endedBy = limit.context.err();
        const char* sentence =
            endedBy == ContextError::expired ? "context deadline exceeded" : "context canceled";
        // A receive with a wait passes on the cause along with the sentence, so the two endings
        // can be told apart. One without a wait has no time limit of its own and gives the
        // sentence alone.
        return wait ? receiveErrorResponse(endedBy, sentence) : responseError(sentence);
    }
    return requestResult(member, *received.value);
}

// The reply text of a complete call: its length checked first, then decoded; the copy is wiped
// by its owner's destructor.
template <class Reply>
std::optional<Reply> decodeReply(const std::uint8_t* bytes, std::int32_t length,
                                 const RequestQueueLimits& limits, std::string& refusal) {
    // The sign is tested before the cast: a length of -1 would otherwise turn into a huge size_t.
    // The limit is inclusive, so a reply of exactly completeReplyBytes passes; null, zero and
    // negative lengths get the same refusal as one that is too long.
    if (bytes == nullptr || length < 1 ||
        static_cast<std::size_t>(length) > limits.completeReplyBytes) {
        refusal = limits.replyTooLarge;
        return std::nullopt;
    }
    SecureBuffer copy(ByteView(bytes, static_cast<std::size_t>(length)));
    try {
        // A raw reply is parsed only to prove that it is valid JSON; the parsed document is
        // dropped and the text is kept byte for byte. Other reply types are decoded into their
        // members.
        if constexpr (std::is_same_v<Reply, json::RawValue>) {
            (void)json::Document::parse(asText(copy.view()));
            return json::RawValue{std::string(asText(copy.view()))};
        } else {
            return json::decode<Reply>(asText(copy.view()));
        }
    } catch (const json::DecodeError&) {
        refusal = limits.replyInvalid;
        return std::nullopt;
    }
}

// Decodes before looking for the host, so a refused reply never reaches the queue and does not use
// up its request id. That is why the limits come in separately, while the queue comes as a
// function: it can only be found once withHost has a host.
template <class Queue, class Reply = typename Queue::ReplyType>
char* completeRequest(Queue& (*queueOf)(HostChannels&), const RequestQueueLimits& limits,
                      const char* requestID, const std::uint8_t* bytes, std::int32_t length) {
    std::string refusal;
    std::optional<Reply> reply = decodeReply<Reply>(bytes, length, limits, refusal);
    if (!reply) return responseError(refusal);
    // Covers the paths on which the reply is not consumed, such as no running host. Moving out of
    // *reply leaves the optional engaged, so the destructor still runs wipeReply on whatever
    // remains.
    struct WipeReply {
        std::optional<Reply>& reply;
        ~WipeReply() {
            if (reply) transport::detail::wipeReply(*reply);
        }
    } wipeOnExit{reply};
    return withHost([&](Server& host) {
        // For a request handed over straight from the connection's loop, complete runs its answer
        // on this thread: a raw reply of up to 256 * 1024 = 262144 bytes is written to the stream
        // before this returns, a larger one is left to a server task.
        if (std::optional<Error> expired =
                queueOf(host.channels()).complete(copyText(requestID), std::move(*reply)))
            return responseError(expired->what());
        return responseOK();
    });
}

// These accessors are plain functions so that their addresses fit completeRequest's queueOf
// parameter; the return type lets the compiler deduce Queue, and from it the reply type.
TerminalQueue& terminals(HostChannels& channels) {
    return channels.terminalRequests;
}
PresentationQueue& presentations(HostChannels& channels) {
    return channels.presentationRequests;
}
RecordingQueue& recordings(HostChannels& channels) {
    return channels.recordingRequests;
}
TodoQueue& todos(HostChannels& channels) {
    return channels.todoRequests;
}
RemoteFileQueue& remoteFiles(HostChannels& channels) {
    return channels.remoteFileRequests;
}

}  // namespace

// ---- Terminals ------------------------------------------------------------------------------

extern "C" char* CorvaneSetTerminalsAvailable(int available) {
    return guardedExport("CorvaneSetTerminalsAvailable", [&] {
        return withHost([&](Server& host) {
            host.setTerminalsAvailable(available != 0);
            return responseOK();
        });
    });
}

// The relay's short way from loop to app side works only while a call like this one is waiting;
// otherwise the command goes through the stream's handler.
extern "C" char* CorvaneReceiveTerminalRequest(void) {
    return guardedExport("CorvaneReceiveTerminalRequest", [&] {
        return withHost([&](Server& host) {
            return receiveRequest(host, host.channels().terminalRequests,
                                  &OperationResponse::terminalRequest);
        });
    });
}

extern "C" char* CorvaneCompleteTerminalRequest(const char* id, const uint8_t* reply,
                                                int32_t replyLength) {
    return guardedExport("CorvaneCompleteTerminalRequest", [&] {
        // The accessor and the limits must name the same channel; the compiler does not check that
        // they match.
        return completeRequest(terminals, terminalQueueLimits, id, reply, replyLength);
    });
}

extern "C" char* CorvaneSendTerminalFollowRecord(const char* id, const uint8_t* payload,
                                                 int32_t payloadLength) {
    return guardedExport("CorvaneSendTerminalFollowRecord", [&] {
        // Checked before the host lookup and the copy, so an oversized record costs no allocation.
        if (payload == nullptr || payloadLength < 1 ||
            static_cast<std::size_t>(payloadLength) > maximumFollowRecordBytes)
            return responseError(errTerminalRecordTooLarge);
        return withHost([&](Server& host) {
            // The record is a copy of its own, so the caller's buffer need only last for this
            // call.
            Bytes record(payload, payload + payloadLength);
            if (std::optional<Error> failed =
                    host.channels().sendTerminalFollowRecord(copyText(id), std::move(record)))
                return responseErrorCode("ended", failed->what());
            return responseOK();
        });
    });
}

extern "C" char* CorvaneFinishTerminalFollow(const char* id) {
    return guardedExport("CorvaneFinishTerminalFollow", [&] {
        return withHost([&](Server& host) {
            host.channels().finishTerminalFollow(copyText(id));
            return responseOK();
        });
    });
}

// ---- Presentations, recordings, todos -------------------------------------------------------

extern "C" char* CorvaneReceivePresentationRequest(void) {
    return guardedExport("CorvaneReceivePresentationRequest", [&] {
        return withHost([&](Server& host) {
            return receiveRequest(host, host.channels().presentationRequests,
                                  &OperationResponse::presentationRequest);
        });
    });
}

extern "C" char* CorvaneCompletePresentationRequest(const char* requestID, const uint8_t* reply,
                                                    int32_t replyLength) {
    return guardedExport("CorvaneCompletePresentationRequest", [&] {
        return completeRequest(presentations, presentationQueueLimits, requestID, reply,
                               replyLength);
    });
}

extern "C" char* CorvaneSetRecordingsAvailable(int32_t available) {
    return guardedExport("CorvaneSetRecordingsAvailable", [&] {
        return withHost([&](Server& host) {
            // Unlike the terminals' switch, which the relay checks again before it writes a reply,
            // the recordings' one is checked only before a command is queued.
            host.setRecordingsAvailable(available != 0);
            return responseOK();
        });
    });
}

extern "C" char* CorvaneReceiveRecordingRequest(void) {
    return guardedExport("CorvaneReceiveRecordingRequest", [&] {
        return withHost([&](Server& host) {
            return receiveRequest(host, host.channels().recordingRequests,
                                  &OperationResponse::recordingRequest);
        });
    });
}

extern "C" char* CorvaneCompleteRecordingRequest(const char* requestID, const uint8_t* reply,
                                                 int32_t replyLength) {
    return guardedExport("CorvaneCompleteRecordingRequest", [&] {
        return completeRequest(recordings, recordingQueueLimits, requestID, reply, replyLength);
    });
}

extern "C" char* CorvaneReceiveTodoRequest(void) {
    return guardedExport("CorvaneReceiveTodoRequest", [&] {
        return withHost([&](Server& host) {
            return receiveRequest(host, host.channels().todoRequests,
                                  &OperationResponse::todoRequest);
        });
    });
}

extern "C" char* CorvaneCompleteTodoRequest(const char* requestID, const uint8_t* reply,
                                            int32_t replyLength) {
    return guardedExport("CorvaneCompleteTodoRequest", [&] {
        return completeRequest(todos, todoQueueLimits, requestID, reply, replyLength);
    });
}

// ---- Remote files ---------------------------------------------------------------------------

extern "C" char* CorvaneReceiveRemoteFileRequest(void) {
    return guardedExport("CorvaneReceiveRemoteFileRequest", [&] {
        return withHost([&](Server& host) {
            return receiveRequest(host, host.channels().remoteFileRequests,
                                  &OperationResponse::remoteFileRequest);
        });
    });
}

extern "C" char* CorvaneCompleteRemoteFileRequest(const char* requestID, const uint8_t* reply,
                                                  int32_t replyLength) {
    return guardedExport("CorvaneCompleteRemoteFileRequest", [&] {
        return completeRequest(remoteFiles, remoteFileQueueLimits, requestID, reply, replyLength);
    });
}
