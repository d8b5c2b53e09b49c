// Decoding pictures: only the kinds read here, each by its own decoder, refused on the size its
// header declares, and read smaller where a smaller size is asked for. Files come from
// ImageMagick's convert or are written byte by byte where a case needs a header no tool writes;
// PNG files are also decoded by gdk-pixbuf's own PNG loader to compare.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../../tests/support/hand_pictures.hpp"
#include "corvane/platform/image.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::image {
namespace {

constexpr std::string_view unreadable = "The data holds no picture that can be read.";
constexpr std::string_view tooLarge = "The picture is larger than allowed.";
constexpr std::string_view kindNotReadable = "The picture is of a kind this computer cannot read.";
constexpr std::string_view tooLargeToDecode =
    "The picture takes more memory to decode than allowed.";

// What convert writes to standard output for `arguments` (the last one names the format, as
// "png:-").
Bytes converted(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"/usr/bin/convert"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    process::RunOptions options;
    options.maxOutputBytes = 64 * 1024 * 1024;
    const process::RunResult result = process::run(command, options);
    EXPECT_TRUE(result.status.succeeded()) << arguments.back() << ": " << result.errorOutput;
    return toBytes(result.output);
}

bool hasGdkLoader(std::string_view name) {
    bool found = false;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* item = formats; item != nullptr; item = item->next) {
        gchar* format = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(item->data));
        found = found || name == format;
        g_free(format);
    }
    g_slist_free(formats);
    return found;
}

// The sentence decode refuses `data` with, or "decoded W×H".
std::string outcome(ByteView data, std::optional<int> longestEdge = std::nullopt) {
    try {
        const Picture picture = decode(data, Orientation::asStored, longestEdge);
        return "decoded " + std::to_string(picture.width()) + "x" +
               std::to_string(picture.height());
    } catch (const ImageError& error) {
        return error.what();
    }
}

void appendBigEndian(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void appendLittleEndian(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A PNG of 8-bit rows of `colorType` (0 grey, 2 RGB, 6 RGBA), written by hand.
Bytes handPng(std::uint32_t width, std::uint32_t height, std::uint8_t colorType,
              const std::vector<Bytes>& rows) {
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const Bytes& data) {
        appendBigEndian(png, static_cast<std::uint32_t>(data.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        png.insert(png.end(), typed.begin(), typed.end());
        appendBigEndian(png, static_cast<std::uint32_t>(crc32(0, typed.data(), typed.size())));
    };
    Bytes header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    header.insert(header.end(), {8, colorType, 0, 0, 0});
    chunk("IHDR", header);
    Bytes raw;
    for (const Bytes& row : rows) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), row.begin(), row.end());
    }
    uLongf size = compressBound(raw.size());
    Bytes packed(size);
    compress2(packed.data(), &size, raw.data(), raw.size(), 9);
    packed.resize(size);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return png;
}

// The premultiplied words of a picture, row by row.
std::vector<std::uint32_t> wordsOf(const Picture& picture) {
    const PremultipliedImage image = premultipliedARGB32(picture);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(image.width) * image.height);
    std::memcpy(words.data(), image.data.data(), words.size() * 4);
    return words;
}

// The same words from gdk-pixbuf's own loader of the format named `loader`.
std::vector<std::uint32_t> gdkWordsOf(ByteView data, const char* loader) {
    GdkPixbufLoader* reader = gdk_pixbuf_loader_new_with_type(loader, nullptr);
    EXPECT_TRUE(gdk_pixbuf_loader_write(reader, data.data(), data.size(), nullptr));
    EXPECT_TRUE(gdk_pixbuf_loader_close(reader, nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(reader);
    std::vector<std::uint32_t> words;
    if (pixbuf != nullptr) {
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
            for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
                const guchar* p = pixels + y * gdk_pixbuf_get_rowstride(pixbuf) + x * channels;
                const std::uint32_t alpha = channels == 4 ? p[3] : 255;
                auto times = [alpha](std::uint32_t value) { return (value * alpha + 127) / 255; };
                words.push_back((alpha << 24) | (times(p[0]) << 16) | (times(p[1]) << 8) |
                                times(p[2]));
            }
        }
    }
    g_object_unref(reader);
    return words;
}

