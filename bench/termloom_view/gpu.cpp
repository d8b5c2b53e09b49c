// Drawing a full 240 × 67 screen of coloured cells at 1920 × 1080 on a headless GL context (EGL
// surfaceless, llvmpipe here): the frame's records encoded in the fixed passes, frame-wide (all
// records copied into pooled buffers each frame) and per row (each row's buffers made once and
// only bound), beside the floor: one instanced draw each of the same background and glyph
// records from buffers filled once. Each iteration waits for the GPU to finish the frame (a
// benchmark may; the frame path never does). "ratio" is the floor's time ÷ ours.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <chrono>
#include <memory>
#include <vector>

#include "corvane/termloom/view/frame_data.hpp"
#include "corvane/termloom/view/frame_loop.hpp"
#include "corvane/termloom/view/glyph_atlas.hpp"
#include "corvane/termloom/view/glyph_cache.hpp"
#include "corvane/termloom/view/gpu_programs.hpp"
#include "corvane/termloom/view/headless_gl.hpp"

namespace {

using namespace corvane::termloom::view;
using Clock = std::chrono::steady_clock;

// Compares the time of the renderer's encodeFrame() with that of two bare draw calls for the same
// cells. scene() builds the context, atlases, programs and cell records once, and both benchmarks
// share them. fullFrame() fills the buffers for the bare draws, then alternates ours() and
// floorDraw(), each of which times itself up to the point where the GPU has finished. Only the
// time from ours() is reported as the benchmark's own; the other appears in the counters.
constexpr int columns = 240;
constexpr int rows = 67;
constexpr int width = 1920;
constexpr int height = 1080;
constexpr float cellWidth = 8;
// 240 cells of 8 fill the width exactly, while 67 of 16 cover 1,072 of the 1,080 pixels in height.
constexpr float cellHeight = 16;

struct Scene {
    // Declared first so that it is destroyed last: the atlases, programs, pool and row buffers
    // below were all made from its GL functions.
    std::unique_ptr<HeadlessGlContext> context;
    std::unique_ptr<GlyphAtlas> gray;
    std::unique_ptr<GlyphAtlas> color;
    std::unique_ptr<GpuPrograms> programs;
    std::unique_ptr<BufferPool> pool;
    std::vector<RowDrawData> rowData;
    std::vector<RowDrawBuffers> rowBuffers;
    FrameDrawData frame;
};

Scene& scene() {
    static Scene made = [] {
        // Qt keeps references to argc and argv for the life of the application object, so they
        // must not be locals that end with this lambda.
        static int argc = 1;
        static char name[] = "bench_termloom_view_gpu";
        static char* argv[] = {name, nullptr};
        // Must be set before the application is constructed, since that is when Qt picks its
        // platform plugin.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Its construction ends before that of the scene, so at exit the scene and its GL objects
        // are destroyed first.
        static QGuiApplication application(argc, argv);
        Scene s;
        s.context = HeadlessGlContext::create();
        const GlFunctions& gl = s.context->gl();
        s.gray = GlyphAtlas::create(gl, 1024, 8192, GlyphAtlasFormat::grayscale);
        s.color = GlyphAtlas::create(gl, 1024, 4096, GlyphAtlasFormat::bgra);
        s.programs = GpuPrograms::create(gl);
        s.pool = std::make_unique<BufferPool>(gl);
        // The cache lives only as long as this setup. The entries are copied out of it, and the
        // atlases they refer to belong to the scene.
        GlyphCache glyphs(*s.gray, *s.color, [] {});
        const auto font = FontSet::match("DejaVu Sans Mono", 13).normal;
        const std::u16string letters = u"The quick brown fox jumps over the lazy dog 0123456789";
        const auto shaped = shapeText(letters, font);
        std::vector<GlyphEntry> entries;
        for (std::uint32_t glyph : shaped->glyphRuns[0].glyphs)
            if (auto entry = glyphs.glyphEntry(*font, glyph)) entries.push_back(*entry);
        // Read after the last glyph has been entered, because the texture coordinates below are
        // fractions of this size: x = 512 in an atlas of side 1024 becomes 0.5.
        const float side = static_cast<float>(s.gray->size());
        for (int row = 0; row < rows; ++row) {
            RowDrawData data;
            // Row 0 gets the largest y, 1080 - 16 = 1064, and row 66 gets 8.
            const float y = height - cellHeight * (row + 1);
            for (int column = 0; column < columns; ++column) {
                // Colours change every eight columns and shift by one step per row. Row 2, column
                // 20 gives 2 + 2 = 4, so red is 4/15 and blue 11/15.
                const int colour = (row + column / 8) % 16;
                const Float4 background{colour / 15.0f, 0.2f, 1 - colour / 15.0f, 1};
                data.backgroundCells.push_back(
                    {{column * cellWidth, y}, {cellWidth, cellHeight}, background});
                const GlyphEntry& e =
                    entries[static_cast<std::size_t>(row * 7 + column) % entries.size()];
                data.glyphCellsGray.push_back(
                    {{column * cellWidth + e.bearingX, y + 4 + e.bearingY},
                     {static_cast<float>(e.width), static_cast<float>(e.height)},
                     {e.region.x / side, e.region.y / side},
                     {e.width / side, e.height / side},
                     {1, 1, 1, 1}});
            }
            // The row buffers and the frame-wide copies must be made before data is moved into
            // rowData below, which leaves it without its records.
            s.rowBuffers.push_back(makeRowDrawBuffers(gl, data));
            for (const ColorCell& cell : data.backgroundCells)
                s.frame.backgroundCells.push_back(cell);
            for (const TextCell& cell : data.glyphCellsGray)
                s.frame.glyphCellsGray.push_back(cell);
            s.rowData.push_back(std::move(data));
        }
        s.context->bindFramebuffer(width, height);
        return s;
    }();
    return made;
}

// Waits for the GPU to finish everything drawn so far.
void finish(const GlFunctions& gl) {
    GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // The flush bit sends the fence to the GPU; without it the wait could be for a command never
    // submitted. The limit is in nanoseconds, here 60 seconds.
    gl.ClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 60'000'000'000);
    gl.DeleteSync(sync);
}

double ours(Scene& s, bool perRow) {
    const GlFunctions& gl = s.context->gl();
    DrawData data;
    // Filling in one of the two forms selects the path that is measured. This happens before the
    // clock starts, so copying the frame's records into data is not timed.
    if (perRow)
        data.rows = s.rowBuffers;
    else
        data.frame = s.frame;
    const auto start = Clock::now();
    s.pool->beginFrame();
    encodeFrame(gl, *s.programs, *s.pool, data, {s.gray->texture(), s.color->texture()},
                {width, height}, {0, 0, 0, 1});
    finish(gl);
    // Comes after finish(), so no buffer returns to the pool while the GPU may still read it. The
    // recycling counts towards the measured time.
    s.pool->recycle(s.pool->takeFrameBuffers());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double floorDraw(Scene& s, const GpuBuffer& backgrounds, const GpuBuffer& glyphs) {
    const GlFunctions& gl = s.context->gl();
    const auto start = Clock::now();
    gl.ClearColor(0, 0, 0, 1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    s.programs->use(GpuProgram::cellColor, width, height);
    s.programs->bindRecords(GpuProgram::cellColor, backgrounds.name());
    // Both buffers hold one record per cell, 240 × 67 = 16,080. Backgrounds are drawn first so
    // that the glyphs land on top of them.
    s.programs->draw(GpuProgram::cellColor, columns * rows);
    s.programs->use(GpuProgram::cellTextGray, width, height);
    gl.BindTexture(GL_TEXTURE_2D, s.gray->texture());
    s.programs->bindRecords(GpuProgram::cellTextGray, glyphs.name());
    s.programs->draw(GpuProgram::cellTextGray, columns * rows);
    finish(gl);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void fullFrame(benchmark::State& state, bool perRow) {
    Scene& s = scene();
    const GlFunctions& gl = s.context->gl();
    // Created and filled ahead of the loop, so the upload is not part of the floor's time.
    auto backgrounds = GpuBuffer::create(gl, s.frame.backgroundCells.size() * sizeof(ColorCell));
    backgrounds->write(s.frame.backgroundCells.data(),
                       s.frame.backgroundCells.size() * sizeof(ColorCell));
    auto glyphs = GpuBuffer::create(gl, s.frame.glyphCellsGray.size() * sizeof(TextCell));
    glyphs->write(s.frame.glyphCellsGray.data(), s.frame.glyphCellsGray.size() * sizeof(TextCell));
    double oursTotal = 0, floorTotal = 0;
    for (auto _ : state) {
        const double a = ours(s, perRow);
        // Run in the same iteration as ours(), so that a change in machine load affects both
        // totals alike.
        const double b = floorDraw(s, *backgrounds, *glyphs);
        oursTotal += a;
        floorTotal += b;
        // Hands over our time alone. This goes with UseManualTime() at the registration; wall time
        // would include the floor's draw as well.
        state.SetIterationTime(a);
    }
    state.counters["ours_ms"] = oursTotal / static_cast<double>(state.iterations()) * 1e3;
    state.counters["floor_ms"] = floorTotal / static_cast<double>(state.iterations()) * 1e3;
    // With totals of 40 ms for the floor and 80 ms for ours this is 0.5; a value above 1 means
    // ours took less time.
    state.counters["ratio"] = floorTotal / oursTotal;
}

void BM_FullScreenFrameWide(benchmark::State& state) {
    fullFrame(state, false);
}
void BM_FullScreenPerRow(benchmark::State& state) {
    fullFrame(state, true);
}
BENCHMARK(BM_FullScreenFrameWide)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScreenPerRow)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
