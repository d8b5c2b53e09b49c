// The phone's media exports (catalog, selection, preview, motion start and stop, feedback,
// diagnostics) and its registered receives of pushed data (motion datagrams, directives, server
// events, tile batches).
//
// Each media export borrows the pin's current session for its call, so that a replacement of the
// session cannot close it underneath, and holds no lock while the session works. A receive is
// registered first (its time limit starts then), received once on the session that was current
// at registration, and cancellable by id from another thread.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_exports.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/host_attempts.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/sentences.hpp"
#include "export_inputs.hpp"

using namespace corvane;
using namespace corvane::transport;

namespace corvane::transport {

// Uses the clock set in attemptOperations() when there is one, otherwise the system clock.
// Borrowed calls and registered receives both take their time limits from here, so replacing that
// clock moves both.
const Clock& clientExportClock() {
    const Clock* clock = attemptOperations().clock;
    return clock ? *clock : systemClock();
}

// An empty expected pin matches no session, not even one whose own pin is empty.
bool sameHostPin(const ClientSession& session, std::string_view expected) {
    return !expected.empty() &&
           constantTimeEqual(asBytes(expected), asBytes(session.expectedHostPin()));
}

// Looks in two places under one lock: `receives`, which holds one receive for each kind, then
// `detached`, which is keyed by ID. A slot of the right kind with another ID does not end the
// search, because the wanted receive may have been moved aside. Returns null when neither place
// has it.
std::shared_ptr<ClientReceive> registeredClientReceive(std::string_view pin, std::string_view id,
                                                       std::string_view kind) {
    std::lock_guard lock(state().mutex);
    auto entry = state().clients.find(pin);
    if (entry == state().clients.end()) return nullptr;
    auto registered = entry->second.receives.find(kind);
    if (registered != entry->second.receives.end() && registered->second->id == id)
        return registered->second;
    // The kind plays no part here; the ID alone finds a detached receive.
    auto moved = entry->second.detached.find(id);
    return moved == entry->second.detached.end() ? nullptr : moved->second;
}

// Cancels the receive and removes it from wherever it is now registered. Both removals compare the
// pointer, not just the key: if receive "a" finishes after "b" has taken the slot for the same
// kind, the slot holds a different object and "b" stays registered.
void finishClientReceive(std::string_view pin, std::string_view kind,
                         const std::shared_ptr<ClientReceive>& receive) {
    receive->signal.cancel();
    std::lock_guard lock(state().mutex);
    auto entry = state().clients.find(pin);
    if (entry == state().clients.end()) return;
    auto registered = entry->second.receives.find(kind);
    if (registered != entry->second.receives.end() && registered->second == receive)
        entry->second.receives.erase(registered);
    auto moved = entry->second.detached.find(receive->id);
    if (moved != entry->second.detached.end() && moved->second == receive)
        entry->second.detached.erase(moved);
}

}  // namespace corvane::transport

