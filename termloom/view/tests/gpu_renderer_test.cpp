// The GPU renderer on a headless OpenGL context (EGL surfaceless, llvmpipe here).
#include "corvane/platform/log.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/cursor_draw_data.hpp"
#include "corvane/termloom/view/frame_data.hpp"
#include "corvane/termloom/view/frame_loop.hpp"
#include "corvane/termloom/view/glyph_atlas.hpp"
#include "corvane/termloom/view/glyph_cache.hpp"
#include "corvane/termloom/view/gpu_geometry.hpp"
#include "corvane/termloom/view/gpu_programs.hpp"
#include "corvane/termloom/view/headless_gl.hpp"
#include "corvane/termloom/view/image_textures.hpp"
#include "corvane/termloom/view/metal_terminal_renderer.hpp"
#include "corvane/termloom/view/row_cache.hpp"
#include "corvane/termloom/view/row_draw_data.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane::termloom::view {
namespace {

// Checks the GPU drawing path from the bottom up: the glyph atlas and its packing, shader
// programs, pooled buffers, pass order, pixel geometry, image textures, text shaping, the cursor,
// frame pacing and the cached rows. The fixture opens a fresh headless context for a test, and
// fixtures derived from it stack atlases, a glyph cache and sample lines on top. Drawing positions
// are device pixels counted from the bottom left, while glyph bitmaps and QImage rows run from the
// top, so many expected values turn on that flip. They are worked out by hand, mostly from 7 ×
// 16-point cells at scale 2.
class HeadlessGl : public testing::Test {
  protected:
    // GoogleTest skips a test's body after a fatal failure in SetUp, so the bodies use gl()
    // without checking the context for null.
    void SetUp() override {
        context_ = HeadlessGlContext::create();
        ASSERT_NE(context_, nullptr) << "no EGL surfaceless OpenGL 3.3 core context";
    }
    const GlFunctions& gl() const { return context_->gl(); }

    // Held by the base fixture so that it outlives the members of derived fixtures: C++ destroys
    // the atlases and glyph cache of CursorDrawDataTest first, while their GL context still
    // exists. Objects local to a test body are gone even earlier.
    std::unique_ptr<HeadlessGlContext> context_;
};

// Keeps the captured order and drops other categories, so that the tests can compare the whole
// list and thereby also catch a message that is written twice or in the wrong place.
std::vector<std::string> atlasMessages(const log::CaptureSink& capture) {
    std::vector<std::string> messages;
    for (const log::Entry& entry : capture.entries())
        if (entry.category == "MetalAtlas") messages.push_back(entry.message);
    return messages;
}

// The atlas texture as GL holds it, row 0 first.
std::vector<std::uint8_t> textureBytes(const GlFunctions& gl, const GlyphAtlas& atlas) {
    // Sized from the atlas's copy in memory, one byte a pixel for coverage and four for colour.
    // GetTexImage writes the whole level without knowing the vector's length, so the two sizes
    // have to agree.
    std::vector<std::uint8_t> bytes(atlas.data().size());
    gl.BindTexture(GL_TEXTURE_2D, atlas.texture());
    // GL pads rows to four bytes by default; an alignment of 1 makes the read-back as tightly
    // packed as the mirror it is compared with.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    // The read format follows the mirror's byte layout, one red channel for coverage and B, G, R,
    // A for colour, so that the two can be compared byte by byte.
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
            // A 3 × 2 glyph reads 1 2 3 over 11 12 13, so a swapped row or column shows at once.
            // Values stay distinct up to 10 columns and 25 rows; the 300 × 20 glyph below wraps
            // past 255, which does not matter because it is only compared between texture and
            // mirror.
            const auto value = static_cast<std::uint8_t>(10 * y + x + 1);
            pixels.insert(pixels.end(), {value, value, value, value});
        }
    }
    return pixels;
}

using GlyphAtlasTest = HeadlessGl;

// Growth must leave regions handed out earlier valid in pixels, since callers keep them. The test
// therefore places a small glyph, forces a growth with a wide one, and then looks at both the
// mirror and the texture.
TEST_F(GlyphAtlasTest, GrowsByDoublingToFitAGlyphAndKeepsTheTextureEqualToTheMirror) {
    log::CaptureSink capture;
    auto atlas = GlyphAtlas::create(gl(), 256, 8192, GlyphAtlasFormat::grayscale);
    ASSERT_NE(atlas, nullptr);
    const auto small = atlas->ensureRegion(3, 2);
    ASSERT_TRUE(small);
    const auto glyph = numberedGlyph(3, 2);
    atlas->write(*small, glyph.data(), 3, 2);

    // With a border pixel on both sides the glyph needs 302 columns, more than 256 and less than
    // 512, so one doubling is enough. The small glyph took columns 0 to 4 with its border, which
    // puts the new slot at 5 and its region at 6.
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
    // The mirror and the texture are two copies that growth and write both have to update. The 11
    // found at row 1, column 1 is the small glyph's bottom row, stored first, now addressed with
    // the new stride of 512.
    EXPECT_EQ(textureBytes(gl(), *atlas), atlas->data());

    // An empty atlas grows before it places anything, so the same wide glyph lands at the first
    // slot, one border pixel in from the corner.
    auto fresh = GlyphAtlas::create(gl(), 256, 8192, GlyphAtlasFormat::grayscale);
    EXPECT_EQ(fresh->ensureRegion(300, 20), (AtlasRegion{1, 1, 300, 20}));
    EXPECT_EQ(fresh->size(), 512);
}

TEST_F(GlyphAtlasTest, PacksShelvesUnderTheTallestGlyphAndRefusesEmptySizes) {
    auto atlas = GlyphAtlas::create(gl(), 256, 8192, GlyphAtlasFormat::grayscale);
    EXPECT_EQ(atlas->ensureRegion(100, 10), (AtlasRegion{1, 1, 100, 10}));
    // A refused size takes no room: the next glyph still starts at 103, directly after the 102
    // columns of the first one and its border.
    EXPECT_EQ(atlas->ensureRegion(0, 10), std::nullopt);
    EXPECT_EQ(atlas->ensureRegion(10, -1), std::nullopt);
    EXPECT_FALSE(atlas->didReset());
    EXPECT_EQ(atlas->ensureRegion(100, 30), (AtlasRegion{103, 1, 100, 30}));
    // 204 + 62 > 256: a new shelf 32 rows (the tallest bordered glyph) further up.
    EXPECT_EQ(atlas->ensureRegion(60, 5), (AtlasRegion{1, 33, 60, 5}));
    // 8191 plus two border pixels is 8193, one more than the largest side. The request is turned
    // down before the atlas tries to grow, so the side stays at 256 for the glyphs that do fit.
    EXPECT_EQ(atlas->ensureRegion(8191, 1), std::nullopt) << "wider than the largest side";
    EXPECT_EQ(atlas->size(), 256);
}

