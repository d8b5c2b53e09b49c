// The audio and microphone exports of both sides. Audio: on the phone, start, renew and stop the
// sound of the selected source and receive its datagrams; on the Mac, complete or fail a start
// and send datagrams. Microphone: on the phone, start, renew and stop lending it and send its
// packets; on the Mac, switch it, complete or fail a start and receive the packets.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_exports.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "export_inputs.hpp"
#include "host_export_calls.hpp"

using namespace corvane;
using namespace corvane::transport;

namespace {

// Bounds a start of audio or microphone, which waits longer than the control requests below.
constexpr std::chrono::seconds audioStartLimit{12};
// Bounds a renewal, and also the stop sent for a stream whose caller has already given up.
constexpr std::chrono::seconds audioControlLimit{5};
// Signed 32-bit like the exports' `length`, so the two compare without a sign conversion.
constexpr std::int32_t maximumAudioConfigurationJSONBytes = 1024;

// Finishes the operation when the export leaves.
struct AudioOperationFinish {
    // The exports fill `id` first and set `operation` once the lookup has succeeded. From then on
    // each way out, an exception included, finishes the operation.
    std::string id;
    std::shared_ptr<ClientOperation> operation;
    ~AudioOperationFinish() {
        // A failed lookup leaves the pointer empty, and then there is nothing to finish.
        if (operation) finishClientOperation(id, operation);
    }
};

// The registered operation of `operationID`, or the failure envelope in `failed`.
std::shared_ptr<ClientOperation> audioOperation(const std::string& operationID, char*& failed) {
    // `failed` is written only when the result is null, so a caller tests the pointer first and
    // returns `failed` as its own answer.
    try {
        return registeredClientOperation(operationID);
    } catch (const Error& failure) {
        failed = responseError(failure.what());
        return nullptr;
    }
}

// The registered operation of `operationID`, or none.
std::shared_ptr<ClientOperation> lookedUpOperation(const std::string& operationID) {
    // Drops the failure's text, which suits a caller that has another check to report before the
    // missing operation.
    try {
        return registeredClientOperation(operationID);
    } catch (const Error&) {
        return nullptr;
    }
}

// An AudioConfiguration of 1 to 1,024 bytes of JSON; none otherwise.
std::optional<AudioConfiguration> decodedAudioConfiguration(const uint8_t* bytes, int32_t length) {
    // The range is checked before the cast below, since a negative length would turn into a huge
    // size. A length of 1,024 passes; 0 and 1,025 are refused.
    if (bytes == nullptr || length < 1 || length > maximumAudioConfigurationJSONBytes)
        return std::nullopt;
    // Parsing reads this private copy, so the JSON text does not linger in an ordinary buffer of
    // ours. Malformed JSON gives the same empty result as a bad length.
    SecureBuffer copy(ByteView(bytes, static_cast<std::size_t>(length)));
    return json::tryDecode<AudioConfiguration>(asText(copy.view()));
}

}  // namespace

