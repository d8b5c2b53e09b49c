// A terminal whose delegate lays images out as a view does, with bare strips, and keeps the
// replies; and small makers of Kitty commands and PNG files.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/termloom/image_strips.hpp"
#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom::testing {

// Adds nothing to the placement data, so tests look at ids and positions without any pixels.
struct BareStrip : KittyPlacementImage {};

// Records what the terminal hands to its view. Both image callbacks count the call and copy the
// bytes for later checks, then use place() to put strips into the buffer.
struct StripViewDelegate : TerminalDelegate {
    std::string sent;
    // Empty until a test sets it. The terminal then gets no cell size, while geometry() falls back
    // to 10 × 20, as it also does for a zero or negative size.
    std::optional<CellPixelSize> cell;
    int bitmaps = 0;
    int encodedImages = 0;
    Bytes lastBitmap;
    Bytes lastEncoded;

    void send(Terminal&, ByteView data) override { sent.append(data.begin(), data.end()); }
    std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override { return cell; }
    ImageStripGeometry geometry() const {
        CellPixelSize size{10, 20};
        if (cell && cell->width > 0 && cell->height > 0) size = *cell;
        return {static_cast<double>(size.width), static_cast<double>(size.height), 800, 480, 1};
    }
    // Layout and insertion get the same source and geometry, so the strips fit the layout. The
    // layout is also told whether a Kitty placement context is set.
    void place(Terminal& terminal, double width, double height, ImageSizeRequest w,
               ImageSizeRequest h, bool keepAspect) {
        ImageStripSource source{
            width, height,
            std::pair{static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)}};
        auto layout = layoutImageStrips(source, w, h, keepAspect, geometry(),
                                        terminal.kittyPlacementContext.has_value());
        insertImageStrips(terminal, source, layout, geometry(),
                          [](const ImageStripRequest&) { return std::make_shared<BareStrip>(); });
    }
    void createImageFromBitmap(Terminal& terminal, ByteView bytes, int width, int height) override {
        ++bitmaps;
        lastBitmap.assign(bytes.begin(), bytes.end());
        auto requests = bitmapStripRequests(terminal, width, geometry());
        place(terminal, width, height, requests.width, requests.height,
              requests.preserveAspectRatio);
    }
    void createImage(Terminal& terminal, ByteView data, ImageSizeRequest w, ImageSizeRequest h,
                     bool keepAspect) override {
        ++encodedImages;
        lastEncoded.assign(data.begin(), data.end());
        // Short data has been counted and kept by now, but is not placed. In a PNG, 8 signature
        // bytes and the IHDR length and type come first, so the width is at 16, the height at 20,
        // and 24 bytes hold both.
        if (data.size() < 24) return;
        auto be32 = [&](std::size_t at) {
            return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
                   (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
        };
        place(terminal, be32(16), be32(20), w, h, keepAspect);
    }
};

// A PNG of straight RGBA pixels, rows from the top, made with zlib.
inline Bytes makePng(std::uint32_t width, std::uint32_t height, std::uint32_t rgba = 0xFF0000FF) {
    // A row is one filter byte, 0 for unfiltered, and four bytes per pixel, so a 2 × 1 image gives
    // 9 raw bytes.
    Bytes raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        for (std::uint32_t x = 0; x < width; ++x)
            for (int shift : {24, 16, 8, 0})
                raw.push_back(static_cast<std::uint8_t>(rgba >> shift));
    }
    // compressBound gives the worst-case size. compress then overwrites size with the real length,
    // and the buffer is cut to it so that no spare bytes enter the IDAT chunk.
    uLongf size = compressBound(raw.size());
    Bytes deflated(size);
    compress(deflated.data(), &size, raw.data(), raw.size());
    deflated.resize(size);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length counts the body alone, but the CRC covers type and body, hence the joined copy in
    // typed.
    auto chunk = [&](const char* type, const Bytes& body) {
        auto be = [&](std::uint32_t v) {
            for (int shift : {24, 16, 8, 0})
                png.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        be(static_cast<std::uint32_t>(body.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        png.insert(png.end(), typed.begin(), typed.end());
        be(static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
    };
    Bytes header;
    for (std::uint32_t v : {width, height})
        for (int shift : {24, 16, 8, 0})
            header.push_back(static_cast<std::uint8_t>(v >> shift));
    // Bit depth 8, colour type 6 for RGBA, the standard compression and filter methods, and no
    // interlacing; with width and height this makes the 13 bytes of IHDR.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", header);
    chunk("IDAT", deflated);
    chunk("IEND", {});
    return png;
}

// Adds the G itself, unlike reply(), so a body starts with its keys, such as a=p,i=5.
inline std::string apc(std::string_view body) {
    return "\x1b_G" + std::string(body) + "\x1b\\";
}
// A reply, its body starting with its own "G".
inline std::string reply(std::string_view body) {
    return "\x1b_" + std::string(body) + "\x1b\\";
}

// CUP to a 0-based row and column.
inline std::string at(int row, int col) {
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

// Keeps a terminal together with its delegate. The terminal sits behind a pointer, so a helper can
// return the struct by value without the Terminal object moving.
struct KittyTerminal {
    std::shared_ptr<StripViewDelegate> view = std::make_shared<StripViewDelegate>();
    std::unique_ptr<Terminal> terminal;

    explicit KittyTerminal(std::int64_t cols = 20, std::int64_t rows = 10,
                           TerminalOptions options = {}) {
        options.cols = cols;
        options.rows = rows;
        terminal = std::make_unique<Terminal>(view, options);
    }
    std::string feed(std::string_view input) {
        // Cleared first, so the result holds just what this input made the terminal send; an empty
        // string means no reply.
        view->sent.clear();
        terminal->feed(input);
        return view->sent;
    }
    std::string command(std::string_view body) { return feed(apc(body)); }
    KittyGraphicsState& state() { return terminal->kittyGraphicsState; }
    // (line, image id, placement id) of every Kitty slice of a buffer, from the top.
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> slices(Buffer& buffer) {
        std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> found;
        for (std::int64_t i = 0; i < buffer.lines().count(); ++i)
            for (const auto& image : buffer.lines()[i].images())
                if (auto* s = image->asKittyPlacement())
                    found.emplace_back(i, s->kittyImageId.value_or(0),
                                       s->kittyPlacementId.value_or(0));
        return found;
    }
    // Looks at the buffer in use, so on the alternate screen the normal screen's slices are left
    // out.
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> slices() {
        return slices(terminal->buffer());
    }
    // x comes first here, while at() takes the row first.
    std::pair<std::int64_t, std::int64_t> cursor() {
        return {terminal->buffer().x(), terminal->buffer().y()};
    }
};

}  // namespace corvane::termloom::testing
