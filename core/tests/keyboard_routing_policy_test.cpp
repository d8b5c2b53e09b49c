/*
 * Checks two keyboard policies. The first remembers one controller and source as the owner of a
 * focused session, sends that owner's keys there, and gives up the owner on certain key releases,
 * on cancelling or when the owner turns to another source. The second records where the content
 * stood in a viewport and computes a new scroll offset when the viewport's height changes. Its
 * tests first check which anchors are captured, then the offsets that follow from them.
 */
#include "corvane/core/keyboard_routing_policy.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::core {
namespace {

using Destination = SpotlightKeyboardRoutingPolicy::Destination;
using geometry::Point;
using geometry::Rect;
using geometry::Size;

TEST(SpotlightKeyboardRoutingPolicy, RoutesTheOwnersKeysToTheFocusedSession) {
    SpotlightKeyboardRoutingPolicy routing;
    EXPECT_EQ(routing.destination("A", "S"), Destination::selectedSource);

    routing.begin("A", "S");
    // Asking on behalf of another controller must leave the owner in place, which the next two
    // checks confirm.
    EXPECT_EQ(routing.destination("B", "S"), Destination::selectedSource);
    EXPECT_EQ(routing.owner, (SpotlightKeyboardRoutingPolicy::Owner{"A", "S"}));
    EXPECT_EQ(routing.destination("A", "S"), Destination::focusedSession);
    // Canonically equal spellings name the same source.
    routing.begin("A", "caf\xC3\xA9");
    EXPECT_EQ(routing.destination("A", "cafe\xCC\x81"), Destination::focusedSession);

    // For the owner, destination() is more than a query: naming another source ends the ownership.
    // Going back to the first source therefore does not restore the focused session, so the order
    // of these checks matters.
    EXPECT_EQ(routing.destination("A", "T"), Destination::selectedSource);
    EXPECT_EQ(routing.destination("A", "caf\xC3\xA9"), Destination::selectedSource);
    EXPECT_EQ(routing.owner, std::nullopt);
}

TEST(SpotlightKeyboardRoutingPolicy, EndsOnTheOwnersReleaseOfReturnOrEscapeOrACancel) {
    struct Case {
        const char* name;
        std::uint32_t usage;
        bool pressed;
        const char* controller;
        const char* source;
        bool ends;
    };
    // The press keeps the owner so that the release of the same key still reaches the focused
    // session. The release must come from the owning controller on the owning source.
    const Case cases[] = {
        {"escape press", 0x29, true, "A", "S", false},
        {"escape release", 0x29, false, "A", "S", true},
        {"return release", 0x28, false, "A", "S", true},
        {"other key release", 0x04, false, "A", "S", false},
        {"release by another controller", 0x29, false, "B", "S", false},
        {"release on another source", 0x29, false, "A", "T", false},
    };
    for (const Case& c : cases) {
        // A new policy per row keeps an ownership ended by one row from affecting the next.
        SpotlightKeyboardRoutingPolicy routing;
        routing.begin("A", "S");
        routing.recordKeyPosted(c.usage, c.pressed, c.controller, c.source);
        EXPECT_EQ(routing.owner.has_value(), !c.ends) << c.name;
    }

    SpotlightKeyboardRoutingPolicy routing;
    routing.begin("A", "S");
    routing.cancel("B");
    EXPECT_TRUE(routing.owner);
    routing.cancel("A");
    EXPECT_FALSE(routing.owner);
    routing.begin("A", "S");
    routing.cancelAll();
    EXPECT_FALSE(routing.owner);
}

TEST(KeyboardViewportFramingPolicy, AnchorKeepsOnlyAVerticallyCentredFrame) {
    const double inf = std::numeric_limits<double>::infinity();
    const Size viewport{300, 800};
    struct Case {
        const char* name;
        Size viewport;
        Point offset;
        std::optional<Rect> frame;
        bool anchored;
        bool keepsFrame;
    };
    // With offset 100 and height 800 the visible range is 100 to 900. A frame from 110 to 889
    // leaves gaps of 10 and 11; a difference of 1 point still counts as centred, 1.5 does not.
    // Gaps may go down to -1, as for the frame from 99 to 901. An unusable frame is dropped but
    // the anchor stays, while a viewport without height or an infinite offset gives no anchor.
    const Case cases[] = {
        {"gaps 10 and 11", viewport, {0, 100}, Rect(0, 110, 300, 779), true, true},
        {"gaps 10 and 11.5", viewport, {0, 100}, Rect(0, 110, 300, 778.5), true, false},
        {"2 points taller, gaps -1", viewport, {0, 100}, Rect(0, 99, 300, 802), true, true},
        {"gaps -1.5", viewport, {0, 100}, Rect(0, 98.5, 300, 803), true, false},
        {"no frame", viewport, {0, 100}, std::nullopt, true, false},
        {"frame of zero height", viewport, {0, 100}, Rect(0, 500, 300, 0), true, false},
        {"zero height viewport", Size{300, 0}, {0, 0}, std::nullopt, false, false},
        {"infinite offset", viewport, {0, inf}, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        auto anchor = KeyboardViewportFramingPolicy::captureAnchor(c.viewport, c.offset, c.frame);
        ASSERT_EQ(anchor.has_value(), c.anchored) << c.name;
        if (anchor) {
            EXPECT_EQ(anchor->verticallyCenteredContentFrame.has_value(), c.keepsFrame) << c.name;
        }
    }
}

TEST(KeyboardViewportFramingPolicy, NewOffsetCentresAFittingFrameElseKeepsTheBottom) {
    auto plain = KeyboardViewportFramingPolicy::captureAnchor({300, 800}, {7, 100}, std::nullopt);
    ASSERT_TRUE(plain);
    // The bottom edge stays put: 100 + 800 = 900, and 900 - 500 = 400. The horizontal offset 7 is
    // carried over unchanged.
    EXPECT_EQ(KeyboardViewportFramingPolicy::targetContentOffset(*plain, {300, 500}),
              (Point{7, 400}));
    EXPECT_EQ(KeyboardViewportFramingPolicy::targetContentOffset(*plain, {300, 0}), std::nullopt);

    // A centred frame of 400 points fits a 500-point viewport: its middle (100 + 400) moves to
    // the viewport's middle.
    auto centred =
        KeyboardViewportFramingPolicy::captureAnchor({300, 800}, {7, 100}, Rect(0, 300, 300, 400));
    ASSERT_TRUE(centred && centred->verticallyCenteredContentFrame);
    EXPECT_EQ(KeyboardViewportFramingPolicy::targetContentOffset(*centred, {300, 500}),
              (Point{7, 250}));
    // A frame 1 point taller than the viewport is still centred: 500 - 399 / 2 = 300.5.
    EXPECT_EQ(KeyboardViewportFramingPolicy::targetContentOffset(*centred, {300, 399}),
              (Point{7, 300.5}));
    // Taller than the new viewport plus 1 point: the bottom-keeping rule.
    EXPECT_EQ(KeyboardViewportFramingPolicy::targetContentOffset(*centred, {300, 398}),
              (Point{7, 100 + 800 - 398}));
}

}  // namespace
}  // namespace corvane::core
