// D2's SVG as the service converts it, drawn by the real rsvg-convert and poppler's tools.
#include "corvane/service/drawing_svg.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"

namespace corvane::service {
namespace {

process::RunResult runWith(const std::vector<std::string>& arguments,
                           std::optional<std::string> input = std::nullopt) {
    process::RunOptions options;
    options.environment = process::currentEnvironment();
    options.input = std::move(input);
    options.timeout = std::chrono::seconds(60);
    options.maxOutputBytes = 64 << 20;
    return process::run(arguments, options);
}

// The SVG as the service converts it: a PDF a pixel a point.
std::string pdfOf(const std::string& svg) {
    const process::RunResult result =
        runWith({"/usr/bin/rsvg-convert", "--format=pdf", "--dpi-x=72", "--dpi-y=72"}, svg);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    return result.output;
}

// The PDF's first page as poppler draws it at 72 dots per inch: width, height and RGB bytes.
struct Pixels {
    int width = 0;
    int height = 0;
    std::string rgb;
    int at(int x, int y) const {  // the darkest of the pixel's three components
        const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
        return std::min({std::uint8_t(rgb[i]), std::uint8_t(rgb[i + 1]), std::uint8_t(rgb[i + 2])});
    }
};
Pixels pixelsOf(const std::string& pdf) {
    std::string folder = (std::filesystem::temp_directory_path() / "drawing-svg-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return {};
    const std::filesystem::path page = std::filesystem::path(folder) / "page";
    const process::RunResult result =
        runWith({"/usr/bin/pdftoppm", "-r", "72", "-singlefile", "-", page.string()}, pdf);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    std::ifstream file(page.string() + ".ppm", std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    std::filesystem::remove_all(folder);
    const std::string image = bytes.str();
    Pixels pixels;
    int depth = 0;
    int read = 0;
    if (std::sscanf(image.c_str(), "P6 %d %d %d%n", &pixels.width, &pixels.height, &depth, &read) !=
        3)
        return {};
    pixels.rgb = image.substr(std::size_t(read) + 1);
    EXPECT_EQ(pixels.rgb.size(), std::size_t(pixels.width) * std::size_t(pixels.height) * 3);
    return pixels;
}

// D2's layout of a label mask: two thick connections that name it, and three labels, two of them
// overlapping and one reaching past the mask's area, which ends 10 pixels before the picture's.
const std::string labelledConnections =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" )svg"
    R"svg(viewBox="0 0 120 80"><svg class="d2-1 d2-svg" width="120" height="80" )svg"
    R"svg(viewBox="-10 -10 120 80"><rect x="-10" y="-10" width="120" height="80" fill="white"/>)svg"
    R"svg(<g><path d="M -10 30 H 110" stroke="#000" stroke-width="12" mask="url(#d2-1)" /></g>)svg"
    R"svg(<g><path d="M 50 -10 V 70" stroke="#000" stroke-width="12" mask="url(#d2-1)" /></g>)svg"
    R"svg(<mask id="d2-1" maskUnits="userSpaceOnUse" x="-10" y="-10" width="110" height="70">)svg"
    "\n"
    R"svg(<rect x="-10" y="-10" width="110" height="70" fill="white"></rect>)svg"
    "\n"
    R"svg(<rect x="10.000000" y="20.000000" width="30" height="20" fill="black"></rect>)svg"
    "\n"
    R"svg(<rect x="30" y="22" width="30" height="16" fill="black"></rect>)svg"
    "\n"
    R"svg(<rect x="80" y="15" width="40" height="30" fill="black"></rect>)svg"
    "\n</mask></svg></svg>";

TEST(DrawingSvg, TheLabelMaskBecomesAClipPathThatDrawsTheSame) {
    const std::string rewritten = svgForConversion(labelledConnections);
    EXPECT_EQ(rewritten.find("<mask"), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find("mask=\""), std::string::npos) << rewritten;
    const Pixels masked = pixelsOf(pdfOf(labelledConnections));
    const Pixels clipped = pixelsOf(pdfOf(rewritten));
    ASSERT_EQ(masked.width, 120);
    ASSERT_EQ(masked.height, 80);
    ASSERT_EQ(clipped.width, masked.width);
    ASSERT_EQ(clipped.height, masked.height);
    // The drawing's pixels, in its own coordinates (10 pixels left of and above the page's).
    struct Spot {
        const char* what;
        int x, y;
        bool dark;
    };
    for (const Spot& spot : std::vector<Spot>{
             {"the connection", 0, 30, true},
             {"the connection past the labels", 70, 30, true},
             {"the crossing connection", 50, 5, true},
             {"under the first label", 20, 30, false},
             {"under both overlapping labels", 35, 30, false},
             {"under the second label only", 55, 30, false},
             {"under the label past the mask's area", 90, 30, false},
             {"past the mask's area", 105, 30, false},
             {"the crossing connection past the mask's area", 50, 65, false},
         }) {
        SCOPED_TRACE(spot.what);
        EXPECT_EQ(masked.at(spot.x + 10, spot.y + 10) < 128, spot.dark);
        EXPECT_EQ(clipped.at(spot.x + 10, spot.y + 10) < 128, spot.dark);
    }
    int differing = 0;
    for (int y = 0; y < masked.height; ++y)
        for (int x = 0; x < masked.width; ++x)
            differing += std::abs(masked.at(x, y) - clipped.at(x, y)) > 64;
    EXPECT_LE(differing, masked.width * masked.height / 100);
}

// `count` shapes drawn with D2's shadow filter side by side, `width` pixels each.
std::string shadowedShapes(int count, int width) {
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                      std::to_string(count * width) +
                      " 100\"><defs><filter id=\"shadow-filter\"><feGaussianBlur "
                      "stdDeviation=\"4\"/></filter></defs>";
    for (int i = 0; i < count; ++i)
        svg += "<g filter=\"url(#shadow-filter)\"><rect x=\"" + std::to_string(i * width + 20) +
               "\" y=\"20\" width=\"40\" height=\"40\"/></g>";
    return svg + "</svg>";
}

TEST(DrawingSvg, EffectsAreLeftOutOnlyWhereTheirImagesWouldNotFit) {
    // Every rasterised effect ends in the PDF as an image.
    const auto images = [](const std::string& svg) {
        const process::RunResult list =
            runWith({"/usr/bin/pdfimages", "-list", "fd://0"}, pdfOf(svg));
        int lines = 0;
        for (char c : list.output)
            lines += c == '\n';
        return lines - 2;  // the header and its rule
    };
    struct Case {
        const char* what;
        std::string svg;
        bool effectsKept;
    };
    for (const Case& c : std::vector<Case>{
             // 3 × 240 × 100 pixels: far below the budget.
             {"a few shadows on a small picture", shadowedShapes(3, 80), true},
             // 100 images of 30,000 × 100 pixels would take 1.2 GB.
             {"many shadows on a wide picture", shadowedShapes(100, 300), false},
         }) {
        SCOPED_TRACE(c.what);
        const std::string rewritten = svgForConversion(c.svg);
        EXPECT_EQ(rewritten.find("filter:none") == std::string::npos, c.effectsKept);
        EXPECT_EQ(images(rewritten) > 0, c.effectsKept);
    }
}

TEST(DrawingSvg, OtherMasksStayAndEveryLabelGetsItsFamily) {
    const std::string borderMask =
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 70 80"><mask id="border" )svg"
        R"svg(maskUnits="userSpaceOnUse" x="0" y="0" width="70" height="80"><rect x="0" y="0" )svg"
        R"svg(width="70" height="80" fill="white"></rect><path d="M0,15L15,0" )svg"
        R"svg(style="stroke-width:2;stroke:#000"/></mask><rect width="55" height="64" )svg"
        R"svg(mask="url(#border)"/></svg>)svg";
    std::string alreadyClipped = labelledConnections;
    alreadyClipped.replace(alreadyClipped.find("mask=\"url(#d2-1)\""), 0,
                           "clip-path=\"url(#other)\" ");
    struct Case {
        const char* what;
        std::string svg;
        bool masked;
    };
    for (const Case& c : std::vector<Case>{
             {"a mask that is not made of rectangles", borderMask, true},
             {"a label mask named by an element with a clip path", alreadyClipped, true},
             {"a label mask", labelledConnections, false},
         }) {
        SCOPED_TRACE(c.what);
        const std::string rewritten = svgForConversion(c.svg);
        EXPECT_EQ(rewritten.find("<mask ") != std::string::npos, c.masked);
        EXPECT_EQ(rewritten.find("mask=\"url(") != std::string::npos, c.masked);
        // The families librsvg draws labels with, after D2's own rules and inside the picture.
        const std::size_t rule = rewritten.find(":root .text,");
        EXPECT_NE(rule, std::string::npos);
        EXPECT_GT(rule, rewritten.find("<svg"));
        EXPECT_TRUE(rewritten.ends_with("</svg>"));
        EXPECT_FALSE(pdfOf(rewritten).empty());
    }
    // Text without a closing tag is no SVG to add to.
    EXPECT_EQ(svgForConversion("<svg"), "<svg");
}

}  // namespace
}  // namespace corvane::service
