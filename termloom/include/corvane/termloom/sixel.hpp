// The Sixel image decoder: a program sends an image in a DCS sequence with the final "q";
// the handler collects the payload and, when the sequence ends, decodes it into an RGBA
// bitmap that it hands to the terminal's delegate. The DCS parameters and raster attributes
// are not used: the size follows the sixels drawn.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/termloom/color.hpp"
#include "corvane/termloom/escape_sequence_parser.hpp"

namespace corvane::termloom {

class Terminal;

// The decoded image: 4 bytes per pixel (red, green, blue, alpha), rows from the top.
struct SixelBitmap {
    Bytes pixels;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Decodes a whole payload; none when the image would exceed the limits. `defaultColors`
// colours registers the image uses without defining them.
std::optional<SixelBitmap> decodeSixel(ByteView data, std::span<const Color> defaultColors);

class SixelDcsHandler : public DcsHandler {
  public:
    // Largest payload and bitmap side taken; a larger image delivers nothing.
    static constexpr std::size_t maxDataBytes = 67'108'864;
    static constexpr std::int64_t maxSide = 10'000;
    static constexpr std::uint8_t poundChar = 0x23;

    explicit SixelDcsHandler(Terminal& terminal) : terminal_(terminal) {}
    void hook(ByteView collect, std::span<const int> parameters, std::uint8_t flag) override;
    void put(ByteView data) override;
    void unhook() override;

  private:
    Terminal& terminal_;
    Bytes data_;
    bool overflowed_ = false;
};

}  // namespace corvane::termloom
