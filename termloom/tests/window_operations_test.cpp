/*
 * Feeds window-operation sequences, CSI ... t, to a terminal and checks what reaches its delegate
 * and what is sent back. A recognised request is passed to the delegate's windowCommand; for a
 * report, the delegate's bytes are sent if it returns some, otherwise the terminal composes the
 * answer from its own size and the delegate's cell size. Title reports and the title stacks are
 * handled inside the terminal without a window command. The tests read the results from the
 * delegate's recorded commands, events and sent bytes, and clear those records between steps.
 */
#include <gtest/gtest.h>

#include "corvane/platform/log.hpp"
#include "terminal_fixture.hpp"

using namespace corvane;
using namespace corvane::termloom;
using corvane::termloom::testing::RecordingDelegate;
using Command = WindowManipulationCommand;
using Kind = WindowManipulationCommand::Kind;

namespace {

// Records the window requests and answers them with a chosen reply and cell size.
struct WindowDelegate : RecordingDelegate {
    std::vector<Command> commands;
    // Left empty, it makes the terminal compose its own answer to a report.
    std::optional<Bytes> reply;
    // Left empty, the terminal reckons with cells 10 wide and 16 high, as the expected reports
    // below show.
    std::optional<CellPixelSize> cellSize;
    std::optional<Bytes> windowCommand(Terminal&, const Command& command) override {
        commands.push_back(command);
        return reply;
    }
    std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override { return cellSize; }
};

struct WindowOperationsTest : ::testing::Test {
    // Must stay declared before terminal, whose initializer uses it. The terminal is given a weak
    // pointer, so this member is what keeps the delegate alive.
    std::shared_ptr<WindowDelegate> delegate = std::make_shared<WindowDelegate>();
    std::unique_ptr<Terminal> terminal = make(delegate);

