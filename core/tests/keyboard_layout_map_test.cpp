/*
 * Checks the maps that tell which key, with or without Shift, types a character in an XKB layout.
 * Maps are built from compiled keymap text, and for printable ASCII their strokes are compared
 * with the answers of the xkbcli tool. Further tests write a keyboard configuration file into a
 * temporary folder, build the current maps from it and follow what lands in the cache that the
 * caller passes in. The rest covers layouts looked up by name and input methods detected from
 * environment variables.
 */
#include "corvane/core/keyboard_layout_map.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/platform/process.hpp"

namespace corvane::core {
namespace {

using Stroke = KeyboardLayoutMap::Stroke;

// ASSERT macros need a function returning void, so a failed compilation is recorded with EXPECT
// and the result falls back to an empty text. KeyboardLayoutMap::make refuses that text, and the
// callers' ASSERT_TRUE on the map then stops the test.
std::string keymapOf(const std::string& layout, const std::string& variant = "") {
    auto keymap = XkbKeyboardInputSources::compiledKeymap("pc105", layout, variant, "");
    EXPECT_TRUE(keymap) << layout;
    return keymap.value_or("");
}

// Whether the `xkbcli` tool is found where the oracle below runs it from.
bool xkbcliInstalled() {
    // These folders must stay in step with the PATH that howToType sets; otherwise the test could
    // run without finding the tool, or be skipped although it is there.
    for (const char* folder : {"/usr/bin", "/bin"})
        if (::access((std::string(folder) + "/xkbcli").c_str(), X_OK) == 0) return true;
    return false;
}

// The stroke `xkbcli how-to-type` names for a character: the lowest evdev code below 128 that
// types it without modifiers, else with Shift alone.
std::optional<Stroke> howToType(const std::string& layout, char character) {
    process::RunOptions options;
    options.searchPath = true;
    options.environment = {"PATH=/usr/bin:/bin"};
    // The character goes in as its decimal code, so "1" is sent as 49 and cannot be mistaken for a
    // code itself.
    auto result = process::run({"xkbcli", "how-to-type", "--model", "pc105", "--layout", layout,
                                std::to_string(static_cast<int>(character))},
                               options);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    std::optional<Stroke> plain;
    std::optional<Stroke> shifted;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned keycode = 0;
        // XKB keycodes are evdev codes plus 8: keycode 38 is evdev 30, KEY_A. Lines that do not
        // start with a number, such as headings, are passed over, and the check for 8 keeps the
        // unsigned subtraction from wrapping round.
        if (std::sscanf(line.c_str(), "%u", &keycode) != 1 || keycode < 8 || keycode - 8 > 127)
            continue;
        const auto code = static_cast<std::uint16_t>(keycode - 8);
        const std::string modifiers = line.substr(line.find('['));
        // Strokes that need other modifiers, such as AltGr, match neither test, so a character
        // reachable only that way ends as nullopt.
        if (modifiers == "[ ]" && (!plain || code < plain->keyCode)) plain = Stroke{code, false};
        if (modifiers == "[ Shift ]" && (!shifted || code < shifted->keyCode))
            shifted = Stroke{code, true};
    }
    // A plain stroke wins even if the shifted one has a lower code.
    return plain ? plain : shifted;
}

TEST(KeyboardLayoutMap, UsLayoutTypesLettersDigitsAndSpaceButNoControls) {
    auto map = KeyboardLayoutMap::make(keymapOf("us"), "us");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->id(), "us");
    struct Case {
        const char* character;
        std::optional<Stroke> stroke;
    };
    // The star is expected on Shift+8, although the keypad has a key of its own for it. Control
    // characters, a letter the layout lacks, two characters at once and the empty text have no
    // stroke.
    const Case cases[] = {
        {"a", Stroke{KEY_A, false}},
        {"A", Stroke{KEY_A, true}},
        {"1", Stroke{KEY_1, false}},
        {"!", Stroke{KEY_1, true}},
        {" ", Stroke{KEY_SPACE, false}},
        {"*", Stroke{KEY_8, true}},
        {"\r", std::nullopt},
        {"\t", std::nullopt},
        {"\n", std::nullopt},
        {"\xC3\xA9", std::nullopt},
        {"ab", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // Both values of the second argument must give the same stroke for these characters.
        EXPECT_EQ(map->stroke(c.character, false), c.stroke) << c.character;
        EXPECT_EQ(map->stroke(c.character, true), c.stroke) << c.character;
    }
    for (const auto& [character, stroke] : map->plain())
        EXPECT_LT(stroke.keyCode, 128) << character;
}

TEST(KeyboardLayoutMap, AgreesWithXkbcliForPrintableAscii) {
    if (!xkbcliInstalled())
        GTEST_SKIP() << "xkbcli is not installed (scripts/install-deps installs it with "
                        "libxkbcommon-tools)";
    for (const std::string layout : {"us", "de", "fr"}) {
        auto map = KeyboardLayoutMap::make(keymapOf(layout), layout);
        ASSERT_TRUE(map) << layout;
        // Runs from the space to the tilde, 0x7E, and leaves out the delete character 0x7F. Where
        // the tool finds no stroke, the map must have none either.
        for (char character = 0x20; character < 0x7F; ++character)
            EXPECT_EQ(map->stroke(std::string(1, character), false), howToType(layout, character))
                << layout << " '" << character << "'";
    }
    auto german = KeyboardLayoutMap::make(keymapOf("de"), "de");
    ASSERT_TRUE(german);
    EXPECT_EQ(german->stroke("@", false), std::nullopt);  // needs AltGr
    // Key constants name positions after the US layout, so the German letter sits on
    // KEY_SEMICOLON.
    EXPECT_EQ(german->stroke("\xC3\xB6", false), (Stroke{KEY_SEMICOLON, false}));
    // A dead key types nothing by itself.
    EXPECT_EQ(german->stroke("^", false), std::nullopt);
}

TEST(KeyboardLayoutMap, RefusesLayoutDataWithoutCharacters) {
    EXPECT_FALSE(KeyboardLayoutMap::make("", "empty"));
    EXPECT_FALSE(KeyboardLayoutMap::make("not a keymap", "garbage"));
}

// Gives each test a folder named after the process and the test, so that tests running at the same
// time do not share a configuration file. The folder goes away after the test, with everything in
// it.
class KeyboardConfigurationFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("corvane-keyboard-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path write(const std::string& text) {
        auto path = folder_ / "keyboard";
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the path is returned. The name is fixed: a second call in one test replaces the earlier
        // configuration.
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path folder_;
};

TEST_F(KeyboardConfigurationFolder, CurrentMapsComeFromTheConfiguredLayouts) {
    KeyboardLayoutMap::Cache cache;
    XkbKeyboardInputSources usOnly(write("XKBMODEL=\"pc105\"\nXKBLAYOUT=\"us\"\n"), {});
    auto maps = KeyboardLayoutMap::current(usOnly, cache);
    // One map is enough here, since the us layout types ASCII itself.
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].id(), "us");
    EXPECT_EQ(cache.count("us"), 1u);

    // Russian types no Latin letters: the ASCII-capable layout is the second one.
    XkbKeyboardInputSources russian(
        write("# comment\nXKBLAYOUT=\"ru,us\"\nXKBVARIANT=\",dvorak\"\nXKBOPTIONS=\"\"\n"), {});
    // Variants pair with layouts by position: the empty entry before the comma belongs to ru, and
    // dvorak to us. The cache already holds plain "us" from above, which must not be taken for
    // "us(dvorak)".
    maps = KeyboardLayoutMap::current(russian, cache);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].id(), "ru");
    EXPECT_EQ(maps[1].id(), "us(dvorak)");
    EXPECT_EQ(maps[1].stroke("a", false), (Stroke{KEY_A, false}));
    // This check tells the variant apart, because the letter a is on the same key in both layouts,
    // while o is on KEY_S only in dvorak.
    EXPECT_EQ(maps[1].stroke("o", false), (Stroke{KEY_S, false}));

    // Without a configuration file there is no current layout, and the maps left in the cache must
    // not be returned instead.
    XkbKeyboardInputSources missing(folder_ / "absent", {});
    EXPECT_TRUE(KeyboardLayoutMap::current(missing, cache).empty());
    EXPECT_FALSE(missing.currentKeyboardLayout());
}

