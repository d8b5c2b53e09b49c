/*
 * Feeds counters to a ReplayWindow and checks which ones it accepts, first step by step around the
 * window's edges and then after a jump far ahead. The order of the calls matters, since each
 * answer depends on the counters accepted before it.
 */
#include "corvane/wireguard/replay.hpp"

#include <gtest/gtest.h>

#include "corvane/wireguard/constants.hpp"

namespace corvane::wireguard {
namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
    constexpr std::uint64_t w = ReplayWindow::windowSize;
    struct Step {
        std::uint64_t counter;
        bool accepted;
    };
    // The reach includes a distance of exactly windowSize: after w + 74, counter 74 is still
    // accepted and 73 is too old. After w + 9, counter 9 is refused as a duplicate, not for its
    // age.
    const Step steps[] = {
        {0, true},
        {0, false},
        {1, true},
        {1, false},
        {9, true},
        {8, true},
        {7, true},
        {7, false},
        {w + 9, true},
        {9, false},
        {10, true},
        {10, false},
        {w + 10, true},
        {10, false},
        {11, true},
        {w + 74, true},
        {74, true},
        {73, false},
        {5 * w, true},
        {4 * w, true},
        {4 * w - 1, false},
        {5 * w - 1, true},
        {5 * w - 1, false},
        {4 * w + 1, true},
        {5 * w + 1, true},
        {rejectAfterMessages - 1, true},
        {rejectAfterMessages, false},
        {rejectAfterMessages - 2, true},
        {rejectAfterMessages - 2, false},
    };
    ReplayWindow window;
    for (const auto& step : steps) {
        EXPECT_EQ(window.accept(step.counter), step.accepted) << step.counter;
    }
}

TEST(ReplayWindow, AFarJumpForgetsTheWholeBitmap) {
    ReplayWindow window;
    for (std::uint64_t c = 0; c < 3000; ++c)
        ASSERT_TRUE(window.accept(c));
    // Bits left over from the first 3000 counters would make new ones such as 99999 look already
    // seen.
    ASSERT_TRUE(window.accept(100000));
    // Counters just inside the reach are new to the window after the jump.
    EXPECT_TRUE(window.accept(100000 - ReplayWindow::windowSize));
    EXPECT_FALSE(window.accept(100000 - ReplayWindow::windowSize - 1));
    EXPECT_TRUE(window.accept(99999));
}

}  // namespace
}  // namespace corvane::wireguard