// A picture's red, green, blue and alpha at one pixel, not premultiplied.
std::array<int, 4> rgbaAt(const Picture& picture, int x, int y) {
    const std::uint32_t word = wordsOf(picture)[static_cast<std::size_t>(y) * picture.width() + x];
    const int alpha = static_cast<int>(word >> 24);
    auto plain = [alpha](std::uint32_t value) {
        return alpha == 0 ? 0 : static_cast<int>((value * 255 + alpha / 2) / alpha);
    };
    return {plain((word >> 16) & 0xFF), plain((word >> 8) & 0xFF), plain(word & 0xFF), alpha};
}

TEST(ImageKinds, OnlyPngJpegGifAndInstalledWebpOrHeifLoadersRead) {
    const bool webp = hasGdkLoader("webp");
    const bool heif = hasGdkLoader("heif/avif");
    // A 145-byte BMP declaring 32768 by 32768 pixels of 32 bits: 4 GiB for the BMP loader.
    Bytes bmp{'B', 'M'};
    appendLittleEndian(bmp, 145, 4);
    appendLittleEndian(bmp, 0, 4);
    appendLittleEndian(bmp, 54, 4);
    for (const auto& [value, size] : std::vector<std::pair<std::uint32_t, int>>{{40, 4},
                                                                                {32768, 4},
                                                                                {32768, 4},
                                                                                {1, 2},
                                                                                {32, 2},
                                                                                {0, 4},
                                                                                {0, 4},
                                                                                {0, 4},
                                                                                {0, 4},
                                                                                {0, 4},
                                                                                {0, 4}})
        appendLittleEndian(bmp, value, size);
    bmp.resize(145, 0);
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="10">)"
                            R"(<rect width="12" height="10" fill="red"/></svg>)";
    const struct {
        std::string name;
        Bytes data;
        std::string expected;
    } cases[] = {
        {"png", converted({"rose:", "png:-"}), "decoded 70x46"},
        {"jpeg", converted({"rose:", "jpeg:-"}), "decoded 70x46"},
        {"gif", converted({"rose:", "gif:-"}), "decoded 70x46"},
        {"webp", converted({"rose:", "webp:-"}),
         webp ? "decoded 70x46" : std::string(kindNotReadable)},
        {"avif", converted({"rose:", "avif:-"}),
         heif ? "decoded 70x46" : std::string(kindNotReadable)},
        {"heic", converted({"rose:", "heic:-"}),
         heif ? "decoded 70x46" : std::string(kindNotReadable)},
        {"the 145-byte BMP", bmp, std::string(unreadable)},
        {"bmp", converted({"rose:", "bmp:-"}), std::string(unreadable)},
        {"ico", converted({"rose:", "ico:-"}), std::string(unreadable)},
        {"tga", converted({"rose:", "tga:-"}), std::string(unreadable)},
        {"pnm", converted({"rose:", "ppm:-"}), std::string(unreadable)},
        {"xpm", converted({"rose:", "xpm:-"}), std::string(unreadable)},
        {"tiff", converted({"rose:", "tiff:-"}), std::string(unreadable)},
        {"svg", toBytes(svg), std::string(unreadable)},
        {"empty", {}, std::string(unreadable)},
        // The signature alone chooses the decoder: PNG bytes behind a GIF signature are no GIF.
        {"png behind a gif signature",
         [] {
             Bytes data = toBytes("GIF89a");
             data.insert(data.end(), {70, 0, 46, 0});
             const Bytes png = converted({"rose:", "png:-"});
             data.insert(data.end(), png.begin(), png.end());
             return data;
         }(),
         std::string(unreadable)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.data), c.expected) << c.name;
}

