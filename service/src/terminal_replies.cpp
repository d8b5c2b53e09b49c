#include "terminal_replies.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "corvane/platform/log.hpp"
#include "corvane/service/host_service.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/transport/content_commands.hpp"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_operations.hpp"

namespace corvane::service {

namespace {

const log::Logger repliesLogger("net.halberk.corvane", "terminal-replies");

using terminal::TerminalSessions;

std::string_view receiptStateWord(terminal::TerminalReceipt::State state) {
    switch (state) {
        case terminal::TerminalReceipt::State::pending:
            return "pending";
        case terminal::TerminalReceipt::State::delivered:
            return "delivered";
        case terminal::TerminalReceipt::State::rejected:
            return "rejected";
        case terminal::TerminalReceipt::State::unknown:
            return "unknown";
    }
    return "";
}

// Whether the command notifies the phone on behalf of the agent's session: a message, or an
// interaction presented with a notification.
bool notifiesForSession(const transport::ContentCommand& command) {
    if (command.sessionID.empty()) return false;
    return command.action == "message" ||
           (command.action == "interaction-present" && command.notificationLevel != "off");
}

// Whether the phone `owner` may still answer for the session: it is the phone's and terminals
// are served.
asio::awaitable<bool> mayAnswer(TerminalSessions& sessions, std::string id, std::string owner) {
    co_return (co_await sessions.interactionSession(std::move(id), std::move(owner))).has_value();
}

// A lookup in the sessions for an agent's command; nothing while the terminals are not served.
template <class T>
std::optional<T> sessionsLookup(
    HostService& host,
    const std::function<asio::awaitable<std::optional<T>>(TerminalSessions&)>& lookup) {
    try {
        return host.withTerminals<std::optional<T>>(lookup);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

TerminalReplies::TerminalReplies(HostService& host) : host_(host) {}

TerminalReplies::~TerminalReplies() {
    stop();
}

void TerminalReplies::offer(const std::string& sessionID) {
    if (stopping_) return;
    worker_.submit([this, sessionID] { deliver(sessionID); });
}

void TerminalReplies::settle(const std::string& sessionID, const std::string& responseID) {
    if (stopping_) return;
    worker_.submit([this, sessionID, responseID] { acknowledge(sessionID, responseID); });
}

void TerminalReplies::stop() {
    stopping_ = true;
    worker_.shutdown();
}

void TerminalReplies::deliver(const std::string& sessionID) {
    if (stopping_) return;
    try {
        for (const transport::TerminalAnswer& answer :
             transport::terminalAnswers(host_.server(), sessionID)) {
            if (stopping_) return;
            const bool answerable = host_.withTerminals<bool>([&](TerminalSessions& sessions) {
                return mayAnswer(sessions, answer.sessionID, answer.clientID);
            });
            if (!answerable) continue;
            const std::optional<terminal::TerminalReceipt> receipt =
                host_.withTerminals<std::optional<terminal::TerminalReceipt>>(
                    [&](TerminalSessions& sessions) {
                        return sessions.deliverInteraction(answer.sessionID, answer.clientID,
                                                           answer.conversationID, answer.responseID,
                                                           answer.text);
                    });
            if (receipt)
                repliesLogger.debug("answer {} for session {}: {}", receipt->id, sessionID,
                                    receiptStateWord(receipt->state));
        }
    } catch (const std::exception& error) {
        // The answers stay stored; the agent's next turn offers them again.
        repliesLogger.error("answers for session {} were not offered: {}", sessionID, error.what());
    }
}

void TerminalReplies::acknowledge(const std::string& sessionID, const std::string& responseID) {
    try {
        host_.withTerminals<void>([&](TerminalSessions& sessions) {
            return sessions.acknowledgeInteractionHandoff(sessionID, responseID);
        });
    } catch (const std::exception& error) {
        repliesLogger.error("the handoff of session {} was not removed: {}", sessionID,
                            error.what());
    }
}

transport::ContentCommandSteps HostService::agentCommandSteps(const std::string& clientID) {
    // The agent's turn that a notification of the command announces, read before it is sent.
    auto turn = std::make_shared<std::optional<std::string>>();
    transport::ContentCommandSteps steps;
    steps.prepare = [this, clientID, turn](transport::ContentCommand& command) {
        const std::string session = command.sessionID;
        if (notifiesForSession(command))
            *turn = sessionsLookup<std::string>(*this, [&](TerminalSessions& sessions) {
                return sessions.notificationTurn(session, clientID);
            });
        std::optional<transport::InteractionReplyTo>& replyTo = command.replyTo;
        if (command.action != "interaction-present" || !replyTo || replyTo->mode != "terminal" ||
            session.empty())
            return;
        // The answer is typed into the conversation of the agent in that session; a session
        // without one (a shell, or an agent that has not told its conversation) gets it as a
        // result of the agent's own calls instead.
        const std::optional<std::string> conversation =
            sessionsLookup<std::string>(*this, [&](TerminalSessions& sessions) {
                return sessions.interactionConversation(session, clientID);
            });
        if (conversation)
            replyTo->conversationID = *conversation;
        else
            replyTo = transport::InteractionReplyTo{"result", {}};
    };
    steps.ran = [this, clientID, turn](const transport::ContentCommand& command,
                                       const transport::ContentResult& result) {
        const bool refused = result.interaction && result.interaction->error;
        if (!*turn || !result.delivery || refused) return;
        try {
            withTerminals<void>([&](TerminalSessions& sessions) {
                return sessions.noteExplicitNotification(command.sessionID, clientID, **turn);
            });
        } catch (const std::exception&) {
            // The terminals stopped meanwhile: there is no turn left to mark.
        }
    };
    return steps;
}

}  // namespace corvane::service