// Runs in a fixed order: find the operation, start the stream within the limit, check that the
// caller still wants it, record its owner, then return it.
extern "C" char* CorvaneStartAudio(const char* operationID, const char* sourceID) {
    return guardedExport("CorvaneStartAudio", [&]() -> char* {
        char* failed = nullptr;
        // Declared before `limit` and therefore destroyed after it: the operation whose context
        // `limit` derives from is finished last.
        AudioOperationFinish finish{copyText(operationID), nullptr};
        finish.operation = audioOperation(finish.id, failed);
        if (!finish.operation) return failed;
        const ClientOperation& operation = *finish.operation;
        // Derived from the operation's context, so the start ends at whichever comes first, the
        // operation's cancellation or 12 seconds.
        ContextAndCancel limit = withTimeout(operation.signal.context, audioStartLimit);
        AudioStream stream;
        try {
            stream = operation.client->startAudio(limit.context, copyText(sourceID));
        } catch (const Error& failure) {
            return operationFailure(operation, failure.what());
        }
        // A start can succeed just as its context ends. If the reply arrives at 11.9 s and the
        // limit passes before this test, the stream exists although the caller is about to be told
        // of a failure, so it must not be left running.
        if (limit.context.done()) {
            // The caller gave up meanwhile: the new stream is stopped at once.
            try {
                // The stop needs a fresh context with its own 5 seconds, because one derived from
                // `limit` would be over already. If the stop fails with an Error, that is
                // swallowed and the caller still gets the reason its start ended.
                auto [stopCtx, stopCancel] =
                    withTimeout(Context::background(operation.client->clock()), audioControlLimit);
                operation.client->audioControl(stopCtx, "stop-audio", stream.requestID);
            } catch (const Error&) {
            }
            return operationFailure(operation, toString(limit.context.err()));
        }
        {
            // The owner is recorded after the test above, so an abandoned start leaves no entry
            // behind. The lock covers just this write to the shared map, not the network calls
            // before it or the encoding after it.
            std::lock_guard lock(state().mutex);
            state().mediaOwners[stream.requestID] = operation.client;
        }
        OperationResponse response;
        // The stream is encoded here and embedded as raw JSON, so it appears in the envelope as an
        // object and not as a quoted string.
        response.audioStream = json::RawValue{json::encode(stream)};
        return responseOKWiped(response);
    });
}

// Needs a registered operation of its own, since CorvaneStartAudio finishes the one it was given
// before it returns.
extern "C" char* CorvaneRenewAudio(const char* operationID, const char* requestID) {
    return guardedExport("CorvaneRenewAudio", [&]() -> char* {
        char* failed = nullptr;
        AudioOperationFinish finish{copyText(operationID), nullptr};
        finish.operation = audioOperation(finish.id, failed);
        if (!finish.operation) return failed;
        // The renewal also ends early when its operation is cancelled.
        ContextAndCancel limit = withTimeout(finish.operation->signal.context, audioControlLimit);
        try {
            finish.operation->client->audioControl(limit.context, "renew-audio",
                                                   copyText(requestID));
        } catch (const Error& failure) {
            return operationFailure(*finish.operation, failure.what());
        }
        return responseOK();
    });
}

// Takes a host pin in place of an operation id, so a stream can be stopped without registering an
// operation first.
extern "C" char* CorvaneStopAudio(const char* hostPin, const char* requestID) {
    return guardedExport("CorvaneStopAudio", [&]() -> char* {
        // The request id is copied twice on purpose: one copy is an argument of stopOwnedMedia,
        // the other lives in the closure, which then does not depend on the caller's pointer.
        return stopOwnedMedia(
            copyText(hostPin), copyText(requestID),
            [id = copyText(requestID)](ClientSession& session, const Context& ctx) {
                session.audioControl(ctx, "stop-audio", id);
            });
    });
}

extern "C" char* CorvaneReceiveAudioDatagram(const char* hostPin, const char* receiveID) {
    return guardedExport("CorvaneReceiveAudioDatagram", [&]() -> char* {
        // The closure captures nothing and works on the session and context that receiveOnce hands
        // it. It takes a single datagram, so the phone calls the export again for the next one.
        return receiveOnce(hostPin, receiveID, "audio-datagram", errAudioReceiveNotRegistered,
                           [](ClientSession& session, const Context& ctx) {
                               OperationResponse response;
                               response.audioDatagram = session.receiveAudioDatagram(ctx);
                               return responseOK(std::move(response));
                           });
    });
}

