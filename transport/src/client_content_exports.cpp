// The phone's content, notification and URL exports: local actions on saved content, the next
// content delivery and its reports, the notification exchange, and the next link to open.
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "client_exports.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/client_content.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_sync.hpp"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/notification_result.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/sentences.hpp"
#include "export_inputs.hpp"

using namespace corvane;
using namespace corvane::transport;

namespace {

// One limit covers the whole nextContent call: the poll's wait at the host, the waits for locks
// and the download. An archive that needs longer is broken off and can be resumed by a later call.
constexpr std::chrono::seconds receiveContentLimit{90};
constexpr std::chrono::seconds contentReportLimit{5};
constexpr std::chrono::seconds urlOpenLimit{3};
constexpr std::chrono::seconds waitingNotificationLimit{15};
constexpr std::chrono::seconds notificationLimit{5};
// The largest result a phone reports: what the Mac reads of one content poll.
constexpr std::size_t maximumContentResultBytes = maximumContentPollBytes;

// Finishes a looked-up operation when the export leaves.
struct ContentOperationFinish {
    // Built with a null operation before the lookup, so a failed lookup leaves nothing to finish.
    // Once set, the operation is finished on each way out, and the shared pointer keeps it alive
    // until then.
    std::string id;
    std::shared_ptr<ClientOperation> operation;
    ~ContentOperationFinish() {
        if (operation) finishClientOperation(id, operation);
    }
};

// The registered operation of the id, or the failure envelope in `failed`.
std::shared_ptr<ClientOperation> contentOperation(const std::string& id, char*& failed) {
    // A null return and a filled `failed` go together: the caller must return `failed` as its own
    // result. Failures other than Error pass through to guardedExport.
    try {
        return registeredClientOperation(id);
    } catch (const Error& failure) {
        failed = responseError(failure.what());
        return nullptr;
    }
}

// Runs a call on the borrowed session of `pin` under `limit`, which the app cannot cancel; a
// failure becomes its sentence, or `sentence` when one is given.
template <class Run>
char* onBorrowedSession(const char* pin, std::chrono::seconds limit, std::string_view sentence,
                        Run&& run) {
    BorrowedClient borrowed;
    try {
        borrowed = borrowClient(copyText(pin));
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
    // Holds a reference to borrowed.release, so it is declared after `borrowed`; being declared
    // before the context, it gives the session back after the bounded context has gone. A failed
    // borrow returns earlier, with nothing to give back.
    BorrowReturn giveBack{borrowed.release};
    ContextAndCancel bounded = withTimeout(Context::background(clientExportClock()), limit);
    try {
        return run(*borrowed.session, bounded.context);
    } catch (const Error& failure) {
        // With `sentence` empty the failure speaks for itself; CorvaneTakeURLOpen passes one, so
        // each Error there reads the same to the app.
        return responseError(sentence.empty() ? std::string_view(failure.what()) : sentence);
    }
}

// `member` picks the payload field to fill, and the JSON goes in as already encoded text, so one
// helper serves contentResult, contentDelivery, urlOpen and notificationResult.
char* withRecord(JsonRecord OperationResponse::*member, std::string json) {
    OperationResponse response;
    response.*member = json::RawValue{std::move(json)};
    return responseOKWiped(response);
}

}  // namespace

extern "C" char* CorvaneLocalContent(const char* root, const char* command) {
    return guardedExport("CorvaneLocalContent", [&]() -> char* {
        ContentCommand decoded;
        try {
            // Decoding has its own try, so an InteractionError gives the fixed sentence for a bad
            // command, while another Error keeps its own text.
            decoded = decodeContentCommand(copyText(command));
        } catch (const InteractionError&) {
            return responseError(errInvalidContentCommand);
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        // Catches std::exception, wider than the Error above, so failures of other types from
        // localContent also reach the app as their text.
        try {
            return withRecord(&OperationResponse::contentResult,
                              json::encode(localContent(copyText(root), decoded)));
        } catch (const std::exception& failure) {
            return responseError(failure.what());
        }
    });
}

extern "C" char* CorvaneReceiveContent(const char* operationID, const char* root,
                                       const char* expectedHostPin) {
    return guardedExport("CorvaneReceiveContent", [&]() -> char* {
        char* failed = nullptr;
        ContentOperationFinish finish{copyText(operationID), nullptr};
        finish.operation = contentOperation(finish.id, failed);
        if (!finish.operation) return failed;
        const ClientOperation& operation = *finish.operation;
        // Checked before nextContent, so a delivery from another host does not touch this content
        // root.
        if (!sameHostPin(*operation.client, copyText(expectedHostPin)))
            return responseError(errOtherHostContent);
        // Derived from the operation's own context, so the call is limited by that context's end
        // or by 90 seconds, whichever comes first.
        ContextAndCancel limit = withTimeout(operation.signal.context, receiveContentLimit);
        std::optional<ContentDelivery> delivery;
        try {
            delivery = operation.client->nextContent(limit.context, copyText(root));
        } catch (const std::exception& failure) {
            return operationFailure(operation, failure.what());
        }
        // None covers both an empty queue and an expired delivery. A failed install is not
        // reported here but below, inside the delivery's error field.
        if (!delivery) return responseOK();
        return withRecord(&OperationResponse::contentDelivery, json::encode(*delivery));
    });
}

extern "C" char* CorvaneCompleteContent(const char* hostPin, const char* requestID,
                                        const char* result) {
    return guardedExport("CorvaneCompleteContent", [&]() -> char* {
        const std::string text = copyText(result);
        std::optional<ContentResult> decoded;
        // Text over the limit is not decoded at all and leaves `decoded` empty, the same as text
        // that does not parse.
        if (text.size() <= maximumContentResultBytes)
            decoded = json::tryDecode<ContentResult>(text);
        return onBorrowedSession(hostPin, contentReportLimit, {},
                                 [&](ClientSession& session, const Context& ctx) {
                                     // Judged after the session is borrowed, so a pin that cannot
                                     // be borrowed is reported first when both are wrong. The bad
                                     // result is not sent.
                                     if (!decoded) return responseError(errInvalidContentResult);
                                     session.completeContent(ctx, copyText(requestID), *decoded);
                                     return responseOK();
                                 });
    });
}

extern "C" char* CorvaneContentProgress(const char* hostPin, const char* requestID,
                                        const char* status) {
    return guardedExport("CorvaneContentProgress", [&]() -> char* {
        return onBorrowedSession(
            hostPin, contentReportLimit, {}, [&](ClientSession& session, const Context& ctx) {
                session.contentProgress(ctx, copyText(requestID), copyText(status));
                return responseOK();
            });
    });
}

extern "C" char* CorvaneTakeURLOpen(const char* hostPin) {
    return guardedExport("CorvaneTakeURLOpen", [&]() -> char* {
        return onBorrowedSession(
            hostPin, urlOpenLimit, errURLRequestFailed,
            [&](ClientSession& session, const Context& ctx) {
                std::optional<URLOpenRequest> request = session.takeURLOpen(ctx);
                // No link waiting is a success without payload, not a failure.
                if (!request) return responseOK();
                return withRecord(&OperationResponse::urlOpen, json::encode(*request));
            });
    });
}

extern "C" char* CorvaneNotificationExchange(const char* operationID, const char* exchange) {
    return guardedExport("CorvaneNotificationExchange", [&]() -> char* {
        char* failed = nullptr;
        ContentOperationFinish finish{copyText(operationID), nullptr};
        finish.operation = contentOperation(finish.id, failed);
        if (!finish.operation) return failed;
        const ClientOperation& operation = *finish.operation;
        std::optional<NotificationExchange> decoded;
        // A null exchange leaves `decoded` empty and ends in the invalid-exchange answer, like one
        // that is too long or does not parse.
        if (exchange != nullptr) {
            // The exchange may carry the relay grant's token: its copy is zeroed.
            const SecureBuffer copy(
                ByteView(reinterpret_cast<const std::uint8_t*>(exchange), std::strlen(exchange)));
            // Its "type" is the session's to set.
            if (copy.size() <= maximumContentPollBytes)
                decoded = json::tryDecode<NotificationExchange>(asText(copy.view()));
        }
        if (!decoded) return responseError(errInvalidNotificationExchange);
        // Read before `decoded` is moved into the call below. An exchange with waitSeconds 10 gets
        // 15 seconds, one with 0 gets 5.
        const auto limit = decoded->waitSeconds > 0 ? waitingNotificationLimit : notificationLimit;
        ContextAndCancel bounded = withTimeout(operation.signal.context, limit);
        NotificationResult result;
        try {
            result = operation.client->exchangeNotifications(bounded.context, *std::move(decoded));
        } catch (const std::exception& failure) {
            return operationFailure(operation, failure.what());
        }
        return withRecord(&OperationResponse::notificationResult, json::encode(result));
    });
}
