/*
 * Checks four separate pieces of cover logic: which hold a place calls for, whether a settle is
 * owed, where a centred mark is drawn, and when a turn in direction is reported. The first and
 * third depend on their arguments alone. The other two keep state between calls, so in their tests
 * each expectation rests on the calls above it and the order must stay.
 */
#include "corvane/core/cover_policy.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::core {
namespace {

using geometry::Rect;
using Hold = RootCoverPolicy::Hold;
using Place = RootCoverPolicy::Place;

TEST(RootCoverPolicy, HoldsByPlaceAndItsOwnFacts) {
    struct Case {
        Place place;
        bool unlocked, authenticating, failed, joined, privacy;
        std::optional<Hold> hold;
    };
    // Some rows set flags that belong to another place, to show they are ignored: a joined
    // terminal with privacy requested still gets no hold. For localProtected the hold falls away
    // when unlocked, or when an attempt failed and no new one is running.
    const Case cases[] = {
        {Place::terminal, false, false, false, true, true, std::nullopt},
        {Place::terminal, true, true, true, false, false, Hold::terminalJoining},
        {Place::localProtected, false, false, false, false, false, Hold::unlock},
        {Place::localProtected, false, true, true, false, false, Hold::unlock},
        {Place::localProtected, false, false, true, false, false, std::nullopt},
        {Place::localProtected, true, true, false, false, true, std::nullopt},
        {Place::other, false, true, true, false, true, Hold::privacy},
        {Place::other, false, false, false, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        RootCoverPolicy::Inputs inputs;
        inputs.place = c.place;
        inputs.unlocked = c.unlocked;
        inputs.authenticating = c.authenticating;
        inputs.authenticationFailed = c.failed;
        inputs.terminalJoined = c.joined;
        inputs.privacyRequested = c.privacy;
        EXPECT_EQ(RootCoverPolicy::hold(inputs), c.hold) << static_cast<int>(c.place);
    }
}

TEST(CoverSettle, OnlyAHoldWhileUnlockedOwesASettle) {
    CoverSettle settle;
    settle.holdBegan(true);
    EXPECT_FALSE(settle.owed);
    settle.holdBegan(false);
    EXPECT_TRUE(settle.owed);
    // A debt outlives a later hold that begins with true; settled() or locked() clears it.
    settle.holdBegan(true);
    EXPECT_TRUE(settle.owed);
    settle.settled();
    EXPECT_FALSE(settle.owed);
    settle.holdBegan(false);
    settle.locked();
    EXPECT_FALSE(settle.owed);
}

TEST(CoverMarkGeometry, CentresTheBoxAndFitsTheImageInIt) {
    // The side is half the shorter edge, 390 / 2 = 195, and the space left is split evenly: (390 -
    // 195) / 2 = 97.5 and (844 - 195) / 2 = 324.5.
    EXPECT_EQ(CoverMarkGeometry::box({390, 844}), Rect(97.5, 324.5, 195, 195));
    EXPECT_EQ(CoverMarkGeometry::box({844, 390}), Rect(324.5, 97.5, 195, 195));
    EXPECT_EQ(CoverMarkGeometry::mark({390, 844}, {0, 10}), Rect(97.5, 324.5, 195, 195));
    // The longer side fills the box: the scale is 1.95, the height 97.5, and y moves down by (195
    // - 97.5) / 2 = 48.75.
    EXPECT_EQ(CoverMarkGeometry::mark({390, 844}, {100, 50}), Rect(97.5, 373.25, 195, 97.5));
    EXPECT_EQ(CoverMarkGeometry::mark({390, 844}, {50, 100}), Rect(146.25, 324.5, 97.5, 195));
}

TEST(DeviceTurnDetector, MeasuresAcrossAFullWindowThenSettles) {
    DeviceTurnDetector detector(45, 3);
    // Three samples fill the window; none can report.
    EXPECT_FALSE(detector.add(1, 0, 0));
    EXPECT_FALSE(detector.add(0, 1, 0));
    EXPECT_FALSE(detector.add(0, 1, 0));
    // A window of 3 compares samples three steps apart, so it takes four before the first report.
    EXPECT_TRUE(detector.add(0, 1, 0));
    EXPECT_EQ(detector.recent().size(), 4u);
    EXPECT_EQ(detector.settling(), 3);
    // Opposite directions would be a large turn, so the false results come from the settling
    // count.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(detector.add(i % 2 ? 1 : -1, 0, 0)) << i;
    detector.reset();
    EXPECT_TRUE(detector.recent().empty());
    EXPECT_EQ(detector.settling(), 0);
}

TEST(DeviceTurnDetector, NeverReportsWithoutAStrictlyLargerAngle) {
    DeviceTurnDetector windowZero(0, 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(windowZero.add(i % 2 ? 1 : -1, 0, 0));

    DeviceTurnDetector zeroLength(0, 1);
    EXPECT_FALSE(zeroLength.add(0, 0, 0));
    EXPECT_FALSE(zeroLength.add(0, 0, 0));
    EXPECT_EQ(DeviceTurnDetector::angle({0, 0, 0}, {1, 0, 0}), 0);

    // Unsmoothed, the second sample is (0.5, 0.5, 0): 45 degrees from the first.
    const double angle = DeviceTurnDetector::angle({1, 0, 0}, {0.5, 0.5, 0});
    EXPECT_NEAR(angle, 45, 1e-9);
    // The threshold is the function's own result, so the two compare exactly equal and the strict
    // test fails.
    DeviceTurnDetector atTheAngle(angle, 1);
    atTheAngle.add(1, 0, 0);
    EXPECT_FALSE(atTheAngle.add(0, 1, 0));
    DeviceTurnDetector belowTheAngle(angle - 1e-6, 1);
    belowTheAngle.add(1, 0, 0);
    EXPECT_TRUE(belowTheAngle.add(0, 1, 0));

    // The largest window and a negative one do not overflow or misbehave.
    DeviceTurnDetector largest(10, std::numeric_limits<std::int64_t>::max());
    // Adding 1 to this window would overflow a signed 64-bit value, and a window this long does
    // not fill here, so nothing is reported.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(largest.add(i, 1, 0));
    EXPECT_EQ(largest.recent().size(), 4u);
    DeviceTurnDetector negative(10, -5);
    EXPECT_EQ(negative.window(), 0);
    EXPECT_FALSE(negative.add(1, 0, 0));
    EXPECT_EQ(negative.recent().size(), 1u);
}

}  // namespace
}  // namespace corvane::core
