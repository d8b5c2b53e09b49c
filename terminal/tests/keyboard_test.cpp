/*
 * Checks which bytes a key press or typed text sends to a terminal program, with one table of
 * cases for each of the two entry points. A case gives a usage number or a text together with the
 * set of held modifiers, and `escaped` turns the resulting bytes into readable text for the
 * comparison. Both tables draw on the same constant modifier sets.
 */
#include "corvane/terminal/keyboard.hpp"

#include <gtest/gtest.h>

namespace corvane::terminal {
namespace {

using K = TerminalKeyboard;
const std::set<std::uint32_t> none;
const std::set<std::uint32_t> shift{K::shift};
const std::set<std::uint32_t> option{K::option};
const std::set<std::uint32_t> control{K::control};
const std::set<std::uint32_t> command{K::command};
const std::set<std::uint32_t> shiftControl{K::shift, K::control};
const std::set<std::uint32_t> optionShift{K::option, K::shift};
const std::set<std::uint32_t> controlOption{K::control, K::option};
const std::set<std::uint32_t> commandShift{K::command, K::shift};
const std::set<std::uint32_t> all{K::shift, K::option, K::control, K::command};
// For usage 42, option alone gives ESC and byte 0x7F, but this set gives `ESC [127;3u`: the extra
// usage rules out the short form yet adds nothing to the parameter, which stays 1 + 2 = 3.
const std::set<std::uint32_t> optionAndOther{K::option, 230};  // right alt does not count

// The space after each ESC or hex pair is part of the result, so expected strings need it even at
// their end.
std::string escaped(const Bytes& bytes) {
    std::string out;
    for (std::uint8_t byte : bytes) {
        if (byte == 0x1B) {
            out += "ESC ";
        } else if (byte < 0x20 || byte >= 0x7F) {
            out += "\\x" + hexEncode(ByteView(&byte, 1)) + " ";
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

TEST(TerminalKeyboardTest, SpecialKeys) {
    struct Case {
        std::uint32_t usage;
        std::set<std::uint32_t> modifiers;
        const char* expected;
    };
    // The modifier parameter is 1 plus shift 1, option 2, control 4 and command 8: shift with
    // control gives 6, all four give 16. Usages 104, 108 and 115 carry a shift of their own, so
    // 108 with control gives 6 and 104 with shift stays at 2.
    const Case cases[] = {
        {82, none, "ESC [A"},
        {82, shiftControl, "ESC [1;6A"},
        {81, none, "ESC [B"},
        {79, option, "ESC [1;3C"},
        {80, command, "ESC [1;9D"},
        {74, none, "ESC [H"},
        {77, all, "ESC [1;16F"},
        {73, none, "ESC [2~"},
        {76, shift, "ESC [3;2~"},
        {75, none, "ESC [5~"},
        {78, control, "ESC [6;5~"},
        {58, none, "ESC OP"},
        {61, none, "ESC OS"},
        {58, shift, "ESC [1;2P"},
        {60, control, "ESC [1;5R"},
        {62, none, "ESC [15~"},
        {63, none, "ESC [17~"},
        {67, none, "ESC [21~"},
        {68, none, "ESC [23~"},
        {69, option, "ESC [24;3~"},
        {104, none, "ESC [1;2P"},
        {104, shift, "ESC [1;2P"},
        {108, control, "ESC [15;6~"},
        {115, none, "ESC [24;2~"},
        {40, none, "\\x0d "},
        {88, none, "\\x0d "},
        {40, shift, "ESC [13;2u"},
        {41, none, "ESC "},
        {41, control, "ESC [27;5u"},
        {42, none, "\\x7f "},
        {42, option, "ESC \\x7f "},
        {42, optionShift, "ESC [127;4u"},
        {42, optionAndOther, "ESC [127;3u"},
        {42, std::set<std::uint32_t>{230}, "\\x7f "},
        {43, none, "\\x09 "},
        {43, shift, "ESC [Z"},
        {43, control, "ESC [9;5u"},
        {43, shiftControl, "ESC [1;6Z"},
        {4, none, ""},
        {4, control, ""},
        {57, none, ""},
        {116, none, ""},
    };
    for (const auto& [usage, modifiers, expected] : cases) {
        EXPECT_EQ(escaped(K::key(usage, modifiers)), expected) << "usage " << usage;
    }
}

TEST(TerminalKeyboardTest, TypedText) {
    struct Case {
        std::string text;
        std::set<std::uint32_t> modifiers;
        const char* expected;
    };
    // A line break, with CR LF taken as one, becomes `ESC [13;2u` even under control. Control
    // turns c into 0x03 and @ into 0x00 but leaves ? unchanged. With all four modifiers, a becomes
    // ESC and 0x01, while ? takes the numbered form with 16.
    const Case cases[] = {
        {"ls\r\n", none, "lsESC [13;2u"},
        {"a\rb\nc", control, "\\x01 ESC [13;2u\\x02 ESC [13;2u\\x03 "},
        {"c", control, "\\x03 "},
        {"c", controlOption, "ESC \\x03 "},
        {"C", control, "\\x03 "},
        {"@", control, "\\x00 "},
        {"?", control, "?"},
        {"\xC3\xA9", control, "\\xc3 \\xa9 "},
        {"a", shift, "A"},
        {"a", option, "ESC a"},
        {"a", command, "ESC [97;9u"},
        {"a", commandShift, "ESC [97;10u"},
        {"a", all, "ESC \\x01 "},
        {"?", all, "ESC [63;16u"},
        {"\xC3\x9F", shift, "SS"},
        {"\xC3\xA9", none, "\\xc3 \\xa9 "},
        {"", all, ""},
    };
    for (const auto& [text, modifiers, expected] : cases) {
        EXPECT_EQ(escaped(K::text(text, modifiers)), expected) << text;
    }
}

}  // namespace
}  // namespace corvane::terminal
