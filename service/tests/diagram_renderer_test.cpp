// Deck drawings through the real diagram program, Node, D2 package and rsvg-convert.
#include "corvane/service/diagram_renderer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_theme.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// Owns a new directory for one test and deletes it with all its contents at the end of the scope.
// Hand it on by reference: a copy would name the same directory, and its destructor would remove
// it under the original. The tests declare their folders before the renderers that use them, so
// that the folders go last.
class RendererFolder {
  public:
    RendererFolder() {
        // mkdtemp replaces the six X's inside the buffer it is given, so the pattern must be a
        // writable string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "diagram-renderer-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~RendererFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    // Replaces a file that already has this name. The stream is a temporary, so the file is
    // flushed and closed when the statement ends, before a program can be started on it. A folder
    // within `name` must exist already.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
    }

  private:
    fs::path path_;
};

// Reads a file of any kind whole; the tests also use it for SVG files, cache entries and
// rasterised pages. A file that cannot be opened gives an empty string.
std::string pdfBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs a program given by its full path, with a limit of a minute. The result is returned
// unchecked, so callers look at the status or the output themselves.
process::RunResult runTool(const std::vector<std::string>& arguments) {
    process::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    return process::run(arguments, options);
}

const fs::path diagramToolProgram = programs::programPath(programs::Program::diagram);

