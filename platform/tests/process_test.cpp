#include "corvane/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/processes.hpp"

namespace corvane::process {
namespace {

using namespace std::chrono_literals;

// True once `pid` has been reaped: it is no longer a child of this process at all.
bool reaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::string readLine(files::FileDescriptor& fd) {
    std::string line;
    char c = 0;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

int errorNumberOf(const std::vector<std::string>& arguments, const RunOptions& options) {
    try {
        run(arguments, options);
    } catch (const ProcessError& error) {
        return error.errorNumber();
    }
    return 0;
}

TEST(ProcessTest, ArgumentsReachTheChildUnchanged) {
    std::vector<std::string> arguments = {
        "a b", "'single'", "\"double\"", "$HOME", "`id`", "; rm -rf /", "back\\slash", "", "*",
    };
    std::vector<std::string> argv = {"/usr/bin/printf", "[%s]"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunResult result = run(argv, {});
    std::string expected;
    for (const auto& argument : arguments)
        expected += "[" + argument + "]";
    EXPECT_EQ(result.output, expected);
    EXPECT_TRUE(result.status.succeeded());
}

TEST(ProcessTest, RunSeparatesStreamsAndReportsExitCode) {
    RunResult result = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {});
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.errorOutput, "err\n");
    EXPECT_EQ(result.status, (ExitStatus{3, 0}));
    EXPECT_FALSE(result.timedOut);
}

TEST(ProcessTest, AFileStreamIsEmptiedPrivateAndNeverALink) {
    char pattern[] = "/tmp/corvane-process-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const std::filesystem::path log = folder / "child.log";
    {
        std::ofstream old(log);
        old << "an older and longer run's text\n";
    }
    SpawnOptions options;
    options.errorOutput = Stream::file;
    options.streamFile = log;
    EXPECT_TRUE(
        Child::spawn({"/bin/sh", "-c", "echo diagnostics >&2"}, options).wait().succeeded());
    std::ifstream written(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "diagnostics\n");

    std::filesystem::remove(log);
    EXPECT_TRUE(Child::spawn({"/bin/true"}, options).wait().succeeded());
    EXPECT_EQ(std::filesystem::status(log).permissions(), std::filesystem::perms(0600));

    // A link or a FIFO in the file's place is refused before the child starts.
    std::filesystem::remove(log);
    std::filesystem::create_symlink(folder / "elsewhere", log);
    EXPECT_THROW(Child::spawn({"/bin/true"}, options), ProcessError);
    EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));
    std::filesystem::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_THROW(Child::spawn({"/bin/true"}, options), ProcessError);
    std::filesystem::remove_all(folder);
}

TEST(ProcessTest, ChildGetsExactlyTheGivenEnvironmentAndFolder) {
    RunOptions options;
    options.environment = {"ONLY=1", "SPACED=a b"};
    EXPECT_EQ(run({"/usr/bin/env"}, options).output, "ONLY=1\nSPACED=a b\n");

    options.workingDirectory = "/usr/share";
    EXPECT_EQ(run({"/bin/pwd"}, options).output, "/usr/share\n");
}

