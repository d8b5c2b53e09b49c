// Keyboard, input-method and paste input of a TerminalView: Qt's key events become bytes for the
// program through three paths, the Kitty key encoder (which also gives the classic sequences of
// the functional keys), the fixed classic sequences, and the text and editing commands a key
// stands for (`insertText`, `doCommand`). Committed input-method text is inserted; preedit text
// is only shown, in an overlay at the caret.
#pragma once

#include <QKeyEvent>
#include <QLabel>
#include <QRect>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/termloom/kitty_keyboard.hpp"

class QInputMethodEvent;

namespace corvane::termloom::view {

class TerminalView;

// What the input paths read of one Qt key event.
struct KeyFacts {
    int key = 0;  // Qt::Key
    Qt::KeyboardModifiers modifiers;
    bool capsLock = false;
    quint32 scanCode = 0;  // the XKB keycode
    std::u32string text;   // what the key types, modifiers applied
    // What the key types with only Shift applied (the letter of Ctrl-c is "c"); empty for keys
    // that type nothing.
    std::u32string charactersIgnoringModifiers;
    bool autoRepeat = false;

    static KeyFacts from(const QKeyEvent& event);
    bool shift() const { return modifiers.testFlag(Qt::ShiftModifier); }
    bool control() const { return modifiers.testFlag(Qt::ControlModifier); }
    bool option() const { return modifiers.testFlag(Qt::AltModifier); }
    // Super, the key desktops keep for themselves, stands where other systems have Command.
    bool command() const { return modifiers.testFlag(Qt::MetaModifier); }
    bool keypad() const { return modifiers.testFlag(Qt::KeypadModifier); }
    // The function keys, arrows and the navigation block.
    bool function() const;
};

// The functional key of an event: keypad keys by keycode, then the keypad's navigation keys,
// then the function and navigation keys; none for text keys and the editing keys (Return, Tab,
// Backspace, Escape), which reach the program through doCommand.
std::optional<KittyFunctionalKey> kittyFunctionalKey(const KeyFacts& key);
// The modifier key of an XKB keycode.
std::optional<KittyFunctionalKey> kittyModifierKey(quint32 scanCode);
// The character of an XKB keycode on the US layout.
std::optional<char32_t> kittyBaseLayoutKey(quint32 scanCode);
// Control with a one-byte character: its control byte; empty for anything else.
Bytes applyControlToEventCharacters(std::u32string_view characters);

class TerminalInput {
  public:
    explicit TerminalInput(TerminalView& view);
    ~TerminalInput();

    // ---- keys
    void keyDown(const KeyFacts& key);
    void keyUp(const KeyFacts& key);
    // A modifier key went down or up.
    void flagsChanged(const KeyFacts& key, bool pressed);
    // An editing command (the selector names of the key bindings, "insertNewline:" and so on).
    void doCommand(std::string_view selector);

    // ---- text
    void insertText(const QString& text, bool isPaste = false);
    // The clipboard's text as a paste.
    void paste();
    // The primary selection's text (X's PRIMARY, Wayland's primary selection) as a paste, the
    // same way; nothing where the platform has none.
    void pastePrimarySelection();
    void setMarkedText(const QString& text, std::int64_t selectedLocation,
                       std::int64_t selectedLength);
    void unmarkText();
    bool hasMarkedText() const { return !markedText_.isEmpty(); }
    const QString& markedText() const { return markedText_; }
    struct Range {
        std::int64_t location = notFound;
        std::int64_t length = 0;
        bool operator==(const Range&) const = default;
    };
    static constexpr std::int64_t notFound = -1;
    Range markedRange() const;
    // The selection as linear cell indexes, else the caret's index with length 0.
    Range selectedRange() const;
    // The caret's cell in view coordinates, where candidate windows go.
    QRect firstRect() const;
    // The linear cell index under a point of the view.
    std::int64_t characterIndex(QPointF point) const;
    // The overlay that shows preedit text; null while there is none.
    QLabel* markedTextOverlay() const { return overlay_; }
    void inputMethodEvent(QInputMethodEvent& event);
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const;

    bool optionAsMetaKey = true;
    bool backspaceSendsControlH = false;
    bool kittyIsComposing() const { return kittyIsComposing_; }

  private:
    struct PendingKey {
        KeyFacts key;
        KittyKeyboardEventType eventType;
    };
    KittyKeyboardFlags activeFlags() const;
    KittyKeyboardEncoder encoder() const;
    KittyKeyboardModifiers modifiersOf(const KeyFacts& key) const;
    // Encodes and sends; true when bytes went out.
    bool encodeAndSend(const KittyKeyEvent& event);
    std::optional<KittyKeyEvent> textEvent(const KeyFacts& key, KittyKeyboardEventType type,
                                           std::optional<std::u32string> text) const;
    std::optional<std::u32string> textOfFunctionalKey(KittyFunctionalKey functional,
                                                      const KeyFacts& key) const;
    // Notes what a press of the key named, for its release.
    void rememberPressedKey(const KeyFacts& key, std::optional<KittyFunctionalKey> functional);
    // Shift with Page Up, Page Down, Home or End on the normal screen: moves through its
    // history; whether the key was taken.
    bool scrollHistory(const KeyFacts& key);
    // Passes the key to the text and command bindings.
    void handOn(const KeyFacts& key);
    void sendHorizontalKey(bool left);
    void send(ByteView bytes);
    void send(const std::string& bytes);
    void updateMarkedTextOverlay();

    TerminalView& view_;
    std::optional<PendingKey> pendingKittyKeyEvent_;
    // The key each held key's press named, by scan code.
    static constexpr std::size_t maxPressedKeys = 256;
    std::map<quint32, KittyKey> pressedKeys_;
    bool kittyIsComposing_ = false;
    QString markedText_;
    Range markedSelectedRange_;
    QLabel* overlay_ = nullptr;  // a child of the view while preedit text shows
};

}  // namespace corvane::termloom::view
