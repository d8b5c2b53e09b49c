/*
 * Checks the bytes that KittyKeyboardEncoder makes from key events, under the Kitty flags and the
 * older terminal modes. Two makers build the events, a table pairs them with settings and expected
 * bytes, and a second test samples the codes of functional keys. In the CSI forms the modifier
 * field is one plus the modifier bits, so ctrl, with value 4, appears as 5; an event type may
 * follow after a colon, 2 for repeat and 3 for release.
 */
#include <gtest/gtest.h>

#include "corvane/termloom/kitty_keyboard.hpp"

namespace corvane::termloom {
namespace {

using F = KittyKeyboardFlags;
using M = KittyKeyboardModifiers;
using K = KittyFunctionalKey;
using T = KittyKeyboardEventType;

// The text is a separate argument because it changes the result: under disambiguate, Enter
// carrying a carriage return sends that byte, but Enter carrying committed text sends the text as
// UTF-8.
KittyKeyEvent functional(K key, std::int64_t mods = 0, T type = T::press,
                         std::optional<std::u32string> text = std::nullopt) {
    return {
        KittyKey::function(key), {mods}, type, std::move(text), std::nullopt, std::nullopt, false};
}
// Without text, the character and modifiers decide: alt-a gives ESC and a, while alt-a carrying
// the text a gives a alone.
KittyKeyEvent textKey(char32_t c, std::int64_t mods = 0,
                      std::optional<std::u32string> text = std::nullopt) {
    return {KittyKey::unicode(c), {mods},       T::press, std::move(text),
            std::nullopt,         std::nullopt, false};
}

TEST(KittyKeyboardTest, EventsEncodeByTheFlagsInForce) {
    struct Case {
        const char* name;
        std::int64_t flags;
        KittyKeyEvent event;
        // No value means that the event sends nothing, which the comparison keeps apart from an
        // empty string.
        std::optional<std::string> expected;
        bool applicationCursor = false;
        bool applicationKeypad = false;
        bool controlH = false;
    };
    KittyKeyEvent shiftA = textKey('a', M::shift, U"A");
    shiftA.shiftedKey = 'A';
    // U+0444 is 1092 in decimal. There is no shifted key, so its place stays empty and the code
    // reads 1092::97.
    KittyKeyEvent baseOnly = textKey(0x0444, 0);
    baseOnly.baseLayoutKey = 'a';
    // While composing, a text key sends nothing, but a modifier key such as left shift is still
    // reported.
    KittyKeyEvent composingA = textKey('a', 0, U"a");
    composingA.composing = true;
    KittyKeyEvent composingShift = functional(K::leftShift);
    composingShift.composing = true;
    // With no flags, F13 and F25 go out as shift-F1 and ctrl-F1, and ctrl-shift-a needs the CSI u
    // form, with 1 + 4 + 1 = 6, as the byte for ctrl-a cannot show the shift. Under disambiguate,
    // plain Enter stays a carriage return, F1 changes from SS3 to CSI, and the application modes
    // no longer alter Up or keypad 5. A release needs reportEvents, and for Enter also
    // reportAllKeys. Text goes in a third field, but is left out when alt is held.
    const std::vector<Case> cases = {
        {"up", 0, functional(K::up), "\x1b[A"},
        {"up, application cursor", 0, functional(K::up), "\x1bOA", true},
        {"ctrl-up", 0, functional(K::up, M::ctrl), "\x1b[1;5A"},
        {"shift-F5", 0, functional(K::f5, M::shift), "\x1b[15;2~"},
        {"F13", 0, functional(K::f13), "\x1b[1;2P"},
        {"F25", 0, functional(K::f25), "\x1b[1;5P"},
        {"F1", 0, functional(K::f1), "\x1bOP"},
        {"backspace", 0, functional(K::backspace), "\x7f"},
        {"ctrl-backspace", 0, functional(K::backspace, M::ctrl), "\x08"},
        {"backspace as ^H", 0, functional(K::backspace), "\x08", false, false, true},
        {"shift-tab", 0, functional(K::tab, M::shift), "\x1b[Z"},
        {"alt-a", 0, textKey('a', M::alt),
         "\x1b"
         "a"},
        {"alt-a with text", 0, textKey('a', M::alt, U"a"), "a"},
        {"ctrl-a", 0, textKey('a', M::ctrl), "\x01"},
        {"ctrl-shift-a", 0, textKey('a', M::ctrl | M::shift), "\x1b[97;6u"},
        {"super-F1", 0, functional(K::f1, M::super), std::nullopt},
        {"escape, disambiguate", F::disambiguate, functional(K::escape, 0, T::press, U"\x1b"),
         "\x1b[27u"},
        {"enter, disambiguate", F::disambiguate, functional(K::enter, 0, T::press, U"\r"), "\r"},
        {"shift-enter, disambiguate", F::disambiguate,
         functional(K::enter, M::shift, T::press, U"\r"), "\x1b[13;2u"},
        {"up, disambiguate", F::disambiguate, functional(K::up), "\x1b[A", true},
        {"F1, disambiguate", F::disambiguate, functional(K::f1), "\x1b[P"},
        {"ctrl-a, disambiguate", F::disambiguate, textKey('a', M::ctrl, U"\x01"), "\x1b[97;5u"},
        {"release without events", 0, functional(K::up, 0, T::release), std::nullopt},
        {"release up", F::reportEvents, functional(K::up, 0, T::release), "\x1b[1;1:3A"},
        {"repeat F5", F::reportEvents, functional(K::f5, 0, T::repeatPress), "\x1b[15;1:2~"},
        {"release enter", F::reportEvents, functional(K::enter, 0, T::release), std::nullopt},
        {"caps lock up", F::disambiguate, functional(K::up, M::capsLock), "\x1b[1;65A"},
        {"all keys with text", F::reportAllKeys | F::reportText, textKey('a', 0, U"a"),
         "\x1b[97;;97u"},
        {"alt, all keys with text", F::reportAllKeys | F::reportText, textKey('a', M::alt, U"a"),
         "\x1b[97;3u"},
        {"release, all keys", F::reportAllKeys | F::reportEvents,
         functional(K::enter, 0, T::release), "\x1b[13;1:3u"},
        {"shifted alternate", F::reportAllKeys | F::reportAlternates, shiftA, "\x1b[97:65;2u"},
        {"base-layout alternate", F::reportAllKeys | F::reportAlternates, baseOnly,
         "\x1b[1092::97u"},
        {"left shift", F::reportAllKeys, functional(K::leftShift), "\x1b[57441u"},
        {"left shift without all keys", F::disambiguate, functional(K::leftShift), std::nullopt},
        {"composing", F::reportAllKeys, composingA, std::nullopt},
        {"composing modifier", F::reportAllKeys, composingShift, "\x1b[57441u"},
        {"committed text on enter", F::disambiguate,
         functional(K::enter, 0, T::press, U"\u65e5\u672c"), "\xe6\x97\xa5\xe6\x9c\xac"},
        {"committed text on backspace", 0, functional(K::backspace, 0, T::press, U"x"),
         std::nullopt},
        {"keypad 5, application keypad", 0, functional(K::keypad5, 0, T::press, U"5"), "\x1bOu",
         false, true},
        {"keypad 5", 0, functional(K::keypad5, 0, T::press, U"5"), "5"},
        {"keypad 5 with a flag", F::disambiguate, functional(K::keypad5, 0, T::press, U"5"),
         "\x1b[57404u", false, true},
        {"keypad up without text", 0, functional(K::keypadUp), "\x1b[A", true},
        {"keypad page up, shift", 0, functional(K::keypadPageUp, M::shift), "\x1b[5;2~"},
        {"no key, disambiguate",
         F::disambiguate,
         {KittyKey::none(), {0}, T::press, std::nullopt, std::nullopt, std::nullopt, false},
         "\x1b[0u"},
    };
    for (const auto& c : cases) {
        // A new encoder for each case keeps modes from carrying over to the next.
        KittyKeyboardEncoder encoder{
            {c.flags}, c.applicationCursor, c.applicationKeypad, c.controlH};
        auto encoded = encoder.encode(c.event);
        std::optional<std::string> text;
        if (encoded) text = std::string(encoded->begin(), encoded->end());
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST(KittyKeyboardTest, EveryFunctionalKeyHasItsCode) {
    // Under all keys, a code-kind key sends CSI code u: F13 to F35, then the keys from menu on.
    KittyKeyboardEncoder encoder{{F::reportAllKeys}, false, false, false};
    // A key that sends nothing becomes an empty string, so it shows up as a plain mismatch below.
    auto code = [&](K key) {
        auto bytes = encoder.encode(functional(key));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    };
    // F13 has code 57376, so F35, 22 keys on, has 57398.
    EXPECT_EQ(code(K::f35), "\x1b[57398u");
    EXPECT_EQ(code(K::menu), "\x1b[57363u");
    EXPECT_EQ(code(K::pause), "\x1b[57362u");
    EXPECT_EQ(code(K::keypadBegin), "\x1b[57427u");
    EXPECT_EQ(code(K::volumeMute), "\x1b[57440u");
    EXPECT_EQ(code(K::isoLevel5Shift), "\x1b[57454u");
    // Holds while the enumerators run from 0 without gaps and isoLevel5Shift is last; a key added
    // after it must take its place here.
    EXPECT_EQ(static_cast<int>(K::isoLevel5Shift) + 1, kittyFunctionalKeyCount);
    EXPECT_EQ(kittyKeyboardEventType(2), T::repeatPress);
    // Press, repeat and release are numbered 1 to 3, so 4 has no event type.
    EXPECT_EQ(kittyKeyboardEventType(4), std::nullopt);
}

}  // namespace
}  // namespace corvane::termloom
