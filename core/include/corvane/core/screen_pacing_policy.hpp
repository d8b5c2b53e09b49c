// Rules that pace a screen stream: the frame rate, the capture size, when changing content has
// settled, when a capture has gone silent, when the exact image replaces the motion picture,
// and when a window is hidden behind opaque ones. Callers pass every instant (boot-clock time,
// which keeps counting while the machine sleeps); durations compare exactly in nanoseconds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/geometry.hpp"

namespace corvane::core {

namespace MotionFrameRatePolicy {
inline constexpr std::int64_t defaultFramesPerSecond = 5;
inline constexpr std::array<std::int64_t, 7> availableFramesPerSecond{1, 2, 5, 10, 15, 20, 30};
inline constexpr std::int64_t minimumFramesPerSecond = 1;
inline constexpr std::int64_t maximumFramesPerSecond = 30;

// The stored value when it is one of the available rates, else the default.
std::int64_t normalizedStoredFramesPerSecond(std::optional<std::int64_t> stored);
// 0 gives the default; anything above the maximum gives the maximum.
std::int64_t clampedRequestedFramesPerSecond(std::uint32_t requested);
}  // namespace MotionFrameRatePolicy

namespace MotionCaptureSizingPolicy {
inline constexpr std::int64_t maximumDimension = 1280;

// Capture width and height in pixels: never larger than the source, aspect kept, at least 64
// and even in each direction.
std::pair<std::int64_t, std::int64_t> size(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                           std::int64_t drawableWidth, std::int64_t drawableHeight);
}  // namespace MotionCaptureSizingPolicy

class MotionDeliveryTimingPolicy {
  public:
    static constexpr std::chrono::nanoseconds contentSettleInterval =
        std::chrono::milliseconds(400);
    static constexpr std::chrono::nanoseconds sparseContentSettleInterval = std::chrono::seconds(1);
    static constexpr double maximumSparseChangedTileFraction = 0.05;
    static constexpr std::chrono::nanoseconds handoffRetryInterval = std::chrono::seconds(1);

    void observeFrame(BootTime at, bool contentChanged, double changedTileFraction);
    void observeRemoteInput(BootTime at);
    void observeCaptureStatus(BootTime at);
    bool contentIsSettled(BootTime at) const;
    bool handoffNeedsRetry(BootTime lastSentAt, BootTime at) const;

    std::optional<BootTime> mostRecentContentChangeAt;
    std::optional<BootTime> mostRecentBroadChangeAt;
    std::optional<BootTime> pendingRemoteInputAt;
};

class MotionCaptureLiveness {
  public:
    static constexpr std::chrono::nanoseconds silenceLimit = std::chrono::seconds(3);

    explicit MotionCaptureLiveness(BootTime at) : lastStatusAt(at), monitoringStartedAt(at) {}

    void startMonitoring(BootTime at);
    void observeStatus(BootTime at, bool idle);
    // The last status instant when one came at or after `after`; otherwise records `after` as
    // unanswered input (unless an earlier one is recorded) and gives nothing.
    std::optional<BootTime> expectStatus(BootTime after);
    bool hasStalled(BootTime at) const;

    BootTime lastStatusAt;
    BootTime monitoringStartedAt;
    bool isIdle = false;
    std::optional<BootTime> unansweredInputAt;
};

namespace LosslessPresentationPolicy {
bool shouldPresentExactImage(bool directiveUsesExactImage, bool replacementMotionPending,
                             std::uint64_t contentGeneration,
                             std::uint64_t requiredContentGeneration,
                             std::uint64_t minimumVisibleContentGeneration);
}  // namespace LosslessPresentationPolicy

namespace WindowCaptureOcclusionPolicy {
// Whether the union of the overlays covers the whole window. An empty, null or infinite window
// is never covered.
bool isCovered(const geometry::Rect& window, const std::vector<geometry::Rect>& opaqueOverlays);
}  // namespace WindowCaptureOcclusionPolicy

}  // namespace corvane::core
