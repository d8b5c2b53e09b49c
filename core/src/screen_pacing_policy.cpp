/*
 * Makes the timing, sizing and visibility decisions for sending captured screen content. Two
 * classes keep state: one judges when content has settled, the other whether capture has stalled.
 * Both store times handed in by the caller and compare them with the time passed to their const
 * queries; no clock is read here. The remaining functions work from their arguments and fixed
 * limits.
 */
#include "corvane/core/screen_pacing_policy.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::core {

namespace {

// Stored times only move forward, so an observation that arrives late cannot pull one back.
void moveToLatest(std::optional<BootTime>& stored, BootTime at) {
    stored = stored ? std::max(*stored, at) : at;
}

// A NaN, infinite or negative fraction is not sparse, so observeFrame treats such a change as a
// broad one.
bool isSparseChange(double fraction) {
    return std::isfinite(fraction) && fraction >= 0 &&
           fraction <= MotionDeliveryTimingPolicy::maximumSparseChangedTileFraction;
}

}  // namespace

std::int64_t MotionFrameRatePolicy::normalizedStoredFramesPerSecond(
    std::optional<std::int64_t> stored) {
    // A stored rate counts only if it is one of those on offer; otherwise the default is used, not
    // the nearest rate.
    if (!stored) return defaultFramesPerSecond;
    for (std::int64_t rate : availableFramesPerSecond)
        if (rate == *stored) return rate;
    return defaultFramesPerSecond;
}

std::int64_t MotionFrameRatePolicy::clampedRequestedFramesPerSecond(std::uint32_t requested) {
    // Zero selects the default. Other values are capped at the maximum but need not be on the list
    // of available rates.
    if (requested == 0) return defaultFramesPerSecond;
    return std::min<std::int64_t>(requested, maximumFramesPerSecond);
}

std::pair<std::int64_t, std::int64_t> MotionCaptureSizingPolicy::size(std::int64_t sourceWidth,
                                                                      std::int64_t sourceHeight,
                                                                      std::int64_t drawableWidth,
                                                                      std::int64_t drawableHeight) {
    const double width = static_cast<double>(std::max<std::int64_t>(sourceWidth, 1));
    const double height = static_cast<double>(std::max<std::int64_t>(sourceHeight, 1));
    const double targetWidth =
        static_cast<double>(std::clamp<std::int64_t>(drawableWidth, 64, maximumDimension));
    const double targetHeight =
        static_cast<double>(std::clamp<std::int64_t>(drawableHeight, 64, maximumDimension));
    // The 1.0 prevents scaling up, and the smaller ratio keeps both sides within the target. A
    // 2000x1000 source with a 500x500 target gets 0.25, hence 500x250.
    const double scale = std::min({1.0, targetWidth / width, targetHeight / height});
    // Clearing the low bit makes the side even, so 101.7 becomes 100. The minimum of 64 applies to
    // each side alone, so a very thin source does not keep its proportions.
    auto evenAtLeast64 = [](double value) {
        auto pixels = static_cast<std::int64_t>(std::floor(value));
        return std::max<std::int64_t>(pixels, 64) & ~std::int64_t{1};
    };
    return {evenAtLeast64(width * scale), evenAtLeast64(height * scale)};
}

void MotionDeliveryTimingPolicy::observeFrame(BootTime at, bool contentChanged,
                                              double changedTileFraction) {
    // Only a frame from the time of the input or later answers it; an older one leaves it pending.
    if (pendingRemoteInputAt && at >= *pendingRemoteInputAt) pendingRemoteInputAt.reset();
    // The first frame sets both times even when nothing changed, because contentIsSettled stays
    // false without a content time.
    if (!mostRecentContentChangeAt || contentChanged) moveToLatest(mostRecentContentChangeAt, at);
    if (!mostRecentBroadChangeAt || (contentChanged && !isSparseChange(changedTileFraction)))
        moveToLatest(mostRecentBroadChangeAt, at);
}

void MotionDeliveryTimingPolicy::observeRemoteInput(BootTime at) {
    // Input counts as a broad change, so both waits start again. Until a frame or status answers
    // it, content is not settled however much time passes.
    moveToLatest(mostRecentContentChangeAt, at);
    moveToLatest(mostRecentBroadChangeAt, at);
    pendingRemoteInputAt = at;
}

