// Every sentence this library shows a person, in this computer's words: the app side's own
// refusals and the failures it reports for the transport's answers. The sentences it shares with
// the transport library live in that library's table, which this one brings in. Record keys,
// wire values and error codes are not here.
#pragma once

#include <string_view>

#include "corvane/transport/sentences.hpp"

namespace corvane::transport_bridge {

// ---- Refusals before a call into the transport.
inline constexpr std::string_view clipboardContentRefused =
    "The clipboard content is invalid or exceeds the transfer limit.";

// ---- A feature's reply that refused without a sentence of its own.
inline constexpr std::string_view terminalNotAccepted =
    "The computer could not accept this terminal.";
inline constexpr std::string_view recordingNotAccepted =
    "The computer could not accept this recording.";

// ---- The transport's answers that the app side cannot use.
inline constexpr std::string_view responseNotAllocated =
    "The transport could not allocate a response.";
inline constexpr std::string_view responseInvalid = "The transport returned an invalid response.";

}  // namespace corvane::transport_bridge
