#include "corvane/presentations/slide_assets.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

Bytes assetBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

void paintGrey(cairo_t* cr) {
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_paint(cr);
}

// A black one-bit greyscale PNG of width × height pixels: small however many pixels it has.
Bytes blackPng(std::uint32_t width, std::uint32_t height) {
    auto big = [](Bytes& out, std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back((value >> shift) & 0xFF);
    };
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const Bytes& data) {
        big(png, static_cast<std::uint32_t>(data.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        png.insert(png.end(), typed.begin(), typed.end());
        big(png, static_cast<std::uint32_t>(crc32(0, typed.data(), typed.size())));
    };
    Bytes header;
    big(header, width);
    big(header, height);
    header.insert(header.end(), {1, 0, 0, 0, 0});
    chunk("IHDR", header);
    // Each row: filter type 0, then width bits of zero.
    const Bytes raw(static_cast<std::size_t>(height) * (1 + (width + 7) / 8), 0);
    uLongf size = compressBound(raw.size());
    Bytes packed(size);
    compress2(packed.data(), &size, raw.data(), raw.size(), 9);
    packed.resize(size);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return png;
}

TEST(SlideAssetsFiles, SortsEachFileIntoOneMapOrNone) {
    const Bytes pdf = testing::cairoPdf(100, 50, paintGrey);
    const std::map<std::string, Bytes> files{
        {"pictures/x.png", pdf},
        {"broken.png", assetBytes("%PDF-1.7 and nothing that opens")},
        {"Data.CSV", assetBytes("a,b\n1,2\n")},
        {"numbers.json", assetBytes(R"({"columns":["n"],"rows":[[1]]})")},
        {"bad.csv", Bytes{0xFF, 0xFE, 0x00}},
        {"photo.png", testing::pngOf(3, 2, 0x336699)},
        {"noise.png", assetBytes("not a picture")},
        {"vector.svg", assetBytes(R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" )"
                                  R"(height="10"><rect width="10" height="10"/></svg>)")},
        {"huge.png", blackPng(8001, 8001)},
        {"small.png", blackPng(300, 200)},
    };
    const SlideAssets assets = SlideAssets::fromFiles(files, {{"pictures/x.png", 9}});

    ASSERT_EQ(assets.drawings.size(), 1u);
    EXPECT_EQ(assets.drawings.at("pictures/x.png")->size(), (Size{100, 50}));
    EXPECT_EQ(assets.drawings.at("pictures/x.png")->smallestText(), 9);

    ASSERT_EQ(assets.tables.size(), 2u);
    EXPECT_EQ(assets.tables.at("Data.CSV")->columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(assets.tables.at("numbers.json")->rows,
              (std::vector<std::vector<std::string>>{{"1"}}));

    // The small black picture decodes; the same picture over 64 megapixels is left out.
    ASSERT_EQ(assets.images.size(), 2u);
    EXPECT_EQ(assets.images.at("small.png")->width(), 300);
    const auto& photo = assets.images.at("photo.png");
    EXPECT_EQ(photo->width(), 3);
    EXPECT_EQ(photo->height(), 2);
    // Premultiplied ARGB32, read as Cairo reads it.
    cairo_surface_t* pixels = photo->surface(3);
    ASSERT_NE(pixels, nullptr);
    cairo_surface_flush(pixels);
    std::uint32_t word;
    std::memcpy(&word, cairo_image_surface_get_data(pixels), 4);
    cairo_surface_destroy(pixels);
    EXPECT_EQ(word, 0xFF336699u);
    // What was left out, and why: the PDF that does not open, the picture over the cap and the
    // files that hold no picture.
    EXPECT_EQ(assets.refused,
              (std::map<std::string, AssetProblem>{{"broken.png", AssetProblem::unreadable},
                                                   {"huge.png", AssetProblem::tooLarge},
                                                   {"noise.png", AssetProblem::unreadable},
                                                   {"vector.svg", AssetProblem::unreadable}}));
}

TEST(SlideAssetsManifest, ReadsAssetsThenRenderedKeys) {
    const Bytes pdf = testing::cairoPdf(40, 20, paintGrey);
    const std::map<std::string, Bytes> disk{
        {"table.csv", assetBytes("x\n1\n")},
        {"d2:replaced", pdf},
        {"d2:fresh", pdf},
        {"shown.png", testing::pngOf(2, 2, 0)},
    };
    core::PresentationManifest manifest;
    manifest.assets = {
        {"table.csv", 0, ""}, {"d2:replaced", 0, ""}, {"gone.png", 0, ""}, {"shown.png", 0, ""}};
    using Rendered = core::PresentationManifest::Rendered;
    manifest.rendered = std::vector<Rendered>{
        // The key is read, not the file: "elsewhere.pdf" is not on disk.
        {"d2:fresh", "elsewhere.pdf", 0, "", 20},
        // A key the reader lacks leaves the asset's bytes; a later entry without a smallest
        // text takes back the one before.
        {"shown.png", "x.pdf", 0, "", 30},
        {"d2:missing", "y.pdf", 0, "", 16},
        {"d2:replaced", "z.pdf", 0, "", 11},
        {"d2:replaced", "z.pdf", 0, "", std::nullopt},
    };
    std::vector<std::string> asked;
    const SlideAssets assets =
        SlideAssets::fromManifest(manifest, [&](const std::string& name) -> std::optional<Bytes> {
            asked.push_back(name);
            if (auto found = disk.find(name); found != disk.end()) return found->second;
            return std::nullopt;
        });
    EXPECT_EQ(asked, (std::vector<std::string>{"table.csv", "d2:replaced", "gone.png", "shown.png",
                                               "d2:fresh", "shown.png", "d2:missing", "d2:replaced",
                                               "d2:replaced"}));
    EXPECT_EQ(assets.tables.count("table.csv"), 1u);
    EXPECT_EQ(assets.images.count("shown.png"), 1u);
    EXPECT_EQ(assets.drawings.at("d2:fresh")->smallestText(), 20);
    EXPECT_EQ(assets.drawings.at("d2:replaced")->smallestText(), std::nullopt);
    EXPECT_EQ(assets.drawings.count("d2:missing"), 0u);
    EXPECT_EQ(assets.drawings.size(), 2u);
}

// An SVG picture is its rendered drawing: one the service could not draw is left out, never
// read as a picture and refused, since the manifest's own issue says why it was not drawn.
TEST(SlideAssetsManifest, AnSvgPictureIsOnlyItsRenderedDrawing) {
    const Bytes pdf = testing::cairoPdf(40, 20, paintGrey);
    const Bytes svg = assetBytes(R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" )"
                                 R"(height="10"><rect width="10" height="10"/></svg>)");
    core::PresentationManifest manifest;
    manifest.assets = {{"drawn.svg", 0, ""}, {"slow.SVG", 0, ""}};
    manifest.rendered =
        std::vector<core::PresentationManifest::Rendered>{{"drawn.svg", "drawn.pdf", 0, "", {}}};
    std::vector<std::string> asked;
    const SlideAssets assets =
        SlideAssets::fromManifest(manifest, [&](const std::string& name) -> std::optional<Bytes> {
            asked.push_back(name);
            return name == "drawn.svg" ? pdf : svg;
        });
    EXPECT_EQ(asked, std::vector<std::string>{"drawn.svg"});
    EXPECT_EQ(assets.drawings.count("drawn.svg"), 1u);
    EXPECT_TRUE(assets.images.empty());
    EXPECT_TRUE(assets.refused.empty());
}

TEST(SlideAssetsManifest, ARenderedKeyReplacesAnAssetOnlyWhenTheReaderGivesBytes) {
    const Bytes pdf = testing::cairoPdf(40, 20, paintGrey);
    core::PresentationManifest manifest;
    manifest.assets = {{"chart.png", 0, ""}};
    manifest.rendered =
        std::vector<core::PresentationManifest::Rendered>{{"chart.png", "chart.pdf", 0, "", 14}};
    int reads = 0;
    // First read: the picture; second read of the same name: the rendered PDF.
    const SlideAssets replaced =
        SlideAssets::fromManifest(manifest, [&](const std::string&) -> std::optional<Bytes> {
            return ++reads == 1 ? testing::pngOf(2, 2, 0) : pdf;
        });
    EXPECT_TRUE(replaced.images.empty());
    EXPECT_EQ(replaced.drawings.at("chart.png")->smallestText(), 14);

    reads = 0;
    const SlideAssets kept =
        SlideAssets::fromManifest(manifest, [&](const std::string&) -> std::optional<Bytes> {
            if (++reads == 1) return testing::pngOf(2, 2, 0);
            return std::nullopt;
        });
    EXPECT_EQ(kept.images.count("chart.png"), 1u);
    EXPECT_TRUE(kept.drawings.empty());

    // The rendered file is missing, but its smallest text still reaches the asset's drawing.
    manifest.assets = {{"chart.pdf", 0, ""}};
    manifest.rendered->front().key = "chart.pdf";
    reads = 0;
    const SlideAssets labelled =
        SlideAssets::fromManifest(manifest, [&](const std::string&) -> std::optional<Bytes> {
            if (++reads == 1) return pdf;
            return std::nullopt;
        });
    EXPECT_EQ(labelled.drawings.at("chart.pdf")->smallestText(), 14);
}

TEST(SlideAssetsWindow, TheWindowsFilesCarryNoSmallestText) {
    const SlideAssets assets =
        SlideAssets::fromFiles({{"a.pdf", testing::cairoPdf(10, 10, paintGrey)}}, {});
    EXPECT_EQ(assets.drawings.at("a.pdf")->smallestText(), std::nullopt);
}

}  // namespace
}  // namespace corvane::presentations