TEST(ProcessTest, VariablesGivenForAChildReplaceEveryEntryOfTheirName) {
    struct Case {
        std::vector<std::string> environment;
        std::vector<std::string> entries;
        std::string seen;  // what the child's env prints
    };
    const Case cases[] = {
        {{"HOME=/root", "PATH=/bin"}, {"HOME=/tmp/h"}, "PATH=/bin\nHOME=/tmp/h\n"},
        // Twice in the caller's environment, once in the child's.
        {{"XDG_RUNTIME_DIR=/run/user/0", "A=1", "XDG_RUNTIME_DIR=/x"},
         {"XDG_RUNTIME_DIR=/tmp/run"},
         "A=1\nXDG_RUNTIME_DIR=/tmp/run\n"},
        // A name that only begins another name is another variable.
        {{"HOMEPAGE=x", "HOME_DIR=y"}, {"HOME=/h"}, "HOMEPAGE=x\nHOME_DIR=y\nHOME=/h\n"},
        {{"EMPTY=", "B=2"}, {"EMPTY=set", "C="}, "B=2\nEMPTY=set\nC=\n"},
        {{}, {"ONLY=1"}, "ONLY=1\n"},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.environment = withVariables(c.environment, c.entries);
        EXPECT_EQ(run({"/usr/bin/env"}, options).output, c.seen) << c.seen;
    }
}
TEST(ProcessTest, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors) {
    ignoreSigpipe();
    // Not close-on-exec: only the explicit closing of everything above 2 keeps it from the child.
    files::FileDescriptor leaked(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaked);

    std::string status = run({"/bin/cat", "/proc/self/status"}, {}).output;
    auto maskOf = [&](const std::string& name) {
        std::size_t at = status.find("\n" + name + ":\t");
        EXPECT_NE(at, std::string::npos) << name;
        return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
    };
    // Signals 1 to 31; the C library keeps its own real-time signals above them.
    constexpr unsigned long long standardSignals = 0x7fffffff;
    EXPECT_EQ(maskOf("SigIgn") & standardSignals, 0u);  // SIGPIPE above all
    EXPECT_EQ(maskOf("SigBlk"), 0u);
    // ls itself holds one descriptor (3) on the folder it lists.
    EXPECT_EQ(run({"/bin/ls", "/proc/self/fd"}, {}).output, "0\n1\n2\n3\n");
}

TEST(ProcessTest, InputLargerThanAPipeIsWrittenWhileOutputIsRead) {
    RunOptions options;
    options.input = std::string(512 * 1024, 'x');
    options.input->append("end");
    RunResult result = run({"/bin/cat"}, options);
    EXPECT_EQ(result.output, *options.input);
    EXPECT_FALSE(result.outputTruncated);
}

TEST(ProcessTest, OutputBeyondTheLimitIsCutAndReported) {
    RunOptions options;
    options.maxOutputBytes = 1000;
    RunResult result = run({"/bin/sh", "-c", "head -c 200000 /dev/zero; echo done >&2"}, options);
    EXPECT_EQ(result.output, std::string(1000, '\0'));
    EXPECT_TRUE(result.outputTruncated);
    EXPECT_EQ(result.errorOutput, "done\n");
    EXPECT_FALSE(result.errorOutputTruncated);
    EXPECT_TRUE(result.status.succeeded());  // the rest was drained, so the writer never blocked
}

TEST(ProcessTest, StandardErrorCanGoToTheNullDevice) {
    RunOptions options;
    options.errorOutput = Stream::null;
    options.maxOutputBytes = 4;
    RunResult result =
        run({"/bin/sh", "-c", "head -c 100000 /dev/zero >&2; printf out; test -w /dev/stderr"},
            options);
    EXPECT_EQ(result.output, "out");
    EXPECT_FALSE(result.outputTruncated);
    EXPECT_EQ(result.errorOutput, "");
    EXPECT_TRUE(result.status.succeeded());
    options.errorOutput = Stream::terminal;
    EXPECT_EQ(errorNumberOf({"/bin/true"}, options), EINVAL);
}

TEST(ProcessTest, OutputHeldOpenByAGrandchildIsWaitedForOnlyAsLongAsAsked) {
    struct Case {
        std::string script;
        bool unfinished;
    };
    // Each script prints its grandchild's pid, which the test then ends.
    const std::vector<Case> cases = {
        {"(exec sleep 30) & printf %s $!", true},
        {"(exec sleep 30 >/dev/null) & printf %s $!", false},
    };
    for (const Case& each : cases) {
        RunOptions options;
        options.outputEndWait = 200ms;
        options.errorOutput = Stream::null;
        RunResult result = run({"/bin/sh", "-c", each.script}, options);
        ASSERT_FALSE(result.output.empty());
        ::kill(std::stoi(result.output), SIGKILL);
        EXPECT_EQ(result.outputUnfinished, each.unfinished) << each.script;
        EXPECT_TRUE(result.status.succeeded());
    }
}