// The configuration is decoded before the host is looked up, so a malformed one is refused without
// reaching the pending start.
extern "C" char* CorvaneCompleteAudioStart(const char* requestID, const uint8_t* configuration,
                                           int32_t length) {
    return guardedExport("CorvaneCompleteAudioStart", [&]() -> char* {
        auto decoded = decodedAudioConfiguration(configuration, length);
        if (!decoded) return responseError(errInvalidAudioConfiguration);
        try {
            // currentHost is called inside the try block, so an Error from the lookup is answered
            // in the same way as one from the host.
            currentHost()->completeAudioStart(copyText(requestID), *decoded);
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return responseOK();
    });
}

// The epoch goes to the host together with the request id and is not checked here.
extern "C" char* CorvaneFailAudio(const char* requestID, uint64_t sourceEpoch) {
    return guardedExport("CorvaneFailAudio", [&]() -> char* {
        try {
            currentHost()->failAudio(copyText(requestID), sourceEpoch);
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return responseOK();
    });
}

extern "C" char* CorvaneSendAudioDatagram(const char* requestID, const uint8_t* payload,
                                          int32_t length) {
    return guardedExport("CorvaneSendAudioDatagram", [&]() -> char* {
        // `length` is tested for being positive first, so the cast to an unsigned size never sees
        // a negative value. A null payload is refused whatever its length.
        if (length < 1 || static_cast<std::size_t>(length) > maximumAudioDatagramBytes ||
            payload == nullptr)
            return responseError(errInvalidAudioDatagram);
        try {
            // ByteView refers to the caller's bytes without copying them, so `payload` must stay
            // readable until the export returns.
            currentHost()->sendAudioDatagram(copyText(requestID),
                                             ByteView(payload, static_cast<std::size_t>(length)));
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return responseOK();
    });
}

// ---- Microphone -----------------------------------------------------------------------------

extern "C" char* CorvaneStartMicrophone(const char* operationID, const char* sourceID,
                                        const uint8_t* configuration, int32_t length) {
    return guardedExport("CorvaneStartMicrophone", [&]() -> char* {
        // Looked up first, so that a refused configuration finishes the operation too and its id
        // can be begun again.
        AudioOperationFinish finish{copyText(operationID), nullptr};
        finish.operation = lookedUpOperation(finish.id);
        // With both a bad configuration and an unknown operation, the configuration error is the
        // one reported, because it is tested first.
        auto decoded = decodedAudioConfiguration(configuration, length);
        if (!decoded) return responseError(errInvalidMicrophoneConfiguration);
        if (!finish.operation) return responseError(errOperationNotRegistered);
        const ClientOperation& operation = *finish.operation;
        // The same 12 seconds as for audio, again cut short when the operation is cancelled.
        ContextAndCancel limit = withTimeout(operation.signal.context, audioStartLimit);
        AudioStream stream;
        try {
            stream = operation.client->startMicrophone(limit.context, copyText(sourceID), *decoded);
        } catch (const Error& failure) {
            return operationFailure(operation, failure.what());
        }
        // Without this test a start that succeeded too late would keep the microphone lent under a
        // request id the caller never receives.
        if (limit.context.done()) {
            // The caller gave up meanwhile: the new stream is stopped at once.
            try {
                // As for audio, the stop runs on a background context, since the one above has
                // ended. Its result does not change the answer.
                auto [stopCtx, stopCancel] =
                    withTimeout(Context::background(operation.client->clock()), audioControlLimit);
                operation.client->stopMicrophone(stopCtx, stream.requestID);
            } catch (const Error&) {
            }
            return operationFailure(operation, toString(limit.context.err()));
        }
        {
            std::lock_guard lock(state().mutex);
            // Audio and microphone streams share this map, keyed by request id, and each entry
            // holds the client that started the stream.
            state().mediaOwners[stream.requestID] = operation.client;
        }
        OperationResponse response;
        response.audioStream = json::RawValue{json::encode(stream)};
        return responseOKWiped(response);
    });
}

// Differs from CorvaneRenewAudio in the command name alone: both renewals go through audioControl
// under the 5 second limit.
extern "C" char* CorvaneRenewMicrophone(const char* operationID, const char* requestID) {
    return guardedExport("CorvaneRenewMicrophone", [&]() -> char* {
        char* failed = nullptr;
        AudioOperationFinish finish{copyText(operationID), nullptr};
        finish.operation = audioOperation(finish.id, failed);
        if (!finish.operation) return failed;
        ContextAndCancel limit = withTimeout(finish.operation->signal.context, audioControlLimit);
        try {
            finish.operation->client->audioControl(limit.context, "renew-microphone",
                                                   copyText(requestID));
        } catch (const Error& failure) {
            return operationFailure(*finish.operation, failure.what());
        }
        return responseOK();
    });
}

// Calls the session's own stopMicrophone, where the audio export sends "stop-audio" through
// audioControl. Keep the two apart when changing either.
extern "C" char* CorvaneStopMicrophone(const char* hostPin, const char* requestID) {
    return guardedExport("CorvaneStopMicrophone", [&]() -> char* {
        return stopOwnedMedia(
            copyText(hostPin), copyText(requestID),
            [id = copyText(requestID)](ClientSession& session, const Context& ctx) {
                session.stopMicrophone(ctx, id);
            });
    });
}

extern "C" char* CorvaneSendMicrophoneDatagram(const char* hostPin, const char* requestID,
                                               const uint8_t* payload, int32_t length) {
    return guardedExport("CorvaneSendMicrophoneDatagram", [&]() -> char* {
        // The size is checked before the client is looked up, so an empty or oversized packet is
        // reported as such even when no client matches the pin.
        if (payload == nullptr || length < 1 ||
            static_cast<std::size_t>(length) > maximumAudioDatagramBytes)
            return responseError(errInvalidMicrophonePacket);
        try {
            // The session queues its own copy of the packet.
            currentClient(copyText(hostPin))
                ->sendMicrophoneDatagram(copyText(requestID),
                                         ByteView(payload, static_cast<std::size_t>(length)));
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return responseOK();
    });
}

// Any value other than 0 switches the microphone on.
extern "C" char* CorvaneSetMicrophoneAvailable(int32_t available) {
    return guardedExport("CorvaneSetMicrophoneAvailable", [&]() -> char* {
        return withCurrentHost([&](Server& host) {
            host.setMicrophoneAvailable(available != 0);
            return responseOK();
        });
    });
}

// Carries no configuration, unlike CorvaneCompleteAudioStart: here the phone supplied it when it
// started the microphone.
extern "C" char* CorvaneCompleteMicrophoneStart(const char* requestID) {
    return guardedExport("CorvaneCompleteMicrophoneStart", [&]() -> char* {
        return withCurrentHost([&](Server& host) {
            host.completeMicrophoneStart(copyText(requestID));
            return responseOK();
        });
    });
}

// There is no try block here or in the two exports above, so a failure of the host call leaves the
// closure and is left to withCurrentHost.
extern "C" char* CorvaneFailMicrophone(const char* requestID, uint64_t sourceEpoch) {
    return guardedExport("CorvaneFailMicrophone", [&]() -> char* {
        return withCurrentHost([&](Server& host) {
            host.failMicrophone(copyText(requestID), sourceEpoch);
            return responseOK();
        });
    });
}

extern "C" char* CorvaneReceiveMicrophoneDatagram(const char* requestID) {
    return guardedExport("CorvaneReceiveMicrophoneDatagram", [&]() -> char* {
        return withCurrentHost([&](Server& host) {
            // No limit of its own: it ends with a packet, the session, or the host.
            OperationResponse response;
            try {
                // The host's own context is passed, so the wait is released when that context ends
                // instead of holding the calling thread.
                response.audioDatagram =
                    host.receiveMicrophoneDatagram(host.context(), copyText(requestID));
            } catch (const ContextEndedError& ended) {
                // Only the end of the context is answered here, with its own text; other failures
                // pass on to withCurrentHost.
                return responseError(ended.what());
            }
            return responseOK(std::move(response));
        });
    });
}
