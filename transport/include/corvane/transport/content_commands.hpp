// The host app's content commands for a paired phone (Server::runContent) and the one text form
// of a command and its result that the library interface and the service's control socket use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class Server;
struct ContentCommand;
struct ContentResult;

// How long a content command may run, "list" waiting for the phone included.
inline constexpr std::chrono::seconds contentCommandLimit{120};
// A phone whose latest content poll is younger than this is taken as reachable by "list".
inline constexpr std::chrono::seconds contentPollRecency{5};

// What a caller adds around one content command: `prepare` may change the decoded command
// before it runs, and `ran` is given the command and its result once it ran (refusals that come
// back inside the result included).
struct ContentCommandSteps {
    std::function<void(ContentCommand&)> prepare;
    std::function<void(const ContentCommand&, const ContentResult&)> ran;
};

// Decodes `command` (ContentCommand JSON) and runs it for the phone `clientID` within 120 s on
// the host's clock, whatever the caller does meanwhile; the result's JSON. A command whose
// interaction document is invalid succeeds with only that interaction error. Throws Error with
// the command's refusal ("Invalid content command", "Content command is too large" and those of
// runContent), and what the steps throw.
std::string runContentCommandJSON(Server& server, const std::string& clientID,
                                  std::string_view command, const ContentCommandSteps& steps = {});

}  // namespace corvane::transport
