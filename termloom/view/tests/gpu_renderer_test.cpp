// The GPU renderer on a headless OpenGL context (EGL surfaceless, llvmpipe here).
#include "corvane/platform/log.hpp"
#include "corvane/termloom/view/glyph_atlas.hpp"
#include "corvane/termloom/view/headless_gl.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvane::termloom::view {
namespace {

class HeadlessGl : public testing::Test {
  protected:
    void SetUp() override {
        context_ = HeadlessGlContext::create();
        ASSERT_NE(context_, nullptr) << "no EGL surfaceless OpenGL 3.3 core context";
    }
    const GlFunctions& gl() const { return context_->gl(); }

    std::unique_ptr<HeadlessGlContext> context_;
};

std::vector<std::string> atlasMessages(const log::CaptureSink& capture) {
    std::vector<std::string> messages;
    for (const log::Entry& entry : capture.entries())
        if (entry.category == "MetalAtlas") messages.push_back(entry.message);
    return messages;
}

// The atlas texture as GL holds it, row 0 first.
std::vector<std::uint8_t> textureBytes(const GlFunctions& gl, const GlyphAtlas& atlas) {
    std::vector<std::uint8_t> bytes(atlas.data().size());
    gl.BindTexture(GL_TEXTURE_2D, atlas.texture());
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.GetTexImage(GL_TEXTURE_2D, 0,
                   atlas.format() == GlyphAtlasFormat::grayscale ? GL_RED : GL_BGRA,
                   GL_UNSIGNED_BYTE, bytes.data());
    return bytes;
}

// A glyph bitmap of `width` × `height` whose pixel (x, y from the top) is grey (alpha) value
// 10 × y + x + 1, in premultiplied white.
std::vector<std::uint8_t> numberedGlyph(int width, int height) {
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto value = static_cast<std::uint8_t>(10 * y + x + 1);
            pixels.insert(pixels.end(), {value, value, value, value});
        }
    }
    return pixels;
}

using GlyphAtlasTest = HeadlessGl;

TEST_F(GlyphAtlasTest, GrowsByDoublingToFitAGlyphAndKeepsTheTextureEqualToTheMirror) {
    log::CaptureSink capture;
    auto atlas = GlyphAtlas::create(gl(), 256, 8192, GlyphAtlasFormat::grayscale);
    ASSERT_NE(atlas, nullptr);
    const auto small = atlas->ensureRegion(3, 2);
    ASSERT_TRUE(small);
    const auto glyph = numberedGlyph(3, 2);
    atlas->write(*small, glyph.data(), 3, 2);

    const auto wide = atlas->ensureRegion(300, 20);
    EXPECT_EQ(atlas->size(), 512);
    EXPECT_FALSE(atlas->didReset());
    // After growth it fits beside the small glyph on the first shelf.
    ASSERT_EQ(wide, (AtlasRegion{6, 1, 300, 20}));
    EXPECT_EQ(atlasMessages(capture),
              std::vector<std::string>{"glyph atlas (grayscale) grow: 256 -> 512"});
    const auto wideGlyph = numberedGlyph(300, 20);
    atlas->write(*wide, wideGlyph.data(), 300, 20);
    // The small glyph kept its place through the growth; growth uploads the whole mirror.
    EXPECT_EQ(atlas->data()[1 * 512 + 1], 11);
    EXPECT_EQ(textureBytes(gl(), *atlas), atlas->data());

    auto fresh = GlyphAtlas::create(gl(), 256, 8192, GlyphAtlasFormat::grayscale);
    EXPECT_EQ(fresh->ensureRegion(300, 20), (AtlasRegion{1, 1, 300, 20}));
    EXPECT_EQ(fresh->size(), 512);
}

TEST_F(GlyphAtlasTest, PacksShelvesUnderTheTallestGlyphAndRefusesEmptySizes) {
    auto atlas = GlyphAtlas::create(gl(), 256, 8192, GlyphAtlasFormat::grayscale);
    EXPECT_EQ(atlas->ensureRegion(100, 10), (AtlasRegion{1, 1, 100, 10}));
    EXPECT_EQ(atlas->ensureRegion(0, 10), std::nullopt);
    EXPECT_EQ(atlas->ensureRegion(10, -1), std::nullopt);
    EXPECT_FALSE(atlas->didReset());
    EXPECT_EQ(atlas->ensureRegion(100, 30), (AtlasRegion{103, 1, 100, 30}));
    // 204 + 62 > 256: a new shelf 32 rows (the tallest bordered glyph) further up.
    EXPECT_EQ(atlas->ensureRegion(60, 5), (AtlasRegion{1, 33, 60, 5}));
    EXPECT_EQ(atlas->ensureRegion(8191, 1), std::nullopt) << "wider than the largest side";
    EXPECT_EQ(atlas->size(), 256);
}

