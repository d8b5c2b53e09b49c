// Checkpoints of terminals that ran real programs on a pseudo-terminal.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/termloom/headless_terminal.hpp"
#include "corvane/termloom/text_export.hpp"

namespace corvane::termloom {
namespace {

using namespace std::chrono_literals;

// The restored terminal has no process behind it, so whatever it wants to send is dropped.
struct DiscardingDelegate : TerminalDelegate {
    void send(Terminal&, ByteView) override {}
};

TerminalCheckpointArchive savedValues(const Bytes& checkpoint) {
    return TerminalCheckpointArchive::fromPropertyList(checkpoint);
}

// The values of two checkpoints key by key; inside "normal" the state keys `except` may differ.
void expectSameValues(const Bytes& expected, const Bytes& actual,
                      const std::string& exceptInNormal = {}) {
    auto a = savedValues(expected);
    auto b = savedValues(actual);
    // The loop below walks only the keys of the first checkpoint. With both counts fixed at 64, a
    // surplus key in the second means one of the first's is missing there, and at() throws. A new
    // top-level key has to be counted here.
    ASSERT_EQ(a.values.size(), 64u);
    ASSERT_EQ(b.values.size(), 64u);
    for (const auto& [key, value] : a.values) {
        // With an exception given, the stored bytes of "normal" may differ as a whole, so it is
        // left out here and compared in decoded form below.
        if (key == "normal" && !exceptInNormal.empty()) continue;
        EXPECT_TRUE(value == b.values.at(key)) << key;
    }
    if (exceptInNormal.empty()) return;
    auto left = a.value<BufferCheckpoint>("normal");
    auto right = b.value<BufferCheckpoint>("normal");
    EXPECT_TRUE(left.lines == right.lines);
    for (const auto& [key, value] : left.state.values) {
        if (key != exceptInNormal) {
            EXPECT_EQ(asText(value), asText(right.state.values.at(key))) << key;
        }
    }
}

TEST(CheckpointProgramTest, OutputOfRealProgramsSurvivesACheckpointAndRestore) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("corvane-checkpoint-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        // The enclosing block closes the file, and so flushes it, before the pager reads it.
        std::ofstream file(folder / "pager.txt");
        for (int i = 0; i < 200; ++i)
            file << "PAGER-LINE " << i << " \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\n";
    }
    // Colours from ls, wide characters, clusters and a scroll region from printf, then a pager
    // on the alternate screen that waits for input.
    const std::string script =
        "PATH=/usr/bin:/bin; export PATH; "
        "ls -lR --color=always /usr/share 2>/dev/null | head -c 3000000; "
        "i=0; while [ $i -lt 400 ]; do "
        "printf '\\033[3%dm\\344\\270\\255 e\\314\\201 \\360\\237\\221\\215\\360\\237\\217\\275 "
        "%d\\033[0m\\n' $((i % 8)) $i; i=$((i+1)); done; "
        "printf '\\033[5;15r\\033[15;1H'; i=0; while [ $i -lt 50 ]; do echo region $i; "
        "i=$((i+1)); done; printf '\\033[r'; "
        "exec less -R '" +
        (folder / "pager.txt").string() + "'";

    asio::io_context io;
    TerminalOptions options;
    options.cols = 90;
    options.rows = 30;
    options.scrollback = 3000;
    auto headless = HeadlessTerminal::create(io.get_executor(), options, [](auto) {});
    auto environment = Terminal::getEnvironmentVariables(std::nullopt, true);
    // Makes less treat the text as UTF-8 whatever the locale is; otherwise it could show the wide
    // characters as escaped bytes.
    environment.emplace_back("LESSCHARSET=utf-8");
    headless->process().startProcess("/bin/sh", {"-c", script}, environment);
    Terminal& source = headless->terminal();
    // Text in the last row means that the pager has drawn down to its bottom line, so the
    // checkpoint does not catch a half-drawn screen.
    auto shown = [&] {
        if (!source.isCurrentBufferAlternate()) return false;
        auto screen = source.screenText();
        return screen.front().find("PAGER-LINE 0") != std::string::npos && !screen.back().empty();
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!shown() && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(50ms);
        // A context that has run out of work stays stopped, and further run calls return at once
        // until it is restarted.
        io.restart();
    }
    ASSERT_TRUE(shown()) << "the pager did not come up; alternate: "
                         << source.isCurrentBufferAlternate() << "\n"
                         << [&] {
                                std::string text;
                                for (const auto& row : source.screenText())
                                    text += row + "\n";
                                return text;
                            }();
    // The 400 printed lines cannot fill 3000 rows of history, so the listing of /usr/share has to
    // supply the bulk.
    ASSERT_EQ(source.historyRowCount(), 3000);

    // Taken while the pager holds the alternate screen, so both buffers have content. The io
    // context is not run after this point, so the source stands still during the comparisons.
    const Bytes saved = source.checkpoint();
    auto delegate = std::make_shared<DiscardingDelegate>();
    // Starts at 132 by 50 although the source is 90 by 30: the results can agree only if the size
    // comes from the checkpoint.
    Terminal target(delegate, [] {
        TerminalOptions other;
        other.cols = 132;
        other.rows = 50;
        return other;
    }());
    target.restoreCheckpoint(saved);
    expectSameValues(saved, target.checkpoint());
    EXPECT_EQ(getBufferAsData(target, TerminalBufferKind::normal, "UTF-8"),
              getBufferAsData(source, TerminalBufferKind::normal, "UTF-8"));
    EXPECT_EQ(getBufferAsData(target, TerminalBufferKind::alt, "UTF-8"),
              getBufferAsData(source, TerminalBufferKind::alt, "UTF-8"));
    EXPECT_EQ(target.historyIdentities(), source.historyIdentities());

    // A working state with the history rows gives the full checkpoint back; a working state
    // does not carry the count of rows given up at the top.
    const Bytes composed =
        Terminal::composeCheckpoint(source.workingStateCheckpoint(), source.historyRows());
    expectSameValues(saved, composed, "linesTop");
    // Had no row been given up at the top, leaving linesTop out of the comparison above would have
    // had nothing to excuse.
    EXPECT_GT(source.normalBuffer().totalLinesTrimmed(), 0);

    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace corvane::termloom
