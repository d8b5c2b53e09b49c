// Every sentence this library shows a person or an agent's model, in this computer's words.
// Record keys, wire values and error codes are not here; the feed's and the audio host's failure
// texts are diagnostics, logged beside the code that logs them.
#pragma once

#include <string_view>

namespace corvane::microphone::sentences {

// Sound settings: the names the virtual microphone's objects show in the sound settings and in
// the apps that choose an input.
inline constexpr std::string_view pluginName = "Corvane";
inline constexpr std::string_view microphoneName = "Corvane Microphone";
inline constexpr std::string_view feedDeviceName = "Corvane Microphone Feed";

// The feeder tool's command line.
inline constexpr const char* feederUsage = "usage: corvane-microphone-feeder FILE\n";

}  // namespace corvane::microphone::sentences
