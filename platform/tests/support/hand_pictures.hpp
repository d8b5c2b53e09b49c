// Test support: pictures written byte by byte, for sizes no tool writes quickly: a GIF whose
// logical screen is far larger than its one frame, and a progressive JPEG of any size whose
// only scan holds each block's DC value (all zero, so the scan is a few bits a block).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

}  // namespace corvane::testing_support