TEST(ImageHeaders, EachKindsSizeComesFromItsOwnHeader) {
    for (const char* format : {"png", "jpeg", "gif", "webp", "avif", "heic"}) {
        const Bytes data = converted({"rose:", std::string(format) + ":-"});
        const std::optional<PictureHeader> header = readHeader(data);
        ASSERT_TRUE(header) << format;
        EXPECT_EQ(header->width, 70u) << format;
        EXPECT_EQ(header->height, 46u) << format;
    }
    // Cut before the size, or with a size of 0: no header.
    const Bytes png = converted({"rose:", "png:-"});
    EXPECT_FALSE(readHeader(ByteView(png).first(20)));
    Bytes zeroWide = png;
    std::fill(zeroWide.begin() + 16, zeroWide.begin() + 20, 0);
    EXPECT_FALSE(readHeader(zeroWide));
    const Bytes jpeg = converted({"rose:", "jpeg:-"});
    EXPECT_FALSE(readHeader(ByteView(jpeg).first(40)));
    EXPECT_FALSE(readHeader(toBytes("GIF89a\x46")));
}

// Tiny files that declare 9000 by 9000 pixels (81 million) in each kind's own header are refused
// before a decoder sees them.
TEST(ImageHeaders, ADeclaredSizeAboveTheCapIsRefused) {
    Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC0,
               0x00, 0x11, 0x08, 0x23, 0x28, 0x23, 0x28, 0x03, 0x01, 0x22,
               0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
    Bytes gif = toBytes("GIF89a");
    appendLittleEndian(gif, 9000, 2);
    appendLittleEndian(gif, 9000, 2);
    gif.insert(gif.end(), {0x00, 0x00, 0x00, 0x3B});
    Bytes webp = toBytes("RIFF");
    appendLittleEndian(webp, 22, 4);
    for (char c : std::string_view("WEBPVP8X"))
        webp.push_back(static_cast<std::uint8_t>(c));
    appendLittleEndian(webp, 10, 4);
    appendLittleEndian(webp, 0, 4);
    appendLittleEndian(webp, 8999, 3);
    appendLittleEndian(webp, 8999, 3);
    // The AVIF's primary item grown to 9000 by 9000 in its spatial extents.
    Bytes avif = converted({"rose:", "avif:-"});
    const std::string_view text = asText(avif);
    const std::size_t ispe = text.find("ispe");
    ASSERT_NE(ispe, std::string_view::npos);
    Bytes extents;
    appendBigEndian(extents, 9000);
    appendBigEndian(extents, 9000);
    std::copy(extents.begin(), extents.end(), avif.begin() + ispe + 8);
    Bytes png = converted({"rose:", "png:-"});
    std::copy(extents.begin(), extents.end(), png.begin() + 16);

    for (const auto& [name, data] : std::vector<std::pair<std::string, Bytes>>{
             {"png", png}, {"jpeg", jpeg}, {"gif", gif}, {"webp", webp}, {"avif", avif}}) {
        const std::optional<PictureHeader> header = readHeader(data);
        ASSERT_TRUE(header) << name;
        EXPECT_EQ(header->width, 9000u) << name;
        EXPECT_EQ(outcome(data), tooLarge) << name;
    }
}

