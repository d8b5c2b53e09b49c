// The command channel of the Kitty graphics protocol: control keys, chunked transfers,
// dispatch by action and the two reply forms.
#include <array>
#include <charconv>
#include <string>

#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/terminal.hpp"
#include "kitty_internal.hpp"

namespace corvane::termloom {

namespace {

bool isAscii(ByteView bytes) {
    for (std::uint8_t byte : bytes)
        if (byte >= 0x80) return false;
    return true;
}

// An optional sign and decimal digits within the signed 64-bit range; 0 otherwise.
std::int64_t integerValue(std::string_view value) {
    if (value.empty()) return 0;
    std::size_t start = value[0] == '+' || value[0] == '-' ? 1 : 0;
    if (start == value.size()) return 0;
    for (std::size_t i = start; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') return 0;
    std::int64_t result = 0;
    // from_chars takes "-" but not "+".
    const char* first = value.data() + (value[0] == '+' ? 1 : 0);
    auto [end, error] = std::from_chars(first, value.data() + value.size(), result);
    if (error != std::errc{} || end != value.data() + value.size()) return 0;
    return result;
}

// An optional "+" and digits from 1 to 4,294,967,295; absent otherwise.
std::optional<std::uint32_t> idValue(std::string_view value) {
    if (!value.empty() && value[0] == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        result = result * 10 + static_cast<std::uint64_t>(c - '0');
        if (result > 0xFFFF'FFFFu) return std::nullopt;
    }
    if (result == 0) return std::nullopt;
    return static_cast<std::uint32_t>(result);
}

std::optional<char> characterValue(std::string_view value) {
    if (value.empty()) return std::nullopt;
    return value[0];
}

constexpr std::array<std::int8_t, 256> base64Table = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
    table['='] = -2;
    return table;
}();

}  // namespace

std::pair<KittyGraphicsControl, ByteView> parseKittyGraphicsControl(ByteView body) {
    std::size_t semicolon = 0;
    while (semicolon < body.size() && body[semicolon] != ';')
        ++semicolon;
    ByteView keys = body.first(semicolon);
    ByteView payload = semicolon < body.size() ? body.subspan(semicolon + 1) : ByteView{};

    // One slot per single-letter key; a later duplicate wins. Longer keys are never read.
    std::array<std::optional<std::string_view>, 128> values;
    std::size_t start = 0;
    while (start <= keys.size()) {
        std::size_t end = start;
        while (end < keys.size() && keys[end] != ',')
            ++end;
        ByteView piece = keys.subspan(start, end - start);
        std::size_t equals = 0;
        while (equals < piece.size() && piece[equals] != '=')
            ++equals;
        if (equals < piece.size() && isAscii(piece)) {
            std::string_view key = asText(piece.first(equals));
            if (key.size() == 1)
                values[static_cast<std::uint8_t>(key[0])] = asText(piece.subspan(equals + 1));
        }
        start = end + 1;
    }
    auto text = [&](char key) { return values[static_cast<std::uint8_t>(key)].value_or(""); };
    auto integer = [&](char key) { return integerValue(text(key)); };
    auto id = [&](char key) { return idValue(text(key)); };

    KittyGraphicsControl c;
    c.action = characterValue(text('a')).value_or('t');
    c.suppressResponses = integer('q');
    c.format = values['f'] ? integer('f') : 32;
    c.transmission = characterValue(text('t')).value_or('d');
    c.width = integer('s');
    c.height = integer('v');
    c.cropX = integer('x');
    c.cropY = integer('y');
    c.cropWidth = integer('w');
    c.cropHeight = integer('h');
    c.dataSize = integer('S');
    c.dataOffset = integer('O');
    c.imageId = id('i');
    c.imageNumber = id('I');
    c.placementId = id('p');
    c.parentImageId = id('P');
    c.parentPlacementId = id('Q');
    c.offsetH = integer('H');
    c.offsetV = integer('V');
    c.pixelOffsetX = integer('X');
    c.pixelOffsetY = integer('Y');
    c.unicodePlaceholder = integer('U');
    c.zIndex = integer('z');
    c.more = c.transmission == 'd' ? integer('m') : 0;
    c.compression = characterValue(text('o'));
    c.columns = integer('c');
    c.rows = integer('r');
    c.cursorPolicy = integer('C');
    c.deleteMode = characterValue(text('d'));
    return {c, payload};
}

std::optional<Bytes> decodeKittyBase64(ByteView text, std::size_t maxBytes) {
    // A chunked transfer is the concatenation of each chunk's text, and programs pad every chunk
    // on its own, so padding ends a group, not the text: decoding goes on with the next group.
    // Room for every group the text can hold; trimmed at the end.
    Bytes out(std::min(text.size() / 4 * 3, maxBytes + 3));
    std::uint8_t* write = out.data();
    std::uint8_t* const limit = out.data() + out.size();
    std::uint32_t quad = 0;
    int filled = 0;
    int padding = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Whole groups of four alphabet characters, the common case, in one step.
        if (filled == 0 && padding == 0 && i + 4 <= n && write + 3 <= limit) {
            const std::int8_t a = base64Table[text[i]];
            const std::int8_t b = base64Table[text[i + 1]];
            const std::int8_t c = base64Table[text[i + 2]];
            const std::int8_t d = base64Table[text[i + 3]];
            if ((a | b | c | d) >= 0) {
                const std::uint32_t group = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 |
                                            std::uint32_t(c) << 6 | std::uint32_t(d);
                write[0] = static_cast<std::uint8_t>(group >> 16);
                write[1] = static_cast<std::uint8_t>(group >> 8);
                write[2] = static_cast<std::uint8_t>(group);
                write += 3;
                i += 4;
                continue;
            }
        }
        const std::int8_t value = base64Table[text[i++]];
        if (value == -1) continue;
        if (value == -2) {
            // Padding completes the last group only.
            if (filled < 2) return std::nullopt;
            ++padding;
            if (++filled == 4) {
                const int bytes = padding == 1 ? 2 : 1;
                if (write + bytes > limit) return std::nullopt;
                if (padding == 1) {
                    *write++ = static_cast<std::uint8_t>(quad >> 10);
                    *write++ = static_cast<std::uint8_t>(quad >> 2);
                } else {
                    *write++ = static_cast<std::uint8_t>(quad >> 4);
                }
                filled = 0;
                padding = 0;
            }
            continue;
        }
        if (padding > 0) return std::nullopt;  // data after padding within its group
        quad = (quad << 6) | static_cast<std::uint32_t>(value);
        if (++filled == 4) {
            if (write + 3 > limit) return std::nullopt;
            *write++ = static_cast<std::uint8_t>(quad >> 16);
            *write++ = static_cast<std::uint8_t>(quad >> 8);
            *write++ = static_cast<std::uint8_t>(quad);
            quad = 0;
            filled = 0;
        }
    }
    if (filled != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(write - out.data()));
    if (out.size() > maxBytes) return std::nullopt;
    return out;
}

void Terminal::handleKittyGraphics(ByteView data) {
    auto [control, payload] = parseKittyGraphicsControl(data);
    auto& state = kittyGraphicsState;
    if (control.action == 'd' || control.action == 'D') state.pending.reset();
    if (control.more == 1) {
        if (!state.pending) {
            state.pending = KittyGraphicsPending{control, Bytes(payload.begin(), payload.end())};
        } else if (!state.pending->overflowed) {
            auto& text = state.pending->base64Payload;
            if (text.size() + payload.size() > KittyGraphicsState::maxPayloadText) {
                state.pending->overflowed = true;
                Bytes().swap(text);
            } else {
                text.insert(text.end(), payload.begin(), payload.end());
            }
        }
        if (state.pending->base64Payload.size() > KittyGraphicsState::maxPayloadText) {
            state.pending->overflowed = true;
            Bytes().swap(state.pending->base64Payload);
        }
        return;
    }
    if (!state.pending) {
        detail::processKittyGraphics(*this, control, payload);
        return;
    }
    KittyGraphicsPending pending = std::move(*state.pending);
    state.pending.reset();
    if (pending.overflowed ||
        pending.base64Payload.size() + payload.size() > KittyGraphicsState::maxPayloadText) {
        detail::sendKittyError(*this, pending.control, "EINVAL: bad payload");
        return;
    }
    pending.base64Payload.insert(pending.base64Payload.end(), payload.begin(), payload.end());
    detail::processKittyGraphics(*this, pending.control, pending.base64Payload);
}

namespace detail {

void processKittyGraphics(Terminal& terminal, const KittyGraphicsControl& control,
                          ByteView base64Payload) {
    switch (control.action) {
        case 'q':
            if (decodeKittyPayload(control, base64Payload))
                sendKittyOk(terminal, control, control.imageId, control.imageNumber,
                            control.placementId);
            else
                sendKittyError(terminal, control, "EINVAL: bad payload");
            return;
        case 't':
            handleKittyTransmit(terminal, control, base64Payload, false);
            return;
        case 'T':
            handleKittyTransmit(terminal, control, base64Payload, true);
            return;
        case 'p':
            handleKittyPut(terminal, control);
            return;
        case 'd':
        case 'D':
            handleKittyDelete(terminal, control);
            return;
        default:
            sendKittyError(terminal, control, "EINVAL: unsupported action");
    }
}

namespace {

void sendKittyReply(Terminal& terminal, std::string_view body) {
    std::string reply;
    if (terminal.cc.send8bit)
        reply += '\x9f';
    else
        reply += "\x1b_";
    reply += body;
    if (terminal.cc.send8bit)
        reply += '\x9c';
    else
        reply += "\x1b\\";
    terminal.sendResponse(asBytes(reply));
}

}  // namespace

void sendKittyOk(Terminal& terminal, const KittyGraphicsControl& control,
                 std::optional<std::uint32_t> imageId, std::optional<std::uint32_t> imageNumber,
                 std::optional<std::uint32_t> placementId) {
    if (control.suppressResponses != 0) return;
    std::string body = "G";
    bool first = true;
    auto item = [&](std::string_view key, std::optional<std::uint32_t> value) {
        if (!value) return;
        if (!first) body += ',';
        first = false;
        body += key;
        body += std::to_string(*value);
    };
    item("i=", imageId);
    item("I=", imageNumber);
    item("p=", placementId);
    body += ";OK";
    sendKittyReply(terminal, body);
}

void sendKittyError(Terminal& terminal, const KittyGraphicsControl& control,
                    std::string_view message) {
    if (control.suppressResponses != 0) return;
    std::string body = "G";
    if (control.imageId)
        body += "i=" + std::to_string(*control.imageId);
    else if (control.imageNumber)
        body += "I=" + std::to_string(*control.imageNumber);
    body += ';';
    body += message;
    sendKittyReply(terminal, body);
}

}  // namespace detail

}  // namespace corvane::termloom
