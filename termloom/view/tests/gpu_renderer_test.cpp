// The GPU renderer on a headless OpenGL context (EGL surfaceless, llvmpipe here).
#include "corvane/platform/log.hpp"
#include "corvane/termloom/view/frame_data.hpp"
#include "corvane/termloom/view/glyph_atlas.hpp"
#include "corvane/termloom/view/gpu_programs.hpp"
#include "corvane/termloom/view/headless_gl.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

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

using GpuProgramsTest = HeadlessGl;

TEST_F(GpuProgramsTest, BuildsAllSixProgramsAndReportsCompileAndLinkFailures) {
    auto programs = GpuPrograms::create(gl());
    for (int i = 0; i < gpuProgramCount; ++i)
        EXPECT_NE(programs->program(static_cast<GpuProgram>(i)), 0u) << i;
    EXPECT_NE(programs->sampler(), 0u);

    ShaderSources broken = builtInShaderSources();
    broken.textFragmentGray = "#version 330 core\nvoid main() { undefinedName = 1.0; }\n";
    try {
        GpuPrograms::create(gl(), broken);
        ADD_FAILURE() << "a shader that does not compile was accepted";
    } catch (const MetalError& error) {
        EXPECT_EQ(error.kind(), MetalError::Kind::shaderCompilationFailed);
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("Failed to compile Metal shader source: ", 0), 0u) << text;
        EXPECT_NE(text.find("undefinedName"), std::string::npos) << "the compiler's log: " << text;
    }

    // Compiles, but has no main function to link.
    ShaderSources unlinked = builtInShaderSources();
    unlinked.colorFragment =
        "#version 330 core\nout vec4 outColor;\nvoid helper() { outColor = vec4(1.0); }\n";
    try {
        GpuPrograms::create(gl(), unlinked);
        ADD_FAILURE() << "programs that do not link were accepted";
    } catch (const MetalError& error) {
        EXPECT_EQ(error.kind(), MetalError::Kind::pipelineCreationFailed);
        EXPECT_STREQ(error.what(), "Failed to create Metal pipeline: text/color/cell");
    }
}

TEST(GpuRecords, LayOutTheirFieldsAtTheShadersOffsets) {
    struct Layout {
        const char* record;
        std::size_t stride, second, third, colour;
    };
    const Layout layouts[] = {
        {"GlyphVertex", sizeof(GlyphVertex), offsetof(GlyphVertex, texCoord), 0,
         offsetof(GlyphVertex, color)},
        {"ColorVertex", sizeof(ColorVertex), 0, 0, offsetof(ColorVertex, color)},
        {"ColorCell", sizeof(ColorCell), offsetof(ColorCell, size), 0, offsetof(ColorCell, color)},
        {"TextCell", sizeof(TextCell), offsetof(TextCell, size), offsetof(TextCell, texOrigin),
         offsetof(TextCell, color)},
    };
    const Layout expected[] = {{"GlyphVertex", 32, 8, 0, 16},
                               {"ColorVertex", 32, 0, 0, 16},
                               {"ColorCell", 32, 8, 0, 16},
                               {"TextCell", 48, 8, 16, 32}};
    for (std::size_t i = 0; i < std::size(layouts); ++i) {
        EXPECT_EQ(layouts[i].stride, expected[i].stride) << layouts[i].record;
        EXPECT_EQ(layouts[i].second, expected[i].second) << layouts[i].record;
        EXPECT_EQ(layouts[i].third, expected[i].third) << layouts[i].record;
        EXPECT_EQ(layouts[i].colour, expected[i].colour) << layouts[i].record;
    }
    EXPECT_EQ(offsetof(TextCell, texSize), 24u);
}