// Draws one diagram and checks it against a direct run of the diagram program, then against a
// second renderer with an empty cache, and last against the first renderer's own cache.
TEST(DiagramRenderer, DrawsADiagramAsOnePdfPageOfItsSizeAndKeepsIt) {
    RendererFolder cache, otherCache, deck;
    ElasticThreadPool pool;
    DiagramRenderer renderer(cache.path() / "Diagrams", pool, diagramToolProgram);
    const std::map<std::string, std::string> colors = {{"b1", "#112233"}};
    const core::PresentationArea area{1200, 600};
    auto drawn = renderer.drawingNow("a -> b", deck.path(), colors, area);
    ASSERT_TRUE(drawn.pdf) << (drawn.problems.empty() ? "" : drawn.problems[0].message);
    EXPECT_EQ(drawn.smallestText, 16);
    EXPECT_TRUE(drawn.problems.empty());
    // The renderer had to create this folder itself. The mask keeps only the nine read, write and
    // execute bits, so a set-group bit inherited from the parent folder does not matter.
    EXPECT_EQ(fs::status(cache.path() / "Diagrams").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(*drawn.pdf).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The page is the reply's width × height in points.
    DiagramToolRequest request{"a -> b", deck.path().string(), colors, false,
                               DiagramToolRequest::Size{area.width, area.height}};
    // The same source, folder, colours and area go straight to the diagram program, so the
    // expected page size comes from its reply and not from the renderer under test.
    const DiagramTool::Outcome outcome = DiagramTool(diagramToolProgram).run(request);
    ASSERT_TRUE(outcome.reply.problems.empty());
    const DiagramToolReply* reply = &outcome.reply;
    auto info = runTool({"/usr/bin/pdfinfo", drawn.pdf->string()});
    EXPECT_TRUE(std::regex_search(info.output, std::regex("Pages: +1\n"))) << info.output;
    std::smatch size;
    ASSERT_TRUE(
        std::regex_search(info.output, size, std::regex("Page size: +([0-9.]+) x ([0-9.]+) pts")));
    EXPECT_EQ(std::stod(size[1]), double(reply->width));
    EXPECT_EQ(std::stod(size[2]), double(reply->height));
    EXPECT_TRUE(runTool({"/usr/bin/qpdf", "--check", drawn.pdf->string()}).status.succeeded());

    // Equal input gives equal bytes; an unchanged drawing is taken from the cache.
    DiagramRenderer fresh(otherCache.path(), pool, diagramToolProgram);
    // This renderer's cache folder is empty, so it has to draw. Equal bytes then mean that nothing
    // varying, such as a creation time, gets into the PDF.
    auto again = fresh.drawingNow("a -> b", deck.path(), colors, area);
    ASSERT_TRUE(again.pdf);
    EXPECT_EQ(pdfBytes(*again.pdf), pdfBytes(*drawn.pdf));
    auto kept = renderer.drawingNow("a -> b", deck.path(), colors, area);
    // The result is a path, so equality here means the same file in the cache, not just an equal
    // drawing.
    EXPECT_EQ(kept.pdf, drawn.pdf);
    EXPECT_EQ(kept.smallestText, 16);
}

// Runs one of the renderer's operations to its end, as the service's library awaits it.
template <class T>
T awaited(asio::awaitable<T> operation) {
    asio::io_context io;
    // Without this guard run() could find no work and return before co_spawn has queued the
    // operation, and the wait below would never end.
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    std::future<T> result = asio::co_spawn(io, std::move(operation), asio::use_future);
    // The order matters: the guard may go only once the result is there, and the thread must be
    // joined before get(). If the operation threw, get() throws the exception again, and unwinding
    // past a thread that is still joinable would end the process.
    result.wait();
    work.reset();
    runner.join();
    return result.get();
}

// A PDF's first page as pdftoppm draws it, without anti-aliasing so that every pixel has one of
// the drawing's own colours: 3 bytes a pixel, row by row.
struct Raster {
    int width = 0;
    int height = 0;
    std::string rgb;
};

// At 144 dots per inch a point is two pixels, so a page of 320 x 80 points gives 640 x 160 pixels.
// With -singlefile the output is plainly "page.ppm", without a page number; a later call with the
// same folder overwrites it.
Raster rasterised(const fs::path& pdf, const fs::path& folder) {
    const fs::path root = folder / "page";
    auto drawn = runTool({"/usr/bin/pdftoppm", "-r", "144", "-aa", "no", "-aaVector", "no",
                          "-singlefile", pdf.string(), root.string()});
    EXPECT_TRUE(drawn.status.succeeded()) << drawn.output;
    std::istringstream ppm(pdfBytes(root.string() + ".ppm"));
    Raster raster;
    std::string magic;
    int maximum = 0;
    ppm >> magic >> raster.width >> raster.height >> maximum;
    // Exactly one whitespace byte parts the header from the pixels. It is taken with get() because
    // skipping whitespace would also swallow first pixels whose bytes happen to equal a space or a
    // newline.
    ppm.get();
    raster.rgb.assign(std::istreambuf_iterator<char>(ppm), {});
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(maximum, 255);
    // extentOf computes its offsets into `rgb` from the width and height, so the data must have
    // exactly that length.
    EXPECT_EQ(raster.rgb.size(), std::size_t(raster.width) * std::size_t(raster.height) * 3);
    return raster;
}

// The bounding box of the pixels of one colour.
struct Extent {
    // The bounds start inverted, so the first matching pixel sets all four of them. Afterwards
    // they are inclusive pixel positions.
    int left = INT_MAX;
    int top = INT_MAX;
    int right = INT_MIN;
    int bottom = INT_MIN;
    std::size_t pixels = 0;
    // Touching the outer box's edge on one side is enough to fail. An extent without pixels passes
    // against one that has some, because its inverted bounds satisfy all four comparisons; callers
    // must check `pixels` first.
    bool strictlyInside(const Extent& outer) const {
        return left > outer.left && right < outer.right && top > outer.top && bottom < outer.bottom;
    }
};

// The pixels within a rounding error of `color` ("#RRGGBB").
Extent extentOf(const Raster& raster, const std::string& color) {
    // Two hexadecimal digits a channel, after the "#": "#112233" gives 17, 34 and 51.
    int wanted[3];
    for (int channel = 0; channel < 3; ++channel)
        wanted[channel] = std::stoi(color.substr(1 + 2 * channel, 2), nullptr, 16);
    Extent extent;
    for (int y = 0; y < raster.height; ++y) {
        for (int x = 0; x < raster.width; ++x) {
            // Three bytes a pixel, row after row: in an image 640 wide, pixel x = 5, y = 2 starts
            // at (2 * 640 + 5) * 3 = 3855.
            const char* pixel = &raster.rgb[(std::size_t(y) * raster.width + x) * 3];
            // A pixel matches when each channel is at most 3 away from the wanted value. The bytes
            // go through unsigned char because plain char may be signed, which would turn 0xCC
            // into -52 instead of 204.
            bool same = true;
            for (int channel = 0; channel < 3; ++channel)
                same = same &&
                       std::abs(static_cast<unsigned char>(pixel[channel]) - wanted[channel]) <= 3;
            if (!same) continue;
            extent.left = std::min(extent.left, x);
            extent.right = std::max(extent.right, x);
            extent.top = std::min(extent.top, y);
            extent.bottom = std::max(extent.bottom, y);
            ++extent.pixels;
        }
    }
    return extent;
}

TEST(DiagramRenderer, DrawsASixtyCharacterLabelInsideItsBox) {
    // The label is measured with the font librsvg draws it in, so its ink stays inside the box's
    // outline. The hand-made picture's label runs past its box, which the same check must see.
    RendererFolder cache, deck, pages;
    ElasticThreadPool pool;
    DiagramRenderer renderer(cache.path(), pool, diagramToolProgram);
    const core::PresentationTheme& theme = core::PresentationTheme::technical();
    const std::map<std::string, std::string> colors = theme.diagramColors();
    // The outline and the label are found by colour alone. The check therefore needs the stroke,
    // text and fill colours to differ by more than extentOf's tolerance in at least one channel.
    const std::string stroke = colors.at("b1");
    const std::string text = colors.at("n1");
    const std::string label = "WHOLE WORDS OF A SIXTY CHARACTER LABEL MEASURED AS THEY DRAW";
    ASSERT_EQ(label.size(), 60u);
    // The box spans x from 20 to 120 and its stroke reaches 121. The text starts at 30, which
    // leaves 91 units for 26 characters, or 3.5 each at font size 16, so it must run over. The
    // picture is 320 wide so that the overrun stays on the page and can be measured.
    deck.write("overflow.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"320\" height=\"80\">"
               "<rect x=\"20\" y=\"20\" width=\"100\" height=\"40\" fill=\"" +
                   colors.at("b6") + "\" stroke=\"" + stroke +
                   "\" stroke-width=\"2\"/><text x=\"30\" y=\"46\" font-size=\"16\" fill=\"" +
                   text + "\">a label wider than its box</text></svg>");
    // Each case makes its operation only when `draw` is called. The lambdas capture by reference,
    // so the renderer, folders and colours above must outlive the loop.
    const struct {
        const char* name;
        std::function<asio::awaitable<core::PresentationRenderResult>()> draw;
        bool inside;
    } cases[] = {
        {"drawn diagram",
         [&] {
             return renderer.renderDrawing("box: " + label, deck.path(), colors,
                                           theme.contentArea(core::PresentationAspect::wide),
                                           core::PresentationDrawingRank());
         },
         true},
        {"overflowing picture",
         [&] {
             return renderer.renderPicture(deck.path() / "overflow.svg",
                                           core::PresentationDrawingRank());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const core::PresentationRenderResult drawn = awaited(c.draw());
        ASSERT_TRUE(drawn.pdf) << (drawn.problems.empty() ? "" : drawn.problems[0].message);
        const Raster raster = rasterised(*drawn.pdf, pages.path());
        const Extent outline = extentOf(raster, stroke);
        const Extent ink = extentOf(raster, text);
        // Both colours must have been found: a label that was not drawn at all would otherwise
        // count as inside its box.
        ASSERT_GT(outline.pixels, 0u);
        ASSERT_GT(ink.pixels, 0u);
        EXPECT_EQ(ink.strictlyInside(outline), c.inside)
            << "ink " << ink.left << "," << ink.top << "-" << ink.right << "," << ink.bottom
            << " outline " << outline.left << "," << outline.top << "-" << outline.right << ","
            << outline.bottom;
    }
}

// Checks what diagramNow returns beside the PDF, for a new drawing, a cached one and a check
// without drawing. The expected values come from a direct run of the diagram program with the same
// request.
TEST(DiagramRenderer, KeepsARequestsSvgAndLayoutAndDrawsNothingWhenChecking) {
    RendererFolder cache, deck;
    ElasticThreadPool pool;
    DiagramRenderer renderer(cache.path() / "Diagrams", pool, diagramToolProgram);
    const std::map<std::string, std::string> colors = {{"b1", "#112233"}};
    const core::PresentationArea area{1200, 600};
    const std::string source = "direction: right\na -> b";
    DiagramToolRequest request{source, deck.path().string(), colors, false,
                               DiagramToolRequest::Size{area.width, area.height}};
    const DiagramTool::Outcome outcome = DiagramTool(diagramToolProgram).run(request);
    ASSERT_TRUE(outcome.reply.problems.empty());
    const DiagramToolReply* reply = &outcome.reply;

    // Drawn, and again from the cache: the SVG as the program wrote it, its size and layout.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The last argument asks for checking only. It is false here, so files are made; the
        // checker below passes true and gets neither a PDF nor an SVG.
        const DiagramDrawing drawn = renderer.diagramNow(source, deck.path(), colors, area, false);
        ASSERT_TRUE(drawn.result.pdf && drawn.svg);
        EXPECT_EQ(pdfBytes(*drawn.svg), reply->svg);
        EXPECT_EQ(drawn.width, double(reply->width));
        EXPECT_EQ(drawn.height, double(reply->height));
        EXPECT_EQ(drawn.engine, reply->engine);
        // Taken from the source's first line, "direction: right".
        EXPECT_EQ(drawn.direction, "right");
        EXPECT_EQ(drawn.result.smallestText, 16);
    }

    // Checking only: the smallest text and the problems, nothing drawn or kept.
    RendererFolder otherCache;
    // Its folder does not exist yet, so the test can tell that checking does not even create it.
    DiagramRenderer checker(otherCache.path() / "Diagrams", pool, diagramToolProgram);
    const DiagramDrawing checked = checker.diagramNow(source, deck.path(), colors, area, true);
    EXPECT_FALSE(checked.result.pdf || checked.svg);
    EXPECT_EQ(checked.result.smallestText, 16);
    EXPECT_FALSE(fs::exists(otherCache.path() / "Diagrams"));
    const DiagramDrawing broken =
        checker.diagramNow("a -> b\nc\nd: {\n", deck.path(), colors, area, true);
    ASSERT_EQ(broken.result.problems.size(), 1u);
    // Columns count from 1. The problem lies in "d: {", where the brace that is never closed is
    // the fourth character.
    EXPECT_EQ(broken.result.problems[0].column, 4);
}

// The diagram's own text is the same in both of the first two calls; only the imported file
// changes. The result must therefore depend on what the import contains, not just on the source.
TEST(DiagramRenderer, DrawsAnEditedImportAnewAndReportsProblems) {
    RendererFolder cache, deck;
    ElasticThreadPool pool;
    DiagramRenderer renderer(cache.path(), pool, diagramToolProgram);
    deck.write("inc.d2", "z: first");
    auto first = renderer.drawingNow("...@inc\na -> z", deck.path(), {}, std::nullopt);
    ASSERT_TRUE(first.pdf);
    deck.write("inc.d2", "z: the second text");
    auto second = renderer.drawingNow("...@inc\na -> z", deck.path(), {}, std::nullopt);
    ASSERT_TRUE(second.pdf);
    // Different paths mean that the second text got a cache file of its own instead of the first
    // drawing.
    EXPECT_NE(first.pdf, second.pdf);

    auto broken = renderer.drawingNow("a -> b\nc\nd: {\n", deck.path(), {}, std::nullopt);
    EXPECT_FALSE(broken.pdf);
    ASSERT_EQ(broken.problems.size(), 1u);
    EXPECT_EQ(broken.problems[0].line, 3);
    EXPECT_EQ(broken.problems[0].message, "maps must be terminated with }");

    // A program that cannot be started must give a result without a PDF, not an exception. The
    // source "a" was not drawn before in this cache, so no kept drawing can answer for it.
    DiagramRenderer missing(cache.path(), pool, cache.path() / "no-such-program");
    auto none = missing.drawingNow("a", deck.path(), {}, std::nullopt);
    EXPECT_FALSE(none.pdf);
}

// A program in `folder` that notes each start in "runs" and then runs `then`.
fs::path notingProgram(const RendererFolder& folder, const std::string& then) {
    const fs::path program = folder.path() / "noting-diagram";
    folder.write("noting-diagram",
                 "#!/bin/sh\necho run >> '" + (folder.path() / "runs").string() + "'\n" + then);
    // A newly written file is not executable, so the script could not be started without this.
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// Gives 0 while the file does not exist, that is, before the first start.
int runsOf(const RendererFolder& folder) {
    std::ifstream runs(folder.path() / "runs");
    int count = 0;
    for (std::string line; std::getline(runs, line);)
        ++count;
    return count;
}

TEST(DiagramRenderer, DrawsEachFailedDiagramOnce) {
    RendererFolder cache, deck, programs;
    ElasticThreadPool pool;
    // The real program, started through a wrapper that counts its runs.
    const fs::path program =
        notingProgram(programs, "exec '" + diagramToolProgram.string() + "'\n");
    const std::string broken = "a -> b\nc\nd: {\n";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A renderer started anew each round: the failure is kept in the cache folder.
        DiagramRenderer renderer(cache.path(), pool, program);
        const auto failed = renderer.drawingNow(broken, deck.path(), {}, std::nullopt);
        EXPECT_FALSE(failed.pdf);
        ASSERT_EQ(failed.problems.size(), 1u);
        EXPECT_EQ(failed.problems[0].line, 3);
        EXPECT_EQ(failed.problems[0].message, "maps must be terminated with }");
        // Still one run in the second and third rounds: the new renderer finds the failure in the
        // cache folder and returns the same problem, line number included.
        EXPECT_EQ(runsOf(programs), 1);
    }
    // Several asking for the same drawing at once wait for one run.
    DiagramRenderer renderer(cache.path(), pool, program);
    std::vector<std::thread> askers;
    // Raised from four threads at once, hence atomic. It is read only after all of them are
    // joined.
    std::atomic<int> drawn = 0;
    for (int i = 0; i < 4; ++i)
        askers.emplace_back([&] {
            if (renderer.drawingNow("x -> y", deck.path(), {}, std::nullopt).pdf) ++drawn;
        });
    for (std::thread& asker : askers)
        asker.join();
    EXPECT_EQ(drawn, 4);
    // One run for the broken diagram and one shared by the four askers. An asker that comes after
    // the drawing is finished takes it from the cache, so the count does not depend on timing.
    EXPECT_EQ(runsOf(programs), 2);
}

// The cache entries of `cache`: name → text.
std::map<std::string, std::string> cacheEntries(const RendererFolder& cache) {
    std::map<std::string, std::string> entries;
    for (const auto& item : fs::directory_iterator(cache.path()))
        if (item.path().extension() == ".json")
            entries[item.path().filename().string()] = pdfBytes(item.path());
    return entries;
}

// Tells two kinds of failure apart. One that comes from the input is kept for good, while one that
// comes from a time or memory limit may be due to a busy machine and is tried again after ten
// minutes. Each case fails once, and the clock is then moved by hand to just before and exactly to
// the end of that time.
TEST(DiagramRenderer, AConversionAtItsLimitIsDrawnAgainTenMinutesLater) {
    RendererFolder cache, deck, programs, slowPrograms;
    ElasticThreadPool pool;
    // Time stands still until advance() is called, so the times in the cache entries can be
    // compared to the exact second.
    ManualClock clock;
    const fs::path program =
        notingProgram(programs, "exec '" + diagramToolProgram.string() + "'\n");
    DiagramRenderer renderer(cache.path(), pool, program, clock);
    // A diagram program that never answers, under a limit of a fifth of a second: a drawing at
    // the diagram program's time limit, as a busy machine may make one.
    DiagramRenderer slow(cache.path(), pool, notingProgram(slowPrograms, "exec sleep 600\n"), clock,
                         std::chrono::milliseconds(200));
    // Its blur needs an image of 30,000² pixels, 3.6 GB: past the conversion's memory limit.
    deck.write("huge.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"30000\" height=\"30000\">"
               "<filter id=\"b\"><feGaussianBlur stdDeviation=\"3\"/></filter>"
               "<rect width=\"100\" height=\"100\" filter=\"url(#b)\"/></svg>");
    deck.write("broken.svg", "<svg");
    struct Case {
        const char* what;
        std::function<core::PresentationRenderResult()> draw;
        std::string problem;
        // Whether the cache entry carries a time after which the drawing is tried again.
        bool drawnAgain;
    };
    const std::vector<Case> cases = {
        {"a picture past the memory limit",
         [&] { return renderer.pictureNow(deck.path() / "huge.svg"); },
         std::string(DiagramRenderer::pictureFailure), true},
        {"a picture that cannot be read",
         [&] { return renderer.pictureNow(deck.path() / "broken.svg"); },
         std::string(DiagramRenderer::pictureFailure), false},
        {"a diagram the diagram program refuses",
         [&] { return renderer.drawingNow("a -> b\nc\nd: {\n", deck.path(), {}, std::nullopt); },
         "maps must be terminated with }", false},
        {"a diagram past the diagram program's time limit",
         [&] { return slow.drawingNow("p -> q", deck.path(), {}, std::nullopt); },
         std::string(DiagramTool::timeSentence), true},
    };
    const auto unixNow = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch())
            .count();
    };
    std::vector<std::string> entryOf;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must add exactly one entry. Removing the names known before leaves just that
        // one, and its name is stored at the same index as the case.
        const auto before = cacheEntries(cache);
        const core::PresentationRenderResult failed = c.draw();
        EXPECT_FALSE(failed.pdf);
        ASSERT_EQ(failed.problems.size(), 1u);
        EXPECT_EQ(failed.problems[0].message, c.problem);
        auto after = cacheEntries(cache);
        for (const auto& [name, text] : before)
            after.erase(name);
        ASSERT_EQ(after.size(), 1u);
        entryOf.push_back(after.begin()->first);
        // Entries hold Unix seconds, and 600 seconds are the ten minutes. The comparison below
        // works both ways: the text must be there for a failure at a limit and must be missing for
        // the others.
        const std::string until = "\"redrawAfterUnix\":" + std::to_string(unixNow() + 600);
        EXPECT_EQ(after.begin()->second.find(until) != std::string::npos, c.drawnAgain)
            << after.begin()->second;
    }
    // The diagram program reads each picture before it converts; the drawing it refuses once.
    EXPECT_EQ(runsOf(programs), 3);
    EXPECT_EQ(runsOf(slowPrograms), 1);
    const auto first = cacheEntries(cache);
    // Kept for ten minutes; then only the failure at the limit is drawn again.
    for (const auto step : {std::chrono::minutes(9), std::chrono::minutes(1)}) {
        clock.advance(step);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const core::PresentationRenderResult again = c.draw();
            EXPECT_FALSE(again.pdf);
            ASSERT_EQ(again.problems.size(), 1u);
            EXPECT_EQ(again.problems[0].message, c.problem);
        }
    }
    const auto last = cacheEntries(cache);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // at() throws if the name is gone, so a new attempt must rewrite its entry under the same
        // file name.
        const std::string& entry = last.at(entryOf[i]);
        if (cases[i].drawnAgain) {
            // Failing again starts a new wait. A failure at time T was kept until T + 600; tried
            // again at T + 600, it is now kept until T + 1200.
            EXPECT_NE(entry.find("\"redrawAfterUnix\":" + std::to_string(unixNow() + 600)),
                      std::string::npos)
                << entry;
        } else {
            EXPECT_EQ(entry, first.at(entryOf[i]));
        }
    }
    // Only the picture at the memory limit and the drawing at the time limit are read again.
    EXPECT_EQ(runsOf(programs), 4);
    EXPECT_EQ(runsOf(slowPrograms), 2);
}

