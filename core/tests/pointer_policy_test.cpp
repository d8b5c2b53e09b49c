/*
 * Checks three pieces of pointer arithmetic: the speed-dependent gain on a movement, the queue
 * that predicts a position from unconfirmed movements, and the choice of a new view origin when
 * the pointer nears the edge. The queue keeps a confirmed position and applies the pending deltas
 * on top, in coordinates from 0 to 1. Auto-pan takes the pointer in that same range but returns an
 * origin in the units of the source rectangle.
 */
#include "corvane/core/pointer_policy.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::core {
namespace {

using geometry::Point;
using geometry::Rect;

TEST(RemotePointerMotion, GainGrowsWithSpeedUpToItsCeiling) {
    Point slow = RemotePointerMotion::acceleratedDelta(3, 4);
    // The speed is the length of the movement, 5 for (3, 4). The gain is 1.35 * (5 / 18 + 1) =
    // 1.725, and both axes share it, so the direction is kept: 3 becomes 5.175 and 4 becomes 6.9.
    EXPECT_NEAR(slow.x, 3 * 1.35 * (5.0 / 18 + 1), 1e-12);
    EXPECT_NEAR(slow.x, 5.175, 1e-3);
    EXPECT_NEAR(slow.y, 6.9, 1e-3);
    // At speed 100 the formula alone would give a gain of about 8.85. The result of 324 shows it
    // held at 3.24, which is 1.35 * 2.4.
    EXPECT_EQ(RemotePointerMotion::acceleratedDelta(100, 0), (Point{324, 0}));
    EXPECT_EQ(RemotePointerMotion::acceleratedDelta(0, 0), (Point{0, 0}));
}

TEST(RemotePointerPredictionQueue, ClampsAfterEveryStep) {
    RemotePointerPredictionQueue queue({0.9, 0.5});
    queue.updatePending(1, {0.2, 0});
    // 0.9 + 0.2 is cut to 1 before 0.2 is taken off, which gives 0.8. Clamping only the final sum
    // would give 0.9.
    EXPECT_EQ(queue.updatePending(2, {-0.2, 0}).x, 0.8);
    EXPECT_EQ(queue.predictedPosition().y, 0.5);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(RemotePointerPredictionQueue({-1, 2}).confirmedPosition(), (Point{0, 1}));
    // Comparisons with NaN are false, so a plain clamp would let it through; it has to become 0,
    // and the good y is kept.
    EXPECT_EQ(RemotePointerPredictionQueue({nan, 0.25}).confirmedPosition(), (Point{0, 0.25}));
}

TEST(RemotePointerPredictionQueue, ReplacesConfirmsAndRejectsBySequence) {
    RemotePointerPredictionQueue queue({0.5, 0.5});
    queue.updatePending(3, {0.1, 0});
    queue.updatePending(7, {0, 0.25});
    queue.updatePending(5, {0.2, 0});
    // A repeated number replaces its delta in place; a lower new number is appended.
    queue.updatePending(3, {-0.1, 0});
    queue.updatePending(1, {0, -0.125});
    // The queue now holds 3, 7, 5 and 1, in that order.
    EXPECT_EQ(queue.pendingCount(), 4u);

    // An unknown number changes nothing, so it doesn't matter which argument is evaluated first.
    EXPECT_EQ(queue.reject(99), queue.predictedPosition());
    EXPECT_EQ(queue.pendingCount(), 4u);

    Point predicted = queue.confirmPrediction(5);  // folds 3, 5 and 1; leaves 7
    EXPECT_EQ(queue.pendingCount(), 1u);
    // Confirming picks by number and not by place in the queue. x goes 0.5 - 0.1 + 0.2 = 0.6,
    // using the replaced delta of 3, and y goes 0.5 - 0.125 = 0.375. The remaining 7 then lifts
    // the predicted y to 0.625.
    EXPECT_DOUBLE_EQ(queue.confirmedPosition().x, 0.6);
    EXPECT_DOUBLE_EQ(queue.confirmedPosition().y, 0.375);
    EXPECT_DOUBLE_EQ(predicted.y, 0.625);

    predicted = queue.reject(7);
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_EQ(predicted, queue.confirmedPosition());
}

TEST(RemotePointerAutoPan, CentresOnPointerOnlyOutsideTheComfortableZone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Rect source(0, 0, 1000, 1000);
    const Rect view(0, 0, 500, 500);
    struct Case {
        const char* name;
        Point pointer;
        Rect visible;
        Rect source;
        double fraction;
        std::optional<Point> origin;
    };
    // A fraction of 0.2 leaves 100 to 400 of a 500-wide view as the comfortable zone. Pointer x
    // 0.45 is 450 in the source, so the view centres at 450 - 250 = 200. At x 1 the centre would
    // need 750, which is cut to 1000 - 500 = 500. A move of 0.5 or less is dropped.
    const Case cases[] = {
        {"inside the middle", {0.25, 0.25}, view, source, 0.2, std::nullopt},
        {"near the right edge", {0.45, 0.25}, view, source, 0.2, Point{200, 0}},
        {"at the source's maximum X", {1, 0.25}, view, source, 0.2, Point{500, 0}},
        {"coordinate above 1", {1.0001, 0.25}, view, source, 0.2, std::nullopt},
        {"coordinate not a number", {nan, 0.25}, view, source, 0.2, std::nullopt},
        {"fraction 0.5", {1, 1}, view, source, 0.5, std::nullopt},
        {"negative fraction", {1, 1}, view, source, -0.1, std::nullopt},
        {"source of zero width", {1, 1}, view, Rect(0, 0, 0, 1000), 0.2, std::nullopt},
        {"view as large as the source", {0.99, 0.99}, source, source, 0.2, std::nullopt},
        {"view outside the source", {1, 1}, Rect(2000, 0, 10, 10), source, 0.2, std::nullopt},
        {"move of exactly 0.5", {0, 0}, Rect(0.5, 0.5, 500, 500), source, 0.2, std::nullopt},
        {"move of 0.51", {0, 0}, Rect(0.51, 0, 500, 500), source, 0.2, Point{0, 0}},
    };
    for (const Case& c : cases) {
        auto origin =
            RemotePointerAutoPan::targetVisibleOrigin(c.pointer, c.visible, c.source, c.fraction);
        EXPECT_EQ(origin.has_value(), c.origin.has_value()) << c.name;
        // Both must hold a value before they are read; a mismatch was already reported above.
        if (origin && c.origin) {
            EXPECT_DOUBLE_EQ(origin->x, c.origin->x) << c.name;
            EXPECT_DOUBLE_EQ(origin->y, c.origin->y) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvane::core