    static std::unique_ptr<Terminal> make(std::weak_ptr<TerminalDelegate> d) {
        TerminalOptions options;
        options.cols = 80;
        options.rows = 24;
        return std::make_unique<Terminal>(std::move(d), options);
    }
    // Clears the sent bytes first, so the result holds just what this input caused.
    std::string reply(std::string_view input) {
        delegate->sent.clear();
        terminal->feed(input);
        return delegate->sent;
    }
};

TEST_F(WindowOperationsTest, RequestsBecomeDelegateCommands) {
    struct Case {
        const char* input;
        Command command;
    };
    // The sequences for sizes give height before width, while the commands take width first:
    // 4;600;800 becomes resizeWindowTo(800, 600). A move keeps its order, x then y. Omitted sizes
    // arrive as 0.
    const Case cases[] = {
        {"\x1b[1t", Command::plain(Kind::deiconifyWindow)},
        {"\x1b[2t", Command::plain(Kind::iconifyWindow)},
        {"\x1b[3;10;20t", Command::moveWindowTo(10, 20)},
        {"\x1b[4;600;800t", Command::resizeWindowTo(800, 600)},
        {"\x1b[5t", Command::plain(Kind::bringToFront)},
        {"\x1b[6t", Command::plain(Kind::sendToBack)},
        {"\x1b[7t", Command::plain(Kind::refreshWindow)},
        {"\x1b[8;24;80t", Command::resizeTerminal(80, 24)},
        {"\x1b[8;;t", Command::resizeTerminal(0, 0)},
        {"\x1b[9;0t", Command::plain(Kind::restoreMaximizedWindow)},
        {"\x1b[9;1t", Command::plain(Kind::maximizeWindow)},
        {"\x1b[9;2t", Command::plain(Kind::maximizeWindowVertically)},
        {"\x1b[9;3t", Command::plain(Kind::maximizeWindowHorizontally)},
        {"\x1b[10;0t", Command::plain(Kind::undoFullScreen)},
        {"\x1b[10;1t", Command::plain(Kind::switchToFullScreen)},
        {"\x1b[10;2t", Command::plain(Kind::toggleFullScreen)},
    };
    // These requests ask for no report, so even a delegate that returns bytes must cause nothing
    // to be sent.
    delegate->reply = toBytes("ignored");
    for (const Case& c : cases) {
        delegate->commands.clear();
        EXPECT_EQ(reply(c.input), "") << c.input;
        EXPECT_EQ(delegate->commands, std::vector<Command>{c.command}) << c.input;
    }
}

TEST_F(WindowOperationsTest, UnknownRequestsOnlyLog) {
    log::CaptureSink capture;
    // Logging has to be switched on for the capture to receive the messages.
    terminal->silentLog = false;
    // Each of these has an unknown operation value or the wrong number of parameters: 3 needs
    // exactly two more, so both one and three are refused. Each gives one log entry, in this
    // order.
    for (const char* input : {"\x1b[9t", "\x1b[14;1t", "\x1b[3;10t", "\x1b[3;10;20;30t", "\x1b[t",
                              "\x1b[22t", "\x1b[23;3t", "\x1b[11;1t"})
        EXPECT_EQ(reply(input), "") << input;
    EXPECT_TRUE(delegate->commands.empty());
    ASSERT_EQ(capture.entries().size(), 8u);
    EXPECT_EQ(capture.entries()[0].message, "Unhandled Window command: [9]");
    EXPECT_EQ(capture.entries()[2].message, "Unhandled Window command: [3, 10]");
    // A private or intermediate byte is not a window request.
    delegate->reply = toBytes("no");
    // The delegate now has a reply ready, so a sequence wrongly taken for a report would show up
    // in the output.
    EXPECT_EQ(reply("\x1b[>14t\x1b[ 14t"), "");
    EXPECT_TRUE(delegate->commands.empty());
}

TEST_F(WindowOperationsTest, SizeStateAndPositionReportsComposedOrFromTheDelegate) {
    struct Case {
        const char* input;
        Kind kind;
        std::optional<CellPixelSize> cell;
        std::string reply;
    };
    const CellPixelSize cell{.width = 9, .height = 18};
    // Pixel sizes are rows times cell height, then columns times cell width. Without a cell size
    // from the delegate, 24 x 16 = 384 and 80 x 10 = 800; with the 9 by 18 cell, 24 x 18 = 432 and
    // 80 x 9 = 720.
    const Case cases[] = {
        {"\x1b[14t", Kind::reportTextAreaPixelDimension, std::nullopt, "\x1b[4;384;800t"},
        {"\x1b[14;2t", Kind::reportTerminalWindowPixelDimension, cell, "\x1b[4;432;720t"},
        {"\x1b[15t", Kind::reportSizeOfScreenInPixels, cell, "\x1b[5;432;720t"},
        {"\x1b[16t", Kind::reportCellSizeInPixels, std::nullopt, "\x1b[6;16;10t"},
        {"\x1b[16t", Kind::reportCellSizeInPixels, cell, "\x1b[6;18;9t"},
        {"\x1b[18t", Kind::reportTextAreaCharacters, cell, "\x1b[8;24;80t"},
        {"\x1b[19t", Kind::reportScreenSizeCharacters, std::nullopt, "\x1b[9;24;80t"},
        // Without a window of its own to ask, the window is open and at the origin.
        {"\x1b[11t", Kind::reportTerminalState, cell, "\x1b[1t"},
        {"\x1b[13t", Kind::reportTerminalPosition, cell, "\x1b[3;0;0t"},
        // The text area fills the window from its corner.
        {"\x1b[13;2t", Kind::reportTextAreaPosition, cell, "\x1b[3;0;0t"},
    };
    for (const Case& c : cases) {
        delegate->commands.clear();
        delegate->reply.reset();
        delegate->cellSize = c.cell;
        EXPECT_EQ(reply(c.input), c.reply) << c.input;
        // The delegate is asked even when it has no answer, and exactly once for each request.
        EXPECT_EQ(delegate->commands, std::vector<Command>{Command::plain(c.kind)}) << c.input;
        // The delegate's own bytes are sent exactly, in place of the composed reply.
        delegate->reply = toBytes("\x1b[own");
        EXPECT_EQ(reply(c.input), "\x1b[own") << c.input;
    }
    delegate->reply.reset();
    terminal->resize(100, 30);
    // In 8-bit mode the single byte 0x9B replaces ESC [ at the start of a reply. The expected
    // literals are split after it because the digits that follow would be read as part of the hex
    // escape.
    terminal->cc.send8bit = true;
    EXPECT_EQ(reply("\x1b[18t"),
              "\x9b"
              "8;30;100t");
    EXPECT_EQ(reply("\x1b[11t\x1b[13t"),
              "\x9b"
              "1t\x9b"
              "3;0;0t");
}

TEST_F(WindowOperationsTest, TitleReportsAreEmpty) {
    // A title is set first so that the empty reports below can't be explained by there being no
    // title to give.
    terminal->feed("\x1b]0;secret title\x07");
    EXPECT_EQ(reply("\x1b[21t"), "\x1b]l\x1b\\");
    EXPECT_EQ(reply("\x1b[20t"), "\x1b]L\x1b\\");
    terminal->cc.send8bit = true;
    // 0x9D and 0x9C are the one-byte forms of the opening ESC ] and the closing ESC \.
    EXPECT_EQ(reply("\x1b[21t\x1b[20t"), "\x9dl\x9c\x9dL\x9c");
    EXPECT_TRUE(delegate->commands.empty());
}

TEST_F(WindowOperationsTest, TitleStacksPushAndPop) {
    terminal->feed("\x1b]2;one\x07\x1b]1;icon-one\x07");
    // The second parameter picks the stack: 2 saves the window title, 1 the icon title and 0 both.
    // Here "one" is saved before "two" replaces it.
    terminal->feed("\x1b[22;2t\x1b]2;two\x07");
    delegate->events.clear();
    terminal->feed("\x1b[23;2t");
    EXPECT_EQ(terminal->terminalTitle, "one");
    EXPECT_EQ(delegate->events, std::vector<std::string>{"title:one"});
    // Popping an empty stack changes nothing.
    delegate->events.clear();
    // The icon stack was never pushed to, and the pop above took the window stack's one entry.
    terminal->feed("\x1b[23;1t\x1b[23;2t");
    EXPECT_TRUE(delegate->events.empty());
    EXPECT_EQ(terminal->iconTitle, "icon-one");

    // Both: the window title first, on push and on pop.
    terminal->feed("\x1b[22;0t\x1b]2;x\x07\x1b]1;y\x07\x1b[22;1t\x1b]1;z\x07");
    // The first push saved "one" and "icon-one", the second saved just the icon title "y". The
    // later "x" and "z" were never pushed.
    EXPECT_EQ(terminal->terminalTitleStack, std::vector<std::string>{"one"});
    EXPECT_EQ(terminal->terminalIconStack, (std::vector<std::string>{"icon-one", "y"}));
    delegate->events.clear();
    // The first pop takes "y" from the icon stack; the second takes both remaining entries. A
    // third parameter of 0 is accepted and changes nothing.
    terminal->feed("\x1b[23;1t\x1b[23;0;0t");
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"icon:y", "title:one", "icon:icon-one"}));
    EXPECT_TRUE(terminal->terminalTitleStack.empty());
    EXPECT_TRUE(terminal->terminalIconStack.empty());
    terminal->feed("\x1b[22;0;0t");
    EXPECT_EQ(terminal->terminalTitleStack.size(), 1u);
    EXPECT_EQ(terminal->terminalIconStack.size(), 1u);
}

