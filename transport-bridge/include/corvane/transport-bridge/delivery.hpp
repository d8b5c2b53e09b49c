// The two records that steer a running motion stream: the host's delivery directive and the
// phone's delivery feedback. Both name the stream by its request id and its viewport by the
// viewport's generation.
//
// These records check the JSON shape only; revision, epoch, range and mode rules are the
// transport library's to enforce.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "corvane/platform/json.hpp"

namespace corvane::transport_bridge {

enum class RemoteMediaDeliveryMode { hevcMotion, losslessTiles, hybrid };

constexpr auto jsonEnumValues(RemoteMediaDeliveryMode) {
    using M = RemoteMediaDeliveryMode;
    return std::array{std::pair{M::hevcMotion, std::string_view("hevc-motion")},
                      std::pair{M::losslessTiles, std::string_view("lossless-tiles")},
                      std::pair{M::hybrid, std::string_view("hybrid")}};
}

// Why a directive was issued.
enum class RemoteMediaDeliveryCause {
    initial,
    localContentChange,
    contentSettled,
    senderBackpressure,
    receiverFeedback,
    remoteInput,
};

constexpr auto jsonEnumValues(RemoteMediaDeliveryCause) {
    using C = RemoteMediaDeliveryCause;
    return std::array{std::pair{C::initial, std::string_view("initial")},
                      std::pair{C::localContentChange, std::string_view("local-content-change")},
                      std::pair{C::contentSettled, std::string_view("content-settled")},
                      std::pair{C::senderBackpressure, std::string_view("sender-backpressure")},
                      std::pair{C::receiverFeedback, std::string_view("receiver-feedback")},
                      std::pair{C::remoteInput, std::string_view("remote-input")}};
}

// How a motion stream should deliver pictures from now on.
struct RemoteMediaDeliveryDirective {
    std::string requestID;
    std::uint64_t revision = 0;
    std::uint64_t viewportGeneration = 0;
    std::uint64_t sourceEpoch = 0;
    RemoteMediaDeliveryMode mode = RemoteMediaDeliveryMode::hevcMotion;
    std::uint32_t targetFramesPerSecond = 0;
    std::uint32_t targetVideoBitsPerSecond = 0;
    std::uint64_t requiredLosslessContentGeneration = 0;
    RemoteMediaDeliveryCause cause = RemoteMediaDeliveryCause::initial;

    bool operator==(const RemoteMediaDeliveryDirective&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteMediaDeliveryDirective;
        return std::tuple{
            json::field("requestID", &S::requestID),
            json::field("revision", &S::revision),
            json::field("viewportGeneration", &S::viewportGeneration),
            json::field("sourceEpoch", &S::sourceEpoch),
            json::field("mode", &S::mode),
            json::field("targetFramesPerSecond", &S::targetFramesPerSecond),
            json::field("targetVideoBitsPerSecond", &S::targetVideoBitsPerSecond),
            json::field("requiredLosslessContentGeneration", &S::requiredLosslessContentGeneration),
            json::field("cause", &S::cause)};
    }
};

// What the phone has applied, decoded and presented, and what it observes of the stream.
struct RemoteMediaDeliveryFeedback {
    std::string requestID;
    std::uint64_t viewportGeneration = 0;
    std::uint64_t appliedDirectiveRevision = 0;
    std::uint64_t newestDecodedFrame = 0;
    std::uint64_t newestPresentedContentGeneration = 0;
    std::uint32_t observedLossPartsPerMillion = 0;
    std::uint64_t roundTripTimeUS = 0;  // microseconds
    std::uint32_t decodeQueueDepth = 0;
    std::uint32_t incompleteFrameCount = 0;

    bool operator==(const RemoteMediaDeliveryFeedback&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteMediaDeliveryFeedback;
        return std::tuple{
            json::field("requestID", &S::requestID),
            json::field("viewportGeneration", &S::viewportGeneration),
            json::field("appliedDirectiveRevision", &S::appliedDirectiveRevision),
            json::field("newestDecodedFrame", &S::newestDecodedFrame),
            json::field("newestPresentedContentGeneration", &S::newestPresentedContentGeneration),
            json::field("observedLossPartsPerMillion", &S::observedLossPartsPerMillion),
            json::field("roundTripTimeUS", &S::roundTripTimeUS),
            json::field("decodeQueueDepth", &S::decodeQueueDepth),
            json::field("incompleteFrameCount", &S::incompleteFrameCount)};
    }
};

}  // namespace corvane::transport_bridge
