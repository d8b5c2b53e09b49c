// Rules for moving the remote pointer from relative finger movements: acceleration, the
// prediction of where the pointer is while movements are still unconfirmed, and when a partial
// view must scroll to keep the pointer away from its edges. Pure values: no clock, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/platform/geometry.hpp"

namespace corvane::core {

namespace RemotePointerMotion {
inline constexpr double sensitivity = 1.35;

// The movement scaled by the sensitivity and a gain that grows with speed, up to 2.4.
geometry::Point acceleratedDelta(double x, double y);
}  // namespace RemotePointerMotion

// Positions and deltas are fractions (0...1) of the remote source's width and height.
class RemotePointerPredictionQueue {
  public:
    explicit RemotePointerPredictionQueue(geometry::Point position);

    // The confirmed position plus every pending movement, clamped after each step.
    geometry::Point predictedPosition() const;
    // Replaces the delta of a pending movement with the same number, else appends one.
    geometry::Point updatePending(std::uint64_t sequence, geometry::Point normalizedDelta);
    // Folds every pending movement numbered at most `through` into the confirmed position.
    geometry::Point confirmPrediction(std::uint64_t through);
    // Drops the movements with exactly this number.
    geometry::Point reject(std::uint64_t sequence);

    geometry::Point confirmedPosition() const { return confirmed_; }
    std::size_t pendingCount() const { return pending_.size(); }

  private:
    struct PendingMovement {
        std::uint64_t sequence;
        geometry::Point normalizedDelta;
    };
    geometry::Point confirmed_;
    std::vector<PendingMovement> pending_;
};

namespace RemotePointerAutoPan {
inline constexpr double defaultEdgeInsetFraction = 0.2;

// The new origin of the visible rectangle that centres it on the pointer within the source, or
// nothing when the pointer is inside the comfortable middle of the view, when the view is
// already as close as it gets (no move above 0.5), or when an input is out of range.
std::optional<geometry::Point> targetVisibleOrigin(geometry::Point normalizedPointer,
                                                   const geometry::Rect& visibleRect,
                                                   const geometry::Rect& sourceRect,
                                                   double edgeInsetFraction);
}  // namespace RemotePointerAutoPan

}  // namespace corvane::core