// What a decoder holds whatever size the picture is read at comes from the header: a GIF's
// whole logical screen and its first frame, every coefficient of a progressive JPEG or of one
// whose components come in scans of their own; nothing for a JPEG of one scan, read a row of
// blocks at a time. Above the limit the picture is refused before a decoder sees it, however
// few pixels it draws; at the size a slide shows, it is read.
TEST(ImageHeaders, WhatADecoderHoldsAtAnySizeIsReadFromTheHeader) {
    using testing_support::handGif;
    using testing_support::handJpeg;
    const std::vector<testing_support::HandJpegComponent> grey{{1, 1}};
    const std::vector<testing_support::HandJpegComponent> full{{1, 1}, {1, 1}, {1, 1}};
    const struct {
        std::string name;
        Bytes data;
        std::uint64_t decoderBytes;
        std::string outcome;  // read with the longest edge 100
    } cases[] = {
        // The screen at four bytes a pixel and the frame's indexes at one.
        {"gif: a 7999 screen, one 1x1 frame", handGif(7999, 7999), 7999ull * 7999 * 4 + 1,
         std::string(tooLargeToDecode)},
        {"gif: a 4000 screen, one 1x1 frame", handGif(4000, 4000), 4000ull * 4000 * 4 + 1,
         "decoded 100x100"},
        {"gif: its frame after a graphic control extension", handGif(300, 200, 300, 200, true),
         300ull * 200 * 5, ""},
        // 1000 by 1000 blocks of luma and 500 by 500 of each chroma, 128 bytes a block.
        {"progressive jpeg 7999, 4:2:0", handJpeg(7999, 7999, true), 1'500'000ull * 128,
         std::string(tooLargeToDecode)},
        {"progressive jpeg 7999, grey", handJpeg(7999, 7999, true, grey), 1'000'000ull * 128,
         "decoded 100x100"},
        {"progressive jpeg 5000, 4:4:4", handJpeg(5000, 5000, true, full), 3 * 625ull * 625 * 128,
         std::string(tooLargeToDecode)},
        // Luma's blocks round up to whole units of its 2 by 2 sampling: 2 by 2, and 1 of each
        // chroma.
        {"progressive jpeg 9x9, 4:2:0", handJpeg(9, 9, true), 6ull * 128, "decoded 9x9"},
        {"baseline jpeg 7999 in one scan", handJpeg(7999, 7999, false), 0, ""},
        {"baseline jpeg 7999, luma in a scan of its own",
         handJpeg(7999, 7999, false, {{2, 2}, {1, 1}, {1, 1}}, 1), 1'500'000ull * 128,
         std::string(tooLargeToDecode)},
    };
    for (const auto& c : cases) {
        const std::optional<PictureHeader> header = readHeader(c.data);
        ASSERT_TRUE(header) << c.name;
        EXPECT_EQ(header->decoderBytes, c.decoderBytes) << c.name;
        if (!c.outcome.empty()) {
            EXPECT_EQ(outcome(c.data, 100), c.outcome) << c.name;
        }
    }
    EXPECT_EQ(handGif(7999, 7999).size(), 35u);
    // PNG is read a row at a time whatever its size.
    Bytes png = converted({"rose:", "png:-"});
    const std::optional<PictureHeader> rose = readHeader(png);
    ASSERT_TRUE(rose);
    EXPECT_EQ(rose->decoderBytes, 0u);
}

// A HEIF's primary grid or overlay is decoded onto the canvas its own data declares, whatever
// its extents say: a canvas above the limit is refused before a decoder sees it, and so is a
// primary item whose data lies past its box (libheif reads on into the boxes after it and took
// the bytes there for a canvas of 14441 × 27759), of another version, or of a type not read here.
TEST(ImageHeaders, AHeifsDerivedPrimaryItemCountsTheCanvasItsDataDeclares) {
    using testing_support::handHeif;
    const auto canvas = [](std::uint8_t flags, std::uint32_t wide, std::uint32_t high,
                           bool overlay = false, std::uint8_t version = 0) {
        Bytes data{version, flags};
        if (overlay)
            data.insert(data.end(), 8, 0x00);  // the fill values
        else
            data.insert(data.end(), {0x00, 0x00});  // one row of one tile
        for (const std::uint32_t side : {wide, high}) {
            if ((flags & 1) != 0)
                testing_support::appendBigEndian32(data, side);
            else
                testing_support::appendBigEndian16(data, side);
        }
        return data;
    };
    const Bytes grid = canvas(0, 2048, 1536);
    const struct {
        std::string name;
        Bytes data;
        std::optional<std::uint64_t> decoderBytes;  // none: no header
        std::string outcome;
    } cases[] = {
        {"a grid whose canvas is its extents", handHeif("grid", 2048, 1536, grid, 0, 8),
         2048ull * 1536 * 8, ""},
        {"a grid's canvas far larger than its extents",
         handHeif("grid", 8, 6, canvas(0, 20000, 20000), 0, 8), 20000ull * 20000 * 8,
         std::string(tooLargeToDecode)},
        {"a grid's canvas in 32-bit sides", handHeif("grid", 8, 6, canvas(1, 70000, 9000), 0, 12),
         70000ull * 9000 * 8, std::string(tooLargeToDecode)},
        {"an overlay's canvas", handHeif("iovl", 8, 6, canvas(0, 9000, 9000, true), 0, 14),
         9000ull * 9000 * 8, std::string(tooLargeToDecode)},
        {"a grid whose data reaches past its box", handHeif("grid", 8, 6, grid, 7, 8), std::nullopt,
         std::string(unreadable)},
        {"a grid's data cut short", handHeif("grid", 8, 6, grid, 0, 6), std::nullopt,
         std::string(unreadable)},
        {"a grid of version 1", handHeif("grid", 8, 6, canvas(0, 8, 6, false, 1), 0, 8),
         std::nullopt, std::string(unreadable)},
        {"a primary item of a type not read here", handHeif("iden", 8, 6, grid, 0, 8), std::nullopt,
         std::string(unreadable)},
        {"a coded primary item: its extents alone", handHeif("hvc1", 70, 46, {}, 0, 0),
         70ull * 46 * 8, ""},
    };
    for (const auto& c : cases) {
        const std::optional<PictureHeader> header = readHeader(c.data);
        EXPECT_EQ(header.has_value(), c.decoderBytes.has_value()) << c.name;
        if (header && c.decoderBytes) {
            EXPECT_EQ(header->decoderBytes, *c.decoderBytes) << c.name;
        }
        if (!c.outcome.empty()) {
            EXPECT_EQ(outcome(c.data, 100), c.outcome) << c.name;
        }
    }
}

