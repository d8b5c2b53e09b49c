// The audio exports of both sides: on the phone, start, renew and stop the sound of the selected
// source and receive its datagrams; on the Mac, complete or fail a start and send datagrams.
#include <chrono>
#include <memory>
#include <mutex>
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
#include "corvane/transport/server.hpp"
#include "export_inputs.hpp"

using namespace corvane;
using namespace corvane::transport;

namespace {

constexpr std::chrono::seconds audioStartLimit{12};
constexpr std::chrono::seconds audioControlLimit{5};
constexpr std::int32_t maximumAudioConfigurationJSONBytes = 1024;

// Finishes the operation when the export leaves.
struct AudioOperationFinish {
    std::string id;
    std::shared_ptr<ClientOperation> operation;
    ~AudioOperationFinish() {
        if (operation) finishClientOperation(id, operation);
    }
};

// The registered operation of `operationID`, or the failure envelope in `failed`.
std::shared_ptr<ClientOperation> audioOperation(const std::string& operationID, char*& failed) {
    try {
        return registeredClientOperation(operationID);
    } catch (const Error& failure) {
        failed = responseError(failure.what());
        return nullptr;
    }
}

}  // namespace

extern "C" char* CorvaneStartAudio(const char* operationID, const char* sourceID) {
    return guardedExport("CorvaneStartAudio", [&]() -> char* {
        char* failed = nullptr;
        AudioOperationFinish finish{copyText(operationID), nullptr};
        finish.operation = audioOperation(finish.id, failed);
        if (!finish.operation) return failed;
        const ClientOperation& operation = *finish.operation;
        ContextAndCancel limit = withTimeout(operation.signal.context, audioStartLimit);
        AudioStream stream;
        try {
            stream = operation.client->startAudio(limit.context, copyText(sourceID));
        } catch (const Error& failure) {
            return operationFailure(operation, failure.what());
        }
        if (limit.context.done()) {
            // The caller gave up meanwhile: the new stream is stopped at once.
            try {
                auto [stopCtx, stopCancel] =
                    withTimeout(Context::background(operation.client->clock()), audioControlLimit);
                operation.client->audioControl(stopCtx, "stop-audio", stream.requestID);
            } catch (const Error&) {
            }
            return operationFailure(operation, toString(limit.context.err()));
        }
        {
            std::lock_guard lock(state().mutex);
            state().mediaOwners[stream.requestID] = operation.client;
        }
        OperationResponse response;
        response.audioStream = json::RawValue{json::encode(stream)};
        return responseOKWiped(response);
    });
}

extern "C" char* CorvaneRenewAudio(const char* operationID, const char* requestID) {
    return guardedExport("CorvaneRenewAudio", [&]() -> char* {
        char* failed = nullptr;
        AudioOperationFinish finish{copyText(operationID), nullptr};
        finish.operation = audioOperation(finish.id, failed);
        if (!finish.operation) return failed;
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

extern "C" char* CorvaneStopAudio(const char* hostPin, const char* requestID) {
    return guardedExport("CorvaneStopAudio", [&]() -> char* {
        const std::string id = copyText(requestID);
        {
            std::lock_guard lock(state().mutex);
            state().mediaOwners.erase(id);
        }
        BorrowedClient borrowed;
        try {
            borrowed = borrowClient(copyText(hostPin));
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        struct Release {
            ReleaseSession& release;
            ~Release() {
                if (release) release();
            }
        } release{borrowed.release};
        auto [ctx, cancel] =
            withTimeout(Context::background(borrowed.session->clock()), audioControlLimit);
        try {
            borrowed.session->audioControl(ctx, "stop-audio", id);
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return responseOK();
    });
}

extern "C" char* CorvaneReceiveAudioDatagram(const char* hostPin, const char* receiveID) {
    return guardedExport("CorvaneReceiveAudioDatagram", [&]() -> char* {
        return receiveOnce(hostPin, receiveID, "audio-datagram",
                           "The audio receive is not registered",
                           [](ClientSession& session, const Context& ctx) {
                               OperationResponse response;
                               response.audioDatagram = session.receiveAudioDatagram(ctx);
                               return responseOK(std::move(response));
                           });
    });
}

extern "C" char* CorvaneCompleteAudioStart(const char* requestID, const uint8_t* configuration,
                                           int32_t length) {
    return guardedExport("CorvaneCompleteAudioStart", [&]() -> char* {
        constexpr std::string_view invalid = "Invalid audio configuration";
        if (length < 1 || length > maximumAudioConfigurationJSONBytes || configuration == nullptr)
            return responseError(invalid);
        SecureBuffer copy(ByteView(configuration, static_cast<std::size_t>(length)));
        auto decoded = json::tryDecode<AudioConfiguration>(asText(copy.view()));
        if (!decoded) return responseError(invalid);
        try {
            currentHost()->completeAudioStart(copyText(requestID), *decoded);
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return responseOK();
    });
}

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
        if (length < 1 || static_cast<std::size_t>(length) > maximumAudioDatagramBytes ||
            payload == nullptr)
            return responseError("Invalid audio datagram");
        try {
            currentHost()->sendAudioDatagram(copyText(requestID),
                                             ByteView(payload, static_cast<std::size_t>(length)));
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return responseOK();
    });
}
