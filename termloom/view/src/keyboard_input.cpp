/*
 * Turns key presses, releases and modifier changes into the bytes that the program in the terminal
 * receives. KeyFacts::from takes what is needed from the Qt event, and keyDown lets scrollHistory
 * have the key first. Then the Kitty keyboard flags of the current screen decide: without flags
 * mostly fixed sequences are sent, with flags encoded key events. Keys that neither way settles go
 * to handOn, which names a command for doCommand or passes text to insertText. Two pieces of state
 * link the steps: pendingKittyKeyEvent_ carries a press's modifiers into doCommand, and
 * pressedKeys_ lets keyUp name a key as its press did.
 */
#include <array>

#include "corvane/platform/log.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/control_codes.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/view/bidi.hpp"
#include "corvane/termloom/view/terminal_input.hpp"
#include "corvane/termloom/view/terminal_links.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

namespace {

const log::Logger& keyboardLog() {
    static const log::Logger logger("net.halberk.corvane", "terminal-keyboard");
    return logger;
}

using Fk = KittyFunctionalKey;

// What one XKB keycode (the evdev code + 8) is on the US layout: its character, or the keypad
// or modifier key it is.
struct ScanCodeEntry {
    quint32 code;
    // Zero for keypad and modifier keys; kittyBaseLayoutKey takes that as having no character.
    char32_t base;
    std::optional<Fk> keypad;
    std::optional<Fk> modifier;
};

// The size has to match the number of rows. A spare row would be filled with zeros, and
// scanCodeEntry would then find it for an event that has scan code 0. The order of the rows does
// not matter, as the search goes through them one by one.
constexpr std::array<ScanCodeEntry, 74> scanCodeTable{{
    {10, U'1', {}, {}},
    {11, U'2', {}, {}},
    {12, U'3', {}, {}},
    {13, U'4', {}, {}},
    {14, U'5', {}, {}},
    {15, U'6', {}, {}},
    {16, U'7', {}, {}},
    {17, U'8', {}, {}},
    {18, U'9', {}, {}},
    {19, U'0', {}, {}},
    {20, U'-', {}, {}},
    {21, U'=', {}, {}},
    {24, U'q', {}, {}},
    {25, U'w', {}, {}},
    {26, U'e', {}, {}},
    {27, U'r', {}, {}},
    {28, U't', {}, {}},
    {29, U'y', {}, {}},
    {30, U'u', {}, {}},
    {31, U'i', {}, {}},
    {32, U'o', {}, {}},
    {33, U'p', {}, {}},
    {34, U'[', {}, {}},
    {35, U']', {}, {}},
    {38, U'a', {}, {}},
    {39, U's', {}, {}},
    {40, U'd', {}, {}},
    {41, U'f', {}, {}},
    {42, U'g', {}, {}},
    {43, U'h', {}, {}},
    {44, U'j', {}, {}},
    {45, U'k', {}, {}},
    {46, U'l', {}, {}},
    {47, U';', {}, {}},
    {48, U'\'', {}, {}},
    {49, U'`', {}, {}},
    {51, U'\\', {}, {}},
    {52, U'z', {}, {}},
    {53, U'x', {}, {}},
    {54, U'c', {}, {}},
    {55, U'v', {}, {}},
    {56, U'b', {}, {}},
    {57, U'n', {}, {}},
    {58, U'm', {}, {}},
    {59, U',', {}, {}},
    {60, U'.', {}, {}},
    {61, U'/', {}, {}},
    {65, U' ', {}, {}},
    {63, 0, Fk::keypadMultiply, {}},
    {79, 0, Fk::keypad7, {}},
    {80, 0, Fk::keypad8, {}},
    {81, 0, Fk::keypad9, {}},
    {82, 0, Fk::keypadSubtract, {}},
    {83, 0, Fk::keypad4, {}},
    {84, 0, Fk::keypad5, {}},
    {85, 0, Fk::keypad6, {}},
    {86, 0, Fk::keypadAdd, {}},
    {87, 0, Fk::keypad1, {}},
    {88, 0, Fk::keypad2, {}},
    {89, 0, Fk::keypad3, {}},
    {90, 0, Fk::keypad0, {}},
    {91, 0, Fk::keypadDecimal, {}},
    {104, 0, Fk::keypadEnter, {}},
    {106, 0, Fk::keypadDivide, {}},
    {125, 0, Fk::keypadEqual, {}},
    {50, 0, {}, Fk::leftShift},
    {62, 0, {}, Fk::rightShift},
    {37, 0, {}, Fk::leftControl},
    {105, 0, {}, Fk::rightControl},
    {64, 0, {}, Fk::leftAlt},
    {108, 0, {}, Fk::rightAlt},
    {133, 0, {}, Fk::leftSuper},
    {134, 0, {}, Fk::rightSuper},
    {66, 0, {}, Fk::capsLock},
}};

// Null for keys outside the table, among them the function keys and the arrow block. The pointer
// stays valid, since the table is constant and static.
const ScanCodeEntry* scanCodeEntry(quint32 code) {
    for (const ScanCodeEntry& entry : scanCodeTable) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

// The arrow keys of the arrow block, which some platforms mark as keypad keys.
bool regularArrowKeyCode(quint32 code) {
    // Up, left, right and down, in this order.
    return code == 111 || code == 113 || code == 114 || code == 116;
}

// Keypad keys typed with Num Lock off come as navigation keys.
bool keypadNavigationKey(int key) {
    switch (key) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Insert:
        case Qt::Key_Delete:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        // Qt's name for the middle keypad key, 5, while Num Lock is off; kittyFunctionalKey makes
        // it keypadBegin.
        case Qt::Key_Clear:
            return true;
        default:
            return false;
    }
}

// Joins surrogate pairs, so each element is one whole character. The checks of the first element
// and of the length in the code below depend on this.
std::u32string toU32(const QString& text) {
    const QList<uint> scalars = text.toUcs4();
    return std::u32string(scalars.begin(), scalars.end());
}

std::string utf8(std::u32string_view text) {
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

}  // namespace

// Copies the event's data and works out charactersIgnoringModifiers, the character of the key
// without Control or Alt applied. For Return, Tab, Backspace and Escape it is a fixed control
// character, whatever text Qt reports. It stays empty for keys without a character, such as
// arrows, and other methods test for that.
KeyFacts KeyFacts::from(const QKeyEvent& event) {
    KeyFacts facts;
    facts.key = event.key();
    facts.modifiers = event.modifiers();
    facts.capsLock = (event.nativeModifiers() & 0x2) != 0;  // X11's LockMask
    facts.scanCode = event.nativeScanCode();
    facts.text = toU32(event.text());
    facts.autoRepeat = event.isAutoRepeat();
    const int key = event.key();
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            facts.charactersIgnoringModifiers = U"\r";
            break;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            facts.charactersIgnoringModifiers = U"\t";
            break;
        case Qt::Key_Backspace:
            facts.charactersIgnoringModifiers = U"\x7f";
            break;
        case Qt::Key_Escape:
            facts.charactersIgnoringModifiers = U"\x1b";
            break;
        default:
            // Qt names a printable key by its character, letters in upper case.
            if (key >= 0x20 && key < 0x01000000 && key != 0x7f) {
                char32_t scalar = static_cast<char32_t>(key);
                // Only Shift decides the case here, not Caps Lock: the A key without Shift, 0x41,
                // becomes 0x61, "a". Letters beyond A to Z keep Qt's upper case at this point;
                // textEvent lowers them later.
                if (scalar >= U'A' && scalar <= U'Z' && !facts.shift()) scalar += 0x20;
                facts.charactersIgnoringModifiers = std::u32string(1, scalar);
            } else if (!facts.text.empty() && facts.text[0] >= 0x20) {
                // The key code itself is no character, so the typed text stands in for it, unless
                // that begins with a control character.
                facts.charactersIgnoringModifiers = facts.text;
            }
            break;
    }
    return facts;
}

