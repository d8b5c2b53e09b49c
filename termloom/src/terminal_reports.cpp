// Device reports: primary and secondary device attributes, device status and cursor position
// reports, and the terminal's name and version.
#include <fmt/format.h>

#include "corvane/termloom/terminal.hpp"
#include "terminal_internal.hpp"

namespace corvane::termloom {

using detail::collectIs;
using detail::listText;

namespace {

// Keeps the printable ASCII bytes of `text`.
std::string printableAscii(std::string_view text) {
    // Control bytes are dropped, ESC among them, so the result can sit inside a reply string
    // without ending it early. Bytes from 128 up go too: as a signed char they are negative and
    // fail the first test, as an unsigned one they fail the second.
    std::string kept;
    for (char c : text)
        if (c >= 32 && c <= 126) kept += c;
    return kept;
}

}  // namespace

void Terminal::sendResponse(std::string_view text) {
    sendResponse(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Terminal::cmdSendDeviceAttributes(std::span<const int> parameters, ByteView collect) {
    // A missing parameter counts as 0, the one request that gets an answer. Positive values are
    // logged and dropped, while a negative one passes this test and is sorted out further down.
    const int first = parameters.empty() ? 0 : parameters[0];
    if (first > 0) {
        log(fmt::format("SendDeviceAttributes got {} and {}", listText(parameters),
                        std::string(collect.begin(), collect.end())));
        return;
    }
    // The reply follows the prefix of the configured terminal name, and a name that matches no
    // branch gets no reply. The two xterm replies differ only in the 4, present when sixel support
    // is to be reported.
    if (collect.empty()) {
        const std::string& name = options_.termName;
        if (name.starts_with("xterm")) {
            sendResponse(csi() + (options_.enableSixelReported ? "?65;4;1;2;6;21;22;17;28c"
                                                               : "?65;1;2;6;21;22;17;28c"));
        } else if (name.starts_with("screen") || name.starts_with("rxvt-unicode")) {
            sendResponse(csi() + "?1;2c");
        } else if (name.starts_with("linux")) {
            sendResponse(csi() + "?6c");
        }
        return;
    }
    // DA3: the unit's identity, which this terminal does not have, as zeros.
    if (collectIs(collect, "=")) {
        sendResponse(dcs() + "!|00000000" + st());
        return;
    }
    if (collectIs(collect, ">") || collectIs(collect, ">0")) {
        if (first < 0) {
            log("Got a CSI > c with an unknown set of argument");
            return;
        }
        sendResponse(csi() + ">65;20;1c");
    }
}

void Terminal::cmdDeviceStatus(std::span<const int> parameters, ByteView collect) {
    const Buffer& buffer = *buffer_;
    const int first = parameters.empty() ? 0 : parameters[0];
    // A cursor waiting to wrap stands on the last column, not beyond the screen, or on the right
    // margin.
    const std::int64_t x =
        buffer.waitsToWrapAtMargin() ? buffer.marginRight() : std::min(buffer.x(), cols_ - 1);
    if (collect.empty()) {
        if (first == 5) {
            sendResponse(csi() + "0n");
        } else if (first == 6) {
            // In origin mode rows count from the top of the scroll region: with y 7 and scrollTop
            // 5 the reply says row 3. The lower bound of 1 covers a cursor above the region.
            const std::int64_t row =
                std::max<std::int64_t>(buffer.y() + 1 - (originMode ? buffer.scrollTop() : 0), 1);
            // Columns count from the left margin only when origin mode and margin mode are both
            // on.
            const std::int64_t col = std::max<std::int64_t>(
                x + 1 - (originMode && marginMode ? buffer.marginLeft() : 0), 1);
            sendResponse(fmt::format("{}{};{}R", csi(), row, col));
        }
        return;
    }
    if (!collectIs(collect, "?")) return;
    switch (first) {
        case 6: {
            const std::int64_t row = buffer.y() + 1 - (originMode ? buffer.scrollTop() : 0);
            const std::int64_t col = std::max<std::int64_t>(
                x + 1 - (originMode && marginMode ? buffer.marginLeft() : 0), 1);
            sendResponse(fmt::format("{}?{};{};1R", csi(), row, col));
            break;
        }
        case 15:
            sendResponse(csi() + "?10n");
            break;
        case 25:
            sendResponse(csi() + "?21n");
            break;
        case 26:
            sendResponse(csi() + "?27;1;0;0n");
            break;
        case 55:
            sendResponse(csi() + "?53n");
            break;
        case 56:
            sendResponse(csi() + "?57;1n");
            break;
        case 62:
            sendResponse(csi() + "0*{");
            break;
        case 63: {
            // The request's second parameter is echoed as the identifier, so the sender can match
            // reply to request; without one it is 0.
            const int id = parameters.size() > 1 ? parameters[1] : 0;
            sendResponse(fmt::format("{}{}!~0000{}", dcs(), id, st()));
            break;
        }
        case 75:
            sendResponse(csi() + "?70n");
            break;
        case 85:
            sendResponse(csi() + "?83n");
            break;
        default:
            break;
    }
}

void Terminal::cmdXTVERSION(std::span<const int> parameters, ByteView collect) {
    // An explicit single 0 is required here; an empty list gets no reply, unlike in
    // cmdSendDeviceAttributes.
    if (!collectIs(collect, ">") || parameters.size() != 1 || parameters[0] != 0) return;
    // Always the 7-bit forms, whatever the reply setting.
    sendResponse("\x1bP>|" + xtVersionIdentity("v1.19.0", "corvane-checkpoints", "1.19.0") +
                 "\x1b\\");
}

// Each part brings its own separator, so an absent or emptied part leaves no stray mark. The call
// above yields "Termloom 1.19.0-corvane-checkpoints+1.19.0:".
std::string Terminal::xtVersionIdentity(std::optional<std::string_view> tag,
                                        std::optional<std::string_view> branch,
                                        std::optional<std::string_view> version) {
    constexpr std::size_t maxIdentityBytes = 256;
    std::string identity = "Termloom";
    if (tag) {
        std::string kept = printableAscii(*tag);
        // Runs after the filtering, so a 'v' behind dropped bytes is still found. Just one is
        // removed.
        if (kept.starts_with('v')) kept.erase(0, 1);
        if (!kept.empty()) identity += " " + kept;
    }
    if (branch) {
        const std::string kept = printableAscii(*branch);
        if (!kept.empty()) identity += "-" + kept;
    }
    if (version) {
        const std::string kept = printableAscii(*version);
        if (!kept.empty() && kept != "unknown") identity += "+" + kept;
    }
    identity += ":";
    // Cutting to 255 bytes and adding the colon gives exactly 256, so a shortened identity still
    // ends in its terminator. The text is pure ASCII, so the cut cannot split a character.
    if (identity.size() > maxIdentityBytes) identity = identity.substr(0, 255) + ":";
    return identity;
}

}  // namespace corvane::termloom
