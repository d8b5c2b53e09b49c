/*
 * Checks slide Markdown at three levels: lines read into block elements, inline marks read into
 * styled runs, and a whole block drawn to pixels. The first two compare tables of source text with
 * the exact values expected. The drawing test paints a block, saves it as a PNG and has a python3
 * script list the rows holding accent pixels, from which it works out where the quote's bar and
 * the bullets stand.
 */
#include "corvane/presentations/slide_markdown.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "corvane/platform/process.hpp"
#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

using M = SlideMarkdown;

// Elements compare by value, so each case fixes the kind, the text and the order of everything
// read from its source. Blank lines, even ones holding spaces or tabs, yield no element and only
// end a paragraph.
TEST(SlideMarkdownElements, ReadsEachLineByTheFirstRuleThatMatches) {
    // Two leading spaces or one tab make a level, rounded down: one space is level 0 and three are
    // level 1. A list mark needs a space after it, so “1.Text” and “-item” stay text, while a
    // heading needs none. “3)” is shown as “3.”, and digits of other scripts are kept as written.
    // In a table, a second row of dashes and colons, or of blank cells, is dropped. A quote loses
    // just one space after its mark, and a lone “>” or “|” is a paragraph.
    const struct {
        const char* text;
        std::vector<M::Element> expected;
    } cases[] = {
        {"", {}},
        {"\n  \n\t\n", {}},
        {"one\ntwo\n\nthree", {M::Paragraph{"one two"}, M::Paragraph{"three"}}},
        {"text\n- item", {M::Paragraph{"text"}, M::Item{"\u2022", "item", 0}}},
        {"  - a\n\t\t- b\n - c\n   - d",
         {M::Item{"\u2022", "a", 1}, M::Item{"\u2022", "b", 2}, M::Item{"\u2022", "c", 0},
          M::Item{"\u2022", "d", 1}}},
        {"3) Third", {M::Item{"3.", "Third", 0}}},
        {"12. Twelve\n+ plus\n* star",
         {M::Item{"12.", "Twelve", 0}, M::Item{"\u2022", "plus", 0}, M::Item{"\u2022", "star", 0}}},
        {"\u0663. x", {M::Item{"\u0663.", "x", 0}}},
        {"1.Text", {M::Paragraph{"1.Text"}}},
        {"1.", {M::Paragraph{"1."}}},
        {"-item\n*emphasis*", {M::Paragraph{"-item *emphasis*"}}},
        {"| A | B |\n|:--|--:|\n| 1 | 2 |", {M::Table{{"A", "B"}, {{"1", "2"}}}}},
        {"| A |\n| --- |", {M::Table{{"A"}, {}}}},
        {"|x|", {M::Table{{"x"}, {}}}},
        {"||\n| |", {M::Table{{""}, {}}}},
        {"|", {M::Paragraph{"|"}}},
        {"| a |\nafter", {M::Table{{"a"}, {}}, M::Paragraph{"after"}}},
        {"before\n| a |", {M::Paragraph{"before"}, M::Table{{"a"}, {}}}},
        {"![Chart](assets/c.pdf){width=50%}", {M::Image{"Chart", "assets/c.pdf"}}},
        {"![Photo](p.png \"title\")", {M::Image{"Photo", "p.png"}}},
        {"![a](b) more", {M::Paragraph{"![a](b) more"}}},
        {"#Title\n# Title\n###### Title\n###",
         {M::Heading{"Title"}, M::Heading{"Title"}, M::Heading{"Title"}, M::Heading{""}}},
        {"> q", {M::Quote{"q"}}},
        {">  two spaces", {M::Quote{" two spaces"}}},
        {">", {M::Paragraph{">"}}},
        {"\u3000 wide\u00A0", {M::Paragraph{"wide"}}},
        {"line\r", {M::Paragraph{"line\r"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(M::elements(c.text), c.expected) << c.text;
}

TEST(SlideMarkdownInline, StylesRunsAndLeavesWhatItCannotReadPlain) {
    // Fills the range into a copy of the given flags. Ranges are half-open and count positions in
    // the text after its marks are gone: in “see the docs” the link covers 4 to 12, though its
    // source begins with a bracket and carries an address.
    auto run = [](std::size_t start, std::size_t end, TextRun flags) {
        flags.start = start;
        flags.end = end;
        return flags;
    };
    // Nested marks split into runs that don't overlap: “*a **b** c*” becomes 0–2 italic, 2–3 bold
    // and italic, 3–5 italic. Code keeps its double spaces and stars unread. A mark that is never
    // closed, is followed by a space or stands inside a word remains in the text, as do block
    // marks such as “#” and “-”, which this reader doesn't interpret.
    const struct {
        const char* text;
        StyledText expected;
    } cases[] = {
        {"**bold** text", {"bold text", {run(0, 4, {.bold = true})}}},
        {"**x", {"**x", {}}},
        {"*a* and _b_", {"a and b", {run(0, 1, {.italic = true}), run(6, 7, {.italic = true})}}},
        {"snake_case_name", {"snake_case_name", {}}},
        {"`x  *y*`", {"x  *y*", {run(0, 6, {.code = true})}}},
        {"~~gone~~", {"gone", {run(0, 4, {.strikethrough = true})}}},
        {"see [the docs](https://example.invalid/a)",
         {"see the docs", {run(4, 12, {.link = true})}}},
        {"*a **b** c*",
         {"a b c",
          {run(0, 2, {.italic = true}), run(2, 3, {.bold = true, .italic = true}),
           run(3, 5, {.italic = true})}}},
        {"# not a heading  \n- nor a list", {"# not a heading  \n- nor a list", {}}},
        {"\\*literal\\*", {"*literal*", {}}},
        {"** spaced**", {"** spaced**", {}}},
        {"[open", {"[open", {}}},
        {"`open", {"`open", {}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inlineText(c.text), c.expected) << c.text;
}

// Reads a PNG with python3's zlib and struct alone and prints, for each row holding pixels of
// the accent colour (#4AA3FF), the row and the first and last such pixel of its first run.
constexpr const char* accentRowsScript = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
pos, idat = 8, b''
while pos < len(data):
    size, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + size]
    pos += 12 + size
    if kind == b'IHDR':
        width, height, depth, colour = struct.unpack('>IIBB', body[:10])
        assert depth == 8 and colour == 6
    elif kind == b'IDAT':
        idat += body
raw, stride, previous = zlib.decompress(idat), width * 4, bytearray(width * 4)
for y in range(height):
    start = y * (stride + 1)
    kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
    for x in range(stride):
        a = line[x - 4] if x >= 4 else 0
        b, c = previous[x], previous[x - 4] if x >= 4 else 0
        if kind == 1: line[x] = (line[x] + a) & 255
        elif kind == 2: line[x] = (line[x] + b) & 255
        elif kind == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            near = a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else (
                b if abs(p - b) <= abs(p - c) else c)
            line[x] = (line[x] + near) & 255
    previous = line
    xs = [x for x in range(width) if line[x * 4:x * 4 + 4] == bytes([0x4A, 0xA3, 0xFF, 0xFF])]
    if xs:
        last = xs[0]
        while last + 1 in xs: last += 1
        print(y, xs[0], last)
)";

// One block holds every kind of element that could disturb the accent colour, including a picture
// the assets have and one they lack. The geometry is then read from accent pixels alone, at half
// size, so each length in the theme counts for half as many pixels.
TEST(SlideMarkdownView, DrawsEachElementInTheThemeAtTheUnit) {
    SlideAssets assets;
    // Goes through the same loading as real files; at() throws if the picture was refused, so a
    // bad fixture can't pass as a missing one.
    assets.images["photo.png"] =
        SlideAssets::fromFiles({{"photo.png", testing::pngOf(40, 20, 0x00FF00)}}, {})
            .images.at("photo.png");
    SlideEnvironment environment;
    environment.style.unit = 0.5;
    const M block{
        "# Heading\n- first\n  - nested\n> *quoted words*\n| A | B |\n| 1 | 2 |\n"
        "![Photo](photo.png)\n![Gone](gone.png)",
        assets, false};
    auto node = block.node(environment);
    // The width is fixed at 960 and the height left open, so the block takes the height it needs.
    const auto pixels = testing::paint(*node, {960, std::nullopt});
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("slide-markdown-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string png = (folder / "block.png").string();
    ASSERT_EQ(cairo_surface_write_to_png(pixels.surface.get(), png.c_str()), CAIRO_STATUS_SUCCESS);
    process::RunOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    const auto result = process::run({"python3", "-c", accentRowsScript, png}, options);
    // Removed before the result is asserted, because a failing ASSERT returns from the test at
    // once and would leave the folder behind.
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(result.status.succeeded()) << result.errorOutput;

    // Above the quote's bar, the bullets are the only accent pixels.
    std::vector<int> barRows;
    std::vector<std::pair<int, int>> bulletStarts;  // (row, leftmost accent pixel)
    std::istringstream rows(result.output);
    int y, first, last;
    while (rows >> y >> first >> last) {
        // The bar touches the left edge and bullets stand in from it, so a run starting at 0
        // belongs to the bar. The script prints rows from top to bottom, so once a bar row has
        // been seen, later accent pixels are no longer taken for bullets.
        if (first == 0) {
            barRows.push_back(y);
            // The bar is 6 × 0.5 = 3 pixels wide.
            EXPECT_EQ(last, 2) << y;
        } else if (barRows.empty()) {
            bulletStarts.emplace_back(y, first);
        }
    }
    // It runs down the quote's line, 30 points tall at 0.5.
    EXPECT_GT(barRows.size(), 15u);
    // The nested bullet stands 48 × 0.5 = 24 pixels further in; its smaller glyph (0.85 of the
    // size) has a bearing up to a pixel narrower.
    ASSERT_GE(bulletStarts.size(), 2u);
    // Both start at the full width, beyond any pixel, so the first reading replaces them; if no
    // nested bullet is found, the difference comes out far from 24 and the test fails.
    int outer = pixels.width(), nested = pixels.width();
    const int firstRow = bulletStarts.front().first;
    for (const auto& [row, x] : bulletStarts) {
        // Rows within 15 pixels of the first accent row belong to the outer bullet and later ones
        // to the nested. The leftmost pixel over all of a bullet's rows is used because a round
        // glyph's top row is not its widest.
        int& start = row < firstRow + 15 ? outer : nested;
        start = std::min(start, x);
    }
    EXPECT_NEAR(nested - outer, 24, 1);
}

}  // namespace
}  // namespace corvane::presentations
