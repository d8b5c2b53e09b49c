/*
 * Checks how SGR sequences change the terminal's current attribute, and how that attribute reaches
 * printed cells and turns back into SGR text. Expected values are built by with(), and after()
 * feeds one string to a new terminal and returns the attribute it ends with. The round trip joins
 * the two directions by feeding toSgr() output back through after(). The last test covers codes
 * the parser does not know, which are skipped and logged only on request.
 */
#include <gtest/gtest.h>

#include "corvane/platform/log.hpp"
#include "terminal_fixture.hpp"

using namespace corvane;
using namespace corvane::termloom;
using corvane::termloom::testing::TerminalFixture;

namespace {

using C = AttributeColor;

// The underline bit in style and the underline shape are separate fields, and equality covers
// both. An expected underline therefore needs the bit as well as a shape: SGR 4 is the underline
// bit plus single.
Attribute with(std::uint8_t style, C fg = C::defaultColor(), C bg = C::defaultColor(),
               UnderlineStyle underline = UnderlineStyle::none,
               std::optional<C> underlineColor = std::nullopt) {
    Attribute a;
    a.style.rawValue = style;
    a.fg = fg;
    a.bg = bg;
    a.underlineStyle = underline;
    a.underlineColor = underlineColor;
    return a;
}

struct TerminalSgrTest : ::testing::Test, TerminalFixture {
    // Returns a copy, since the terminal it was read from is destroyed on return.
    Attribute after(std::string_view sgr) {
        auto t = make();
        t->feed(sgr);
        return t->currentAttribute();
    }
};

TEST_F(TerminalSgrTest, AttributesColoursAndDefaults) {
    constexpr auto bold = CharacterStyle::bold;
    constexpr auto underline = CharacterStyle::underline;
    struct Case {
        const char* sgr;
        Attribute expected;
    };
    // Code 22 clears both bold and dim. Colour values above 255 are clamped, so 300 and 999 become
    // 255. The colon form of a true colour may carry an empty slot before red or leave it out. A
    // cut-short colour drops 38 or 48 and its mode number, and what remains is read as ordinary
    // codes: 38;5 does not turn on blink, but 38;2;1;2 leaves 1 and 2, which set bold and dim.
    const std::vector<Case> cases{
        {"\x1b[1;2;3;5;7;8;9m",
         with(bold | CharacterStyle::dim | CharacterStyle::italic | CharacterStyle::blink |
              CharacterStyle::inverse | CharacterStyle::invisible | CharacterStyle::crossedOut)},
        {"\x1b[1;2;3;5;7;8;9m\x1b[22;23;25;27;28;29m", with(0)},
        {"\x1b[4m", with(underline, {}, {}, UnderlineStyle::single)},
        {"\x1b[4:3m", with(underline, {}, {}, UnderlineStyle::curly)},
        {"\x1b[4:5m", with(underline, {}, {}, UnderlineStyle::dashed)},
        {"\x1b[4:3m\x1b[4:0m", with(0)},
        {"\x1b[21m", with(underline, {}, {}, UnderlineStyle::double_)},
        {"\x1b[4:2m\x1b[24m", with(0)},
        {"\x1b[31;42m", with(0, C::ansi256(1), C::ansi256(2))},
        {"\x1b[97;107m", with(0, C::ansi256(15), C::ansi256(15))},
        {"\x1b[90;100m", with(0, C::ansi256(8), C::ansi256(8))},
        {"\x1b[31;42m\x1b[39;49m", with(0)},
        {"\x1b[1;31m\x1b[m", with(0)},
        {"\x1b[1;31m\x1b[0m", with(0)},
        {"\x1b[1;31;0;4m", with(underline, {}, {}, UnderlineStyle::single)},
        {"\x1b[>4m", with(0)},
        // Extended colours, semicolon and colon forms.
        {"\x1b[38;5;196m", with(0, C::ansi256(196))},
        {"\x1b[38;5m", with(0)},
        {"\x1b[38:5:300m", with(0, C::ansi256(255))},
        {"\x1b[48:2::255:128:0m", with(0, {}, C::trueColor(255, 128, 0))},
        {"\x1b[48:2:255:128:0m", with(0, {}, C::trueColor(255, 128, 0))},
        {"\x1b[38;2;1;2m", with(bold | CharacterStyle::dim)},
        {"\x1b[38:2:1:2:3;1m", with(bold, C::trueColor(1, 2, 3))},
        {"\x1b[38;2;10;20;30;4m",
         with(underline, C::trueColor(10, 20, 30), {}, UnderlineStyle::single)},
        {"\x1b[58;5;9m", with(0, {}, {}, UnderlineStyle::none, C::ansi256(9))},
        {"\x1b[58:2::1:2:3m\x1b[59m", with(0)},
        {"\x1b[38;5;196;48;5;17m", with(0, C::ansi256(196), C::ansi256(17))},
        // Colour codes first, then codes of every other kind, cut-short colours and resets.
        {"\x1b[31;1;42m", with(bold, C::ansi256(1), C::ansi256(2))},
        {"\x1b[38;5;300;48;2;1;999;3m", with(0, C::ansi256(255), C::trueColor(1, 255, 3))},
        {"\x1b[1;31m\x1b[0;38;2;4;5;6;49m", with(0, C::trueColor(4, 5, 6))},
        {"\x1b[31;48;5m", with(0, C::ansi256(1))},
        {"\x1b[32;38;2;1;2m", with(bold | CharacterStyle::dim, C::ansi256(2))},
        {"\x1b[94;104;38;5;1;21m",
         with(underline, C::ansi256(1), C::ansi256(12), UnderlineStyle::double_)},
    };
    // The + 1 skips the ESC, so that the failure message does not send a control sequence to the
    // console.
    for (const auto& c : cases)
        EXPECT_EQ(after(c.sgr), c.expected) << c.sgr + 1;
}

TEST_F(TerminalSgrTest, ToSgrRoundTrips) {
    // Dim, italic and crossed-out are not in this set, so the round trip makes no statement about
    // them.
    constexpr auto reported = CharacterStyle::bold | CharacterStyle::underline |
                              CharacterStyle::blink | CharacterStyle::inverse |
                              CharacterStyle::invisible;
    // One colour for each way SGR can write it: default, 0 to 7, 8 to 15, the rest of the 256 and
    // true colour. Three styles with five foregrounds and five backgrounds make 75 attributes.
    const std::vector<C> colours{C::defaultColor(), C::ansi256(3), C::ansi256(12), C::ansi256(200),
                                 C::trueColor(9, 99, 250)};
    for (std::uint8_t style : {std::uint8_t{0}, std::uint8_t{reported},
                               std::uint8_t{CharacterStyle::bold | CharacterStyle::inverse}}) {
        for (const C& fg : colours) {
            for (const C& bg : colours) {
                const Attribute a =
                    with(style, fg, bg,
                         (style & CharacterStyle::underline) ? UnderlineStyle::single
                                                             : UnderlineStyle::none);
                // Only ESC [ is added here, so toSgr() has to supply the final m. Without it the
                // sequence would not end and the attribute would stay plain.
                EXPECT_EQ(after("\x1b[" + a.toSgr()), a) << a.toSgr();
            }
        }
    }
}

TEST_F(TerminalSgrTest, PrintedCellsCarryTheAttribute) {
    auto t = make();
    // The reset comes between the two letters, so A must keep the attribute that was current when
    // it was printed.
    t->feed("\x1b[1;38;5;100mA\x1b[mB");
    const BufferLine& line = *t->getLine(0);
    EXPECT_EQ(t->buffer().attributeOf(line[0]), with(CharacterStyle::bold, C::ansi256(100)));
    EXPECT_EQ(t->buffer().attributeOf(line[1]), Attribute::plain());
}

TEST_F(TerminalSgrTest, UnknownAttributesGoToTheLogWhenAsked) {
    // Must exist before the feeds, because it gathers the entries they cause.
    log::CaptureSink capture;
    auto t = make();
    t->feed("\x1b[1;66m");
    EXPECT_TRUE(capture.entries().empty());
    t->silentLog = false;
    t->feed("\x1b[1;66m");
    // Fatal, because the next check indexes the first entry. One entry after two identical feeds
    // shows that the first feed, made while silentLog had its starting value, logged nothing.
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].message, "Unknown SGR attribute: 66 [1, 66]");
    // The unknown 66 does not undo the bold set by the 1 in front of it.
    EXPECT_EQ(t->currentAttribute(), with(CharacterStyle::bold));
}

}  // namespace
