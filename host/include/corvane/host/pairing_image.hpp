// The pairing invitation as a QR code image: 8 × 8 pixels a module and the standard quiet zone of
// 4 modules on each side, black modules on white, one gray byte a pixel.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

struct PairingImage {
    static constexpr int pixelsPerModule = 8;
    static constexpr int quietZoneModules = 4;

    int side = 0;                      // width and height in pixels
    std::vector<std::uint8_t> pixels;  // side × side, row by row; 0 black, 255 white

    friend bool operator==(const PairingImage&, const PairingImage&) = default;

    // The image as a binary PGM file ("P5").
    std::string portableGraymap() const;
};

// The one failure of turning a payload into its code.
class HostPresentationError : public std::runtime_error {
  public:
    HostPresentationError();
};

// The QR code of `text` (error correction level M, 8-bit mode); throws HostPresentationError when
// the text does not fit in a QR code.
PairingImage pairingQrCode(std::string_view text);

}  // namespace corvane::host