// libpng reads what gdk-pixbuf's PNG loader read, pixel for pixel, in every colour type.
TEST(ImagePngReader, FullSizeMatchesGdkPixbufsPngLoader) {
    const std::vector<std::vector<std::string>> variants{
        {"rose:", "PNG8:-"},
        {"rose:", "PNG24:-"},
        {"rose:", "PNG32:-"},
        {"rose:", "PNG48:-"},
        {"rose:", "PNG64:-"},
        {"rose:", "-colorspace", "gray", "png:-"},
        {"rose:", "-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "-colorspace",
         "gray", "png:-"},
        {"rose:", "-monochrome", "png:-"},
        {"rose:", "-transparent", "white", "PNG8:-"},
        {"rose:", "-interlace", "PNG", "png:-"},
        {"rose:", "-alpha", "set", "-channel", "A", "-fx", "i/w", "-interlace", "PNG", "png:-"},
        // Interlaced pictures so small that some passes hold no pixel.
        {"-size", "1x1", "xc:orange", "-interlace", "PNG", "png:-"},
        {"-size", "3x2", "gradient:red-blue", "-interlace", "PNG", "png:-"},
    };
    for (const auto& variant : variants) {
        const Bytes data = converted(variant);
        const Picture picture = decode(data, Orientation::asStored);
        EXPECT_EQ(wordsOf(picture), gdkWordsOf(data, "png")) << variant[variant.size() - 2];
    }
}

TEST(ImagePngReader, ShrinksByAveragingBoxesWithAlphaAsWeight) {
    // 400 by 200, red on the left half, blue on the right, plain and interlaced.
    for (const char* interlace : {"none", "PNG"}) {
        const Bytes halves = converted({"-size", "200x200", "xc:red", "-size", "200x200", "xc:blue",
                                        "+append", "-interlace", interlace, "png:-"});
        const Picture picture = decode(halves, Orientation::asStored, 100);
        ASSERT_EQ(picture.width(), 100) << interlace;
        ASSERT_EQ(picture.height(), 50) << interlace;
        EXPECT_EQ(picture.fullWidth(), 400);
        EXPECT_EQ(picture.fullHeight(), 200);
        for (int y : {0, 49}) {
            EXPECT_EQ(rgbaAt(picture, 0, y), (std::array<int, 4>{255, 0, 0, 255})) << interlace;
            EXPECT_EQ(rgbaAt(picture, 49, y), (std::array<int, 4>{255, 0, 0, 255})) << interlace;
            EXPECT_EQ(rgbaAt(picture, 50, y), (std::array<int, 4>{0, 0, 255, 255})) << interlace;
            EXPECT_EQ(rgbaAt(picture, 99, y), (std::array<int, 4>{0, 0, 255, 255})) << interlace;
        }
    }
    // Seven grey columns into three boxes of 3, 2 and 2 columns.
    const Bytes row{0, 30, 60, 90, 120, 150, 180};
    const Picture grey = decode(handPng(7, 3, 0, {row, row, row}), Orientation::asStored, 3);
    ASSERT_EQ(grey.width(), 3);
    ASSERT_EQ(grey.height(), 1);
    EXPECT_EQ(rgbaAt(grey, 0, 0)[0], 30);
    EXPECT_EQ(rgbaAt(grey, 1, 0)[0], 105);
    EXPECT_EQ(rgbaAt(grey, 2, 0)[0], 165);
    // A transparent pixel lends no colour: red beside clear green averages to half-clear red.
    const Picture clear =
        decode(handPng(2, 1, 6, {{255, 0, 0, 255, 0, 255, 0, 0}}), Orientation::asStored, 1);
    EXPECT_EQ(rgbaAt(clear, 0, 0), (std::array<int, 4>{255, 0, 0, 128}));
    // Cut files are refused, whatever size is asked for.
    const Bytes whole = converted({"rose:", "png:-"});
    const ByteView cut = ByteView(whole).first(whole.size() - 20);
    EXPECT_EQ(outcome(cut), unreadable);
    EXPECT_EQ(outcome(cut, 10), unreadable);
}

