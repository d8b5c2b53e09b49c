/*
 * Checks how the search path is split, how a bare name is looked up in it, and how a login shell's
 * PATH is merged in, using real files and real bash and dash processes. The plain tests call the
 * static lookups directly on temporary folders. The parameterised fixture gives each shell its own
 * home and runtime folder, starts the probe as a coroutine on a test executor and gets the outcome
 * through a future. Nothing in the probe moves on unless the test drives that executor, and its
 * time limits are reached by advance(), while waits for other processes are bounded by the real
 * clock.
 */
#include "corvane/terminal/tool_discovery.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/uuid.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Environment = TerminalToolDiscovery::Environment;

// Runs the test executor's ready handlers, real pidfd events included, until `result` is ready;
// the 30 s bound only keeps a broken test from hanging.
template <typename T>
T driveUntilReady(TestExecutor& test, std::future<T>& result) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (result.wait_for(0s) != std::future_status::ready) {
        // Sleeping only when no handler ran keeps the loop from spinning while a child process is
        // still working, without slowing down handlers that are ready.
        if (test.runReady() == 0) std::this_thread::sleep_for(1ms);
        if (std::chrono::steady_clock::now() > giveUp)
            throw std::runtime_error("the operation did not finish within 30 s");
    }
    // get() rethrows an exception that ended the coroutine, so a failure inside the operation
    // fails the test here.
    return result.get();
}

// Starts the coroutine on the test executor and drives it to its end, for tests that need not act
// while it is running.
template <typename T>
T driveUntilReady(TestExecutor& test, asio::awaitable<T> operation) {
    std::future<T> result = asio::co_spawn(test.executor(), std::move(operation), asio::use_future);
    return driveUntilReady(test, result);
}

// Measured on the executor's clock: the hung shell test passes it with advance() instead of
// waiting five seconds.
constexpr auto probeLimit = 5s;

void writeExecutable(const fs::path& path, fs::perms permissions = fs::perms::owner_all) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is written and closed before its permissions change;
    // a mode without write permission would therefore work too.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, permissions);
}

// A missing file reads as empty text, which lets callers poll for a file that another process has
// yet to create.
std::string textOfFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs the executor's ready handlers until the file holds a whole line, and returns it without
// its line end (empty after 30 s).
std::string lineWritten(TestExecutor& test, const fs::path& path) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < giveUp) {
        const std::string text = textOfFile(path);
        // The shell creates the file before it writes to it, so a reader may find it empty; the
        // closing line end shows that the line is complete.
        if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
        if (test.runReady() == 0) std::this_thread::sleep_for(1ms);
    }
    return {};
}

