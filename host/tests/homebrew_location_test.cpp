// The Homebrew lookup against fake login shells: small scripts run as real child processes in
// place of the user's shell, on a manual clock driven by the test.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvane/host/host_home_model.hpp"
#include "corvane/host/tool_install_hints.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = HomebrewLocation::Result;

// Each lookup test builds a lookup state from a fake account, a fake environment and the test
// executor, primes it, then pumps handlers until a condition holds. Two kinds of time are in play:
// child processes run in real time, while the executor's clock moves only through test.advance.
// The shell's PATH and the process's own PATH name different folders, so the path in the result
// shows which one supplied brew. The last test needs none of this and checks fixed hint texts.
class HomebrewLocationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/corvane-homebrew-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override { fs::remove_all(folder); }

    static void writeExecutable(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the text is flushed and no
        // write handle is left open when the script is executed.
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_all);
    }
    // A fake login shell: adds `loginPath` to PATH and runs the command it is given ("-ilc"
    // then the command).
    fs::path fakeShell(const fs::path& loginPath) {
        const fs::path shell = folder / "fake-login-shell";
        // Called as shell -ilc command, the script sees the command as $2. The folder is appended,
        // so entries already on PATH are searched before it.
        writeExecutable(shell, "#!/bin/sh\nPATH=\"$PATH:" + loginPath.string() +
                                   "\"\nexport PATH\nexec /bin/sh -c \"$2\"\n");
        return shell;
    }
    // A fake login shell that notes its start and never answers.
    fs::path hangingShell() {
        const fs::path shell = folder / "hanging-login-shell";
        // The marker file is written before the exec, so its presence proves the script ran. exec
        // replaces the shell with sleep, so a signal to the child's pid reaches the sleep itself
        // and no grandchild is left behind.
        writeExecutable(shell, "#!/bin/sh\necho started > '" + (folder / "started").string() +
                                   "'\nexec /bin/sleep 3600\n");
        return shell;
    }

    std::shared_ptr<HomebrewLookupState> state(const fs::path& shell, const fs::path& ownPath) {
        HomebrewLookupState::Operations operations;
        // The lambdas capture copies because the state keeps them after this function's parameters
        // are gone.
        operations.userAccount = [shell] { return files::UserAccount{"someone", shell.string()}; };
        operations.environment = [ownPath] {
            return terminal::TerminalToolDiscovery::Environment{{"PATH", ownPath.string()},
                                                                {"HOME", "/nonexistent"}};
        };
        // Running the probe on the test executor lets a test reach its time limit by advancing the
        // manual clock.
        operations.probeExecutor = test.executor();
        return HomebrewLookupState::create(std::move(operations));
    }

    // Runs the executor's ready handlers, real child exits included, until `done` holds; the 30 s
    // bound only keeps a broken test from hanging.
    void driveUntil(const std::function<bool()>& done) {
        // This deadline uses the real clock, because the manual one stands still while a child
        // process works.
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (test.runReady() == 0) std::this_thread::sleep_for(1ms);
            // A throw ends the whole test, whereas a fatal assertion here would only return from
            // this helper.
            if (std::chrono::steady_clock::now() > giveUp)
                throw std::runtime_error("the lookup did not finish within 30 s");
        }
    }

    TestExecutor test;
    fs::path folder;
};

TEST_F(HomebrewLocationTest, FindsBrewOnTheLoginShellsPathOrReportsItMissing) {
    struct Case {
        const char* name;
        bool brewInLoginPath;
    };
    for (const Case& c : {Case{"found", true}, Case{"missing", false}}) {
        const fs::path login = folder / c.name / "login-bin";
        const fs::path own = folder / c.name / "own-bin";
        fs::create_directories(login);
        fs::create_directories(own);
        if (c.brewInLoginPath) writeExecutable(login / "brew", "#!/bin/sh\n");
        const auto lookup = state(fakeShell(login), own);
        EXPECT_EQ(lookup->result(), Result{}) << c.name;  // pending before it starts
        int completions = 0;
        lookup->prime(test.executor(), [&] { ++completions; });
        driveUntil([&] { return completions > 0; });
        EXPECT_EQ(lookup->result(),
                  c.brewInLoginPath ? Result::found((login / "brew").string()) : Result::missing())
            << c.name;
        // Drains what is still queued, so a second completion call would be counted below.
        test.runReady();
        EXPECT_EQ(completions, 1) << c.name;
    }
}

