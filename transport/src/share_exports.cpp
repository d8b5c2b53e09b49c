// The clipboard and application menu exports of both sides: on the Mac, switch clipboard sharing
// and take and answer each clipboard and menu request; on the phone, fetch and send clipboard
// contents and fetch and invoke the watched application's menus.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client_exports.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/application_menu.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/clipboard.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "export_inputs.hpp"
#include "host_export_calls.hpp"

using namespace corvane;
using namespace corvane::transport;

namespace {

// The first limit bounds one wait of the host app for a request; the others each bound a whole
// call from the phone. Sending the clipboard gets the longest, 120 s.
constexpr std::chrono::seconds shareReceiveLimit{5};
constexpr std::chrono::seconds clipboardFetchLimit{30};
constexpr std::chrono::seconds clipboardSendLimit{120};
constexpr std::chrono::seconds menuFetchLimit{12};
constexpr std::chrono::seconds menuInvokeLimit{7};
// The host app's answers are held to what the channels can carry at all.
constexpr std::size_t maximumClipboardResultBytes = maximumClipboardUpdateRequestBytes;
constexpr std::size_t maximumMenuResultBytes = maximumControlResponseBytes;

// The caller's JSON decoded as `Record`, the copy wiped; none for no bytes (a length of 0 or
// less). `refused` is set for bytes over `limit` or that do not decode.
template <class Record>
std::optional<Record> decodedAnswer(const std::uint8_t* bytes, std::int32_t length,
                                    std::size_t limit, bool& refused) {
    // Cleared up front so that callers can tell the two empty results apart: none with refused
    // false means no answer was supplied, none with refused true means it was unusable.
    refused = false;
    if (bytes == nullptr || length <= 0) return std::nullopt;
    // The length is known to be positive here, so the cast cannot turn a negative number into a
    // huge size.
    if (static_cast<std::size_t>(length) > limit) {
        refused = true;
        return std::nullopt;
    }
    // Decoding works on a private copy, which is cleared straight after; the caller's own buffer
    // is left as it is.
    SecureBuffer copy(ByteView(bytes, static_cast<std::size_t>(length)));
    std::optional<Record> decoded = json::tryDecode<Record>(asText(copy.view()));
    copy.clear();
    refused = !decoded;
    return decoded;
}

// Runs `call` with the session borrowed for `pin` once it still expects that Mac; `otherHost`
// otherwise. The borrow is returned on the way out; failures give their sentence.
template <class Call>
char* withBorrowedSession(const std::string& pin, std::string_view otherHost, Call&& call) {
    // Declared outside the try so the session outlives it. A failed borrow returns before giveBack
    // exists, so only a borrow that succeeded is given back.
    BorrowedClient borrowed;
    try {
        borrowed = borrowClient(pin);
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
    // From here the destructor returns the session on every way out, also when the host check
    // fails or the call throws. The call must not keep the session reference.
    BorrowReturn giveBack{borrowed.release};
    // An empty otherHost skips the check, for calls where the session compares the pin itself.
    if (!otherHost.empty() && !sameHostPin(*borrowed.session, pin)) return responseError(otherHost);
    try {
        return call(*borrowed.session);
    } catch (const Error& failure) {
        // Only Error becomes a sentence here; other exceptions travel on to the guardedExport
        // around each caller.
        return responseError(failure.what());
    }
}

// A limit of a phone export, on the clock of the client exports.
ContextAndCancel phoneLimit(std::chrono::seconds limit) {
    // The limit starts from a background context, so it ends by time or by its own cancel and is
    // not tied to a host.
    return withTimeout(Context::background(clientExportClock()), limit);
}

// The next request of a host hand-over within 5 s on the host's clock, as `member`;
// "receive-idle" when none comes. `wipe` clears what the request carried once it is encoded.
template <class Receive, class Wipe>
char* receiveShareRequest(Server& host, JsonRecord OperationResponse::*member, Receive&& receive,
                          Wipe&& wipeCarried) {
    // Built on the host's context, so the wait ends early when that context does, not only after 5
    // s.
    ContextAndCancel limit = withTimeout(host.context(), shareReceiveLimit);
    auto request = receive(limit.context);
    if (!request) {
        // The context's own error tells why nothing came, so an idle wait can be told from a host
        // that is going away.
        const ContextError endedBy = limit.context.err();
        return receiveErrorResponse(endedBy, toString(endedBy));
    }
    OperationResponse response;
    response.*member = json::RawValue{json::encode(*request)};
    // Must follow the encoding, since it empties the request. The encoded text in the response is
    // then wiped by responseOKWiped.
    wipeCarried(*request);
    return responseOKWiped(response);
}

}  // namespace

// ---- Clipboard ------------------------------------------------------------------------------

extern "C" char* CorvaneSetClipboardAvailable(int32_t available) {
    // Any nonzero value switches sharing on, as is usual for C flags.
    return guardedExport("CorvaneSetClipboardAvailable", [&]() -> char* {
        return withCurrentHost([&](Server& host) {
            host.setClipboardAvailable(available != 0);
            return responseOK();
        });
    });
}

// The host app calls this again and again to take requests one at a time, and answers each through
// CorvaneCompleteClipboardRequest with the request's ID.
extern "C" char* CorvaneReceiveClipboardRequest(void) {
    return guardedExport("CorvaneReceiveClipboardRequest", [&]() -> char* {
        return withCurrentHost([&](Server& host) {
            return receiveShareRequest(
                host, &OperationResponse::clipboardRequest,
                [&](const Context& ctx) { return host.receiveClipboardRequest(ctx); },
                [](ClipboardRequest& request) {
                    // Only a request that carries an update brings contents with it; a plain fetch
                    // has nothing to clear.
                    if (request.update) request.update->clear();
                });
        });
    });
}

// Passing no bytes is valid: it answers without contents, as for a refusal that has just an error
// code.
extern "C" char* CorvaneCompleteClipboardRequest(const char* requestID, int32_t accepted,
                                                 const uint8_t* update, int32_t updateLength,
                                                 const char* errorCode) {
    return guardedExport("CorvaneCompleteClipboardRequest", [&]() -> char* {
        bool refused = false;
        std::optional<ClipboardUpdate> decoded = decodedAnswer<ClipboardUpdate>(
            update, updateLength, maximumClipboardResultBytes, refused);
        // Bad bytes are turned down before the host is reached, so the request has not been
        // completed by this call.
        if (refused) return responseError(errClipboardResultInvalid);
        // Holds a reference and is declared after decoded, so it is destroyed first and clears
        // contents that still exist. That also covers a missing host and an exception on the way.
        struct WipeDecoded {
            std::optional<ClipboardUpdate>& update;
            ~WipeDecoded() {
                if (update) update->clear();
            }
        } wipeDecoded{decoded};
        return withCurrentHost([&](Server& host) {
            host.completeClipboardRequest(copyText(requestID), accepted != 0, decoded,
                                          copyText(errorCode));
            return responseOK();
        });
    });
}

extern "C" char* CorvaneFetchClipboard(const char* expectedHostPin) {
    return guardedExport("CorvaneFetchClipboard", [&]() -> char* {
        return withBorrowedSession(
            copyText(expectedHostPin), otherClipboardHost, [&](ClientSession& session) {
                ContextAndCancel limit = phoneLimit(clipboardFetchLimit);
                std::optional<ClipboardUpdate> fetched;
                try {
                    // An oversized clipboard is caught inside the call so that it gets its own
                    // code; the outer handler would give only a sentence.
                    fetched = session.fetchClipboard(limit.context);
                } catch (const ClipboardTooLargeError& tooLarge) {
                    return responseErrorCode("clipboard-too-large", tooLarge.what());
                }
                OperationResponse response;
                // No update is still a success: the response then simply lacks clipboardUpdate.
                if (fetched) {
                    response.clipboardUpdate = json::RawValue{json::encode(*fetched)};
                    // The contents now exist in encoded form, and that copy is wiped when the
                    // response is made.
                    fetched->clear();
                }
                return responseOKWiped(response);
            });
    });
}

extern "C" char* CorvaneSendClipboardUpdate(const uint8_t* update, int32_t length,
                                            const char* expectedHostPin) {
    return guardedExport("CorvaneSendClipboardUpdate", [&]() -> char* {
        // Here the bytes are required, unlike in the host's answer. The test for less than 1 has
        // to come before the cast, which would turn -1 into the largest size.
        if (update == nullptr || length < 1 ||
            static_cast<std::size_t>(length) > maximumClipboardUpdateRequestBytes)
            return responseError(errClipboardUpdateTooLarge);
        SecureBuffer copy(ByteView(update, static_cast<std::size_t>(length)));
        std::optional<ClipboardUpdate> decoded =
            json::tryDecode<ClipboardUpdate>(asText(copy.view()));
        // Cleared before the result is looked at, so bytes that failed to decode do not linger
        // either.
        copy.clear();
        if (!decoded) return responseError(errClipboardUpdateInvalid);
        // Clears the decoded contents on each return below, including when no session can be
        // borrowed or sending fails.
        struct WipeDecoded {
            ClipboardUpdate& update;
            ~WipeDecoded() { update.clear(); }
        } wipeDecoded{*decoded};
        // The session checks the Mac's pin itself, with its own sentences.
        return withBorrowedSession(copyText(expectedHostPin), {}, [&](ClientSession& session) {
            ContextAndCancel limit = phoneLimit(clipboardSendLimit);
            // The pin is passed along because the empty otherHost above has switched off the check
            // in withBorrowedSession.
            session.sendClipboardUpdate(limit.context, copyText(expectedHostPin), *decoded);
            return responseOK();
        });
    });
}

// ---- Application menus ----------------------------------------------------------------------

extern "C" char* CorvaneReceiveApplicationMenuRequest(void) {
    // Works like the clipboard receive, with the same 5 s wait, but its wipe step does nothing to
    // the request.
    return guardedExport("CorvaneReceiveApplicationMenuRequest", [&]() -> char* {
        return withCurrentHost([&](Server& host) {
            return receiveShareRequest(
                host, &OperationResponse::applicationMenuRequest,
                [&](const Context& ctx) { return host.receiveApplicationMenuRequest(ctx); },
                [](ApplicationMenuRequest&) {});
        });
    });
}

// Mind the argument order: errorCode comes before the snapshot here, but after the update in the
// clipboard export.
extern "C" char* CorvaneCompleteApplicationMenuRequest(const char* requestID, int32_t accepted,
                                                       const char* errorCode,
                                                       const uint8_t* snapshot,
                                                       int32_t snapshotLength) {
    return guardedExport("CorvaneCompleteApplicationMenuRequest", [&]() -> char* {
        bool refused = false;
        std::optional<ApplicationMenuSnapshot> decoded = decodedAnswer<ApplicationMenuSnapshot>(
            snapshot, snapshotLength, maximumMenuResultBytes, refused);
        // An oversized or undecodable snapshot stops here with the request uncompleted, while an
        // absent one goes on as none.
        if (refused) return responseError(errMenuResultInvalid);
        return withCurrentHost([&](Server& host) {
            host.completeApplicationMenuRequest(copyText(requestID), accepted != 0,
                                                copyText(errorCode), decoded);
            return responseOK();
        });
    });
}

// A session that belongs to another Mac is refused before any request is made, so one Mac's menus
// are not shown as another's.
extern "C" char* CorvaneFetchApplicationMenu(const char* expectedHostPin) {
    return guardedExport("CorvaneFetchApplicationMenu", [&]() -> char* {
        return withBorrowedSession(
            copyText(expectedHostPin), otherMenuHost, [&](ClientSession& session) {
                ContextAndCancel limit = phoneLimit(menuFetchLimit);
                OperationResponse response;
                // The fetch throws on failure, and withBorrowedSession turns an Error into its
                // sentence, so a response is built only from a real snapshot.
                response.applicationMenu =
                    json::RawValue{json::encode(session.fetchApplicationMenu(limit.context))};
                // Moved into an ordinary reply: unlike clipboard contents, the menu text is not
                // wiped.
                return responseOK(std::move(response));
            });
    });
}

// The session and item IDs are passed on without being checked here. Success returns a bare OK
// with no new snapshot, so a caller that wants the menus as they are afterwards has to fetch them
// again.
extern "C" char* CorvaneInvokeApplicationMenu(const char* sessionID, const char* itemID,
                                              const char* expectedHostPin) {
    return guardedExport("CorvaneInvokeApplicationMenu", [&]() -> char* {
        return withBorrowedSession(copyText(expectedHostPin), otherMenuHost,
                                   [&](ClientSession& session) {
                                       ContextAndCancel limit = phoneLimit(menuInvokeLimit);
                                       session.invokeApplicationMenuItem(
                                           limit.context, copyText(sessionID), copyText(itemID));
                                       return responseOK();
                                   });
    });
}
