// The Kitty keyboard encoder and the classic key sequences it falls back to.
#include "corvane/termloom/kitty_keyboard.hpp"

#include <array>

#include "corvane/platform/utf8.hpp"

namespace corvane::termloom {

namespace {

using Key = KittyFunctionalKey;
using Mods = KittyKeyboardModifiers;
using Flags = KittyKeyboardFlags;

// The shape of the sequence a key gets: a final letter after CSI, a number closed by "~", or a key
// code closed by "u".
enum class Kind : std::uint8_t { letter, tilde, code };
struct Encoding {
    Kind kind;
    int value;  // a letter, a number before "~", or a key code
};

// Looks up single keys in the switch first and then treats the rest as runs of consecutive
// enumerators, so the order of KittyFunctionalKey is part of the encoding. A key that matches no
// case or range is numbered by its distance from keypad0.
Encoding functionalEncoding(Key key) {
    const int k = static_cast<int>(key);
    switch (key) {
        case Key::escape:
            return {Kind::code, 27};
        case Key::enter:
            return {Kind::code, 13};
        case Key::tab:
            return {Kind::code, 9};
        case Key::backspace:
            return {Kind::code, 127};
        case Key::insert:
            return {Kind::tilde, 2};
        case Key::deleteKey:
            return {Kind::tilde, 3};
        case Key::up:
            return {Kind::letter, 'A'};
        case Key::down:
            return {Kind::letter, 'B'};
        case Key::left:
            return {Kind::letter, 'D'};
        case Key::right:
            return {Kind::letter, 'C'};
        case Key::home:
            return {Kind::letter, 'H'};
        case Key::end:
            return {Kind::letter, 'F'};
        case Key::pageUp:
            return {Kind::tilde, 5};
        case Key::pageDown:
            return {Kind::tilde, 6};
        case Key::f1:
            return {Kind::letter, 'P'};
        case Key::f2:
            return {Kind::letter, 'Q'};
        // F3 takes a number while its neighbours take letters, because a CSI sequence ending in R
        // would read like a cursor position report.
        case Key::f3:
            return {Kind::tilde, 13};
        case Key::f4:
            return {Kind::letter, 'S'};
        case Key::menu:
            return {Kind::code, 57363};
        default:
            break;
    }
    if (key >= Key::f5 && key <= Key::f12) {
        // The numbers skip 16 and 22, so they cannot be computed from the key. F7 is at index 2
        // and gets 18.
        constexpr std::array<int, 8> numbers = {15, 17, 18, 19, 20, 21, 23, 24};
        return {Kind::tilde, numbers[static_cast<std::size_t>(k - static_cast<int>(Key::f5))]};
    }
    // F13 gets 57376 and F35, 22 places later, gets 57398, just below the keypad codes.
    if (key >= Key::f13 && key <= Key::f35)
        return {Kind::code, 57376 + k - static_cast<int>(Key::f13)};
    if (key >= Key::capsLock && key <= Key::pause)
        return {Kind::code, 57358 + k - static_cast<int>(Key::capsLock)};
    // The keypad, media and modifier keys run on consecutively from keypad 0.
    return {Kind::code, 57399 + k - static_cast<int>(Key::keypad0)};
}

// Relies on the modifier keys closing the enum: a functional key declared at or after leftShift
// counts as one and is then silent unless reportAllKeys is set.
bool isModifierKey(const KittyKey& key) {
    return key.kind == KittyKey::Kind::functional && key.functional >= Key::leftShift;
}
bool isKeypadKey(Key key) {
    return key >= Key::keypad0 && key <= Key::keypadBegin;
}

// The enum values are themselves the numbers sent to the application, so renumbering them changes
// the protocol output.
int eventTypeNumber(KittyKeyboardEventType type) {
    return static_cast<int>(type);
}

// Covers the C0 range, DEL and the C1 range, that is 0 to 31 and 127 to 159.
bool isControlScalar(char32_t c) {
    return c < 32 || (c >= 127 && c <= 159);
}
bool containsControlScalars(const std::u32string& text) {
    for (char32_t c : text)
        if (isControlScalar(c)) return true;
    return false;
}

std::string csi() {
    return "\x1b[";
}
std::string ss3() {
    return "\x1bO";
}

Bytes bytesOf(const std::string& text) {
    return toBytes(text);
}

std::string utf8Of(const std::u32string& text) {
    std::string out;
    for (char32_t c : text)
        utf8::append(out, c);
    return out;
}

// The modifier mask is sent plus one, so no modifiers is 1. A mask of 4 gives ";5", and an empty
// mask with event number 3 gives ";1:3", since the event type can only follow a modifier value.
std::string modifierPart(std::int64_t mods, std::optional<KittyKeyboardEventType> type) {
    std::string out = ";" + std::to_string(mods + 1);
    if (type) out += ":" + std::to_string(eventTypeNumber(*type));
    return out;
}

// The number may be dropped only when nothing follows it, because the modifiers must stay the
// second parameter. With number 1 and final A, an empty mask gives ESC [ A and a mask of 4 gives
// ESC [ 1 ; 5 A.
std::string buildCsiWithModifier(int number, std::int64_t mods,
                                 std::optional<KittyKeyboardEventType> type, char final,
                                 bool omitDefaultNumber) {
    if (mods == 0 && !type && omitDefaultNumber && number == 1) return csi() + final;
    std::string out = csi() + std::to_string(number);
    if (mods != 0 || type) out += modifierPart(mods, type);
    return out + final;
}

// Unlike the letter form, the number identifies the key here and is written even without
// modifiers: 3 gives ESC [ 3 ~, or ESC [ 3 ; 2 ~ with a mask of 1.
std::string tildeSequence(int number, std::int64_t mods,
                          std::optional<KittyKeyboardEventType> type) {
    std::string out = csi() + std::to_string(number);
    if (mods != 0 || type) out += modifierPart(mods, type);
    return out + "~";
}

// Choices for one CSI u sequence. A set code overrides the one derived from the event's key. The
// encoder fills this struct by position, so reordering the fields would silently swap the flags.
struct CsiU {
    std::optional<std::int64_t> code;
    bool includeText = false;
    bool reportAlternates = false;
    bool reportEventType = false;
    bool reportLocks = false;
};

// Builds up to three fields separated by ";": the key code with its alternates, the modifiers with
// the event type, and the text as code points. Trailing fields with nothing to say are left out.
std::string encodeCsiU(const KittyKeyEvent& event, const CsiU& options) {
    std::int64_t code = 0;
    if (options.code) {
        code = *options.code;
    } else if (event.key.kind == KittyKey::Kind::unicode) {
        code = event.key.scalar;
    } else if (event.key.kind == KittyKey::Kind::functional) {
        const Encoding encoding = functionalEncoding(event.key.functional);
        // Keys with a letter or "~" form have no CSI u code and would come out as 0, so callers
        // route them to the other builders.
        code = encoding.kind == Kind::code ? encoding.value : 0;
    }
    std::int64_t mods = event.modifiers.rawValue;
    if (!options.reportLocks) mods &= ~Mods::lockMask;
    // Press is the default event in the protocol and is left implicit; repeat and release are
    // spelled out.
    const bool typeShown =
        options.reportEventType && event.eventType != KittyKeyboardEventType::press;
    std::string out = std::to_string(code);
    if (options.reportAlternates) {
        // The shifted key is reported only while shift is held, even if the event carries one.
        if (event.modifiers.has(Mods::shift) && event.shiftedKey) {
            out += ":" + std::to_string(static_cast<std::uint32_t>(*event.shiftedKey));
            if (event.baseLayoutKey)
                out += ":" + std::to_string(static_cast<std::uint32_t>(*event.baseLayoutKey));
        } else if (event.baseLayoutKey) {
            // The empty slot between the colons stands for the missing shifted key. Without it,
            // the base layout key would be read as the shifted one: code 97 with base 99 becomes
            // 97::99.
            out += "::" + std::to_string(static_cast<std::uint32_t>(*event.baseLayoutKey));
        }
    }
    const bool wroteModifiers = mods != 0 || typeShown;
    if (wroteModifiers)
        out += modifierPart(mods, typeShown ? std::optional(event.eventType) : std::nullopt);
    if (options.includeText && event.text) {
        std::string codes;
        for (char32_t c : *event.text) {
            // Control characters may not appear in the text field. If nothing else remains, the
            // whole field is omitted.
            if (isControlScalar(c)) continue;
            if (!codes.empty()) codes += ':';
            codes += std::to_string(static_cast<std::uint32_t>(c));
        }
        // Text must stay the third field, so a skipped modifier field still needs its separator.
        // Key 97 with text "a" gives ESC [ 97 ; ; 97 u, and with a mask of 1 and text "A" it gives
        // ESC [ 97 ; 2 ; 65 u.
        if (!codes.empty()) out += (wroteModifiers ? ";" : ";;") + codes;
    }
    return csi() + out + "u";
}

// Maps a character typed with ctrl to its classic byte; c, the third letter, becomes 3. Capitals
// are not covered, so the caller lowers them first. A result of 0 is a real NUL byte, distinct
// from nullopt, which tells the caller to send the character unchanged.
std::optional<std::uint8_t> legacyControlMapping(char32_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 1);
    switch (c) {
        case ' ':
            return 0x00;
        case '/':
            return 0x1F;
        case '0':
            return 0x30;
        case '1':
            return 0x31;
        case '2':
            return 0x00;
        case '3':
            return 0x1B;
        case '4':
            return 0x1C;
        case '5':
            return 0x1D;
        case '6':
            return 0x1E;
        case '7':
            return 0x1F;
        case '8':
            return 0x7F;
        case '9':
            return 0x39;
        case '?':
            return 0x7F;
        case '@':
            return 0x00;
        case '[':
            return 0x1B;
        case '\\':
            return 0x1C;
        case ']':
            return 0x1D;
        case '^':
            return 0x1E;
        case '_':
            return 0x1F;
        case '~':
            return 0x1E;
        default:
            return std::nullopt;
    }
}

}  // namespace