// The command names of the processes of the process group `group` that have not ended (a zombie
// has).
std::vector<std::string> runningMembersOf(pid_t group) {
    std::vector<std::string> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries that are no process, and processes that end during the scan, yield no line here
        // and are passed over.
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const std::size_t nameStart = text.find('(');
        // A command name may itself hold spaces and parentheses, so it runs from the first '(' to
        // the last ')'. In "4711 (sleep) S 4700 4690" the fields after it give state S, parent
        // 4700 and group 4690.
        const std::size_t nameEnd = text.rfind(')');
        if (nameStart == std::string::npos || nameEnd == std::string::npos) continue;
        std::istringstream fields(text.substr(nameEnd + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t processGroup = 0;
        fields >> state >> parent >> processGroup;
        if (processGroup == group && state != 'Z')
            members.push_back(text.substr(nameStart + 1, nameEnd - nameStart - 1));
    }
    return members;
}

// Waits, up to 30 s, until `condition` holds.
bool holdsSoon(const std::function<bool()>& condition) {
    // Unlike lineWritten, this does not run the executor, so it suits only conditions that other
    // processes bring about by themselves.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(TerminalToolDiscoveryTest, SearchesTheAbsoluteEntriesOfPathOnceInOrder) {
    struct Case {
        std::optional<std::string> path;
        std::vector<std::string> directories;
    };
    // In the first case the empty entry and "." are dropped as not absolute, and the second
    // /usr/bin as a repeat. Repeats are compared as text, so "/usr/bin/" counts as a different
    // folder from "/usr/bin".
    const std::vector<Case> cases = {
        {"/usr/bin::/bin:.:/usr/bin", {"/usr/bin", "/bin"}},
        {std::nullopt, {}},
        {"", {}},
        {"bin:/opt/tools:", {"/opt/tools"}},
        {"/usr/bin:/usr/bin/", {"/usr/bin", "/usr/bin/"}},
        {"/usr/bin:/bin:/opt/homebrew/bin:/usr/bin", {"/usr/bin", "/bin", "/opt/homebrew/bin"}},
    };
    for (const Case& each : cases) {
        Environment environment{{"HOME", "/home/someone"}};
        if (each.path) environment["PATH"] = *each.path;
        EXPECT_EQ(TerminalToolDiscovery::searchDirectories(environment), each.directories)
            << each.path.value_or("(no PATH)");
    }
}

TEST(TerminalToolDiscoveryTest, FindsOnlyExecutableRegularFilesByBareName) {
    testing::TempFolder temp;
    const fs::path first = temp / "first";
    const fs::path second = temp / "second";
    writeExecutable(first / "tool");
    writeExecutable(second / "tool");
    writeExecutable(second / "later");
    fs::create_directories(first / "later");  // a folder passes access(X_OK) as root
    writeExecutable(temp / "elsewhere" / "target");
    fs::create_symlink(temp / "elsewhere" / "target", first / "linked");
    fs::create_symlink(temp / "elsewhere", first / "linked-folder");
    fs::create_symlink(temp / "nowhere", first / "dangling");
    writeExecutable(first / "plain", fs::perms::owner_read | fs::perms::owner_write);
    writeExecutable(first / "sub" / "nested");

    // The second folder ends in a slash and the first does not; the expected paths hold only if
    // the lookup adds a slash just where one is lacking.
    const Environment environment{{"PATH", first.string() + ":relative:" + second.string() + "/"}};
    struct Case {
        std::string name;
        std::optional<fs::path> found;
    };
    // "tool" is in both folders and the earlier one wins, while "later" is a folder in the first,
    // so the search must go on to the second. The explicit length 6 keeps the NUL inside the last
    // name; cut off there, it would match "tool".
    const std::vector<Case> cases = {
        {"tool", first / "tool"},
        {"later", second / "later"},
        {"linked", first / "linked"},  // returned as built, the link not resolved
        {"linked-folder", std::nullopt},
        {"dangling", std::nullopt},
        {"plain", std::nullopt},
        {"missing", std::nullopt},
        {"sub/nested", std::nullopt},
        {(first / "tool").string(), std::nullopt},
        {"", std::nullopt},
        {std::string("tool\0x", 6), std::nullopt},
    };
    for (const Case& each : cases) {
        std::optional<std::string> expected;
        if (each.found) expected = each.found->string();
        EXPECT_EQ(TerminalToolDiscovery::executableOnPath(each.name, environment), expected)
            << each.name;
    }
    EXPECT_EQ(TerminalToolDiscovery::executableOnPath("tool", {}), std::nullopt);
}

// A login shell in a temporary home whose start-up file the test writes, with the probe's
// runtime folder (whose path holds a single quote) temporary too.
class LoginShellProbeTest : public ::testing::TestWithParam<std::string> {
  protected:
    // The probe takes its runtime folder from the process environment, so the variable must be set
    // before a probe starts. An unset variable leaves savedRuntimeFolder empty, and TearDown then
    // unsets it again rather than setting it to an empty text.
    void SetUp() override {
        if (const char* old = getenv("XDG_RUNTIME_DIR")) savedRuntimeFolder = old;
        fs::create_directories(runtimeBase);
        fs::permissions(runtimeBase, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtimeBase.c_str(), 1);
        fs::create_directories(home);
    }
    void TearDown() override {
        if (savedRuntimeFolder)
            setenv("XDG_RUNTIME_DIR", savedRuntimeFolder->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

    const std::string& shell() const { return GetParam(); }
    Environment environment() const {
        return {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    }
    void writeProfile(const std::string& text) const { std::ofstream(home / ".profile") << text; }

    // The probe files in the runtime folder.
    std::vector<fs::path> probeFiles() const {
        std::vector<fs::path> files;
        const fs::path folder = runtimeBase / "corvane";
        // The probe creates this folder itself, so before the first one there is nothing to list.
        if (!fs::exists(folder)) return files;
        for (const auto& entry : fs::directory_iterator(folder))
            files.push_back(entry.path());
        return files;
    }

    std::future<Environment> startProbe(std::chrono::nanoseconds limit = probeLimit) {
        return asio::co_spawn(
            test.executor(), TerminalToolDiscovery::loginEnvironment(environment(), shell(), limit),
            asio::use_future);
    }
    // Runs the ready handlers first, so that a probe which could finish by now is not mistaken for
    // a waiting one.
    bool stillProbing(std::future<Environment>& probe) {
        test.runReady();
        return probe.wait_for(0s) != std::future_status::ready;
    }

    // Must stay declared before home and runtimeBase, whose initialisers use it.
    testing::TempFolder temp;
    const fs::path home = temp / "home";
    // The answer file's path becomes part of a shell command; without proper quoting the single
    // quote would open a string there and break the redirection.
    const fs::path runtimeBase = temp / "run'time";
    std::optional<std::string> savedRuntimeFolder;
    TestExecutor test;
};

TEST_P(LoginShellProbeTest, AddsTheLoginPathAndIgnoresABanner) {
    writeProfile(
        "echo 'Welcome to this machine'\n"
        "echo 'and to its errors' >&2\n"
        "PATH=\"$PATH:$HOME/login-bin\"\n");
    writeExecutable(home / "login-bin" / "login-only-tool");

    std::future<Environment> probe = startProbe();
    const Environment merged = driveUntilReady(test, probe);
    const std::string path = merged.at("PATH");
    // The merged value is the given PATH, a colon and the login shell's PATH. Only its start and
    // end are checked, because the system's own start-up files may change what lies between.
    EXPECT_EQ(path.rfind("/usr/bin:/bin:", 0), 0u) << path;
    const std::string loginEnd = ":" + (home / "login-bin").string();
    ASSERT_GE(path.size(), loginEnd.size());
    EXPECT_EQ(path.substr(path.size() - loginEnd.size()), loginEnd) << path;
    EXPECT_EQ(path.find_first_of("\n\r"), std::string::npos) << path;
    EXPECT_EQ(path.find("Welcome"), std::string::npos) << path;
    EXPECT_EQ(merged.at("HOME"), home.string());
    EXPECT_TRUE(probeFiles().empty());

    EXPECT_EQ(driveUntilReady(test, TerminalToolDiscovery::resolveExecutable(
                                        "login-only-tool", environment(), shell(), probeLimit)),
              (home / "login-bin" / "login-only-tool").string());
    EXPECT_EQ(
        driveUntilReady(test, TerminalToolDiscovery::resolveExecutable(
                                  "login-only-tool", environment(), std::nullopt, probeLimit)),
        std::nullopt);
    EXPECT_EQ(driveUntilReady(test, TerminalToolDiscovery::resolveExecutable(
                                        "sh", environment(), std::nullopt, probeLimit)),
              "/usr/bin/sh");
    EXPECT_TRUE(probeFiles().empty());
}

TEST_P(LoginShellProbeTest, AFailingStartUpLeavesTheEnvironmentUnchanged) {
    // The exit ends the shell before it reaches the probe's command, so its status is 3 and the
    // changed PATH must not come through.
    writeProfile("PATH=\"$PATH:$HOME/login-bin\"\nexit 3\n");
    std::future<Environment> probe = startProbe();
    EXPECT_EQ(driveUntilReady(test, probe), environment());
    EXPECT_TRUE(probeFiles().empty());

    // A folder and a missing path are both refused before an answer file is created or a process
    // started.
    for (const std::string& notAShell : {temp.path().string(), (temp / "missing").string()}) {
        EXPECT_EQ(driveUntilReady(test, TerminalToolDiscovery::loginEnvironment(
                                            environment(), notAShell, probeLimit)),
                  environment());
    }
    EXPECT_TRUE(probeFiles().empty());
}

TEST_P(LoginShellProbeTest, AHungShellIsTerminatedThenKilledAndLeavesNothing) {
    // The shell notes each SIGTERM and goes on waiting; its sleep is part of its process group.
    writeProfile(
        "trap 'echo term >> \"$HOME/signals\"' TERM\n"
        "echo $$ > \"$HOME/shell\"\n"
        "while :; do sleep 3600; done\n");
    std::future<Environment> probe = startProbe();
    // The shell runs in a new session, so the process id it writes is also the id of its process
    // group.
    const pid_t shellProcess = std::stoi(lineWritten(test, home / "shell"));
    // A signal that reaches the sleep between fork and exec is lost with the shell's handler.
    ASSERT_TRUE(holdsSoon([&] {
        const std::vector<std::string> members = runningMembersOf(shellProcess);
        return std::find(members.begin(), members.end(), "sleep") != members.end();
    }));
    const std::vector<fs::path> during = probeFiles();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(Uuid::parse(during[0].filename().string()).has_value());
    EXPECT_EQ(fs::status(during[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Stops at 4.999 s, where no signal may have been sent yet; the next millisecond reaches the
    // limit.
    test.advance(probeLimit - 1ms);
    EXPECT_TRUE(stillProbing(probe));
    EXPECT_FALSE(fs::exists(home / "signals"));
    test.advance(1ms);
    // A shell runs its trap only once its foreground command ends, so this line appears promptly
    // only if the sleep got the signal too. The loop then starts another sleep, which is why the
    // probe must go on to kill.
    ASSERT_TRUE(holdsSoon([&] { return textOfFile(home / "signals") == "term\n"; }));
    test.advance(TerminalToolDiscovery::terminationGrace - 1ms);
    EXPECT_TRUE(stillProbing(probe));
    test.advance(1ms);
    EXPECT_EQ(driveUntilReady(test, probe), environment());
    EXPECT_TRUE(probeFiles().empty());
    EXPECT_TRUE(holdsSoon([&] { return runningMembersOf(shellProcess).empty(); }));
}

// Test names may not contain slashes, so each suite instance is named after the shell's file name,
// such as "bash".
INSTANTIATE_TEST_SUITE_P(BashAndDash, LoginShellProbeTest,
                         ::testing::Values("/bin/bash", "/bin/dash"),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

}  // namespace
}  // namespace corvane::terminal
