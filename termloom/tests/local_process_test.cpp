// The local process in both its forms, with real children on real pseudo-terminals: on an
// executor, and on a thread of its own delivering through a scheduler (an io_context stands for
// the GUI here, and the test holds its queue by not running it).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/headless_terminal.hpp"

namespace corvane::termloom {
namespace {

using namespace std::chrono_literals;

// Keeps what the process reports.
struct ProcessRecord : LocalProcessDelegate {
    std::string output;
    // One entry for each report, so a test can tell no report from one and one from two.
    std::vector<std::optional<std::int32_t>> ends;
    // At each delivery: the bytes still queued, whether reading was paused, the chunk's size.
    std::vector<std::tuple<std::size_t, bool, std::size_t>> queueAtDelivery;
    // Not owned, and null unless a test wants queueAtDelivery filled; it must then be set before
    // the process starts, or the first deliveries go unrecorded.
    LocalProcess* process = nullptr;
    void processTerminated(LocalProcess&, std::optional<std::int32_t> waitStatus) override {
        ends.push_back(waitStatus);
    }
    void dataReceived(ByteView slice) override {
        output.append(slice.begin(), slice.end());
        if (process != nullptr) {
            // The chunk being delivered is no longer counted in pendingBytes(): what is queued
            // here is what waits behind it.
            queueAtDelivery.emplace_back(process->pendingBytes(),
                                         process->readSuspendedForBackpressure(), slice.size());
        }
    }
    process::TerminalSize getWindowSize() override { return {24, 80, 0, 0}; }
};

enum class Form { executor, thread };

// Holds one process with the queue it reports through. Both forms deliver on the same io_context,
// so reports arrive only while a test runs it, on the test's own thread, and the record needs no
// lock.
struct ProcessFixture {
    explicit ProcessFixture(Form form) {
        if (form == Form::executor) {
            process = std::make_unique<LocalProcess>(record, io.get_executor());
        } else {
            process = std::make_unique<LocalProcess>(
                record, std::make_shared<ExecutorScheduler>(io.get_executor()));
        }
    }
    // Runs the queue until `done` holds; the deadline is only a safety net.
    template <typename Predicate>
    bool runUntil(Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.run_one_for(20ms);
            // An io_context that runs out of work stops, and later runs would return at once
            // without waiting. Restarting it each round keeps the loop usable while the child is
            // silent; the 20 ms limit above lets the condition be checked even when no handler
            // ran.
            io.restart();
        }
        return true;
    }
    // Stays true after the first report, so a test that starts a second process has to wait for
    // the number of ends instead.
    bool ended() {
        return runUntil([&] { return !record->ends.empty(); });
    }
    void shell(const std::string& script) { process->startProcess("/bin/sh", {"-c", script}); }

