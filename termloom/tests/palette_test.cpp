/*
 * Checks colour conversion, palette generation, character sets and key sequences by calling them
 * directly, with no terminal involved. Colours go from text or 8-bit values to 16-bit components
 * and back. The palette tests pass a fixed palette through base() into a generator and read the
 * resulting list by index: base colours first, then the 6x6x6 cube, then 24 greys.
 */
#include <gtest/gtest.h>

#include "corvane/termloom/charsets.hpp"
#include "corvane/termloom/color.hpp"
#include "corvane/termloom/control_codes.hpp"

namespace corvane::termloom {
namespace {

std::vector<Color> base(const Palette16& palette) {
    return {palette.begin(), palette.end()};
}

TEST(ColorTest, ConstructionAndText) {
    // 300 is clamped to 255 rather than cut to its low byte, and 255 widens to 0xFFFF, so red and
    // green come out equal.
    EXPECT_EQ(Color::fromRgb8(300, 255, 0), (Color{0xFFFF, 0xFFFF, 0}));
    EXPECT_EQ(Color::defaultForeground.formatAsXcolor(), "rgb:8a3d/8a3d/8a3d");
    EXPECT_EQ((Color{0xFFFF, 0x8080, 0}).formatted(), "rgb:ffff/8080/0000");
    EXPECT_EQ(terminalAppColors[1], Color::fromRgb8(0xC2, 0x36, 0x21));
    EXPECT_EQ(json::decode<Color>(json::encode(Color{1, 2, 65535})), (Color{1, 2, 65535}));
    EXPECT_THROW(json::decode<Color>(R"({"red":1,"green":2})"), json::DecodeError);
}

TEST(ColorTest, Parsing) {
    // A single digit fills only the high half of a byte, which is then doubled: f becomes F0, then
    // 0xF0F0. Short white is therefore darker than "#ffffff".
    EXPECT_EQ(Color::parse("#fff"), (Color{0xF0F0, 0xF0F0, 0xF0F0}));
    EXPECT_EQ(Color::parse("#ffffff"), (Color{0xFFFF, 0xFFFF, 0xFFFF}));
    EXPECT_EQ(Color::parse("#fffffffff")->red >> 4, 0xFFF);
    EXPECT_EQ(Color::parse("#ffffffffffff"), (Color{0xFFFF, 0xFFFF, 0xFFFF}));
    EXPECT_EQ(Color::parse("rgb:0/80/ffff"),
              (Color{0, 0x0080, 0xFFFF}));  // all read at four digits
    for (const char* bad : {"#ffff", "#ggg", "rgb:1/2", "rgb:1//2/3", "rgb:12345/0/0", "red", ""})
        EXPECT_EQ(Color::parse(bad), std::nullopt) << bad;

    // Unlike parse, parseColor takes raw bytes and forgives errors: a bad digit or a missing
    // component counts as zero, but no component at all still gives nullopt.
    auto lenient = [](std::string_view text) {
        return Color::parseColor({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    };
    EXPECT_EQ(lenient("#1z3"), (Color{0x1010, 0, 0x3030}));
    EXPECT_EQ(lenient("rgb:"), std::nullopt);
    EXPECT_EQ(lenient("rgb:ff"), (Color{0xFFFF, 0, 0}));
    // The longest component sets the digit count for all three. With fff present, ff is read as
    // 0x0FF, not scaled up to full intensity.
    EXPECT_EQ(lenient("rgb:f/ff/fff")->blue >> 4, 0xFFF);
    EXPECT_EQ(lenient("rgb:f/ff/fff")->green >> 4, 0x0FF);
}

TEST(PaletteTest, XtermTable) {
    std::vector<Color> table = generateXtermPalette(base(xtermColors));
    ASSERT_EQ(table.size(), 256u);
    EXPECT_EQ(table[16], Color::fromRgb8(0, 0, 0));
    EXPECT_EQ(table[21], Color::fromRgb8(0, 0, 255));
    EXPECT_EQ(table[231], Color::fromRgb8(255, 255, 255));
    EXPECT_EQ(table[232], Color::fromRgb8(8, 8, 8));
    EXPECT_EQ(table[255], Color::fromRgb8(238, 238, 238));
    std::vector<Color> seven(xtermColors.begin(), xtermColors.begin() + 7);
    // The 216 cube colours and 24 greys follow however many base colours are given, so 7 + 240 =
    // 247.
    EXPECT_EQ(generateBase16LabPalette(seven, std::nullopt, std::nullopt, false).size(), 247u);
}

TEST(PaletteTest, LabTable) {
    const Color white = Color::fromRgb8(255, 255, 255), black = Color::fromRgb8(0, 0, 0);
    auto dark = generateBase16LabPalette(base(terminalAppColors), black, white, false);
    auto light = generateBase16LabPalette(base(terminalAppColors), white, black, false);
    ASSERT_EQ(dark.size(), 256u);
    // With the last argument false, the darker of the two given colours goes to the start of the
    // cube whichever way round they are passed. With true, the order of the arguments is kept, so
    // white lands at 16.
    EXPECT_EQ(dark, light);
    EXPECT_EQ(dark[16], black);
    EXPECT_EQ(dark[231], white);
    auto harmonious = generateBase16LabPalette(base(terminalAppColors), white, black, true);
    EXPECT_EQ(harmonious[16], white);
    EXPECT_EQ(harmonious[231], black);
    // The corners of the cube are the base colours themselves, quantised to 8 bits.
    auto plain = generateBase16LabPalette(base(paleColors), std::nullopt, std::nullopt, false);
    // A cube index is 16 + 36r + 6g + b, so full red is 5 * 36 = 180 past the start.
    EXPECT_EQ(plain[16 + 180], paleColors[1]);  // r = 5, g = 0, b = 0
    EXPECT_EQ(plain[16 + 5], paleColors[4]);    // b = 5
    for (const Palette16* palette :
         {&paleColors, &vgaColors, &terminalAppColors, &xtermColors, &defaultInstalledColors}) {
        auto table = generateBase16LabPalette(base(*palette), std::nullopt, std::nullopt, false);
        EXPECT_EQ(table[16 + 30], (*palette)[2]);  // g = 5
    }
    EXPECT_EQ(json::encode(Ansi256PaletteStrategy::base16Lab), R"({"base16Lab":{}})");
    // Unknown keys are ignored, but two known strategies at once are ambiguous and throw.
    EXPECT_EQ(json::decode<Ansi256PaletteStrategy>(R"({"xterm":{},"other":{}})"),
              Ansi256PaletteStrategy::xterm);
    EXPECT_THROW(json::decode<Ansi256PaletteStrategy>(R"({"xterm":{},"base16Lab":{}})"),
                 json::DecodeError);
}

TEST(CharSetsTest, Designators) {
    const auto& all = CharSets::all();
    std::string keys;
    for (const auto& [designator, set] : all)
        keys += static_cast<char>(designator);
    EXPECT_EQ(keys, "024567=ABCEHKQRYZ");
    EXPECT_EQ(all.at('0'), all.at('2'));
    EXPECT_EQ(all.at('5'), all.at('C'));
    EXPECT_EQ(all.at('6'), all.at('E'));
    EXPECT_EQ(all.at('7'), all.at('H'));
    EXPECT_TRUE(all.at('B').empty());
    EXPECT_EQ(all.at('4').at(0x7C), "f");
    EXPECT_EQ(all.at('4').at(0x5B), "\xC4\xB3");  // one ligature character
    EXPECT_EQ(all.at('0').size(), 31u);
    EXPECT_EQ(all.at('0').count(0x5F), 0u);
    EXPECT_EQ(all.at('0').at(0x71), "\xE2\x94\x80");
    EXPECT_EQ(all.count('1'), 0u);
}

TEST(EscapeSequencesTest, KeysAndPasteMarkers) {
    using S = EscapeSequences::Sequence;
    EXPECT_EQ(EscapeSequences::cmdF[4], (S{0x1B, '[', '1', '5', '~'}));
    // The index is the key number less one, and the codes have gaps: F5 sends 15 but F6 sends 17.
    EXPECT_EQ(EscapeSequences::cmdF[5], (S{0x1B, '[', '1', '7', '~'}));
    EXPECT_EQ(EscapeSequences::cmdF[10], (S{0x1B, '[', '2', '3', '~'}));
    EXPECT_EQ(EscapeSequences::controlLeft, (S{0x1B, '[', '1', ';', '5', 'D'}));
    EXPECT_EQ(EscapeSequences::cmdBackTab, (S{0x1B, '[', 'Z'}));
    EXPECT_EQ(EscapeSequences::moveUpApp, (S{0x1B, 'O', 'A'}));
    // The marker is shared mutable state, so it is saved here and put back at the end, or later
    // users in the process would see "<".
    S original = EscapeSequences::bracketedPasteStart;
    EXPECT_EQ(original, (S{0x1B, '[', '2', '0', '0', '~'}));
    EscapeSequences::bracketedPasteStart = {'<'};
    EXPECT_EQ(EscapeSequences::bracketedPasteStart, S{'<'});
    EscapeSequences::bracketedPasteStart = original;
}

}  // namespace
}  // namespace corvane::termloom