// The keys that keyDown looks at for its last fixed sequences. This is a narrower set than
// kittyFunctionalKey knows, which also covers the typing keys of the keypad and keys such as Print
// and Pause.
bool KeyFacts::function() const {
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return true;
    switch (key) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Insert:
        case Qt::Key_Delete:
            return true;
        default:
            return false;
    }
}

// Names a key in three steps: keypad keys by their position, keypad keys acting as navigation
// keys, then function and navigation keys of the main block. Keys that type a character have no
// name here, and neither have the main Return, Tab, Backspace and Escape; doCommand names those.
std::optional<KittyFunctionalKey> kittyFunctionalKey(const KeyFacts& key) {
    // The key at code 79 is keypad7 when Qt reports the digit. With Num Lock off Qt reports Home,
    // the test fails, and the switch below makes it keypadHome if the event is marked as a keypad
    // key.
    if (const ScanCodeEntry* entry = scanCodeEntry(key.scanCode);
        entry && entry->keypad && !keypadNavigationKey(key.key)) {
        return entry->keypad;
    }
    if (key.keypad() && !regularArrowKeyCode(key.scanCode)) {
        switch (key.key) {
            case Qt::Key_Up:
                return Fk::keypadUp;
            case Qt::Key_Down:
                return Fk::keypadDown;
            case Qt::Key_Left:
                return Fk::keypadLeft;
            case Qt::Key_Right:
                return Fk::keypadRight;
            case Qt::Key_Insert:
                return Fk::keypadInsert;
            case Qt::Key_Delete:
                return Fk::keypadDelete;
            case Qt::Key_Home:
                return Fk::keypadHome;
            case Qt::Key_End:
                return Fk::keypadEnd;
            case Qt::Key_PageUp:
                return Fk::keypadPageUp;
            case Qt::Key_PageDown:
                return Fk::keypadPageDown;
            case Qt::Key_Clear:
                return Fk::keypadBegin;
            default:
                break;
        }
    }
    if (key.key >= Qt::Key_F1 && key.key <= Qt::Key_F35) {
        // Depends on the enumerators from f1 on following each other in Qt's order: F5 becomes f1
        // plus 4.
        return static_cast<Fk>(static_cast<int>(Fk::f1) + (key.key - Qt::Key_F1));
    }
    switch (key.key) {
        case Qt::Key_Up:
            return Fk::up;
        case Qt::Key_Down:
            return Fk::down;
        case Qt::Key_Left:
            return Fk::left;
        case Qt::Key_Right:
            return Fk::right;
        case Qt::Key_Insert:
            return Fk::insert;
        case Qt::Key_Delete:
            return Fk::deleteKey;
        case Qt::Key_Home:
            return Fk::home;
        case Qt::Key_End:
            return Fk::end;
        case Qt::Key_PageUp:
            return Fk::pageUp;
        case Qt::Key_PageDown:
            return Fk::pageDown;
        case Qt::Key_Print:
            return Fk::printScreen;
        case Qt::Key_ScrollLock:
            return Fk::scrollLock;
        case Qt::Key_Pause:
            return Fk::pause;
        case Qt::Key_Menu:
            return Fk::menu;
        default:
            return std::nullopt;
    }
}

