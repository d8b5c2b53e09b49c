// Connection policy values that cross the transport library's interface: the audio stream
// parameters and the two routes to a host (defined with the race plan in core).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/core/connection_race_plan.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::transport_bridge {

// How the packets of one audio stream are coded.
struct PixelAudioConfiguration {
    // The one format both ends speak. (Members of their own, since the record's fields share
    // their names.)
    struct Supported {
        static constexpr std::string_view codec = "opus";
        static constexpr std::int64_t sampleRate = 48000;  // Hz
        static constexpr std::int64_t channels = 1;
        static constexpr std::int64_t framesPerPacket = 960;  // 20 ms at 48 kHz
        static constexpr std::size_t maximumMagicCookieBytes = 256;
        // The largest payload of one audio datagram.
        static constexpr std::size_t maximumDatagramBytes = 1000;
    };

    std::uint64_t streamID = 0;
    std::string codec;
    std::int64_t sampleRate = 0;  // Hz
    std::int64_t channels = 0;
    std::int64_t framesPerPacket = 0;
    Bytes magicCookie;

    // True only for the one configuration both ends speak: a non-zero stream, mono Opus at
    // 48 kHz in 960-frame packets, with a codec cookie of 1 to 256 bytes.
    bool isValid() const;

    // A configuration of the supported format for this stream and codec cookie.
    static PixelAudioConfiguration opus(std::uint64_t streamID, Bytes magicCookie);

    bool operator==(const PixelAudioConfiguration&) const = default;
    static constexpr auto jsonFields() {
        using S = PixelAudioConfiguration;
        return std::tuple{json::field("streamID", &S::streamID),
                          json::field("codec", &S::codec),
                          json::field("sampleRate", &S::sampleRate),
                          json::field("channels", &S::channels),
                          json::field("framesPerPacket", &S::framesPerPacket),
                          json::field("magicCookie", &S::magicCookie)};
    }
};

// The two ways of reaching a host, shared with the connection coordinator.
using core::ConnectionAttemptRoute;
using core::description;
using core::other;

}  // namespace corvane::transport_bridge