// Pictures of random pixels, RGB and RGBA (some pixels clear), shrunk to sizes whose boxes are
// of odd and even widths, come out as each box's alpha-weighted average worked out here pixel by
// pixel from the file's own bytes.
TEST(ImagePngReader, ShrunkPixelsAreTheirBoxesAverages) {
    std::mt19937 random(7);
    for (const auto& [channels, width, height, edge] :
         {std::tuple{3, 37, 23, 10}, std::tuple{3, 64, 9, 7}, std::tuple{3, 9, 5, 9},
          std::tuple{4, 37, 23, 10}, std::tuple{4, 64, 9, 7}, std::tuple{4, 9, 5, 4}}) {
        const std::string name = std::to_string(channels) + " channels, " + std::to_string(width) +
                                 "x" + std::to_string(height) + " to " + std::to_string(edge);
        std::vector<Bytes> rows(height);
        for (Bytes& row : rows) {
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 3; ++c)
                    row.push_back(static_cast<std::uint8_t>(random() & 0xFF));
                // A fifth of the pixels clear, the others of any alpha.
                if (channels == 4)
                    row.push_back(random() % 5 == 0 ? 0
                                                    : static_cast<std::uint8_t>(random() & 0xFF));
            }
        }
        const Picture picture = decode(handPng(width, height, channels == 3 ? 2 : 6, rows),
                                       Orientation::asStored, edge);
        const int shrunkWidth = picture.width(), shrunkHeight = picture.height();
        ASSERT_EQ(std::max(shrunkWidth, shrunkHeight), edge) << name;
        std::vector<std::array<std::uint64_t, 5>> sums(static_cast<std::size_t>(shrunkWidth) *
                                                       shrunkHeight);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* pixel = rows[y].data() + static_cast<std::size_t>(x) * channels;
                const std::uint64_t alpha = channels == 4 ? pixel[3] : 255;
                auto& sum = sums[static_cast<std::size_t>(y * shrunkHeight / height) * shrunkWidth +
                                 x * shrunkWidth / width];
                sum[0] += alpha;
                for (int c = 0; c < 3; ++c)
                    sum[c + 1] += pixel[c] * alpha;
                ++sum[4];
            }
        }
        std::vector<std::uint32_t> expected;
        for (const auto& sum : sums) {
            std::uint32_t rgb[3] = {};
            for (int c = 0; c < 3; ++c)
                rgb[c] = sum[0] == 0
                             ? 0
                             : static_cast<std::uint32_t>((sum[c + 1] + sum[0] / 2) / sum[0]);
            const std::uint32_t alpha =
                channels == 4 ? static_cast<std::uint32_t>((sum[0] + sum[4] / 2) / sum[4]) : 255;
            const auto premultiplied = [alpha](std::uint32_t value) {
                return (value * alpha + 127) / 255;
            };
            expected.push_back(alpha << 24 | premultiplied(rgb[0]) << 16 |
                               premultiplied(rgb[1]) << 8 | premultiplied(rgb[2]));
        }
        EXPECT_EQ(wordsOf(picture), expected) << name;
    }
}

