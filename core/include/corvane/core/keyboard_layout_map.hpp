// Which key, with or without Shift, types a character in a keyboard layout. A map is built once
// from the layout's XKB keymap by translating every key code 0...127 (evdev `KEY_*` codes, the
// input layer the host posts into; XKB keycodes are these plus 8) without and with Shift, first
// without and then with Command (Super). Only one-character results are kept, the first found
// winning. Nothing here posts keys.
//
// Each translation starts from a fresh keyboard state holding only the pass's modifiers, so a
// dead key yields nothing. The keymap itself names the keyboard model, so no separate keyboard
// type is taken. Keypad keys are left out: they depend on Num Lock and applications in keypad
// mode read them as other keys, so the main keys are used for the characters they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

class KeyboardLayoutMap;
// Built maps by layout identifier; whoever asks for the current maps owns it.
using KeyboardLayoutMapCache = std::map<std::string, KeyboardLayoutMap, std::less<>>;

// One keyboard layout that the input sources offer: its identifier ("layout" or
// "layout(variant)") and a reader of its keymap text (compiling one takes time, so it is read
// only when a map must be built).
struct KeyboardInputSource {
    std::string id;
    std::function<std::string()> layoutData;
};

class KeyboardInputSources {
  public:
    virtual ~KeyboardInputSources() = default;
    virtual std::optional<KeyboardInputSource> currentKeyboardLayout() const = 0;
    // A binding that must look at layouts' maps to tell which is ASCII-capable takes them from
    // `maps` and keeps there the ones it builds, so that no layout is built twice.
    virtual std::optional<KeyboardInputSource> currentAsciiCapableKeyboardLayout(
        KeyboardLayoutMapCache& maps) const = 0;
    // Every installed source with this identifier, enabled or not.
    virtual std::vector<KeyboardInputSource> installed(std::string_view id) const = 0;
    // Whether an input method, rather than a plain keyboard layout, takes the keys.
    virtual bool inputMethodActive() const = 0;
};

class KeyboardLayoutMap {
  public:
    struct Stroke {
        std::uint16_t keyCode = 0;  // evdev KEY_* code
        bool shift = false;
        bool operator==(const Stroke&) const = default;
    };

    // Nothing when the keymap text does not compile or types no character at all.
    static std::optional<KeyboardLayoutMap> make(std::string_view layoutData, std::string id);

    // With `command`, the Command map's stroke, else the plain one.
    std::optional<Stroke> stroke(std::string_view character, bool command) const;

    const std::string& id() const { return id_; }
    const std::map<std::string, Stroke>& plain() const { return plain_; }
    const std::map<std::string, Stroke>& command() const { return command_; }

    using Cache = KeyboardLayoutMapCache;
    // The maps of the current layout and of the current ASCII-capable one, without repeating a
    // layout. Built maps are kept in the cache by identifier, so each layout is built once; a
    // layout that gives no map is tried again next time.
    static std::vector<KeyboardLayoutMap> current(const KeyboardInputSources& sources,
                                                  Cache& cache);
    // The source's map from the cache, else built from its layout data and kept there; null
    // when no map results.
    static const KeyboardLayoutMap* cached(const KeyboardInputSource& source, Cache& cache);
    static std::optional<KeyboardLayoutMap> installed(const KeyboardInputSources& sources,
                                                      std::string_view id);
    static bool inputMethodActive(const KeyboardInputSources& sources) {
        return sources.inputMethodActive();
    }

  private:
    std::string id_;
    std::map<std::string, Stroke> plain_;
    std::map<std::string, Stroke> command_;
};

// The system's keyboard configuration: the XKB* variables of a file in the form of
// /etc/default/keyboard (XKBMODEL, XKBLAYOUT, XKBVARIANT, XKBOPTIONS; lists separated by
// commas). The current layout is the first listed; the ASCII-capable one is the first whose map
// types a to z (the maps looked at are kept in the caller's cache). No file means no source.
// Installed layouts are compiled from the XKB data by their names ("layout" or "layout(variant)").
//
// An input method is active when the session's environment names one: GTK_IM_MODULE or
// QT_IM_MODULE set to anything but "" or "simple", or XMODIFIERS holding "@im=" with a value
// other than "none".
class XkbKeyboardInputSources : public KeyboardInputSources {
  public:
    explicit XkbKeyboardInputSources(
        std::filesystem::path configuration = "/etc/default/keyboard",
        std::map<std::string, std::string> environment = processEnvironment());

    // This process's environment variables.
    static std::map<std::string, std::string> processEnvironment();

    std::optional<KeyboardInputSource> currentKeyboardLayout() const override;
    std::optional<KeyboardInputSource> currentAsciiCapableKeyboardLayout(
        KeyboardLayoutMapCache& maps) const override;
    std::vector<KeyboardInputSource> installed(std::string_view id) const override;
    bool inputMethodActive() const override;

    // The keymap text compiled from XKB names; nothing when xkb refuses them.
    static std::optional<std::string> compiledKeymap(const std::string& model,
                                                     const std::string& layout,
                                                     const std::string& variant,
                                                     const std::string& options);

  private:
    struct Configured {
        std::string model;
        std::vector<std::string> layouts;
        std::vector<std::string> variants;
        std::string options;
    };
    std::optional<Configured> configured() const;
    KeyboardInputSource source(const Configured& configured, std::size_t index) const;

    std::filesystem::path configuration_;
    std::map<std::string, std::string> environment_;
};

}  // namespace corvane::core
