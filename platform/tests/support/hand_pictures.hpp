// Test support: pictures written byte by byte, for sizes no tool writes quickly: a GIF whose
// logical screen is far larger than its one frame, a progressive JPEG of any size whose only
// scan holds each block's DC value (all zero, so the scan is a few bits a block), and the boxes
// of a HEIF whose primary item is derived from a tile (a grid, an overlay).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::testing_support {

inline void appendLittleEndian16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

inline void appendBigEndian16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// A GIF89a of a screen × screenHigh logical screen and one frame of frameWide × frameHigh at its
// top left, in a palette of two colours; with a graphic control extension before the frame when
// `control`. The frame's data is that of a 1 × 1 frame: a larger frame is for its header alone.
// With the 1 × 1 frame and no extension it is 35 bytes.
inline Bytes handGif(std::uint32_t screenWide, std::uint32_t screenHigh,
                     std::uint32_t frameWide = 1, std::uint32_t frameHigh = 1,
                     bool control = false) {
    Bytes gif{'G', 'I', 'F', '8', '9', 'a'};
    appendLittleEndian16(gif, screenWide);
    appendLittleEndian16(gif, screenHigh);
    // A global palette of two entries: navy and white.
    gif.insert(gif.end(), {0x80, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF});
    if (control) gif.insert(gif.end(), {0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00});
    gif.push_back(0x2C);
    appendLittleEndian16(gif, 0);
    appendLittleEndian16(gif, 0);
    appendLittleEndian16(gif, frameWide);
    appendLittleEndian16(gif, frameHigh);
    gif.push_back(0x00);
    // Codes of three bits from the least significant: clear (4), index 0, end (5).
    gif.insert(gif.end(), {0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});
    return gif;
}

// A JPEG's component: its sampling factors.
struct HandJpegComponent {
    std::uint32_t across = 1;
    std::uint32_t down = 1;
};

