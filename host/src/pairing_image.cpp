/*
 * Encodes a text as a QR code and draws it as a square picture with one gray byte per pixel, which
 * can then be written out as a portable graymap. A text that cannot be encoded ends in
 * HostPresentationError.
 */
#include "corvane/host/pairing_image.hpp"

#include <qrencode.h>

#include <memory>

#include "corvane/platform/localization.hpp"
#include "corvane/platform/secure_buffer.hpp"

namespace corvane::host {

HostPresentationError::HostPresentationError()
    : std::runtime_error(
          localized("Corvane", "Corvane could not create its local pairing QR code.")) {}

// The binary graymap form: a text header with width, height and the highest gray value, then the
// rows without padding. A side of 4 gives an 11-byte header and 16 pixel bytes.
std::string PairingImage::portableGraymap() const {
    std::string file = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    file.append(pixels.begin(), pixels.end());
    return file;
}

PairingImage pairingQrCode(std::string_view text) {
    // A zero byte would end the C string early and silently encode a shortened text.
    if (text.find('\0') != std::string_view::npos) throw HostPresentationError();
    // The encoder wants a terminated string; the copy holds the invitation token, so it is wiped.
    std::string terminated(text);
    // Version 0 lets the library pick the size that fits the text, and the last argument keeps
    // upper and lower case apart.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    // Wiped ahead of the check below, so that its throw cannot skip this.
    secureZero(terminated.data(), terminated.size());
    if (!code || code->width <= 0) throw HostPresentationError();
    const int modules = code->width + 2 * PairingImage::quietZoneModules;
    PairingImage image;
    image.side = modules * PairingImage::pixelsPerModule;
    // Everything starts white, so the quiet zone and the light modules need no drawing.
    image.pixels.assign(static_cast<std::size_t>(image.side) * image.side, 255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte tells a dark module; the others describe its role.
            if ((code->data[y * code->width + x] & 1) == 0) continue;
            // Module 0 starts after the quiet zone, at quietZoneModules * pixelsPerModule pixels,
            // and each further module lies pixelsPerModule to the right.
            const int left = (x + PairingImage::quietZoneModules) * PairingImage::pixelsPerModule;
            const int top = (y + PairingImage::quietZoneModules) * PairingImage::pixelsPerModule;
            for (int row = top; row < top + PairingImage::pixelsPerModule; ++row)
                std::fill_n(
                    image.pixels.begin() + static_cast<std::ptrdiff_t>(row) * image.side + left,
                    PairingImage::pixelsPerModule, std::uint8_t{0});
        }
    }
    return image;
}

}  // namespace corvane::host
