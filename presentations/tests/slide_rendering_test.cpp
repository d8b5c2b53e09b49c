/*
 * Checks what slides look like once exported and which problems are reported about them. Small
 * helpers build decks in memory; the PDF tests write the bytes to a temporary file and question it
 * with command-line tools, while the PNG tests decode the bytes and look at sizes and pixels. The
 * overflow tests compare reported issues with fixed heights and label sizes, with measured decks,
 * and finally with the exported picture itself, so that measuring and exporting can't drift apart.
 * The last test covers files that were supplied but can't be used.
 */
#include "corvane/presentations/slide_rendering.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

using core::PresentationAspect;
using core::PresentationBlock;
using core::PresentationDeck;
using core::PresentationIssue;
using core::PresentationSlide;
using core::PresentationTheme;

PresentationSlide titled(std::string id, std::optional<std::string> title,
                         std::vector<PresentationBlock::Kind> kinds = {}) {
    PresentationSlide slide;
    slide.id = std::move(id);
    slide.title = std::move(title);
    slide.line = 7;
    for (auto& kind : kinds) {
        PresentationBlock block;
        block.kind = std::move(kind);
        block.step = 3;  // exports show every step
        slide.blocks.push_back(std::move(block));
    }
    return slide;
}
// The front matter is parsed so that the aspect is read as in a real deck; the slides are then
// replaced outright, which keeps the ids and lines set by titled(). An empty list gives a deck
// with no slides.
PresentationDeck deckOf(const std::string& aspect, std::vector<PresentationSlide> slides) {
    PresentationDeck deck = PresentationDeck::parse("---\ndeck: 1\naspect: " + aspect + "\n---\n");
    deck.slides = std::move(slides);
    return deck;
}