// Goes by position because Qt's key, such as Key_Shift, does not tell the left key from the right
// one.
std::optional<KittyFunctionalKey> kittyModifierKey(quint32 scanCode) {
    const ScanCodeEntry* entry = scanCodeEntry(scanCode);
    return entry ? entry->modifier : std::nullopt;
}

// The character that the key's position has on the US layout, whatever layout is active. On a
// French layout the key at code 24 types "a", and this gives "q".
std::optional<char32_t> kittyBaseLayoutKey(quint32 scanCode) {
    const ScanCodeEntry* entry = scanCodeEntry(scanCode);
    if (entry == nullptr || entry->base == 0) return std::nullopt;
    return entry->base;
}

// Gives the control code for one ASCII character: "C" is 67 - 64 and "c" is 99 - 96, both 3. An
// empty result means that there is no such code, which differs from the single byte 0 that a space
// gives.
Bytes applyControlToEventCharacters(std::u32string_view characters) {
    if (characters.size() != 1 || characters[0] > 0x7f) return {};
    const char32_t c = characters[0];
    if (c >= U'A' && c <= U'Z') return {static_cast<std::uint8_t>(c - 64)};
    if (c >= U'a' && c <= U'z') return {static_cast<std::uint8_t>(c - 96)};
    switch (c) {
        case U'\\':
            return {28};
        case U'_':
            return {31};
        case U']':
            return {29};
        case U'[':
            return {27};
        case U'^':
        // Shares its key with "^" on the US layout, so Control works there without Shift.
        case U'6':
            return {30};
        case U' ':
            return {0};
        default:
            return {};
    }
}

TerminalInput::TerminalInput(TerminalView& view) : view_(view) {}

TerminalInput::~TerminalInput() = default;

// The normal and the alternate screen each have flags of their own. They are read afresh for each
// event, so a change of screen counts from the next key on.
KittyKeyboardFlags TerminalInput::activeFlags() const {
    Terminal& terminal = view_.getTerminal();
    return terminal.isCurrentBufferAlternate() ? terminal.keyboardModeAlt.flags
                                               : terminal.keyboardModeNormal.flags;
}

// Built anew for each event, because the program can change the flags and the cursor and keypad
// modes between two keys.
KittyKeyboardEncoder TerminalInput::encoder() const {
    Terminal& terminal = view_.getTerminal();
    return {activeFlags(), terminal.applicationCursor, terminal.applicationKeypad,
            backspaceSendsControlH};
}

KittyKeyboardModifiers TerminalInput::modifiersOf(const KeyFacts& key) const {
    KittyKeyboardModifiers mods;
    if (key.shift()) mods.rawValue |= KittyKeyboardModifiers::shift;
    if (key.control()) mods.rawValue |= KittyKeyboardModifiers::ctrl;
    // Alt counts as a modifier only while it acts as Meta; otherwise it is left to the keyboard
    // layout, to type other characters.
    if (key.option() && optionAsMetaKey) mods.rawValue |= KittyKeyboardModifiers::alt;
    if (key.command()) mods.rawValue |= KittyKeyboardModifiers::super;
    if (key.capsLock) mods.rawValue |= KittyKeyboardModifiers::capsLock;
    return mods;
}