// The range check comes before the cast, so a number outside 1 to 3 never becomes an enum value.
std::optional<KittyKeyboardEventType> kittyKeyboardEventType(std::int64_t rawValue) {
    if (rawValue < 1 || rawValue > 3) return std::nullopt;
    return static_cast<KittyKeyboardEventType>(rawValue);
}

namespace {

// Classic encoding of one event. It holds references to the encoder and the event, so it must not
// outlive the encode call that creates it. Its methods return nullopt when the classic form cannot
// express the key; the caller then chooses between CSI u and sending nothing.
struct Legacy {
    const KittyKeyboardEncoder& encoder;
    const KittyKeyEvent& event;

    bool release() const { return event.eventType == KittyKeyboardEventType::release; }
    bool has(std::int64_t bit) const { return event.modifiers.has(bit); }

    std::optional<std::string> text() const {
        const auto& key = event.key;
        if (key.kind != KittyKey::Kind::unicode || release()) return std::nullopt;
        const char32_t c = key.scalar;
        // Surrogates and values past the end of Unicode have no UTF-8 form, so they are left to
        // the CSI u fallback, which writes the number.
        if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        if (has(Mods::super | Mods::hyper | Mods::meta)) return std::nullopt;
        // A control byte is the same with and without shift. Returning nullopt keeps the two
        // apart: Ctrl+Shift+a falls back to ESC [ 97 ; 6 u instead of byte 1.
        if (has(Mods::shift) && has(Mods::ctrl)) return std::nullopt;
        // Alt is an ESC prefix and is combined with the control byte too, so Alt+Ctrl+c gives ESC
        // followed by byte 3.
        std::string out = has(Mods::alt) ? "\x1b" : "";
        if (has(Mods::ctrl)) {
            const char32_t lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
            auto mapped = legacyControlMapping(lower);
            if (!mapped) mapped = legacyControlMapping(c);
            if (mapped) return out + static_cast<char>(*mapped);
        }
        if (event.text && !event.text->empty())
            out += utf8Of(*event.text);
        else if (has(Mods::shift) && event.shiftedKey)
            utf8::append(out, *event.shiftedKey);
        else
            utf8::append(out, c);
        return out;
    }

