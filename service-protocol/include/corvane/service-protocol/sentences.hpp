// Every sentence this library gives the service's clients to show a person or an agent's model,
// in this computer's words. Selectors, record keys and wire values are not here.
#pragma once

#include <string_view>

namespace corvane::service_protocol {

// ---- The control socket's replies to the host app and the agents' tool.
// The error of the reply to a connection the service has no place for (its shared connections
// all taken, or the peer process at its cap), and of a request that a client could not send in
// time for want of a place.
inline constexpr std::string_view busySentence =
    "The Corvane service is busy with other requests. Try again in a moment.";
// The start of the error of a request whose save failed for want of room on the disk; the rest
// of the sentence names what could not be saved. Agents' tools tell a full disk by it (the
// agents' tool's MCP server matches this text: keep it as it is).
inline constexpr std::string_view diskFullLead =
    "The computer's disk is full: Corvane could not save ";

// ---- The sign-in history's trouble with this computer's clock, as the host app shows it.
inline constexpr std::string_view clockBehindSignInHistory =
    "This computer's clock is behind its saved sign-in history, so iPhones cannot connect. "
    "Correct the date and time, or choose Reset Sign-in History.";
inline constexpr std::string_view clockDisagreesWithSignInHistory =
    "This computer's saved sign-in history does not match its clock, so iPhones cannot connect. "
    "Correct the date and time, or choose Reset Sign-in History.";

}  // namespace corvane::service_protocol
