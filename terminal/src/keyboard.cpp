/*
 * Turns key usages and typed text, with the modifiers held, into the bytes a terminal program
 * reads. Keys take one route, where the usage number picks a sequence builder and the modifiers
 * become its numeric parameter. Text takes the other, one Unicode scalar at a time, and borrows
 * the Return key's sequence for line breaks. Nothing is kept between calls, so the bytes depend on
 * the arguments alone.
 */
#include "corvane/terminal/keyboard.hpp"

#include <unicode/utf8.h>

#include <string>

#include "unicode.hpp"

namespace corvane::terminal {
namespace {

constexpr std::uint8_t escape = 0x1B;

// Reads the four known modifiers out of the set once. Other usages in the set are ignored, so a
// set holding nothing else counts as no modifier held.
struct Held {
    bool shift, option, control, command;
    explicit Held(const std::set<std::uint32_t>& modifiers)
        : shift(modifiers.contains(TerminalKeyboard::shift)),
          option(modifiers.contains(TerminalKeyboard::option)),
          control(modifiers.contains(TerminalKeyboard::control)),
          command(modifiers.contains(TerminalKeyboard::command)) {}
    bool any() const { return shift || option || control || command; }
    // The modifier parameter: 1 plus 1 for Shift, 2 for Option, 4 for Control, 8 for Command.
    int parameter() const {
        // Shift with Control gives 1 + 1 + 4 = 6, which makes the up arrow CSI 1;6A.
        return 1 + (shift ? 1 : 0) + (option ? 2 : 0) + (control ? 4 : 0) + (command ? 8 : 0);
    }
};

void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

Bytes csi(std::string_view body) {
    Bytes out{escape, '['};
    append(out, body);
    return out;
}

// CSI final with m = 1, CSI 1 ; m final otherwise.
Bytes letterKey(char final, int m) {
    if (m == 1) return csi(std::string(1, final));
    return csi("1;" + std::to_string(m) + final);
}

// CSI n ~ with m = 1, CSI n ; m ~ otherwise.
Bytes tildeKey(int number, int m) {
    if (m == 1) return csi(std::to_string(number) + "~");
    return csi(std::to_string(number) + ";" + std::to_string(m) + "~");
}

// The plain byte with m = 1, CSI code ; m u otherwise.
Bytes plainOrCsiU(std::uint8_t plain, int code, int m) {
    if (m == 1) return {plain};
    return csi(std::to_string(code) + ";" + std::to_string(m) + "u");
}

// The number must be 1 to 12, because it indexes the two tables without a check; the usage ranges
// tested in key() keep to that. Number 5 takes the first tilde entry, 15, and number 12 the last,
// 24.
Bytes functionKey(int number, int m) {
    static constexpr char ss3Finals[] = {'P', 'Q', 'R', 'S'};
    static constexpr int tildeNumbers[] = {15, 17, 18, 19, 20, 21, 23, 24};
    if (number <= 4) {
        if (m == 1) return {escape, 'O', static_cast<std::uint8_t>(ss3Finals[number - 1])};
        return letterKey(ss3Finals[number - 1], m);
    }
    return tildeKey(tildeNumbers[number - 5], m);
}

// The macro checks neither the scalar nor the buffer, so the caller must have replaced a negative
// scalar first. The buffer holds the longest encoding of one scalar.
void appendScalar(Bytes& out, UChar32 scalar) {
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, scalar);
    out.insert(out.end(), buffer, buffer + length);
}

}  // namespace