TEST_F(KeyboardConfigurationFolder, LaterCallsTakeEveryMapFromTheCache) {
    XkbKeyboardInputSources sources(write("XKBLAYOUT=\"ru,us\"\n"), {});
    KeyboardLayoutMap::Cache cache;
    ASSERT_EQ(KeyboardLayoutMap::current(sources, cache).size(), 2u);
    // Finding the ASCII-capable layout built each map once, into the cache.
    ASSERT_EQ(cache.size(), 2u);
    ASSERT_EQ(cache.count("ru"), 1u);

    // Swap the cached "ru" for a map that types Latin letters and drop "us": a second call that
    // reads the cache finds the current layout ASCII-capable and never builds "us" again.
    auto latinAsRussian = KeyboardLayoutMap::make(keymapOf("us"), "ru");
    ASSERT_TRUE(latinAsRussian);
    cache.erase("ru");
    cache.erase("us");
    cache.emplace("ru", *latinAsRussian);
    auto maps = KeyboardLayoutMap::current(sources, cache);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].id(), "ru");
    EXPECT_EQ(maps[0].stroke("a", false), (Stroke{KEY_A, false}));
    EXPECT_EQ(cache.count("us"), 0u);
}

TEST_F(KeyboardConfigurationFolder, InstalledLayoutsCompileByName) {
    // The configuration file is absent on purpose: the layout has to come from the identifier
    // alone.
    XkbKeyboardInputSources sources(folder_ / "absent", {});
    auto french = KeyboardLayoutMap::installed(sources, "fr");
    ASSERT_TRUE(french);
    EXPECT_EQ(french->stroke("a", false), (Stroke{KEY_Q, false}));
    auto dvorak = KeyboardLayoutMap::installed(sources, "us(dvorak)");
    ASSERT_TRUE(dvorak);
    EXPECT_EQ(dvorak->id(), "us(dvorak)");
    // Besides unknown names, an identifier is refused if it lists two layouts, leaves the bracket
    // open, has text after it or looks like a path.
    for (const char* id :
         {"zz-unknown", "us(no-such-variant)", "us,de", "", "us(dvorak", "../us", "us(dvorak)x"})
        EXPECT_FALSE(KeyboardLayoutMap::installed(sources, id)) << id;
}

TEST(XkbKeyboardInputSources, InputMethodFromTheSessionEnvironment) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool active;
    };
    // "simple", "@im=none" and empty values do not count as an input method, so a variable that is
    // merely set is not enough.
    const Case cases[] = {
        {{}, false},
        {{{"GTK_IM_MODULE", "ibus"}}, true},
        {{{"GTK_IM_MODULE", "simple"}, {"QT_IM_MODULE", ""}}, false},
        {{{"QT_IM_MODULE", "fcitx"}}, true},
        {{{"XMODIFIERS", "@im=fcitx"}}, true},
        {{{"XMODIFIERS", "@im=none"}}, false},
        {{{"XMODIFIERS", ""}}, false},
    };
    for (const Case& c : cases) {
        XkbKeyboardInputSources sources("/nonexistent", c.environment);
        // The message shows the first variable's value; an empty environment has no first entry to
        // read.
        EXPECT_EQ(KeyboardLayoutMap::inputMethodActive(sources), c.active)
            << (c.environment.empty() ? "" : c.environment.begin()->second);
    }
}

}  // namespace
}  // namespace corvane::core
