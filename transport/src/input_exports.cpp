// The remote input exports of both sides: on the phone, send one event to the Mac it watches; on
// the Mac, switch input on and off, take the next event and report its outcome.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client_exports.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/input.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "export_inputs.hpp"
#include "host_export_calls.hpp"

using namespace corvane;
using namespace corvane::transport;

namespace {

constexpr std::chrono::seconds inputSendLimit{2};
// Bounds how long one receive call blocks the host app; with no event by then, the call returns an
// error response.
constexpr std::chrono::seconds inputReceiveLimit{5};

}  // namespace

// Copies and decodes the event, borrows the client session for the expected host and sends with a
// 2-second limit. Failures come back as an error response rather than as an exception.
extern "C" char* CorvaneSendInputEvent(const uint8_t* event, int32_t length,
                                       const char* expectedHostPin) {
    return guardedExport("CorvaneSendInputEvent", [&]() -> char* {
        // Must come before the cast: -1 as a size_t would be the largest possible length. A null
        // event is read as empty input.
        if (length < 0) return responseError(errRequestInvalid);
        SecureBuffer copy(event == nullptr ? ByteView()
                                           : ByteView(event, static_cast<std::size_t>(length)));
        std::optional<InputEvent> decoded = json::tryDecode<InputEvent>(asText(copy.view()));
        // The event may hold typed text, so the raw copy is cleared before the decoding result is
        // even looked at.
        copy.clear();
        if (!decoded) return responseError(errInputEventInvalid);
        const std::string pin = copyText(expectedHostPin);
        BorrowedClient borrowed;
        try {
            borrowed = borrowClient(pin);
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        // Set up directly after the borrow, so that the early returns below also give the session
        // back.
        BorrowReturn giveBack{borrowed.release};
        // Compares the borrowed session with the pin the caller expects, so an event meant for one
        // computer is not sent to another.
        if (!sameHostPin(*borrowed.session, pin)) return responseError(errInputComputerChanged);
        ContextAndCancel limit =
            withTimeout(Context::background(clientExportClock()), inputSendLimit);
        try {
            borrowed.session->sendInputEvent(limit.context, *decoded);
        } catch (const Error& failure) {
            // Typed text is wiped after a failed send as well as after a good one.
            if (decoded->keyboard) wipe(decoded->keyboard->text);
            return responseError(failure.what());
        }
        if (decoded->keyboard) wipe(decoded->keyboard->text);
        return responseOK();
    });
}

// Any value other than 0 switches input on.
extern "C" char* CorvaneSetInputAvailable(int32_t available) {
    return guardedExport("CorvaneSetInputAvailable", [&]() -> char* {
        return withCurrentHost([&](Server& host) {
            host.setInputAvailable(available != 0);
            return responseOK();
        });
    });
}

extern "C" char* CorvaneReceiveInputEvent(void) {
    return guardedExport("CorvaneReceiveInputEvent", [&]() -> char* {
        return withCurrentHost([&](Server& host) {
            // The limit is derived from the host's context, so the wait ends early if that context
            // does.
            ContextAndCancel limit = withTimeout(host.context(), inputReceiveLimit);
            std::optional<InputRequest> request = host.receiveInputEvent(limit.context);
            // Without a request, the reason lies in the context: the time limit and a cancellation
            // are reported under different codes, so the caller can tell an idle wait from an
            // ending host.
            if (!request) {
                const ContextError endedBy = limit.context.err();
                return receiveErrorResponse(endedBy, toString(endedBy));
            }
            OperationResponse response;
            // The request is embedded as ready-made JSON. Its typed text is wiped as soon as it
            // has been encoded, before the response is built.
            response.inputEvent = json::RawValue{json::encode(*request)};
            if (request->event.keyboard) wipe(request->event.keyboard->text);
            return responseOKWiped(response);
        });
    });
}

// C has no optional value, so hasPointerPosition says whether x and y count. When it is 0 they are
// ignored and the host gets no position, rather than the point 0, 0.
extern "C" char* CorvaneCompleteInputEvent(const char* requestID, int32_t posted,
                                           const char* errorCode, int32_t hasPointerPosition,
                                           double x, double y) {
    return guardedExport("CorvaneCompleteInputEvent", [&]() -> char* {
        return withCurrentHost([&](Server& host) {
            std::optional<PointerPosition> position;
            if (hasPointerPosition != 0) position = PointerPosition{x, y};
            host.completeInputEvent(copyText(requestID), posted != 0, copyText(errorCode),
                                    position);
            return responseOK();
        });
    });
}
