#include "corvane/termloom/headless_terminal.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "terminal_fixture.hpp"

namespace corvane::termloom {
namespace {

using namespace std::chrono_literals;

bool reaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A headless terminal on an io_context, with the end it reported.
struct HeadlessFixture {
    asio::io_context io;
    std::optional<std::optional<std::int32_t>> end;  // set once onEnd ran
    int endCalls = 0;
    std::shared_ptr<HeadlessTerminal> terminal;

    explicit HeadlessFixture(std::int64_t cols = 40, std::int64_t rows = 8) {
        TerminalOptions options;
        options.cols = cols;
        options.rows = rows;
        terminal = HeadlessTerminal::create(io.get_executor(), options,
                                            [this](std::optional<std::int32_t> code) {
                                                end = code;
                                                ++endCalls;
                                            });
    }

    void start(const std::string& script, const std::string& shell = "/bin/sh") {
        terminal->process().startProcess(shell, {"-c", script},
                                         Terminal::getEnvironmentVariables(std::nullopt, true));
    }

    std::string screen() {
        std::string text;
        for (const auto& row : terminal->terminal().screenText())
            text += row + "\n";
        return text;
    }

    // Runs the executor until `done` holds or ten seconds pass.
    template <typename Predicate>
    bool runUntil(Predicate done) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.run_one_for(50ms);
            io.restart();
        }
        return true;
    }
    bool screenShows(const std::string& text) {
        return runUntil([&] { return screen().find(text) != std::string::npos; });
    }
};

TEST(HeadlessTerminalTest, ChildOutputReachesTheScreenAndItsEndIsReportedOnceAfterReaping) {
    HeadlessFixture fixture;
    fixture.start("printf 'hello\\r\\n\\033[1mbold\\033[0m\\033[4;6Hat\\033[2;10Hx'; exit 5");
    pid_t pid = fixture.terminal->process().pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(fixture.runUntil([&] { return fixture.end.has_value(); })) << fixture.screen();
    EXPECT_EQ(fixture.endCalls, 1);
    EXPECT_EQ(*fixture.end, 5);
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(fixture.terminal->process().running());

    // Output written right before the end is on the screen, which stays readable.
    auto rows = fixture.terminal->terminal().screenText();
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0].substr(0, 5), "hello");
    EXPECT_EQ(rows[1].substr(0, 10), "bold     x");
    EXPECT_EQ(rows[3].substr(5, 2), "at");
    EXPECT_EQ(fixture.terminal->terminal().getCursorLocation(),
              (std::pair<std::int64_t, std::int64_t>{10, 1}));
    fixture.io.run_for(50ms);
    EXPECT_EQ(fixture.endCalls, 1);
}

TEST(HeadlessTerminalTest, ChildEndedBySignalEndsWithoutExitCode) {
    HeadlessFixture fixture;
    fixture.start("echo going; kill -KILL $$");
    pid_t pid = fixture.terminal->process().pid();
    ASSERT_TRUE(fixture.runUntil([&] { return fixture.end.has_value(); }));
    EXPECT_EQ(*fixture.end, std::nullopt);
    EXPECT_TRUE(reaped(pid));
    EXPECT_NE(fixture.screen().find("going"), std::string::npos);
}

TEST(HeadlessTerminalTest, DeviceAttributesReplyReachesTheChild) {
    // What the terminal answers to a primary device-attributes query, without ESC and final "c".
    testing::TerminalFixture reference;
    auto referenceTerminal = reference.make(40, 8);
    std::string expected = reference.reply(*referenceTerminal, "\x1b[c");
    ASSERT_GE(expected.size(), 3u);
    ASSERT_EQ(expected.front(), '\x1b');
    ASSERT_EQ(expected.back(), 'c');
    expected = expected.substr(1, expected.size() - 2);

    HeadlessFixture fixture;
    fixture.start(
        "stty -echo -icanon; printf '\\033[c'; IFS= read -r -d c reply; "
        "printf 'reply:%s:end\\n' \"${reply#?}\"",
        "/bin/bash");
    ASSERT_TRUE(fixture.runUntil([&] { return fixture.end.has_value(); })) << fixture.screen();
    EXPECT_NE(fixture.screen().find("reply:" + expected + ":end"), std::string::npos)
        << fixture.screen() << " expected " << expected;
    EXPECT_EQ(*fixture.end, 0);
}

