#include "corvane/termloom/headless_terminal.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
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
        terminal->process().startProcess({shell, "-c", script},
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

TEST(HeadlessTerminalTest, EndingTheTerminalKillsAndReapsARunningChild) {
    pid_t pid = 0;
    {
        HeadlessFixture fixture;
        fixture.start("echo started; exec sleep 60");
        ASSERT_TRUE(fixture.screenShows("started"));
        pid = fixture.terminal->process().pid();
        EXPECT_TRUE(fixture.terminal->process().running());
        EXPECT_THROW(fixture.start("true"), process::ProcessError);
        fixture.terminal.reset();
        fixture.io.run_for(20ms);
        EXPECT_FALSE(fixture.end.has_value());
    }
    EXPECT_TRUE(reaped(pid));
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
