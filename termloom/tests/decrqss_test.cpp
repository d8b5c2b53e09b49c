/*
 * Feeds DECRQSS requests (DCS $ q, a setting, ST) through the real parser and compares the
 * replies. One test terminal serves both ends: the parser obtains the status handler from it, and
 * that handler answers with the terminal's fixed values through its sendResponse. A recognised
 * setting gives 1$r, any value and the setting's own characters; an unknown or overlong one gives
 * 0$r.
 */
#include "corvane/termloom/decrqss.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::termloom {
namespace {

// A parser whose terminal answers setting requests from fixed values; replies are recorded.
class StatusTerminal : public ParserTerminal, public StatusReporter {
  public:
    std::vector<std::string> replies;
    std::vector<std::string> notices;
    bool eightBit = false;
    int cursorStyle = 4;

    // Rows and columns here count from 0 with both ends included, while replies count from 1: 0
    // and 23 become 1;24, and 0 and 79 become 1;80.
    std::int64_t scrollTop() const override { return 0; }
    std::int64_t scrollBottom() const override { return 23; }
    std::int64_t marginLeft() const override { return 0; }
    std::int64_t marginRight() const override { return 79; }
    // The final m is part of this value, and the expected reply carries the text unchanged after
    // 1$r.
    std::string currentSgr() const override { return "0;1;31m"; }
    int cursorStyleNumber() const override { return cursorStyle; }
    bool send8bit() const override { return eightBit; }
    void sendResponse(ByteView reply) override { replies.emplace_back(asText(reply)); }
    void logNotice(std::string_view message) override { notices.emplace_back(message); }

    void handlePrint(ByteView, bool) override {}
    void handlePrintStateReset() override {}
    void handleExecute(std::uint8_t) override {}
    bool handleCsi(std::uint8_t, std::span<const int>, ByteView) override { return true; }
    bool handleEsc(ByteView, std::uint8_t) override { return true; }
    bool handleOsc(int, ByteView) override { return true; }
    void handleKittyGraphics(ByteView) override {}
    std::unique_ptr<DcsHandler> makeStatusStringHandler() override {
        return std::make_unique<DECRQSS>(*this);
    }
    std::unique_ptr<DcsHandler> makeSixelHandler() override { return nullptr; }
    bool textOnly() const override { return false; }
    bool namesItselfTmux() const override { return false; }
};

TEST(DECRQSS, AnswersEachSettingThroughTheParser) {
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"r", "\x1bP1$r1;24r\x1b\\"},
        {"s", "\x1bP1$r1;80s\x1b\\"},
        {"m", "\x1bP1$r0;1;31m\x1b\\"},
        {" q", "\x1bP1$r4 q\x1b\\"},
        {"\"q", "\x1bP1$r\"q\x1b\\"},
        {"\"p", "\x1bP1$r65;1\"p\x1b\\"},
        {"x", "\x1bP0$r\x1b\\"},
        {"\xc3\xa9", "\x1bP0$r\x1b\\"},
        {std::string(300, 'r'), "\x1bP0$r\x1b\\"},
    };
    for (const auto& c : cases) {
        // Declared before the parser, which holds a pointer to it, so it is destroyed after the
        // parser.
        StatusTerminal terminal;
        EscapeSequenceParser parser(&terminal);
        // Request and ST arrive in separate chunks, the request itself cut in two.
        const std::string head = "\x1bP$q" + c.request.substr(0, 1);
        // The cut falls after one byte, so the two-byte character is split in half, and a one-byte
        // request makes the next chunk empty.
        parser.parse(toBytes(head));
        parser.parse(toBytes(c.request.substr(1)));
        parser.parse(toBytes(std::string_view("\x1b\\")));
        EXPECT_EQ(terminal.replies, std::vector<std::string>{c.reply})
            << ::testing::PrintToString(c.request.substr(0, 8));
    }
}

TEST(DECRQSS, EightBitRepliesAndUnknownRequestNotice) {
    StatusTerminal terminal;
    terminal.eightBit = true;
    EscapeSequenceParser parser(&terminal);
    parser.parse(toBytes(std::string_view("\x1bP$qr\x1b\\\x1bP$qzz\x1b\\")));
    // The literals are split after \x90 because a hex escape takes every hex digit that follows,
    // so the 1 or 0 would join it.
    EXPECT_EQ(terminal.replies, (std::vector<std::string>{"\x90"
                                                          "1$r1;24r\x9c",
                                                          "\x90"
                                                          "0$r\x9c"}));
    EXPECT_EQ(terminal.notices, std::vector<std::string>{"Unknown DCS + zz"});
}

}  // namespace
}  // namespace corvane::termloom