void MotionDeliveryTimingPolicy::observeCaptureStatus(BootTime at) {
    if (pendingRemoteInputAt && at >= *pendingRemoteInputAt) pendingRemoteInputAt.reset();
}

bool MotionDeliveryTimingPolicy::contentIsSettled(BootTime at) const {
    if (pendingRemoteInputAt) return false;
    if (!mostRecentContentChangeAt) return false;
    // There are two ways to settle: no change at all for contentSettleInterval, or nothing but
    // sparse changes for sparseContentSettleInterval. The second lets content settle despite small
    // repeated changes, such as a blinking cursor.
    if (at - *mostRecentContentChangeAt >= contentSettleInterval) return true;
    if (!mostRecentBroadChangeAt) return false;
    return at - *mostRecentBroadChangeAt >= sparseContentSettleInterval;
}

bool MotionDeliveryTimingPolicy::handoffNeedsRetry(BootTime lastSentAt, BootTime at) const {
    return at - lastSentAt >= handoffRetryInterval;
}

void MotionCaptureLiveness::startMonitoring(BootTime at) {
    monitoringStartedAt = std::max(monitoringStartedAt, at);
}

void MotionCaptureLiveness::observeStatus(BootTime at, bool idle) {
    lastStatusAt = std::max(lastStatusAt, at);
    isIdle = idle;
    if (unansweredInputAt && lastStatusAt >= *unansweredInputAt) unansweredInputAt.reset();
}

std::optional<BootTime> MotionCaptureLiveness::expectStatus(BootTime after) {
    if (lastStatusAt >= after) return lastStatusAt;
    // The oldest unanswered time is kept, so repeated input cannot push the stall deadline back.
    if (!unansweredInputAt) unansweredInputAt = after;
    return std::nullopt;
}

bool MotionCaptureLiveness::hasStalled(BootTime at) const {
    // An idle capture may stay silent, so only unanswered input counts against it. Otherwise
    // silence runs from the last status, or from the start of monitoring if that is later.
    if (isIdle) return unansweredInputAt && at - *unansweredInputAt >= silenceLimit;
    return at - std::max(monitoringStartedAt, lastStatusAt) >= silenceLimit;
}

bool LosslessPresentationPolicy::shouldPresentExactImage(
    bool directiveUsesExactImage, bool replacementMotionPending, std::uint64_t contentGeneration,
    std::uint64_t requiredContentGeneration, std::uint64_t minimumVisibleContentGeneration) {
    // This minimum holds in both cases below. With minimum 3 and required 5, generation 4 is
    // refused under an exact image directive but shown without one while replacement motion is
    // pending.
    if (contentGeneration < minimumVisibleContentGeneration) return false;
    if (directiveUsesExactImage) return contentGeneration >= requiredContentGeneration;
    return replacementMotionPending;
}

bool WindowCaptureOcclusionPolicy::isCovered(const geometry::Rect& window,
                                             const std::vector<geometry::Rect>& opaqueOverlays) {
    using geometry::Rect;
    if (window.isEmpty() || window.isInfinite() || window.isNull()) return false;
    // The parts of the window not yet covered. Each overlay is cut out of them, so several
    // overlays can cover the window together though none does alone.
    std::vector<Rect> remainder{window};
    for (const Rect& overlay : opaqueOverlays) {
        std::vector<Rect> next;
        for (const Rect& piece : remainder) {
            Rect common = piece.intersection(overlay);
            if (common.isEmpty()) {
                next.push_back(piece);
                continue;
            }
            // Full-width strips before and after the overlap in y, then the two beside it, so they
            // never overlap. Cutting 20..80 in both axes from a 100x100 piece leaves two of 100x20
            // and two of 20x60.
            const Rect strips[] = {
                Rect(piece.minX(), piece.minY(), piece.width(), common.minY() - piece.minY()),
                Rect(piece.minX(), common.maxY(), piece.width(), piece.maxY() - common.maxY()),
                Rect(piece.minX(), common.minY(), common.minX() - piece.minX(), common.height()),
                Rect(common.maxX(), common.minY(), piece.maxX() - common.maxX(), common.height()),
            };
            for (const Rect& strip : strips)
                if (!strip.isEmpty()) next.push_back(strip);
        }
        remainder = std::move(next);
        if (remainder.empty()) return true;
    }
    return false;
}

}  // namespace corvane::core