TEST(HeadlessTerminalTest, InputAndResizeReachTheChild) {
    HeadlessFixture fixture(40, 8);
    fixture.start("stty size; read line; stty size; echo \"got:$line\"");
    ASSERT_TRUE(fixture.screenShows("8 40")) << fixture.screen();
    EXPECT_EQ(fixture.terminal->getWindowSize(), (process::TerminalSize{8, 40, 16, 16}));

    fixture.terminal->resize(50, 12);
    EXPECT_EQ(fixture.terminal->getWindowSize(), (process::TerminalSize{12, 50, 16, 16}));
    fixture.terminal->send(std::string_view("typed words\r"));
    ASSERT_TRUE(fixture.runUntil([&] { return fixture.end.has_value(); })) << fixture.screen();
    EXPECT_NE(fixture.screen().find("12 50"), std::string::npos) << fixture.screen();
    EXPECT_NE(fixture.screen().find("got:typed words"), std::string::npos) << fixture.screen();

    // With no child left, input goes nowhere and nothing fails.
    fixture.terminal->send(std::string_view("late\r"));
    fixture.terminal->send(std::string_view(""));
    fixture.io.run_for(20ms);
}

TEST(HeadlessTerminalTest, TypedInputIsScannedForASubmittedCommandAfterItIsWritten) {
    HeadlessFixture fixture;
    fixture.start("exec cat >/dev/null");
    Terminal& terminal = fixture.terminal->terminal();
    const auto input = [&] { return terminal.buffer().semanticInput; };
    const auto feed = [&](std::string_view bytes) {
        terminal.feed(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };

    feed("\x1b]133;A\a$ ");  // a prompt, but no input line yet
    ASSERT_EQ(input(), SemanticInputState::prompt);
    fixture.terminal->send(std::string_view("\r"));
    fixture.io.poll();
    EXPECT_EQ(input(), SemanticInputState::prompt);

    feed("\x1b]133;B\a");
    ASSERT_EQ(input(), SemanticInputState::armed);
    fixture.terminal->send(std::string_view("ls"));
    fixture.terminal->send(std::string_view(""));
    fixture.io.poll();
    EXPECT_EQ(input(), SemanticInputState::armed);
    fixture.terminal->send(std::string_view("\r"));
    EXPECT_EQ(input(), SemanticInputState::armed);  // the scan waits its turn on the queue
    fixture.io.poll();
    EXPECT_EQ(input(), SemanticInputState::submitted);

    // A scan still queued when the terminal goes away does nothing.
    fixture.terminal->send(std::string_view("pwd\r"));
    fixture.terminal.reset();
    fixture.io.poll();
}

TEST(HeadlessTerminalTest, BitmapsAreKeptInArrivalOrder) {
    HeadlessFixture fixture;
    TerminalDelegate& delegate = *fixture.terminal;
    Bytes pixel{1, 2, 3, 255};
    delegate.createImageFromBitmap(fixture.terminal->terminal(), pixel, 1, 1);
    Bytes none;
    delegate.createImageFromBitmap(fixture.terminal->terminal(), none, 0, 0);
    delegate.createImageFromBitmap(fixture.terminal->terminal(), pixel, 1, 1);
    ASSERT_EQ(fixture.terminal->images.size(), 3u);
    EXPECT_EQ(fixture.terminal->images[0].bytes, pixel);
    EXPECT_EQ(fixture.terminal->images[1].width, 0);
    EXPECT_EQ(fixture.terminal->images[2].bytes, pixel);
    EXPECT_EQ(fixture.terminal->images[2].height, 1);
}

// What the terminal reports without a screen, fed directly as a child's output would be.
TEST(HeadlessTerminalTest, ScreenlessCallbacksKeepDirectoryAndColoursAndReportTheSize) {
    HeadlessFixture fixture(80, 25);
    HeadlessTerminal& headless = *fixture.terminal;
    Terminal& terminal = headless.terminal();
    EXPECT_EQ(headless.getWindowSize(), (process::TerminalSize{25, 80, 16, 16}));

    const auto output = [&](std::string_view bytes) {
        headless.dataReceived(
            ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    EXPECT_EQ(headless.dir, std::nullopt);
    output("\x1b]7;file://host/tmp/work\x07");
    EXPECT_EQ(headless.dir, "file://host/tmp/work");

    // The terminal takes the colours it is given; a cursor-colour reset asks only a view.
    output("\x1b]10;#102030\x07\x1b]12;#ff0000\x07");
    EXPECT_EQ(terminal.foregroundColor,
              Color::parseColor(ByteView(reinterpret_cast<const std::uint8_t*>("#102030"), 7)));
    const auto cursor = terminal.cursorColor;
    ASSERT_TRUE(cursor.has_value());
    output("\x1b]112\x07");
    EXPECT_EQ(terminal.cursorColor, cursor);

    headless.changeScrollback(std::nullopt);
    EXPECT_EQ(terminal.options().scrollback, 0);
    headless.changeScrollback(40);
    EXPECT_EQ(terminal.options().scrollback, 40);
}

// The end hangs the terminal up: the child ends on SIGHUP, and is reaped off the executor well
// before the grace after which it would be killed.
TEST(HeadlessTerminalTest, EndingTheTerminalHangsUpAndReapsARunningChild) {
    pid_t pid = 0;
    std::chrono::steady_clock::time_point endedAt;
    {
        HeadlessFixture fixture;
        fixture.start("echo started; exec sleep 60");
        ASSERT_TRUE(fixture.screenShows("started"));
        pid = fixture.terminal->process().pid();
        EXPECT_TRUE(fixture.terminal->process().running());
        fixture.start("true");
        EXPECT_EQ(fixture.terminal->process().pid(), pid) << "a start while running does nothing";
        endedAt = std::chrono::steady_clock::now();
        fixture.terminal.reset();
        fixture.io.run_for(20ms);
        EXPECT_FALSE(fixture.end.has_value());
    }
    // Polled without waiting for the child, which is not this test's to reap.
    while (::kill(pid, 0) == 0 &&
           std::chrono::steady_clock::now() - endedAt < LocalProcess::terminationGrace)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(::kill(pid, 0), -1) << "not reaped within the grace";
    EXPECT_EQ(errno, ESRCH);
}

TEST(HeadlessTerminalTest, ProgramLeftOnTheTerminalDoesNotHoldTheEndBack) {
    HeadlessFixture fixture;
    // The grandchild ignores the hang-up and keeps the terminal open long after the child ends.
    fixture.start("trap '' HUP; sleep 30 & echo \"grandchild:$!:\"; exit 2");
    ASSERT_TRUE(fixture.runUntil([&] { return fixture.end.has_value(); })) << fixture.screen();
    EXPECT_EQ(*fixture.end, 2);
    std::string screen = fixture.screen();
    auto at = screen.find("grandchild:");
    ASSERT_NE(at, std::string::npos) << screen;
    pid_t grandchild = std::stoi(screen.substr(at + 11));
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::kill(grandchild, 0), 0);  // still running when the end was reported
    ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace corvane::termloom

namespace corvane::termloom {
namespace {

// Counts the places where `text` occurs in `screen`.
std::size_t occurrences(const std::string& screen, const std::string& text) {
    std::size_t count = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1))
        ++count;
    return count;
}

// Starts vttest on an 80 × 24 terminal and waits for its main menu.
void startVttest(HeadlessFixture& fixture) {
    fixture.terminal->process().startProcess("/usr/bin/vttest", {},
                                             Terminal::getEnvironmentVariables(std::nullopt, true));
    ASSERT_TRUE(fixture.screenShows("Enter choice number (0 - 12)")) << fixture.screen();
}

// Chooses a menu entry and waits for the screen that shows `shows`. Typing while vttest waits
// for a reply would be read as the reply, so every entry waits for the screen that follows it.
bool choose(HeadlessFixture& fixture, const std::string& entry, const std::string& shows) {
    fixture.terminal->send(entry + "\r");
    return fixture.screenShows(shows);
}

using MenuPath = std::vector<std::pair<std::string, std::string>>;

// Chooses each entry of `path` in turn, each waiting for the screen it leads to.
void walk(HeadlessFixture& fixture, const MenuPath& path) {
    for (const auto& [entry, shows] : path)
        ASSERT_TRUE(choose(fixture, entry, shows)) << fixture.screen();
}

// From the main menu to the VT420 device status reports.
const MenuPath toVt420StatusReports = {
    {"11", "Menu 11: Non-VT100 Tests"},
    {"3", "Menu 11.3: VT420 Tests"},
    {"7", "Menu 11.3.7: VT420 Reports"},
    {"3", "Menu 11.3.7.3: VT420 Device Status Reports"},
};

// vttest asks for each report, reads the answer from its input and judges it on its screen.
TEST(HeadlessTerminalTest, VttestReportScreensAcceptTheReplies) {
    HeadlessFixture fixture(80, 24);
    ASSERT_NO_FATAL_FAILURE(startVttest(fixture));
    struct ReportScreen {
        const char* entry;
        std::vector<std::string> shows;
    };
    const auto checkReports = [&](const std::vector<ReportScreen>& screens) {
        for (const auto& report : screens) {
            ASSERT_TRUE(choose(fixture, report.entry, "Push <RETURN>")) << fixture.screen();
            for (const auto& text : report.shows)
                EXPECT_NE(fixture.screen().find(text), std::string::npos)
                    << "entry " << report.entry << " lacks " << text << "\n"
                    << fixture.screen();
            ASSERT_TRUE(choose(fixture, "", "Enter choice number")) << fixture.screen();
        }
    };

    ASSERT_TRUE(choose(fixture, "6", "Menu 6: Terminal Reports/Responses")) << fixture.screen();
    ASSERT_TRUE(choose(fixture, "3", "Push <RETURN>")) << fixture.screen();
    EXPECT_NE(fixture.screen().find("<27> [ 0 n  -- means \"TERMINAL OK\""), std::string::npos)
        << fixture.screen();
    // The cursor report before and after origin mode is set.
    EXPECT_EQ(occurrences(fixture.screen(), "<27> [ 5 ; 1 R  -- OK"), 2u) << fixture.screen();
    ASSERT_TRUE(choose(fixture, "", "Enter choice number")) << fixture.screen();
    checkReports({
        {"4", {"<27> [ ? 6 5 ; 4 ; 1 ; 2 ; 6 ; 2 1 ; 2 2 ; 1 7 ; 2 8 c  VT500 family"}},
        {"5", {"<27> [ > 6 5 ; 2 0 ; 1 c", "Pv=20, firmware version 2.0"}},
    });

    ASSERT_TRUE(choose(fixture, "0", "Enter choice number (0 - 12)")) << fixture.screen();
    ASSERT_NO_FATAL_FAILURE(walk(fixture, toVt420StatusReports));
    checkReports({
        {"2", {"<27> [ ? 1 0 n  Printer ready"}},
        {"3", {"<27> [ ? 2 1 n  UDKs locked"}},
        {"4", {"<27> [ ? 2 7 ; 1 ; 0 ; 0 n  North American/ASCII"}},
        {"6", {"<27> [ 0 * {  ok"}},
        {"7", {"<27> P 1 ! ~ 0 0 0 0 <27> \\  ok"}},
        {"8", {"<27> [ ? 7 0 n  No communication errors"}},
        {"9", {"<27> [ ? 8 3 n  SSU sessions not ready"}},
        {"12", {"<27> [ ? 2 ; 1 ; 1 R  Line 2, Column 1, Page 1"}},
    });

    for (const char* menu : {"Menu 11.3.7: VT420 Reports", "Menu 11.3: VT420 Tests",
                             "Menu 11: Non-VT100 Tests", "Enter choice number (0 - 12)"})
        ASSERT_TRUE(choose(fixture, "0", menu)) << fixture.screen();
    const pid_t pid = fixture.terminal->process().pid();
    fixture.terminal->send(std::string_view("0\r"));
    ASSERT_TRUE(fixture.runUntil([&] { return fixture.end.has_value(); })) << fixture.screen();
    EXPECT_EQ(*fixture.end, 0);
    EXPECT_TRUE(reaped(pid));
}

// vttest asks for the checksum of one cell at a time and shows the answers beside the cells.
TEST(HeadlessTerminalTest, VttestChecksumChartMatchesEachCell) {
    HeadlessFixture fixture(80, 24);
    ASSERT_NO_FATAL_FAILURE(startVttest(fixture));
    ASSERT_NO_FATAL_FAILURE(walk(fixture, toVt420StatusReports));
    ASSERT_TRUE(choose(fixture, "10", "Test Checksum of Rectangular Area (DECRQCRA): GL"))
        << fixture.screen();
    // Each printable character's checksum is its own code. (The sum over the whole chart is not
    // what vttest expects: a VT420 also counts attributes.)
    const std::regex cellChecksum(R"(([!-~]) ([0-9A-F]{2}) ([0-9a-f]{4}))");
    // vttest takes a while for each cell; the first column of its chart (after the space, which
    // has no letter to match) is enough.
    const auto checkedCells = [&] {
        const std::string chart = fixture.screen();
        return std::distance(std::sregex_iterator(chart.begin(), chart.end(), cellChecksum),
                             std::sregex_iterator());
    };
    ASSERT_TRUE(fixture.runUntil([&] { return checkedCells() >= 15; })) << fixture.screen();
    const std::string chart = fixture.screen();
    std::size_t checked = 0;
    for (std::sregex_iterator match(chart.begin(), chart.end(), cellChecksum), end; match != end;
         ++match, ++checked) {
        const int code = static_cast<unsigned char>((*match)[1].str()[0]);
        EXPECT_EQ(std::stoi((*match)[2].str(), nullptr, 16), code) << match->str();
        EXPECT_EQ(std::stoi((*match)[3].str(), nullptr, 16), code) << match->str();
    }
    EXPECT_GE(checked, 15u) << chart;
}

}  // namespace
}  // namespace corvane::termloom