TEST_F(HeadlessGl, BufferPoolRoundsLengthsUpAndKeepsFourIdleBuffersALength) {
    EXPECT_EQ(BufferPool::poolLength(130 * sizeof(TextCell)), 8192u);
    EXPECT_EQ(BufferPool::poolLength(100 * sizeof(ColorCell)), 4096u);
    EXPECT_EQ(BufferPool::poolLength(4097), 8192u);
    EXPECT_EQ(BufferPool::poolLength(16385), 32768u);

    BufferPool pool(gl());
    pool.beginFrame();
    const std::vector<TextCell> cells(130);
    const GpuBuffer* first = pool.makeBuffer(cells);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->length(), 8192u);
    EXPECT_EQ(pool.makeBuffer(std::vector<TextCell>{}), nullptr);
    for (int i = 0; i < 4; ++i)
        pool.makeBuffer(cells);
    auto frameBuffers = pool.takeFrameBuffers();
    ASSERT_EQ(frameBuffers.size(), 5u);
    const GLuint firstName = frameBuffers.front()->name();
    pool.recycle(std::move(frameBuffers));
    EXPECT_EQ(pool.idleCount(8192), 4u) << "the fifth idle buffer is let go";

    // The next frame takes the idle buffers back, the last returned first.
    pool.beginFrame();
    std::vector<GLuint> reused;
    for (int i = 0; i < 4; ++i)
        reused.push_back(pool.makeBuffer(cells)->name());
    EXPECT_NE(std::find(reused.begin(), reused.end(), firstName), reused.end());
    EXPECT_EQ(pool.idleCount(8192), 0u);
}

// The real GL table with the calls that show the passes recorded on their way through.
struct PassRecorder {
    struct Draw {
        GLuint program;
        GLuint texture;  // the texture bound since the program was set, else 0
        int count;
        bool operator==(const Draw&) const = default;
    };
    static inline const GlFunctions* real = nullptr;
    static inline std::vector<std::string> calls;  // "clear", "program", "draw"
    static inline std::vector<Draw> draws;
    static inline GLuint program = 0;
    static inline GLuint texture = 0;

    static GlFunctions wrap(const GlFunctions& gl) {
        real = &gl;
        calls.clear();
        draws.clear();
        GlFunctions recording = gl;
        recording.Clear = [](GLbitfield mask) {
            calls.push_back("clear");
            real->Clear(mask);
        };
        recording.UseProgram = [](GLuint name) {
            calls.push_back("program");
            program = name;
            texture = 0;
            real->UseProgram(name);
        };
        recording.BindTexture = [](GLenum target, GLuint name) {
            texture = name;
            real->BindTexture(target, name);
        };
        recording.DrawArrays = [](GLenum mode, GLint first, GLsizei count) {
            calls.push_back("draw");
            draws.push_back({program, texture, count});
            real->DrawArrays(mode, first, count);
        };
        recording.DrawArraysInstanced = [](GLenum mode, GLint first, GLsizei count,
                                           GLsizei instances) {
            calls.push_back("draw");
            draws.push_back({program, texture, instances});
            real->DrawArraysInstanced(mode, first, count, instances);
        };
        return recording;
    }
};

std::vector<ImageDraw> imageQuad(GLuint texture) {
    return {ImageDraw{texture, std::vector<GlyphVertex>(6)}};
}

