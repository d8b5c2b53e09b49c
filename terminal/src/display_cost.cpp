/*
 * Estimates whether restoring a snapshot would finish sooner than feeding the pending bytes, using
 * two running rates that are updated from timed feeds and restores.
 */
#include "corvane/terminal/display_cost.hpp"

namespace corvane::terminal {
namespace {

void recordDisplaySample(double& rate, std::int64_t bytes, std::chrono::nanoseconds duration) {
    // Small samples are ignored, and a duration of zero or less is dropped below because it gives
    // no usable rate.
    if (bytes < TerminalDisplayCost::minimumSampleBytes) return;
    const double seconds = std::chrono::duration<double>(duration).count();
    if (seconds <= 0) return;
    const double weight = TerminalDisplayCost::newestSampleWeight;
    // A moving average: with a weight of 0.25, a rate of 100 and a sample of 200 give 125.
    rate = (1 - weight) * rate + weight * (static_cast<double>(bytes) / seconds);
}

}  // namespace

void TerminalDisplayCost::recordFeed(std::int64_t bytes, std::chrono::nanoseconds duration) {
    recordDisplaySample(feedBytesPerSecond, bytes, duration);
}

void TerminalDisplayCost::recordRestore(std::int64_t bytes, std::chrono::nanoseconds duration) {
    recordDisplaySample(restoreBytesPerSecond, bytes, duration);
}

bool TerminalDisplayCost::prefersSnapshot(std::int64_t pendingBytes,
                                          std::optional<std::int64_t> snapshotBytes) const {
    if (!snapshotBytes || *snapshotBytes <= 0 || pendingBytes <= 0) return false;
    // Dividing a positive size by a rate of 0 gives infinity: that way never finishes first.
    const double restoreSeconds = static_cast<double>(*snapshotBytes) / restoreBytesPerSecond;
    const double feedSeconds = static_cast<double>(pendingBytes) / feedBytesPerSecond;
    // A tie, including two infinite times, keeps feeding.
    return restoreSeconds < feedSeconds;
}

}  // namespace corvane::terminal
