/*
 * Checks how mouse events become escape sequences. Plain tables first pin the bytes of a single
 * value and of a whole report, using free functions that need no terminal. The terminal tests then
 * feed mode-setting sequences, since the tracking mode decides the button code and the encoding
 * mode the shape of the report, and read the output from the delegate. Modes stay set within a
 * test, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include "corvane/termloom/mouse_reports.hpp"
#include "terminal_fixture.hpp"

using namespace corvane;
using namespace corvane::termloom;
using corvane::termloom::testing::TerminalFixture;

namespace {

std::string mouseReportText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// From 127 on a value takes the two-byte UTF-8 pattern: 127 gives 0xC0 + (127 >> 6) = C1 and 0x80
// + (127 & 63) = BF. The limit 2047 becomes a single NUL, and larger values become DF BF.
TEST(MouseReportsTest, UtfValuesUpToTheLimit) {
    struct Case {
        std::int64_t ch;
        std::string bytes;
    };
    const Case cases[] = {
        {0, std::string(1, '\0')},
        {32, " "},
        {126, "\x7e"},
        {127, "\xc1\xbf"},
        {128, "\xc2\x80"},
        {2046, "\xdf\xbe"},
        {2047, std::string(1, '\0')},
        {2048, "\xdf\xbf"},
        {70000, "\xdf\xbf"},
    };
    for (const Case& c : cases) {
        // The leading byte shows that the encoder appends to the buffer and keeps what was there.
        Bytes data{'>'};
        encodeMouseUtf(data, c.ch);
        EXPECT_EQ(mouseReportText(data), ">" + c.bytes) << c.ch;
    }
}

TEST(MouseReportsTest, ReportBytesByEncoding) {
    using P = MouseProtocolEncoding;
    struct Case {
        const char* name;
        P protocol;
        int b;
        MouseReportPosition at;
        // A std::string rather than a C string, because one expected report contains a NUL that
        // would otherwise end it early.
        std::string bytes;
    };
    // X10 sends button + 32 and position + 33, so column 250 gives 283 and is cut to 255. SGR
    // counts cells from 1 in decimal and marks a release with a final m after clearing the low two
    // button bits: 3 + 4 + 16 = 23 becomes 20. Pixel positions go out without the added 1.
    const Case cases[] = {
        {"x10 press", P::x10, 0, {0, 0, 0, 0}, "\x1b[M !!"},
        {"x10 clamps at 255", P::x10, 0, {250, 0, 0, 0}, "\x1b[M \xff!"},
        {"x10 clamps a far row", P::x10, 3, {5, 1000, 0, 0}, "\x1b[M#&\xff"},
        {"x10 release stays 3", P::x10, 3, {1, 2, 0, 0}, "\x1b[M#\"#"},
        {"x10 wheel with control", P::x10, 64 + 16, {0, 0, 0, 0}, "\x1b[Mp!!"},
        {"utf8 small", P::utf8, 0, {0, 0, 0, 0}, "\x1b[M !!"},
        {"utf8 two bytes at 127", P::utf8, 0, {94, 0, 0, 0}, "\x1b[M \xc1\xbf!"},
        {"utf8 limit value", P::utf8, 0, {2014, 0, 0, 0}, std::string("\x1b[M ") + '\0' + "!"},
        {"utf8 beyond the limit", P::utf8, 1, {0, 3000, 0, 0}, "\x1b[M!!\xdf\xbf"},
        {"sgr press", P::sgr, 0, {0, 0, 0, 0}, "\x1b[<0;1;1M"},
        {"sgr release", P::sgr, 3, {0, 0, 0, 0}, "\x1b[<0;1;1m"},
        {"sgr release keeps modifiers", P::sgr, 3 + 4 + 16, {9, 4, 0, 0}, "\x1b[<20;10;5m"},
        {"sgr motion is no release", P::sgr, 35, {0, 0, 0, 0}, "\x1b[<35;1;1M"},
        {"sgr wheel", P::sgr, 65, {299, 99, 0, 0}, "\x1b[<65;300;100M"},
        {"sgr is not clamped", P::sgr, 2, {4000, 0, 0, 0}, "\x1b[<2;4001;1M"},
        {"urxvt", P::urxvt, 0, {9, 4, 0, 0}, "\x1b[32;10;5M"},
        {"urxvt release stays 3", P::urxvt, 3, {0, 0, 0, 0}, "\x1b[35;1;1M"},
        {"sgr pixels", P::sgrPixel, 0, {3, 7, 150, 300}, "\x1b[<0;150;300M"},
        {"sgr pixels release", P::sgrPixel, 3 + 8, {3, 7, 0, 12}, "\x1b[<8;0;12m"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mouseReportText(encodeMouseReport(c.protocol, false, c.b, c.at)), c.bytes)
            << c.name;
        // The 8-bit form differs only in its introducer.
        std::string eightBit = "\x9b" + c.bytes.substr(2);
        EXPECT_EQ(mouseReportText(encodeMouseReport(c.protocol, true, c.b, c.at)), eightBit)
            << c.name;
    }
}

struct MouseTerminalTest : ::testing::Test, TerminalFixture {};

TEST_F(MouseTerminalTest, ButtonCodesAndModifiersFollowTheTrackingMode) {
    auto t = make(80, 24);
    // Mode off and X10 (DECSET 9) carry no modifier bits.
    EXPECT_EQ(t->encodeButton(4, false, true, true, true), 64);
    t->feed("\x1b[?9h");
    ASSERT_EQ(t->mouseMode, MouseMode::x10);
    EXPECT_EQ(t->encodeButton(4, false, true, false, false), 64);
    EXPECT_EQ(t->encodeButton(2, true, true, false, false), 3);

    struct Case {
        int button;
        bool release, shift, meta, control;
        int code;
    };
    // The wheel buttons 4 and 5 start at 64 and 65; shift adds 4, meta 8 and control 16, so 65 + 8
    // + 16 = 89. A release puts 3 in place of the button, wheel included: 3 + 4 + 8 + 16 = 31.
    const Case cases[] = {
        {1, false, false, false, false, 1}, {2, false, false, false, false, 2},
        {3, false, false, false, false, 0}, {0, false, false, false, false, 0},
        {6, false, false, false, false, 0}, {4, false, true, false, false, 68},
        {5, false, false, true, true, 89},  {1, true, false, false, false, 3},
        {5, true, true, true, true, 31},
    };
    for (const char* enable : {"\x1b[?1000h", "\x1b[?1002h", "\x1b[?1003h"}) {
        t->feed(enable);
        for (const Case& c : cases)
            EXPECT_EQ(t->encodeButton(c.button, c.release, c.shift, c.meta, c.control), c.code)
                << enable << " button " << c.button;
    }
}

TEST_F(MouseTerminalTest, ReportsUseTheChosenEncodingAndIntroducer) {
    auto t = make(80, 24);
    const auto event = [&](int b, std::int64_t x, std::int64_t y) {
        delegate->sent.clear();
        t->sendEvent(b, x, y);
        return delegate->sent;
    };
    EXPECT_EQ(event(0, 250, 0), "\x1b[M \xff!");
    t->feed("\x1b[?1005h");
    EXPECT_EQ(event(0, 94, 0), "\x1b[M \xc1\xbf!");
    t->feed("\x1b[?1015h");
    EXPECT_EQ(event(0, 9, 4), "\x1b[32;10;5M");
    t->feed("\x1b[?1006h");
    EXPECT_EQ(event(3, 0, 0), "\x1b[<0;1;1m");
    // Without pixel positions the cell position stands in for them.
    t->feed("\x1b[?1016h");
    EXPECT_EQ(event(0, 5, 6), "\x1b[<0;5;6M");
    delegate->sent.clear();
    t->sendEvent(0, 5, 6, 150, 300);
    EXPECT_EQ(delegate->sent, "\x1b[<0;150;300M");
    // Motion adds 32, so a motion with the release code is not a release.
    delegate->sent.clear();
    t->sendMotion(3, 5, 6, 7, 8);
    EXPECT_EQ(delegate->sent, "\x1b[<35;7;8M");
    // The flag changes the introducer of later reports. Going back to mode 1006 also ends pixel
    // positions, so cell 0 is reported as 1 again.
    t->cc.send8bit = true;
    t->feed("\x1b[?1006h");
    EXPECT_EQ(event(0, 0, 0), "\x9b<0;1;1M");
}

}  // namespace