TEST(ProcessTest, DeadlineTerminatesAndReapsTheChild) {
    RunOptions options;
    options.timeout = 200ms;
    RunResult result = run({"/bin/sleep", "60"}, options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, (ExitStatus{0, SIGTERM}));

    Child child = Child::spawn({"/bin/sleep", "60"}, {});
    EXPECT_EQ(child.waitUntil(SteadyClock::now() + 100ms), std::nullopt);
    EXPECT_EQ(child.terminate(5s), (ExitStatus{0, SIGTERM}));
    EXPECT_TRUE(reaped(child.pid()));
}

TEST(ProcessTest, EndingTheStopContextTerminatesTheRun) {
    const std::filesystem::path marker =
        std::filesystem::temp_directory_path() / ("run-stop-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    auto [stop, cancel] = withCancel(Context::background());
    std::thread stopper([&, cancel = cancel] {
        // Once the child runs: it makes the marker, then sleeps far beyond the test.
        for (int i = 0; i < 60'000 && !std::filesystem::exists(marker); ++i)
            std::this_thread::sleep_for(1ms);
        cancel();
    });
    RunOptions options;
    options.timeout = 120s;
    options.stop = stop;
    const RunResult result =
        run({"/bin/sh", "-c", "touch '" + marker.string() + "'; exec /bin/sleep 600"}, options);
    stopper.join();
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, (ExitStatus{0, SIGTERM}));
    std::filesystem::remove(marker);

    // A context that has ended already stops the run before the child can do anything.
    const RunResult late = run({"/bin/sh", "-c", "sleep 600"}, options);
    EXPECT_TRUE(late.stopped);
    // Without a stop context nothing changes.
    const RunResult plain = run({"/bin/echo", "done"}, RunOptions{});
    EXPECT_FALSE(plain.stopped);
    EXPECT_EQ(plain.output, "done\n");
}

TEST(ProcessTest, ChildIgnoringSigtermIsKilled) {
    SpawnOptions options;
    options.output = Stream::pipe;
    // An ignored signal stays ignored across exec, so sleep itself ignores SIGTERM.
    Child child =
        Child::spawn({"/bin/sh", "-c", "trap '' TERM; echo ready; exec /bin/sleep 60"}, options);
    ASSERT_EQ(readLine(child.output()), "ready");
    EXPECT_EQ(child.terminate(200ms), (ExitStatus{0, SIGKILL}));
    EXPECT_TRUE(reaped(child.pid()));
}

// Whether the process has ended: gone from /proc, or a zombie that only waits to be reaped.
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const std::size_t name = stat.rfind(')');
    return name == std::string::npos || stat.compare(name, 3, ") Z") == 0;
}

// The processes of the group `group` that have not ended, read from /proc.
std::vector<pid_t> runningMembersOf(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // After the name: state, parent, process group.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t memberGroup = 0;
        fields >> state >> parent >> memberGroup;
        if (memberGroup == group && state != 'Z') members.push_back(std::stoi(name));
    }
    return members;
}

// Waits up to a second for the group and the one member named to have ended; kills the member
// if it is still there, so that a failing run leaves nothing behind.
void expectGroupEndedWithin1s(pid_t group, pid_t member) {
    const auto deadline = SteadyClock::now() + 1s;
    while (SteadyClock::now() < deadline && !(ended(member) && runningMembersOf(group).empty()))
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(member)) << member;
    EXPECT_EQ(runningMembersOf(group), std::vector<pid_t>{});
    ::kill(member, SIGKILL);
}