    asio::io_context io;
    std::shared_ptr<ProcessRecord> record = std::make_shared<ProcessRecord>();
    // Declared last and therefore destroyed first, while the io_context and the record it was
    // given still exist.
    std::unique_ptr<LocalProcess> process;
};

// Signal 0 only asks whether the pid exists, and it still succeeds for a zombie. ESRCH therefore
// means that the child has been waited for, not merely that it died. The loop does not run the
// fixture's queue, so the reaping must not depend on it.
bool reapedSoon(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::kill(pid, 0) == 0 || errno != ESRCH) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

class LocalProcessForms : public ::testing::TestWithParam<Form> {};

TEST_P(LocalProcessForms, ReportsTheRawWaitStatus) {
    struct Case {
        std::string executable;
        std::vector<std::string> args;
        std::int32_t expected;
    };
    // A raw wait status keeps the exit code in its second byte and a fatal signal in the low one:
    // exit 1 gives 1 << 8 = 256, while SIGTERM stands as it is. A program that cannot be started
    // ends like a shell's unknown command, with code 127: 127 << 8 = 32512.
    const Case cases[] = {
        {"/bin/sh", {"-c", "exit 1"}, 256},
        {"/bin/sh", {"-c", "exit 3"}, 3 << 8},
        {"/bin/sh", {"-c", "kill -TERM $$"}, SIGTERM},
        {"/no/such/program", {}, 32512},
    };
    for (const Case& c : cases) {
        ProcessFixture fixture(GetParam());
        fixture.process->startProcess(c.executable, c.args);
        ASSERT_TRUE(fixture.ended()) << c.executable;
        EXPECT_EQ(fixture.record->ends, std::vector<std::optional<std::int32_t>>{c.expected})
            << c.args.back();
        EXPECT_FALSE(fixture.process->running());
    }
}

TEST_P(LocalProcessForms, StartsOnlyWhenNothingRunsAndAgainAfterTheEnd) {
    ProcessFixture fixture(GetParam());
    // With sh -c and no further arguments, $0 is argv[0], so the first line shows the name, the
    // environment and the folder the child really got. The read then keeps it alive for the second
    // start below.
    fixture.process->startProcess("/bin/sh",
                                  {"-c", "echo \"$0 $TERM $PWD\"; read line; echo got $line"},
                                  std::nullopt, "named", "/no/such/folder");
    ASSERT_TRUE(
        fixture.runUntil([&] { return fixture.record->output.find("\n") != std::string::npos; }));
    const pid_t first = fixture.process->pid();
    EXPECT_EQ(fixture.record->output.substr(0, fixture.record->output.find('\r')),
              "named xterm-256color " + std::filesystem::current_path().string())
        << "argv[0] from execName, the default environment, the folder left out";
    fixture.process->startProcess("/bin/sh", {"-c", "exit 9"});
    EXPECT_EQ(fixture.process->pid(), first) << "a start while running does nothing";
    // The terminal turns the carriage return into a newline, which completes the child's read. The
    // same translation on output is why the first line was cut at a carriage return above.
    fixture.process->send(asBytes("hi\r"));
    ASSERT_TRUE(fixture.ended());
    EXPECT_NE(fixture.record->output.find("got hi"), std::string::npos);
    fixture.process->startProcess("/bin/sh", {"-c", "exit 4"}, std::nullopt, std::nullopt, "/");
    ASSERT_TRUE(fixture.runUntil([&] { return fixture.record->ends.size() == 2; }));
    EXPECT_EQ(fixture.record->ends.back(), 4 << 8);
    EXPECT_NE(fixture.process->pid(), first);
}

TEST_P(LocalProcessForms, TerminateReportsNothingAndReapsTheChild) {
    ProcessFixture fixture(GetParam());
    // "ready" comes after the trap: terminating before it was printed could end the shell by
    // SIGTERM, and the kill after the grace would go untested.
    fixture.shell("trap '' TERM; echo ready; while :; do sleep 1; done");
    ASSERT_TRUE(fixture.runUntil(
        [&] { return fixture.record->output.find("ready") != std::string::npos; }));
    const pid_t pid = fixture.process->pid();
    fixture.process->terminate();
    EXPECT_FALSE(fixture.process->running());
    EXPECT_TRUE(reapedSoon(pid)) << "SIGKILL after the grace for a child ignoring SIGTERM";
    // Gives a report that was wrongly queued the time to arrive before the record is checked.
    fixture.io.run_for(50ms);
    EXPECT_TRUE(fixture.record->ends.empty());
}

TEST_P(LocalProcessForms, EndOfFileClearsRunningBeforeTheReport) {
    ProcessFixture fixture(GetParam());
    // The shell lets go of the terminal but lives two seconds longer, so end of file and exit come
    // apart. In between, running() is already false and no status is known; the final 0 is that of
    // sleep.
    fixture.shell("echo closing; exec >/dev/null 2>&1 </dev/null; sleep 2");
    ASSERT_TRUE(fixture.runUntil([&] { return !fixture.process->running(); }));
    EXPECT_TRUE(fixture.record->ends.empty()) << "the child still runs";
    fixture.process->send(asBytes("ignored\r"));
    ASSERT_TRUE(fixture.ended());
    EXPECT_EQ(fixture.record->ends.back(), 0);
}

TEST_P(LocalProcessForms, DumpsEachReadIntoPrivateNumberedFiles) {
    ProcessFixture fixture(GetParam());
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("dumps-" + std::to_string(::getpid()));
    // Files left by an earlier run with the same pid would otherwise be read as dumps of this one.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    fixture.process->setHostLogging(folder);
    fixture.process->setDebugIO(true);
    fixture.shell("printf 'dumped output'");
    ASSERT_TRUE(fixture.ended());
    std::string joined;
    // The number of reads is not fixed, so the files are counted up from log-0 until one is
    // missing and their contents joined in that order. A gap in the numbering would cut the text
    // short and fail the comparison below.
    for (int n = 0; std::filesystem::exists(folder / ("log-" + std::to_string(n))); ++n) {
        const std::filesystem::path dump = folder / ("log-" + std::to_string(n));
        struct stat info {};
        ASSERT_EQ(::stat(dump.c_str(), &info), 0);
        // The mask removes the file type bits; what remains must let the owner alone read and
        // write.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << dump;
        std::ifstream in(dump);
        joined += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(joined, fixture.record->output);
    EXPECT_EQ(joined, "dumped output");
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(BothForms, LocalProcessForms,
                         ::testing::Values(Form::executor, Form::thread));

// Whether `pid` has ended: gone, or a zombie left to a parent that does not reap it.
bool hasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or brackets, so the
    // search goes from the end. In "123 (sh) S 1" the last bracket is at index 7 and the state
    // letter at 9.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Reads character by character without skipping white space, so newlines count in comparisons. A
// file that does not exist gives an empty text.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The owner's end hangs the terminal up as a closed terminal window does: the child's session
// gets SIGHUP, not SIGTERM; a child that ends on it is not killed, and one that stays is killed
// with its process group only once the grace has passed. Each child records the signals it
// gets; all cases wait out their graces at the same time.
TEST(LocalProcessEnd, HangsUpTheTerminalAndKillsWhatIsLeftOnlyAfterTheGrace) {
    struct Case {
        const char* name;
        Form form;
        bool staysOnHangUp;
    };
    // The order matters: ending the thread form blocks, and all times count from one common start.
    // A case placed after "thread, stays" would be hung up only once that grace had passed, and
    // would seem to have waited itself.
    const Case cases[] = {{"executor, ends on SIGHUP", Form::executor, false},
                          {"executor, stays", Form::executor, true},
                          {"thread, ends on SIGHUP", Form::thread, false},
                          {"thread, stays", Form::thread, true}};
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("hang-up-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    struct Running {
        std::unique_ptr<ProcessFixture> fixture;
        std::filesystem::path record;
        pid_t pid = -1;
        // The default value, the clock's epoch, means that the end has not been seen yet.
        std::chrono::steady_clock::time_point ended;
    };
    std::vector<Running> running;
    for (const Case& test : cases) {
        Running started{std::make_unique<ProcessFixture>(test.form),
                        folder / std::to_string(running.size())};
        // The loop's sleep is in the child's group: it goes with the child's group at the end.
        const std::string onHangUp = test.staysOnHangUp ? "" : "; exit 0";
        // Both signals leave a line in the file, so a SIGTERM would show up beside the SIGHUP. The
        // shell runs a trap only after its foreground command returns; the short sleeps keep that
        // delay far below the grace.
        started.fixture->shell("trap 'echo HUP >> " + started.record.string() + onHangUp +
                               "' HUP; trap 'echo TERM >> " + started.record.string() +
                               "' TERM; echo ready; while :; do sleep 0.05; done");
        ASSERT_TRUE(started.fixture->runUntil([&] {
            return started.fixture->record->output.find("ready") != std::string::npos;
        })) << test.name;
        // Copied now, because the process object is gone by the time the pid is looked up.
        started.pid = started.fixture->process->pid();
        running.push_back(std::move(started));
    }
    // Each child's end is seen as it comes, while the thread form's ends wait here in turn and
    // the executor form's on threads of their own.
    const auto endedAt = std::chrono::steady_clock::now();
    // This thread writes only the ended times and the main thread only resets the processes, so
    // they share no member until the join. Nothing between here and the join may return early, as
    // an ASSERT does: destroying a joinable std::thread terminates the program.
    std::thread watch([&] {
        const auto deadline = endedAt + 20s;
        for (bool waiting = true; waiting && std::chrono::steady_clock::now() < deadline;) {
            waiting = false;
            for (Running& each : running) {
                // An end already seen keeps its first time.
                if (each.ended != std::chrono::steady_clock::time_point{}) continue;
                if (hasEnded(each.pid)) {
                    each.ended = std::chrono::steady_clock::now();
                } else {
                    waiting = true;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    // Destroys only the process; its queue and record live on in the fixture.
    for (Running& each : running)
        each.fixture->process.reset();
    watch.join();
    for (std::size_t i = 0; i < running.size(); ++i) {
        ASSERT_NE(running[i].ended, std::chrono::steady_clock::time_point{}) << cases[i].name;
        // Exactly one hang-up and no SIGTERM, also for the children that stay until they are
        // killed.
        EXPECT_EQ(fileText(running[i].record), "HUP\n") << cases[i].name;
        const auto took = running[i].ended - endedAt;
        if (cases[i].staysOnHangUp) {
            EXPECT_GE(took, LocalProcess::terminationGrace) << cases[i].name << ": killed early";
        } else {
            EXPECT_LT(took, LocalProcess::terminationGrace) << cases[i].name << ": waited";
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(LocalProcessThread, AHeldQueuePausesReadingAtTheHighMarkAndResumesAtTheLowOne) {
    ProcessFixture fixture(Form::thread);
    fixture.record->process = fixture.process.get();
    // 5242880 bytes are 5 MiB, one more than the high mark, so the reader has to pause with output
    // still to come. Raw mode keeps the terminal from altering the bytes, which makes the total
    // exact.
    fixture.shell("stty raw -echo; head -c 5242880 /dev/zero; exit 0");
    // The GUI is busy: nothing drains, and the reader stops once 4 MiB wait.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fixture.process->readSuspendedForBackpressure()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }
    const std::size_t held = fixture.process->pendingBytes();
    EXPECT_GE(held, LocalProcess::pendingHighWaterBytes);
    // Before the last read the queue was below the mark, and one read adds at most readSize, so
    // the excess stays under that size.
    EXPECT_LT(held, LocalProcess::pendingHighWaterBytes + LocalProcess::readSize);
    ASSERT_TRUE(fixture.ended());
    EXPECT_EQ(fixture.record->output.size(), 5242880u);
    // Reading went on with the chunk that took the queue down to 1 MiB. While paused nothing
    // is read, so the queue before that chunk is exact.
    const auto& seen = fixture.record->queueAtDelivery;
    // Delivery began only after the pause, so the first entries show reading suspended. The first
    // one that does not is the chunk that resumed it, and there must be an entry before it to
    // compare with.
    const auto resumed = std::find_if(seen.begin(), seen.end(),
                                      [](const auto& entry) { return !std::get<1>(entry); });
    ASSERT_NE(resumed, seen.end());
    ASSERT_NE(resumed, seen.begin());
    // Taken from the previous entry because the resumed one may already count newly read bytes.
    // Subtracting the resuming chunk's size gives the queue at the moment of the decision: above
    // the low mark before, at or below it after.
    const std::size_t before = std::get<0>(*(resumed - 1));
    EXPECT_GT(before, LocalProcess::pendingLowWaterBytes);
    EXPECT_LE(before - std::get<2>(*resumed), LocalProcess::pendingLowWaterBytes);
}

TEST(PseudoTerminalHelpers, ForksOnATerminalAndSetsItsSize) {
    // The child waits in read until the newline is written below, so stty runs after the size has
    // changed from 24 × 80 and must print the new one, rows first.
    auto child = PseudoTerminalHelpers::fork("/bin/sh", {"sh", "-c", "read line; stty size"},
                                             {"PATH=/usr/bin:/bin"}, std::nullopt, {24, 80, 0, 0});
    ASSERT_TRUE(child);
    const int master = child->terminal().get();
    EXPECT_EQ(PseudoTerminalHelpers::setWinSize(master, {30, 100, 0, 0}), 0);
    ASSERT_EQ(::write(master, "\n", 1), 1);
    EXPECT_EQ(child->wait(), (process::ExitStatus{0, 0}));
    const PseudoTerminalHelpers::Available available =
        PseudoTerminalHelpers::availableBytes(master);
    EXPECT_EQ(available.status, 0);
    EXPECT_GE(available.bytes, 0);
    // The child's output reaches the master side asynchronously, so what FIONREAD counts right
    // after the exit may be short of it: read until the size shows or the terminal has closed.
    std::string text;
    for (char buffer[256];;) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 10'000) <= 0) break;
        const ssize_t count = ::read(master, buffer, sizeof buffer);
        // Once the child's side is closed and drained, read returns an error or 0; either ends the
        // loop. The text is collected over several reads because one may split "30 100".
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.find("30 100") != std::string::npos) break;
    }
    EXPECT_NE(text.find("30 100"), std::string::npos) << text;
    // A program that cannot be started gives no child here, unlike LocalProcess, which reports a
    // wait status for it.
    EXPECT_FALSE(PseudoTerminalHelpers::fork("/no/such", {"x"}, {}, std::nullopt, {}));
}

// xx_XX.UTF-8 is installed nowhere; C and POSIX load everywhere but are not UTF-8.
TEST(ViewChildEnvironment, KeepsTheParentsVariablesAndMakesTheCharacterTypeUtf8) {
    struct Case {
        const char* name;
        std::vector<std::string> parent;
        bool trueColor;
        std::vector<std::string> expected;
    };
    // LC_ALL rules over LC_CTYPE, and that over LANG; an empty value counts as unset. Variables
    // naming a locale not installed go, and LC_CTYPE=C.UTF-8 is added when the ruling one was not
    // usable UTF-8. With LC_ALL=C over LANG=C.UTF-8, LC_ALL has to go, or it would override the
    // added LC_CTYPE; a plain LANG=C may stay, since LC_CTYPE overrides it. The cases need C.UTF-8
    // installed on the machine.
    const std::vector<Case> cases = {
        {"no locale named",
         {"PATH=/opt/tools/bin:/usr/bin", "TERM=screen", "HOME=/home/tester", "EDITOR=vi"},
         true,
         {"PATH=/opt/tools/bin:/usr/bin", "HOME=/home/tester", "EDITOR=vi", "TERM=xterm-256color",
          "COLORTERM=truecolor", "LC_CTYPE=C.UTF-8"}},
        {"an empty LANG names none",
         {"LANG="},
         true,
         {"LANG=", "TERM=xterm-256color", "COLORTERM=truecolor", "LC_CTYPE=C.UTF-8"}},
        {"a UTF-8 LANG",
         {"LANG=C.UTF-8", "PATH=/bin"},
         true,
         {"LANG=C.UTF-8", "PATH=/bin", "TERM=xterm-256color", "COLORTERM=truecolor"}},
        {"a LANG not installed",
         {"LANG=xx_XX.UTF-8"},
         true,
         {"TERM=xterm-256color", "COLORTERM=truecolor", "LC_CTYPE=C.UTF-8"}},
        {"a LANG of another codeset",
         {"LANG=C"},
         true,
         {"LANG=C", "TERM=xterm-256color", "COLORTERM=truecolor", "LC_CTYPE=C.UTF-8"}},
        {"an LC_CTYPE of another codeset",
         {"LC_CTYPE=POSIX", "LANG=C.UTF-8"},
         true,
         {"LANG=C.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor", "LC_CTYPE=C.UTF-8"}},
        {"an LC_ALL not installed",
         {"LC_ALL=xx_XX.UTF-8", "LANG=C.UTF-8"},
         true,
         {"LANG=C.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor", "LC_CTYPE=C.UTF-8"}},
        {"an LC_ALL of another codeset over a UTF-8 LC_CTYPE",
         {"LC_CTYPE=C.UTF-8", "LC_ALL=C"},
         true,
         {"TERM=xterm-256color", "COLORTERM=truecolor", "LC_CTYPE=C.UTF-8"}},
        {"a UTF-8 LC_ALL rules over a LANG not installed",
         {"LC_ALL=C.UTF-8", "LANG=xx_XX.UTF-8"},
         true,
         {"LC_ALL=C.UTF-8", "LANG=xx_XX.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor"}},
        {"an LC_MESSAGES not installed beside a UTF-8 LANG",
         {"LANG=C.UTF-8", "LC_MESSAGES=xx_XX.UTF-8"},
         true,
         {"LANG=C.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor"}},
        {"each category not installed goes, one installed stays",
         {"LC_NUMERIC=xx_XX.UTF-8", "LC_TIME=C.UTF-8", "LC_COLLATE=xx_XX.UTF-8",
          "LC_MONETARY=xx_XX.UTF-8", "LC_PAPER=xx_XX.UTF-8", "LC_NAME=xx_XX.UTF-8",
          "LC_ADDRESS=xx_XX.UTF-8", "LC_TELEPHONE=xx_XX.UTF-8", "LC_MEASUREMENT=POSIX",
          "LC_IDENTIFICATION=xx_XX.UTF-8", "LANG=C.UTF-8"},
         true,
         {"LC_TIME=C.UTF-8", "LC_MEASUREMENT=POSIX", "LANG=C.UTF-8", "TERM=xterm-256color",
          "COLORTERM=truecolor"}},
        {"a LANG not installed under a UTF-8 LC_CTYPE",
         {"LC_CTYPE=C.UTF-8", "LANG=xx_XX.UTF-8"},
         true,
         {"LC_CTYPE=C.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor"}},
        {"an LC_ALL of another codeset goes with the categories not installed it hid",
         {"LC_ALL=C", "LC_MESSAGES=xx_XX.UTF-8", "LANG=C.UTF-8"},
         true,
         {"LANG=C.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor", "LC_CTYPE=C.UTF-8"}},
        {"an empty LC_MESSAGES names none",
         {"LC_MESSAGES=", "LANG=C.UTF-8"},
         true,
         {"LC_MESSAGES=", "LANG=C.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor"}},
        {"no true colour drops an inherited COLORTERM",
         {"COLORTERM=truecolor", "LANG=C.UTF-8"},
         false,
         {"LANG=C.UTF-8", "TERM=xterm-256color"}},
    };
    for (const Case& test : cases) {
        std::vector<std::string> got =
            viewChildEnvironment(test.parent, "xterm-256color", test.trueColor);
        std::vector<std::string> expected = test.expected;
        // The order of the variables is not part of the result. Sorting, unlike a set, still lets
        // a variable given twice fail the comparison.
        std::ranges::sort(got);
        std::ranges::sort(expected);
        EXPECT_EQ(got, expected) << test.name;
    }
}

}  // namespace
}  // namespace corvane::termloom