// A width × height JPEG of the components given (YCbCr 4:2:0 by default), every block zero.
// Progressive: a start of frame SOF2 and one DC scan of all components, each block's DC
// difference coded as the one-bit code of category 0. Otherwise a baseline frame (SOF0) whose
// first scan holds `firstScanComponents` of them (all by default): its header is right, its
// scan data is not, so it is only for header checks.
inline Bytes handJpeg(std::uint32_t width, std::uint32_t height, bool progressive,
                      std::vector<HandJpegComponent> components = {{2, 2}, {1, 1}, {1, 1}},
                      std::size_t firstScanComponents = 0) {
    if (firstScanComponents == 0) firstScanComponents = components.size();
    Bytes jpeg{0xFF, 0xD8};
    // One quantisation table of ones.
    jpeg.insert(jpeg.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    jpeg.insert(jpeg.end(), 64, 0x01);
    jpeg.insert(jpeg.end(), {0xFF, static_cast<std::uint8_t>(progressive ? 0xC2 : 0xC0)});
    appendBigEndian16(jpeg, static_cast<std::uint32_t>(8 + 3 * components.size()));
    jpeg.push_back(8);
    appendBigEndian16(jpeg, height);
    appendBigEndian16(jpeg, width);
    jpeg.push_back(static_cast<std::uint8_t>(components.size()));
    for (std::size_t i = 0; i < components.size(); ++i)
        jpeg.insert(
            jpeg.end(),
            {static_cast<std::uint8_t>(i + 1),
             static_cast<std::uint8_t>(components[i].across << 4 | components[i].down), 0x00});
    // A DC table of one code, "0", for category 0.
    jpeg.insert(jpeg.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
    jpeg.insert(jpeg.end(), 15, 0x00);
    jpeg.push_back(0x00);
    jpeg.insert(jpeg.end(), {0xFF, 0xDA});
    appendBigEndian16(jpeg, static_cast<std::uint32_t>(6 + 2 * firstScanComponents));
    jpeg.push_back(static_cast<std::uint8_t>(firstScanComponents));
    for (std::size_t i = 0; i < firstScanComponents; ++i)
        jpeg.insert(jpeg.end(), {static_cast<std::uint8_t>(i + 1), 0x00});
    jpeg.insert(jpeg.end(), {0x00, static_cast<std::uint8_t>(progressive ? 0x00 : 0x3F), 0x00});
    // One bit a block: the MCUs of the interleaved scan, each the blocks of its components.
    std::uint32_t widest = 1, tallest = 1, blocksPerUnit = 0;
    for (const HandJpegComponent& component : components) {
        widest = std::max(widest, component.across);
        tallest = std::max(tallest, component.down);
        blocksPerUnit += component.across * component.down;
    }
    const std::uint64_t units = std::uint64_t{(width + widest * 8 - 1) / (widest * 8)} *
                                ((height + tallest * 8 - 1) / (tallest * 8));
    const std::uint64_t bits = units * blocksPerUnit;
    jpeg.insert(jpeg.end(), bits / 8, 0x00);
    // The last byte's unused bits are ones.
    if (bits % 8 != 0) jpeg.push_back(static_cast<std::uint8_t>(0xFF >> (bits % 8)));
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

inline void appendBigEndian32(Bytes& out, std::uint32_t value) {
    appendBigEndian16(out, value >> 16);
    appendBigEndian16(out, value & 0xFFFF);
}

// An ISO base media box of that type around `contents`; a full box when `version` is given
// (its flags 0).
inline Bytes mediaBox(std::string_view type, const Bytes& contents, int version = -1) {
    Bytes box;
    appendBigEndian32(box,
                      static_cast<std::uint32_t>(8 + (version >= 0 ? 4 : 0) + contents.size()));
    box.insert(box.end(), type.begin(), type.end());
    if (version >= 0) box.insert(box.end(), {static_cast<std::uint8_t>(version), 0, 0, 0});
    box.insert(box.end(), contents.begin(), contents.end());
    return box;
}

// The boxes of a HEIF: item 1 an HEVC tile of 64 × 64 (its data one byte of the "mdat" box,
// not a picture: the file is for header checks alone), and the primary item 2 of `primaryType`
// with extents of wide × high, whose data is the "idat" box's `itemData` from `dataOffset` for
// `dataLength` bytes.
inline Bytes handHeif(std::string_view primaryType, std::uint32_t wide, std::uint32_t high,
                      const Bytes& itemData, std::uint32_t dataOffset, std::uint32_t dataLength) {
    const auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    Bytes pitm;
    appendBigEndian16(pitm, 2);
    // Version 1, offsets and lengths of four bytes, no base offsets: the tile in the file, the
    // primary item in "idat" (construction method 1).
    Bytes iloc{0x44, 0x00};
    appendBigEndian16(iloc, 2);
    for (const std::uint32_t item : {1u, 2u}) {
        appendBigEndian16(iloc, item);
        appendBigEndian16(iloc, item == 2 ? 1 : 0);
        appendBigEndian16(iloc, 0);
        appendBigEndian16(iloc, 1);
        appendBigEndian32(iloc, item == 2 ? dataOffset : 0);
        appendBigEndian32(iloc, item == 2 ? dataLength : 1);
    }
    const auto infe = [&](std::uint32_t item, std::string_view type) {
        Bytes entry;
        appendBigEndian16(entry, item);
        appendBigEndian16(entry, 0);
        const Bytes name = join({bytes(type), Bytes{0}});
        entry.insert(entry.end(), name.begin(), name.end());
        return mediaBox("infe", entry, 2);
    };
    Bytes iinf;
    appendBigEndian16(iinf, 2);
    iinf = join({iinf, infe(1, "hvc1"), infe(2, primaryType)});
    const auto ispe = [](std::uint32_t width, std::uint32_t height) {
        Bytes extents;
        appendBigEndian32(extents, width);
        appendBigEndian32(extents, height);
        return mediaBox("ispe", extents, 0);
    };
    Bytes ipma;
    appendBigEndian32(ipma, 2);
    for (const std::uint8_t item : {1, 2})
        ipma.insert(ipma.end(), {0, item, 1, item});
    const Bytes iprp =
        mediaBox("iprp", join({mediaBox("ipco", join({ispe(64, 64), ispe(wide, high)})),
                               mediaBox("ipma", ipma, 0)}));
    const Bytes hdlr = mediaBox("hdlr", join({Bytes(4, 0), bytes("pict"), Bytes(13, 0)}), 0);
    const Bytes meta = mediaBox("meta",
                                join({hdlr, mediaBox("pitm", pitm, 0), mediaBox("iloc", iloc, 1),
                                      mediaBox("iinf", iinf, 0), iprp, mediaBox("idat", itemData)}),
                                0);
    return join({mediaBox("ftyp", join({bytes("heic"), Bytes(4, 0), bytes("mif1heic")})), meta,
                 mediaBox("mdat", Bytes{0})});
}

}  // namespace corvane::testing_support