TEST_F(HeadlessGl, FramesDrawTheirNonEmptyPassesInTheFixedOrderInBothModes) {
    const GlFunctions recording = PassRecorder::wrap(gl());
    auto programs = GpuPrograms::create(recording);
    BufferPool pool(recording);
    GLuint textures[6] = {};
    gl().GenTextures(6, textures);
    const AtlasTextures atlases{textures[4], textures[5]};
    // Images under and over the text, a placeholder, a Sixel image, a powerline join,
    // decorations, an emoji and a block cursor over a coverage glyph.
    RowDrawData full;
    full.backgroundCells.resize(2);
    full.underImageDraws = imageQuad(textures[0]);
    full.powerlineJoinCells.resize(1);
    full.glyphCellsGray.resize(3);
    full.glyphCellsColor.resize(1);
    full.decorationCells.resize(2);
    full.placeholderImageDraws = imageQuad(textures[1]);
    full.overImageDraws = imageQuad(textures[2]);
    full.otherImageDraws = imageQuad(textures[3]);
    DrawData cursor;
    cursor.cursorColorVertices.resize(6);
    cursor.cursorGlyphVerticesGray.resize(6);

    auto id = [&](GpuProgram which) { return programs->program(which); };
    using Draw = PassRecorder::Draw;
    const std::vector<Draw> afterBackgrounds = {
        {id(GpuProgram::text), textures[0], 6},
        {id(GpuProgram::cellColor), 0, 1},
        {id(GpuProgram::cellTextGray), atlases.grayscale, 3},
        {id(GpuProgram::cellText), atlases.color, 1},
        {id(GpuProgram::cellColor), 0, 2},
        {id(GpuProgram::text), textures[1], 6},
        {id(GpuProgram::text), textures[2], 6},
        {id(GpuProgram::text), textures[3], 6},
        {id(GpuProgram::color), 0, 6},
        {id(GpuProgram::textGray), atlases.grayscale, 6}};

    auto encode = [&](const DrawData& data) {
        PassRecorder::calls.clear();
        PassRecorder::draws.clear();
        pool.beginFrame();
        encodeFrame(recording, *programs, pool, data, atlases, {64, 32}, {0, 0, 0, 1});
        pool.recycle(pool.takeFrameBuffers());
    };

    DrawData frameWide = cursor;
    frameWide.frame = full;
    encode(frameWide);
    std::vector<Draw> expected = {{id(GpuProgram::cellColor), 0, 2}};
    expected.insert(expected.end(), afterBackgrounds.begin(), afterBackgrounds.end());
    EXPECT_EQ(PassRecorder::draws, expected);
    EXPECT_EQ(PassRecorder::calls.front(), "clear");

    // Row by row: a first row with only a background, the second with everything; each pass
    // sets its program once and draws every row that has records for it.
    RowDrawData backgroundOnly;
    backgroundOnly.backgroundCells.resize(1);
    DrawData perRow = cursor;
    perRow.rows = {makeRowDrawBuffers(gl(), backgroundOnly), makeRowDrawBuffers(gl(), full)};
    encode(perRow);
    expected = {{id(GpuProgram::cellColor), 0, 1}, {id(GpuProgram::cellColor), 0, 2}};
    expected.insert(expected.end(), afterBackgrounds.begin(), afterBackgrounds.end());
    EXPECT_EQ(PassRecorder::draws, expected);
    EXPECT_EQ(std::count(PassRecorder::calls.begin(), PassRecorder::calls.end(), "program"), 11);

    // Rows without any buffer, and a frame without rows, only clear.
    DrawData emptyRows;
    emptyRows.rows = {makeRowDrawBuffers(gl(), RowDrawData{}),
                      makeRowDrawBuffers(gl(), RowDrawData{})};
    encode(emptyRows);
    EXPECT_EQ(PassRecorder::calls, std::vector<std::string>{"clear"});
    DrawData noRows;
    noRows.frame = FrameDrawData{};
    encode(noRows);
    EXPECT_EQ(PassRecorder::calls, std::vector<std::string>{"clear"});
    gl().DeleteTextures(6, textures);
}

TEST_F(HeadlessGl, CellRecordsLandAtTheirPixelsFromTheBottomLeftCorner) {
    auto programs = GpuPrograms::create(gl());
    auto atlas = GlyphAtlas::create(gl(), 256, 256, GlyphAtlasFormat::grayscale);
    BufferPool pool(gl());
    // A 4 × 2 glyph: full coverage on its top row, half on its bottom row.
    std::vector<std::uint8_t> glyph(4 * 2 * 4, 255);
    for (int i = 16; i < 32; ++i)
        glyph[i] = 128;
    const auto region = atlas->ensureRegion(4, 2);
    atlas->write(*region, glyph.data(), 4, 2);
    const float side = static_cast<float>(atlas->size());

    FrameDrawData frame;
    frame.backgroundCells.push_back({{0, 0}, {8, 4}, {1, 0, 0, 1}});
    frame.glyphCellsGray.push_back(
        {{8, 4}, {4, 2}, {region->x / side, region->y / side}, {4 / side, 2 / side}, {0, 1, 0, 1}});
    DrawData data;
    data.frame = frame;
    context_->bindFramebuffer(16, 8);
    pool.beginFrame();
    encodeFrame(gl(), *programs, pool, data, {atlas->texture(), 0}, {16, 8}, {0, 0, 1, 1});
    const QImage image = context_->readFramebuffer();
    // Image rows run from the top: the red background fills the lower left, the glyph sits above
    // it at y 4..6 from the bottom, its bottom row at half coverage.
    EXPECT_EQ(image.pixel(0, 7), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(7, 4), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(7, 3), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(9, 2), qRgb(0, 255, 0));
    const QRgb half = image.pixel(9, 3);
    EXPECT_NEAR(qGreen(half), 128, 2);
    EXPECT_NEAR(qBlue(half), 127, 2);
    EXPECT_EQ(image.pixel(12, 2), qRgb(0, 0, 255));
}

}  // namespace
}  // namespace corvane::termloom::view
