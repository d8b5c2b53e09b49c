/*
 * Decides whether an interaction still counts as live, mirrors its state into the delivery
 * summary, and turns a content command's JSON text into a command whose document has passed its
 * own strict decoder.
 */
#include "corvane/transport/delivery_interactions.hpp"

#include <algorithm>

#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "corvane/transport/error.hpp"

namespace corvane::transport {

// An accepted or received response keeps the record live after the interaction has left the open
// state. Once each response has another status, such as completed, the state and the task alone
// decide.
bool InteractionRecord::live() const {
    return state == interactionOpen || taskState == taskWatching ||
           std::any_of(responses.begin(), responses.end(), [](const InteractionResponse& r) {
               return r.status == "accepted" || r.status == "received";
           });
}

void DeliveryRecord::refreshInteractionCopies() {
    if (!interaction) return;
    summary.interactionRevision = interaction->revision;
    summary.interactionState = interaction->state;
    summary.interactionHasSubmitAction = interaction->document.hasSubmitAction();
}

InteractionErrorRecord errorRecord(const InteractionError& error) {
    return {error.code, error.pointer, error.message};
}

namespace {

// The command's document as the agent wrote it, so that it is decoded strictly on its own.
struct ContentCommandDocumentText {
    std::optional<json::RawValue> document;
    static constexpr auto jsonFields() {
        using S = ContentCommandDocumentText;
        return std::tuple{json::field("document", &S::document)};
    }
};

}  // namespace

ContentCommand decodeContentCommand(std::string_view text) {
    if (text.size() > maximumContentCommandBytes)
        throw Error(std::string(errContentCommandTooLarge));
    std::optional<InteractionDocument> document;
    ContentCommand command;
    try {
        ContentCommandDocumentText raw = json::decode<ContentCommandDocumentText>(text);
        if (raw.document) document = InteractionDocument::decodeStrictly(raw.document->text);
        command = json::decode<ContentCommand>(text);
    } catch (const json::DecodeError&) {
        throw Error(std::string(errInvalidContentCommand));
    }
    // This replaces whatever the second decode left in the field, so the command carries the
    // strictly decoded document, or none when the text had none.
    command.document = std::move(document);
    return command;
}

}  // namespace corvane::transport
