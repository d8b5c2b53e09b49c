/*
 * Decodes sixel payloads to RGBA bitmaps and follows one through the terminal to its delegate. The
 * first test calls decodeSixel directly and tells three results apart: an image, an empty 0 by 0
 * image and a refusal. The other two go through the DCS path, where a bitmap reaches the view only
 * if text-only mode is off and the payload stays within the handler's size limit.
 */
#include <gtest/gtest.h>

#include "corvane/termloom/sixel.hpp"
#include "corvane/termloom/terminal.hpp"
#include "kitty_fixture.hpp"

namespace corvane::termloom::testing {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Pixels lie row by row, four bytes each, so x and y must be inside the bitmap; nothing checks
// them here.
Pixel pixelAt(const SixelBitmap& bitmap, std::int64_t x, std::int64_t y) {
    Pixel p{};
    std::copy_n(bitmap.pixels.begin() + (y * bitmap.width + x) * 4, 4, p.begin());
    return p;
}

TEST(SixelTest, PayloadsDecodeToTheirSixels) {
    // Colour channels have 16 bits and the bitmap keeps the high byte, so 0x1200 becomes 0x12.
    const std::vector<Color> defaults = {Color{0x1200, 0x3400, 0x5600}};
    struct Case {
        std::string data;
        std::int64_t width;
        std::int64_t height;
        std::vector<std::tuple<int, int, Pixel>> pixels;  // x, y, rgba
    };
    const Pixel red{255, 0, 0, 255};
    const Pixel none{0, 0, 0, 0};
    // "~" sets all six dots of a column, "@" only the top one, and "-" starts the next band of six
    // rows. So "~-@" is 6 + 1 = 7 rows high. A width of -1 marks a payload that must be refused.
    const std::vector<Case> cases = {
        {"#0;2;100;0;0#0~", 1, 6, {{0, 0, red}, {0, 5, red}}},
        {"#0;2;100;0;0#0!3~-~", 3, 12, {{2, 5, red}, {0, 6, red}, {1, 6, none}, {2, 11, none}}},
        {"\"1;1;50;50~~~", 0, 0, {}},
        {"", 0, 0, {}},
        // Only the top row of the last band: the image ends one row below its top.
        {"#0;2;100;0;0#0~-@", 1, 7, {{0, 6, red}}},
        {"#0;1;0;50;0#0~", 1, 6, {{0, 0, {127, 127, 127, 255}}}},
        {"#0;1;120;50;100#0~", 1, 6, {{0, 0, red}}},
        {"#0~", 1, 6, {{0, 0, {0x12, 0x34, 0x56, 255}}}},
        {"#7~", 1, 6, {{0, 0, none}}},
        {"#0;2;100;0;0#0!0~", 0, 0, {}},
        // Raster attributes change nothing; percentages are clamped.
        {"\"1;1;99;99#0;2;200;100;0#0~", 1, 6, {{0, 0, {255, 255, 0, 255}}}},
        // A "#" without a number ends the image.
        {"#0;2;100;0;0#0~#~~", 1, 6, {{0, 0, red}}},
        // Repeat counts and sizes beyond the limits deliver nothing.
        {"#0!10001~", -1, -1, {}},
        {"#0!99999999999999999999999~", -1, -1, {}},
    };
    for (const auto& c : cases) {
        auto bitmap = decodeSixel(asBytes(c.data), defaults);
        if (c.width < 0) {
            EXPECT_FALSE(bitmap) << c.data;
            continue;
        }
        ASSERT_TRUE(bitmap) << c.data;
        EXPECT_EQ(std::pair(bitmap->width, bitmap->height), std::pair(c.width, c.height)) << c.data;
        for (const auto& [x, y, expected] : c.pixels)
            EXPECT_EQ(pixelAt(*bitmap, x, y), expected) << c.data << " at " << x << "," << y;
    }
}

TEST(SixelTest, TheTerminalHandsTheBitmapToItsDelegate) {
    KittyTerminal t;
    t.feed("\x1bPq#0;2;0;100;0#0~~\x1b\\");
    ASSERT_EQ(t.view->bitmaps, 1);
    // Two columns of six rows at four bytes a pixel; byte 1 is the green channel of the first
    // pixel.
    EXPECT_EQ(t.view->lastBitmap.size(), 2u * 6 * 4);
    EXPECT_EQ(t.view->lastBitmap[1], 255);
    // The strips went onto the screen: not a Kitty placement.
    EXPECT_TRUE(t.terminal->buffer().hasAnyImages());
    EXPECT_TRUE(t.slices().empty() || std::get<1>(t.slices()[0]) == 0);
    t.terminal->setTextOnly(true);
    t.feed("\x1bPq#0~\x1b\\");
    EXPECT_EQ(t.view->bitmaps, 1);
}

TEST(SixelTest, OversizedPayloadsDeliverNothing) {
    KittyTerminal t;
    SixelDcsHandler handler(*t.terminal);
    handler.hook({}, {}, 'q');
    // The loop writes one chunk more than fit into maxDataBytes, so the total is over the limit
    // whatever that limit is.
    const Bytes chunk(1 << 20, '?');
    for (std::size_t i = 0; i <= SixelDcsHandler::maxDataBytes / chunk.size(); ++i)
        handler.put(chunk);
    handler.unhook();
    EXPECT_EQ(t.view->bitmaps, 0);
}

}  // namespace
}  // namespace corvane::termloom::testing
