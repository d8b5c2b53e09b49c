// A real bash whose prompt brackets itself, the typed command and the output with OSC 133.
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/termloom/headless_terminal.hpp"

namespace corvane::termloom {
namespace {

using namespace std::chrono_literals;

// Waits on the terminal's own state and not on fixed delays: first for one armed prompt, then for
// a second one after the command, and last for the child's exit.
TEST(SemanticPromptsShellTest, BashMarksPromptInputAndOutput) {
    asio::io_context io;
    TerminalOptions options;
    options.cols = 40;
    options.rows = 8;
    bool ended = false;
    auto headless = HeadlessTerminal::create(io.get_executor(), options,
                                             [&](std::optional<std::int32_t>) { ended = true; });
    auto environment = Terminal::getEnvironmentVariables(std::nullopt, true);
    // D comes before A, so each prompt first closes the previous command with its exit status and
    // then opens itself; B after "$ " arms the input. The \[ and \] tell bash that the bytes
    // between them take no columns.
    environment.push_back("PS1=\\[\\e]133;D;$?\\a\\e]133;A\\a\\]$ \\[\\e]133;B\\a\\]");
    // Bash expands PS0 after reading a command and before running it, so C falls between the typed
    // line and its output.
    environment.push_back("PS0=\\[\\e]133;C\\a\\]");
    environment.push_back("HISTFILE=/dev/null");
    headless->process().startProcess("/bin/bash", {"--norc", "--noprofile", "-i"}, environment);
    Terminal& terminal = headless->terminal();

    const auto runUntil = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.run_one_for(50ms);
            // An io_context that runs out of work stops, and without restart() the following run
            // calls would return at once.
            io.restart();
        }
        return true;
    };
    const auto screen = [&] {
        std::string text;
        for (const auto& row : terminal.screenText())
            text += row + "\n";
        return text;
    };
    const auto promptRows = [&] {
        std::vector<std::int64_t> rows;
        for (std::int64_t row = 0; row < terminal.buffer().lines().count(); ++row)
            if (!terminal.semanticPromptMarks(row).empty()) rows.push_back(row);
        return rows;
    };
    const auto armed = [&] { return terminal.buffer().semanticInput == SemanticInputState::armed; };

    // The A mark appears before B arms the input, so both conditions are needed to know that the
    // prompt is complete.
    ASSERT_TRUE(runUntil([&] { return armed() && promptRows().size() == 1; })) << screen();
    const std::string command = "echo $((6*7))";
    const std::string typed = command + "\r";
    terminal.sendUserInput(
        ByteView(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
    // Checked before io runs again, so this state comes from the typed CR and not from the C that
    // bash sends later.
    EXPECT_EQ(terminal.buffer().semanticInput, SemanticInputState::submitted);
    ASSERT_TRUE(runUntil([&] { return armed() && promptRows().size() == 2; })) << screen();

    const auto rows = promptRows();
    const std::int64_t first = rows[0];
    // Prompt and command take 2 + 13 = 15 of the 40 columns, so nothing wraps: the output lands
    // one row down and the next prompt two.
    const std::int64_t outputRow = first + 1;
    EXPECT_EQ(rows[1], first + 2) << screen();
    const auto lines = terminal.screenText();
    // screenText() counts from the top of the screen while the marks use buffer rows, so yBase has
    // to be subtracted.
    const std::int64_t top = terminal.buffer().yBase();
    ASSERT_EQ(lines[first - top], "$ " + command) << screen();
    EXPECT_EQ(lines[outputRow - top], "42") << screen();

    const auto content = [&](std::int64_t col, std::int64_t row) {
        return terminal.semanticContent({col, row});
    };
    const auto prompt = SemanticContent::prompt(SemanticPromptKind::initial);
    EXPECT_EQ(content(0, first), prompt);
    EXPECT_EQ(content(1, first), prompt);
    for (std::int64_t col = 2; col < 2 + static_cast<std::int64_t>(command.size()); ++col)
        EXPECT_EQ(content(col, first), SemanticContent::input()) << col;
    EXPECT_EQ(content(0, outputRow), SemanticContent::output());
    EXPECT_EQ(content(1, outputRow), SemanticContent::output());
    EXPECT_EQ(content(0, rows[1]), prompt);
    EXPECT_EQ(terminal.semanticPromptMarks(first),
              (std::vector<SemanticPromptAnchor>{{{0, first}, SemanticPromptKind::initial}}));
    EXPECT_EQ(terminal.activeSemanticPromptOrigin(), (Position{0, rows[1]}));

    const std::string bye = "exit\r";
    terminal.sendUserInput(ByteView(reinterpret_cast<const std::uint8_t*>(bye.data()), bye.size()));
    EXPECT_TRUE(runUntil([&] { return ended; })) << screen();
}

}  // namespace
}  // namespace corvane::termloom