void TerminalInput::send(ByteView bytes) {
    view_.send(bytes);
}

void TerminalInput::send(const std::string& bytes) {
    view_.send(std::string_view(bytes));
}

// False means that nothing was sent, because the encoder had no bytes for the event. Callers use
// this to go on to the next way of sending the key, so a true result has to end their work on it.
bool TerminalInput::encodeAndSend(const KittyKeyEvent& event) {
    std::optional<Bytes> bytes = encoder().encode(event);
    if (!bytes || bytes->empty()) return false;
    send(ByteView(*bytes));
    return true;
}

// Gives the text for keypad keys that type something, and nothing for other functional keys. The
// range test depends on the enumerators from keypad0 to keypadAdd standing in a row.
std::optional<std::u32string> TerminalInput::textOfFunctionalKey(KittyFunctionalKey functional,
                                                                 const KeyFacts& key) const {
    const bool typing = (functional >= Fk::keypad0 && functional <= Fk::keypadAdd) ||
                        functional == Fk::keypadEqual || functional == Fk::keypadSeparator;
    if (!typing) return std::nullopt;
    if (!key.text.empty()) return key.text;
    if (!key.charactersIgnoringModifiers.empty()) return key.charactersIgnoringModifiers;
    return std::nullopt;
}

// Builds the event for a key that is named by its character. The name is the lower-case form with
// the shifted character beside it: Shift and A give key "a" with shiftedKey "A". Without
// charactersIgnoringModifiers there is nothing to name the key by, and so no event.
std::optional<KittyKeyEvent> TerminalInput::textEvent(const KeyFacts& key,
                                                      KittyKeyboardEventType type,
                                                      std::optional<std::u32string> text) const {
    if (key.charactersIgnoringModifiers.empty()) return std::nullopt;
    const char32_t first = key.charactersIgnoringModifiers[0];
    const char32_t lower = QChar::toLower(first);
    KittyKeyEvent event;
    event.key = KittyKey::unicode(lower != 0 ? lower : first);
    if (key.shift() && !key.text.empty()) event.shiftedKey = key.text[0];
    // The US character is added only where it differs from the key itself: the key at code 24
    // typing "a" gets "q", while one typing "q" gets none.
    if (auto base = kittyBaseLayoutKey(key.scanCode); base && *base != event.key.scalar) {
        event.baseLayoutKey = base;
    }
    event.modifiers = modifiersOf(key);
    event.eventType = type;
    event.text = std::move(text);
    event.composing = kittyIsComposing_;
    return event;
}

// As terminals on Linux do. The alternate screen has no history: there these keys go to the
// program, as their forms without Shift always do.
bool TerminalInput::scrollHistory(const KeyFacts& key) {
    // Shift must be the only one of the four modifiers held; with Control, Alt or Super added, the
    // key goes on to the program. True tells keyDown that the key is used up and nothing is to be
    // sent.
    Terminal& terminal = view_.getTerminal();
    if (!key.shift() || key.control() || key.option() || key.command() ||
        terminal.isCurrentBufferAlternate())
        return false;
    switch (key.key) {
        case Qt::Key_PageUp:
            view_.pageUp();
            return true;
        case Qt::Key_PageDown:
            view_.pageDown();
            return true;
        case Qt::Key_Home:
            view_.scrollTo(0);
            return true;
        case Qt::Key_End:
            view_.scrollTo(terminal.buffer().lines().count());
            return true;
        default:
            return false;
    }
}