    // Serves both the mode without flags and the enhanced modes that still send these keys as
    // plain bytes. A release gives nullopt, as a single byte cannot tell it from a press.
    std::optional<std::string> special(Key key) const {
        if (release()) return std::nullopt;
        std::string out;
        switch (key) {
            case Key::escape:
                out = "\x1b";
                break;
            case Key::enter:
                out = "\r";
                break;
            case Key::tab:
                // Shift+Tab has its own sequence, ESC [ Z. With alt held as well, the prefix below
                // makes it ESC ESC [ Z.
                out = has(Mods::shift) ? csi() + "Z" : "\t";
                break;
            case Key::backspace:
                out = encoder.backspaceSendsControlH || has(Mods::ctrl) ? "\x08" : "\x7f";
                break;
            default:
                return std::nullopt;
        }
        return has(Mods::alt) ? "\x1b" + out : out;
    }

    // Here and in the helpers below, p is the modifier value already raised by one, so 1 means no
    // modifiers and is not written.
    static std::string tilde(int number, std::int64_t p) {
        return p == 1 ? csi() + std::to_string(number) + "~"
                      : csi() + std::to_string(number) + ";" + std::to_string(p) + "~";
    }
    // Application mode changes only the unmodified form, since SS3 takes no parameters here. With
    // p of 5, Up is ESC [ 1 ; 5 A in both modes.
    static std::string navigation(char letter, std::int64_t p, bool application) {
        if (p == 1) return (application ? ss3() : csi()) + letter;
        return csi() + "1;" + std::to_string(p) + letter;
    }
    // F1 to F4 use SS3 letters until a modifier forces the CSI form; F5 to F12 use numbers. F6
    // with p of 2 gives ESC [ 17 ; 2 ~. Any n outside 1 to 12 gives nullopt.
    static std::optional<std::string> function(int n, std::int64_t p) {
        if (n >= 1 && n <= 4) {
            const char letter = "PQRS"[n - 1];
            return p == 1 ? ss3() + letter : csi() + "1;" + std::to_string(p) + letter;
        }
        if (n >= 5 && n <= 12) {
            constexpr std::array<int, 8> numbers = {15, 17, 18, 19, 20, 21, 23, 24};
            return tilde(numbers[static_cast<std::size_t>(n - 5)], p);
        }
        return std::nullopt;
    }

