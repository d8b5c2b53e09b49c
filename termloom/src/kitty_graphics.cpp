// The command channel of the Kitty graphics protocol: control keys, chunked transfers,
// dispatch by action and the two reply forms.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/terminal.hpp"
#include "kitty_internal.hpp"

namespace corvane::termloom {

namespace {

// parseKittyGraphicsControl uses key bytes as an index into 128 slots, so anything from 0x80 up
// must be turned away first.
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
    // Checking each digit here also rejects "+-5", which from_chars would read as -5 once the plus
    // is skipped.
    for (std::size_t i = start; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') return 0;
    std::int64_t result = 0;
    // from_chars takes "-" but not "+".
    const char* first = value.data() + (value[0] == '+' ? 1 : 0);
    auto [end, error] = std::from_chars(first, value.data() + value.size(), result);
    // A number too large for 64 bits reports an error and counts as 0, like malformed text.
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
        // Testing after each digit keeps the 64-bit sum from overflowing, however many digits
        // follow.
        if (result > 0xFFFF'FFFFu) return std::nullopt;
    }
    // Zero counts as no id, the same as a missing key.
    if (result == 0) return std::nullopt;
    return static_cast<std::uint32_t>(result);
}

std::optional<char> characterValue(std::string_view value) {
    if (value.empty()) return std::nullopt;
    return value[0];
}

// Value of each base64 character, with -1 for bytes outside the alphabet and -2 for the padding
// sign. KittyBase64Decoder relies on both markers being negative.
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

// Splits a command such as "a=T,f=24,s=10;AAAA" at its first semicolon into control keys and
// payload. The payload is a view into body, so it is valid no longer than the caller's bytes.
std::pair<KittyGraphicsControl, ByteView> parseKittyGraphicsControl(ByteView body) {
    std::size_t semicolon = 0;
    while (semicolon < body.size() && body[semicolon] != ';')
        ++semicolon;
    ByteView keys = body.first(semicolon);
    ByteView payload = semicolon < body.size() ? body.subspan(semicolon + 1) : ByteView{};

    // One slot per single-letter key; a later duplicate wins. Longer keys are never read.
    std::array<std::optional<std::string_view>, 128> values;
    std::size_t start = 0;
    // start may equal the size when the last piece is empty. The step past the comma then moves it
    // beyond the size and ends the loop.
    while (start <= keys.size()) {
        std::size_t end = start;
        while (end < keys.size() && keys[end] != ',')
            ++end;
        ByteView piece = keys.subspan(start, end - start);
        std::size_t equals = 0;
        while (equals < piece.size() && piece[equals] != '=')
            ++equals;
        // A piece without an equals sign, or with a byte outside ASCII, is dropped and the
        // remaining pieces still count.
        if (equals < piece.size() && isAscii(piece)) {
            std::string_view key = asText(piece.first(equals));
            if (key.size() == 1)
                values[static_cast<std::uint8_t>(key[0])] = asText(piece.subspan(equals + 1));
        }
        start = end + 1;
    }
    // A missing key reads as empty text, which the helpers turn into 0, no id or no character.
    auto text = [&](char key) { return values[static_cast<std::uint8_t>(key)].value_or(""); };
    auto integer = [&](char key) { return integerValue(text(key)); };
    auto id = [&](char key) { return idValue(text(key)); };

    KittyGraphicsControl c;
    c.action = characterValue(text('a')).value_or('t');
    c.suppressResponses = integer('q');
    // The default of 32 applies only when the key is missing; a malformed value gives 0.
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
    // Chunking counts for direct transmission only; with another medium the key is ignored and the
    // command stands alone.
    c.more = c.transmission == 'd' ? integer('m') : 0;
    c.compression = characterValue(text('o'));
    c.columns = integer('c');
    c.rows = integer('r');
    c.cursorPolicy = integer('C');
    c.deleteMode = characterValue(text('d'));
    return {c, payload};
}

// Decodes one piece of base64 text and appends the bytes to out. quad_, filled_ and padding_ carry
// an unfinished group over to the next call, so a transfer may be split at any character. Returns
// false for misplaced padding or when out would exceed maxBytes.
bool KittyBase64Decoder::feed(ByteView text, Bytes& out, std::size_t maxBytes) {
    // Room for every group the text can finish; trimmed at the end.
    const std::size_t start = out.size();
    // Characters held from the last call count too: 6 new ones with 2 held finish two groups, or 6
    // bytes. The second bound keeps a long text from growing out far past maxBytes, and its inner
    // min keeps the unsigned subtraction from wrapping.
    const std::size_t room = std::min((text.size() + static_cast<std::size_t>(filled_)) / 4 * 3,
                                      maxBytes + 3 - std::min(start, maxBytes + 3));
    out.resize(start + room);
    std::uint8_t* write = out.data() + start;
    std::uint8_t* const limit = write + room;
    // Every return below goes through here, so out is cut back to the bytes really written, on
    // failure as well.
    const auto finish = [&](bool decoded) {
        out.resize(static_cast<std::size_t>(write - out.data()));
        return decoded && out.size() <= maxBytes;
    };
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Whole groups of four alphabet characters, the common case, in one step.
        if (filled_ == 0 && padding_ == 0 && i + 4 <= n && write + 3 <= limit) {
            const std::int8_t a = base64Table[text[i]];
            const std::int8_t b = base64Table[text[i + 1]];
            const std::int8_t c = base64Table[text[i + 2]];
            const std::int8_t d = base64Table[text[i + 3]];
            // The sign bit survives the OR, so one test finds a marker among the four. "TWFu" has
            // the values 19, 22, 5 and 46, which join to 0x4D616E, the text "Man". A group with a
            // marker falls through to the step for single characters.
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
        // Bytes outside the alphabet, such as line breaks, are skipped without disturbing the
        // group.
        if (value == -1) continue;
        if (value == -2) {
            // Padding completes the last group only.
            if (filled_ < 2) return finish(false);
            ++padding_;
            if (++filled_ == 4) {
                // One padding sign leaves 18 bits, of which two bytes are used: "TWE=" gives "Ma".
                // Two signs leave 12 bits and one byte: "TQ==" gives "M".
                const int bytes = padding_ == 1 ? 2 : 1;
                if (write + bytes > limit) return finish(false);
                if (padding_ == 1) {
                    *write++ = static_cast<std::uint8_t>(quad_ >> 10);
                    *write++ = static_cast<std::uint8_t>(quad_ >> 2);
                } else {
                    *write++ = static_cast<std::uint8_t>(quad_ >> 4);
                }
                // Starting afresh lets another group follow, so chunks that were each padded on
                // their own decode as one stream.
                quad_ = 0;
                filled_ = 0;
                padding_ = 0;
            }
            continue;
        }
        if (padding_ > 0) return finish(false);  // data after padding within its group
        quad_ = (quad_ << 6) | static_cast<std::uint32_t>(value);
        if (++filled_ == 4) {
            if (write + 3 > limit) return finish(false);
            *write++ = static_cast<std::uint8_t>(quad_ >> 16);
            *write++ = static_cast<std::uint8_t>(quad_ >> 8);
            *write++ = static_cast<std::uint8_t>(quad_);
            quad_ = 0;
            filled_ = 0;
        }
    }
    return finish(true);
}

std::optional<Bytes> decodeKittyBase64(ByteView text, std::size_t maxBytes) {
    KittyBase64Decoder decoder;
    Bytes out;
    // feed accepts text that stops in the middle of a group, so the end has to be checked
    // separately with complete().
    if (!decoder.feed(text, out, maxBytes) || !decoder.complete()) return std::nullopt;
    return out;
}

// Takes one command, which may be a chunk of a longer transfer. The first chunk with m=1 opens
// state.pending and its control keys hold for the whole transfer; later chunks add payload, and
// the first one without m=1 ends it. A command that is not chunked is dispatched at once.
void Terminal::handleKittyGraphics(ByteView data) {
    auto [control, payload] = parseKittyGraphicsControl(data);
    auto& state = kittyGraphicsState;
    // A delete abandons an unfinished transfer; otherwise it would be taken for that transfer's
    // next chunk.
    if (control.action == 'd' || control.action == 'D') state.pending.reset();
    if (control.more != 1 && !state.pending) {
        detail::processKittyGraphics(*this, control, payload);
        return;
    }
    if (!state.pending) {
        state.pending.emplace();
        state.pending->control = control;
    }
    KittyGraphicsPending& pending = *state.pending;
    if (!pending.overflowed) {
        pending.textBytes += payload.size();
        if (pending.textBytes > KittyGraphicsState::maxPayloadText) pending.overflowed = true;
    }
    // Decoding chunk by chunk means the full text is never held. Once a transfer has failed it
    // stays failed, and its remaining chunks are taken in without being decoded.
    if (!pending.overflowed && !pending.undecodable &&
        !pending.decoder.feed(payload, pending.data,
                              static_cast<std::size_t>(KittyGraphicsState::maxDataBytes)))
        pending.undecodable = true;
    // Swapping with an empty buffer gives the memory back, where clear() would keep the capacity.
    // pending itself stays, so that later chunks are still recognised as part of the transfer.
    if (pending.overflowed || pending.undecodable) Bytes().swap(pending.data);
    if (control.more == 1) return;
    // Moved out first, so that no transfer is pending any more while the command is carried out.
    KittyGraphicsPending done = std::move(pending);
    state.pending.reset();
    if (done.overflowed) {
        detail::sendKittyError(*this, done.control, "EINVAL: bad payload");
        return;
    }
    std::optional<Bytes> decoded;
    // Bad base64, an unfinished last group and a transfer without any text all pass on no data,
    // and the action decides how to answer.
    if (!done.undecodable && done.decoder.complete() && done.textBytes > 0)
        decoded = std::move(done.data);
    detail::processDecodedKittyGraphics(*this, done.control, std::move(decoded));
}

namespace detail {

// Counterpart of processKittyGraphics for a chunked transfer, whose payload is already decoded.
// Actions that use no payload are handed on to that function with an empty one.
void processDecodedKittyGraphics(Terminal& terminal, const KittyGraphicsControl& control,
                                 std::optional<Bytes> decoded) {
    switch (control.action) {
        case 'q':
            // A query only tries the decoding and reports the outcome; the result is dropped.
            if (decoded && decodeKittyPayloadBytes(control, std::move(*decoded)))
                sendKittyOk(terminal, control, control.imageId, control.imageNumber,
                            control.placementId);
            else
                sendKittyError(terminal, control, "EINVAL: bad payload");
            return;
        case 't':
        case 'T':
            handleDecodedKittyTransmit(terminal, control, std::move(decoded),
                                       control.action == 'T');
            return;
        default:
            processKittyGraphics(terminal, control, {});
    }
}

// Dispatches a command that came in one piece, with its payload still in base64.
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

// Lists just the ids that are present, separated by commas. Image 7 with placement 2 gives the
// body "Gi=7,p=2;OK".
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
    // Names one id, preferring the image id over the number, for example "Gi=7;EINVAL: bad
    // payload". With neither, the body starts with "G;".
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
