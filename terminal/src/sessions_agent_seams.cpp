// Stand-ins for two operations that come with the agent launch and the agent answers; each says
// what it does until then.
#include "corvane/terminal/sessions.hpp"

namespace corvane::terminal {

// The saved conversation of the session; the pane's confirmation of it comes with the agent
// answers.
asio::awaitable<std::string> MacTerminalSessions::resumableConversation(
    std::shared_ptr<Runtime> runtime) {
    if (std::optional<std::string> saved = savedConversation(*runtime)) co_return *saved;
    throw TerminalFailure::command(
        "This agent has not reported its conversation yet. Send it a prompt so it reports its "
        "conversation, then try Reload; or end it and start a new session.");
}

// Agents cannot be restarted until the agent launch exists.
asio::awaitable<std::optional<TerminalReceipt>> MacTerminalSessions::restartProvider(
    std::shared_ptr<Runtime>, std::map<TerminalToolRole, std::string>,
    std::optional<TerminalCommand>, bool) {
    throw TerminalFailure::unavailable();
    co_return std::nullopt;
}

}  // namespace corvane::terminal
