/*
 * Checks the bytes the terminal sends back when a program asks for its identity, status, cursor,
 * modes or version. Most tests are tables of ReportCase rows handed to check(), which builds a new
 * terminal for each row, feeds the setup, sends the request and compares both the reply and the
 * screen, so no row depends on the one before it. ESC SP G in a setup turns on 8-bit controls and
 * ESC SP F turns them off. Two tests do without check(): one calls the version identity builder
 * directly, the other reads the terminal's conformance fields after a feed.
 */
#include <gtest/gtest.h>

#include "terminal_fixture.hpp"

using namespace corvane;
using namespace corvane::termloom;
using corvane::termloom::testing::TerminalFixture;

namespace {

// Rows are positional initialisers, so the field order is part of every table and a new field
// belongs at the end with a default. A row that sets cursorStyle must spell out termName and sixel
// first, as the steady bar row does.
struct ReportCase {
    const char* name;
    std::string setup;  // fed first; its replies are dropped
    std::string request;
    std::string reply;
    std::string termName = "xterm-256color";
    bool sixel = true;
    CursorStyle cursorStyle = CursorStyle::blinkBlock;
};

struct TerminalReportsTest : ::testing::Test, TerminalFixture {
    // The expectations are non-fatal, so a failing row is reported by its name and the rows after
    // it still run.
    void check(const std::vector<ReportCase>& cases) {
        for (const auto& c : cases) {
            TerminalOptions options;
            options.termName = c.termName;
            options.enableSixelReported = c.sixel;
            options.cursorStyle = c.cursorStyle;
            auto t = make(80, 24, options);
            t->feed(c.setup);
            // Taken after the setup, because a setup may print: the pending wrap row leaves an "x"
            // on the screen that must not count as output of the request.
            const std::vector<std::string> screen = t->screenText();
            EXPECT_EQ(reply(*t, c.request), c.reply) << c.name;
            EXPECT_EQ(t->screenText(), screen) << c.name << ": the request prints nothing";
        }
    }
};

const std::string xtversion = "\x1bP>|Termloom 1.19.0-corvane-checkpoints+1.19.0:\x1b\\";

// The primary answer depends on the terminal name, and an unlisted name such as vt100 gets none,
// while the secondary answer ignores the name. A parameter of 0 equals no parameter, and 1
// silences the primary request. Sixel support shows as the 4 after 65: "65;4;1;2" with it,
// "65;1;2" without.
TEST_F(TerminalReportsTest, DeviceAttributesBySevenAndEightBitIntroducers) {
    check({
        {"DA1 xterm with sixel", "", "\x1b[c", "\x1b[?65;4;1;2;6;21;22;17;28c"},
        {"DA1 xterm without sixel", "", "\x1b[0c", "\x1b[?65;1;2;6;21;22;17;28c", "xterm", false},
        {"DA1 screen", "", "\x1b[c", "\x1b[?1;2c", "screen-256color"},
        {"DA1 rxvt-unicode", "", "\x1b[c", "\x1b[?1;2c", "rxvt-unicode"},
        {"DA1 linux", "", "\x1b[c", "\x1b[?6c", "linux"},
        {"DA1 unknown name", "", "\x1b[c", "", "vt100"},
        {"DA1 with a parameter", "", "\x1b[1c", ""},
        {"DA2 any name", "", "\x1b[>c", "\x1b[>65;20;1c", "vt100"},
        {"DA2 explicit zero", "", "\x1b[>0c", "\x1b[>65;20;1c"},
        {"tertiary attributes", "", "\x1b[=c", "\x1bP!|00000000\x1b\\"},
        {"tertiary attributes 8-bit", "\x1b G", "\x1b[=c", "\x90!|00000000\x9c"},
        {"DA1 8-bit", "\x1b G", "\x1b[c", "\x9b?65;4;1;2;6;21;22;17;28c"},
        {"DA2 8-bit", "\x1b G", "\x1b[>c", "\x9b>65;20;1c"},
        {"DA2 after the conformance change", "\x1b[62;2\"p", "\x1b[>c", "\x9b>65;20;1c"},
        {"back to 7-bit", "\x1b G\x1b F", "\x1b[>c", "\x1b[>65;20;1c"},
    });
}

TEST_F(TerminalReportsTest, DeviceStatusAndCursorReports) {
    // Region from row 5 (0-based) on, origin mode, then the cursor on the region's third row.
    const std::string originSetup = "\x1b[6;20r\x1b[?6h\x1b[3;5H";
    check({
        {"status", "", "\x1b[5n", "\x1b[0n"},
        {"cursor", "\x1b[3;7H", "\x1b[6n", "\x1b[3;7R"},
        {"cursor 8-bit", "\x1b G\x1b[3;7H", "\x1b[6n",
         "\x9b"
         "3;7R"},
        {"pending wrap reports the last column", "\x1b[1;80Hx", "\x1b[6n\x1b[?6n",
         "\x1b[1;80R\x1b[?1;80;1R"},
        {"cursor in origin mode", originSetup, "\x1b[6n", "\x1b[3;5R"},
        {"extended cursor in origin mode", originSetup, "\x1b[?6n", "\x1b[?3;5;1R"},
        {"extended cursor", "\x1b[3;7H", "\x1b[?6n", "\x1b[?3;7;1R"},
        {"printer", "", "\x1b[?15n", "\x1b[?10n"},
        {"user-defined keys", "", "\x1b[?25n", "\x1b[?21n"},
        {"keyboard", "", "\x1b[?26n", "\x1b[?27;1;0;0n"},
        {"locator", "", "\x1b[?55n", "\x1b[?53n"},
        {"locator type", "", "\x1b[?56n", "\x1b[?57;1n"},
        {"macro space", "", "\x1b[?62n", "\x1b[0*{"},
        {"checksum with id", "", "\x1b[?63;7n", "\x1bP7!~0000\x1b\\"},
        {"checksum without id", "", "\x1b[?63n", "\x1bP0!~0000\x1b\\"},
        {"checksum 8-bit", "\x1b G", "\x1b[?63;7n",
         "\x90"
         "7!~0000\x9c"},
        {"data integrity", "", "\x1b[?75n", "\x1b[?70n"},
        {"sessions", "", "\x1b[?85n", "\x1b[?83n"},
        {"unknown", "", "\x1b[7n\x1b[?7n\x1b[>6n", ""},
    });
}

TEST_F(TerminalReportsTest, IdentificationAnswersAsDeviceAttributes) {
    // Each request is followed by a cursor report: ESC Z prints nothing and moves nothing.
    const std::string da1 = "\x1b[?65;4;1;2;6;21;22;17;28c";
    // The rows follow the primary attributes request in name, sixel flag and 8-bit setting. An
    // unlisted name leaves the cursor report as the whole reply, and two requests in a row give
    // two full answers.
    check({
        {"DECID", "\x1b[3;7H", "\x1bZ\x1b[6n", da1 + "\x1b[3;7R"},
        {"DECID without sixel", "", "\x1bZ\x1b[6n", "\x1b[?65;1;2;6;21;22;17;28c\x1b[1;1R", "xterm",
         false},
        {"DECID screen", "", "\x1bZ\x1b[6n", "\x1b[?1;2c\x1b[1;1R", "screen"},
        {"DECID linux", "", "\x1bZ\x1b[6n", "\x1b[?6c\x1b[1;1R", "linux"},
        {"DECID unknown name", "", "\x1bZ\x1b[6n", "\x1b[1;1R", "vt100"},
        {"DECID 8-bit", "\x1b G", "\x1bZ",
         "\x9b"
         "?65;4;1;2;6;21;22;17;28c"},
        {"DECID twice", "", "\x1bZ\x1bZ", da1 + da1},
    });
}

TEST_F(TerminalReportsTest, CursorStyleRequestAnswersTheStyleInForce) {
    // Each answer is followed by the cursor report asked for after the request.
    const auto answer = [](std::string_view number) {
        return "\x1bP1$r" + std::string(number) + " q\x1b\\\x1b[1;1R";
    };
    // The space before the final q is part of the control's name. The cursor report behind the
    // terminator shows that the string has ended and that the next sequence is still obeyed.
    const std::string request = "\x1bP$q q\x1b\\\x1b[6n";
    using S = CursorStyle;
    // The rows for 0 and 7 first set another style, so that a change can be told from no change: 4
    // then 0 must answer 1, while 5 then 7 must still answer 5. Without its space, 4q is a
    // different control and the starting style 1 stays.
    check({
        {"the options' style", "", request, answer("1")},
        {"the options' steady bar", "", request, answer("6"), "xterm-256color", true, S::steadyBar},
        {"the options' blinking underline", "", request, answer("3"), "xterm-256color", true,
         S::blinkUnderline},
        {"0 is the blinking block", "\x1b[4 q\x1b[0 q", request, answer("1")},
        {"1", "\x1b[1 q", request, answer("1")},
        {"2", "\x1b[2 q", request, answer("2")},
        {"3", "\x1b[3 q", request, answer("3")},
        {"4", "\x1b[4 q", request, answer("4")},
        {"5", "\x1b[5 q", request, answer("5")},
        {"6 over the options' style", "\x1b[6 q", request, answer("6"), "xterm-256color", true,
         S::blinkUnderline},
        {"7 changes nothing", "\x1b[5 q\x1b[7 q", request, answer("5")},
        {"no space is no style", "\x1b[4q", request, answer("1")},
        {"8-bit", "\x1b G\x1b[2 q", request,
         "\x90"
         "1$r2 q\x9c\x9b"
         "1;1R"},
    });
}

TEST_F(TerminalReportsTest, VersionIsAlwaysSevenBit) {
    // Even after ESC SP G the answer opens with ESC P and closes with ESC \, unlike the attribute
    // reports. An explicit 0 equals no parameter, and 1 gets no answer.
    check({
        {"XTVERSION", "", "\x1b[>q", xtversion},
        {"XTVERSION zero", "", "\x1b[>0q", xtversion},
        {"XTVERSION 8-bit setting", "\x1b G", "\x1b[>q", xtversion},
        {"XTVERSION with a parameter", "", "\x1b[>1q", ""},
    });
}

// A leading v and control characters are dropped, and a part that ends up empty takes its
// separator with it. "v2\x07.0" becomes 2.0, "v" alone leaves nothing, and a third part of
// "unknown" counts as absent.
TEST(TerminalVersionIdentity, FiltersAndBoundsItsParts) {
    EXPECT_EQ(Terminal::xtVersionIdentity("v", std::nullopt, "unknown"), "Termloom:");
    EXPECT_EQ(Terminal::xtVersionIdentity("v2\x07.0", std::nullopt, std::nullopt), "Termloom 2.0:");
    EXPECT_EQ(Terminal::xtVersionIdentity(std::nullopt, "\x01", "3"), "Termloom+3:");
    // The length bound covers the whole identity and must not cut off the closing colon: 400
    // characters go in, 256 come out, and the last is still ':'.
    const std::string identity = Terminal::xtVersionIdentity(std::string(400, 'b'), "", "");
    EXPECT_EQ(identity.size(), 256u);
    EXPECT_EQ(identity.back(), ':');
}

TEST_F(TerminalReportsTest, ModeReports) {
    // The digit after the semicolon is the state: 0 not recognised, 1 set, 2 reset, 4 permanently
    // reset. Mouse mode 9 must not make 1000 read as set, whereas entering the alternate screen
    // through 1049 does make 47 read as set.
    check({
        {"X10 mouse asked for 1000", "\x1b[?9h", "\x1b[?1000$p", "\x1b[?1000;2$y"},
        {"X10 mouse asked for 9", "\x1b[?9h", "\x1b[?9$p", "\x1b[?9;1$y"},
        {"1047 off", "", "\x1b[?1047$p", "\x1b[?1047;2$y"},
        {"1047 on", "\x1b[?1047h", "\x1b[?1047$p", "\x1b[?1047;1$y"},
        {"a mode not provided", "", "\x1b[?95$p", "\x1b[?95;0$y"},
        {"insert mode on", "\x1b[4h", "\x1b[4$p", "\x1b[4;1$y"},
        {"insert mode off", "", "\x1b[4$p", "\x1b[4;2$y"},
        {"unknown ANSI mode", "", "\x1b[21$p", "\x1b[21;0$y"},
        {"permanently reset ANSI", "", "\x1b[13$p", "\x1b[13;4$y"},
        {"permanently reset DEC", "", "\x1b[?1034$p", "\x1b[?1034;4$y"},
        {"origin mode", "\x1b[?6h", "\x1b[?6$p", "\x1b[?6;1$y"},
        {"auto-wrap on after start", "", "\x1b[?7$p", "\x1b[?7;1$y"},
        {"cursor hidden", "\x1b[?25l", "\x1b[?25$p", "\x1b[?25;2$y"},
        {"alternate screen", "\x1b[?1049h", "\x1b[?47$p", "\x1b[?47;1$y"},
        {"132 columns", "", "\x1b[?3$p", "\x1b[?3;2$y"},
        {"sgr mouse", "\x1b[?1006h", "\x1b[?1006$p", "\x1b[?1006;1$y"},
        {"synchronized output", "\x1b[?2026h", "\x1b[?2026$p", "\x1b[?2026;1$y"},
        {"bidirectional support", "\x1b[8l", "\x1b[8$p", "\x1b[8;2$y"},
        {"8-bit", "\x1b G", "\x1b[?6$p", "\x9b?6;2$y"},
    });
}

TEST_F(TerminalReportsTest, ConformanceLevelChoosesEightBitControls) {
    struct Case {
        const char* input;
        bool send8bit;
    };
    // The second parameter picks the control width: 2 and an explicit 0 give 8-bit, 1 gives 7-bit,
    // and leaving it out on a new terminal gives 7-bit too. Level 61 forces 7-bit whatever
    // follows, so 61;2 undoes an earlier 62;2.
    for (const Case& c : std::vector<Case>{{"\x1b[62;2\"p", true},
                                           {"\x1b[62;0\"p", true},
                                           {"\x1b[62;2\"p\x1b[62;1\"p", false},
                                           {"\x1b[62;2\"p\x1b[61;2\"p", false},
                                           {"\x1b[65\"p", false}}) {
        auto t = make();
        t->feed(c.input);
        EXPECT_EQ(t->cc.send8bit, c.send8bit) << c.input;
    }
    // One terminal takes both levels in turn, so the second check also shows that a level can be
    // raised again after being lowered to 61.
    auto t = make();
    t->feed("\x1b[61;2\"p");
    EXPECT_EQ(t->conformance, TerminalConformance::vt100);
    t->feed("\x1b[63\"p");
    EXPECT_EQ(t->conformance, TerminalConformance::vt300);
}

}  // namespace