    std::optional<std::string> keypad(Key key, std::int64_t p) const {
        // One letter for each key from keypad0 to keypadBegin, in enum order: keypad0 gives p and
        // the key five places on gives u. The index is not range checked, so callers must test
        // isKeypadKey first.
        static constexpr std::string_view letters = "pqrstuvwxynojmkMXltvxrysqwpnu";
        const std::size_t index =
            static_cast<std::size_t>(key) - static_cast<std::size_t>(Key::keypad0);
        // Application mode is tested first and so wins over the key's text, but only without
        // modifiers; a modified key takes the ordinary route below.
        if (encoder.applicationKeypad && p == 1) return ss3() + letters[index];
        const std::string alt = has(Mods::alt) ? "\x1b" : "";
        if (key == Key::keypadEnter) return alt + "\r";
        // Digits and operators depend on the text supplied with the event. Without it they reach
        // the default case and send nothing, while the navigation keys have sequences of their
        // own.
        if (event.text && !event.text->empty()) return alt + utf8Of(*event.text);
        switch (key) {
            case Key::keypadLeft:
                return navigation('D', p, false);
            case Key::keypadRight:
                return navigation('C', p, false);
            case Key::keypadUp:
                return navigation('A', p, false);
            case Key::keypadDown:
                return navigation('B', p, false);
            case Key::keypadHome:
                return navigation('H', p, false);
            case Key::keypadEnd:
                return navigation('F', p, false);
            case Key::keypadPageUp:
                return tilde(5, p);
            case Key::keypadPageDown:
                return tilde(6, p);
            case Key::keypadInsert:
                return tilde(2, p);
            case Key::keypadDelete:
                return tilde(3, p);
            default:
                return std::nullopt;
        }
    }

    std::optional<std::string> functional(Key key) const {
        if (release()) return std::nullopt;
        if (has(Mods::super | Mods::hyper | Mods::meta)) return std::nullopt;
        // Masking out the lock bits keeps Caps Lock or Num Lock from turning a plain arrow key
        // into a modified one. Ctrl alone gives 4 + 1 = 5.
        const std::int64_t p =
            (event.modifiers.rawValue & (Mods::shift | Mods::alt | Mods::ctrl)) + 1;
        if (isKeypadKey(key)) return keypad(key, p);
        switch (key) {
            case Key::escape:
            case Key::enter:
            case Key::tab:
            case Key::backspace:
                return special(key);
            case Key::insert:
                return tilde(2, p);
            case Key::deleteKey:
                return tilde(3, p);
            case Key::pageUp:
                return tilde(5, p);
            case Key::pageDown:
                return tilde(6, p);
            case Key::up:
                return navigation('A', p, encoder.applicationCursor);
            case Key::down:
                return navigation('B', p, encoder.applicationCursor);
            case Key::right:
                return navigation('C', p, encoder.applicationCursor);
            case Key::left:
                return navigation('D', p, encoder.applicationCursor);
            case Key::home:
                return navigation('H', p, encoder.applicationCursor);
            case Key::end:
                return navigation('F', p, encoder.applicationCursor);
            default:
                break;
        }
        if (key >= Key::f1 && key <= Key::f35) {
            const int n = static_cast<int>(key) - static_cast<int>(Key::f1) + 1;
            if (n <= 12) return function(n, p);
            // Higher function keys fold back onto F1 to F12 with a modifier.
            constexpr std::array<int, 5> folded = {2, 5, 6, 3, 4};
            // F13 has block 0 and becomes F1 with modifier value 2, ESC [ 1 ; 2 P. F30 has block
            // 17 / 12 = 1 and becomes F6 with value 5, ESC [ 17 ; 5 ~. The folded value takes the
            // place of p, so held modifiers are not added.
            const int block = (n - 13) / 12;
            return function(n - 12 * (block + 1), folded[static_cast<std::size_t>(block)]);
        }
        return std::nullopt;
    }
};

}  // namespace