// Handles a press in a fixed order: scrolling, then one of two ways depending on the flags. Each
// way tries the encoder before its fallbacks, and the first step that sends something ends the
// method.
void TerminalInput::keyDown(const KeyFacts& key) {
    const KittyKeyboardFlags flags = activeFlags();
    // Scrolling leaves the selection as it is: it may be what the person scrolls back to copy.
    if (scrollHistory(key)) return;
    view_.selection().setActive(false);
    const bool optionIsMeta = key.option() && optionAsMetaKey;
    // Super, Alt and O switch whether Alt acts as Meta. optionIsMeta was worked out before, so the
    // switch takes effect from the next key on.
    const bool toggle = key.command() && key.option() && key.charactersIgnoringModifiers == U"o";
    const auto functional = kittyFunctionalKey(key);
    if (flags.rawValue == 0) {
        if (key.command()) {
            if (toggle) optionAsMetaKey = !optionAsMetaKey;
            return handOn(key);
        }
        // While Alt does not act as Meta, a functional key held with it skips the encoder and goes
        // on to the fixed sequences below.
        if ((!key.option() || optionAsMetaKey) && functional) {
            KittyKeyEvent event;
            event.key = KittyKey::function(*functional);
            event.modifiers = modifiersOf(key);
            event.eventType = key.autoRepeat ? KittyKeyboardEventType::repeatPress
                                             : KittyKeyboardEventType::press;
            event.text = textOfFunctionalKey(*functional, key);
            if (encodeAndSend(event)) return;
        }
        if (optionIsMeta) {
            if (key.charactersIgnoringModifiers.empty()) return;
            // The arrows are functional keys, so this point is reached only when the encoder gave
            // no bytes for them.
            if (key.key == Qt::Key_Right) return send(ByteView(EscapeSequences::emacsForward));
            if (key.key == Qt::Key_Left) return send(ByteView(EscapeSequences::emacsBack));
            // Meta is sent as an Escape before the character: Alt and B without Shift give the
            // bytes 0x1b 0x62.
            return send("\x1b" + utf8(key.charactersIgnoringModifiers));
        }
        if (key.control()) {
            if (key.key == Qt::Key_Right) return send(ByteView(EscapeSequences::controlRight));
            if (key.key == Qt::Key_Left) return send(ByteView(EscapeSequences::controlLeft));
            if (key.charactersIgnoringModifiers.empty()) return handOn(key);
            // A character without a control code, such as "1", sends nothing, and the method still
            // ends here, so Control never lets the plain character through.
            const Bytes control = applyControlToEventCharacters(key.charactersIgnoringModifiers);
            if (!control.empty()) send(ByteView(control));
            return;
        }
        if (key.function()) {
            if (key.key >= Qt::Key_F1 && key.key <= Qt::Key_F12) {
                // The test above keeps the index between 0 for F1 and 11 for F12. Later function
                // keys are handed on.
                return send(ByteView(EscapeSequences::cmdF[key.key - Qt::Key_F1]));
            }
            if (key.key == Qt::Key_Delete) return send(ByteView(EscapeSequences::cmdDelKey));
            if (key.key == Qt::Key_PageUp) return send(ByteView(EscapeSequences::cmdPageUp));
            if (key.key == Qt::Key_PageDown) return send(ByteView(EscapeSequences::cmdPageDown));
            return handOn(key);
        }
        return handOn(key);
    }
    // Dropped before each press handled this way, or doCommand could take over the modifiers of an
    // earlier key.
    pendingKittyKeyEvent_.reset();
    if (toggle) {
        optionAsMetaKey = !optionAsMetaKey;
        return;
    }
    // A held key counts as a repeat only if the program asked for event types; otherwise each
    // repetition looks like a new press.
    const bool repeat = flags.contains(KittyKeyboardFlags::reportEvents) && key.autoRepeat;
    const auto type = repeat ? KittyKeyboardEventType::repeatPress : KittyKeyboardEventType::press;
    // Done before the attempts to send, since those may end the method, and the release needs the
    // name in each case.
    rememberPressedKey(key, functional);
    if (functional) {
        KittyKeyEvent event;
        event.key = KittyKey::function(*functional);
        event.modifiers = modifiersOf(key);
        event.eventType = type;
        event.text = textOfFunctionalKey(*functional, key);
        event.composing = kittyIsComposing_;
        if (encodeAndSend(event)) return;
    }
    // Such a combination types no text, so its event carries none. With Alt not acting as Meta the
    // key goes on below as ordinary typing.
    if (key.control() || optionIsMeta) {
        if (auto event = textEvent(key, type, std::nullopt); event && encodeAndSend(*event)) {
            return;
        }
    }
    const bool repeatAll =
        flags.contains(KittyKeyboardFlags::reportEvents | KittyKeyboardFlags::reportAllKeys) &&
        key.autoRepeat;
    // Has to be set before handOn. For Shift and Return, handOn calls doCommand with
    // "insertNewline:", which says nothing of Shift; doCommand takes it from here and sends Enter
    // with Shift.
    pendingKittyKeyEvent_ = PendingKey{
        key, repeatAll ? KittyKeyboardEventType::repeatPress : KittyKeyboardEventType::press};
    handOn(key);
}

// Stores under the scan code the name that this press has, for keyUp to use. A scan code of 0
// identifies no key, and different keys would overwrite each other under it.
void TerminalInput::rememberPressedKey(const KeyFacts& key,
                                       std::optional<KittyFunctionalKey> functional) {
    if (key.scanCode == 0) return;
    std::optional<KittyKey> named;
    if (functional) {
        named = KittyKey::function(*functional);
    } else if (auto event = textEvent(key, KittyKeyboardEventType::press, std::nullopt)) {
        named = event->key;
    }
    if (!named) {
        // A press without a name removes an older one, or the release would be reported as a
        // different key.
        pressedKeys_.erase(key.scanCode);
        return;
    }
    // Releases lost to a focus change leave entries behind; a keyboard has far fewer keys.
    if (pressedKeys_.size() >= maxPressedKeys && !pressedKeys_.contains(key.scanCode))
        pressedKeys_.clear();
    // A repetition writes the same entry again. If the map was cleared just before, keys still
    // held lose their names, and keyUp then works them out from the release event.
    pressedKeys_[key.scanCode] = *named;
}

