// Real programs on a pseudo-terminal (coloured listings, a long search, wide characters and
// clusters, a scroll region, a full-screen editor, and a program left on the alternate screen)
// produce several megabytes of output; the emulator fed with it must come back whole from its
// checkpoint, and from its working state plus its history rows.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>

#include "corvane/platform/json.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"
#include "journal_events.hpp"
#include "rounds_beside.hpp"

namespace corvane::terminal {
namespace {

// Everything the shell script writes to its terminal of `columns` by `rows`.
std::string outputOfProgramsOnATerminal(int columns, int rows) {
    const char* script =
        "ls -la --color=always /usr/lib/x86_64-linux-gnu /usr/share/doc | head -c 1500000\n"
        "grep -r -n --color=always template /usr/include/c++ | head -c 2500000\n"
        "printf '\\033[38;2;255;0;16mtrue colour\\033[m \\344\\270\\255\\346\\226\\207 "
        "e\\314\\201 \\360\\237\\221\\215\\360\\237\\217\\275\\n'\n"
        "tput csr 3 15; seq 1 300; tput csr 0 $(($(tput lines) - 1))\n"
        "vim -u NONE -N -n -X -c 'set nomore' -c 'normal G' -c 'redraw' -c 'qa!' /etc/services\n"
        "tput smcup; tput cup 5 10; printf 'left on the alternate screen'\n";
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return {};
    if (pid == 0) {
        const char* environment[] = {"TERM=xterm-256color", "LANG=C.UTF-8", "HOME=/tmp",
                                     "PATH=/usr/bin:/bin", nullptr};
        const char* arguments[] = {"/bin/sh", "-c", script, nullptr};
        ::execve("/bin/sh", const_cast<char**>(arguments), const_cast<char**>(environment));
        ::_exit(127);
    }
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{master, POLLIN, 0};
        if (::poll(&readable, 1, 1000) <= 0) continue;
        const ssize_t count = ::read(master, chunk, sizeof chunk);
        if (count > 0) {
            output.append(chunk, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;  // EIO: the programs have ended and closed the terminal
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return output;
}

// The archive's values with the normal buffer's count of trimmed lines taken out.
std::map<std::string, Bytes> valuesWithoutTrimmedCount(ByteView checkpoint) {
    auto archive = termloom::TerminalCheckpointArchive::fromPropertyList(checkpoint);
    auto normal = archive.value<termloom::BufferCheckpoint>("normal");
    normal.state.values.erase("linesTop");
    archive.store("normal", normal);
    return archive.values;
}

TEST(TerminalEmulatorPtyTest, RealProgramOutputRoundTrips) {
    const std::string output = outputOfProgramsOnATerminal(100, 30);
    ASSERT_GT(output.size(), 2'000'000u) << "the programs wrote too little";

    TerminalEmulator emulator({100, 30});
    std::uint64_t position = 0;
    const auto chunk = static_cast<std::size_t>(TerminalPolicy::maximumOutputEventBytes);
    for (std::size_t at = 0; at < output.size(); at += chunk)
        emulator.apply(testing::outputEvent(++position, output.substr(at, chunk)));
    ASSERT_TRUE(emulator.terminal().isCurrentBufferAlternate());
    const Bytes full = emulator.checkpoint(TerminalPolicy::historyBytes);
    ASSERT_GT(emulator.historyRowCount(), 5'000);

    const std::string text = emulator.text();
    const auto historyTexts = emulator.historyTexts();
    const auto historyIdentities = emulator.historyIdentities();

    // The two restores and the reading of the checkpoint's values are independent: they run
    // beside each other, each on emulators of its own.
    std::map<std::string, Bytes> fullValues;
    std::map<std::string, Bytes> recomposedValues;
    testing_support::runBeside(3, [&](std::size_t task) {
        if (task == 0) {
            // Restored into an emulator made at another size, it carries its own.
            TerminalEmulator restored({80, 24});
            restored.restore(full, position);
            EXPECT_EQ(restored.terminal().cols(), 100);
            EXPECT_EQ(restored.checkpoint(TerminalPolicy::historyBytes), full);
            EXPECT_EQ(restored.text(), text);
            EXPECT_EQ(restored.historyTexts(), historyTexts);
            EXPECT_EQ(restored.historyIdentities(), historyIdentities);
        } else if (task == 1) {
            // The working state with the history rows gives the same terminal; only the count of
            // lines trimmed at the top is not part of a working state.
            TerminalEmulator composed({120, 40});
            composed.restore(emulator.workingState(), emulator.historyRows(), position);
            EXPECT_EQ(composed.position(), position);
            recomposedValues =
                valuesWithoutTrimmedCount(composed.checkpoint(TerminalPolicy::historyBytes));
            EXPECT_EQ(composed.text(), text);
            EXPECT_EQ(composed.historyIdentities(), historyIdentities);
        } else {
            fullValues = valuesWithoutTrimmedCount(full);
        }
    });
    EXPECT_EQ(recomposedValues, fullValues);
}

}  // namespace
}  // namespace corvane::terminal