// The lines of a file of `folder`.
std::vector<std::string> linesOf(const RendererFolder& folder, const std::string& name) {
    std::ifstream file(folder.path() / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// Drawings nobody waits for hold at most two of the three children's places: the third goes to
// a drawing someone waits for, or to the background drawing such a drawing comes to wait for.
TEST(DiagramRenderer, DrawingsSomeoneWaitsForGoBeforeBackgroundOnes) {
    const struct {
        const char* what;
        std::string awaited;
        // The starts of the program in all. With "a1" there are four different drawings. With "b3"
        // the waiting request joins the background drawing of the same source, so four requests
        // need only three runs.
        int runs;
    } cases[] = {
        {"a drawing someone waits for", "a1", 4},
        {"a request for the background drawing that waits", "b3", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RendererFolder cache, deck, programs;
        ElasticThreadPool pool;
        // Must exist before the first start, because the fake program answers at once when the
        // file is missing.
        programs.write("hold", "");
        // A fake diagram program that notes each request and answers once "hold" is gone: the
        // real one cannot be held at will.
        const std::string reply =
            R"({"svg":"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>",)"
            R"("width":10,"height":10})";
        // Reads its whole input, appends it to "requests", and then waits for "hold" to go. The
        // reply is printed with printf '%s' because some shells' echo would interpret its
        // backslashes. It stands in single quotes, so it must not contain one.
        const fs::path program =
            notingProgram(programs, "request=$(cat)\necho \"$request\" >> '" +
                                        (programs.path() / "requests").string() +
                                        "'\nwhile [ -e '" + (programs.path() / "hold").string() +
                                        "' ]; do sleep 0.02; done\nprintf '%s' '" + reply + "'\n");
        DiagramRenderer renderer(cache.path(), pool, program);
        // Starts the drawing on a thread of its own. The source and the flag are copied, since
        // they end with this call while the thread goes on; the renderer and the folder are shared
        // by reference.
        const auto draw = [&](std::string source, bool awaited) {
            return std::async(std::launch::async, [&renderer, &deck, source, awaited] {
                return renderer.drawingNow(source, deck.path(), {}, std::nullopt,
                                           core::PresentationDrawingRank(awaited));
            });
        };
        // The requests noted once `count` are.
        const auto requestsOnce = [&](std::size_t count) {
            // Polls about every millisecond for at least a minute, then returns whatever is there.
            // The caller has to check the number, as a timeout is not reported otherwise.
            for (int i = 0; i < 60'000 && linesOf(programs, "requests").size() < count; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return linesOf(programs, "requests");
        };
        std::vector<std::future<core::PresentationRenderResult>> drawings;
        drawings.push_back(draw("b1", false));
        drawings.push_back(draw("b2", false));
        // Both background drawings must be holding their places before "b3" is asked for;
        // otherwise it could be one of the first two to start.
        EXPECT_EQ(requestsOnce(2).size(), 2u);
        drawings.push_back(draw("b3", false));
        drawings.push_back(draw(c.awaited, true));
        // Two programs are still held, so the third request shows who got the last place. It does
        // not matter which of the two threads above asks first, since "b3" may not take that place
        // as a background drawing.
        const std::vector<std::string> requests = requestsOnce(3);
        // Comes before the assertion on purpose. Futures from std::async wait in their
        // destructors, so leaving the test early with the programs still held would block there.
        fs::remove(programs.path() / "hold");
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_NE(requests[2].find("\"" + c.awaited + "\""), std::string::npos) << requests[2];
        // All drawings must be finished before the runs are counted, because in the first case
        // "b3" starts only after the others.
        for (auto& drawing : drawings)
            drawing.get();
        EXPECT_EQ(runsOf(programs), c.runs);
    }
}

TEST(DiagramRenderer, StoppingEndsADrawingUnderWayWithAProblem) {
    RendererFolder cache, deck, programs;
    ElasticThreadPool pool;
    // A fake diagram program that never answers: the real one cannot be held at will.
    const fs::path program = notingProgram(programs, "exec sleep 600\n");
    DiagramRenderer renderer(cache.path(), pool, program);
    std::future<core::PresentationRenderResult> drawing = std::async(std::launch::async, [&] {
        return renderer.drawingNow("a -> b", deck.path(), {}, std::nullopt);
    });
    // Waits until the program has noted its start, so that stop() meets a drawing under way and
    // not one still to begin.
    for (int i = 0; i < 60'000 && runsOf(programs) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(runsOf(programs), 1);
    renderer.stop();
    // The program would sleep for 600 seconds, so a result within 20 can only come from the stop.
    ASSERT_EQ(drawing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const core::PresentationRenderResult stopped = drawing.get();
    EXPECT_FALSE(stopped.pdf);
    ASSERT_EQ(stopped.problems.size(), 1u);
    EXPECT_EQ(stopped.problems[0].message, DiagramTool::stoppedSentence);
    // Nothing is drawn after the stop, and the stopped drawing was not kept as a failure.
    EXPECT_EQ(renderer.drawingNow("a -> b", deck.path(), {}, std::nullopt).problems[0].message,
              DiagramTool::stoppedSentence);
    EXPECT_EQ(runsOf(programs), 1);
    // The script now runs the real program. The new renderer has the same cache folder and source,
    // so a failure kept from the stopped drawing would be returned here in place of a PDF.
    const fs::path real = notingProgram(programs, "exec '" + diagramToolProgram.string() + "'\n");
    EXPECT_TRUE(DiagramRenderer(cache.path(), pool, real)
                    .drawingNow("a -> b", deck.path(), {}, std::nullopt)
                    .pdf);
}

TEST(DiagramRenderer, DrawsEveryLabelInTheFamilyD2MeasuredItWith) {
    RendererFolder cache, deck;
    ElasticThreadPool pool;
    DiagramRenderer renderer(cache.path(), pool, diagramToolProgram);
    const auto drawn = renderer.drawingNow(
        // D2 writes shape labels bold and edge labels italic.
        "plain\ncode: {style.font: mono}\nplain -> code: an edge label\n", deck.path(), {},
        std::nullopt);
    ASSERT_TRUE(drawn.pdf) << (drawn.problems.empty() ? "" : drawn.problems[0].message);
    const std::string fonts = runTool({"/usr/bin/pdffonts", drawn.pdf->string()}).output;
    std::set<std::string> families;
    std::istringstream lines(fonts);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);  // the header and its rule
    while (std::getline(lines, line)) {
        // Each row starts with the font's name, which ends at the first space. An embedded subset
        // has a tag in front, as in "ABCDEF+DejaVuSans-Bold", which is cut off together with the
        // plus sign.
        std::string name = line.substr(0, line.find(' '));
        if (const auto plus = name.find('+'); plus != std::string::npos) name.erase(0, plus + 1);
        families.insert(name);
    }
    // One font for each label: bold for "plain", monospaced bold for "code" and oblique for the
    // edge label. The sets must be equal, so a substitute font from the system fails the test as
    // well.
    EXPECT_EQ(families, (std::set<std::string>{"DejaVuSans-Bold", "DejaVuSans-Oblique",
                                               "DejaVuSansMono-Bold"}))
        << fonts;
}

TEST(DiagramRenderer, LeavesMarkdownLabelsOutOfThePdf) {
    // librsvg draws no foreignObject, which is how D2 writes markdown labels.
    RendererFolder cache, deck;
    ElasticThreadPool pool;
    DiagramRenderer renderer(cache.path(), pool, diagramToolProgram);
    const std::string source = "plainlabel -> notes\nnotes: |md\n  # Markdownheading\n|";
    // The direct run shows that the SVG does contain the heading. Its absence from the PDF then
    // comes from the conversion and not from the diagram program.
    const DiagramTool::Outcome outcome =
        DiagramTool(diagramToolProgram).run({source, {}, {}, false, std::nullopt});
    ASSERT_TRUE(outcome.reply.problems.empty());
    const DiagramToolReply* reply = &outcome.reply;
    EXPECT_NE(reply->svg.find("foreignObject"), std::string::npos);
    EXPECT_NE(reply->svg.find("Markdownheading"), std::string::npos);
    auto drawn = renderer.drawingNow(source, deck.path(), {}, std::nullopt);
    ASSERT_TRUE(drawn.pdf);
    std::string text = runTool({"/usr/bin/pdftotext", drawn.pdf->string(), "-"}).output;
    // The ordinary label must be found first: with no text at all, the next check would pass
    // without meaning anything.
    EXPECT_NE(text.find("plainlabel"), std::string::npos) << text;
    EXPECT_EQ(text.find("Markdownheading"), std::string::npos) << text;
}

// The picture names images by a path to the parent folder, through a link that leads out of the
// folder, and over HTTP. It must still be drawn, without a problem and without a connection being
// made.
TEST(DiagramRenderer, ConvertsAPictureWithoutReachingOutsideItsFolder) {
    RendererFolder outside, deck;
    RendererFolder cache;
    ElasticThreadPool pool;
    DiagramRenderer renderer(cache.path(), pool, diagramToolProgram);
    // A listener that the picture names; nothing may connect to it.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one, and getsockname() below reads which.
    // From listen() on, the system completes connections by itself and queues them, so an attempt
    // made during the drawing would still be found afterwards.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    fs::create_directories(deck.path() / "deck");
    outside.write("x.png", "not drawn");
    fs::create_symlink(outside.path() / "x.png", deck.path() / "deck/out.png");
    deck.write(
        "deck/picture.svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "width=\"40\" height=\"30\"><rect width=\"40\" height=\"30\" fill=\"#336699\"/>"
        "<image href=\"../x.png\" width=\"10\" height=\"10\"/>"
        "<image href=\"out.png\" width=\"10\" height=\"10\"/>"
        "<image href=\"http://127.0.0.1:" +
            port + "/x.png\" width=\"10\" height=\"10\"/></svg>");
    auto drawn = renderer.pictureNow(deck.path() / "deck/picture.svg");
    ASSERT_TRUE(drawn.pdf);
    EXPECT_TRUE(drawn.problems.empty());
    auto info = runTool({"/usr/bin/pdfinfo", drawn.pdf->string()});
    EXPECT_NE(info.output.find("Page size:       40 x 30 pts"), std::string::npos) << info.output;
    // A negative result with EAGAIN means that the queue is empty. Another error would mean that
    // the listener itself had failed and the check proved nothing.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);

    deck.write("deck/broken.svg", "<svg");
    auto broken = renderer.pictureNow(deck.path() / "deck/broken.svg");
    EXPECT_FALSE(broken.pdf);
    ASSERT_EQ(broken.problems.size(), 1u);
    EXPECT_EQ(broken.problems[0].message, "The SVG file could not be drawn.");
}

}  // namespace
}  // namespace corvane::service
