// The live media streams between a Mac and a phone: the viewport a phone shows, motion (screen
// video) requests and streams, audio requests and streams, and a phone's microphone offer.
//
// These records check the JSON shape only; the value ranges and stream states are the
// transport library's to enforce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport-bridge/client_policy.hpp"
#include "corvane/transport-bridge/delivery.hpp"

namespace corvane::transport_bridge {

// The rectangle of a source that the phone shows, as fractions of the source's size, and the
// size of the phone's drawing surface.
struct RemoteViewport {
    double normalizedX = 0;
    double normalizedY = 0;
    double normalizedWidth = 0;
    double normalizedHeight = 0;
    std::uint32_t drawableWidth = 0;   // pixels
    std::uint32_t drawableHeight = 0;  // pixels
    std::uint64_t generation = 0;

    // The whole source on a drawing surface of the given size, as generation 1.
    static constexpr RemoteViewport full(std::uint32_t drawableWidth,
                                         std::uint32_t drawableHeight) {
        return {0, 0, 1, 1, drawableWidth, drawableHeight, 1};
    }

    // This viewport with its generation replaced.
    constexpr RemoteViewport withGeneration(std::uint64_t newGeneration) const {
        RemoteViewport copy = *this;
        copy.generation = newGeneration;
        return copy;
    }

    bool operator==(const RemoteViewport&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteViewport;
        return std::tuple{json::field("normalizedX", &S::normalizedX),
                          json::field("normalizedY", &S::normalizedY),
                          json::field("normalizedWidth", &S::normalizedWidth),
                          json::field("normalizedHeight", &S::normalizedHeight),
                          json::field("drawableWidth", &S::drawableWidth),
                          json::field("drawableHeight", &S::drawableHeight),
                          json::field("generation", &S::generation)};
    }
};

// One motion stream as the host status shows it, pending or running.
struct RemoteMotionRequest {
    std::string requestID;
    std::string sourceID;
    std::int64_t maximumDatagramBytes = 0;
    std::uint32_t maximumFramesPerSecond = 0;
    RemoteViewport viewport;
    bool active = false;
    std::uint64_t directiveRevision = 0;
    std::uint64_t sourceEpoch = 0;
    std::optional<RemoteMediaDeliveryFeedback> feedback;

    bool operator==(const RemoteMotionRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteMotionRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("sourceID", &S::sourceID),
                          json::field("maximumDatagramBytes", &S::maximumDatagramBytes),
                          json::field("maximumFramesPerSecond", &S::maximumFramesPerSecond),
                          json::field("viewport", &S::viewport),
                          json::field("active", &S::active),
                          json::field("directiveRevision", &S::directiveRevision),
                          json::field("sourceEpoch", &S::sourceEpoch),
                          json::field("feedback", &S::feedback)};
    }
};

// A started motion stream as the phone receives it.
struct RemoteMotionStream {
    std::string requestID;
    std::int64_t maximumDatagramBytes = 0;
    Bytes configuration;

    bool operator==(const RemoteMotionStream&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteMotionStream;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("maximumDatagramBytes", &S::maximumDatagramBytes),
                          json::field("configuration", &S::configuration)};
    }
};

// A phone's request for the Mac's sound of a source, as the host status shows it.
struct RemoteAudioRequest {
    std::string requestID;
    std::string sourceID;
    bool active = false;
    std::uint64_t sourceEpoch = 0;  // the answered configuration's streamID; 0 while not active

    bool operator==(const RemoteAudioRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteAudioRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("sourceID", &S::sourceID), json::field("active", &S::active),
                          json::field("sourceEpoch", &S::sourceEpoch)};
    }
};

// A started audio stream: the Mac's sound, or the phone's microphone as the host took it.
struct RemoteAudioStream {
    std::string requestID;
    PixelAudioConfiguration configuration;

    bool operator==(const RemoteAudioStream&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteAudioStream;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("configuration", &S::configuration)};
    }
};

// The phone's microphone offer as the host status shows it.
struct RemoteMicrophoneRequest {
    std::string requestID;
    std::string sourceID;
    PixelAudioConfiguration configuration;
    bool active = false;

    bool operator==(const RemoteMicrophoneRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteMicrophoneRequest;
        return std::tuple{
            json::field("requestID", &S::requestID), json::field("sourceID", &S::sourceID),
            json::field("configuration", &S::configuration), json::field("active", &S::active)};
    }
};

}  // namespace corvane::transport_bridge