// Start and largest side are both 256, so growth is ruled out and a full atlas has two choices
// left: skip the glyph while frozen, or throw everything away and start again.
TEST_F(GlyphAtlasTest, AFullAtlasSkipsGlyphsWhileFrozenAndResetsAtItsLargestSayingEachOnce) {
    log::CaptureSink capture;
    auto atlas = GlyphAtlas::create(gl(), 256, 256, GlyphAtlasFormat::bgra);
    // 254 plus the two border pixels fills the 256 × 256 atlas exactly, leaving no row or column
    // for even a tiny glyph.
    ASSERT_TRUE(atlas->ensureRegion(254, 254));
    // A reset would void regions that the frame under construction already uses. Freezing forbids
    // it, so a glyph without room is refused; two refusals produce one message.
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
    // This glyph needs 252 × 242 pixels with its border. Beside the 12 columns in use it would
    // reach 264, so it opens a shelf at row 12 and ends at 254. It fits without a reset, which
    // also shows that didReset speaks of the latest request and not of the atlas's past.
    ASSERT_TRUE(atlas->ensureRegion(250, 240));
    EXPECT_FALSE(atlas->didReset());
    // Neither the 4 columns beside the big glyph nor the 2 rows above its shelf hold 12 pixels, so
    // the atlas resets a second time. The log still has a single reset message.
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
    // The region is 3 rows high but the bitmap is given as 2. Copying by the region's size would
    // read past such a bitmap, so a mismatch leaves the atlas untouched.
    atlas->write(AtlasRegion{0, 0, 2, 3}, glyph.data(), 2, 2);
    EXPECT_EQ(atlas->data(), before) << "a write of another size does nothing";

    atlas->write(AtlasRegion{0, 0, 2, 3}, glyph.data(), 2, 3);
    // Addresses the mirror by atlas coordinates, where y counts up from the bottom: 256 pixels a
    // row, four bytes a pixel in the order B, G, R, A.
    auto pixel = [&](int x, int y) {
        const std::uint8_t* p = atlas->data().data() + (y * 256 + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // Atlas rows 0..2 are the glyph's rows 2, 1, 0; row 3 repeats row 2 (the glyph's top row);
    // column 2 repeats column 1. Nothing lies left of column 0 or below row 0.
    for (int y = 0; y < 4; ++y) {
        // Turns an atlas row into the glyph row expected there: 0 gives 2, 1 gives 1, 2 gives 0,
        // and the border row 3 is held at the glyph's top row, 0.
        const int glyphRow = 2 - std::min(y, 2);
        EXPECT_EQ(pixel(0, y), (std::vector<int>{0, glyphRow, 7, 255})) << y;
        EXPECT_EQ(pixel(1, y), (std::vector<int>{1, glyphRow, 7, 255})) << y;
        EXPECT_EQ(pixel(2, y), (std::vector<int>{1, glyphRow, 7, 255})) << y;
        EXPECT_EQ(pixel(3, y), (std::vector<int>{0, 0, 0, 0})) << y;
    }
    EXPECT_EQ(pixel(0, 4), (std::vector<int>{0, 0, 0, 0}));

    // A coverage atlas keeps the alpha byte, and a glyph away from the edges gets all four sides.
    auto gray = GlyphAtlas::create(gl(), 256, 8192, GlyphAtlasFormat::grayscale);
    // The first region starts at (1, 1), so the border on its four sides lies in rows and columns
    // 0 and 3, all within the 4 × 4 block checked below.
    const auto region = gray->ensureRegion(2, 2);
    const auto numbered = numberedGlyph(2, 2);
    gray->write(*region, numbered.data(), 2, 2);
    // Listed from the bottom: the glyph's lower row 11 12 comes first and its upper row 1 2 last,
    // with both rows and both columns doubled by the copied border. The copies give linear
    // sampling at a glyph's edge its own coverage to blend with, not a neighbour's.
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

// A value that parses as a whole decimal integer, sign allowed, is brought into the range 256 to
// the device's upper limit. Anything else, including a number too large to parse or trailing
// letters, counts as unset and leaves the defaults of 8192 for coverage and 4096 for colour.
TEST_F(GlyphAtlasTest, TakesItsLargestSideFromTheEnvironmentWhenItIsADecimalInteger) {
    GLint maxTextureSize = 0;
    gl().GetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
    // The ceiling depends on the driver, so the expected result for a too large setting is
    // computed from the texture size the context reports.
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
    // The environment belongs to the whole process. A value left behind would change the largest
    // sides that the renderer test further down expects.
    unsetenv("TERMLOOM_ATLAS_MAX");
}

using GpuProgramsTest = HeadlessGl;

TEST_F(GpuProgramsTest, BuildsAllSixProgramsAndReportsCompileAndLinkFailures) {
    auto programs = GpuPrograms::create(gl());
    for (int i = 0; i < gpuProgramCount; ++i)
        EXPECT_NE(programs->program(static_cast<GpuProgram>(i)), 0u) << i;
    EXPECT_NE(programs->sampler(), 0u);

    // One stage at a time is replaced in a copy of the working sources, so the failure can come
    // from nothing else.
    ShaderSources broken = builtInShaderSources();
    broken.textFragmentGray = "#version 330 core\nvoid main() { undefinedName = 1.0; }\n";
    // A try block rather than EXPECT_THROW, because the error's kind and text are examined.
    // ADD_FAILURE catches the case in which nothing is thrown at all.
    try {
        GpuPrograms::create(gl(), broken);
        ADD_FAILURE() << "a shader that does not compile was accepted";
    } catch (const MetalError& error) {
        EXPECT_EQ(error.kind(), MetalError::Kind::shaderCompilationFailed);
        // The message ends in the driver's own log, whose wording varies. Only the fixed beginning
        // and the undeclared identifier, which the log has to mention, are compared.
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("Failed to compile Metal shader source: ", 0), 0u) << text;
        EXPECT_NE(text.find("undefinedName"), std::string::npos) << "the compiler's log: " << text;
    }

    // Compiles, but has no main function to link.
    ShaderSources unlinked = builtInShaderSources();
    // The helper is valid GLSL, so compilation succeeds and the missing entry point is noticed by
    // the linker. That takes the second error path, whose message has no driver log and is
    // compared whole.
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

// The shaders read these records as raw bytes by stride and offset, so a field added or reordered
// in C++ would garble the drawing without any compile error. This pins the layout.
TEST(GpuRecords, LayOutTheirFieldsAtTheShadersOffsets) {
    // A column that a record has no field for holds 0 in both tables, so it compares equal and the
    // four records can share one loop.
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
    // The colour begins on a multiple of 16 in all four records. In ColorVertex that leaves 8
    // unused bytes after the 8-byte position, which is why it is 32 bytes long and not 24.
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

// Buffers are pooled by rounded length so that frames of slightly different size can share them.
// 130 text cells of 48 bytes are 6240 bytes and take an 8192-byte buffer; 100 colour cells of 32
// bytes are 3200 and take 4096.
TEST_F(HeadlessGl, BufferPoolRoundsLengthsUpAndKeepsFourIdleBuffersALength) {
    EXPECT_EQ(BufferPool::poolLength(130 * sizeof(TextCell)), 8192u);
    EXPECT_EQ(BufferPool::poolLength(100 * sizeof(ColorCell)), 4096u);
    EXPECT_EQ(BufferPool::poolLength(4097), 8192u);
    // Lengths double instead of going up in steps of 4096: one byte over 16384 asks for 32768, not
    // 20480.
    EXPECT_EQ(BufferPool::poolLength(16385), 32768u);

    BufferPool pool(gl());
    pool.beginFrame();
    const std::vector<TextCell> cells(130);
    const GpuBuffer* first = pool.makeBuffer(cells);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->length(), 8192u);
    // An empty list yields no buffer and adds nothing to the frame, so the count below is five:
    // the first buffer and the four from the loop.
    EXPECT_EQ(pool.makeBuffer(std::vector<TextCell>{}), nullptr);
    for (int i = 0; i < 4; ++i)
        pool.makeBuffer(cells);
    // Taking the frame's buffers moves their ownership out of the pool. They become available
    // again only through recycle, which lets a caller hold them until the GPU has finished
    // reading.
    auto frameBuffers = pool.takeFrameBuffers();
    ASSERT_EQ(frameBuffers.size(), 5u);
    // The GL name is noted while the buffer is still owned here, since recycle takes the objects
    // away. Finding the name again later proves reuse instead of a new allocation.
    const GLuint firstName = frameBuffers.front()->name();
    pool.recycle(std::move(frameBuffers));
    EXPECT_EQ(pool.idleCount(8192), 4u) << "the fifth idle buffer is let go";

    // The next frame takes the idle buffers back, the last returned first.
    pool.beginFrame();
    std::vector<GLuint> reused;
    for (int i = 0; i < 4; ++i)
        reused.push_back(pool.makeBuffer(cells)->name());
    // Buffers go back in the order they were made, so the first is among the four kept and the
    // fifth is the one over the limit. Four requests then empty the idle list.
    EXPECT_NE(std::find(reused.begin(), reused.end(), firstName), reused.end());
    EXPECT_EQ(pool.idleCount(8192), 0u);
}

// The real GL table with the calls that show the passes recorded on their way through.
struct PassRecorder {
    struct Draw {
        GLuint program;
        // Zero also stands for a pass that binds no texture, which is how the flat-colour passes
        // appear in the expected lists.
        GLuint texture;  // the texture bound since the program was set, else 0
        int count;
        bool operator==(const Draw&) const = default;
    };
    // The entries of the GL table are plain function pointers, so the replacement lambdas cannot
    // capture anything. Their state is static, which means one recording at a time, and the
    // wrapped table must outlive the recorder because only its address is kept.
    static inline const GlFunctions* real = nullptr;
    static inline std::vector<std::string> calls;  // "clear", "program", "draw"
    static inline std::vector<Draw> draws;
    static inline GLuint program = 0;
    static inline GLuint texture = 0;

    static GlFunctions wrap(const GlFunctions& gl) {
        real = &gl;
        calls.clear();
        draws.clear();
        // Starts from a full copy, so calls that are not of interest go straight to the driver,
        // and the recorded ones are forwarded as well: the frames really are drawn.
        GlFunctions recording = gl;
        recording.Clear = [](GLbitfield mask) {
            calls.push_back("clear");
            real->Clear(mask);
        };
        recording.UseProgram = [](GLuint name) {
            calls.push_back("program");
            program = name;
            // GL keeps a texture bound when the program changes. Clearing the note here makes a
            // pass show just what it bound itself, not what an earlier pass left behind.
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
            // An instanced draw is noted by its number of instances, because a cell record is one
            // instance. Two background cells therefore appear as 2, while an image quad drawn from
            // vertices appears as 6.
            draws.push_back({program, texture, instances});
            real->DrawArraysInstanced(mode, first, count, instances);
        };
        return recording;
    }
};

// The six vertices stay zeroed: the pass test looks at texture names, counts and order, not at
// where anything lands.
std::vector<ImageDraw> imageQuad(GLuint texture) {
    return {ImageDraw{texture, std::vector<GlyphVertex>(6)}};
}

// The order of passes decides what covers what, so the whole sequence of draws is compared, once
// from frame-wide records and once from a list of rows. Both ways must give the same picture.
TEST_F(HeadlessGl, FramesDrawTheirNonEmptyPassesInTheFixedOrderInBothModes) {
    const GlFunctions recording = PassRecorder::wrap(gl());
    // Built through the recording table, so the setup calls may be noted too; encode clears the
    // lists before each frame it measures.
    auto programs = GpuPrograms::create(recording);
    BufferPool pool(recording);
    GLuint textures[6] = {};
    gl().GenTextures(6, textures);
    const AtlasTextures atlases{textures[4], textures[5]};
    // Images under and over the text, a placeholder, a Sixel image, a powerline join,
    // decorations, an emoji and a block cursor over a coverage glyph.
    RowDrawData full;
    // The layers get different textures or record counts where they share a program, so that two
    // swapped passes cannot pass for each other.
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
    // From back to front: images under the text, powerline joins, coverage glyphs, colour glyphs,
    // decorations, placeholders, images over the text, other images, then the cursor and the
    // character on it. The backgrounds come before this list and are left out because they differ
    // between the two modes.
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

    // Runs one frame on clean lists. The buffers go back to the pool at once, which is enough here
    // because the test reads what was recorded and not the pixels.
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
    // The background pass now draws twice, once for each row's own buffer. The first row has
    // nothing for the later passes, so those still draw once.
    expected = {{id(GpuProgram::cellColor), 0, 1}, {id(GpuProgram::cellColor), 0, 2}};
    expected.insert(expected.end(), afterBackgrounds.begin(), afterBackgrounds.end());
    EXPECT_EQ(PassRecorder::draws, expected);
    // One for the backgrounds of both rows and one for each of the ten later draws. Setting the
    // program for every row would give twelve.
    EXPECT_EQ(std::count(PassRecorder::calls.begin(), PassRecorder::calls.end(), "program"), 11);

    // Rows without any buffer, and a frame without rows, only clear.
    DrawData emptyRows;
    // These rows exist but hold no buffers, so the passes have to look at the counts and not just
    // at the number of rows. The screen must still be cleared, or the previous picture would
    // remain.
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
    // Bytes 16 to 31 are the second row of four pixels with four bytes each. Bitmaps run from the
    // top, so this is the glyph's lower row.
    for (int i = 16; i < 32; ++i)
        glyph[i] = 128;
    const auto region = atlas->ensureRegion(4, 2);
    atlas->write(*region, glyph.data(), 4, 2);
    // Texture coordinates are fractions of the atlas side, so the region's pixels are divided by
    // it. The same region needs other coordinates once the atlas has grown.
    const float side = static_cast<float>(atlas->size());

    FrameDrawData frame;
    // A plain 8 × 4 block in the lower left corner. Its upper and right limits are probed below to
    // within one pixel, which would reveal a flipped axis or a half-pixel shift.
    frame.backgroundCells.push_back({{0, 0}, {8, 4}, {1, 0, 0, 1}});
    frame.glyphCellsGray.push_back(
        {{8, 4}, {4, 2}, {region->x / side, region->y / side}, {4 / side, 2 / side}, {0, 1, 0, 1}});
    DrawData data;
    data.frame = frame;
    // The framebuffer has the same 16 × 8 size that encodeFrame is given, so one unit in a record
    // is one pixel in the image read back.
    context_->bindFramebuffer(16, 8);
    pool.beginFrame();
    encodeFrame(gl(), *programs, pool, data, {atlas->texture(), 0}, {16, 8}, {0, 0, 1, 1});
    const QImage image = context_->readFramebuffer();
    // Image rows run from the top: the red background fills the lower left, the glyph sits above
    // it at y 4..6 from the bottom, its bottom row at half coverage.
    EXPECT_EQ(image.pixel(0, 7), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(7, 4), qRgb(255, 0, 0));
    // Image row 3 is 4 pixels from the bottom (8 - 1 - 3), just above the 4-pixel block, so the
    // blue clear colour shows. Row 4, tested before it, is the block's top row.
    EXPECT_EQ(image.pixel(7, 3), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(9, 2), qRgb(0, 255, 0));
    // The glyph's lower row has coverage 128 of 255. Green over blue then gives about 128 green
    // and 127 blue; the tolerance allows for rounding in the blend.
    const QRgb half = image.pixel(9, 3);
    EXPECT_NEAR(qGreen(half), 128, 2);
    EXPECT_NEAR(qBlue(half), 127, 2);
    // The glyph covers columns 8 to 11, so column 12 must be untouched by the border pixels stored
    // around it in the atlas.
    EXPECT_EQ(image.pixel(12, 2), qRgb(0, 0, 255));
}

// The x extents of the segments an underline style cuts 0 to 20 into.
std::vector<std::pair<float, float>> segmentsOf(UnderlineStyle style) {
    // The line runs from x 0 to 20, is centred on y 10 and is 1 thick, with a pattern unit of 2
    // and no clip. Only the x extents are returned, as the cuts are what differs between the
    // straight styles.
    std::vector<ColorCell> cells;
    appendUnderlineSegments(0, 20, 10, 1, {1, 1, 1, 1}, style, 2, RenderLineMode::single,
                            std::nullopt, 0, cells);
    std::vector<std::pair<float, float>> extents;
    for (const ColorCell& cell : cells)
        extents.emplace_back(cell.position.x, cell.position.x + cell.size.x);
    return extents;
}

TEST(GpuGeometry, CutsDottedAndDashedUnderlinesIntoUnitsOfThePatternScale) {
    using Extents = std::vector<std::pair<float, float>>;
    // A dot is one unit on and two off, so with a unit of 2 it repeats every 6. A dash is two on
    // and two off, repeating every 8. The last piece ends at 20, the end of the line.
    EXPECT_EQ(segmentsOf(UnderlineStyle::dotted), (Extents{{0, 2}, {6, 8}, {12, 14}, {18, 20}}));
    EXPECT_EQ(segmentsOf(UnderlineStyle::dashed), (Extents{{0, 4}, {8, 12}, {16, 20}}));
    EXPECT_EQ(segmentsOf(UnderlineStyle::single), (Extents{{0, 20}}));
    EXPECT_TRUE(segmentsOf(UnderlineStyle::none).empty());

    // A curly line: unit-wide steps of a sine of amplitude one unit (2), starting on the centre
    // line (9.5 .. 10.5), then one unit up.
    std::vector<ColorCell> curly;
    // Twenty pixels in steps of one unit make ten pieces. Four steps complete a wave, so the
    // offsets from the centre line go 0, 2, 0, -2.
    appendUnderlineSegments(0, 20, 10, 1, {1, 1, 1, 1}, UnderlineStyle::curly, 2,
                            RenderLineMode::single, std::nullopt, 0, curly);
    ASSERT_EQ(curly.size(), 10u);
    EXPECT_FLOAT_EQ(curly[0].position.y, 9.5f);
    EXPECT_FLOAT_EQ(curly[0].size.y, 1);
    EXPECT_FLOAT_EQ(curly[1].position.y, 11.5f);
    // The sine at half a wave is a tiny number rather than exactly zero, hence a tolerance here in
    // place of the comparison used for its neighbours.
    EXPECT_NEAR(curly[2].position.y, 9.5f, 1e-5);
    EXPECT_FLOAT_EQ(curly[3].position.y, 7.5f);

    // A band wholly outside the clip's rows appends nothing; one inside is cut to its columns.
    std::vector<ColorCell> cells;
    appendUnderlineSegments(0, 20, 10, 1, {1, 1, 1, 1}, UnderlineStyle::single, 2,
                            RenderLineMode::single, Rect{0, 20, 100, 40}, 0, cells);
    EXPECT_TRUE(cells.empty());
    // The mode is applied before the clip: 0 to 20 doubles to 0 to 40, and the clip's columns 5 to
    // 30 then leave a piece 25 wide. Clipping first would give 10 to 40.
    appendUnderlineSegments(0, 20, 10, 1, {1, 1, 1, 1}, UnderlineStyle::single, 2,
                            RenderLineMode::doubleWidth, Rect{5, 0, 30, 40}, 0, cells);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].position, (Float2{5, 9.5f}));
    EXPECT_EQ(cells[0].size, (Float2{25, 1}));
}

TEST(GpuGeometry, ImageQuadsFollowTheLineModeAndCutTheirTextureWithTheClip) {
    const Rect uv{0, 0, 1, 1};
    // Vertex 0 is the lower left corner and vertex 4 the upper right, so these two give back the
    // position rectangle and the texture rectangle of the six-vertex quad.
    auto corners = [](const ImageDraw& draw) {
        return std::pair{Rect{draw.vertices[0].position.x, draw.vertices[0].position.y,
                              draw.vertices[4].position.x, draw.vertices[4].position.y},
                         Rect{draw.vertices[0].texCoord.x, draw.vertices[0].texCoord.y,
                              draw.vertices[4].texCoord.x, draw.vertices[4].texCoord.y}};
    };
    // The rectangle comes in points and leaves in pixels: scale 2 turns 10, 80, 20, 100 into 20,
    // 160, 40, 200.
    const auto single =
        imageDraw(7, Rect{10, 80, 20, 100}, uv, RenderLineMode::single, std::nullopt, 0, 2);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->texture, 7u);
    ASSERT_EQ(single->vertices.size(), 6u);
    EXPECT_EQ(corners(*single).first, (Rect{20, 160, 40, 200}));
    EXPECT_EQ(single->vertices[1].position, (Float2{40, 160}));
    EXPECT_EQ(single->vertices[5].position, (Float2{20, 200}));
    EXPECT_EQ(single->vertices[2].color, (Float4{1, 1, 1, 1}));

    // The top half of a double-height row (top edge 200 px) doubles x and stretches downward.
    const auto top =
        imageDraw(7, Rect{10, 80, 20, 100}, uv, RenderLineMode::doubledTop, std::nullopt, 200, 2);
    // In pixels the image spans y 160 to 200. Doubling downward from the top edge at 200 keeps 200
    // and moves the lower side to 200 - 2 × 40 = 120, while x goes from 20..40 to 40..80.
    EXPECT_EQ(corners(*top).first, (Rect{40, 120, 80, 200}));

    // Clipping away the upper quarter leaves v over the lower three quarters.
    const auto cut =
        imageDraw(7, Rect{0, 0, 10, 40}, uv, RenderLineMode::single, Rect{0, 0, 100, 30}, 0, 1);
    // The cut must take the same share from the texture as from the quad: 30 of 40 rows remain, so
    // v ends at 0.75. Leaving v at 1 would squeeze the whole image into the smaller quad.
    EXPECT_EQ(corners(*cut), (std::pair{Rect{0, 0, 10, 30}, Rect{0, 0, 1, 0.75f}}));

    // No width: no draw with a clip, six vertices without.
    EXPECT_FALSE(
        imageDraw(7, Rect{5, 0, 5, 10}, uv, RenderLineMode::single, Rect{0, 0, 100, 100}, 0, 1));
    EXPECT_EQ(imageDraw(7, Rect{5, 0, 5, 10}, uv, RenderLineMode::single, std::nullopt, 0, 1)
                  ->vertices.size(),
              6u);
    // Rectangles that do not overlap give no result instead of an inverted one, so callers can
    // drop the draw.
    EXPECT_FALSE(clipRect(Rect{0, 0, 10, 10}, Rect{20, 20, 30, 30}));
    EXPECT_EQ(clipRect(Rect{0, 0, 10, 10}, Rect{5, 0, 30, 30}), (Rect{5, 0, 10, 10}));
}