namespace {

constexpr std::chrono::seconds catalogLimit{5};
// Equal to catalogLimit, so a caller can shorten the catalog's time but not lengthen it.
constexpr std::chrono::milliseconds longestCatalogLimit{5000};
constexpr std::chrono::seconds selectionLimit{5};
constexpr std::chrono::seconds previewLimit{12};
constexpr std::chrono::seconds motionStartLimit{12};
constexpr std::chrono::seconds feedbackLimit{5};
constexpr std::chrono::seconds diagnosticsLimit{5};
constexpr std::chrono::seconds receiveLimit{5};
constexpr std::chrono::seconds tileReceiveLimit{15};

// Runs `run` on the borrowed current session of `pin` within `limit`; a failure becomes its
// sentence.
template <class Run>
char* onBorrowedSession(const std::string& pin, std::chrono::milliseconds limit, Run&& run) {
    // Declared outside the try so that the borrowed session stays at hand for the rest of the
    // function. A failed borrow returns before there is anything to give back.
    BorrowedClient borrowed;
    try {
        borrowed = borrowClient(pin);
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
    // Gives the session back on each way out, including an exception that the handler below does
    // not catch. It is declared before `bounded`, so the context is destroyed first and the
    // session is returned after it.
    BorrowReturn giveBack{borrowed.release};
    // The limit starts once the borrow has succeeded, so time spent in borrowClient does not count
    // against it.
    ContextAndCancel bounded = withTimeout(Context::background(clientExportClock()), limit);
    try {
        // `run` builds the whole response while the session is still borrowed. An Error it throws
        // becomes an error response here; other exceptions go on to the caller.
        return run(borrowed.session, bounded.context);
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
}

template <class Record>
json::RawValue rawRecord(const Record& record) {
    // The record is encoded on its own and placed in the response as finished JSON, so
    // OperationResponse does not need to know the record's type.
    return json::RawValue{json::encode(record)};
}

// ---- Receives -------------------------------------------------------------------------------

bool knownReceiveKind(std::string_view kind) {
    // These strings are the keys of a client's `receives` and have to match the kind that a
    // receive export passes to receiveOnce. A new kind must be added here too, or its registration
    // is refused.
    return kind == "input-ack" || kind == "server-event" || kind == "lossless-tile" ||
           kind == "audio-datagram" || kind == "media-directive" || kind == "motion-datagram";
}

}  // namespace

// ---- Media requests -------------------------------------------------------------------------

extern "C" char* CorvaneSourceCatalogWithin(const char* hostPin, int32_t milliseconds) {
    return guardedExport("CorvaneSourceCatalogWithin", [&]() -> char* {
        // A value out of range falls back to the full limit instead of being refused: 0 and 6000
        // both give 5 seconds, while 1500 gives 1.5 seconds.
        const std::chrono::milliseconds limit =
            milliseconds < 1 || milliseconds > longestCatalogLimit.count()
                ? std::chrono::milliseconds(catalogLimit)
                : std::chrono::milliseconds(milliseconds);
        return onBorrowedSession(copyText(hostPin), limit, [](auto& session, const Context& ctx) {
            OperationResponse response;
            response.sourceCatalog = rawRecord(session->sourceCatalog(ctx));
            return responseOK(std::move(response));
        });
    });
}

extern "C" char* CorvaneSourceCatalog(const char* hostPin) {
    // Zero is below the accepted range, so this call gets the default limit.
    return CorvaneSourceCatalogWithin(hostPin, 0);
}

extern "C" char* CorvaneSelectSource(const char* id, const char* expectedHostPin) {
    return guardedExport("CorvaneSelectSource", [&]() -> char* {
        const std::string sourceID = copyText(id);
        const std::string pin = copyText(expectedHostPin);
        // A selection that races with a replacement of the session is made again on the new one.
        while (true) {
            // Both are set inside the borrowed call and read after it. Holding `used` also keeps
            // that session alive until the comparison below, so a new session cannot appear at the
            // same address and pass for the old one.
            std::shared_ptr<ClientSession> used;
            std::optional<SourceDescriptor> selected;
            char* failed = onBorrowedSession(pin, selectionLimit,
                                             [&](auto& session, const Context& ctx) -> char* {
                                                 // Checked before the request goes out, so a source
                                                 // is not selected on a session whose host pin
                                                 // differs from the one the caller expects.
                                                 if (!sameHostPin(*session, pin))
                                                     return responseError(errInputComputerChanged);
                                                 selected = session->selectSource(ctx, sourceID);
                                                 used = session;
                                                 // Null stands for success here, since
                                                 // onBorrowedSession passes on whatever the callback
                                                 // returns. A non-null result is a finished error
                                                 // response and ends the loop.
                                                 return nullptr;
                                             });
            if (failed) return failed;
            {
                // The lock is taken after the exchange, so other threads are not held up while the
                // host answers. The comparison and the write to `selected` share one hold of it,
                // so the session cannot be swapped between them.
                std::lock_guard lock(state().mutex);
                auto entry = state().clients.find(pin);
                // There are three outcomes. If the client is still the one used, the choice is
                // recorded; if it is another, the selection runs again with a fresh time limit; if
                // the pin has no entry left, the selection is reported without being recorded.
                if (entry != state().clients.end() && entry->second.client != used) continue;
                if (entry != state().clients.end()) entry->second.selected = sourceID;
            }
            OperationResponse response;
            response.selectedSource = rawRecord(*selected);
            return responseOK(std::move(response));
        }
    });
}

extern "C" char* CorvaneSourcePreview(int32_t maximumDimension, const char* expectedHostPin) {
    return guardedExport("CorvaneSourcePreview", [&]() -> char* {
        const std::string pin = copyText(expectedHostPin);
        return onBorrowedSession(pin, previewLimit, [&](auto& session, const Context& ctx) {
            // Runs before the preview is requested, so no picture is fetched from a session with a
            // different pin.
            if (!sameHostPin(*session, pin)) return responseError(errViewingComputerChanged);
            // Outside the dimension's range the session refuses it with its own sentence.
            const auto dimension =
                maximumDimension < 0 ? 0u : static_cast<std::uint32_t>(maximumDimension);
            SourcePreview preview = session->sourcePreview(ctx, dimension);
            OperationResponse response;
            response.sourcePreview = rawRecord(preview);
            // The payload is wiped after rawRecord has encoded it; the other order would send an
            // emptied preview. The encoded form now lives in the response, which is handed to
            // responseOKWiped for that reason.
            wipe(preview.payload);
            return responseOKWiped(response);
        });
    });
}

extern "C" char* CorvaneStartMotion(int32_t drawableWidth, int32_t drawableHeight,
                                    uint64_t generation, int32_t maximumFramesPerSecond,
                                    const char* expectedHostPin, double normalizedX,
                                    double normalizedY, double normalizedWidth,
                                    double normalizedHeight) {
    return guardedExport("CorvaneStartMotion", [&]() -> char* {
        const std::string pin = copyText(expectedHostPin);
        // Negative sizes and rates become 0, which the session's checks refuse.
        const auto nonNegative = [](int32_t value) {
            return value < 0 ? 0u : static_cast<std::uint32_t>(value);
        };
        // Filled by position, in an order that differs from the export's parameters: the
        // normalized rectangle first, then the drawable size, then the generation. Swapping two
        // neighbours of the same type would still compile.
        const Viewport viewport{normalizedX,
                                normalizedY,
                                normalizedWidth,
                                normalizedHeight,
                                nonNegative(drawableWidth),
                                nonNegative(drawableHeight),
                                generation};
        return onBorrowedSession(pin, motionStartLimit, [&](auto& session, const Context& ctx) {
            if (!sameHostPin(*session, pin)) return responseError(errViewingComputerChanged);
            MotionStream stream =
                session->startMotion(ctx, viewport, nonNegative(maximumFramesPerSecond));
            {
                // Records the session that started this stream under the stream's request ID,
                // because the pin's current session may be a different one by the time the stream
                // is stopped. The lock covers just this write and is taken after startMotion has
                // returned.
                std::lock_guard lock(state().mutex);
                state().mediaOwners[stream.requestID] = session;
            }
            OperationResponse response;
            response.motionStream = rawRecord(stream);
            // The configuration is cleared once its encoded form is in the response, in the same
            // order as the preview's payload.
            wipe(stream.configuration);
            return responseOKWiped(response);
        });
    });
}

extern "C" char* CorvaneStopMotion(const char* hostPin, const char* requestID) {
    return guardedExport("CorvaneStopMotion", [&]() -> char* {
        // Goes through stopOwnedMedia with the request ID instead of borrowing the pin's current
        // session. The callback holds its own copy of the ID.
        return stopOwnedMedia(
            copyText(hostPin), copyText(requestID),
            [id = copyText(requestID)](ClientSession& session, const Context& ctx) {
                session.stopMotion(ctx, id);
            });
    });
}

extern "C" char* CorvaneSendMediaFeedback(const char* hostPin, const uint8_t* feedback,
                                          int32_t length) {
    return guardedExport("CorvaneSendMediaFeedback", [&]() -> char* {
        // A negative length is refused before the cast, which would turn -1 into an enormous size.
        if (length < 0) return responseError(errRequestInvalid);
        // A null pointer becomes an empty view whatever the length says. Empty text is not JSON,
        // so that case ends at the decode check below.
        SecureBuffer copy(feedback == nullptr
                              ? ByteView()
                              : ByteView(feedback, static_cast<std::size_t>(length)));
        auto decoded = json::tryDecode<MediaDeliveryFeedback>(asText(copy.view()));
        if (!decoded) return responseError(errMediaFeedbackInvalid);
        return onBorrowedSession(copyText(hostPin), feedbackLimit,
                                 [&](auto& session, const Context& ctx) {
                                     session->sendMediaFeedback(ctx, *decoded);
                                     return responseOK();
                                 });
    });
}

namespace {

// The pin travels inside the request, so it is known only after decoding. The report is optional;
// telemetry is a plain field.
struct DiagnosticsExportRequest {
    std::string expectedHostPin;
    ClientTelemetry telemetry;
    std::optional<DiagnosticReport> report;
    static constexpr auto jsonFields() {
        using S = DiagnosticsExportRequest;
        return std::tuple{json::field("expectedHostPin", &S::expectedHostPin),
                          json::field("telemetry", &S::telemetry),
                          json::field("report", &S::report)};
    }
};

}  // namespace

extern "C" char* CorvaneSendDiagnostics(const uint8_t* request, int32_t length) {
    return guardedExport("CorvaneSendDiagnostics", [&]() -> char* {
        constexpr std::string_view invalid = errDiagnosticsRequestInvalidExport;
        // Null and a length below 1 are both refused here, before the pointer is used to build the
        // copy.
        if (length < 1 || request == nullptr) return responseError(invalid);
        SecureBuffer copy(ByteView(request, static_cast<std::size_t>(length)));
        auto decoded = json::tryDecode<DiagnosticsExportRequest>(asText(copy.view()));
        if (!decoded) return responseError(invalid);
        return onBorrowedSession(
            decoded->expectedHostPin, diagnosticsLimit, [&](auto& session, const Context& ctx) {
                // Caught inside the callback so that the rejection keeps its own code. The handler
                // in onBorrowedSession would answer with a sentence alone, and the caller could
                // not tell a rejected report from a failed call.
                try {
                    session->sendDiagnostics(ctx, decoded->expectedHostPin, decoded->report,
                                             decoded->telemetry);
                } catch (const DiagnosticReportRejected& rejected) {
                    return responseErrorCode("diagnostics-rejected", rejected.what());
                }
                return responseOK();
            });
    });
}

// ---- Receives -------------------------------------------------------------------------------

extern "C" char* CorvaneBeginClientReceive(const char* hostPin, const char* receiveID,
                                           const char* kind) {
    return guardedExport("CorvaneBeginClientReceive", [&]() -> char* {
        const std::string receiveKind = copyText(kind);
        // Kind and ID are checked before the lock is taken, since neither depends on shared state.
        if (!knownReceiveKind(receiveKind)) return responseError(errClientReceiveKindInvalid);
        const std::string id = copyText(receiveID);
        if (id.empty()) return responseError(errClientReceiveIdentifierInvalid);
        const std::string pin = copyText(hostPin);
        // Held from the lookup to the insertion, so two threads cannot both find the slot free and
        // register the same kind twice.
        std::lock_guard lock(state().mutex);
        auto entry = state().clients.find(pin);
        if (entry == state().clients.end() || !entry->second.client)
            return responseError(errClientNotRunning);
        // One receive of a kind may be registered for a pin at a time. The slot is freed by
        // finishClientReceive, not by a cancellation alone.
        if (entry->second.receives.contains(receiveKind))
            return responseError(errClientReceiveInProgress);
        const std::chrono::seconds limit =
            receiveKind == "lossless-tile" ? tileReceiveLimit : receiveLimit;
        // Stores the client found under this lock, so a later replacement of the session does not
        // change which one the receive uses. The limit is 15 seconds for tile batches and 5 for
        // the other kinds, and it is already running when the caller makes the receive call.
        auto receive = std::make_shared<ClientReceive>(
            ClientReceive{id, entry->second.client,
                          withTimeout(Context::background(clientExportClock()), limit)});
        entry->second.receives[receiveKind] = std::move(receive);
        return responseOK();
    });
}

extern "C" void CorvaneCancelClientReceive(const char* hostPin, const char* receiveID,
                                           const char* kind) {
    guardedVoidExport("CorvaneCancelClientReceive", [&] {
        // An unknown kind or an ID that is not registered is ignored without an answer, so a
        // cancellation that arrives after the receive has finished does no harm.
        const std::string receiveKind = copyText(kind);
        if (!knownReceiveKind(receiveKind)) return;
        std::shared_ptr<ClientReceive> receive =
            registeredClientReceive(copyText(hostPin), copyText(receiveID), receiveKind);
        // The lookup has released the lock by now, and the shared pointer keeps the receive alive
        // even if another thread finishes it meanwhile. The registration itself stays in place.
        if (receive) receive->signal.cancel();
    });
}

extern "C" char* CorvaneReceiveMotionDatagram(const char* hostPin, const char* receiveID) {
    return guardedExport("CorvaneReceiveMotionDatagram", [&]() -> char* {
        // The kind must be spelled as it was at registration, because it is part of the lookup.
        // The sentence after it is the one for a receive that was not registered.
        return receiveOnce(hostPin, receiveID, "motion-datagram", errMotionReceiveNotRegistered,
                           [](ClientSession& session, const Context& ctx) {
                               OperationResponse response;
                               // The datagram is set as bytes, while directives, events and
                               // acknowledgements go through rawRecord.
                               response.motionDatagram = session.receiveMotionDatagram(ctx);
                               return responseOK(std::move(response));
                           });
    });
}

extern "C" char* CorvaneReceiveMediaDirective(const char* hostPin, const char* receiveID) {
    return guardedExport("CorvaneReceiveMediaDirective", [&]() -> char* {
        return receiveOnce(
            hostPin, receiveID, "media-directive", errMediaDirectiveReceiveNotRegistered,
            [](ClientSession& session, const Context& ctx) {
                OperationResponse response;
                // The directive is encoded before the response is moved into responseOK.
                response.mediaDirective = rawRecord(session.receiveMediaDirective(ctx));
                return responseOK(std::move(response));
            });
    });
}

extern "C" char* CorvaneReceiveServerEvent(const char* hostPin, const char* receiveID) {
    return guardedExport("CorvaneReceiveServerEvent", [&]() -> char* {
        return receiveOnce(hostPin, receiveID, "server-event", errServerEventReceiveNotRegistered,
                           [](ClientSession& session, const Context& ctx) {
                               OperationResponse response;
                               // Events are taken from the session given to the callback, not from
                               // a fresh lookup of the pin.
                               response.serverEvent = rawRecord(session.receiveServerEvent(ctx));
                               return responseOK(std::move(response));
                           });
    });
}

extern "C" char* CorvaneReceiveLosslessTileBatch(const char* hostPin, const char* receiveID) {
    return guardedExport("CorvaneReceiveLosslessTileBatch", [&]() -> char* {
        return receiveOnce(hostPin, receiveID, "lossless-tile", errTileReceiveNotRegistered,
                           [](ClientSession& session, const Context& ctx) {
                               OperationResponse response;
                               response.losslessTiles = session.receiveLosslessTileBatch(ctx);
                               // The response is passed as a named object and not moved, as with
                               // the preview and the motion start, the other results that go
                               // through responseOKWiped.
                               return responseOKWiped(response);
                           });
    });
}

extern "C" char* CorvaneReceiveInputAck(const char* hostPin, const char* receiveID) {
    return guardedExport("CorvaneReceiveInputAck", [&]() -> char* {
        // Follows the same register-then-receive order as the others: without an earlier
        // CorvaneBeginClientReceive for "input-ack" there is no registration to find.
        return receiveOnce(hostPin, receiveID, "input-ack",
                           errInputAcknowledgementReceiveNotRegistered,
                           [](ClientSession& session, const Context& ctx) {
                               OperationResponse response;
                               response.inputAck = rawRecord(session.receiveInputAck(ctx));
                               return responseOK(std::move(response));
                           });
    });
}
