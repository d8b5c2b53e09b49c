// The host's media exports: the host app installs the source catalog, answers previews and motion
// starts, sends datagrams, directives and tile batches, ends motions and reads the phone's
// feedback. Each checks and copies its inputs and calls the running host's Server.
//
// The preview and motion-start answers hold the process state's lock while the server takes them
// (no network wait is involved). Every other export looks the host up under the lock and calls it
// without, so a catalog change that tells every phone (up to 2 s each) or a slow directive or
// tile batch delays no other export.
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "export_inputs.hpp"

using namespace corvane;
using namespace corvane::transport;

namespace {

// The caller's bytes, copied; none for a negative length.
std::optional<SecureBuffer> copiedMediaBytes(const std::uint8_t* bytes, std::int32_t length) {
    if (length < 0) return std::nullopt;
    if (bytes == nullptr || length == 0) return SecureBuffer();
    return SecureBuffer(ByteView(bytes, static_cast<std::size_t>(length)));
}

// Runs `call` on the running host; a session failure becomes its sentence.
template <class Call>
char* onRunningHost(Call&& call) {
    try {
        std::shared_ptr<Server> host = currentHost();
        return call(*host);
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
}

// As onRunningHost, with the process state's lock held for the whole call.
template <class Call>
char* onRunningHostLocked(Call&& call) {
    ProcessState& process = state();
    std::lock_guard lock(process.mutex);
    if (!process.host) return responseError(errHostNotRunning);
    try {
        return call(*process.host);
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
}

}  // namespace

extern "C" char* CorvaneSetSourceCatalog(const uint8_t* catalog, int32_t length) {
    return guardedExport("CorvaneSetSourceCatalog", [&]() -> char* {
        auto copy = copiedMediaBytes(catalog, length);
        if (!copy) return responseError(errRequestInvalid);
        auto decoded = json::tryDecode<SourceCatalog>(asText(copy->view()));
        if (!decoded) return responseError(errSourceCatalogInvalid);
        return onRunningHost([&](Server& host) {
            host.setSourceCatalog(*decoded);
            return responseOK();
        });
    });
}

extern "C" char* CorvaneCompleteSourcePreview(const char* requestID, const uint8_t* payload,
                                              int32_t length, uint32_t pixelWidth,
                                              uint32_t pixelHeight) {
    return guardedExport("CorvaneCompleteSourcePreview", [&]() -> char* {
        auto copy = copiedMediaBytes(payload, length);
        if (!copy) return responseError(errRequestInvalid);
        const std::string id = copyText(requestID);
        return onRunningHostLocked([&](Server& host) {
            SourcePreview preview;
            preview.pixelWidth = pixelWidth;
            preview.pixelHeight = pixelHeight;
            preview.contentType = std::string(previewContentType);
            preview.payload.assign(copy->view().begin(), copy->view().end());
            try {
                host.completeSourcePreview(id, std::move(preview));
            } catch (...) {
                wipe(preview.payload);
                throw;
            }
            return responseOK();
        });
    });
}

extern "C" char* CorvaneFailSourcePreview(const char* requestID) {
    return guardedExport("CorvaneFailSourcePreview", [&]() -> char* {
        const std::string id = copyText(requestID);
        return onRunningHostLocked([&](Server& host) {
            host.failSourcePreview(id);
            return responseOK();
        });
    });
}

extern "C" char* CorvaneCompleteMotionStart(const char* requestID, const uint8_t* configuration,
                                            int32_t length) {
    return guardedExport("CorvaneCompleteMotionStart", [&]() -> char* {
        auto copy = copiedMediaBytes(configuration, length);
        if (!copy) return responseError(errRequestInvalid);
        const std::string id = copyText(requestID);
        return onRunningHostLocked([&](Server& host) {
            host.completeMotionStart(id, copy->view());
            return responseOK();
        });
    });
}

extern "C" char* CorvaneFailMotionStart(const char* requestID) {
    return guardedExport("CorvaneFailMotionStart", [&]() -> char* {
        const std::string id = copyText(requestID);
        return onRunningHostLocked([&](Server& host) {
            host.failMotionStart(id);
            return responseOK();
        });
    });
}

extern "C" char* CorvaneFailMotion(const char* requestID, uint64_t sourceEpoch) {
    return guardedExport("CorvaneFailMotion", [&]() -> char* {
        const std::string id = copyText(requestID);
        return onRunningHost([&](Server& host) {
            host.failMotion(id, sourceEpoch);
            return responseOK();
        });
    });
}

extern "C" char* CorvaneSendMotionDatagram(const char* requestID, const uint8_t* payload,
                                           int32_t length) {
    return guardedExport("CorvaneSendMotionDatagram", [&]() -> char* {
        if (length < 0) return responseError(errRequestInvalid);
        const std::string id = copyText(requestID);
        // The server copies the datagram once, into the packet it sends.
        const ByteView datagram =
            payload == nullptr ? ByteView() : ByteView(payload, static_cast<std::size_t>(length));
        return onRunningHost([&](Server& host) {
            host.sendMotionDatagram(id, datagram);
            return responseOK();
        });
    });
}

extern "C" char* CorvaneSendMediaDirective(const char* requestID, const uint8_t* directive,
                                           int32_t length) {
    return guardedExport("CorvaneSendMediaDirective", [&]() -> char* {
        auto copy = copiedMediaBytes(directive, length);
        if (!copy) return responseError(errRequestInvalid);
        auto decoded = json::tryDecode<MediaDeliveryDirective>(asText(copy->view()));
        if (!decoded) return responseError(errMediaDirectiveInvalid);
        const std::string id = copyText(requestID);
        return onRunningHost([&](Server& host) {
            host.sendMediaDirective(id, *decoded);
            return responseOK();
        });
    });
}

extern "C" char* CorvaneSendLosslessTileBatch(const char* requestID, const uint8_t* payload,
                                              int32_t length) {
    return guardedExport("CorvaneSendLosslessTileBatch", [&]() -> char* {
        auto copy = copiedMediaBytes(payload, length);
        if (!copy) return responseError(errRequestInvalid);
        const std::string id = copyText(requestID);
        return onRunningHost([&](Server& host) {
            host.sendLosslessTileBatch(id, copy->view());
            return responseOK();
        });
    });
}

extern "C" char* CorvaneMotionFeedback(const char* requestID) {
    return guardedExport("CorvaneMotionFeedback", [&]() -> char* {
        const std::string id = copyText(requestID);
        return onRunningHost([&](Server& host) {
            auto feedback = host.motionFeedback(id);
            if (!feedback) return responseOK();
            OperationResponse response;
            response.mediaFeedback = json::RawValue{json::encode(*feedback)};
            return responseOK(std::move(response));
        });
    });
}