Bytes TerminalKeyboard::key(std::uint32_t usage, const std::set<std::uint32_t>& modifiers) {
    Held held(modifiers);
    int m = held.parameter();
    switch (usage) {
        case 82:
            return letterKey('A', m);
        case 81:
            return letterKey('B', m);
        case 79:
            return letterKey('C', m);
        case 80:
            return letterKey('D', m);
        case 74:
            return letterKey('H', m);
        case 77:
            return letterKey('F', m);
        case 73:
            return tildeKey(2, m);
        case 76:
            return tildeKey(3, m);
        case 75:
            return tildeKey(5, m);
        case 78:
            return tildeKey(6, m);
        case 40:
        case 88:
            return plainOrCsiU(0x0D, 13, m);
        case 41:
            return plainOrCsiU(escape, 27, m);
        case 42:
            // The whole set is compared, so this holds for Option and nothing else. Option with
            // Shift goes on to the next line and gives CSI 127;4u.
            if (modifiers == std::set<std::uint32_t>{option}) return {escape, 0x7F};
            return plainOrCsiU(0x7F, 127, m);
        case 43:
            if (m == 1) return {0x09};
            // Shift alone has m = 2 and gives the bare CSI Z; Shift with Control has m = 6 and
            // gives CSI 1;6Z.
            if (held.shift) return m == 2 ? csi("Z") : letterKey('Z', m);
            return csi("9;" + std::to_string(m) + "u");
        default:
            break;
    }
    if (usage >= 58 && usage <= 69) return functionKey(static_cast<int>(usage) - 57, m);
    // F13 to F24 are F1 to F12 with Shift added.
    if (usage >= 104 && usage <= 115) {
        // Shift is added to the set and not to the number, so holding it already changes nothing.
        // Usage 104 becomes function key 104 - 46 - 57 = 1 with parameter 2, CSI 1;2P.
        std::set<std::uint32_t> shifted = modifiers;
        shifted.insert(shift);
        return functionKey(static_cast<int>(usage) - 46 - 57, Held(shifted).parameter());
    }
    // A usage with no sequence gives no bytes.
    return {};
}

Bytes TerminalKeyboard::text(std::string_view text, const std::set<std::uint32_t>& modifiers) {
    Held held(modifiers);
    Bytes out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t index = 0;
    while (index < length) {
        UChar32 scalar = 0;
        U8_NEXT(bytes, index, length, scalar);
        // U8_NEXT gives a negative scalar for ill-formed input but still moves the index on, so
        // the loop ends and the bad bytes become U+FFFD.
        if (scalar < 0) scalar = 0xFFFD;
        if (scalar == '\r' || scalar == '\n') {
            // A CR LF pair is one line break.
            if (scalar == '\r' && index < length && bytes[index] == '\n') ++index;
            // A line break within text is sent as Shift+Return, CSI 13;2u, which differs from the
            // plain Return byte 0x0D. The modifiers held are not applied to it.
            Bytes shiftReturn = key(40, {shift});
            out.insert(out.end(), shiftReturn.begin(), shiftReturn.end());
            continue;
        }
        if (!held.any()) {
            appendScalar(out, scalar);
            continue;
        }
        Bytes typed;
        appendScalar(typed, scalar);
        std::string character(typed.begin(), typed.end());
        if (held.shift) character = unicode::upperCased(character);
        // One byte means ASCII here. Control with c gives 0x63 & 0x1F = 0x03, and Option puts an
        // escape before it. This comes before the Command branch, so Control+Command+C gives 0x03
        // too. A digit lies below 0x40 and falls through.
        if (held.control && character.size() == 1) {
            auto first = static_cast<std::uint8_t>(character[0]);
            if (first >= 'A' && first <= 'Z') first = static_cast<std::uint8_t>(first + 0x20);
            if (first >= 0x40 && first <= 0x7F) {
                if (held.option) out.push_back(escape);
                out.push_back(first & 0x1F);
                continue;
            }
        }
        // The code sent is the scalar as it came in, not the upper-cased character: an a with
        // Command and Shift gives CSI 97;10u.
        if (held.command) {
            int parameter =
                9 + (held.shift ? 1 : 0) + (held.option ? 2 : 0) + (held.control ? 4 : 0);
            Bytes sequence = csi(std::to_string(scalar) + ";" + std::to_string(parameter) + "u");
            out.insert(out.end(), sequence.begin(), sequence.end());
            continue;
        }
        if (held.option) out.push_back(escape);
        append(out, character);
    }
    return out;
}

}  // namespace corvane::terminal