// Reports a release if the program asked for event types. The name comes from the press where one
// is remembered, the modifiers from the release itself.
void TerminalInput::keyUp(const KeyFacts& key) {
    const KittyKeyboardFlags flags = activeFlags();
    // A release names the key its press named: the keysym of a release can differ from its
    // press's (a keypad key reads as its navigation key when the release's state lacks Num
    // Lock, a layout may switch while the key is held).
    std::optional<KittyKey> pressed;
    // Looked up and removed before the flags are tested, so that no old entry remains if the
    // program turns event reporting on later.
    if (auto found = pressedKeys_.find(key.scanCode); found != pressedKeys_.end()) {
        pressed = found->second;
        pressedKeys_.erase(found);
    }
    if (!flags.contains(KittyKeyboardFlags::reportEvents)) return;
    std::optional<KittyFunctionalKey> functional;
    if (!pressed) {
        // Worked out from the release only if no press is known. After a press named by its
        // character, this stays empty even if the release looks like a navigation key.
        functional = kittyFunctionalKey(key);
    } else if (pressed->kind == KittyKey::Kind::functional) {
        functional = pressed->functional;
    }
    const bool all = flags.contains(KittyKeyboardFlags::reportAllKeys);
    // Unless all keys are to be reported, the release of a key that merely types text is left out;
    // functional keys and combinations with Control or Meta go on.
    if (!all && !key.control() && !(optionAsMetaKey && key.option()) && !functional) return;
    if (functional) {
        KittyKeyEvent event;
        event.key = KittyKey::function(*functional);
        event.modifiers = modifiersOf(key);
        event.eventType = KittyKeyboardEventType::release;
        encodeAndSend(event);
        return;
    }
    auto event = textEvent(key, KittyKeyboardEventType::release, std::nullopt);
    if (!event) return;
    if (pressed) {
        // The event was built from the release, so its key is replaced by the pressed one. A US
        // character that now equals the key is removed, as textEvent would have left it out.
        event->key = *pressed;
        if (event->baseLayoutKey == pressed->scalar) event->baseLayoutKey.reset();
    }
    const char32_t code = event->key.scalar;
    // Tab, Return and Backspace. Without reportAllKeys they get this far only with Control or Meta
    // held, and their releases are still not reported.
    if (!all && (code == 9 || code == 13 || code == 127)) return;
    encodeAndSend(*event);
}

// Handles a modifier key going down or up: works out the modifiers held afterwards, tells the
// links, and reports the key itself if the program asked for all keys.
void TerminalInput::flagsChanged(const KeyFacts& key, bool pressed) {
    const KittyKeyboardFlags flags = activeFlags();
    // Whether a platform counts the key's own modifier in its event varies: the state after
    // the change is the event's state with that key's modifier set on a press, clear on a
    // release.
    Qt::KeyboardModifiers held = key.modifiers;
    bool capsLock = key.capsLock;
    const auto own = [&]() -> std::optional<Qt::KeyboardModifier> {
        switch (key.key) {
            case Qt::Key_Shift:
                return Qt::ShiftModifier;
            case Qt::Key_Control:
                return Qt::ControlModifier;
            case Qt::Key_Alt:
                return Qt::AltModifier;
            case Qt::Key_Meta:
            case Qt::Key_Super_L:
            case Qt::Key_Super_R:
                return Qt::MetaModifier;
            default:
                return std::nullopt;
        }
    }();
    if (own) held.setFlag(*own, pressed);
    if (key.key == Qt::Key_CapsLock) capsLock = pressed;
    // Links answer to Control, as on other desktop terminals.
    view_.links().commandModifierChanged(held.testFlag(Qt::ControlModifier));
    // This comes after the links were told, so they follow Control whatever the flags are and even
    // during composition.
    if (!flags.contains(KittyKeyboardFlags::reportAllKeys) || kittyIsComposing_) return;
    const auto modifier = kittyModifierKey(key.scanCode);
    if (!modifier) return;
    // A release is an event type of its own and needs that flag in addition.
    if (!pressed && !flags.contains(KittyKeyboardFlags::reportEvents)) return;
    KittyKeyEvent event;
    event.key = KittyKey::function(*modifier);
    // Taken from `held` and not from modifiersOf, because only `held` includes this very change.
    // Alt therefore counts here even when it does not act as Meta.
    if (held.testFlag(Qt::ShiftModifier)) event.modifiers.rawValue |= KittyKeyboardModifiers::shift;
    if (held.testFlag(Qt::AltModifier)) event.modifiers.rawValue |= KittyKeyboardModifiers::alt;
    if (held.testFlag(Qt::ControlModifier))
        event.modifiers.rawValue |= KittyKeyboardModifiers::ctrl;
    if (held.testFlag(Qt::MetaModifier)) event.modifiers.rawValue |= KittyKeyboardModifiers::super;
    if (capsLock) event.modifiers.rawValue |= KittyKeyboardModifiers::capsLock;
    event.eventType = pressed ? KittyKeyboardEventType::press : KittyKeyboardEventType::release;
    encodeAndSend(event);
}

