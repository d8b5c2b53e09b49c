/*
 * Computes pointer movement for a remote screen: it speeds up raw deltas, predicts the pointer's
 * position before the other side confirms it, and decides when the visible part of the screen
 * should follow the pointer. Predicted positions are in unit coordinates, 0 to 1 on each axis. The
 * queue holds one confirmed position and the movements not yet settled, and replays those on top
 * of it whenever a position is asked for. Panning takes a unit position and answers in the
 * coordinates of the source rectangle.
 */
#include "corvane/core/pointer_policy.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::core {

using geometry::Point;
using geometry::Rect;

namespace {

double clampedUnit(double value) {
    // NaN needs its own test: it fails both comparisons and would otherwise be returned and spoil
    // each later sum.
    if (std::isnan(value) || value < 0) return 0;
    return value > 1 ? 1 : value;
}

Point clampedUnitPoint(Point point) {
    return {clampedUnit(point.x), clampedUnit(point.y)};
}

Point steppedBy(Point position, Point delta) {
    return clampedUnitPoint({position.x + delta.x, position.y + delta.y});
}

bool isFinitePositive(const Rect& rect) {
    return std::isfinite(rect.origin.x) && std::isfinite(rect.origin.y) &&
           std::isfinite(rect.size.width) && std::isfinite(rect.size.height) &&
           rect.size.width > 0 && rect.size.height > 0;
}

bool isUnitCoordinate(double value) {
    return std::isfinite(value) && value >= 0 && value <= 1;
}

}  // namespace

Point RemotePointerMotion::acceleratedDelta(double x, double y) {
    const double speed = std::sqrt(x * x + y * y);
    // The gain grows with speed and stops at 2.4, reached at a speed of 25.2. A delta of (18, 0)
    // has gain 2 and becomes (36, 0) at sensitivity 1. Both axes share the gain, so the direction
    // is kept.
    const double gain = std::min(speed / 18 + 1, 2.4);
    return {x * sensitivity * gain, y * sensitivity * gain};
}

RemotePointerPredictionQueue::RemotePointerPredictionQueue(Point position)
    : confirmed_(clampedUnitPoint(position)) {}

Point RemotePointerPredictionQueue::predictedPosition() const {
    Point position = confirmed_;
    // Clamped after each step, not once at the end, so the order matters: from 0.9, steps of +0.3
    // and -0.3 give 1 and then 0.7, where a plain sum would give 0.9.
    for (const auto& movement : pending_)
        position = steppedBy(position, movement.normalizedDelta);
    return position;
}

Point RemotePointerPredictionQueue::updatePending(std::uint64_t sequence, Point normalizedDelta) {
    auto same = std::find_if(pending_.begin(), pending_.end(),
                             [&](const PendingMovement& m) { return m.sequence == sequence; });
    // A known sequence keeps its place in the queue and has its delta replaced, not added to, so
    // pass the whole movement so far.
    if (same != pending_.end())
        same->normalizedDelta = normalizedDelta;
    else
        pending_.push_back({sequence, normalizedDelta});
    return predictedPosition();
}

Point RemotePointerPredictionQueue::confirmPrediction(std::uint64_t through) {
    std::vector<PendingMovement> kept;
    for (const auto& movement : pending_) {
        // The bound is inclusive. Settled movements are folded in with the same clamped step as
        // the prediction, so confirming the front of the queue leaves the predicted position where
        // it was.
        if (movement.sequence <= through)
            confirmed_ = steppedBy(confirmed_, movement.normalizedDelta);
        else
            kept.push_back(movement);
    }
    pending_ = std::move(kept);
    return predictedPosition();
}

Point RemotePointerPredictionQueue::reject(std::uint64_t sequence) {
    // The movement is dropped without touching the confirmed position; the remaining ones are
    // replayed as if it had not happened.
    std::erase_if(pending_, [&](const PendingMovement& m) { return m.sequence == sequence; });
    return predictedPosition();
}

std::optional<Point> RemotePointerAutoPan::targetVisibleOrigin(Point normalizedPointer,
                                                               const Rect& visibleRect,
                                                               const Rect& sourceRect,
                                                               double edgeInsetFraction) {
    if (!isUnitCoordinate(normalizedPointer.x) || !isUnitCoordinate(normalizedPointer.y))
        return std::nullopt;
    if (!isFinitePositive(visibleRect) || !isFinitePositive(sourceRect)) return std::nullopt;
    // An inset of half the view or more on both sides would leave no area in which the pointer can
    // rest.
    if (!std::isfinite(edgeInsetFraction) || edgeInsetFraction < 0 || edgeInsetFraction >= 0.5)
        return std::nullopt;
    const Rect view = visibleRect.intersection(sourceRect);
    if (view.isNull() || !isFinitePositive(view)) return std::nullopt;

    const Point pointer{sourceRect.minX() + normalizedPointer.x * sourceRect.width(),
                        sourceRect.minY() + normalizedPointer.y * sourceRect.height()};
    // With a view 400 wide and a fraction of 0.1, the pointer may come within 40 of either side
    // before the view moves.
    const Rect comfortable =
        view.insetBy(edgeInsetFraction * view.width(), edgeInsetFraction * view.height());
    if (comfortable.contains(pointer)) return std::nullopt;

    auto centred = [](double pointerAt, double viewLength, double viewMin, double sourceMin,
                      double sourceLength) {
        // A view as long as the source has nowhere to go on this axis and keeps its origin.
        if (!(viewLength < sourceLength)) return viewMin;
        // Centres the view on the pointer, then holds it inside the source: for a source from 0 to
        // 1000, a view of 400 and a pointer at 900, the origin 700 is cut to 600.
        double origin = std::max(pointerAt - viewLength / 2, sourceMin);
        return std::min(origin, sourceMin + sourceLength - viewLength);
    };
    const Point target{
        centred(pointer.x, view.width(), view.minX(), sourceRect.minX(), sourceRect.width()),
        centred(pointer.y, view.height(), view.minY(), sourceRect.minY(), sourceRect.height())};
    // Moves of half a unit or less on both axes are dropped, which also covers a view already
    // resting against the source's edge.
    if (std::fabs(target.x - view.minX()) > 0.5 || std::fabs(target.y - view.minY()) > 0.5)
        return target;
    return std::nullopt;
}

}  // namespace corvane::core