TEST(ProcessTest, ATimeoutEndsTheChildsWholeProcessGroup) {
    // A child that ignores SIGTERM starts a sleep, which inherits that; it prints its own pid,
    // the id of the group it leads, and the sleep's.
    RunOptions options;
    options.timeout = 2s;  // ample time for the shell to print before the limit
    options.terminationGrace = 200ms;
    const RunResult result =
        run({"/bin/sh", "-c", "trap '' TERM; sleep 30 & echo $$ $!; wait"}, options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, (ExitStatus{0, SIGKILL}));
    pid_t group = 0;
    pid_t sleeper = 0;
    ASSERT_EQ(std::sscanf(result.output.c_str(), "%d %d", &group, &sleeper), 2) << result.output;
    {
        SCOPED_TRACE("run");
        expectGroupEndedWithin1s(group, sleeper);
    }

    // A leader that ends at SIGTERM within the grace still takes its group with it.
    SpawnOptions spawnOptions;
    spawnOptions.output = Stream::pipe;
    spawnOptions.newSession = true;
    // The member prints its pid once it ignores SIGTERM, then becomes the sleep.
    Child child = Child::spawn(
        {"/bin/sh", "-c", "sh -c 'trap \"\" TERM; echo $$; exec sleep 30' & wait"}, spawnOptions);
    const pid_t member = std::stoi(readLine(child.output()));
    EXPECT_EQ(child.terminate(10s), (ExitStatus{0, SIGTERM}));
    EXPECT_TRUE(reaped(child.pid()));
    SCOPED_TRACE("terminate");
    expectGroupEndedWithin1s(child.pid(), member);
}

TEST(ProcessTest, DestroyingARunningChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        Child child = Child::spawn({"/bin/sleep", "60"}, {});
        pid = child.pid();
        Child movedTo = std::move(child);
        EXPECT_EQ(movedTo.tryWait(), std::nullopt);
        // Signal 0 only asks whether signalling is allowed; a moved-from child has no process.
        EXPECT_THROW(child.sendSignal(0), ProcessError);
    }
    EXPECT_TRUE(reaped(pid));
}

