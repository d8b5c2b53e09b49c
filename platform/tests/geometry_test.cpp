/*
 * Pins down the arithmetic of Rect: how negative sizes are read, which rectangles are null, empty
 * or infinite, and what intersection, insetBy and contains give at the borders. The values are
 * compared exactly, and not-a-number input is tried alongside ordinary numbers.
 */
#include "corvane/platform/geometry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::geometry {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Geometry, StandardisesAndReadsEdges) {
    // From x 10 a width of -4 reaches back to 6, so the edges are 6 and 10 and the middle 8,
    // without a call to standardized() first.
    const Rect flipped(10, 20, -4, -6);
    EXPECT_EQ(flipped.standardized(), Rect(6, 14, 4, 6));
    EXPECT_EQ(flipped.minX(), 6);
    EXPECT_EQ(flipped.midX(), 8);
    EXPECT_EQ(flipped.maxX(), 10);
    EXPECT_EQ(flipped.minY(), 14);
    EXPECT_EQ(flipped.midY(), 17);
    EXPECT_EQ(flipped.maxY(), 20);
    EXPECT_EQ(flipped.width(), 4);

    EXPECT_TRUE(Rect::null().isNull());
    EXPECT_TRUE(Rect::null().isEmpty());
    EXPECT_TRUE(Rect::infinite().isInfinite());
    EXPECT_FALSE(Rect::infinite().isEmpty());
    EXPECT_TRUE(Rect(1, 1, 0, 5).isEmpty());
    EXPECT_TRUE(Rect(1, 1, nan, 5).isEmpty());
    EXPECT_FALSE(Rect(1, 1, -1, 5).isEmpty());
}

TEST(Geometry, IntersectsInsetsAndContains) {
    struct Case {
        const char* name;
        Rect a, b, common;
    };
    // Touching edges share a rectangle of zero width, which is not null; a gap of 1 gives null.
    const Case cases[] = {
        {"overlap", Rect(0, 0, 10, 10), Rect(5, 5, 10, 10), Rect(5, 5, 5, 5)},
        {"flipped operand", Rect(0, 0, 10, 10), Rect(15, 15, -10, -10), Rect(5, 5, 5, 5)},
        {"touching edges", Rect(0, 0, 10, 10), Rect(10, 0, 5, 10), Rect(10, 0, 0, 10)},
        {"apart", Rect(0, 0, 10, 10), Rect(11, 0, 5, 10), Rect::null()},
        {"null operand", Rect::null(), Rect(0, 0, 10, 10), Rect::null()},
        {"infinite operand", Rect::infinite(), Rect(1, 2, 3, 4), Rect(1, 2, 3, 4)},
        {"not-a-number operand", Rect(nan, 0, 10, 10), Rect(0, 0, 10, 10), Rect::null()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.intersection(c.b), c.common) << c.name;
        EXPECT_EQ(c.b.intersection(c.a), c.common) << c.name;
    }

    EXPECT_EQ(Rect(0, 0, 10, 20).insetBy(2, 3), Rect(2, 3, 6, 14));
    EXPECT_EQ(Rect(0, 0, 10, 20).insetBy(-1, -1), Rect(-1, -1, 12, 22));
    // Taking 6 from both sides of a width of 10 leaves -2, which gives null and not a flipped
    // rectangle.
    EXPECT_TRUE(Rect(0, 0, 10, 20).insetBy(6, 0).isNull());

    const Rect box(0, 0, 10, 10);
    EXPECT_TRUE(box.contains({0, 0}));
    // The minimum edges belong to the box and the maximum edges do not.
    EXPECT_TRUE(box.contains({9.999, 5}));
    EXPECT_FALSE(box.contains({10, 5}));
    EXPECT_FALSE(box.contains({5, 10}));
    EXPECT_FALSE(box.contains({nan, 5}));
    EXPECT_FALSE(Rect::null().contains({0, 0}));
}

}  // namespace
}  // namespace corvane::geometry
