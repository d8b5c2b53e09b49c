/*
 * Builds and checks the one audio format accepted here; only the stream ID and the magic cookie
 * vary between configurations.
 */
#include "corvane/transport-bridge/client_policy.hpp"

#include <utility>

namespace corvane::transport_bridge {
bool PixelAudioConfiguration::isValid() const {
    // Zero is not a usable stream ID, and the cookie must hold from 1 to maximumMagicCookieBytes
    // bytes.
    return streamID != 0 && codec == Supported::codec && sampleRate == Supported::sampleRate &&
           channels == Supported::channels && framesPerPacket == Supported::framesPerPacket &&
           !magicCookie.empty() && magicCookie.size() <= Supported::maximumMagicCookieBytes;
}

// Does not check its arguments: a zero ID or an empty cookie yields a configuration that isValid()
// refuses.
PixelAudioConfiguration PixelAudioConfiguration::opus(std::uint64_t streamID, Bytes magicCookie) {
    PixelAudioConfiguration configuration;
    configuration.streamID = streamID;
    configuration.codec = Supported::codec;
    configuration.sampleRate = Supported::sampleRate;
    configuration.channels = Supported::channels;
    configuration.framesPerPacket = Supported::framesPerPacket;
    configuration.magicCookie = std::move(magicCookie);
    return configuration;
}

}  // namespace corvane::transport_bridge