// A PDF written to a file of its own and read back by a poppler or qpdf tool.
class PdfFile {
  public:
    // The process id separates test processes and the counter separates files within one, so
    // several can exist at a time. The file lives as long as the object: a temporary PdfFile is
    // deleted at the end of the statement that ran its tool.
    explicit PdfFile(const Bytes& bytes)
        : path_(
              std::filesystem::temp_directory_path() /
              ("slides-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".pdf")) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the whole PDF is on disk before a tool opens it.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    ~PdfFile() { std::filesystem::remove(path_); }
    // What the tool prints, and whether it exited with 0.
    std::pair<std::string, bool> run(const std::string& tool) const {
        std::string command = tool;
        // A trailing "-" names the output after the file: "pdftotext -" prints the text.
        if (command.size() >= 2 && command.substr(command.size() - 2) == " -") {
            // The path has to come before the output argument, so “pdftotext -” is rebuilt as
            // “pdftotext '<path>' -”.
            command = command.substr(0, command.size() - 2) + " '" + path_.string() + "' -";
        } else {
            command += " '" + path_.string() + "'";
        }
        // Error output is joined to the normal output, so a failed tool's own message appears in
        // the test's failure text.
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        std::string out;
        char buffer[4096];
        // Read to the end before the pipe is closed: a tool with more to say than the pipe can
        // hold would otherwise wait or be cut off, and its exit status would say nothing about the
        // PDF.
        while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, got);
        // pclose gives the shell's wait status, which is 0 only when the command ended normally
        // with exit code 0; a tool that isn't installed therefore counts as a failure.
        return {out, pclose(pipe) == 0};
    }

  private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

const std::string chartMissing = "Chart data is missing";

// No assets are passed, so the chart and the drawing have nothing to show and the video block has
// no renderer. Each must leave a readable notice on its page and not stop the export. The diagram
// needs no asset: its labels come from its own nodes.
TEST(SlideRenderingPdf, OnePagePerSlideAtTheFirstPagesSize) {
    const auto& theme = PresentationTheme::technical();
    core::PresentationChart chart;
    chart.title = "Revenue";
    core::PresentationDiagram diagram;
    diagram.nodes = {{"a", "Alpha"}, {"b", "Beta"}};
    diagram.edges = {{"a", "b", {}}};
    const auto deck = deckOf(
        "16:9",
        {titled("one", "First slide", {chart}),
         titled("two", "Second slide", {PresentationBlock::Unsupported{"video", "clip"}, diagram}),
         titled("three", "Third slide", {core::PresentationDrawing{"x -> y"}})});
    const auto bytes = SlideRendering::pdf(deck, theme, {});
    ASSERT_TRUE(bytes);
    const PdfFile file(*bytes);
    const auto [info, infoRan] = file.run("pdfinfo");
    ASSERT_TRUE(infoRan) << info;
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    EXPECT_NE(info.find("Page size:       960 x 540 pts"), std::string::npos) << info;
    // "-" prints the text instead of writing a file beside the PDF.
    const auto [shown, shownRan] = file.run("pdftotext -");
    ASSERT_TRUE(shownRan);
    for (const char* expected :
         {"First slide", "Second slide", "Third slide", "Revenue", "Chart data is missing",
          "Unsupported video block", "Alpha", "Beta", "The computer has not drawn this diagram."}) {
        EXPECT_NE(shown.find(expected), std::string::npos) << expected;
    }
    EXPECT_TRUE(file.run("qpdf --check").second);

    // With no pages there is no first page to take a size from, and the result is empty instead of
    // a PDF without pages.
    EXPECT_FALSE(SlideRendering::pdf(deckOf("16:9", {}), theme, {}));
    EXPECT_FALSE(SlideRendering::pdf(std::vector<SlidePage>{}));
}

// A deck's aspect sets the page size, with the longer side 960 points for wide and portrait. When
// pages of different aspects are joined, the first one's size holds for the whole file.
TEST(SlideRenderingPdf, PageSizesFollowTheFirstPage) {
    const auto& theme = PresentationTheme::technical();
    const auto portrait = SlideRendering::pdf(deckOf("9:16", {titled("p", "Tall")}), theme, {});
    ASSERT_TRUE(portrait);
    EXPECT_NE(PdfFile(*portrait).run("pdfinfo").first.find("540 x 960 pts"), std::string::npos);

    // The standard page comes first, so all three must be 960 × 720, although on their own a wide
    // page is 960 × 540 and a portrait one 540 × 960.
    std::vector<SlidePage> mixed;
    for (const auto aspect :
         {PresentationAspect::standard, PresentationAspect::wide, PresentationAspect::portrait}) {
        SlidePage page;
        page.slide = titled("m", "Mixed");
        page.theme = theme;
        page.aspect = aspect;
        mixed.push_back(page);
    }
    const auto bytes = SlideRendering::pdf(mixed);
    ASSERT_TRUE(bytes);
    // Given a page range, pdfinfo prints a size line for each page; without one it prints a single
    // size, which couldn't show that the later pages agree.
    const auto [sizes, ran] = PdfFile(*bytes).run("pdfinfo -f 1 -l 3");
    ASSERT_TRUE(ran);
    for (int page = 1; page <= 3; ++page) {
        EXPECT_NE(sizes.find("Page    " + std::to_string(page) + " size:  960 x 720 pts"),
                  std::string::npos)
            << sizes;
    }
}

// A single filled shape that stays inside the 100 × 50 page the tests draw it on; it uses no
// bitmap, so any image found in an export was made by the export.
void paintGreyDiagram(cairo_t* cr) {
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_rectangle(cr, 10, 10, 80, 30);
    cairo_fill(cr);
}

// pdfimages lists the raster images in a PDF, so a diagram turned into a bitmap on the way would
// add a line to the list.
TEST(SlideRenderingPdf, PreDrawnDiagramsStayVectors) {
    const core::PresentationDrawing drawing{"a -> b"};
    SlideAssets assets;
    // Filed under the key computed from the drawing's own source, which ties the finished page to
    // the block on the slide.
    assets.drawings[drawing.key()] =
        SlideDrawing::open(testing::cairoPdf(100, 50, paintGreyDiagram), std::nullopt);
    const auto bytes = SlideRendering::pdf(deckOf("16:9", {titled("d", "Drawn", {drawing})}),
                                           PresentationTheme::technical(), assets);
    ASSERT_TRUE(bytes);
    const auto [list, ran] = PdfFile(*bytes).run("pdfimages -list");
    ASSERT_TRUE(ran) << list;
    // The header and its rule, and no image line below them.
    int lines = 0;
    for (char c : list)
        lines += c == '\n';
    EXPECT_EQ(lines, 2) << list;
}

TEST(SlideRenderingPng, SizedByWidthAndAspectWithinLimits) {
    const auto& theme = PresentationTheme::technical();
    // The height follows from the width and the aspect, and both are rounded up to whole pixels. A
    // wide slide 0.5 across would be 0.28 high, so it becomes 1 × 1 and never an image without
    // pixels.
    const struct {
        PresentationAspect aspect;
        double width;
        int expectedWidth, expectedHeight;
    } cases[] = {
        {PresentationAspect::standard, 960, 960, 720},
        {PresentationAspect::wide, 1920, 1920, 1080},
        {PresentationAspect::portrait, 1920, 1920, 3414},  // 3413.33 rounded up
        {PresentationAspect::wide, 0.5, 1, 1},
    };
    for (const auto& c : cases) {
        const auto bytes =
            SlideRendering::png(titled("s", {}), theme, c.aspect, everyStep, {}, c.width);
        ASSERT_TRUE(bytes) << c.width;
        const testing::Pixels png = testing::readPng(*bytes);
        EXPECT_EQ(png.width(), c.expectedWidth);
        EXPECT_EQ(png.height(), c.expectedHeight);
    }
    // The centre of an empty slide is the theme's background, #0D1117.
    const testing::Pixels pixels = testing::readPng(
        *SlideRendering::png(titled("s", {}), theme, PresentationAspect::standard, 0, {}, 960));
    ASSERT_EQ(cairo_surface_status(pixels.surface.get()), CAIRO_STATUS_SUCCESS);
    // The word holds alpha, red, green and blue from the top byte down, so an opaque #0D1117 reads
    // 0xFF0D1117. The point is the middle of the 960 × 720 image.
    EXPECT_EQ(pixels.at(480, 360), 0xFF0D1117u);

    // A width that is zero, negative, infinite or not a number gives no image, and neither does
    // one of 16384.5 or more, before a bitmap of that size is needed. NaN needs a case of its own
    // because it fails every ordered comparison.
    for (const double width :
         {0.0, -1.0, std::nan(""), 16384.5, 100000.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(
            SlideRendering::png(titled("s", {}), theme, PresentationAspect::wide, 0, {}, width))
            << width;
    }
}

// Gives the heights and label sizes directly, so the limits and the rounding are tested without
// laying anything out.
TEST(SlideRenderingOverflow, MessagesFromHeightsAndLabelSizes) {
    const auto slide = titled("s9", {});
    using Issues = std::vector<PresentationIssue>;
    const auto overflow = [](const std::string& n) {
        return PresentationIssue{
            PresentationIssue::Severity::error, "overflow",
            "The slide is " + n + "% taller than the canvas; shorten it or split it.", "s9", 7};
    };
    const auto small = [](const std::string& r) {
        return PresentationIssue{
            PresentationIssue::Severity::warning, "diagram-small",
            "A diagram's smallest label is " + r +
                " px on the slide (14 keeps it readable): it is too wide; lay it out narrower "
                "(such as direction: down) or split it.",
            "s9", 7};
    };
    // The canvas is 1080 high and one point over is tolerated: 1081 passes, while 1082 is reported
    // as 0%, since 2 / 1080 is 0.19% cut to a whole number. 1188 / 1080 is 1.1, hence 10%. Only
    // the smallest label counts, wherever it stands in the list. It is rounded before it is
    // judged: 13.5 becomes 14 and passes, 13.4 becomes 13 and is reported. Overflow comes before
    // the label warning.
    const struct {
        double height;
        std::vector<double> labels;
        Issues expected;
    } cases[] = {
        {1081, {}, {}},
        {1082, {}, {overflow("0")}},
        {1188, {}, {overflow("10")}},
        {1620, {}, {overflow("50")}},
        {500, {13.5, 40}, {}},
        {500, {40, 13.4}, {small("13")}},
        {500, {12.5}, {small("13")}},
        {500, {0.4}, {small("0")}},
        {1188, {12.5}, {overflow("10"), small("13")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SlideRendering::issues(slide, c.height, 1080, c.labels), c.expected) << c.height;
    }
}

// Runs the real measurement over whole decks: slides that fit stay silent, and the rest are
// reported in slide order. A second deck holds one enormous table, to show that height alone
// doesn't make the check expensive.
TEST(SlideRenderingOverflow, MeasuresEverySlideAtUnitOne) {
    const auto& theme = PresentationTheme::technical();
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += "line\n";
    const core::PresentationDrawing drawing{"a -> b"};
    SlideAssets assets;
    // A diagram whose smallest label is 1 point: drawn at its size or twice it, far too small.
    assets.drawings[drawing.key()] =
        SlideDrawing::open(testing::cairoPdf(100, 50, paintGreyDiagram), 1);
    // The same page under a file name, used as a slide's background. Label sizes are checked for
    // diagrams and not for pictures, so this slide must add nothing to the two issues expected.
    assets.drawings["picture.pdf"] = assets.drawings[drawing.key()];
    auto pictured = titled("pictured", "As a picture");
    pictured.background = "picture.pdf";
    const auto deck =
        deckOf("16:9", {titled("short", "Fits"),
                        titled("long", "Too long", {PresentationBlock::Code{{}, lines}}), pictured,
                        titled("diagram", "Drawn", {drawing})});
    const auto found = SlideRendering::overflow(deck, theme, assets);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].code, "overflow");
    EXPECT_EQ(found[0].slideID, "long");
    EXPECT_EQ(found[1].code, "diagram-small");
    EXPECT_EQ(found[1].slideID, "diagram");
    // An empty deck has nothing to report; unlike the PDF export, the check still gives a result,
    // an empty list.
    EXPECT_TRUE(SlideRendering::overflow(deckOf("16:9", {}), theme, assets).empty());

    // Ten thousand rows are hundreds of thousands of points high: measured, not rasterised,
    // they cost no bitmap of that height.
    core::PresentationTableData rows;
    rows.columns = {"n"};
    for (int i = 0; i < 10000; ++i)
        rows.rows.push_back({std::to_string(i)});
    SlideAssets table;
    // Filed under the name the table block below refers to. The rows are moved into a shared
    // constant object, so the ten thousand of them aren't copied and the local variable must not
    // be read afterwards.
    table.tables["rows.csv"] = std::make_shared<const core::PresentationTableData>(std::move(rows));
    const auto tall = SlideRendering::overflow(
        deckOf("16:9", {titled("tall", {}, {core::PresentationTable{"rows.csv", {}, {}, {}}})}),
        theme, table);
    ASSERT_EQ(tall.size(), 1u);
    EXPECT_EQ(tall[0].code, "overflow");
    // Some 60 points a row: far more than ten canvases.
    EXPECT_GT(std::stoll(tall[0].message.substr(std::string("The slide is ").size())), 1000)
        << tall[0].message;
}

// Covers the page to its edges, so the green area found in an export is exactly the area the page
// was given.
void paintGreen(cairo_t* cr) {
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_paint(cr);
}

// The smallest rectangle of the exported slide holding every clearly green pixel.
std::optional<Rect> greenBounds(const Bytes& png) {
    // The bytes and how far they have been read, handed to cairo as the closure of the callback
    // below. It only refers to the PNG, which must outlive the decoding.
    struct Reading {
        const Bytes& bytes;
        std::size_t offset = 0;
    } reading{png};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* from = static_cast<Reading*>(closure);
            // The offset never passes the size, so the subtraction can't wrap; a truncated PNG
            // ends in a read error and not in a read past its end.
            if (length > from->bytes.size() - from->offset) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(data, from->bytes.data() + from->offset, length);
            from->offset += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reading);
    // Cairo asks for a flush before a surface's memory is read directly, so that any pending
    // drawing has reached it.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // The bounds start inside out, with the least values at the image's size and the greatest at
    // -1, so the first green pixel sets all four. If right is still -1 after the scan, there was
    // no green at all.
    int left = cairo_image_surface_get_width(surface),
        top = cairo_image_surface_get_height(surface);
    int right = -1, bottom = -1;
    for (int y = 0; y < cairo_image_surface_get_height(surface); ++y) {
        for (int x = 0; x < cairo_image_surface_get_width(surface); ++x) {
            std::uint32_t word;
            // Copying the four bytes avoids reading them through a pointer of another type. Cairo
            // stores a pixel as one word in the machine's own byte order, so the shifts below find
            // green, red and blue on any machine.
            std::memcpy(&word, data + y * stride + x * 4, 4);
            // The limits leave out edge pixels blended with the background: half green over
            // #0D1117 has a green value of about 136, below 200. The bounds may therefore lie a
            // pixel inside the true edge.
            if (((word >> 8) & 0xFF) < 200 || ((word >> 16) & 0xFF) > 60 || (word & 0xFF) > 60)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    cairo_surface_destroy(surface);
    if (right < 0) return std::nullopt;
    // Both ends are included, hence the 1: pixels 10 to 19 are 10 wide.
    return Rect(left, top, right - left + 1, bottom - top + 1);
}

// The check reports a slide taller than its canvas exactly when the export cannot show the
// slide's picture whole inside the slide's margins: pictures and drawings are measured in the
// room the export gives them.
TEST(SlideRenderingOverflow, PicturesAreMeasuredAsTheExportFitsThem) {
    const auto& theme = PresentationTheme::technical();
    SlideAssets assets;
    assets.images["square.png"] =
        std::make_shared<const SlideImage>(testing::pngOf(800, 800, 0x00FF00));
    // A page of 200 by 14400 points, drawn as a picture.
    assets.drawings["tall.pdf"] =
        SlideDrawing::open(testing::cairoPdf(200, 14400, paintGreen), std::nullopt);
    ASSERT_TRUE(assets.drawings["tall.pdf"]);
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += "line\n";
    // Sets the slot by hand, since it decides how much room a block is offered: the same square
    // fits in “main” and overflows in “left”.
    auto inSlot = [](PresentationBlock::Kind kind, std::string slot) {
        PresentationBlock block;
        block.kind = std::move(kind);
        block.slot = std::move(slot);
        return block;
    };
    // Both pictures alone under a title are scaled down to the height left, however tall they are.
    // The other two can't be: the column offers no height to fit into, and forty lines of code
    // have already used up the slide.
    const struct {
        std::string name;
        std::optional<std::string> layout;
        std::vector<PresentationBlock> blocks;
        double shape;  // the picture's width over its height
        bool fits;
    } cases[] = {
        {"a square picture under the title",
         {},
         {inSlot(PresentationBlock::Markdown{"![Square](square.png)"}, "main")},
         1,
         true},
        {"a PDF page 14400 points high",
         {},
         {inSlot(PresentationBlock::Markdown{"![Tall](tall.pdf)"}, "main")},
         200.0 / 14400,
         true},
        // A column offers its blocks no height: the square is as tall as the column is wide.
        {"a square picture in a column",
         "comparison",
         {inSlot(PresentationBlock::Markdown{"![Square](square.png)"}, "left")},
         1,
         false},
        {"a square picture below forty lines of code",
         {},
         {inSlot(PresentationBlock::Code{{}, lines}, "main"),
          inSlot(PresentationBlock::Markdown{"![Square](square.png)"}, "main")},
         1,
         false},
    };
    for (const auto& c : cases) {
        PresentationSlide slide = titled("s", "Pictures");
        slide.layout = c.layout;
        slide.blocks = c.blocks;
        // Only the “overflow” code counts here; another issue about the slide says nothing about
        // its height.
        bool overflows = false;
        for (const auto& issue : SlideRendering::overflow(deckOf("16:9", {slide}), theme, assets))
            overflows = overflows || issue.code == "overflow";
        // At 1920 pixels a wide slide is 1080 high, the canvas the check measures against, so
        // pixels and the theme's margin can be compared without scaling.
        const auto png =
            SlideRendering::png(slide, theme, PresentationAspect::wide, everyStep, assets, 1920);
        ASSERT_TRUE(png) << c.name;
        const std::optional<Rect> shown = greenBounds(*png);
        // Whole: above the slide's bottom margin, in its own shape.
        const bool whole = shown && shown->maxY() <= 1080 - theme.margin + 1 &&
                           std::abs(shown->size.width / shown->size.height - c.shape) <
                               0.02 * c.shape + 1 / shown->size.height;
        EXPECT_EQ(whole, c.fits) << c.name;
        EXPECT_EQ(overflows, !c.fits) << c.name;
    }
}

// Pictures and drawings the assets left out are named with the reason, slide by slide, in the
// order the slide names them; files that are simply absent are the deck's "missing-asset".
TEST(SlideRenderingRefusedFiles, NameEachUnusablePictureOnItsSlide) {
    // A PNG whose header says 9000 by 9000 pixels.
    Bytes huge = testing::pngOf(4, 4, 0);
    // In a PNG the width is stored at byte 16 and the height at byte 20, four bytes each with the
    // highest first. The upper two are already 0 for a size of 4, and 0x2328 is 9000, which makes
    // 81 million pixels, over the limit of 64 million.
    for (std::size_t at : {16, 20}) {
        huge[at + 2] = 0x23;
        huge[at + 3] = 0x28;
    }
    const SlideAssets assets =
        SlideAssets::fromFiles({{"ok.png", testing::pngOf(4, 4, 0)},
                                {"noise.png", toBytes("not a picture")},
                                {"broken.pdf", toBytes("%PDF-1.7 and nothing that opens")},
                                {"huge.png", huge}},
                               {});
    // Of the three pictures only noise.png may be reported: ok.png can be read, and gone.png was
    // never supplied, so it isn't a refused file.
    PresentationSlide first =
        titled("first", "First",
               {PresentationBlock::Markdown{"![a](ok.png) ![b](noise.png) ![c](gone.png)"}});
    // The background is set outside the blocks, yet it is named before the pictures in them, so
    // broken.pdf leads the expected list.
    first.background = "broken.pdf";
    PresentationSlide second =
        titled("second", "Second", {PresentationBlock::Markdown{"![d](huge.png)"}});
    // Differs from the 7 that titled() sets, so an issue carrying the wrong slide's line would
    // show.
    second.line = 20;
    const auto issue = [](std::string message, std::string slide, std::int64_t line) {
        return PresentationIssue{PresentationIssue::Severity::error, "unreadable-asset",
                                 std::move(message), std::move(slide), line};
    };
    EXPECT_EQ(
        SlideRendering::refusedFiles(deckOf("16:9", {first, second}), assets),
        (std::vector<PresentationIssue>{
            issue("“broken.pdf” holds no picture that can be read; save it as PNG, JPEG or GIF.",
                  "first", 7),
            issue("“noise.png” holds no picture that can be read; save it as PNG, JPEG or GIF.",
                  "first", 7),
            issue("“huge.png” has more than 64 million pixels; save it smaller.", "second", 20)}));
}

}  // namespace
}  // namespace corvane::presentations