TEST(GpuGeometry, KittySignaturesTellRetransmissionsApartThatTheHeadHashMisses) {
    // Empty data has its own answer, 0, and does not return the hash's starting value.
    EXPECT_EQ(hashBytes({}, 64), 0u);
    // The published FNV-1a test vectors.
    const Bytes foobar{'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(hashBytes(foobar, 64), 0xbf9cf968u);
    // The limit cuts the input before hashing, so a limit of 1 sees a single byte of the six.
    EXPECT_EQ(hashBytes(foobar, 1), 0xe30c2799u) << "the hash of \"f\" alone";
    const Bytes ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Bytes longer(1000, 42);
    Bytes changedTail = longer;
    // Byte 500 lies far past the first 64, so the cheap head hash cannot see the change, while a
    // hash over the full 1000 bytes does.
    changedTail[500] = 0;
    EXPECT_EQ(hashBytes(longer, 64), hashBytes(changedTail, 64));
    EXPECT_NE(hashBytes(longer, 64), hashBytes(changedTail, 1000));

    // Both images are 25 × 10 pixels of four bytes, 1000 in total, with equal heads. The last
    // field, the store serial, is the one thing in the signature that tells them apart.
    KittyGraphicsImage first{KittyRgbaPayload{longer, 25, 10}, 1000, 0, 1};
    KittyGraphicsImage second{KittyRgbaPayload{changedTail, 25, 10}, 1000, 0, 2};
    const KittyImageSignature signature = kittySignature(first);
    EXPECT_EQ(signature.kind, 2);
    EXPECT_EQ(signature.width, 25);
    EXPECT_EQ(signature.byteCount, 1000u);
    EXPECT_EQ(signature.headHash, kittySignature(second).headHash);
    EXPECT_NE(signature, kittySignature(second)) << "the store serial differs";
    // The signature takes a PNG's size as 0 × 0, since its dimensions are known only after
    // decoding; the kind 1 sets it apart from the RGBA payload's 2.
    const KittyGraphicsImage png{KittyPngPayload{ten}, 10, 0, 3};
    EXPECT_EQ(kittySignature(png), (KittyImageSignature{1, 0, 0, 10, hashBytes(ten, 64), 3}));
}

TEST(GpuGeometry, ColoursBecomeStraightFloats) {
    // 51 and 102 of 255 are 0.2 and 0.4. Red stays 1 although alpha is 0.4, which shows that the
    // colour is not multiplied by alpha at this stage.
    EXPECT_EQ(colorToSIMD(QColor(255, 0, 51, 102)), (Float4{1, 0, 0.2f, 0.4f}));
    EXPECT_EQ(colorToSIMD(QColor::fromHsvF(0, 1, 1)), (Float4{1, 0, 0, 1}));
}

// An RGBA texture's bytes, GL's row 0 first.
Bytes rgbaTexture(const GlFunctions& gl, GLuint texture, int width, int height) {
    // Width and height must be the texture's real size: GL writes the whole level, so a smaller
    // vector would be overrun. The cast keeps the product out of int arithmetic.
    Bytes bytes(static_cast<std::size_t>(width) * height * 4);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.GetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    return bytes;
}

using ImageTexturesTest = HeadlessGl;

TEST_F(ImageTexturesTest, UploadsKittyImagesPremultipliedBottomRowFirstFromRgbaAndPng) {
    // Top row: opaque red, half-transparent white; bottom row: opaque green, clear blue.
    const Bytes straight{255, 0, 0, 255, 255, 255, 255, 128, 0, 255, 0, 255, 0, 0, 255, 0};
    // The rows are swapped and the colours multiplied by alpha: white at 128 becomes 128 in all
    // channels, and the fully clear blue becomes zero, so its hidden colour cannot bleed in when
    // the texture is sampled.
    const Bytes uploaded{0, 255, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 128, 128, 128, 128};
    KittyGraphicsState state;
    state.imagesById[1] = KittyGraphicsImage{KittyRgbaPayload{straight, 2, 2}, 16, 0, 1};
    QImage image(2, 2, QImage::Format_RGBA8888);
    // Rows are copied through the image's own row addresses, since Qt decides the distance between
    // them. A row here is 2 pixels of 4 bytes.
    std::memcpy(image.bits(), straight.data(), 8);
    std::memcpy(image.scanLine(1), straight.data() + 8, 8);
    // The PNG is encoded in memory from the same straight pixels. PNG is lossless, so both ways of
    // sending the image must end in the same texture bytes.
    QByteArray png;
    QBuffer device(&png);
    ASSERT_TRUE(image.save(&device, "PNG"));
    state.imagesById[2] =
        KittyGraphicsImage{KittyPngPayload{Bytes(png.begin(), png.end())}, png.size(), 0, 2};
    // Three bytes that are no PNG. The failure has to come back as texture 0, which the drawing
    // code can skip.
    state.imagesById[3] = KittyGraphicsImage{KittyPngPayload{Bytes{1, 2, 3}}, 3, 0, 3};

    ImageTextures textures(gl());
    for (std::uint32_t id : {1u, 2u}) {
        const GLuint texture = textures.kittyTexture(id, state);
        ASSERT_NE(texture, 0u) << id;
        EXPECT_EQ(rgbaTexture(gl(), texture, 2, 2), uploaded) << id;
        EXPECT_EQ(textures.kittyTexture(id, state), texture) << "unchanged content is reused";
    }
    EXPECT_EQ(textures.kittyTexture(3, state), 0u) << "a PNG that does not decode";
    EXPECT_EQ(textures.kittyTexture(4, state), 0u) << "no such image";

    // Deleted images lose their textures at the next prune, without a state all of them.
    state.imagesById.erase(1);
    textures.prune(&state);
    // Image 1 was erased and image 3 has no texture to count, so image 2's is the one left.
    EXPECT_EQ(textures.kittyCount(), 1u);
    textures.prune(nullptr);
    EXPECT_EQ(textures.kittyCount(), 0u);
}

// A texture holds the image at the size it is drawn at, averaged down: a 400 × 200 image drawn
// within 8 × 17 pixels is an 8 × 4 texture, made again only when a larger box asks for more.
TEST_F(ImageTexturesTest, AKittyTextureIsTheSizeItsImageIsDrawnAt) {
    Bytes rgba(400 * 200 * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        const bool left = (i / 4) % 400 < 200;
        rgba[i] = left ? 255 : 0;
        rgba[i + 2] = left ? 0 : 255;
        rgba[i + 3] = 255;
    }
    QImage image(400, 200, QImage::Format_RGBA8888);
    // A row of 400 pixels is 1600 bytes; it is copied to wherever Qt places that row.
    for (int y = 0; y < 200; ++y)
        std::memcpy(image.scanLine(y), rgba.data() + y * 1600, 1600);
    QByteArray png;
    QBuffer device(&png);
    ASSERT_TRUE(image.save(&device, "PNG"));
    KittyGraphicsState state;
    state.imagesById[1] = KittyGraphicsImage{KittyRgbaPayload{rgba, 400, 200}, 320000, 0, 1};
    state.imagesById[2] =
        KittyGraphicsImage{KittyPngPayload{Bytes(png.begin(), png.end())}, png.size(), 0, 2};
    for (std::uint32_t id : {1u, 2u}) {
        // A new cache for each payload kind, so that the byte totals below belong to a single
        // image.
        ImageTextures textures(gl());
        // The box is a limit and the proportions are kept: 8 / 400 is smaller than 17 / 200, so
        // the width decides and the height becomes 200 × 8 / 400 = 4.
        const GLuint texture = textures.kittyTexture(id, state, QSize(8, 17));
        ASSERT_NE(texture, 0u) << id;
        EXPECT_EQ(textures.kittyTextureBytes(), 8u * 4 * 4) << id;
        EXPECT_EQ(textures.kittyTextureSize(id), QSize(400, 200)) << "the image's own size";
        // Bottom row first: the left half red, the right half blue.
        const Bytes pixels = rgbaTexture(gl(), texture, 8, 4);
        EXPECT_EQ(Bytes(pixels.begin(), pixels.begin() + 4), (Bytes{255, 0, 0, 255})) << id;
        // Bytes 28 to 31 are the eighth pixel of the first row, the right edge. Its pure blue
        // shows that averaging did not smear the boundary across the image.
        EXPECT_EQ(Bytes(pixels.begin() + 28, pixels.begin() + 32), (Bytes{0, 0, 255, 255})) << id;
        EXPECT_EQ(textures.kittyTexture(id, state, QSize(4, 4)), texture) << "a smaller box";
        EXPECT_NE(textures.kittyTexture(id, state, QSize(80, 170)), 0u);
        // The total is that of the new 80 × 40 texture alone. Had the old one been kept beside it,
        // the 128 bytes of the 8 × 4 texture would be added.
        EXPECT_EQ(textures.kittyTextureBytes(), 80u * 40 * 4) << "a larger box: made again";
    }
}

TEST_F(ImageTexturesTest, AKittyImageRetransmittedWithTheSameLengthAndHeadShowsItsNewPixels) {
    // 8 × 8 pixels: 256 bytes, equal in the first 64 and different after them.
    Bytes before(256, 200);
    Bytes after = before;
    // A row is 32 bytes, so byte 128 begins the fifth row. The upper half stays as it was, and the
    // first 64 bytes with it.
    for (std::size_t i = 128; i < 256; ++i)
        after[i] = 255;
    KittyGraphicsState state;
    state.imagesById[9] = KittyGraphicsImage{KittyRgbaPayload{before, 8, 8}, 256, 0, 4};
    ImageTextures textures(gl());
    ASSERT_NE(textures.kittyTexture(9, state), 0u);
    // Same id, dimensions, length and head as before; the store serial going from 4 to 5 is what
    // makes the cached texture stale.
    state.imagesById[9] = KittyGraphicsImage{KittyRgbaPayload{after, 8, 8}, 256, 0, 5};
    const GLuint second = textures.kittyTexture(9, state);
    ASSERT_NE(second, 0u);
    // The new image's lower half is opaque white: the texture's first four rows.
    const Bytes pixels = rgbaTexture(gl(), second, 8, 8);
    EXPECT_EQ(pixels[0], 255);
    // Texture row 7 is the image's top row, still 200 at alpha 200: 200 × 200 / 255 is 156.9,
    // stored as 157.
    EXPECT_EQ(pixels[7 * 32], 157) << "200 at alpha 200, premultiplied";
    EXPECT_EQ(textures.kittyCount(), 1u);
}

TEST_F(ImageTexturesTest, InlineStripsKeepTheirTextureWhileTheyLive) {
    auto strip = std::make_shared<ViewImage>();
    strip->image = QImage(3, 1, QImage::Format_ARGB32_Premultiplied);
    strip->image.fill(qRgb(10, 20, 30));
    ImageTextures textures(gl());
    const GLuint texture = textures.texture(strip);
    ASSERT_NE(texture, 0u);
    EXPECT_EQ(textures.texture(strip), texture);
    // Qt keeps this format as one 32-bit value per pixel, so the upload has to put the channels in
    // the right order. Three different values make a red and blue swap visible.
    EXPECT_EQ(rgbaTexture(gl(), texture, 3, 1),
              (Bytes{10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255}));
    EXPECT_EQ(textures.texture(std::make_shared<ViewImage>()), 0u) << "a null image";
    textures.prune(nullptr);
    EXPECT_EQ(textures.inlineCount(), 1u);
    // The test held the last reference. The cache must not keep the strip alive itself, or
    // textures of lines long gone would pile up; the next prune notices and lets the texture go.
    strip.reset();
    textures.prune(nullptr);
    EXPECT_EQ(textures.inlineCount(), 0u);
}

// Expected sizes and fallback runs below depend on this family, so the tests need DejaVu Sans Mono
// on the machine.
std::shared_ptr<FontFace> monospaceFont(double size) {
    return FontSet::match("DejaVu Sans Mono", size).normal;
}

// Opened by path instead of by matching, so the tests get this very colour face whatever the font
// configuration prefers.
std::shared_ptr<FontFace> emojiFont(double size) {
    return std::make_shared<FontFace>("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf", 0, size);
}

TEST(ShaperCache, SplitsRunsByFallbackFaceAndEvictsTheFirstInsertedTextFirst) {
    const auto font = monospaceFont(12);
    ShaperCache cache;
    EXPECT_FALSE(cache.shape(u"", font));
    const auto mixed = cache.shape(u"a\U0001F600b", font);
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->glyphRuns.size(), 3u);
    EXPECT_EQ(mixed->glyphRuns[0].font, font);
    EXPECT_NE(mixed->glyphRuns[1].font, font);
    EXPECT_EQ(mixed->glyphRuns[2].font, font);
    // Indices count UTF-16 units: the emoji is a surrogate pair at 1 and 2, which puts the letter
    // b at 3.
    EXPECT_EQ(mixed->stringIndices, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(mixed->glyphCount, 3);
    EXPECT_GT(mixed->positions[2].x(), mixed->positions[1].x());

    // The first text, used again and again, still goes first once 2,048 others came after it.
    cache.shape(u"first", font);
    // With the emoji text and \"first\" already stored, 2047 new texts make 2049, one over the
    // limit, so the emoji text goes. The repeated \"first\" does not renew its place: it is now
    // the oldest and falls to the next new text.
    for (int i = 0; i < 2047; ++i) {
        cache.shape(u"text " + std::u16string(QString::number(i).toStdU16String()), font);
        cache.shape(u"first", font);
    }
    EXPECT_EQ(cache.size(), 2048u);
    EXPECT_FALSE(cache.contains(u"a\U0001F600b", *font));
    EXPECT_TRUE(cache.contains(u"first", *font));
    cache.shape(u"one more", font);
    EXPECT_FALSE(cache.contains(u"first", *font));
    EXPECT_EQ(cache.size(), 2048u);
}

TEST(ShaperCache, ShapesEachGraphemeClusterWholeInTheFaceChosenForIt) {
    const auto font = monospaceFont(14);
    const auto emoji = emojiFont(14);
    // Letters and emoji sequences: each sequence in the colour face as the one glyph the shaper
    // makes of it alone; adjacent clusters of one face in one run.
    const std::u16string thumbs = u"\U0001F44D\U0001F3FD";
    const std::u16string flag = u"\U0001F1E9\U0001F1EA";
    const std::u16string family = u"\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // In UTF-16 units the letter A is at 0, the thumb with its skin tone at 1 to 4, B at 5, the
    // flag at 6 to 9, the family at 10 to 17 and C at 18.
    const auto run = shapeText(u"A" + thumbs + u"B" + flag + family + u"C", font);
    ASSERT_TRUE(run);
    // The colour face shapes the sequence on its own to give the expected glyph. Exactly one glyph
    // must come back, or the comparison would rest on a sequence that the font does not join.
    auto glyphOf = [&](const std::u16string& cluster) {
        const auto shaped = emoji->shape(cluster);
        EXPECT_EQ(shaped.size(), 1u);
        return shaped.empty() ? 0u : shaped[0].glyph;
    };
    // A, thumb, B, flag with family, C. The flag and the family stand next to each other in the
    // same face, so they share a run.
    ASSERT_EQ(run->glyphRuns.size(), 5u);
    const std::vector<std::vector<std::uint32_t>> emojiGlyphs{{glyphOf(thumbs)},
                                                              {glyphOf(flag), glyphOf(family)}};
    EXPECT_EQ(run->glyphRuns[1].glyphs, emojiGlyphs[0]);
    EXPECT_EQ(run->glyphRuns[3].glyphs, emojiGlyphs[1]);
    for (std::size_t i : {1u, 3u})
        EXPECT_EQ(run->glyphRuns[i].font->file(), emoji->file()) << i;
    for (std::size_t i : {0u, 2u, 4u})
        EXPECT_EQ(run->glyphRuns[i].font, font) << i;
    // Each glyph tells the UTF-16 index of its cluster's start.
    EXPECT_EQ(run->stringIndices, (std::vector<int>{0, 1, 5, 6, 10, 18}));

    // Plain Latin text falls back a character at a time from a face without it.
    const auto latin = shapeText(u"ab", emoji);
    ASSERT_TRUE(latin);
    ASSERT_EQ(latin->glyphRuns.size(), 1u);
    EXPECT_NE(latin->glyphRuns[0].font, emoji);
    EXPECT_TRUE(latin->glyphRuns[0].font->hasCharacter(U'a'));
    EXPECT_EQ(latin->glyphRuns[0].glyphs.size(), 2u);
}

TEST_F(HeadlessGl, GlyphsGoToTheAtlasOfTheirKindAndAResetVoidsBothCaches) {
    // The coverage atlas cannot grow and so must reset when full, while the colour atlas may
    // double twice. One test thus sees both kinds of change.
    auto gray = GlyphAtlas::create(gl(), 256, 256, GlyphAtlasFormat::grayscale);
    auto color = GlyphAtlas::create(gl(), 256, 1024, GlyphAtlasFormat::bgra);
    int changes = 0;
    // The callback fires when existing texture coordinates stop being valid, by growth or by
    // reset. Adding a glyph that simply fits must leave the count at 0.
    GlyphCache glyphs(*gray, *color, [&] { ++changes; });
    ShaperCache shaper;
    const auto text = monospaceFont(12);
    const auto scaled = glyphs.scaledFontFor(text, 2);
    EXPECT_EQ(scaled->size(), 24);
    // The same face object must come back, since a new one at each request would defeat the caches
    // that look faces up.
    EXPECT_EQ(glyphs.scaledFontFor(text, 2), scaled);

    const auto letter = shaper.shape(u"A", scaled);
    const auto a = glyphs.glyphEntry(*scaled, letter->glyphRuns[0].glyphs[0]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->atlasKind, GlyphAtlasKind::grayscale);
    EXPECT_FALSE(a->isColor);
    // A height above 12 shows that the letter was rasterised at the scaled size of 24 and not at
    // 12.
    EXPECT_GT(a->height, 12);
    EXPECT_EQ(a->bearingY, 0) << "A stands on the baseline";

    const auto emoji = emojiFont(32);
    const auto smiley = shaper.shape(u"\U0001F600", emoji);
    const auto e = glyphs.glyphEntry(*emoji, smiley->glyphRuns[0].glyphs[0]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->atlasKind, GlyphAtlasKind::color);
    EXPECT_NEAR(e->width, 32 * 136 / 109, 3) << "the 109-pixel strike, scaled to 32 pixels";
    // A face of bitmaps only still measures its glyphs.
    EXPECT_GT(emoji->advance(smiley->glyphRuns[0].glyphs[0]), 20);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(glyphs.glyphCount(), 2u);

    // The colour atlas grows for a large emoji: the cache stays, the frame is built again.
    const auto large = emojiFont(200);
    ASSERT_TRUE(glyphs.glyphEntry(*large, smiley->glyphRuns[0].glyphs[0]));
    // At size 200 the glyph is about 250 pixels wide and finds no room beside the first emoji in
    // 256, so the side doubles. The pixel regions stay good, so the cached glyphs are kept.
    EXPECT_EQ(color->size(), 512);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(glyphs.glyphCount(), 3u);

    // A full coverage atlas resets: both caches empty, and the frame is built again.
    ASSERT_TRUE(glyphs.customGlyphEntry(0x2588, 120, 200, 1, 0, false));
    EXPECT_EQ(glyphs.customGlyphEntry(0x2588, 120, 200, 1, 0, false)->region,
              glyphs.customGlyphEntry(0x2588, 120, 200, 1.2, 0, false)->region)
        << "the scale counts rounded";
    // The letter and two symbols of 122 columns do not fit side by side in 256, and two shelves of
    // 202 rows do not fit one above the other, so this request resets the atlas.
    EXPECT_TRUE(glyphs.customGlyphEntry(0x2580, 120, 200, 1, 0, false));
    EXPECT_TRUE(gray->didReset());
    EXPECT_EQ(changes, 2);
    // Both kinds of glyph are dropped, the colour ones too, although only the coverage atlas was
    // reset.
    EXPECT_EQ(glyphs.glyphCount(), 0u);
    // The symbol that caused the reset is entered after the caches were emptied. Clearing them
    // later would lose an entry that is valid in the new atlas.
    EXPECT_EQ(glyphs.customGlyphCount(), 1u);
    EXPECT_FALSE(glyphs.customGlyphEntry('A', 10, 20, 1, 0, false)) << "not a drawn symbol";
}

TEST(DrawnSymbols, BlocksCoverWholePixelsUnlessAntialiasedAndHalfDiscsReachTheRightEdge) {
    // Reduces a drawn symbol to its alpha values, the fourth byte of each pixel, row by row from
    // the top. The other channels carry no shape.
    auto alphas = [](char32_t codePoint, int width, int height, double scale, bool antiAlias) {
        std::vector<std::uint8_t> pixels;
        EXPECT_TRUE(renderCustomGlyphBitmap(codePoint, width, height, scale, 0, antiAlias, pixels));
        std::vector<int> alpha;
        for (std::size_t i = 3; i < pixels.size(); i += 4)
            alpha.push_back(pixels[i]);
        return alpha;
    };
    // Counts pixels that are neither clear nor full. None may be left when a block is snapped to
    // whole pixels.
    auto partial = [](const std::vector<int>& alpha) {
        return std::count_if(alpha.begin(), alpha.end(), [](int a) { return a > 0 && a < 255; });
    };
    // The lower eighth of a 15-pixel cell at scale 1.5 is 1.875 pixels high.
    EXPECT_EQ(partial(alphas(0x2581, 9, 15, 1.5, false)), 0);
    EXPECT_GT(partial(alphas(0x2581, 9, 15, 1.5, true)), 0);

    const auto disc = alphas(0xE0B4, 10, 20, 1, true);
    // The index is row × 10 + column: the middle row 10 of 20 and the last column 9.
    EXPECT_GT(disc[10 * 10 + 9], 128) << "the middle row reaches the right edge";
    EXPECT_LT(disc[0 * 10 + 9], 64) << "the corners stay clear";
    // The first column is full in the middle row: the flat side of the disc is on the left, where
    // it must meet the neighbouring cell without a gap.
    EXPECT_EQ(disc[10 * 10 + 0], 255);
    std::vector<std::uint8_t> pixels;
    EXPECT_FALSE(renderCustomGlyphBitmap('x', 10, 20, 1, 0, true, pixels));
}

class CursorDrawDataTest : public HeadlessGl {
  protected:
    void SetUp() override {
        // The base has to run first, because the atlases below are made in its context.
        HeadlessGl::SetUp();
        gray_ = GlyphAtlas::create(gl(), 256, 4096, GlyphAtlasFormat::grayscale);
        color_ = GlyphAtlas::create(gl(), 256, 4096, GlyphAtlasFormat::bgra);
        // Atlas changes are ignored here: a test builds its few records once and there is no frame
        // to build again.
        glyphs_ = std::make_unique<GlyphCache>(*gray_, *color_, [] {});
        CharData wide;
        wide.setValue('W', 2);
        // The wide character sits in the last of the line's three cells, so a cursor beyond the
        // line's end can be seen to take its width from that cell.
        line_.set(2, wide);
    }
    // Scale 2, 7 × 16-point cells in a view 10 rows high, the cursor at column 1 of row 2.
    CursorInputs inputs() const {
        // Column 1 spans 7 to 14 points, which is 14 to 28 pixels. Row 2 ends 3 × 16 points below
        // the top of the 160-point view, at 112, so it spans 224 to 256 pixels from the bottom.
        CursorInputs in;
        in.style = CursorStyle::steadyBlock;
        in.row = 2;
        in.x = 1;
        in.cols = 10;
        in.lineCount = 10;
        in.lastRow = 9;
        // A pointer, not a copy, so a test may still change line_ after asking for the inputs.
        in.line = &line_;
        in.scale = 2;
        in.cellWidth = 7;
        in.cellHeight = 16;
        in.boundsHeight = 160;
        in.caretColor = {1, 0, 0, 1};
        in.caretTextColor = {0, 0, 1, 1};
        return in;
    }
    static std::vector<Rect> quads(const std::vector<ColorVertex>& vertices) {
        std::vector<Rect> rects;
        // Steps through whole quads of six vertices and takes the corners from vertices 0 and 4.
        for (std::size_t i = 0; i + 5 < vertices.size(); i += 6)
            rects.push_back({vertices[i].position.x, vertices[i].position.y,
                             vertices[i + 4].position.x, vertices[i + 4].position.y});
        return rects;
    }

    BufferLine line_{3};
    std::unique_ptr<GlyphAtlas> gray_;
    std::unique_ptr<GlyphAtlas> color_;
    std::unique_ptr<GlyphCache> glyphs_;
};

TEST_F(CursorDrawDataTest, ShapesFollowTheStyleFocusBlinkPhaseAndLine) {
    struct Case {
        const char* name;
        std::function<void(CursorInputs&)> change;
        std::vector<Rect> expected;
    };
    // The frame is 1.5 points thick, 3 pixels at scale 2. The lower and upper strips take the full
    // width and the sides only fill the height between them, so no pixel is drawn twice.
    const std::vector<Rect> hollow = {
        {14, 224, 28, 227}, {14, 253, 28, 256}, {14, 227, 17, 253}, {25, 227, 28, 253}};
    // Cell 5 gives x 70, and the wide last cell makes the block 28 instead of 14. A double-width
    // line doubles both the place and the width, 14..28 to 28..56. Bar and underline are 2 points
    // thick, 4 pixels.
    const Case cases[] = {
        {"steady block", [](CursorInputs&) {}, {{14, 224, 28, 256}}},
        {"past the last cell, which is wide",
         [](CursorInputs& in) { in.x = 5; },
         {{70, 224, 98, 256}}},
        {"double-width line",
         [this](CursorInputs&) { line_.renderMode = RenderLineMode::doubleWidth; },
         {{28, 224, 56, 256}}},
        {"blinking block, off phase",
         [](CursorInputs& in) {
             in.style = CursorStyle::blinkBlock;
             in.blinkOn = false;
         },
         {}},
        {"blinking bar, on phase",
         [](CursorInputs& in) { in.style = CursorStyle::blinkBar; },
         {{14, 224, 18, 256}}},
        {"underline",
         [](CursorInputs& in) { in.style = CursorStyle::steadyUnderline; },
         {{14, 224, 28, 228}}},
        {"unfocused, off phase",
         [](CursorInputs& in) {
             // An unfocused cursor ignores the blink phase: the frame shows although the phase is
             // off, so an inactive window does not lose its cursor.
             in.style = CursorStyle::blinkBlock;
             in.blinkOn = false;
             in.hasFocus = false;
         },
         hollow},
        {"unfocused at scale 0.5: at least one pixel",
         [](CursorInputs& in) {
             in.hasFocus = false;
             // 1.5 points would be 0.75 pixels here, so the thickness is raised to 1. The cell
             // itself keeps its fractional width of 3.5.
             in.scale = 0.5;
         },
         {{3.5f, 56, 7, 57}, {3.5f, 63, 7, 64}, {3.5f, 57, 4.5f, 63}, {6, 57, 7, 63}}},
        {"not tracking focus draws focused",
         [](CursorInputs& in) {
             // Without focus tracking hasFocus carries no meaning, so the full block is drawn even
             // though it is false.
             in.tracksFocus = false;
             in.hasFocus = false;
         },
         {{14, 224, 28, 256}}},
        {"hidden", [](CursorInputs& in) { in.hidden = true; }, {}},
        {"above the visible rows", [](CursorInputs& in) { in.firstRow = 3; }, {}},
        {"past the columns", [](CursorInputs& in) { in.x = 10; }, {}},
    };
    for (const Case& c : cases) {
        // The line is shared by the cases and one of them makes it double width, so it is put back
        // before the next case runs.
        line_.renderMode = RenderLineMode::single;
        CursorInputs in = inputs();
        c.change(in);
        const CursorDrawData data = buildCursorDrawData(in, *glyphs_);
        EXPECT_EQ(quads(data.colorVertices), c.expected) << c.name;
        if (!data.colorVertices.empty()) {
            EXPECT_EQ(data.colorVertices.front().color, (Float4{1, 0, 0, 1})) << c.name;
        }
    }
}

TEST_F(CursorDrawDataTest, ABlockRedrawsItsCharacterInTheCaretTextColourInsideTheCursor) {
    const auto font = monospaceFont(12);
    CharData letter;
    letter.setValue('A', 1);
    line_.set(1, letter);
    bool blinks = false;
    CursorInputs in = inputs();
    // The lambda refers to blinks instead of copying it, so setting it later changes the look
    // without building new inputs.
    in.look = [&](const CharData&) { return CursorCellLook{font, blinks}; };
    in.normalMetrics = font->metrics();
    // The redrawn character is cut to the cursor's block. Anything sticking out would paint in the
    // caret's text colour over the neighbouring cells.
    auto inside = [](const std::vector<GlyphVertex>& vertices) {
        return std::all_of(vertices.begin(), vertices.end(), [](const GlyphVertex& v) {
            return v.position.x >= 14 && v.position.x <= 28 && v.position.y >= 224 &&
                   v.position.y <= 256;
        });
    };
    CursorDrawData data = buildCursorDrawData(in, *glyphs_);
    ASSERT_EQ(data.glyphVerticesGray.size(), 6u);
    EXPECT_TRUE(data.glyphVerticesColor.empty());
    EXPECT_EQ(data.glyphVerticesGray[0].color, (Float4{0, 0, 1, 1}));
    EXPECT_TRUE(inside(data.glyphVerticesGray));

    blinks = true;
    in.textBlinkVisible = false;
    EXPECT_TRUE(buildCursorDrawData(in, *glyphs_).glyphVerticesGray.empty())
        << "a blinking character in its hidden phase";

    // A powerline symbol is the drawn one, filling the cursor; an emoji keeps its colours.
    in.textBlinkVisible = true;
    CharData arrow;
    arrow.setValue(0xE0B0, 1);
    line_.set(1, arrow);
    data = buildCursorDrawData(in, *glyphs_);
    ASSERT_EQ(data.glyphVerticesGray.size(), 6u);
    // A drawn symbol spans the block from corner to corner, where a letter covers only its own
    // bounds. The count of custom glyphs confirms that it was drawn and not taken from the font.
    EXPECT_EQ(data.glyphVerticesGray[0].position, (Float2{14, 224}));
    EXPECT_EQ(data.glyphVerticesGray[4].position, (Float2{28, 256}));
    EXPECT_EQ(glyphs_->customGlyphCount(), 1u);

    CharData smiley;
    smiley.setValue(0x1F600, 2);
    line_.set(1, smiley);
    const auto emoji = emojiFont(12);
    in.look = [&](const CharData&) { return CursorCellLook{emoji, false}; };
    data = buildCursorDrawData(in, *glyphs_);
    ASSERT_EQ(data.glyphVerticesColor.size(), 6u);
    // A colour glyph is tinted white, which leaves its own colours as they are; the caret's text
    // colour would turn it blue.
    EXPECT_EQ(data.glyphVerticesColor[0].color, (Float4{1, 1, 1, 1}));
}

// A fence the test signals by hand, standing in for the GPU finishing a frame.
struct HeldFence : FrameFence {
    // Refers to the test's own flag, which has to outlive the fence. Setting the flag is then all
    // it takes to finish the frame.
    explicit HeldFence(bool& done) : done(done) {}
    bool signalled() override { return done; }
    bool& done;
};

TEST_F(HeadlessGl, DrawsDuringAFrameInFlightAreMadeUpOnceAfterIt) {
    BufferPool pool(gl());
    FrameGate gate(pool);
    ASSERT_TRUE(gate.tryBegin());
    pool.beginFrame();
    // Ten colour cells are 320 bytes and take a 4096-byte buffer, the length whose idle count is
    // watched below.
    ASSERT_TRUE(pool.makeBuffer(std::vector<ColorCell>(10)));
    bool done = false;
    // From here the frame's buffers belong to the frame in flight, together with its fence. They
    // must stay out of the pool until the fence has signalled, or a new frame could overwrite data
    // that the GPU is still reading.
    gate.commit(std::make_unique<HeldFence>(done));
    // A refused begin is remembered as one pending redraw, not as a queue, since a single new
    // drawing shows the latest state.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(gate.tryBegin());
    EXPECT_FALSE(gate.poll()) << "still on the GPU";
    EXPECT_EQ(pool.idleCount(4096), 0u);
    done = true;
    EXPECT_TRUE(gate.poll()) << "one redraw for the three skipped draws";
    // Having reported the redraw, the gate forgets it. Answering true again would keep the view
    // drawing without need.
    EXPECT_FALSE(gate.poll());
    EXPECT_EQ(pool.idleCount(4096), 1u) << "the frame's buffer came back";
    EXPECT_FALSE(gate.inFlight());

    // A real fence: once a later fence has signalled (the test may wait for that; the frame path
    // never does), the frame's fence has too, and the poll releases the frame.
    ASSERT_TRUE(gate.tryBegin());
    pool.beginFrame();
    gate.commit(std::make_unique<GlFrameFence>(gl()));
    // GL completes commands in order, so this fence cannot signal before the one the frame was
    // committed with. Waiting for it makes the following poll certain to find the frame finished.
    GLsync later = gl().FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // The limit is in nanoseconds, 60 seconds. The flush bit sends the fence to the GPU; without
    // it the wait could run out on commands that were never submitted.
    EXPECT_NE(gl().ClientWaitSync(later, GL_SYNC_FLUSH_COMMANDS_BIT, 60'000'000'000),
              static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
    gl().DeleteSync(later);
    gate.poll();
    EXPECT_FALSE(gate.inFlight());
}

TEST(FrameLoop, RebuildsWhileAnAtlasChangesAndFreezesBothAtlasesForTheLastPass) {
    auto context = HeadlessGlContext::create();
    ASSERT_NE(context, nullptr);
    auto gray = GlyphAtlas::create(context->gl(), 256, 256, GlyphAtlasFormat::grayscale);
    auto color = GlyphAtlas::create(context->gl(), 256, 256, GlyphAtlasFormat::bgra);
    log::CaptureSink capture;
    bool invalidated = false;
    int builds = 0, emptied = 0;
    std::vector<bool> frozen;
    // Records built before an atlas change hold coordinates that are no longer right, so the pass
    // is repeated. Repeating could go on without end if the glyphs never fit, hence a limit and a
    // last pass in which the atlases are frozen.
    buildDrawData(
        *gray, *color, invalidated,
        [&] {
            ++builds;
            frozen.push_back(gray->frozen() && color->frozen());
            // Set on every pass to act as a working set that is too large. Only the limit can end
            // the loop.
            invalidated = true;  // every pass resets an atlas
            return DrawData{};
        },
        [&] { ++emptied; });
    // One first pass and five rebuilds. The emptying callback runs before each rebuild, so that
    // nothing from the spoiled pass is reused, which makes five calls.
    EXPECT_EQ(builds, 6);
    EXPECT_EQ(emptied, 5);
    EXPECT_EQ(frozen, (std::vector<bool>{false, false, false, false, false, true}));
    // The freeze ends with the frame. Left on, it would keep later frames from growing or
    // resetting their atlases.
    EXPECT_FALSE(gray->frozen() || color->frozen());
    std::vector<std::string> expected;
    for (int pass = 1; pass <= 5; ++pass)
        expected.push_back("glyph atlas changed during frame build; rebuild pass " +
                           std::to_string(pass) + "/5");
    expected.push_back(
        "glyph working set exceeds max atlas capacity; some glyphs will be skipped this frame");
    EXPECT_EQ(atlasMessages(capture), expected);

    // A pass without change is final at once.
    builds = 0;
    // The flag is still true from the pass before. A single build shows that it is cleared before
    // a pass, so an old change does not cost a new frame a rebuild.
    buildDrawData(
        *gray, *color, invalidated,
        [&] {
            ++builds;
            return DrawData{};
        },
        [] {});
    EXPECT_EQ(builds, 1);
}

TEST(FrameLoop, TheBlinkTimerRunsOnlyWhileABlinkingCursorShowsAndStopsVisible) {
    TestExecutor executor;
    int redraws = 0;
    CursorBlinkTimer timer(std::make_shared<ExecutorScheduler>(executor.executor()),
                           [&] { ++redraws; });
    // The arguments after the style are hidden, tracks focus and has focus. A steady style never
    // starts the timer, whatever the focus.
    timer.update(cursorShouldBlink(CursorStyle::steadyBlock, false, true, true));
    EXPECT_FALSE(timer.running());
    timer.update(cursorShouldBlink(CursorStyle::blinkBar, false, true, true));
    EXPECT_TRUE(timer.running());
    EXPECT_TRUE(timer.cursorBlinkOn());
    // The executor's clock moves only when told, so the 700 ms phase can be tested to the
    // millisecond: nothing at 699, the switch at 700.
    executor.advance(std::chrono::milliseconds(699));
    EXPECT_TRUE(timer.cursorBlinkOn());
    executor.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(timer.cursorBlinkOn());
    executor.advance(std::chrono::milliseconds(700));
    EXPECT_TRUE(timer.cursorBlinkOn());
    executor.advance(std::chrono::milliseconds(700));
    EXPECT_EQ(redraws, 3);
    EXPECT_FALSE(timer.cursorBlinkOn());
    // The cursor is in its off phase at this moment. Stopping has to put the phase back to on, or
    // the cursor could be missing when it is next drawn.
    timer.update(cursorShouldBlink(CursorStyle::blinkBar, true, true, true));  // hidden
    EXPECT_FALSE(timer.running());
    EXPECT_TRUE(timer.cursorBlinkOn());
    executor.advance(std::chrono::seconds(5));
    // The count is unchanged after five seconds: no tick is left behind, and stopping does not ask
    // for a redraw itself.
    EXPECT_EQ(redraws, 3);
    EXPECT_FALSE(cursorShouldBlink(CursorStyle::blinkBlock, false, true, false)) << "unfocused";
    EXPECT_TRUE(cursorShouldBlink(CursorStyle::blinkUnderline, false, false, false));
}

TEST(FrameLoop, ScaleAndProfilingFollowTheirSettings) {
    // The settings are tried from left to right and the first one present wins. Here 0.5 is chosen
    // over 2 and then raised to 1, the smallest scale.
    EXPECT_EQ(frameScale(0.5, 2, 2), 1);
    EXPECT_EQ(frameScale(std::nullopt, 2, 3), 2);
    EXPECT_EQ(frameScale(std::nullopt, std::nullopt, 3), 3);
    EXPECT_EQ(frameScale(std::nullopt, std::nullopt, std::nullopt), 1);
    // Only the exact text 1 turns profiling on; values that usually mean yes elsewhere do not.
    for (const char* value : {"true", "yes", "2", "", "01"})
        EXPECT_FALSE(profileEnabledBy(value)) << value;
    EXPECT_FALSE(profileEnabledBy(nullptr));
    EXPECT_TRUE(profileEnabledBy("1"));
    log::CaptureSink capture;
    { ProfileInterval quiet("Metal.Draw", false); }
    EXPECT_TRUE(capture.entries().empty());
    { ProfileInterval written("Metal.Draw", true); }
    // The interval writes its entry no later than the end of its scope, so the braces close it
    // before the log is read. What follows the name in the message is not fixed and is left out of
    // the comparison.
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].category, "MetalProfile");
    EXPECT_EQ(capture.entries()[0].message.rfind("Metal.Draw ", 0), 0u);
}

TEST(RowCache, VisibleRowsEndAtTheLastLine) {
    EXPECT_EQ(visibleRowRange(0, 0, 24), std::nullopt);
    // The arguments are the number of lines, the first one shown and the rows on screen. The last
    // row is inclusive, 10 + 24 - 1 = 33, and with only 20 lines it stops at 19.
    EXPECT_EQ(visibleRowRange(100, 10, 24), (VisibleRows{10, 33, 10}));
    EXPECT_EQ(visibleRowRange(20, 10, 24), (VisibleRows{10, 19, 10}));
    EXPECT_EQ(visibleRowRange(20, 20, 24), std::nullopt) << "the offset past the last line";
}

class RowCacheTest : public HeadlessGl {
  protected:
    void SetUp() override {
        HeadlessGl::SetUp();
        // Six lines leave room to scroll the three visible rows by one without running off the
        // end.
        for (int i = 0; i < 6; ++i)
            lines_.push_back(std::make_shared<BufferLine>(4));
    }
    // Builds rows 0..2 (or as `visible` says) and answers which rows were built.
    std::vector<std::int64_t> pass(RowCache& cache, DrawData& data,
                                   std::optional<RowCache::RowRange> dirty = std::nullopt,
                                   VisibleRows visible = {0, 2, 0}) {
        std::vector<std::int64_t> built;
        // The cache asks for the identity of a row first and calls the builder only when its
        // stored data no longer matches. The builder notes its row, so the returned list is
        // exactly the work that was not saved.
        cache.build(
            data, visible, mode_, signature_, dirty,
            [&](std::int64_t row) {
                const auto& line = lines_[static_cast<std::size_t>(row)];
                // Pairs the line object with its generation. Either alone would miss a case:
                // content changed in place keeps the object, and a new line may carry the same
                // generation as the old one.
                return RowIdentity{line, line->generation(), 0};
            },
            [&](std::int64_t row) {
                built.push_back(row);
                RowDrawData rowData;
                // Row 1 stays empty; the others get one background each.
                if (row != 1)
                    rowData.backgroundCells.push_back(
                        {{0, static_cast<float>(row)}, {1, 1}, {1, 1, 1, 1}});
                return rowData;
            });
        return built;
    }
    // For passes in which only the rebuilt rows matter; the drawing data is dropped.
    std::vector<std::int64_t> pass(RowCache& cache,
                                   std::optional<RowCache::RowRange> dirty = std::nullopt,
                                   VisibleRows visible = {0, 2, 0}) {
        DrawData data;
        return pass(cache, data, dirty, visible);
    }

    std::vector<std::shared_ptr<BufferLine>> lines_;
    MetalBufferingMode mode_ = MetalBufferingMode::perRowPersistent;
    CacheSignature signature_;
};

TEST_F(RowCacheTest, RebuildsOnlyRowsWhoseLineChangedUnlessTheLayoutDid) {
    using Rows = std::vector<std::int64_t>;
    RowCache cache(gl());
    DrawData first;
    EXPECT_EQ(pass(cache, first), (Rows{0, 1, 2}));
    ASSERT_EQ(first.rows.size(), 3u) << "the empty row still has its buffers";
    // An empty row is kept with a count of 0 and no buffer. It is then known to be empty and is
    // not built again in the next pass.
    EXPECT_EQ(first.rows[1].background.count, 0);
    EXPECT_FALSE(first.rows[1].background.buffer);
    EXPECT_EQ(first.rows[2].background.count, 1);
    EXPECT_EQ(pass(cache), Rows{});

    // Marks the line as changed without touching its cells, which is enough because the cache
    // looks at the generation and not at the content.
    lines_[1]->bump();
    EXPECT_EQ(pass(cache), Rows{1}) << "new content, new generation";
    lines_[2] = std::make_shared<BufferLine>(4);
    EXPECT_EQ(pass(cache), Rows{2}) << "another line object at the same row";
    EXPECT_EQ(pass(cache, RowCache::RowRange{5, 9}), Rows{}) << "dirty rows out of view";
    // The dirty range reaches past the view and is cut to it, leaving row 2. That row is rebuilt
    // although its line is unchanged.
    EXPECT_EQ(pass(cache, RowCache::RowRange{2, 9}), Rows{2});

    // A one-line scroll moves the display offset: every visible row again.
    signature_.yDisp = 1;
    // Rows 1 and 2 were cached and their lines are the same, yet they are built again: a row's
    // records hold screen positions, and those moved with the offset.
    EXPECT_EQ(pass(cache, std::nullopt, {1, 3, 1}), (Rows{1, 2, 3}));
    // A new Kitty placement changes the stamp.
    KittyGraphicsState kitty;
    kitty.placementsByKey[KittyPlacementKey{1, 1}] = KittyPlacementRecord{};
    signature_.kittyStamp = KittyCacheStamp::of(kitty);
    EXPECT_EQ(pass(cache, std::nullopt, {1, 3, 1}), (Rows{1, 2, 3}));
    // Content stored under an old id moves the store's serial.
    kitty.nextStoreSerial = 7;
    signature_.kittyStamp = KittyCacheStamp::of(kitty);
    EXPECT_EQ(pass(cache, std::nullopt, {1, 3, 1}), (Rows{1, 2, 3}));
    // The cache holds rows 1 to 3 and no longer row 0, so scrolling does not make it grow.
    EXPECT_EQ(cache.size(), 3u);
}

TEST_F(RowCacheTest, SwitchingModesKeepsTheRowsDataAndRebuildsNothing) {
    using Rows = std::vector<std::int64_t>;
    RowCache cache(gl());
    EXPECT_EQ(pass(cache), (Rows{0, 1, 2}));
    mode_ = MetalBufferingMode::perFrameAggregated;
    DrawData frameWide;
    EXPECT_EQ(pass(cache, frameWide), Rows{});
    ASSERT_TRUE(frameWide.frame);
    EXPECT_TRUE(frameWide.rows.empty());
    // Three rows but two records, as row 1 contributes none. The frame-wide data is put together
    // from what the cache kept for each row.
    ASSERT_EQ(frameWide.frame->backgroundCells.size(), 2u);
    EXPECT_EQ(frameWide.frame->backgroundCells[1].position.y, 2) << "rows in order";

    mode_ = MetalBufferingMode::perRowPersistent;
    DrawData perRow;
    // The switch needs new GPU buffers but not new records. Keeping the records in memory beside
    // the buffers is what makes both directions free of a rebuild.
    EXPECT_EQ(pass(cache, perRow), Rows{}) << "buffers made from the kept data";
    ASSERT_EQ(perRow.rows.size(), 3u);
    EXPECT_TRUE(perRow.rows[0].background.buffer);
    EXPECT_FALSE(perRow.frame);
}

TEST_F(HeadlessGl, TheRendererStartsItsAtlasesAt1024AndRebuildsRowsWhenOneChanges) {
    MetalTerminalRenderer renderer(gl());
    EXPECT_EQ(renderer.grayscaleAtlas().size(), 1024);
    // The defaults hold as long as TERMLOOM_ATLAS_MAX is unset, which the tests that set it
    // restore.
    EXPECT_EQ(renderer.grayscaleAtlas().maxSize(), 8192);
    EXPECT_EQ(renderer.colorAtlas().size(), 1024);
    EXPECT_EQ(renderer.colorAtlas().maxSize(), 4096);

    // Rows cached, then a symbol too large for the coverage atlas's current side.
    DrawData data;
    // One row with an empty identity and no records is enough to give the cache an entry to lose.
    renderer.rowCache().build(
        data, {0, 0, 0}, MetalBufferingMode::perRowPersistent, {}, std::nullopt,
        [](std::int64_t) { return RowIdentity{}; }, [](std::int64_t) { return RowDrawData{}; });
    EXPECT_EQ(renderer.rowCache().size(), 1u);
    // 1500 pixels and the border exceed the side of 1024, so the atlas doubles. Cached rows hold
    // texture coordinates as fractions of the old side, which would now point to the wrong texels,
    // so the row cache is emptied and the frame marked for another pass.
    ASSERT_TRUE(renderer.glyphCache().customGlyphEntry(0x2588, 1500, 20, 1, 0, false));
    EXPECT_EQ(renderer.grayscaleAtlas().size(), 2048);
    EXPECT_TRUE(renderer.atlasInvalidatedDuringBuild());
    EXPECT_EQ(renderer.rowCache().size(), 0u);

    // The setting is read while the renderer is being made, so it can be removed right after. The
    // value 100 is raised to 256, which also pulls the starting side down from 1024.
    setenv("TERMLOOM_ATLAS_MAX", "100", 1);
    MetalTerminalRenderer small(gl());
    unsetenv("TERMLOOM_ATLAS_MAX");
    EXPECT_EQ(small.grayscaleAtlas().size(), 256);
    EXPECT_EQ(small.colorAtlas().maxSize(), 256);
}

// Takes the atlases and the glyph cache from the cursor tests and adds a shaper, so a row's text
// goes the full way from string to cell records.
class RowDrawDataTest : public CursorDrawDataTest {
  protected:
    // Row 0 of a view 10 rows of 7 × 16 points high, at scale 2.
    RowGeometry geometry(RenderLineMode mode = RenderLineMode::single) const {
        // Row 0 is the top 16 points of a 160-point view, 144 to 160, or 288 to 320 pixels from
        // the bottom. The baseline lies 4 points above its lower edge, at 148 points or 296
        // pixels.
        RowGeometry g;
        g.cellWidth = 7;
        g.cellHeight = 16;
        g.yOffset = 4;
        g.boundsHeight = 160;
        g.viewWidthPx = 560;
        g.scale = 2;
        g.renderMode = mode;
        g.fonts = FontSet::match("DejaVu Sans Mono", 12);
        g.nativeForeground = Qt::black;
        // White is the colour the view is cleared to, so a run with a white background needs no
        // background cell.
        g.nativeBackground = Qt::white;
        return g;
    }
    // "ab" from column 2 in blue on `background`.
    static ViewLineSegment segment(const QColor& background) {
        // Two single-width cells from column 2 cover 2 × 7 × 2 = 28 up to 56 pixels.
        ViewLineSegment segment;
        segment.column = 2;
        RunAttributes attributes;
        attributes.text.foreground = Qt::blue;
        attributes.text.background = background;
        segment.append(u"ab", attributes, {1, 1});
        return segment;
    }
    ShaperCache shaper_;
};

TEST_F(RowDrawDataTest, BackgroundsCoverTheRunsCellsAndGlyphsStartAtTheirCells) {
    RowDrawData data;
    appendTextRecords({segment(Qt::red)}, geometry(), shaper_, *glyphs_, data);
    ASSERT_EQ(data.backgroundCells.size(), 1u);
    EXPECT_EQ(data.backgroundCells[0].position, (Float2{28, 288}));
    EXPECT_EQ(data.backgroundCells[0].size, (Float2{28, 32}));
    EXPECT_EQ(data.backgroundCells[0].color, (Float4{1, 0, 0, 1}));
    ASSERT_EQ(data.glyphCellsGray.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const TextCell& glyph = data.glyphCellsGray[static_cast<std::size_t>(i)];
        EXPECT_EQ(glyph.color, (Float4{0, 0, 1, 1}));
        // Placing the glyphs by cell and not by the font's own advance keeps the columns aligned.
        // One pixel of room on the right allows for the antialiased edge.
        EXPECT_GE(glyph.position.x, 28 + 14 * i) << i;
        EXPECT_LE(glyph.position.x + glyph.size.x, 28 + 14 * (i + 1) + 1) << i;
        // Above the baseline 4 points over the row's bottom edge.
        EXPECT_GE(glyph.position.y, 288 + 8 - 1) << i;
        // Read after the records were made, since the coordinates are fractions of the side the
        // atlas has now.
        const float side = static_cast<float>(gray_->size());
        EXPECT_FLOAT_EQ(glyph.texSize.x * side, glyph.size.x) << "one texel a pixel";
    }

    // The clear colour is not drawn again; a double-width row doubles x.
    RowDrawData plain;
    appendTextRecords({segment(Qt::white)}, geometry(), shaper_, *glyphs_, plain);
    EXPECT_TRUE(plain.backgroundCells.empty());
    RowDrawData wide;
    appendTextRecords({segment(Qt::red)}, geometry(RenderLineMode::doubleWidth), shaper_, *glyphs_,
                      wide);
    EXPECT_EQ(wide.backgroundCells[0].position, (Float2{56, 288}));
    EXPECT_EQ(wide.backgroundCells[0].size, (Float2{56, 32}));
}

TEST_F(RowDrawDataTest, DoubleHeightHalvesStayInsideTheirRowAndEmojiKeepTheirColours) {
    for (RenderLineMode mode : {RenderLineMode::doubledTop, RenderLineMode::doubledDown}) {
        RowDrawData data;
        appendTextRecords({segment(Qt::red)}, geometry(mode), shaper_, *glyphs_, data);
        ASSERT_EQ(data.backgroundCells.size(), 1u);
        EXPECT_EQ(data.backgroundCells[0].position.y, 288);
        EXPECT_EQ(data.backgroundCells[0].size.y, 32);
        // Both halves draw the enlarged glyph and cut it to the row. Without the cut the two rows
        // would paint over each other's half.
        for (const TextCell& glyph : data.glyphCellsGray) {
            EXPECT_GE(glyph.position.y, 288);
            EXPECT_LE(glyph.position.y + glyph.size.y, 320);
        }
    }
    // Doubled, "a" outgrows its row: the top half is cut at the row's bottom edge (288), the
    // bottom half at its top edge (320). Rows of double size draw glyphs rasterised at their
    // size: one texel a pixel, never a stretched single-size bitmap.
    RowDrawData top, bottom, wide, single;
    appendTextRecords({segment(Qt::red)}, geometry(RenderLineMode::doubledTop), shaper_, *glyphs_,
                      top);
    appendTextRecords({segment(Qt::red)}, geometry(RenderLineMode::doubledDown), shaper_, *glyphs_,
                      bottom);
    appendTextRecords({segment(Qt::red)}, geometry(RenderLineMode::doubleWidth), shaper_, *glyphs_,
                      wide);
    appendTextRecords({segment(Qt::red)}, geometry(), shaper_, *glyphs_, single);
    EXPECT_FLOAT_EQ(top.glyphCellsGray[0].position.y, 288);
    EXPECT_FLOAT_EQ(bottom.glyphCellsGray[0].position.y + bottom.glyphCellsGray[0].size.y, 320);
    const auto side = static_cast<float>(gray_->size());
    // Texels and pixels must agree in number in both directions. A stretched single-size bitmap
    // would show half as many texels as pixels and look blurred.
    for (const RowDrawData* doubled : {&top, &bottom, &wide}) {
        ASSERT_EQ(doubled->glyphCellsGray.size(), 2u);
        for (const TextCell& glyph : doubled->glyphCellsGray) {
            EXPECT_NEAR(glyph.texSize.x * side, glyph.size.x, 1e-3);
            EXPECT_NEAR(glyph.texSize.y * side, glyph.size.y, 1e-3);
        }
    }
    // Twice as wide, as tall as a single row's: "a" in the double-width row.
    EXPECT_NEAR(wide.glyphCellsGray[0].size.x, 2 * single.glyphCellsGray[0].size.x, 2);
    EXPECT_EQ(wide.glyphCellsGray[0].size.y, single.glyphCellsGray[0].size.y);

    // One emoji two columns wide. The explicit font takes the place of the row's own face and
    // leads to the colour atlas.
    ViewLineSegment emoji;
    emoji.columnWidth = 2;
    RunAttributes attributes;
    attributes.font = emojiFont(12);
    emoji.append(u"\U0001F600", attributes, {2});
    RowDrawData data;
    appendTextRecords({emoji}, geometry(), shaper_, *glyphs_, data);
    ASSERT_EQ(data.glyphCellsColor.size(), 1u);
    EXPECT_EQ(data.glyphCellsColor[0].color, (Float4{1, 1, 1, 1}));
    EXPECT_TRUE(data.glyphCellsGray.empty());
}

TEST_F(RowDrawDataTest, UnderlinesRunUnderEachGlyphsCellInTheirStyle) {
    auto underlined = [&](UnderlineStyle style) {
        ViewLineSegment line = segment(Qt::red);
        // The style is stored twice, as the platform's bits and as the terminal's own value, which
        // can tell more styles apart. Both are set, as they would be on a real run.
        line.runs[0].attributes.text.underlineStyle = platformUnderlineBits(style);
        line.runs[0].attributes.text.termloomUnderlineStyle = static_cast<int>(style);
        line.runs[0].attributes.text.underlineColor = QColor(Qt::green);
        RowDrawData data;
        appendTextRecords({line}, geometry(), shaper_, *glyphs_, data);
        return data.decorationCells;
    };
    const auto single = underlined(UnderlineStyle::single);
    ASSERT_EQ(single.size(), 2u);
    const RowGeometry g = geometry();
    const FontMetrics& metrics = g.fonts.normal->metrics();
    // The line's top edge on the whole point at least a point under the baseline 148.
    const double thickness = std::max(0.5, std::round(2 * metrics.underlineThickness) / 2);
    // Moves down from the baseline by the font's offset, but at least a point, rounds to a whole
    // point for the top edge, goes down half the thickness to the centre and converts to pixels.
    const float centre = static_cast<float>(
        (std::round(148 - std::max(1.0, metrics.underlinePosition)) - thickness / 2) * 2);
    for (int i = 0; i < 2; ++i) {
        const ColorCell& cell = single[static_cast<std::size_t>(i)];
        EXPECT_EQ(cell.position.x, 28 + 14 * i);
        EXPECT_EQ(cell.size.x, 14);
        EXPECT_FLOAT_EQ(cell.position.y + cell.size.y / 2, centre);
        EXPECT_EQ(cell.color, (Float4{0, 1, 0, 1}));
    }
    const auto doubled = underlined(UnderlineStyle::double_);
    ASSERT_EQ(doubled.size(), 4u);
    EXPECT_LT(doubled[1].position.y, doubled[0].position.y) << "the second line lies lower";
    // The pattern starts again at each glyph's cell: 14 pixels hold dots at 0, 6 and 12, three for
    // each of the two cells. Running on across both cells would give five.
    EXPECT_EQ(underlined(UnderlineStyle::dotted).size(), 6u) << "dots of 2 every 6 pixels";
    EXPECT_TRUE(underlined(UnderlineStyle::none).empty());
}

TEST(DrawnSymbols, PowerlineJoinsTakeTheStripOutsideTheBaseEdge) {
    const Rect cell{10, 20, 18, 36};
    // The base is the straight side, on the left for the first two symbols and on the right for
    // the next two. The strip is one pixel wide and lies in the neighbouring cell, where it closes
    // a seam between symbol and background. The last symbol is an outline without a filled base
    // and has none.
    EXPECT_EQ(devicePixelJoinRect(0xE0B0, cell), (Rect{9, 20, 10, 36}));
    EXPECT_EQ(devicePixelJoinRect(0xE0B4, cell), (Rect{9, 20, 10, 36}));
    EXPECT_EQ(devicePixelJoinRect(0xE0B2, cell), (Rect{18, 20, 19, 36}));
    EXPECT_EQ(devicePixelJoinRect(0xE0B6, cell), (Rect{18, 20, 19, 36}));
    EXPECT_EQ(devicePixelJoinRect(0xE0B1, cell), std::nullopt);
}

TEST_F(RowDrawDataTest, DrawnSymbolsSitOnWholePixelsAndDoubleHeightRowsClipThem) {
    ViewLineInfo info;
    // Each entry gives its column, the number of columns, the symbol and the colour. The three
    // kinds are stored apart but come out in one list, in the order box, block, powerline.
    info.boxDrawings.push_back({1, 1, U'\u2500', Qt::red});
    info.blockElements.push_back({{3, 2, U'\u2588', Qt::green}, {}});
    info.powerlineGlyphs.push_back({5, 1, U'\uE0B0', Qt::blue});
    RowGeometry g = geometry();
    g.cellWidth = 7.3;  // 14.6 pixels: cells start at multiples of 15
    RowDrawData data;
    appendDrawnSymbols(info, g, *glyphs_, data);
    ASSERT_EQ(data.glyphCellsGray.size(), 3u);
    const TextCell& box = data.glyphCellsGray[0];
    EXPECT_EQ(box.position, (Float2{15, 288}));
    EXPECT_EQ(box.size, (Float2{15, 32}));
    EXPECT_EQ(box.color, (Float4{1, 0, 0, 1}));
    // Columns 3 and 5 start at 3 × 15 = 45 and 5 × 15 = 75. Rounding the cell once and multiplying
    // keeps neighbours touching; rounding 14.6 × 3 by itself would give 44 and leave the cells
    // uneven.
    EXPECT_EQ(data.glyphCellsGray[1].position, (Float2{45, 288}));
    EXPECT_EQ(data.glyphCellsGray[1].size, (Float2{30, 32})) << "two columns";
    EXPECT_EQ(data.glyphCellsGray[2].position, (Float2{75, 288}));
    ASSERT_EQ(data.powerlineJoinCells.size(), 1u);
    // One pixel to the left of the arrow at 75, over the cell it points away from.
    EXPECT_EQ(data.powerlineJoinCells[0].position, (Float2{74, 288}));
    EXPECT_EQ(data.powerlineJoinCells[0].size, (Float2{1, 32}));

    // The top half of a double-height row: twice as tall about its top edge, cut to the row,
    // from symbols drawn at that size (the upper half of a 64-pixel bitmap fills the 32 pixels).
    RowDrawData doubled;
    appendDrawnSymbols(info, geometry(RenderLineMode::doubledTop), *glyphs_, doubled);
    ASSERT_EQ(doubled.glyphCellsGray.size(), 3u);
    for (const TextCell& cell : doubled.glyphCellsGray) {
        EXPECT_EQ(cell.position.y, 288);
        EXPECT_EQ(cell.size.y, 32);
        EXPECT_FLOAT_EQ(cell.texSize.y * static_cast<float>(gray_->size()), 32) << "upper half";
        EXPECT_FLOAT_EQ(cell.texSize.x * static_cast<float>(gray_->size()), cell.size.x);
    }
    // This call uses the 7-point geometry again, so column 1 is at 14 pixels and doubles to 28.
    EXPECT_EQ(doubled.glyphCellsGray[0].position.x, 28) << "x doubled";

    // A double-width row's box line keeps its thickness across: the stretched symbol is drawn
    // twice as wide, its vertical stroke twice as thick and as sharp as a single one.
    ViewLineInfo corner;
    corner.boxDrawings.push_back({0, 1, U'│', Qt::red});
    RowDrawData single, wide;
    appendDrawnSymbols(corner, geometry(), *glyphs_, single);
    appendDrawnSymbols(corner, geometry(RenderLineMode::doubleWidth), *glyphs_, wide);
    ASSERT_EQ(single.glyphCellsGray.size(), 1u);
    ASSERT_EQ(wide.glyphCellsGray.size(), 1u);
    EXPECT_EQ(wide.glyphCellsGray[0].size, (Float2{28, 32}));
    EXPECT_FLOAT_EQ(wide.glyphCellsGray[0].texSize.x * static_cast<float>(gray_->size()), 28);
    // The stroke's columns in the middle row of each bitmap, from the coverage atlas's mirror.
    auto strokeColumns = [&](const TextCell& cell) {
        // Texture coordinates are turned back into pixels with the current side, which is right as
        // long as the atlas has not grown since the cell was made.
        const int side = gray_->size();
        const int x0 = static_cast<int>(std::lround(cell.texOrigin.x * side));
        const int width = static_cast<int>(std::lround(cell.texSize.x * side));
        const int y = static_cast<int>(std::lround((cell.texOrigin.y + cell.texSize.y / 2) * side));
        std::vector<int> columns;
        for (int x = 0; x < width; ++x)
            if (gray_->data()[static_cast<std::size_t>(y * side + x0 + x)] == 255)
                columns.push_back(x);
        return columns;
    };
    const std::vector<int> thin = strokeColumns(single.glyphCellsGray[0]);
    const std::vector<int> thick = strokeColumns(wide.glyphCellsGray[0]);
    ASSERT_FALSE(thin.empty());
    EXPECT_EQ(thick.size(), 2 * thin.size());
    // The stroke must also begin at twice the column, so that it lines up with symbols in the same
    // place on other double-width rows.
    EXPECT_EQ(thick.front(), 2 * thin.front());
}

TEST_F(RowDrawDataTest, ImagesGoToTheirLayersAndPlaceholdersNeedAMatchingPlacement) {
    ImageTextures textures(gl());
    KittyGraphicsState kitty;
    KittyRgbaPayload rgba{Bytes(2 * 2 * 4, 255), 2, 2};
    // Image 7 is 2 × 2 opaque pixels. Only its square shape matters to the checks below.
    kitty.imagesById[7].payload = rgba;
    VirtualPlacements placements;
    KittyPlacementRecord placement;
    placement.imageId = 7;
    placement.placementId = 3;
    placement.cols = 2;
    placement.rows = 1;
    placement.isVirtual = true;
    // Placeholder cells find their image through this record, which says how many cells the whole
    // image is spread over: two across and one down.
    placements[7].push_back(placement);
    const RowImageSources sources{textures, kitty, placements, 2};

    ViewLineInfo info;
    // The image id doubles as the column, so the x position of a draw reveals which image it came
    // from.
    auto strip = [&](bool isKitty, std::int64_t z, std::uint32_t id) {
        auto made = std::make_shared<ViewImage>();
        made->image = QImage(4, 4, QImage::Format_ARGB32_Premultiplied);
        made->image.fill(Qt::red);
        made->pixelWidth = 4;
        made->pixelHeight = 4;
        made->kittyIsKitty = isKitty;
        made->kittyZIndex = z;
        made->kittyImageId = id;
        made->col = static_cast<std::int64_t>(id);
        info.images.push_back(made);
    };
    // Added with the higher id first, so that the expected order, 4 before 9, can come only from
    // sorting.
    strip(true, 0, 9);
    strip(true, 0, 4);
    strip(true, -1, 1);
    strip(false, 0, 2);
    // Cell 0 of placement 3, cell 1 of it, and a cell naming placement 5, which is not there.
    info.kittyPlaceholders = {{0, 0, 7, 3, 0, 0, 0}, {0, 1, 7, 0, 0, 1, 0}, {0, 2, 7, 5, 0, 0, 0}};

    RowDrawData data;
    appendImages(info, geometry(), sources, data);
    // The negative z-index puts image 1 under the text, the two at 0 go over it, and the strip
    // that is not a Kitty image has a layer of its own.
    ASSERT_EQ(data.underImageDraws.size(), 1u);
    ASSERT_EQ(data.overImageDraws.size(), 2u);
    ASSERT_EQ(data.otherImageDraws.size(), 1u);
    // Equal z-index: image 4 (column 4) before image 9 (column 9).
    EXPECT_EQ(data.overImageDraws[0].vertices[0].position.x, 4 * 7 * 2);
    EXPECT_EQ(data.overImageDraws[1].vertices[0].position.x, 9 * 7 * 2);
    // A strip hangs from the row's top edge (y 320 pixels) down its height.
    EXPECT_EQ(data.otherImageDraws[0].vertices[4].position.y, 320);
    // Four points of height are 8 pixels at scale 2, measured down from the top edge at 320.
    EXPECT_EQ(data.otherImageDraws[0].vertices[0].position.y, 320 - 8);

    // The square image fits the 14 × 16-point placement as a 14 × 14 square centred in height:
    // each cell shows its half across and all of it upright.
    ASSERT_EQ(data.placeholderImageDraws.size(), 2u);
    // A 14-point square in 16 points leaves 1 point, 2 pixels, below and above, hence 290 to 318.
    // Across, the square fills both cells, so cell 0 shows u from 0 to 0.5 and cell 1 from 0.5 to
    // 1.
    for (int i = 0; i < 2; ++i) {
        const auto& vertices = data.placeholderImageDraws[static_cast<std::size_t>(i)].vertices;
        EXPECT_FLOAT_EQ(vertices[0].texCoord.x, 0.5f * static_cast<float>(i)) << i;
        EXPECT_FLOAT_EQ(vertices[4].texCoord.x, 0.5f * static_cast<float>(i + 1)) << i;
        EXPECT_FLOAT_EQ(vertices[0].texCoord.y, 0) << "the image's bottom row at the bottom";
        EXPECT_FLOAT_EQ(vertices[4].texCoord.y, 1);
        EXPECT_FLOAT_EQ(vertices[0].position.y, 288 + 2) << i;
        EXPECT_FLOAT_EQ(vertices[4].position.y, 288 + 30) << i;
    }
}

}  // namespace
}  // namespace corvane::termloom::view