// The last stage of a press: turns the key into the name of a command for doCommand, or into text
// for insertText. The names have to match the strings compared in doCommand.
void TerminalInput::handOn(const KeyFacts& key) {
    if (key.command()) {
        if (key.key == Qt::Key_Left) return doCommand("moveToLeftEndOfLine:");
        if (key.key == Qt::Key_Right) return doCommand("moveToRightEndOfLine:");
        // Any other combination with Super ends here, so that its letter is not typed into the
        // terminal.
        return doCommand("noop:");
    }
    switch (key.key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return doCommand("insertNewline:");
        case Qt::Key_Escape:
            return doCommand("cancelOperation:");
        case Qt::Key_Backspace:
            return doCommand("deleteBackward:");
        case Qt::Key_Tab:
            return doCommand(key.shift() ? "insertBacktab:" : "insertTab:");
        case Qt::Key_Backtab:
            return doCommand("insertBacktab:");
        case Qt::Key_Up:
            return doCommand("moveUp:");
        case Qt::Key_Down:
            return doCommand("moveDown:");
        case Qt::Key_Left:
            return doCommand("moveLeft:");
        case Qt::Key_Right:
            return doCommand("moveRight:");
        case Qt::Key_Home:
            return doCommand("scrollToBeginningOfDocument:");
        case Qt::Key_End:
            return doCommand("scrollToEndOfDocument:");
        case Qt::Key_PageUp:
            return doCommand("scrollPageUp:");
        case Qt::Key_PageDown:
            // On the normal screen, scrollHistory has already used Page Down with Shift alone, so
            // the first name comes up on the alternate screen or with further modifiers.
            return doCommand(key.shift() ? "pageDownAndModifySelection:" : "scrollPageDown:");
        case Qt::Key_Delete:
            return doCommand("deleteForward:");
        default:
            break;
    }
    // Text that begins with a control character or Delete is not typed; such a key ends as
    // "noop:".
    const bool typesText = !key.text.empty() && key.text[0] >= 0x20 && key.text[0] != 0x7f;
    if (typesText) {
        return insertText(
            QString::fromUcs4(key.text.data(), static_cast<qsizetype>(key.text.size())));
    }
    doCommand("noop:");
}

