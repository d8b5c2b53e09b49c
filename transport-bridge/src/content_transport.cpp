// Content deliveries: the history row of an agent interaction, the host's content commands and
// trusted notifications, and the phone's receipt of deliveries, its reports on them and its
// actions on the content it stored.
#include "corvane/transport-bridge/content_transport.hpp"

#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

namespace {

// True as soon as one action has the type "submit"; the action's key plays no part, and a document
// without actions offers none.
bool offersSubmitAction(const core::InteractionDocument& document) {
    if (!document.actions) return false;
    for (const auto& [key, entry] : *document.actions) {
        if (entry.value.type == "submit") return true;
    }
    return false;
}

// The library's content result of a host-side call, which it must carry.
ContentResult requiredContentResult(char* result) {
    return requireMember(std::move(decodeOperation(result).contentResult));
}

}  // namespace

// Builds the row from the interaction alone. Category, action and status are fixed texts, the same
// for every interaction, while the revision, state and submit flag are copies taken now and do not
// follow later changes of the interaction.
DeliverySummary::DeliverySummary(const core::InteractionSnapshot& interaction, const Clock& clock)
    : interactionRevision(interaction.revision),
      interactionState(interaction.state),
      interactionHasSubmitAction(offersSubmitAction(interaction.document)),
      category("custom_message"),
      source(interaction.source),
      sessionID(interaction.sessionID),
      projectID(interaction.projectID),
      id(interaction.id),
      action("message"),
      title(interaction.document.title),
      expiresUnix(interaction.expiresUnix),
      status("received") {
    // Toward zero, to whole milliseconds.
    createdUnixMilliseconds = interaction.createdUnixMilliseconds.value_or(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch())
            .count());
}

asio::awaitable<ContentResult> TransportController::contentCommand(std::string clientID,
                                                                   std::string command) {
    // The job owns both strings, so the pointers from c_str() stay valid for as long as the
    // library call runs.
    auto run = [clientID = std::move(clientID), command = std::move(command)] {
        return requiredContentResult(
            transportExports().contentCommand(clientID.c_str(), command.c_str()));
    };
    co_return co_await blocking(QualityOfService::utility, std::move(run));
}

asio::awaitable<ContentResult> TransportController::trustedNotification(std::string clientID,
                                                                        std::string command) {
    auto queue = [clientID = std::move(clientID), command = std::move(command)] {
        // Goes through requiredContentResult like contentCommand, so an answer that decodes but
        // lacks a content result still fails.
        return requiredContentResult(
            transportExports().trustedNotification(clientID.c_str(), command.c_str()));
    };
    co_return co_await blocking(QualityOfService::utility, std::move(queue));
}

asio::awaitable<std::optional<ContentDelivery>> TransportController::receiveContent(
    std::filesystem::path root, std::string expectedHostPin, std::stop_token task) {
    // The pin is copied, not moved, because it is needed again below as the argument of
    // runClientOperation. The root is captured as its native string, whose c_str() is what the
    // library takes.
    auto receive = [root = root.native(), expectedHostPin](const char* operationID) {
        TransportOperationResponse response = decodeOperation(
            transportExports().receiveContent(operationID, root.c_str(), expectedHostPin.c_str()));
        // Reached only when decodeOperation did not throw, so a failed receive never counts as a
        // sign of life. An answer without a delivery does count, since the host was reached all
        // the same.
        RemoteLiveness::succeeded(expectedHostPin);
        return std::move(response.contentDelivery);
    };
    co_return co_await runClientOperation(std::move(expectedHostPin), true, std::move(receive),
                                          std::move(task));
}

// The status text is passed on as given; no check of its value happens here.
asio::awaitable<void> TransportController::contentProgress(std::string id, std::string status,
                                                           std::string hostPin) {
    auto report = [id = std::move(id), status = std::move(status), hostPin = std::move(hostPin)] {
        decodeOperation(
            transportExports().contentProgress(hostPin.c_str(), id.c_str(), status.c_str()));
    };
    co_await blocking(QualityOfService::utility, std::move(report));
}

asio::awaitable<void> TransportController::completeContent(std::string id, ContentResult result,
                                                           std::string hostPin) {
    // Encoded before the job is handed over, so an encoding failure surfaces without the library
    // being called. The JSON then goes as a C string, without the separate length that the
    // clipboard and input calls pass.
    std::string encoded = json::encode(result);
    auto complete = [id = std::move(id), encoded = std::move(encoded),
                     hostPin = std::move(hostPin)] {
        decodeOperation(
            transportExports().completeContent(hostPin.c_str(), id.c_str(), encoded.c_str()));
    };
    co_await blocking(QualityOfService::utility, std::move(complete));
}

asio::awaitable<ContentResult> TransportController::localContent(std::filesystem::path root,
                                                                 std::string action,
                                                                 std::string id) {
    std::string command;
    {
        // The writer builds the command so that quotes or backslashes in the ID cannot break the
        // JSON: an action "x" on the ID "a1" gives {"action":"x","id":"a1"}. Its block ends before
        // the string is moved into the job, so no writer is left bound to a moved-from string.
        json::Writer writer(command);
        writer.beginObject();
        writer.key("action");
        writer.string(action);
        writer.key("id");
        writer.string(id);
        writer.endObject();
    }
    auto run = [root = root.native(), command = std::move(command)] {
        // Works on the content under the given root and takes neither a pin nor a client ID.
        return requiredContentResult(
            transportExports().localContent(root.c_str(), command.c_str()));
    };
    co_return co_await blocking(QualityOfService::utility, std::move(run));
}

}  // namespace corvane::transport_bridge
