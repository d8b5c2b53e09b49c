// The operations on a host's delivery queue: creating a delivery from a content command, the
// agent's interaction operations and their response waits, the phone's answers, and the
// notification level and provider status the host app asks for.
//
// Functions ending in "Locked" run with Server::deliveryMutex() held; the others take it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/context.hpp"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_interactions.hpp"
#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class Server;
struct DeliveryRecord;

inline constexpr std::size_t maximumMessageValiditySeconds = 2592000;
inline constexpr std::size_t maximumQueuedArchiveBytes = 262144000;
inline constexpr std::size_t maximumActiveMessages = 1000;
inline constexpr std::size_t maximumActiveContentDeliveries = 50;
inline constexpr std::size_t maximumMessagesPerSourceMinute = 20;
inline constexpr std::int64_t maximumInteractionWaitMilliseconds = 25000;

// The same limit refusing an interaction: its code and sentence.
inline constexpr std::string_view errInteractionRateLimitedCode = "rate_limited";

// Makes a delivery of the command ("message", "link", "send", "show", "open" or "delete") for
// the phone and answers its stored summary, and for an interaction its snapshot. Throws Error
// with the refusal's sentence, InteractionError for the interaction refusals (the rate limit
// among them), and the queue's load, expiry and save errors; nothing is stored then.
ContentResult queueDelivery(Server& server, const std::string& clientID, ContentCommand command);

// Runs one "interaction-" command, waiting up to its waitMilliseconds for responses, or until the
// host begins to stop (Server::endWaits), whichever comes first. Refusals come back inside the
// result's interaction error; a queue failure as "storage_unavailable".
ContentResult waitInteraction(Server& server, const Context& ctx, const std::string& clientID,
                              const ContentCommand& command);

// The phone's read of an interaction, with its answer when it brings one. Refusals travel in the
// result's error.
InteractionResult exchangeInteractionLocked(Server& server, const std::string& clientID,
                                            const std::string& interactionID,
                                            const std::optional<InteractionSubmission>& submission,
                                            const std::string& responseID);

// The level a message of that kind for the phone would get now. Throws Error "Unknown
// notification category" and the device store's load errors.
std::string notificationLevel(Server& server, std::string_view clientID, std::string_view category,
                              std::string_view sessionID, std::string_view projectID);

// The device rows of the provider status (configured and the environments are the push relay's,
// false until one is configured).
NotificationProviderStatus notificationProviderStatusLocked(Server& server);

// A phone's answer that an agent waits for in a terminal session: what is typed there for it.
struct TerminalAnswer {
    std::string clientID;  // the phone that answered
    std::string sessionID;
    std::string conversationID;
    std::string responseID;
    std::string text;  // interactionAnswerText of the answer
};

// The answers to the interactions that asked for a terminal reply in session `sessionID`, as long
// as no receipt of the agent has completed or rejected them, oldest first. Throws the queue's
// load and expiry errors.
std::vector<TerminalAnswer> terminalAnswers(Server& server, std::string_view sessionID);

// The snapshot of a record that carries an interaction.
InteractionSnapshot interactionSnapshot(const DeliveryRecord& record, std::string_view hostID);

}  // namespace corvane::transport