// Carries out a command in two stages. If the name stands for a functional key, the encoder is
// tried first; if that sends nothing, the fixed sequence for the name follows.
void TerminalInput::doCommand(std::string_view selector) {
    const KittyKeyboardFlags flags = activeFlags();
    Terminal& terminal = view_.getTerminal();
    const bool appCursor = terminal.applicationCursor;
    // Without flags, a command that arrives during composition skips the encoder and uses the
    // fixed sequences.
    if (flags.rawValue != 0 || !kittyIsComposing_) {
        KittyKeyboardModifiers mods;
        // The name of a command does not tell which modifiers were held. Without a pending key the
        // event starts with none.
        if (pendingKittyKeyEvent_) mods = modifiersOf(pendingKittyKeyEvent_->key);
        std::optional<Fk> functional;
        if (selector == "insertNewline:") {
            functional = Fk::enter;
        } else if (selector == "cancelOperation:") {
            functional = Fk::escape;
        } else if (selector == "deleteBackward:") {
            functional = Fk::backspace;
        } else if (selector == "moveUp:") {
            functional = Fk::up;
        } else if (selector == "moveDown:") {
            functional = Fk::down;
        } else if (selector == "moveLeft:") {
            functional = Fk::left;
        } else if (selector == "moveRight:") {
            functional = Fk::right;
        } else if (selector == "insertTab:") {
            functional = Fk::tab;
        } else if (selector == "insertBacktab:") {
            functional = Fk::tab;
            // The command itself means Tab with Shift, so Shift is set even where the pending key
            // does not show it, or where there is none.
            mods.rawValue |= KittyKeyboardModifiers::shift;
        } else if (selector == "moveToBeginningOfLine:" ||
                   selector == "scrollToBeginningOfDocument:") {
            functional = Fk::home;
        } else if (selector == "moveToEndOfLine:" || selector == "scrollToEndOfDocument:") {
            functional = Fk::end;
        } else if (selector == "scrollPageUp:" || selector == "pageUp:") {
            functional = Fk::pageUp;
        } else if (selector == "scrollPageDown:" || selector == "pageDown:") {
            functional = Fk::pageDown;
        }
        if (functional) {
            KittyKeyEvent event;
            event.key = KittyKey::function(*functional);
            event.modifiers = mods;
            event.eventType = KittyKeyboardEventType::press;
            if (encodeAndSend(event)) return;
        }
    }
    if (selector == "insertNewline:") return send(ByteView(EscapeSequences::cmdRet));
    if (selector == "cancelOperation:") return send(ByteView(EscapeSequences::cmdEsc));
    if (selector == "deleteBackward:") {
        // Backspace sends either Control-H, 0x08, or Delete, 0x7f, depending on the setting that
        // the encoder is given too.
        const Bytes erase{static_cast<std::uint8_t>(backspaceSendsControlH ? 0x08 : 0x7f)};
        return send(ByteView(erase));
    }
    if (selector == "moveUp:") {
        // In application cursor mode the program expects other sequences; the same choice is made
        // for the other arrows, Home and End.
        return send(
            ByteView(appCursor ? EscapeSequences::moveUpApp : EscapeSequences::moveUpNormal));
    }
    if (selector == "moveDown:") {
        return send(
            ByteView(appCursor ? EscapeSequences::moveDownApp : EscapeSequences::moveDownNormal));
    }
    if (selector == "moveLeft:") return sendHorizontalKey(true);
    if (selector == "moveRight:") return sendHorizontalKey(false);
    if (selector == "insertTab:") return send(ByteView(EscapeSequences::cmdTab));
    if (selector == "insertBacktab:") return send(ByteView(EscapeSequences::cmdBackTab));
    if (selector == "moveToBeginningOfLine:" || selector == "scrollToBeginningOfDocument:") {
        return send(
            ByteView(appCursor ? EscapeSequences::moveHomeApp : EscapeSequences::moveHomeNormal));
    }
    if (selector == "moveToEndOfLine:" || selector == "scrollToEndOfDocument:") {
        return send(
            ByteView(appCursor ? EscapeSequences::moveEndApp : EscapeSequences::moveEndNormal));
    }
    // Page Up and Page Down belong to the program (pagers, editors and shells use them).
    if (selector == "scrollPageUp:" || selector == "pageUp:") {
        return send(ByteView(EscapeSequences::cmdPageUp));
    }
    if (selector == "scrollPageDown:" || selector == "pageDown:") {
        return send(ByteView(EscapeSequences::cmdPageDown));
    }
    if (selector == "pageDownAndModifySelection:") {
        // This command has no functional key above and so never reaches the encoder. In
        // application cursor mode it sends nothing at all.
        if (!appCursor) send(ByteView(EscapeSequences::cmdPageDown));
        return;
    }
    if (selector == "moveToLeftEndOfLine:") return send(ByteView(EscapeSequences::emacsBack));
    if (selector == "moveToRightEndOfLine:") return send(ByteView(EscapeSequences::emacsForward));
    // "noop:" ends here as well: nothing is sent, only this entry is logged.
    keyboardLog().debug("Unhandle selector {}", selector);
}

// Sends the left or right arrow in its fixed form, exchanged where the cursor stands in a
// right-to-left paragraph and the terminal asks for the swap. doCommand calls this only after the
// encoder sent nothing, so encoded arrows are not exchanged.
void TerminalInput::sendHorizontalKey(bool left) {
    Terminal& terminal = view_.getTerminal();
    Buffer& buffer = terminal.buffer();
    const std::int64_t line = buffer.yBase() + buffer.y();
    BidiDirection direction = BidiDirection::leftToRight;
    if (view_.rowSettings().bidiHostPolicy == BidiHostPolicy::respectTerminal && line >= 0 &&
        line < buffer.lines().count()) {
        const BidiPresentationState& state = buffer.lines()[line].bidiState();
        // The line's fallback direction holds unless the mode is implicit and the paragraph's text
        // yields a direction of its own.
        direction = state.fallbackDirection;
        if (state.supportMode == BidiSupportMode::implicit) {
            if (auto result =
                    TerminalBidi::paragraphResult(line, buffer, terminal.cols(), terminal)) {
                direction = result->baseDirection;
            }
        }
    }
    const bool swap = direction == BidiDirection::rightToLeft && terminal.bidiArrowKeySwap;
    // Exchanges the direction exactly when `swap` is set: left with swap gives false, so right is
    // sent, and right with swap gives true, so left is sent.
    const bool sendLeft = left != swap;
    const bool app = terminal.applicationCursor;
    if (sendLeft) {
        send(ByteView(app ? EscapeSequences::moveLeftApp : EscapeSequences::moveLeftNormal));
    } else {
        send(ByteView(app ? EscapeSequences::moveRightApp : EscapeSequences::moveRightNormal));
    }
}

}  // namespace corvane::termloom::view
