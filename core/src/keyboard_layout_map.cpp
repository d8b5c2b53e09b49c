/*
 * Builds tables that tell which key, with or without Shift, types a given character, and finds the
 * keyboard layouts to build them for. XkbKeyboardInputSources reads layout names from a
 * shell-style configuration file and compiles them to keymap text; KeyboardLayoutMap::make
 * compiles that text again and tries the keys one by one. After that a stroke is a plain lookup.
 * Finished maps live in a cache owned by the caller and keyed by source id, which spares repeated
 * compilation.
 */
#include "corvane/core/keyboard_layout_map.hpp"

#include <xkbcommon/xkbcommon.h>

#include <memory>

#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::core {

namespace {

// Inclusive, so one pass over the keys tries the 128 codes 0 to 127.
constexpr std::uint16_t lastTriedKeyCode = 127;
// XKB keycodes are the evdev key codes plus 8: the evdev code 30 is XKB keycode 38.
constexpr xkb_keycode_t xkbKeycodeOffset = 8;
constexpr std::size_t maximumUtf16Units = 4;
constexpr std::size_t maximumConfigurationBytes = 64 * 1024;

// The xkbcommon objects are reference counted, so these deleters drop one reference each. A state
// holds its keymap and a keymap its context, so the order in which the owners go away does not
// matter.
struct XkbContextDeleter {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct XkbKeymapDeleter {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct XkbStateDeleter {
    void operator()(xkb_state* state) const { xkb_state_unref(state); }
};
using XkbContext = std::unique_ptr<xkb_context, XkbContextDeleter>;
using XkbKeymap = std::unique_ptr<xkb_keymap, XkbKeymapDeleter>;
using XkbState = std::unique_ptr<xkb_state, XkbStateDeleter>;

// The flag keeps XKB_DEFAULT_* environment variables from filling in names left empty, so a result
// depends on the names passed in. The log level keeps layouts that fail to compile from writing
// messages to standard error.
XkbContext newXkbContext() {
    XkbContext context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (context) xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
    return context;
}

std::size_t utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t index = 0; index < text.size();) {
        auto scalar = utf8::decodeNext(text, index);
        // Malformed UTF-8 reports one unit more than the maximum, so the caller's length check
        // refuses it without a separate error path.
        if (!scalar) return maximumUtf16Units + 1;
        units += *scalar > 0xFFFF ? 2 : 1;
    }
    return units;
}

bool isKeypadKeysym(xkb_keysym_t keysym) {
    return keysym >= XKB_KEY_KP_Space && keysym <= XKB_KEY_KP_Equal;
}

// Accepts one user-perceived character, which may consist of several scalars. The category of its
// first scalar rules out control, private-use, format and unassigned characters, so the carriage
// return of the Enter key is not an entry.
bool isTypedCharacter(std::string_view text) {
    if (text.empty() || utf16Units(text) > maximumUtf16Units) return false;
    if (unicode::characterCount(text) != 1) return false;
    std::size_t index = 0;
    auto first = utf8::decodeNext(text, index);
    if (!first) return false;
    const std::string_view category = unicode::generalCategory(*first);
    return category != "Cc" && category != "Co" && category != "Cf" && category != "Cn";
}

// The character one key types with exactly these modifiers held, if it is one character.
std::optional<std::string> typedCharacter(xkb_keymap* keymap, xkb_mod_mask_t modifiers,
                                          std::uint16_t keyCode) {
    XkbState state(xkb_state_new(keymap));
    if (!state) return std::nullopt;
    // Only the held modifiers are set, with nothing latched or locked and the first layout group
    // in effect. The new state for each key keeps one key from influencing the next.
    xkb_state_update_mask(state.get(), modifiers, 0, 0, 0, 0, 0);
    const xkb_keycode_t keycode = keyCode + xkbKeycodeOffset;
    // Keypad keys are left out so that a digit maps to the main row and not to its keypad twin.
    if (isKeypadKeysym(xkb_state_key_get_one_sym(state.get(), keycode))) return std::nullopt;
    char buffer[64];
    const int length = xkb_state_key_get_utf8(state.get(), keycode, buffer, sizeof buffer);
    // The call returns the length the text needs even when it had to cut it, not counting the
    // closing NUL. So 63 bytes fit this buffer, while 64 or more mean truncated text.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    std::string text(buffer, static_cast<std::size_t>(length));
    if (!isTypedCharacter(text)) return std::nullopt;
    // KeyboardLayoutMap::stroke brings its argument to the same form; without this, composed and
    // decomposed spellings would miss each other.
    return unicode::canonicalForm(text);
}

// Returns 0 for a modifier the keymap does not know, which callers read as "not available". Index
// 6 gives the mask 64.
xkb_mod_mask_t modifierMask(xkb_keymap* keymap, const char* name) {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
    return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << index;
}

// The order decides which stroke wins, because try_emplace keeps the first entry: strokes without
// Shift come before those with it, and lower key codes before higher ones. If codes 43 and 86 both
// type the same character unshifted, 43 stays.
void fillMap(xkb_keymap* keymap, xkb_mod_mask_t base, xkb_mod_mask_t shift,
             std::map<std::string, KeyboardLayoutMap::Stroke>& map) {
    for (bool withShift : {false, true}) {
        // With no Shift modifier the second pass would only repeat the first under a wrong flag.
        if (withShift && shift == 0) continue;
        const xkb_mod_mask_t modifiers = base | (withShift ? shift : 0);
        for (std::uint16_t keyCode = 0; keyCode <= lastTriedKeyCode; ++keyCode) {
            auto character = typedCharacter(keymap, modifiers, keyCode);
            if (character)
                map.try_emplace(std::move(*character),
                                KeyboardLayoutMap::Stroke{keyCode, withShift});
        }
    }
}

// Value of `NAME=value`, `NAME="value"` or `NAME='value'` lines; comments and others skipped.
std::map<std::string, std::string> shellAssignments(std::string_view text) {
    // Values are taken literally, and a later assignment to a name replaces the earlier one. The
    // line `export XKBLAYOUT="us,de"` stores `us,de` under `XKBLAYOUT`.
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = unicode::trimmedWhiteSpace(text.substr(start, end - start));
        // Steps over the newline; after a last line without one, it lands past the end and stops
        // the loop.
        start = end + 1;
        if (line.starts_with("export ")) line = unicode::trimmedWhiteSpace(line.substr(7));
        const std::size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string_view::npos) continue;
        std::string_view value = line.substr(equals + 1);
        // The size check keeps a lone quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out[std::string(line.substr(0, equals))] = std::string(value);
    }
    return out;
}

