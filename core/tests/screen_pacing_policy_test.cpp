/*
 * Checks the rules that pace and size a screen stream: frame rates, capture size, when the picture
 * counts as settled, when capture counts as stalled, when an exact image may be shown, and whether
 * overlays hide a window. Times are passed in as arguments instead of being read from a clock, so
 * each limit can be tested at its exact instant and often one nanosecond before it. The timing
 * objects keep state between calls, so the order of the observations within a test matters.
 */
#include "corvane/core/screen_pacing_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::core {
namespace {

using namespace std::chrono_literals;
using geometry::Rect;

BootTime bootAt(std::chrono::nanoseconds sinceBoot) {
    return BootTime(sinceBoot);
}

// A stored rate that is not accepted, such as 3 or 31, falls back to 5. A requested rate is
// treated differently: 0 gives 5, 1 to 30 are used as they are, and anything higher becomes 30.
TEST(MotionFrameRatePolicy, NormalizesStoredAndClampsRequestedRates) {
    EXPECT_EQ(MotionFrameRatePolicy::normalizedStoredFramesPerSecond(std::nullopt), 5);
    for (std::int64_t stored : {3, 0, -1, 31})
        EXPECT_EQ(MotionFrameRatePolicy::normalizedStoredFramesPerSecond(stored), 5) << stored;
    for (std::int64_t stored : {1, 2, 10, 15, 20, 30})
        EXPECT_EQ(MotionFrameRatePolicy::normalizedStoredFramesPerSecond(stored), stored);

    struct Case {
        std::uint32_t requested;
        std::int64_t used;
    };
    // The largest request does not fit a signed 32-bit integer, so narrowing it before the
    // comparison would turn it negative and miss the upper limit.
    for (Case c :
         {Case{0, 5}, Case{1, 1}, Case{7, 7}, Case{29, 29}, Case{30, 30}, Case{4'000'000'000u, 30}})
        EXPECT_EQ(MotionFrameRatePolicy::clampedRequestedFramesPerSecond(c.requested), c.used)
            << c.requested;
}

TEST(MotionCaptureSizingPolicy, KeepsAspectWithinBoundsAndEven) {
    struct Case {
        std::int64_t sourceWidth, sourceHeight, drawableWidth, drawableHeight;
        std::int64_t width, height;
    };
    // In the first case the width decides: 1179 / 2880 scales 1800 to 736.875, and rounding both
    // sides down to even numbers gives 1178 by 736. A small source is not enlarged, but each side
    // is at least 64, so 100 by 50 becomes 100 by 64. The last case stops at 1280 by 720 although
    // the drawable has more room.
    const Case cases[] = {
        {2880, 1800, 1179, 2556, 1178, 736}, {0, 0, 10, 10, 64, 64},
        {100, 50, 2000, 2000, 100, 64},      {1179, 1179, 1280, 1280, 1178, 1178},
        {5120, 2880, 5000, 5000, 1280, 720},
    };
    for (const Case& c : cases) {
        auto [width, height] = MotionCaptureSizingPolicy::size(c.sourceWidth, c.sourceHeight,
                                                               c.drawableWidth, c.drawableHeight);
        EXPECT_EQ(width, c.width) << c.sourceWidth << "x" << c.sourceHeight;
        EXPECT_EQ(height, c.height) << c.sourceWidth << "x" << c.sourceHeight;
    }
}

// Without a frame nothing is settled, however late it is. After the unchanged frame at 1 s the
// state flips exactly at 1.4 s, the limit included.
TEST(MotionDeliveryTimingPolicy, FirstUnchangedFrameSettlesAfter400Milliseconds) {
    MotionDeliveryTimingPolicy timing;
    EXPECT_FALSE(timing.contentIsSettled(bootAt(10s)));
    timing.observeFrame(bootAt(1s), false, 0);
    EXPECT_FALSE(timing.contentIsSettled(bootAt(1s + 400ms - 1ns)));
    EXPECT_TRUE(timing.contentIsSettled(bootAt(1s + 400ms)));
}

TEST(MotionDeliveryTimingPolicy, SparseChangesSettleOneSecondAfterTheLastBroadOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double fraction;
        bool sparse;
    };
    // A changed share of up to 0.05 is sparse, negative zero included. NaN, infinity and negative
    // values count as broad changes, so a meaningless share delays settling instead of hastening
    // it.
    for (Case c : {Case{0.05, true}, Case{-0.0, true}, Case{0.0500001, false}, Case{nan, false},
                   Case{-0.01, false}, Case{std::numeric_limits<double>::infinity(), false}}) {
        MotionDeliveryTimingPolicy timing;
        timing.observeFrame(bootAt(0s), true, 1.0);
        // The last broad change for the sparse cases. One second later is 2.06 s, the instant
        // checked below.
        timing.observeFrame(bootAt(1s + 60ms), true, 0.5);
        // A changing frame every 100 ms for two seconds.
        for (auto at = 100ms; at <= 2s; at += 100ms)
            timing.observeFrame(bootAt(at), true, c.fraction);
        // Changes arrive every 100 ms, so there is never a quiet 400 ms. Sparse ones settle at
        // 2.06 s all the same, only 60 ms after the latest, while broad ones restart the wait at 2
        // s.
        EXPECT_FALSE(timing.contentIsSettled(bootAt(2s + 50ms))) << c.fraction;
        EXPECT_EQ(timing.contentIsSettled(bootAt(2s + 60ms)), c.sparse) << c.fraction;
    }
}

TEST(MotionDeliveryTimingPolicy, PendingRemoteInputHoldsUntilAnsweredAtOrAfterIt) {
    MotionDeliveryTimingPolicy timing;
    timing.observeFrame(bootAt(0s), false, 0);
    timing.observeRemoteInput(bootAt(5s));
    // This frame and the status at 4 s both predate the input at 5 s, so neither answers it, and
    // the picture stays unsettled even at 1000 s.
    timing.observeFrame(bootAt(5s - 1ns), false, 0);
    timing.observeCaptureStatus(bootAt(4s));
    EXPECT_FALSE(timing.contentIsSettled(bootAt(1000s)));
    // A status at the very instant of the input is enough as an answer. The 400 ms then count from
    // 5 s.
    timing.observeCaptureStatus(bootAt(5s));
    EXPECT_FALSE(timing.contentIsSettled(bootAt(5s + 399ms)));
    EXPECT_TRUE(timing.contentIsSettled(bootAt(5s + 400ms)));

    // A handoff is due for a retry once a full second has passed, the limit included.
    EXPECT_FALSE(timing.handoffNeedsRetry(bootAt(1s), bootAt(2s - 1ns)));
    EXPECT_TRUE(timing.handoffNeedsRetry(bootAt(1s), bootAt(2s)));
}

// The three seconds run from the later of the two times: status at 2 s and start at 4 s give 7 s.
// The next status at 6 s moves the limit to 9 s.
TEST(MotionCaptureLiveness, ActiveCaptureStallsThreeSecondsAfterLaterOfStatusAndStart) {
    MotionCaptureLiveness liveness(bootAt(0s));
    liveness.observeStatus(bootAt(2s), false);
    liveness.startMonitoring(bootAt(4s));
    liveness.startMonitoring(bootAt(1s));  // an earlier start does not move it back
    EXPECT_FALSE(liveness.hasStalled(bootAt(7s - 1ns)));
    EXPECT_TRUE(liveness.hasStalled(bootAt(7s)));
    liveness.observeStatus(bootAt(6s), false);
    EXPECT_FALSE(liveness.hasStalled(bootAt(8s)));
    EXPECT_TRUE(liveness.hasStalled(bootAt(9s)));
}

TEST(MotionCaptureLiveness, IdleCaptureStallsOnlyOnUnansweredInput) {
    MotionCaptureLiveness liveness(bootAt(0s));
    liveness.observeStatus(bootAt(1s), true);
    // With an idle status, silence alone is no stall, no matter how long it lasts.
    EXPECT_FALSE(liveness.hasStalled(bootAt(100s)));

    // An input no later than the latest status gets a time back and is not noted. For the input at
    // 10 s the latest status is older, so the result is empty and the input starts a three-second
    // wait that ends at 13 s.
    EXPECT_EQ(liveness.expectStatus(bootAt(1s)), bootAt(1s));  // already answered
    EXPECT_EQ(liveness.unansweredInputAt, std::nullopt);
    EXPECT_EQ(liveness.expectStatus(bootAt(10s)), std::nullopt);
    EXPECT_EQ(liveness.expectStatus(bootAt(11s)), std::nullopt);
    EXPECT_EQ(liveness.unansweredInputAt, bootAt(10s));  // the first stays
    EXPECT_FALSE(liveness.hasStalled(bootAt(13s - 1ns)));
    EXPECT_TRUE(liveness.hasStalled(bootAt(13s)));

    liveness.observeStatus(bootAt(9s), true);  // before the input: still unanswered
    EXPECT_TRUE(liveness.hasStalled(bootAt(13s)));
    liveness.observeStatus(bootAt(12s), true);
    EXPECT_FALSE(liveness.hasStalled(bootAt(100s)));
}

TEST(LosslessPresentationPolicy, ExactImageNeedsVisibleGenerationAndDirective) {
    struct Case {
        bool exact, replacementPending;
        std::uint64_t generation, required, minimumVisible;
        bool shown;
    };
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // The cases fit one rule: the generation must reach minimumVisible, and then either a
    // replacement is pending or the image is exact and its generation reaches required. So
    // generation 3 is shown despite a required 9 while a replacement is pending. The values at the
    // top of the range would fail if the comparison added one or lost precision.
    const Case cases[] = {
        {true, false, 5, 5, 5, true},           {true, false, 4, 5, 0, false},
        {false, true, 3, 9, 3, true},           {false, false, 3, 0, 0, false},
        {true, true, 4, 0, 5, false},           {false, true, 4, 0, 5, false},
        {true, false, top, top - 1, top, true}, {true, false, top - 1, 0, top, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LosslessPresentationPolicy::shouldPresentExactImage(
                      c.exact, c.replacementPending, c.generation, c.required, c.minimumVisible),
                  c.shown)
            << c.generation << " " << c.required << " " << c.minimumVisible;
}

TEST(WindowCaptureOcclusionPolicy, CoveredOnlyByTheUnionOfOverlays) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Rect window(10, 10, 100, 50);
    struct Case {
        const char* name;
        Rect window;
        std::vector<Rect> overlays;
        bool covered;
    };
    // The window spans x 10 to 110 and y 10 to 60. In the hole case the three overlays leave x 50
    // to 110, y 30 to 40 open, which the fourth one then fills. A negative size extends left and
    // up from its origin, so (110, 60, -100, -50) is the window itself. An empty, null or infinite
    // window is never covered here, whatever lies above it.
    const Case cases[] = {
        {"two halves", window, {Rect(0, 0, 60, 100), Rect(60, 0, 100, 100)}, true},
        {"halves stacked", window, {Rect(10, 10, 100, 25), Rect(10, 35, 100, 25)}, true},
        {"one larger overlay", window, {Rect(-5, -5, 500, 500)}, true},
        {"negative size overlay", window, {Rect(110, 60, -100, -50)}, true},
        {"a hole in the middle",
         window,
         {Rect(10, 10, 100, 20), Rect(10, 40, 100, 20), Rect(10, 10, 40, 50)},
         false},
        {"hole then filled",
         window,
         {Rect(10, 10, 100, 20), Rect(10, 40, 100, 20), Rect(10, 10, 40, 50), Rect(50, 30, 60, 10)},
         true},
        {"touching only", window, {Rect(110, 10, 10, 50)}, false},
        {"no overlays", window, {}, false},
        {"zero width window", Rect(10, 10, 0, 50), {Rect(0, 0, 500, 500)}, false},
        {"null window", Rect::null(), {Rect::infinite()}, false},
        {"infinite window", Rect::infinite(), {Rect::infinite()}, false},
        {"not-a-number overlay", window, {Rect(nan, 0, 500, 500)}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowCaptureOcclusionPolicy::isCovered(c.window, c.overlays), c.covered)
            << c.name;
}

}  // namespace
}  // namespace corvane::core