TEST_F(GlyphAtlasTest, AFullAtlasSkipsGlyphsWhileFrozenAndResetsAtItsLargestSayingEachOnce) {
    log::CaptureSink capture;
    auto atlas = GlyphAtlas::create(gl(), 256, 256, GlyphAtlasFormat::bgra);
    ASSERT_TRUE(atlas->ensureRegion(254, 254));
    atlas->setFrozen(true);
    EXPECT_EQ(atlas->ensureRegion(4, 4), std::nullopt);
    EXPECT_EQ(atlas->ensureRegion(4, 4), std::nullopt);
    EXPECT_FALSE(atlas->didReset());
    EXPECT_EQ(atlasMessages(capture),
              std::vector<std::string>{
                  "glyph atlas (bgra) frozen and full; glyphs will be skipped this frame"});

    capture.clear();
    atlas->setFrozen(false);
    EXPECT_EQ(atlas->ensureRegion(10, 10), (AtlasRegion{1, 1, 10, 10}));
    EXPECT_TRUE(atlas->didReset());
    EXPECT_EQ(atlas->size(), 256);
    ASSERT_TRUE(atlas->ensureRegion(250, 240));
    EXPECT_FALSE(atlas->didReset());
    EXPECT_EQ(atlas->ensureRegion(10, 10), (AtlasRegion{1, 1, 10, 10}));
    EXPECT_TRUE(atlas->didReset());
    EXPECT_EQ(atlasMessages(capture),
              std::vector<std::string>{
                  "glyph atlas (bgra) reset at size 256: glyph working set exceeds capacity"});
}

TEST_F(GlyphAtlasTest, WritesBottomRowFirstWithBordersCopiedExceptAtTheAtlasEdges) {
    auto atlas = GlyphAtlas::create(gl(), 256, 8192, GlyphAtlasFormat::bgra);
    // Pixel (x, y-from-top) of a 2 × 3 glyph: B = x, G = y, R = 7, A = 255.
    std::vector<std::uint8_t> glyph;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x)
            glyph.insert(glyph.end(),
                         {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255});
    const std::vector<std::uint8_t> before = atlas->data();
    atlas->write(AtlasRegion{0, 0, 2, 3}, glyph.data(), 2, 2);
    EXPECT_EQ(atlas->data(), before) << "a write of another size does nothing";

    atlas->write(AtlasRegion{0, 0, 2, 3}, glyph.data(), 2, 3);
    auto pixel = [&](int x, int y) {
        const std::uint8_t* p = atlas->data().data() + (y * 256 + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // Atlas rows 0..2 are the glyph's rows 2, 1, 0; row 3 repeats row 2 (the glyph's top row);
    // column 2 repeats column 1. Nothing lies left of column 0 or below row 0.
    for (int y = 0; y < 4; ++y) {
        const int glyphRow = 2 - std::min(y, 2);
        EXPECT_EQ(pixel(0, y), (std::vector<int>{0, glyphRow, 7, 255})) << y;
        EXPECT_EQ(pixel(1, y), (std::vector<int>{1, glyphRow, 7, 255})) << y;
        EXPECT_EQ(pixel(2, y), (std::vector<int>{1, glyphRow, 7, 255})) << y;
        EXPECT_EQ(pixel(3, y), (std::vector<int>{0, 0, 0, 0})) << y;
    }
    EXPECT_EQ(pixel(0, 4), (std::vector<int>{0, 0, 0, 0}));

    // A coverage atlas keeps the alpha byte, and a glyph away from the edges gets all four sides.
    auto gray = GlyphAtlas::create(gl(), 256, 8192, GlyphAtlasFormat::grayscale);
    const auto region = gray->ensureRegion(2, 2);
    const auto numbered = numberedGlyph(2, 2);
    gray->write(*region, numbered.data(), 2, 2);
    const std::vector<std::vector<int>> expected = {
        {11, 11, 12, 12}, {11, 11, 12, 12}, {1, 1, 2, 2}, {1, 1, 2, 2}};
    const auto texture = textureBytes(gl(), *gray);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(gray->data()[y * 256 + x], expected[y][x]) << x << "," << y;
            EXPECT_EQ(texture[y * 256 + x], expected[y][x]) << x << "," << y;
        }
    }
}

TEST_F(GlyphAtlasTest, TakesItsLargestSideFromTheEnvironmentWhenItIsADecimalInteger) {
    GLint maxTextureSize = 0;
    gl().GetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
    const int upper = maxTextureSize >= 16384 ? 16384 : 8192;
    struct Case {
        const char* value;  // nullptr: unset
        int grayscale, bgra;
    };
    const Case cases[] = {
        {"100", 256, 256},    {"-5", 256, 256},    {"+20000", upper, upper},
        {"1000", 1000, 1000}, {"abc", 8192, 4096}, {"", 8192, 4096},
        {"+", 8192, 4096},    {"12a", 8192, 4096}, {"99999999999999999999", 8192, 4096},
        {nullptr, 8192, 4096}};
    for (const Case& c : cases) {
        if (c.value != nullptr)
            setenv("TERMLOOM_ATLAS_MAX", c.value, 1);
        else
            unsetenv("TERMLOOM_ATLAS_MAX");
        const std::string label = c.value != nullptr ? c.value : "(unset)";
        EXPECT_EQ(GlyphAtlas::recommendedMaxSize(gl(), GlyphAtlasFormat::grayscale), c.grayscale)
            << label;
        EXPECT_EQ(GlyphAtlas::recommendedMaxSize(gl(), GlyphAtlasFormat::bgra), c.bgra) << label;
    }
    unsetenv("TERMLOOM_ATLAS_MAX");
}

}  // namespace
}  // namespace corvane::termloom::view