// Empty elements are kept because layouts and variants are paired by position: ",nodeadkeys" gives
// an empty first variant and "nodeadkeys" second. Empty text gives one empty element, so the
// result has at least one.
std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        out.push_back(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool typesLatinLetters(const KeyboardLayoutMap& map) {
    for (char letter = 'a'; letter <= 'z'; ++letter)
        if (!map.stroke(std::string(1, letter), false)) return false;
    return true;
}

}  // namespace

// Gives nothing when the data is empty, does not compile or types no character at all. The id is
// stored as given and plays no part in building the tables.
std::optional<KeyboardLayoutMap> KeyboardLayoutMap::make(std::string_view layoutData,
                                                         std::string id) {
    if (layoutData.empty()) return std::nullopt;
    XkbContext context = newXkbContext();
    if (!context) return std::nullopt;
    // The buffer form takes a length, which a string_view needs because it may lack a closing NUL.
    XkbKeymap keymap(xkb_keymap_new_from_buffer(context.get(), layoutData.data(), layoutData.size(),
                                                XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::nullopt;
    const xkb_mod_mask_t shift = modifierMask(keymap.get(), XKB_MOD_NAME_SHIFT);
    const xkb_mod_mask_t command = modifierMask(keymap.get(), XKB_MOD_NAME_LOGO);
    KeyboardLayoutMap map;
    fillMap(keymap.get(), 0, shift, map.plain_);
    if (map.plain_.empty()) return std::nullopt;
    // A keymap without the logo modifier still yields a map; its command table stays empty and
    // lookups fall back to the plain one.
    if (command != 0) fillMap(keymap.get(), command, shift, map.command_);
    map.id_ = std::move(id);
    return map;
}

// With `command` set, the table built with the logo modifier held is asked first, since a layout
// may type other characters then. A character missing there is still looked up in the plain table.
std::optional<KeyboardLayoutMap::Stroke> KeyboardLayoutMap::stroke(std::string_view character,
                                                                   bool command) const {
    const std::string key = unicode::canonicalForm(character);
    if (command) {
        if (auto found = command_.find(key); found != command_.end()) return found->second;
    }
    if (auto found = plain_.find(key); found != plain_.end()) return found->second;
    return std::nullopt;
}

// The id alone is the key, so equal ids must mean the same layout. The returned pointer borrows
// from the cache. A failed build is not stored, so the next call tries it again.
const KeyboardLayoutMap* KeyboardLayoutMap::cached(const KeyboardInputSource& source,
                                                   Cache& cache) {
    if (auto found = cache.find(source.id); found != cache.end()) return &found->second;
    if (!source.layoutData) return nullptr;
    auto built = make(source.layoutData(), source.id);
    if (!built) return nullptr;
    return &cache.emplace(source.id, std::move(*built)).first->second;
}

// Returns copies, which stay usable after the cache is gone. The current layout comes first, then
// the ASCII-capable one if its id differs: a configuration of "ru,us" can give both maps, "us"
// alone gives one.
std::vector<KeyboardLayoutMap> KeyboardLayoutMap::current(const KeyboardInputSources& sources,
                                                          Cache& cache) {
    std::vector<KeyboardLayoutMap> out;
    for (auto source :
         {sources.currentKeyboardLayout(), sources.currentAsciiCapableKeyboardLayout(cache)}) {
        if (!source || source->id.empty()) continue;
        bool already = false;
        for (const auto& map : out)
            already = already || map.id() == source->id;
        if (already) continue;
        if (const KeyboardLayoutMap* map = cached(*source, cache)) out.push_back(*map);
    }
    return out;
}

// Builds a new map from the first match on each call, without using a cache.
std::optional<KeyboardLayoutMap> KeyboardLayoutMap::installed(const KeyboardInputSources& sources,
                                                              std::string_view id) {
    auto found = sources.installed(id);
    if (found.empty() || !found.front().layoutData) return std::nullopt;
    return make(found.front().layoutData(), found.front().id);
}

XkbKeyboardInputSources::XkbKeyboardInputSources(std::filesystem::path configuration,
                                                 std::map<std::string, std::string> environment)
    : configuration_(std::move(configuration)), environment_(std::move(environment)) {}

// Splits at the first "=", so the value may contain more of them: "A=b=c" stores "b=c" under "A".
std::map<std::string, std::string> XkbKeyboardInputSources::processEnvironment() {
    std::map<std::string, std::string> out;
    for (const std::string& entry : process::currentEnvironment()) {
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos) out[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return out;
}

std::optional<std::string> XkbKeyboardInputSources::compiledKeymap(const std::string& model,
                                                                   const std::string& layout,
                                                                   const std::string& variant,
                                                                   const std::string& options) {
    XkbContext context = newXkbContext();
    if (!context) return std::nullopt;
    xkb_rule_names names{};
    names.rules = "evdev";
    // An empty model falls back to the generic "pc105". The names structure only borrows its
    // strings, which the arguments keep alive through the compile call below.
    names.model = model.empty() ? "pc105" : model.c_str();
    names.layout = layout.c_str();
    names.variant = variant.c_str();
    names.options = options.c_str();
    XkbKeymap keymap(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::nullopt;
    // The library hands over a malloc'ed string, so it must be released with free, not delete.
    std::unique_ptr<char, decltype(&std::free)> text(
        xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
    if (!text) return std::nullopt;
    return std::string(text.get());
}

std::optional<XkbKeyboardInputSources::Configured> XkbKeyboardInputSources::configured() const {
    std::string text;
    try {
        Bytes bytes = files::readFileBounded(configuration_, maximumConfigurationBytes);
        text.assign(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        // A configuration that cannot be read counts as no configured layout, not as an error for
        // the caller.
        return std::nullopt;
    }
    auto values = shellAssignments(text);
    Configured out;
    out.model = values["XKBMODEL"];
    out.options = values["XKBOPTIONS"];
    if (values["XKBLAYOUT"].empty()) return std::nullopt;
    out.layouts = commaList(values["XKBLAYOUT"]);
    // An absent variant setting becomes a single empty variant, which stands for the layout's
    // default.
    out.variants = commaList(values["XKBVARIANT"]);
    return out;
}

// `index` must be within the layouts; the variant list may be shorter, and the missing ones count
// as empty. Layout "de" with variant "nodeadkeys" gets the id "de(nodeadkeys)", the form that
// installed() takes apart again.
KeyboardInputSource XkbKeyboardInputSources::source(const Configured& configured,
                                                    std::size_t index) const {
    const std::string layout = configured.layouts[index];
    const std::string variant =
        index < configured.variants.size() ? configured.variants[index] : std::string();
    KeyboardInputSource out;
    out.id = variant.empty() ? layout : layout + "(" + variant + ")";
    // The strings are captured by copy, so the source can outlive this object and the
    // configuration. Compilation waits until the data is asked for; a failure then gives empty
    // text, which KeyboardLayoutMap::make turns into no map.
    out.layoutData = [model = configured.model, layout, variant, options = configured.options] {
        return compiledKeymap(model, layout, variant, options).value_or(std::string());
    };
    return out;
}

std::optional<KeyboardInputSource> XkbKeyboardInputSources::currentKeyboardLayout() const {
    auto found = configured();
    if (!found) return std::nullopt;
    // Index 0 exists because the layout list has at least one element.
    return source(*found, 0);
}

// Goes through the configured layouts in order and returns the first that types all of a to z: for
// "ru,us" that is "us". Each layout tried goes through the cache, so a later request for the
// chosen map finds it there.
std::optional<KeyboardInputSource> XkbKeyboardInputSources::currentAsciiCapableKeyboardLayout(
    KeyboardLayoutMapCache& maps) const {
    auto found = configured();
    if (!found) return std::nullopt;
    for (std::size_t index = 0; index < found->layouts.size(); ++index) {
        KeyboardInputSource candidate = source(*found, index);
        const KeyboardLayoutMap* map = KeyboardLayoutMap::cached(candidate, maps);
        if (map && typesLatinLetters(*map)) return candidate;
    }
    return std::nullopt;
}

std::vector<KeyboardInputSource> XkbKeyboardInputSources::installed(std::string_view id) const {
    std::string layout(id);
    std::string variant;
    if (const std::size_t open = layout.find('('); open != std::string::npos) {
        if (!layout.ends_with(')')) return {};
        // Drops both parentheses: "de(nodeadkeys)" has 14 characters with the opening one at 2, so
        // the 10 characters from position 3 remain. The variant must be taken before the resize
        // below cuts it off.
        variant = layout.substr(open + 1, layout.size() - open - 2);
        layout.resize(open);
    }
    if (layout.empty()) return {};
    // Names become file and section lookups of the XKB data: only letters, digits, "_" and
    // "-" pass, so an id names one layout and cannot reach outside that data.
    for (char c : layout + variant) {
        const bool plainNameCharacter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plainNameCharacter) return {};
    }
    // Compiles at once, unlike source(), so a name that does not compile gives an empty list. The
    // returned source then carries the finished text.
    auto keymap = compiledKeymap("", layout, variant, "");
    if (!keymap) return {};
    KeyboardInputSource out;
    out.id = std::string(id);
    out.layoutData = [text = std::move(*keymap)] { return text; };
    return {out};
}

// Works on the environment given to the constructor. One toolkit variable naming a module other
// than "simple" is enough; otherwise XMODIFIERS decides.
bool XkbKeyboardInputSources::inputMethodActive() const {
    auto value = [&](const char* name) {
        auto found = environment_.find(name);
        return found == environment_.end() ? std::string() : found->second;
    };
    for (const char* name : {"GTK_IM_MODULE", "QT_IM_MODULE"}) {
        const std::string module = value(name);
        if (!module.empty() && module != "simple") return true;
    }
    const std::string modifiers = value("XMODIFIERS");
    if (const std::size_t at = modifiers.find("@im="); at != std::string::npos) {
        // Skips the four characters of "@im=" and stops at the next "@", if there is one:
        // "@im=ibus@x=y" gives "ibus". An empty name or "none" means no input method.
        std::string method = modifiers.substr(at + 4);
        method = method.substr(0, method.find('@'));
        return !method.empty() && method != "none";
    }
    return false;
}

}  // namespace corvane::core