// Filters out events the application did not ask for, then picks a path by text, key kind and
// flags. An empty result means that nothing is to be sent for this event.
std::optional<Bytes> KittyKeyboardEncoder::encode(const KittyKeyEvent& event) const {
    const std::int64_t F = flags.rawValue;
    auto holds = [&](std::int64_t bit) { return (F & bit) != 0; };
    const bool release = event.eventType == KittyKeyboardEventType::release;
    const KittyKey& key = event.key;
    if (release && !holds(Flags::reportEvents)) return std::nullopt;
    // Text is attached only if both flags are set and the event is not a release. The modifier
    // test keeps it off shortcuts, where the key and not the text matters.
    const bool includeText =
        holds(Flags::reportAllKeys) && holds(Flags::reportText) && !release &&
        !event.modifiers.has(Mods::alt | Mods::ctrl | Mods::super | Mods::hyper | Mods::meta);
    const bool enterTabBackspace = key.is(Key::enter) || key.is(Key::tab) || key.is(Key::backspace);
    // Without reportAllKeys these keys are normally plain bytes, which have no release form, so
    // their releases are dropped even though events are being reported.
    if (release && enterTabBackspace && !holds(Flags::reportAllKeys)) return std::nullopt;
    // While an input method is composing, ordinary keys belong to it and are withheld. Modifier
    // keys still pass, under the same flag they need outside composition.
    if (event.composing) {
        if (!isModifierKey(key) || !holds(Flags::reportAllKeys)) return std::nullopt;
    } else if (isModifierKey(key) && !holds(Flags::reportAllKeys)) {
        return std::nullopt;
    }

    const bool reportEventType = holds(Flags::reportEvents);
    // Used when reportAllKeys is set. Keys with a letter or "~" form keep it, with lock bits and
    // event type added but no text; all other keys become CSI u.
    auto csiUPath = [&]() -> std::optional<Bytes> {
        CsiU options{std::nullopt, includeText, holds(Flags::reportAlternates), reportEventType,
                     true};
        if (key.kind != KittyKey::Kind::functional) return bytesOf(encodeCsiU(event, options));
        if (key.is(Key::escape)) {
            options.includeText = false;
            return bytesOf(encodeCsiU(event, options));
        }
        const Encoding encoding = functionalEncoding(key.functional);
        const auto type = reportEventType && event.eventType != KittyKeyboardEventType::press
                              ? std::optional(event.eventType)
                              : std::nullopt;
        switch (encoding.kind) {
            case Kind::letter:
                return bytesOf(buildCsiWithModifier(1, event.modifiers.rawValue, type,
                                                    static_cast<char>(encoding.value), true));
            case Kind::tilde:
                return bytesOf(tildeSequence(encoding.value, event.modifiers.rawValue, type));
            case Kind::code:
                options.code = encoding.value;
                return bytesOf(encodeCsiU(event, options));
        }
        return std::nullopt;
    };

    // Used when reportAllKeys is not set. Classic bytes are kept where the flags allow, and CSI u
    // takes over where those bytes would be ambiguous or cannot express the event.
    auto nonTextPath = [&]() -> std::optional<Bytes> {
        const bool disambiguate = holds(Flags::disambiguate) || holds(Flags::reportAllKeys);
        // With no flags set, lock bits are stripped from the CSI u fallback, so Caps Lock does not
        // alter what Ctrl+Shift+a sends.
        const bool reportLocks = F != 0;
        CsiU options{std::nullopt, false, holds(Flags::reportAlternates), reportEventType,
                     reportLocks};
        const Legacy legacy{*this, event};
        if (key.kind == KittyKey::Kind::functional) {
            // A functional key without a classic form sends nothing in this mode; there is no CSI
            // u fallback as there is for character keys.
            if (F == 0) {
                auto sequence = legacy.functional(key.functional);
                if (!sequence) return std::nullopt;
                return bytesOf(*sequence);
            }
            std::int64_t mods = event.modifiers.rawValue;
            if (!reportLocks) mods &= ~Mods::lockMask;
            const bool typeShown =
                reportEventType && event.eventType != KittyKeyboardEventType::press;
            const auto type = typeShown ? std::optional(event.eventType) : std::nullopt;
            const bool marked = mods != 0 || typeShown;
            if (enterTabBackspace) {
                // Unmodified presses stay single bytes even when disambiguating: Enter is still a
                // carriage return, while Ctrl+Enter becomes ESC [ 13 ; 5 u.
                if (disambiguate && marked) return bytesOf(encodeCsiU(event, options));
                auto sequence = legacy.special(key.functional);
                if (!sequence) return std::nullopt;
                return bytesOf(*sequence);
            }
            if (key.is(Key::escape)) {
                // A lone ESC byte could also be the start of a sequence, so disambiguation turns
                // even a plain Escape into ESC [ 27 u. Otherwise a press sends the byte and a
                // release sends nothing.
                if (disambiguate) return bytesOf(encodeCsiU(event, options));
                auto sequence = legacy.special(key.functional);
                if (!sequence) return std::nullopt;
                return bytesOf(*sequence);
            }
            const Encoding encoding = functionalEncoding(key.functional);
            switch (encoding.kind) {
                case Kind::tilde:
                    return bytesOf(tildeSequence(encoding.value, mods, type));
                case Kind::code:
                    options.code = encoding.value;
                    return bytesOf(encodeCsiU(event, options));
                case Kind::letter: {
                    const char letter = static_cast<char>(encoding.value);
                    if (disambiguate || marked)
                        return bytesOf(buildCsiWithModifier(1, mods, type, letter, true));
                    // Depends on the navigation keys lying together from up to end in the enum.
                    // They follow the cursor mode, while unmarked function keys with letters use
                    // SS3 in either mode.
                    const bool navigation = key.functional >= Key::up && key.functional <= Key::end;
                    return bytesOf((navigation && !applicationCursor ? csi() : ss3()) + letter);
                }
            }
            return std::nullopt;
        }
        // An event without a key is reported under code 0, the protocol's number for text that
        // belongs to no key.
        if (key.kind == KittyKey::Kind::none) {
            options.code = 0;
            return bytesOf(encodeCsiU(event, options));
        }
        if (disambiguate) return bytesOf(encodeCsiU(event, options));
        // Releases have no classic text, so with event reporting on, letting go of a sends ESC [
        // 97 ; 1 : 3 u, although the press was the plain letter.
        if (auto sequence = legacy.text()) return bytesOf(*sequence);
        return bytesOf(encodeCsiU(event, options));
    };

    if (event.text && !event.text->empty()) {
        const std::u32string& text = *event.text;
        // Printable text arriving with Enter replaces the key, and with Backspace it suppresses
        // the key. This comes before the flag checks so that it holds in every mode. Text with
        // control characters, such as a carriage return, continues as a normal key.
        if ((key.is(Key::enter) || key.is(Key::backspace)) && !containsControlScalars(text)) {
            if (key.is(Key::backspace)) return std::nullopt;
            return bytesOf(utf8Of(text));
        }
        if (holds(Flags::reportAllKeys)) return csiUPath();
        if (key.kind == KittyKey::Kind::functional) return nonTextPath();
        // With alt or ctrl held, the text alone would hide the shortcut, so disambiguation reports
        // the key instead.
        if (holds(Flags::disambiguate) && event.modifiers.has(Mods::alt | Mods::ctrl))
            return nonTextPath();
        if (release) return std::nullopt;
        // Other text goes out as it is in UTF-8, so ordinary typing stays readable even with
        // disambiguation on.
        return bytesOf(utf8Of(text));
    }
    return holds(Flags::reportAllKeys) ? csiUPath() : nonTextPath();
}

}  // namespace corvane::termloom
