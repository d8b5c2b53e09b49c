// The key encoder a view uses to turn one key event into the bytes the program behind the
// terminal reads: CSI u sequences for what the program's keyboard enhancement flags ask for,
// and the classic xterm-style sequences for everything else. A value without state of its own;
// any thread may encode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/termloom/keyboard.hpp"

namespace corvane::termloom {

struct KittyKeyboardModifiers {
    std::int64_t rawValue = 0;

    static constexpr std::int64_t shift = 1;
    static constexpr std::int64_t alt = 2;
    static constexpr std::int64_t ctrl = 4;
    static constexpr std::int64_t super = 8;
    static constexpr std::int64_t hyper = 16;
    static constexpr std::int64_t meta = 32;
    static constexpr std::int64_t capsLock = 64;
    static constexpr std::int64_t numLock = 128;
    static constexpr std::int64_t lockMask = capsLock | numLock;

    bool has(std::int64_t bits) const { return (rawValue & bits) != 0; }
    bool operator==(const KittyKeyboardModifiers&) const = default;
};

enum class KittyKeyboardEventType : std::uint8_t { press = 1, repeatPress = 2, release = 3 };
std::optional<KittyKeyboardEventType> kittyKeyboardEventType(std::int64_t rawValue);

enum class KittyFunctionalKey : std::uint8_t {
    escape,
    enter,
    tab,
    backspace,
    insert,
    deleteKey,
    up,
    down,
    left,
    right,
    home,
    end,
    pageUp,
    pageDown,
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12,
    f13,
    f14,
    f15,
    f16,
    f17,
    f18,
    f19,
    f20,
    f21,
    f22,
    f23,
    f24,
    f25,
    f26,
    f27,
    f28,
    f29,
    f30,
    f31,
    f32,
    f33,
    f34,
    f35,
    menu,
    capsLock,
    scrollLock,
    numLock,
    printScreen,
    pause,
    keypad0,
    keypad1,
    keypad2,
    keypad3,
    keypad4,
    keypad5,
    keypad6,
    keypad7,
    keypad8,
    keypad9,
    keypadDecimal,
    keypadDivide,
    keypadMultiply,
    keypadSubtract,
    keypadAdd,
    keypadEnter,
    keypadEqual,
    keypadSeparator,
    keypadLeft,
    keypadRight,
    keypadUp,
    keypadDown,
    keypadPageUp,
    keypadPageDown,
    keypadHome,
    keypadEnd,
    keypadInsert,
    keypadDelete,
    keypadBegin,
    mediaPlay,
    mediaPause,
    mediaPlayPause,
    mediaReverse,
    mediaStop,
    mediaFastForward,
    mediaRewind,
    mediaTrackNext,
    mediaTrackPrevious,
    mediaRecord,
    volumeDown,
    volumeUp,
    volumeMute,
    leftShift,
    leftControl,
    leftAlt,
    leftSuper,
    leftHyper,
    leftMeta,
    rightShift,
    rightControl,
    rightAlt,
    rightSuper,
    rightHyper,
    rightMeta,
    isoLevel3Shift,
    isoLevel5Shift
};
inline constexpr int kittyFunctionalKeyCount = 111;

// A text key (its scalar in the current layout without shift), a functional key, or none.
struct KittyKey {
    enum class Kind : std::uint8_t { unicode, functional, none };
    Kind kind = Kind::none;
    char32_t scalar = 0;
    KittyFunctionalKey functional = KittyFunctionalKey::escape;

    static KittyKey unicode(char32_t scalar) { return {Kind::unicode, scalar, {}}; }
    static KittyKey function(KittyFunctionalKey key) { return {Kind::functional, 0, key}; }
    static KittyKey none() { return {}; }
    bool is(KittyFunctionalKey key) const { return kind == Kind::functional && functional == key; }
};

struct KittyKeyEvent {
    KittyKey key;
    KittyKeyboardModifiers modifiers;
    KittyKeyboardEventType eventType = KittyKeyboardEventType::press;
    std::optional<std::u32string> text;
    std::optional<char32_t> shiftedKey;
    std::optional<char32_t> baseLayoutKey;
    bool composing = false;
};

struct KittyKeyboardEncoder {
    KittyKeyboardFlags flags;
    bool applicationCursor = false;
    bool applicationKeypad = false;
    bool backspaceSendsControlH = false;

    // The bytes to send, or none when the event sends nothing.
    std::optional<Bytes> encode(const KittyKeyEvent& event) const;
};

}  // namespace corvane::termloom
