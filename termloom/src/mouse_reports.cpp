/*
 * Turns mouse buttons, modifiers and positions into the byte reports a terminal sends to the
 * program running in it. A button first becomes a flag number in encodeMouseButton; that number
 * and zero-based positions then go to encodeMouseReport, which picks the layout from the protocol.
 * The Terminal members supply the current mouse mode, protocol and 8-bit setting and hand the
 * finished bytes to sendResponse. Motion takes the same path with one more flag added.
 */
#include "corvane/termloom/mouse_reports.hpp"

#include <algorithm>
#include <string>

#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

// A release wins over the button number and becomes 3, so the flags no longer tell which button
// went up. Modifiers are or-ed in last, and only for modes that sendsModifiers accepts: in x10
// mode, button 2 with shift stays 2.
int encodeMouseButton(MouseMode mode, int button, bool release, bool shift, bool meta,
                      bool control) {
    int code = 0;
    if (release) {
        code = 3;
    } else {
        switch (button) {
            case 1:
                code = 1;
                break;
            case 2:
                code = 2;
                break;
            case 4:
                code = 64;
                break;
            case 5:
                code = 65;
                break;
            default:
                code = 0;
                break;
        }
    }
    if (sendsModifiers(mode)) {
        if (shift) code |= mouseShiftBit;
        if (meta) code |= mouseMetaBit;
        if (control) code |= mouseControlBit;
    }
    return code;
}

// Small values take one byte, larger ones the two-byte UTF-8 form. Column 200 arrives as 233 and
// becomes 0xC3 0xA9: 233 >> 6 is 3, and 233 & 0x3F is 0x29.
void encodeMouseUtf(Bytes& data, std::int64_t ch) {
    if (ch == 2047) {
        data.push_back(0);
        return;
    }
    ch = std::max<std::int64_t>(ch, 0);
    if (ch < 127) {
        data.push_back(static_cast<std::uint8_t>(ch));
        return;
    }
    const std::int64_t c = std::min<std::int64_t>(ch, 2047);
    data.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
    data.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
}

namespace {

void appendText(Bytes& data, const std::string& text) {
    data.insert(data.end(), text.begin(), text.end());
}

// One byte holds at most 255, so with the offset of 33 column 222 is the last that can be told
// apart; columns further right repeat 255.
void appendX10Byte(Bytes& data, std::int64_t value) {
    data.push_back(static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255)));
}

}  // namespace

Bytes encodeMouseReport(MouseProtocolEncoding protocol, bool send8bit, int buttonFlags,
                        MouseReportPosition position) {
    const std::int64_t b = std::max(buttonFlags, 0);
    const std::int64_t x = std::max<std::int64_t>(position.x, 0);
    const std::int64_t y = std::max<std::int64_t>(position.y, 0);
    Bytes data;
    if (send8bit)
        data.push_back(0x9B);
    else
        appendText(data, "\x1b[");

    // The SGR forms report a release (button 3 without motion) with the final "m" and the
    // button bits cleared, keeping the modifiers.
    const bool sgrRelease = (b & 3) == 3 && (b & mouseMotionBit) == 0;
    const std::int64_t sgrButton = sgrRelease ? (b & ~std::int64_t{3 | mouseMotionBit}) : b;
    const char sgrFinal = sgrRelease ? 'm' : 'M';

    switch (protocol) {
        case MouseProtocolEncoding::x10:
            data.push_back('M');
            // The 32 lifts the value out of the control characters; positions get one more because
            // reports count from 1.
            appendX10Byte(data, b + 32);
            appendX10Byte(data, x + 33);
            appendX10Byte(data, y + 33);
            break;
        case MouseProtocolEncoding::utf8:
            data.push_back('M');
            encodeMouseUtf(data, b + 32);
            encodeMouseUtf(data, x + 33);
            encodeMouseUtf(data, y + 33);
            break;
        case MouseProtocolEncoding::sgr:
            appendText(data, "<" + std::to_string(sgrButton) + ";" + std::to_string(x + 1) + ";" +
                                 std::to_string(y + 1) + sgrFinal);
            break;
        case MouseProtocolEncoding::urxvt:
            appendText(data, std::to_string(b + 32) + ";" + std::to_string(x + 1) + ";" +
                                 std::to_string(y + 1) + "M");
            break;
        // Pixel positions go out as given, without the 1 that cell positions get.
        case MouseProtocolEncoding::sgrPixel:
            appendText(data, "<" + std::to_string(sgrButton) + ";" +
                                 std::to_string(std::max<std::int64_t>(position.pixelX, 0)) + ";" +
                                 std::to_string(std::max<std::int64_t>(position.pixelY, 0)) +
                                 sgrFinal);
            break;
    }
    return data;
}

// ---- the terminal's mouse report members ---------------------------------------------------

int Terminal::encodeButton(int button, bool release, bool shift, bool meta, bool control) const {
    return encodeMouseButton(mouseMode, button, release, shift, meta, control);
}

void Terminal::sendEvent(int buttonFlags, std::int64_t x, std::int64_t y) {
    // The cell position doubles as the pixel position, so under sgrPixel this overload reports
    // cell numbers.
    sendEvent(buttonFlags, x, y, x, y);
}

void Terminal::sendEvent(int buttonFlags, std::int64_t x, std::int64_t y, std::int64_t pixelX,
                         std::int64_t pixelY) {
    const Bytes report =
        encodeMouseReport(mouseProtocol, cc.send8bit, buttonFlags, {x, y, pixelX, pixelY});
    sendResponse(ByteView(report));
}

void Terminal::sendMotion(int buttonFlags, std::int64_t x, std::int64_t y, std::int64_t pixelX,
                          std::int64_t pixelY) {
    // The bit is added, not or-ed: flags that already hold it would carry into the next bit and
    // name another button.
    sendEvent(buttonFlags + mouseMotionBit, x, y, pixelX, pixelY);
}

}  // namespace corvane::termloom
