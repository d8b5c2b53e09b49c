// The host's content and notification exports: content commands and trusted notifications for a
// paired phone, the push relay's configuration and status, and the notification level.
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/content_commands.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/delivery_relay.hpp"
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

// Takes JSON that is already encoded and places it in the response as a raw value, so it nests as
// an object and is not quoted as a string.
char* contentResultResponse(std::string json) {
    OperationResponse response;
    response.contentResult = json::RawValue{std::move(json)};
    return responseOK(std::move(response));
}

char* notificationResultResponse(const NotificationResult& result) {
    OperationResponse response;
    response.notificationResult = json::RawValue{json::encode(result)};
    return responseOK(std::move(response));
}

}  // namespace

// Blocks the calling thread until the command is answered; a "list" waits for the phone. An
// interaction refusal comes back as an OK response with the error inside its content result.
extern "C" char* CorvaneContentCommand(const char* clientID, const char* command) {
    return guardedExport("CorvaneContentCommand", [&] {
        return withCurrentHost([&](Server& host) {
            return contentResultResponse(
                runContentCommandJSON(host, copyText(clientID), copyText(command)));
        });
    });
}

// Calls queueDelivery directly and not through runContent, so the category the app supplied is
// kept, where a "message" sent through CorvaneContentCommand always becomes "custom_message".
extern "C" char* CorvaneTrustedNotification(const char* clientID, const char* command) {
    return guardedExport("CorvaneTrustedNotification", [&] {
        return withCurrentHost([&](Server& host) {
            std::optional<ContentCommand> decoded =
                json::tryDecode<ContentCommand>(copyText(command));
            if (!decoded) return responseError(errInvalidNotification);
            // Whatever the app names, a trusted notification is a message.
            decoded->action = "message";
            return contentResultResponse(
                json::encode(queueDelivery(host, copyText(clientID), std::move(*decoded))));
        });
    });
}

// The configuration is decoded before the host is looked up, so malformed input gets its own error
// whether or not a host is running.
extern "C" char* CorvaneConfigureNotificationProvider(const char* configuration) {
    return guardedExport("CorvaneConfigureNotificationProvider", [&] {
        SecureBuffer text(asBytes(copyText(configuration)));
        std::optional<NotificationProviderConfig> config =
            json::tryDecode<NotificationProviderConfig>(asText(text.view()));
        // The raw text is no longer needed once decoded, and clearing it here covers each of the
        // returns below.
        text.clear();
        if (!config) return responseError(errInvalidProviderConfiguration);
        std::shared_ptr<Server> host;
        try {
            // Uses currentHost and not withCurrentHost, because a missing host is not always a
            // failure here: with both relay addresses empty the call succeeds with a blank result,
            // and with either one set it reports the lookup's error.
            host = currentHost();
        } catch (const Error& failure) {
            // Without a host, clearing both addresses is already done.
            if (!config->sandboxRelayURL.empty() || !config->productionRelayURL.empty())
                return responseError(failure.what());
            return notificationResultResponse(NotificationResult{});
        }
        try {
            return notificationResultResponse(host->configureNotificationProvider(*config));
        } catch (const Error& failure) {
            // The host's own sentence becomes the error response; exceptions of other types travel
            // on to guardedExport.
            return responseError(failure.what());
        }
    });
}

// Has no answer of its own for a missing host, unlike the configure call, and leaves that case to
// withCurrentHost.
extern "C" char* CorvaneNotificationProviderStatus(void) {
    return guardedExport("CorvaneNotificationProviderStatus", [&] {
        return withCurrentHost(
            [&](Server& host) { return notificationResultResponse(host.notificationStatus()); });
    });
}

// The level travels in its own response field and not as raw JSON like the results above.
extern "C" char* CorvaneNotificationLevel(const char* clientID, const char* category,
                                          const char* sessionID, const char* projectID) {
    return guardedExport("CorvaneNotificationLevel", [&] {
        return withCurrentHost([&](Server& host) {
            OperationResponse response;
            response.notificationLevel =
                notificationLevel(host, copyText(clientID), copyText(category), copyText(sessionID),
                                  copyText(projectID));
            return responseOK(std::move(response));
        });
    });
}
