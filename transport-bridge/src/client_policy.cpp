#include "corvane/transport-bridge/client_policy.hpp"

namespace corvane::transport_bridge {
namespace {
constexpr std::string_view audioCodec = "opus";
constexpr std::int64_t audioSampleRate = 48000;  // Hz
constexpr std::int64_t audioChannels = 1;
constexpr std::int64_t audioFramesPerPacket = 960;  // 20 ms at 48 kHz
constexpr std::size_t maxMagicCookieBytes = 256;
}  // namespace

bool PixelAudioConfiguration::isValid() const {
    return streamID != 0 && codec == audioCodec && sampleRate == audioSampleRate &&
           channels == audioChannels && framesPerPacket == audioFramesPerPacket &&
           !magicCookie.empty() && magicCookie.size() <= maxMagicCookieBytes;
}

std::string_view description(ConnectionAttemptRoute route) {
    return route == ConnectionAttemptRoute::direct ? "direct" : "tunnel";
}

}  // namespace corvane::transport_bridge