TEST_F(WindowOperationsTest, TitleStacksKeepTheNewestWithinTheirBounds) {
    // Five pushes more than the stack holds, so the oldest five, t0 to t4, are dropped from the
    // front.
    for (std::size_t i = 0; i < titleStackDepthLimit + 5; ++i) {
        terminal->setTitle("t" + std::to_string(i));
        terminal->setIconTitle("i" + std::to_string(i));
        terminal->feed("\x1b[22;0t");
    }
    ASSERT_EQ(terminal->terminalTitleStack.size(), titleStackDepthLimit);
    ASSERT_EQ(terminal->terminalIconStack.size(), titleStackDepthLimit);
    EXPECT_EQ(terminal->terminalTitleStack.front(), "t5");
    // The last push has index titleStackDepthLimit + 4, so this literal holds for a limit of 10
    // and must change with it.
    EXPECT_EQ(terminal->terminalIconStack.back(), "i14");
    for (std::size_t i = 0; i < titleStackDepthLimit; ++i)
        terminal->feed("\x1b[23;0t");
    // The last pop gives the oldest entry that was kept.
    EXPECT_EQ(terminal->terminalTitle, "t5");
    EXPECT_EQ(terminal->iconTitle, "i5");

    // A long title is saved cut to whole characters within the byte bound.
    std::string longTitle = "a";
    while (longTitle.size() < stackedTitleByteLimit + 10)
        longTitle += "\xc3\xa9";
    terminal->setTitle(longTitle);
    terminal->feed("\x1b[22;2t");
    const std::string& saved = terminal->terminalTitleStack.back();
    // After the one-byte "a" each character takes two bytes, so whole characters end at odd
    // lengths. The cut at the even limit would split one, and that character is left out entirely.
    EXPECT_EQ(saved.size(), stackedTitleByteLimit - 1);
    EXPECT_EQ(saved, longTitle.substr(0, stackedTitleByteLimit - 1));
    // A title of exactly the limit is kept whole.
    const std::string fits(stackedTitleByteLimit, 'b');
    terminal->setTitle(fits);
    terminal->feed("\x1b[22;2t");
    EXPECT_EQ(terminal->terminalTitleStack.back(), fits);
}

TEST_F(WindowOperationsTest, WithoutADelegateTheSequenceIsIgnored) {
    // The delegate is a temporary that dies at the end of this statement, leaving the terminal
    // with an expired weak pointer. Even the pushes, which need nothing from a delegate, are then
    // ignored.
    auto orphan = make(std::make_shared<WindowDelegate>());
    orphan->setTitle("kept");
    orphan->feed("\x1b[22;0t\x1b[22;2t\x1b[14t");
    EXPECT_TRUE(orphan->terminalTitleStack.empty());
    EXPECT_TRUE(orphan->terminalIconStack.empty());
}

}  // namespace