// Reading a picture through, which a slide does to learn its size, refuses what decoding it
// refuses, with the same sentence, and gives the full size decoding gives.
TEST(ImagePngReader, ReadingThroughRefusesWhatDecodingRefuses) {
    const Bytes rose = converted({"rose:", "png:-"});
    const Bytes interlaced = converted({"rose:", "-interlace", "PNG", "png:-"});
    const Bytes twoRowsOfFour = handPng(4, 4, 0, {{1, 2, 3, 4}, {5, 6, 7, 8}});
    Bytes corrupt = rose;
    // A byte of the pixel data changed, its chunk's checksum no longer matching.
    corrupt[corrupt.size() / 2] ^= 0x55;
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"plain", rose},
        {"interlaced", interlaced},
        {"rows missing", twoRowsOfFour},
        {"corrupt", corrupt},
        {"cut", Bytes(rose.begin(), rose.end() - 20)},
        {"GIF", converted({"rose:", "gif:-"})},
        {"JPEG", converted({"rose:", "jpeg:-"})},
        {"not a picture", toBytes(std::string("not a picture"))},
    };
    for (const auto& c : cases) {
        std::string decoded, readThroughOutcome;
        try {
            const Picture picture = decode(c.data, Orientation::asStored, 1);
            decoded =
                std::to_string(picture.fullWidth()) + "x" + std::to_string(picture.fullHeight());
        } catch (const ImageError& error) {
            decoded = error.what();
        }
        try {
            const PictureSize size = readThrough(c.data);
            readThroughOutcome = std::to_string(size.width) + "x" + std::to_string(size.height);
        } catch (const ImageError& error) {
            readThroughOutcome = error.what();
        }
        EXPECT_EQ(readThroughOutcome, decoded) << c.name;
        EXPECT_EQ(readThroughOutcome == "70x46",
                  std::string_view(c.name) == "plain" || std::string_view(c.name) == "interlaced" ||
                      std::string_view(c.name) == "GIF" || std::string_view(c.name) == "JPEG")
            << c.name << ": " << readThroughOutcome;
    }
}

// The peak resident size, in kilobytes, of a child process that decodes `data`.
long childDecodingPeakKilobytes(ByteView data) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            (void)decode(data, Orientation::asStored);
        } catch (const ImageError&) {
        }
        ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    EXPECT_EQ(::wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return usage.ru_maxrss;
}

TEST(ImagePngReader, AChunkClaimingMoreThanTheFileHoldsIsRefusedUnallocated) {
    // A text chunk after the pixels that claims 1.7 GB of a 100-byte file: libpng allocates a
    // text chunk's declared length before it reads it.
    const Bytes plain = handPng(2, 2, 0, {{0, 0}, {0, 0}});
    Bytes claiming(plain.begin(), plain.end() - 12);
    appendBigEndian(claiming, 1714487333);
    claiming.insert(claiming.end(), {'t', 'E', 'X', 't', 'a', 'b', 'c'});
    EXPECT_EQ(outcome(plain), "decoded 2x2");
    EXPECT_EQ(outcome(claiming), unreadable);
    EXPECT_EQ(outcome(claiming, 1), unreadable);
    EXPECT_LT(childDecodingPeakKilobytes(claiming) - childDecodingPeakKilobytes(plain), 64 * 1024);
}

TEST(ImageAtScale, LoadersReadAtTheAskedEdgeAndKeepTheFullSize) {
    for (const char* format : {"jpeg", "gif", "png"}) {
        const Bytes data =
            converted({"-size", "600x400", "gradient:red-blue", std::string(format) + ":-"});
        const Picture picture = decode(data, Orientation::asStored, 150);
        EXPECT_EQ(picture.width(), 150) << format;
        EXPECT_EQ(picture.height(), 100) << format;
        EXPECT_EQ(picture.fullWidth(), 600) << format;
        EXPECT_EQ(picture.fullHeight(), 400) << format;
        // Never enlarged.
        EXPECT_EQ(outcome(data, 5000), "decoded 600x400") << format;
    }
}

}  // namespace
}  // namespace corvane::image