TEST_F(HomebrewLocationTest, AHangingShellLeavesThisProcessesPathAfterFiveSeconds) {
    const fs::path own = folder / "own-bin";
    // The hanging shell never answers, so this brew can only be found through the process's own
    // PATH.
    writeExecutable(own / "brew", "#!/bin/sh\n");
    const auto lookup = state(hangingShell(), own);
    bool completed = false;
    lookup->prime(test.executor(), [&] { completed = true; });
    // Time moves only once the script is running, so the limit is tested against a live child.
    driveUntil([&] { return fs::exists(folder / "started"); });
    test.runReady();
    // Stops 1 ms short: with a limit of 5 s the clock has moved 4999 ms and the result must still
    // be pending. The next 1 ms step reaches the limit.
    test.advance(HomebrewLocation::probeLimit - 1ms);
    test.runReady();
    EXPECT_FALSE(completed);
    EXPECT_EQ(lookup->result(), Result{});
    test.advance(1ms);
    driveUntil([&] {
        if (!completed) test.advance(10ms);  // the termination's grace, should SIGTERM not do
        return completed;
    });
    EXPECT_EQ(lookup->result(), Result::found((own / "brew").string()));
}

TEST_F(HomebrewLocationTest, ASecondPrimeNeverCallsItsCompletion) {
    const fs::path login = folder / "login-bin";
    writeExecutable(login / "brew", "#!/bin/sh\n");
    // The own-bin folder is only named here, never created.
    const auto lookup = state(fakeShell(login), folder / "own-bin");
    int first = 0;
    int second = 0;
    lookup->prime(test.executor(), [&] { ++first; });
    lookup->prime(test.executor(), [&] { ++second; });  // while the first runs
    driveUntil([&] { return first > 0; });
    // Both later primes share one counter, so a single zero check covers the running and the
    // finished case.
    lookup->prime(test.executor(), [&] { ++second; });  // after it ended
    test.runReady();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(lookup->result(), Result::found((login / "brew").string()));
}

TEST_F(HomebrewLocationTest, AMonitoringModelAnnouncesTheLookupsEnd) {
    const fs::path login = folder / "login-bin";
    writeExecutable(login / "brew", "#!/bin/sh\n");
    const auto lookup = state(fakeShell(login), folder / "own-bin");
    HostHomeModel::Options options;
    // The test never primes the lookup itself, so the result changes only if the model starts it.
    options.homebrew = lookup;
    // A service that never answers: the refreshes change nothing before their 10 s limit.
    options.fetchSnapshot = []() -> asio::awaitable<HostHomeModel::Snapshot> {
        // Nothing advances the manual clock in this test, so this wait does not end.
        co_await sleepFor(24h);
        co_return HostHomeModel::Snapshot{};
    };
    options.keychain = core::MacIdentityKeychain(
        "net.example.identity", "TEAM.net.example",
        core::MacIdentityKeychain::Operations::fileStore(folder / "Keychain"));
    options.serviceClient = std::make_shared<CorvaneServiceClient>(
        test.executor(), CorvaneServiceClient::Options{folder / "control", {}});
    auto model = HostHomeModel::create(test.executor(), std::move(options));
    // Read after creation, so changes counted while the model was being built are left out.
    const std::uint64_t before = model->changes().value();
    driveUntil([&] { return lookup->result() != Result{}; });
    // Waited for separately, since the result may be set before the handler that raises the
    // counter has run.
    driveUntil([&] { return model->changes().value() > before; });
    EXPECT_EQ(model->changes().value(), before + 1);
    EXPECT_EQ(lookup->result(), Result::found((login / "brew").string()));
    model.reset();
}

TEST(ToolInstallHintsTest, OnlyTheAgentsHaveASignInHint) {
    using terminal::TerminalToolRole;
    EXPECT_EQ(ToolInstallHints::signInHint(TerminalToolRole::codex),
              "Run `codex` once in Terminal to sign in");
    EXPECT_EQ(ToolInstallHints::signInHint(TerminalToolRole::claude),
              "Run `claude` once in Terminal to sign in");
    // These roles must give an empty optional, not an empty string.
    for (const TerminalToolRole role : {TerminalToolRole::tmux, TerminalToolRole::shell,
                                        TerminalToolRole::ripgrep, TerminalToolRole::git})
        EXPECT_EQ(ToolInstallHints::signInHint(role), std::nullopt);
    EXPECT_EQ(ToolInstallHints::homebrewURL, "https://brew.sh");
}

}  // namespace
}  // namespace corvane::host