// Reads the terminal master until `expected` has appeared (true) or the child's side is closed or
// nothing arrives for a long while (false).
bool readUntil(files::FileDescriptor& master, std::string& seen, std::string_view expected) {
    while (seen.find(expected) == std::string::npos) {
        pollfd entry{master.get(), POLLIN, 0};
        if (::poll(&entry, 1, 10'000) <= 0) return false;
        char buffer[4096];
        ssize_t got = ::read(master.get(), buffer, sizeof buffer);
        if (got <= 0) return false;  // EIO once every slave descriptor is closed
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

TEST(ProcessTest, ChildOnATerminalHasItAsControllingTerminalInANewSession) {
    SpawnOptions options;
    options.input = options.output = options.errorOutput = Stream::terminal;
    options.terminalSize = {30, 100, 0, 0};
    // The first field after the command in /proc/<pid>/stat's tail is the state; the session is
    // the fourth field after it.
    Child child =
        Child::spawn({"/bin/sh", "-c",
                      "stty size; test -t 0 && test -t 1 && test -t 2 && echo all-streams; "
                      ": </dev/tty && echo controlling; "
                      "set -- $(sed 's/.*) //' /proc/$$/stat); [ \"$4\" = $$ ] && echo leader; "
                      "read line; stty size; echo got:$line; exit 3"},
                     options);
    ASSERT_TRUE(child.terminal());
    EXPECT_FALSE(child.input() || child.output() || child.errorOutput());
    std::string seen;
    ASSERT_TRUE(readUntil(child.terminal(), seen, "leader")) << seen;
    EXPECT_NE(seen.find("30 100"), std::string::npos) << seen;
    EXPECT_NE(seen.find("all-streams"), std::string::npos) << seen;
    EXPECT_NE(seen.find("controlling"), std::string::npos) << seen;

    child.resizeTerminal({12, 40, 0, 0});
    ASSERT_EQ(::write(child.terminal().get(), "hello\r", 6), 6);
    EXPECT_TRUE(readUntil(child.terminal(), seen, "got:hello")) << seen;
    EXPECT_NE(seen.find("12 40"), std::string::npos) << seen;
    EXPECT_EQ(child.wait(), (ExitStatus{3, 0}));
    EXPECT_FALSE(readUntil(child.terminal(), seen, "never written"));
}

TEST(ProcessTest, AChildEndingWithItsParentStartsAsAnyChildDoes) {
    // What the child sees of its streams, folder, environment, descriptors, blocked signals and
    // session; the child started by posix_spawn is the reference.
    const std::vector<std::string> report = {
        "/bin/sh", "-c",
        "pwd; env; cat; echo error >&2; ls /proc/self/fd; grep SigBlk /proc/self/status; "
        "set -- $(sed 's/.*) //' /proc/$$/stat); if [ \"$4\" = $$ ]; then echo leader; fi"};
    const auto seen = [&](bool endsWithParent, bool newSession) {
        SpawnOptions options;
        options.environment = {"ONLY=1"};
        options.workingDirectory = "/usr/share";
        options.input = options.output = options.errorOutput = Stream::pipe;
        options.newSession = newSession;
        options.endsWithParent = endsWithParent;
        Child child = Child::spawn(report, options);
        EXPECT_EQ(::write(child.input().get(), "typed\n", 6), 6);
        child.input().reset();
        std::string output;
        for (std::string line; !(line = readLine(child.output())).empty();)
            output += line + "\n";
        const std::string error = readLine(child.errorOutput());
        EXPECT_TRUE(child.wait().succeeded());
        return output + "stderr:" + error;
    };
    for (bool newSession : {false, true}) {
        SCOPED_TRACE(newSession ? "in a new session" : "in this session");
        const std::string reference = seen(false, newSession);
        EXPECT_NE(reference.find("typed"), std::string::npos) << reference;
        EXPECT_EQ(reference.find("leader") != std::string::npos, newSession) << reference;
        EXPECT_EQ(seen(true, newSession), reference);
    }
    // No standard signal ignored, whatever this process ignores.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);
    SpawnOptions status;
    status.output = Stream::pipe;
    status.endsWithParent = true;
    Child statusChild =
        Child::spawn({"/bin/sed", "-n", "s/^SigIgn:\t//p", "/proc/self/status"}, status);
    const std::string ignored = readLine(statusChild.output());
    statusChild.wait();
    ::sigaction(SIGUSR1, &before, nullptr);
    ASSERT_FALSE(ignored.empty());
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffff, 0u) << ignored;

    SpawnOptions terminal;
    terminal.input = terminal.output = terminal.errorOutput = Stream::terminal;
    terminal.endsWithParent = true;
    Child onTerminal =
        Child::spawn({"/bin/sh", "-c", ": </dev/tty && test -t 2 && echo controlling"}, terminal);
    std::string text;
    EXPECT_TRUE(readUntil(onTerminal.terminal(), text, "controlling")) << text;
    EXPECT_TRUE(onTerminal.wait().succeeded());

    SpawnOptions ending;
    ending.endsWithParent = true;
    try {
        Child::spawn({"/nonexistent/program"}, ending);
        ADD_FAILURE() << "a missing program started";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
    ending.searchPath = true;
    EXPECT_THROW(Child::spawn({"true"}, ending), ProcessError);
}

TEST(ProcessTest, AChildEndingWithItsParentIsKilledWhenTheThreadThatStartedItEnds) {
    std::optional<Child> ending;
    std::optional<Child> staying;
    std::thread([&] {
        SpawnOptions options;
        options.endsWithParent = true;
        ending.emplace(Child::spawn({"/bin/sleep", "600"}, options));
        staying.emplace(Child::spawn({"/bin/sleep", "600"}, {}));
    }).join();
    EXPECT_EQ(ending->wait().signal, SIGKILL);
    // The kernel signals at the thread's end, so the other child would have had it by now.
    EXPECT_FALSE(staying->tryWait());
    EXPECT_EQ(staying->terminate(100ms).signal, SIGTERM);
}

// A run's child asked to end with its parent ends when the parent is killed mid-run; one not
// asked for it stays, as before.
TEST(ProcessTest, ARunEndingWithItsParentEndsWhenTheParentIsKilled) {
    for (const bool endsWithParent : {false, true}) {
        SCOPED_TRACE(endsWithParent ? "ending with its parent" : "staying");
        char pattern[] = "/tmp/cvpr-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::filesystem::path pidFile = std::filesystem::path(pattern) / "pid";
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            RunOptions options;
            options.endsWithParent = endsWithParent;
            options.timeout = 600s;
            run({"/bin/sh", "-c", "echo $$ > '" + pidFile.string() + "'; exec sleep 600"}, options);
            ::_exit(0);
        }
        std::string text;
        for (int i = 0; i < 30'000 && text.empty(); ++i) {
            std::this_thread::sleep_for(1ms);
            std::ifstream(pidFile) >> text;
        }
        ASSERT_FALSE(text.empty());
        const pid_t child = std::stoi(text);
        const std::optional<ProcessRecord> record = readProcessRecord(child).record;
        ASSERT_TRUE(record);
        ASSERT_EQ(::kill(parent, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(parent, &status, 0), parent);
        // The kernel signals the child as the parent ends: a child that is to end has had its
        // SIGKILL by now, and one that stays is seen running still.
        const bool ended = endsWithParent ? testing_support::allEndWithin({*record}, 2s)
                                          : !testing_support::stillRunning(*record);
        EXPECT_EQ(ended, endsWithParent);
        if (!ended) ::kill(child, SIGKILL);
        std::filesystem::remove_all(pattern);
    }
}

TEST(ProcessTest, TerminalSizeNeedsATerminal) {
    Child child = Child::spawn({"/bin/true"}, {});
    EXPECT_FALSE(child.terminal());
    try {
        child.resizeTerminal({});
        ADD_FAILURE() << "resized a child without a terminal";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.errorNumber(), ENOTTY);
    }
    child.wait();
}

TEST(ProcessTest, RefusesWhatCannotStart) {
    EXPECT_EQ(errorNumberOf({"/nonexistent/program"}, {}), ENOENT);
    EXPECT_EQ(errorNumberOf({"sh", "-c", "exit 0"}, {}), ENOENT);  // no PATH search unless asked
    EXPECT_EQ(errorNumberOf({}, {}), EINVAL);
    EXPECT_EQ(errorNumberOf({"/bin/echo", std::string("a\0b", 3)}, {}), EINVAL);
    RunOptions badEnvironment;
    badEnvironment.environment = {"NO_EQUALS_SIGN"};
    EXPECT_EQ(errorNumberOf({"/bin/true"}, badEnvironment), EINVAL);

    RunOptions search;
    search.searchPath = true;
    EXPECT_EQ(run({"sh", "-c", "exit 7"}, search).status, (ExitStatus{7, 0}));
}

TEST(ProcessTest, RunLimitsTheChildsAddressSpaceBeforeItReadsInput) {
    // The allocation happens only once the input has arrived, so the limit is in force by then.
    const std::vector<std::string> allocate = {
        "/usr/bin/python3", "-c", "import sys; sys.stdin.read(); b = bytearray(400 * 1024 * 1024)"};
    RunOptions options;
    options.input = "go";
    options.timeout = std::chrono::seconds(60);
    EXPECT_TRUE(run(allocate, options).status.succeeded());
    options.addressSpaceLimit = 200u * 1024 * 1024;
    RunResult limited = run(allocate, options);
    EXPECT_FALSE(limited.status.succeeded());
    EXPECT_NE(limited.errorOutput.find("MemoryError"), std::string::npos) << limited.errorOutput;
}

}  // namespace
}  // namespace corvane::process
