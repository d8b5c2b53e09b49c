/*
 * Decides whether the root cover must stay up and for what reason, computes where its mark is
 * drawn, and detects from a stream of three-axis samples that the device has turned. The first two
 * are pure calculations on their inputs. The detector keeps state between samples, so they must
 * arrive in order, and reset starts it afresh.
 */
#include "corvane/core/cover_policy.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane::core {

using geometry::Rect;
using geometry::Size;

std::optional<RootCoverPolicy::Hold> RootCoverPolicy::hold(const Inputs& inputs) {
    switch (inputs.place) {
        case Place::terminal:
            if (inputs.terminalJoined) return std::nullopt;
            return Hold::terminalJoining;
        case Place::localProtected:
            // A failed attempt drops the hold even while still locked; a new attempt under way
            // keeps it until unlocked.
            if (inputs.authenticationFailed && !inputs.authenticating) return std::nullopt;
            if (inputs.unlocked) return std::nullopt;
            return Hold::unlock;
        case Place::other:
            if (inputs.privacyRequested) return Hold::privacy;
            return std::nullopt;
    }
    return std::nullopt;
}

Rect CoverMarkGeometry::box(Size screen) {
    const double smaller = screen.height < screen.width ? screen.height : screen.width;
    const double side = smaller * boxFraction;
    return Rect((screen.width - side) / 2, (screen.height - side) / 2, side, side);
}

// Fits the image inside the centred square with its proportions kept: in a 100 by 100 square, a
// 200 by 50 image gets scale 0.5 and becomes 100 by 25.
Rect CoverMarkGeometry::mark(Size screen, Size image) {
    const Rect square = box(screen);
    // Written as negated comparisons so that NaN sizes take this exit too.
    if (!(image.width > 0) || !(image.height > 0)) return square;
    const double scale =
        std::min(square.size.width / image.width, square.size.height / image.height);
    const double width = image.width * scale;
    const double height = image.height * scale;
    return Rect(square.midX() - width / 2, square.midY() - height / 2, width, height);
}

DeviceTurnDetector::DeviceTurnDetector(double degrees, std::int64_t window)
    : degrees_(degrees), window_(std::max<std::int64_t>(window, 0)) {}

bool DeviceTurnDetector::add(double x, double y, double z) {
    Vector sample{x, y, z};
    if (!recent_.empty()) {
        const Vector& newest = recent_.back();
        // The newest kept sample is already smoothed, so older input fades by half each time: raw
        // 0, 1, 1 gives 0, 0.5, 0.75.
        for (std::size_t i = 0; i < 3; ++i)
            sample[i] = 0.5 * sample[i] + 0.5 * newest[i];
    }
    recent_.push_back(sample);
    // Sizes are compared against the window without adding to it, so the largest window
    // cannot overflow.
    if (static_cast<std::uint64_t>(recent_.size()) - 1 > static_cast<std::uint64_t>(window_))
        recent_.pop_front();
    // After a turn the next `window_` samples only refill the history, so one turn is not reported
    // repeatedly.
    if (settling_ > 0) {
        --settling_;
        return false;
    }
    if (static_cast<std::uint64_t>(recent_.size()) - 1 != static_cast<std::uint64_t>(window_))
        return false;
    if (angle(recent_.front(), sample) > degrees_) {
        settling_ = window_;
        return true;
    }
    return false;
}

void DeviceTurnDetector::reset() {
    recent_.clear();
    settling_ = 0;
}

double DeviceTurnDetector::angle(const Vector& a, const Vector& b) {
    const double lengths = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) *
                           std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    if (!(lengths > 0.01)) return 0;
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    // Rounding can push the ratio just past 1, where acos would give NaN.
    return std::acos(std::clamp(dot / lengths, -1.0, 1.0)) * 180 / std::numbers::pi;
}

}  // namespace corvane::core
